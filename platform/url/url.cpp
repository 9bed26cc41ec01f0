// The basic URL parser state machine for special schemes, and serialisation.
//
// The input is validated UTF-8 and walked byte by byte: every character the state
// machine looks at is ASCII, and percent-encoding a non-ASCII code point equals
// percent-encoding each of its UTF-8 bytes, so byte-wise processing gives the same URL
// as walking code points.
#include "platform/url/url.hpp"

#include <algorithm>

#include "platform/url/host.hpp"
#include "platform/text/text.hpp"

namespace tovira::platform::url {
namespace {

using detail::EncodeSet;

constexpr int kEof = -1;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + static_cast<std::size_t>(len) > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
using tovira::platform::text::ascii_iequal;
char lower(char c) { return tovira::platform::text::ascii_lower(c); }
bool single_dot(std::string_view s) { return s == "." || ascii_iequal(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequal(s, ".%2e") || ascii_iequal(s, "%2e.") || ascii_iequal(s, "%2e%2e");
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  Relative,
  RelativeSlash,
  PathStart,
  Path,
  Query,
  Fragment,
};

// What ends a part of a special URL's authority (userinfo, host, port) or a path segment.
bool ends_part(int c) { return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\'; }
bool is_slash(int c) { return c == '/' || c == '\\'; }

}  // namespace

// One run of the state machine: one handler per state reads the character at the cursor,
// moves to the next state and may step the cursor back so that state reads it again.
struct Parser {
  static Result<Url> run(std::string_view raw, const Url* base) {
    if (!valid_utf8(raw)) return fail(std::string(kErrNotUtf8));
    Parser parser(preprocess(raw), base);
    return parser.walk();
  }

 private:
  Parser(std::string in, const Url* base) : in_(std::move(in)), n_(static_cast<long>(in_.size())), base_(base) {}

  Result<Url> walk() {
    for (;;) {
      TRY(step(at(p_)));
      if (p_ >= n_) break;
      ++p_;
    }
    return std::move(url_);
  }

  Result<void> step(int c) {
    switch (state_) {
      case State::SchemeStart: scheme_start(c); break;
      case State::Scheme: return scheme(c);
      case State::NoScheme:
        if (base_ == nullptr) return fail(std::string(kErrMissingScheme));
        again(State::Relative);
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && next_is('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          again(State::Relative);
        }
        break;
      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && next_is('/'))
          ++p_;
        else
          --p_;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (!is_slash(c)) again(State::Authority);
        break;
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::Relative: relative(c); break;
      case State::RelativeSlash:
        if (is_slash(c)) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else {
          copy_authority(url_, *base_);
          again(State::Path);
        }
        break;
      case State::PathStart:
        state_ = State::Path;
        if (!is_slash(c)) --p_;
        break;
      case State::Path: path(c); break;
      case State::Query:
        if (c == '#')
          start_fragment();
        else if (c != kEof)
          detail::append_encoded(*url_.query_, static_cast<unsigned char>(c), EncodeSet::SpecialQuery);
        break;
      case State::Fragment:
        if (c != kEof) detail::append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    return {};
  }

  void scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_.push_back(lower(static_cast<char>(c)));
      state_ = State::Scheme;
    } else {
      again(State::NoScheme);
    }
  }

