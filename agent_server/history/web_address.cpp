#include "agent_server/history/web_address.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

// The parts of WHATWG URL parsing that decide acceptance for the special schemes http and
// https: C0/space stripping, tab and newline removal, the scheme, any run of slashes, the
// authority with its credentials, the port, and the host as IPv6, IPv4 or domain. Domains
// with non-ASCII characters are accepted as they are (no IDNA mapping is needed to accept).

namespace tovira_app_server::history::detail {
namespace {

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv4 part: decimal, 0x-hexadecimal or 0-octal; nullopt on failure. Values beyond
// 2^32 are clamped, which the caller refuses anyway.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : s) {
    int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = ipv4_parts(domain);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char ch : last) digits = digits && is_digit(static_cast<unsigned char>(ch));
  if (digits) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view domain) {
  auto parts = ipv4_parts(domain);
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

bool valid_ipv6(std::string_view in) {
  const std::size_t n = in.size();
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : -1; };
  std::size_t p = 0;
  int piece = 0;
  bool compressed = false;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compressed = true;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compressed) return false;
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    int length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= length;
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return false;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          if (part == -1) part = digit;
          else if (part == 0) return false;
          else part = part * 10 + digit;
          if (part > 255) return false;
          ++p;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    ++piece;
  }
  return compressed || piece == 8;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(static_cast<unsigned char>(s[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  std::string domain = percent_decode(host);
  if (domain.empty() || !tovira::platform::text::valid_utf8(domain)) return false;
  for (char ch : domain)
    if (forbidden_in_domain(static_cast<unsigned char>(ch))) return false;
  for (char& ch : domain)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (ends_in_number(domain)) return valid_ipv4(domain);
  return true;
}

bool valid_port(std::string_view port) {
  uint32_t value = 0;
  for (char ch : port) {
    if (!is_digit(static_cast<unsigned char>(ch))) return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

bool is_plain_web_address(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  s.reserve(text.size());
  for (char ch : text)
    if (ch != '\t' && ch != '\n' && ch != '\r') s.push_back(ch);

  if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(static_cast<unsigned char>(s[i])) || is_digit(static_cast<unsigned char>(s[i])) ||
                          s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return false;
  std::string scheme = s.substr(0, i);
  for (char& ch : scheme)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return false;
  ++i;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  std::size_t end = s.find_first_of("/\\?#", i);
  std::string_view authority = std::string_view(s).substr(i, end == std::string::npos ? std::string::npos : end - i);

  std::string_view host_port = authority;
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;
    // The first colon separates user name and password; anything else is one of them.
    std::size_t colon = credentials.find(':');
    if (credentials.size() - (colon == std::string_view::npos ? 0 : 1) > 0) return false;
  }

  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < host_port.size(); ++k) {
    if (host_port[k] == '[') in_brackets = true;
    else if (host_port[k] == ']') in_brackets = false;
    else if (host_port[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos && !valid_port(host_port.substr(colon + 1))) return false;
  return valid_host(host);
}

}  // namespace tovira_app_server::history::detail
