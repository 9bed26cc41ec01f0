// Compact JSON text, the same bytes nlohmann's dump(-1, ' ', false, replace) gives, written
// in one pass into one buffer. Notifications are printed once per streamed delta, so this
// is on the hottest path the server has; the library's serializer escapes byte by byte
// through a validating state machine and allocates per leaf.
//
// Strings: '"' and '\\' escaped, control bytes as \b \t \n \f \r or \u00xx, every other
// byte copied, provided the string is well-formed UTF-8; a string that is not goes to the
// library, which replaces what is broken. Floats and binary values also go to the library.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/json/json.hpp"

namespace tovira::platform::json {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// True when none of the 8 bytes needs a look of its own: each is printable ASCII other than
// '"' and '\\'. The tests are the usual "some byte below n" ones; whichever byte they flag,
// their answer for the word as a whole is exact.
bool plain_word(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  std::uint64_t quote = x ^ (ones * '"');
  std::uint64_t backslash = x ^ (ones * '\\');
  std::uint64_t control = (x - ones * 0x20) & ~x;
  std::uint64_t quotes = (quote - ones) & ~quote;
  std::uint64_t backslashes = (backslash - ones) & ~backslash;
  return ((control | quotes | backslashes | x) & high) == 0;
}

// Appends the quoted string; false (with nothing appended) when it is not valid UTF-8.
bool quote(std::string& out, std::string_view s) {
  std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if (plain_word(word)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = bytes[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, 6);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

void string_leaf(std::string& out, std::string_view s) {
  if (!quote(out, s)) out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T>
void integer(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        string_leaf(out, key);
        out.push_back(':');
        write(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: string_leaf(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
    case Json::value_t::null: out.append("null"); return;
    case Json::value_t::number_integer: integer(out, v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: integer(out, v.get<std::uint64_t>()); return;
    default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  out.reserve(256);
  write(out, value);
  return out;
}

void dump_to(std::string& out, const Json& value) { write(out, value); }

void append_quoted(std::string& out, std::string_view s) { string_leaf(out, s); }

}  // namespace tovira::platform::json