  Result<void> scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_.push_back(lower(static_cast<char>(c)));
    } else if (c == ':') {
      if (!is_special(buffer_)) return fail(std::string(kErrUnsupportedScheme));
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      if (base_ != nullptr && base_->scheme_ == url_.scheme_)
        state_ = State::SpecialRelativeOrAuthority;
      else
        state_ = State::SpecialAuthoritySlashes;
    } else {
      // Not a scheme after all ("a/b", "x?y"): read it again as a relative reference.
      buffer_.clear();
      state_ = State::NoScheme;
      p_ = -1;
    }
    return {};
  }

  Result<void> authority(int c) {
    if (c == '@') {
      // Only the last "@" ends the userinfo; earlier ones become part of it.
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (unsigned char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        detail::append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
      }
      buffer_.clear();
    } else if (ends_part(c)) {
      if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kErrMissingHost));
      p_ -= static_cast<long>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      buffer_.push_back(static_cast<char>(c));
    }
    return {};
  }

  Result<void> host(int c) {
    if ((c == ':' && !inside_brackets_) || ends_part(c)) {
      const bool port_follows = c == ':';
      if (!port_follows) --p_;
      if (buffer_.empty()) return fail(std::string(kErrMissingHost));
      TRY(set_host(url_, buffer_));
      buffer_.clear();
      state_ = port_follows ? State::Port : State::PathStart;
      return {};
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return {};
  }

  Result<void> port(int c) {
    if (is_digit(c)) {
      buffer_.push_back(static_cast<char>(c));
      return {};
    }
    if (!ends_part(c)) return fail(std::string(kErrInvalidPort));
    if (!buffer_.empty()) {
      uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<uint32_t>(d - '0');
        if (port > 65535) return fail(std::string(kErrInvalidPort));
      }
      if (default_port(url_.scheme_) == port)
        url_.port_.reset();
      else
        url_.port_ = static_cast<uint16_t>(port);
      buffer_.clear();
    }
    again(State::PathStart);
    return {};
  }

  void relative(int c) {
    url_.scheme_ = base_->scheme_;
    if (is_slash(c)) {
      state_ = State::RelativeSlash;
      return;
    }
    copy_authority(url_, *base_);
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query_.reset();
      if (!url_.path_.empty()) url_.path_.pop_back();
      again(State::Path);
    }
  }

  void path(int c) {
    if (!ends_part(c)) {
      detail::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
      return;
    }
    const bool slash = is_slash(c);
    if (double_dot(buffer_)) {
      if (!url_.path_.empty()) url_.path_.pop_back();
      if (!slash) url_.path_.emplace_back();
    } else if (single_dot(buffer_)) {
      if (!slash) url_.path_.emplace_back();
    } else {
      url_.path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?')
      start_query();
    else if (c == '#')
      start_fragment();
  }

  void start_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }

  int at(long i) const {
    return (i >= 0 && i < n_) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
  }
  bool next_is(char ch) const { return at(p_ + 1) == ch; }
  // The current character is read again in `next`.
  void again(State next) {
    state_ = next;
    --p_;
  }

  static Result<void> set_host(Url& url, std::string_view text) {
    auto host = TRY(detail::parse_host(text));
    url.host_type_ = host.type;
    url.host_ = std::move(host.serialized);
    url.ipv4_ = host.ipv4;
    url.ipv6_ = host.ipv6;
    return {};
  }

  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.host_type_ = base.host_type_;
    url.ipv4_ = base.ipv4_;
    url.ipv6_ = base.ipv6_;
    url.port_ = base.port_;
  }

  const std::string in_;
  const long n_;
  const Url* const base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
  long p_ = 0;
};

Result<Url> parse(std::string_view input) { return Parser::run(input, nullptr); }
Result<Url> parse(std::string_view input, const Url& base) { return Parser::run(input, &base); }
Result<Url> join(const Url& base, std::string_view relative) { return Parser::run(relative, &base); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::host_port() const {
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::bare_host() const {
  if (host_type_ == HostType::Ipv6) return host_.substr(1, host_.size() - 2);
  return host_;
}

std::string Url::pathname() const {
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  if (out.empty()) out = "/";
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::string Url::request_target() const {
  std::string out = pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + "://";
  if (!username_.empty() || !password_.empty()) {
    out += username_;
    if (!password_.empty()) {
      out.push_back(':');
      out += password_;
    }
    out.push_back('@');
  }
  out += host_port();
  out += request_target();
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const { return scheme_ + "://" + host_port(); }

namespace {

void form_escape(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_escape(out, name);
    out.push_back('=');
    form_escape(out, value);
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = -1;
    int low = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      high = hex_digit(text[i + 1]);
      low = hex_digit(text[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_decode_component(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

FormPairs form_decode(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    pairs.emplace_back(form_decode_component(name), form_decode_component(value));
  }
  return pairs;
}

}  // namespace tovira::platform::url
