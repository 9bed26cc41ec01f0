// The IMAP wire forms: response items, command strings and modified UTF-7 folder names.
#include <cstdint>

#include "agent_server/mail/imap.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail {

namespace {

struct Parser {
  std::string_view s;
  std::size_t i = 0;
  int depth = 0;

  void skip_spaces() {
    while (i < s.size() && s[i] == ' ') ++i;
  }

  std::expected<Value, std::string> value() {
    if (i >= s.size()) return std::unexpected("unexpected end of response");
    char c = s[i];
    if (c == '(') {
      if (++depth > 64) return std::unexpected("response nested too deeply");
      ++i;
      Value list{Value::Kind::list, {}, {}};
      while (true) {
        skip_spaces();
        if (i >= s.size()) return std::unexpected("unclosed list");
        if (s[i] == ')') {
          ++i;
          --depth;
          return list;
        }
        auto item = value();
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') {
      std::string out;
      for (++i; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          out.push_back(s[++i]);
        } else if (s[i] == '"') {
          ++i;
          return Value{Value::Kind::string, std::move(out), {}};
        } else {
          out.push_back(s[i]);
        }
      }
      return std::unexpected("unclosed quoted string");
    }
    if (c == '{') {
      auto close = s.find('}', i);
      if (close == s.npos) return std::unexpected("broken literal");
      std::string_view digits = s.substr(i + 1, close - i - 1);
      if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
      if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != digits.npos)
        return std::unexpected("broken literal");
      std::size_t n = std::stoull(std::string(digits));
      std::size_t start = close + 1;
      if (s.substr(start, 2) != "\r\n" || s.size() - start - 2 < n) return std::unexpected("short literal");
      i = start + 2 + n;
      return Value{Value::Kind::string, std::string(s.substr(start + 2, n)), {}};
    }
    std::size_t start = i;
    int brackets = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '[') ++brackets;
      if (d == ']') --brackets;
      if (brackets <= 0 && (d == ' ' || d == '(' || d == ')')) break;
      ++i;
    }
    if (i == start) return std::unexpected("empty atom");
    std::string atom(s.substr(start, i - start));
    if (tovira::platform::text::ascii_iequal(atom, "NIL")) return Value{Value::Kind::nil, {}, {}};
    return Value{Value::Kind::atom, std::move(atom), {}};
  }
};

}  // namespace

std::expected<std::vector<Value>, std::string> parse_items(std::string_view response) {
  Parser p{response};
  std::vector<Value> out;
  while (true) {
    p.skip_spaces();
    if (p.i >= response.size()) return out;
    auto v = p.value();
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

std::optional<ImapString> imap_string(std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) return std::nullopt;
  bool eight_bit = false;
  for (unsigned char c : value) eight_bit |= c >= 0x80;
  if (eight_bit) return ImapString{true, std::string(value)};
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return ImapString{false, std::move(quoted)};
}

std::string encode_folder_name(std::string_view utf8) {
  std::string out;
  std::u32string chars = tovira::platform::text::decode(utf8);
  std::string utf16;  // the pending run of non-printable characters, UTF-16BE
  auto flush = [&] {
    if (utf16.empty()) return;
    std::string b64 = tovira::platform::base64::encode(utf16);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64)
      if (c == '/') c = ',';
    out += '&' + b64 + '-';
    utf16.clear();
  };
  auto unit = [&](std::uint16_t u) {
    utf16.push_back(static_cast<char>(u >> 8));
    utf16.push_back(static_cast<char>(u & 0xff));
  };
  for (char32_t c : chars) {
    if (c >= 0x20 && c <= 0x7e) {
      flush();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
    } else if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      unit(static_cast<std::uint16_t>(0xd800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      unit(static_cast<std::uint16_t>(c));
    }
  }
  flush();
  return out;
}

std::string decode_folder_name(std::string_view wire) {
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    if (c >= 0x80) return std::string(wire);
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    auto end = wire.find('-', i + 1);
    if (end == wire.npos) return std::string(wire);
    std::string b64(wire.substr(i + 1, end - i - 1));
    i = end;
    if (b64.empty()) {
      out.push_back('&');
      continue;
    }
    for (char& d : b64)
      if (d == ',')
        d = '/';
      else if (d == '/')
        return std::string(wire);
    while (b64.size() % 4) b64.push_back('=');
    auto bytes = tovira::platform::base64::decode(b64);
    if (!bytes || bytes->size() % 2) return std::string(wire);
    std::u32string chars;
    for (std::size_t k = 0; k < bytes->size(); k += 2) {
      char32_t u = (static_cast<unsigned char>((*bytes)[k]) << 8) | static_cast<unsigned char>((*bytes)[k + 1]);
      if (u >= 0xd800 && u < 0xdc00 && k + 3 < bytes->size()) {
        char32_t low = (static_cast<unsigned char>((*bytes)[k + 2]) << 8) | static_cast<unsigned char>((*bytes)[k + 3]);
        if (low < 0xdc00 || low > 0xdfff) return std::string(wire);
        chars.push_back(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        k += 2;
      } else if (u >= 0xd800 && u <= 0xdfff) {
        return std::string(wire);
      } else {
        chars.push_back(u);
      }
    }
    out += tovira::platform::text::encode(chars);
  }
  return out;
}

}  // namespace tovira_app_server::mail
