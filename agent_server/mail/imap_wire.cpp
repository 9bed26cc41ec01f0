// The IMAP wire forms: response items, command strings and modified UTF-7 folder names.
#include <cstdint>

#include "agent_server/mail/imap.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail {

using tovira::platform::Result;

namespace {

struct Parser {
  std::string_view s;
  bool prefix = false;  // input cut short: what ends early is closed, not refused
  std::size_t i = 0;
  std::size_t depth = 0;
  std::size_t item_nodes = 0;
  std::size_t value_nodes = 0;
  bool ran_out = false;

  std::unexpected<std::string> end_of_input(const char* what) {
    ran_out = true;
    return std::unexpected(std::string(what));
  }

  void skip_spaces() {
    while (i < s.size() && s[i] == ' ') ++i;
  }

  // One more value at the current depth; false when the items' own bound is passed.
  bool count() {
    if (depth >= 2) {
      ++value_nodes;
      return true;
    }
    return ++item_nodes <= kMaxItemNodes;
  }

  // The position after the literal that starts at `at` ("{n}", CRLF and n bytes).
  Result<std::size_t> literal_at(std::size_t at) {
    auto close = s.find('}', at);
    if (close == s.npos) return end_of_input("broken literal");
    std::string_view digits = s.substr(at + 1, close - at - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != digits.npos)
      return std::unexpected("broken literal");
    std::size_t n = std::stoull(std::string(digits));
    std::size_t start = close + 1;
    if (s.size() - start < 2 || s.size() - start - 2 < n) return end_of_input("short literal");
    if (s.substr(start, 2) != "\r\n") return std::unexpected("broken literal");
    return start + 2 + n;
  }

  // Past the bounds: the rest of the list at `i` (at its "(" with `open` 0, or inside it
  // with `open` 1) is stepped over without building anything.
  Result<Value> skip_list(std::size_t open) {
    while (i < s.size()) {
      char c = s[i];
      if (c == '(') {
        ++open;
        ++i;
      } else if (c == ')') {
        ++i;
        if (--open == 0) break;
      } else if (c == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i)
          if (s[i] == '\\') ++i;
        if (i >= s.size()) return end_of_input("unclosed quoted string");
        ++i;
      } else if (c == '{') {
        auto end = literal_at(i);
        if (!end) return std::unexpected(end.error());
        i = *end;
      } else {
        ++i;
      }
    }
    if (open != 0) return end_of_input("unclosed list");
    Value skipped{Value::Kind::list, {}, {}};
    skipped.overflow = true;
    return skipped;
  }

  Result<Value> value() {
    if (i >= s.size()) return end_of_input("unexpected end of response");
    if (!count()) return std::unexpected("response holds too many items");
    char c = s[i];
    if (c == '(') {
      if (depth >= 2 && (depth - 1 >= kMaxValueDepth || value_nodes > kMaxValueNodes)) return skip_list(0);
      ++depth;
      ++i;
      Value list{Value::Kind::list, {}, {}};
      while (true) {
        skip_spaces();
        if (i >= s.size()) {
          --depth;
          if (prefix) return list;
          return end_of_input("unclosed list");
        }
        if (s[i] == ')') {
          ++i;
          --depth;
          return list;
        }
        // The bound ran out inside this value's list: the rest of it is stepped over, and
        // what was read of it is kept.
        if (depth >= 2 && value_nodes > kMaxValueNodes) {
          auto skipped = skip_list(1);
          --depth;
          if (!skipped) return skipped;
          list.overflow = true;
          return list;
        }
        auto item = value();
        if (!item) {
          --depth;
          if (prefix && ran_out) return list;
          return item;
        }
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
      return end_of_input("unclosed quoted string");
    }
    if (c == '{') {
      std::size_t close = s.find('}', i);
      auto end = literal_at(i);
      if (!end) return std::unexpected(end.error());
      i = *end;
      std::size_t data = close + 3;
      return Value{Value::Kind::string, std::string(s.substr(data, *end - data)), {}};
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
    // An atom that runs into the cut may be missing its end.
    if (i == s.size() && prefix) return end_of_input("atom cut short");
    std::string atom(s.substr(start, i - start));
    if (tovira::platform::text::ascii_iequal(atom, "NIL")) return Value{Value::Kind::nil, {}, {}};
    return Value{Value::Kind::atom, std::move(atom), {}};
  }

  // Steps over the value at `i` without building what it holds.
  Result<void> step_over() {
    if (i < s.size() && s[i] == '(') {
      if (auto skipped = skip_list(0); !skipped) return std::unexpected(skipped.error());
      return {};
    }
    if (i < s.size() && s[i] == '{') {
      auto end = literal_at(i);
      if (!end) return std::unexpected(end.error());
      i = *end;
      return {};
    }
    if (auto v = value(); !v) return std::unexpected(v.error());
    return {};
  }

  // The layout of the body structure at `i`: a body whose list opens with another list is a
  // multipart, one level and one part, whose child bodies follow until its subtype; any other
  // body is one part, its fields (an embedded message's structure among them) stepped over.
  // Walked without recursion, so no depth costs more than its bytes.
  Result<message::MimeShape> body_shape() {
    message::MimeShape shape;
    std::size_t open = 0;  // multiparts around `i`
    auto cut_short = [&](tovira::platform::Error error) -> Result<message::MimeShape> {
      if (prefix && ran_out) return shape;
      return std::unexpected(std::move(error));
    };
    while (true) {
      if (i >= s.size()) return cut_short(end_of_input("body structure cut short").error());
      if (s[i] != '(') return std::unexpected(std::string("no body structure"));
      ++i;
      ++shape.parts;
      skip_spaces();
      if (i < s.size() && s[i] == '(') {
        shape.levels = std::max(shape.levels, ++open);
        continue;
      }
      if (auto leaf = skip_list(1); !leaf) return cut_short(leaf.error());
      while (true) {
        skip_spaces();
        if (open == 0) return shape;
        if (i < s.size() && s[i] == '(') break;
        if (auto rest = skip_list(1); !rest) return cut_short(rest.error());
        --open;
      }
    }
  }

  Result<std::vector<Value>> items() {
    std::vector<Value> out;
    while (true) {
      skip_spaces();
      if (i >= s.size()) return out;
      auto v = value();
      if (!v) {
        if (prefix && ran_out) return out;
        return std::unexpected(v.error());
      }
      out.push_back(std::move(*v));
    }
  }
};

bool overflowed(const Value& value) {
  if (value.overflow) return true;
  for (const auto& item : value.items)
    if (overflowed(item)) return true;
  return false;
}

}  // namespace

Result<std::vector<Value>> parse_items(std::string_view response) {
  Parser p{response};
  return p.items();
}

std::vector<Value> parse_item_prefix(std::string_view prefix) {
  Parser p{prefix, true};
  auto items = p.items();
  return items ? std::move(*items) : std::vector<Value>();
}

bool has_overflow(const Value& value) { return overflowed(value); }

std::optional<message::MimeShape> fetch_body_shape(std::string_view response, bool cut) {
  Parser p{response, cut};
  auto number = p.value();
  p.skip_spaces();
  auto verb = p.value();
  if (!number || !verb || !tovira::platform::text::ascii_iequal(verb->text, "FETCH")) return std::nullopt;
  p.skip_spaces();
  if (p.i >= p.s.size() || p.s[p.i] != '(') return std::nullopt;
  ++p.i;
  while (true) {
    p.skip_spaces();
    if (p.i >= p.s.size() || p.s[p.i] == ')' || p.s[p.i] == '(') return std::nullopt;
    auto key = p.value();
    if (!key) return std::nullopt;
    p.skip_spaces();
    if (tovira::platform::text::ascii_iequal(key->text, "BODYSTRUCTURE")) {
      auto shape = p.body_shape();
      if (!shape) return std::nullopt;
      return *shape;
    }
    if (!p.step_over()) return std::nullopt;
  }
}

bool is_fetch_response(std::string_view response) {
  std::size_t digits = response.find_first_not_of("0123456789");
  if (digits == 0 || digits == response.npos || response[digits] != ' ') return false;
  std::string_view verb = response.substr(digits + 1, 5);
  return tovira::platform::text::ascii_iequal(verb, "FETCH") &&
         (response.size() == digits + 6 || response[digits + 6] == ' ' || response[digits + 6] == '(');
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

namespace {

// A name in modified UTF-7 as RFC 3501 5.1.3 writes it, decoded; none for any other text:
// 8-bit bytes, an "&" run that is not shifted base64 of whole UTF-16 units, or a run that
// encodes printable ASCII, which the form writes as itself.
std::optional<std::string> decode_strict(std::string_view wire) {
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(wire[i]);
    if (c >= 0x80) return std::nullopt;
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    auto end = wire.find('-', i + 1);
    if (end == wire.npos) return std::nullopt;
    std::string b64(wire.substr(i + 1, end - i - 1));
    i = end;
    if (b64.empty()) {
      out.push_back('&');
      continue;
    }
    for (char& d : b64) {
      bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z') || (d >= '0' && d <= '9') || d == '+';
      if (d == ',')
        d = '/';
      else if (!letter)
        return std::nullopt;
    }
    while (b64.size() % 4) b64.push_back('=');
    auto bytes = tovira::platform::base64::decode(b64);
    if (!bytes || bytes->size() % 2) return std::nullopt;
    std::u32string chars;
    for (std::size_t k = 0; k < bytes->size(); k += 2) {
      char32_t u = (static_cast<unsigned char>((*bytes)[k]) << 8) | static_cast<unsigned char>((*bytes)[k + 1]);
      if (u >= 0xd800 && u < 0xdc00 && k + 3 < bytes->size()) {
        char32_t low = (static_cast<unsigned char>((*bytes)[k + 2]) << 8) | static_cast<unsigned char>((*bytes)[k + 3]);
        if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
        chars.push_back(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        k += 2;
      } else if ((u >= 0xd800 && u <= 0xdfff) || (u >= 0x20 && u <= 0x7e)) {
        return std::nullopt;
      } else {
        chars.push_back(u);
      }
    }
    out += tovira::platform::text::encode(chars);
  }
  return out;
}

}  // namespace

std::string decode_folder_name(std::string_view wire) { return decode_strict(wire).value_or(std::string(wire)); }

std::string folder_on_wire(std::string_view name) {
  return decode_strict(name) ? std::string(name) : encode_folder_name(name);
}

}  // namespace tovira_app_server::mail
