#include "agent_server/chat_model/wire/quick_event.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <optional>

namespace tovira_app_server::chat_model::quick {

namespace {

// A span of the event text holding one JSON value.
struct Span {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool present() const { return begin != nullptr; }
  std::string_view view() const { return std::string_view(begin, static_cast<std::size_t>(end - begin)); }
};

constexpr int kMaxDepth = 48;

// Bytes that stand for themselves inside a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Strict JSON validation without building anything. Every "false" sends the event to the
// full parser, so the scanner may refuse more than JSON does (exponents, surrogate escapes,
// very long numbers) but never accepts what the parser would refuse.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool done() {
    ws();
    return p_ == end_;
  }
  const char* pos() const { return p_; }

  // A string; `raw` is what lies between the quotes, `escaped` whether it holds escapes.
  bool string(std::string_view* raw, bool* escaped) {
    if (!at('"')) return false;
    const char* start = ++p_;
    bool esc = false;
    while (true) {
      // Plain ASCII runs are the common case.
      skip_plain();
      if (p_ >= end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        esc = true;
        if (++p_ >= end_) return false;
        char e = *p_;
        if (e == 'u') {
          unsigned code = 0;
          if (!hex4(p_ + 1, &code)) return false;
          if (code >= 0xD800 && code <= 0xDFFF) return false;  // pairs: left to the parser
          p_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++p_;
        } else {
          return false;
        }
        continue;
      }
      if (!utf8()) return false;
    }
    if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (escaped) *escaped = esc;
    ++p_;
    return true;
  }

  // The members of an object (`keyed`: each a string, a colon and a value) or of an array,
  // from after the opening bracket to past `close`.
  bool members(char close, bool keyed, int depth) {
    ws();
    if (at(close)) return ++p_, true;
    while (true) {
      if (keyed) {
        ws();
        if (!string(nullptr, nullptr)) return false;
        ws();
        if (!at(':')) return false;
        ++p_;
      }
      if (!value(depth + 1)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(close)) return ++p_, true;
      return false;
    }
  }

  bool value(int depth = 0) {
    ws();
    if (p_ >= end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '"': return string(nullptr, nullptr);
      case '{': ++p_; return members('}', true, depth);
      case '[': ++p_; return members(']', false, depth);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Walks an object; on_key(key, scanner) scans the member's value itself (with value()
  // or a closer look) and says whether it was acceptable. A key with escapes refuses the
  // event (it might spell a key we look for).
  template <typename F>
  bool walk(F&& on_key) {
    ws();
    if (!at('{')) return false;
    ++p_;
    ws();
    if (at('}')) return ++p_, true;
    while (true) {
      ws();
      std::string_view key;
      bool escaped = false;
      if (!string(&key, &escaped) || escaped) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!on_key(key, *this)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) return ++p_, true;
      return false;
    }
  }

  // Walks an array; on_element(n, scanner) scans the n-th element itself and says whether
  // it was acceptable.
  template <typename F>
  bool elements(F&& on_element) {
    ws();
    if (!at('[')) return false;
    ++p_;
    for (std::size_t n = 0;; ++n) {
      ws();
      if (at(']')) return ++p_, true;
      if (n > 0) {
        if (!at(',')) return false;
        ++p_;
        ws();
      }
      if (!on_element(n, *this)) return false;
    }
  }

  // The value under the cursor as a span, validated.
  bool span(Span* out, int depth = 1) {
    ws();
    const char* begin = p_;
    if (!value(depth)) return false;
    *out = Span{begin, p_};
    return true;
  }

  // Walks an object, calling on_member(key, value span) for each member whose key has no
  // escapes; a key with escapes refuses the event (it might spell a key we look for).
  template <typename F>
  bool object(F&& on_member) {
    return walk([&](std::string_view key, auto&) {
      const char* begin = p_;
      if (!value(1)) return false;
      on_member(key, Span{begin, p_});
      return true;
    });
  }

 private:
  // Advances over bytes that stand for themselves, sixteen at a time where it can.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Bytes >= 0x80 have the sign bit set, so a signed compare against 0x20 catches both
      // them and the control characters.
      __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    // The bytes left over, and every byte where the vector instructions are missing.
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  static bool hex4(const char* s, unsigned* out) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s[i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }

  bool hex_available(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) > n; }

  // One multi-byte UTF-8 character (RFC 3629: no overlongs, no surrogates, <= U+10FFFF).
  bool utf8() {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](std::ptrdiff_t i) { return p_ + i < end_ && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      p_ += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if (c == 0xE0 && b(1) < 0xA0) return false;
      if (c == 0xED && b(1) > 0x9F) return false;
      p_ += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && b(1) < 0x90) return false;
      if (c == 0xF4 && b(1) > 0x8F) return false;
      p_ += 4;
    } else {
      return false;
    }
    return true;
  }

  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Integers and plain fractions of modest length; exponents go to the parser.
  bool number() {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (at('e') || at('E')) return false;
    return p_ - start <= 17;
  }

  const char* p_;
  const char* end_;
};

bool is_null(const Span& s) { return s.view() == "null"; }

// The text of a string value, unescaped into `scratch` when it has escapes.
bool text_of(const Span& s, std::string& scratch, std::string_view* out) {
  Scanner sc(s.begin, s.end);
  std::string_view raw;
  bool escaped = false;
  if (!sc.string(&raw, &escaped)) return false;
  if (!escaped) {
    *out = raw;
    return true;
  }
  scratch.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      scratch.push_back(c);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        unsigned code = 0;
        for (int k = 1; k <= 4; ++k) {
          char h = raw[i + k];
          code = code * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        i += 4;
        if (code < 0x80) {
          scratch.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
          scratch.push_back(static_cast<char>(0xC0 | (code >> 6)));
          scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
          scratch.push_back(static_cast<char>(0xE0 | (code >> 12)));
          scratch.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
          scratch.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
        break;
      }
      default:  // '"', '\\', '/'
        scratch.push_back(e);
    }
  }
  *out = scratch;
  return true;
}

// A string value without escapes, compared as raw text.
bool plain_string_is(const Span& s, std::string_view expected) {
  std::string_view v = s.view();
  return v.size() == expected.size() + 2 && v.front() == '"' && v.back() == '"' &&
         v.substr(1, expected.size()) == expected;
}

bool is_string(const Span& s) { return s.present() && *s.begin == '"'; }
bool is_object(const Span& s) { return s.present() && *s.begin == '{'; }

// The members of an object we care about; the last of repeated keys wins, as in the
// parser.
template <std::size_t N>
bool pick(Scanner& sc, const std::array<std::string_view, N>& keys, std::array<Span, N>& out) {
  return sc.object([&](std::string_view key, Span value) {
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) out[i] = value;
  });
}

// The same for the whole event, which must hold nothing after the object.
template <std::size_t N>
bool members(std::string_view data, const std::array<std::string_view, N>& keys, std::array<Span, N>& out) {
  Scanner sc(data.data(), data.data() + data.size());
  return pick(sc, keys, out) && sc.done();
}

// The same with one member, named `list`, scanned by on_list where it stands.
template <std::size_t N, typename F>
bool members(std::string_view data, const std::array<std::string_view, N>& keys, std::array<Span, N>& out,
             std::string_view list, F&& on_list) {
  Scanner sc(data.data(), data.data() + data.size());
  bool ok = sc.walk([&](std::string_view key, Scanner& member) {
    if (key == list) return on_list(member);
    Span value;
    if (!member.span(&value)) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) out[i] = value;
    return true;
  });
  return ok && sc.done();
}

template <std::size_t N>
bool span_members(const Span& object, const std::array<std::string_view, N>& keys, std::array<Span, N>& out) {
  Scanner sc(object.begin, object.end);
  return pick(sc, keys, out);
}

// The event of one text delta whose text is `text`; a delta without a string text is an
// empty one.
Event delta_event(Shape shape, const Span& text, std::string& scratch, uint64_t index = 0) {
  Event out{shape, {}, index};
  if (!is_string(text)) return out;
  if (!text_of(text, scratch, &out.text)) return {};
  out.token = text.view();
  return out;
}

// A JSON integer of at most `digits` digits written plainly; anything else is none.
std::optional<uint64_t> plain_integer(const Span& s, std::size_t digits) {
  std::string_view v = s.view();
  if (v.empty() || v.size() > digits) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Error events go to the full path: a non-null "error", or "type" naming an error. A type
// written with escapes might spell one of those, so it is refused too.
bool no_error(const Span& error, const Span& type) {
  if (error.present() && !is_null(error)) return false;
  if (is_string(type)) {
    std::string_view v = type.view();
    if (v.find('\\') != std::string_view::npos) return false;
    if (plain_string_is(type, "error") || plain_string_is(type, "response.failed")) return false;
  }
  return true;
}

Event chat(std::string_view data, std::string& scratch) {
  // One pass: the first choice and its delta are looked at where they stand.
  Span content;
  bool saw_choices = false, choice_ok = false;
  auto on_delta = [&](std::string_view key, Scanner& sc) {
    Span v;
    if (!sc.span(&v, 3)) return false;
    if (key == "content") content = v;
    if (key == "tool_calls" && !is_null(v)) return false;
    // Reasoning text counts against the reply's bounds: the decoder hands it on.
    if ((key == "reasoning_content" || key == "reasoning") && !is_null(v) && v.view() != "\"\"") return false;
    return true;
  };
  auto on_choice = [&](std::string_view key, Scanner& sc) {
    if (key == "delta") {
      content = Span{};
      sc.ws();
      if (!sc.at('{')) return false;
      return sc.walk(on_delta);
    }
    Span v;
    if (!sc.span(&v, 2)) return false;
    return key != "finish_reason" || is_null(v);
  };
  auto on_choices = [&](Scanner& sc) {
    saw_choices = true;
    choice_ok = false;
    return sc.elements([&](std::size_t n, Scanner& list) {
      if (n > 0) return list.value(2);
      if (!list.at('{')) return false;
      content = Span{};
      choice_ok = list.walk(on_choice);
      return choice_ok;
    });
  };
  static constexpr std::array<std::string_view, 3> kKeys = {"usage", "error", "type"};
  std::array<Span, 3> top{};
  if (!members(data, kKeys, top, "choices", on_choices)) return {};
  const auto& [usage, error, type] = top;
  if (!saw_choices || !choice_ok) return {};
  if (usage.present() && !is_null(usage)) return {};
  if (!no_error(error, type)) return {};
  return delta_event(Shape::ChatText, content, scratch);
}

Event responses(std::string_view data, std::string& scratch) {
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "delta", "error", "response"};
  std::array<Span, 4> top{};
  if (!members(data, kKeys, top)) return {};
  const auto& [type, delta, error, response] = top;
  if (response.present() || !no_error(error, type)) return {};
  if (!plain_string_is(type, "response.output_text.delta") && !plain_string_is(type, "response.refusal.delta"))
    return {};
  return delta_event(Shape::ResponsesText, delta, scratch);
}

Event anthropic(std::string_view data, std::string& scratch) {
  static constexpr std::array<std::string_view, 4> kKeys = {"type", "index", "delta", "error"};
  std::array<Span, 4> top{};
  if (!members(data, kKeys, top)) return {};
  const auto& [type, index, delta, error] = top;
  if (!no_error(error, type) || !plain_string_is(type, "content_block_delta")) return {};
  if (!index.present() || !is_object(delta)) return {};
  auto n = plain_integer(index, 15);
  if (!n) return {};
  static constexpr std::array<std::string_view, 2> kDelta = {"type", "text"};
  std::array<Span, 2> d{};
  if (!span_members(delta, kDelta, d)) return {};
  const auto& [delta_type, text] = d;
  if (!plain_string_is(delta_type, "text_delta") || !is_string(text)) return {};
  return delta_event(Shape::AnthropicText, text, scratch, *n);
}

// A JSON integer from 0 to 2147483647 written plainly; anything else is no count.
std::optional<int64_t> count_of(const Span& s) {
  auto n = plain_integer(s, 10);
  if (!n || *n > 2147483647) return std::nullopt;
  return static_cast<int64_t>(*n);
}

Event gemini(std::string_view data, std::string& scratch) {
  Span text;
  int candidate_count = 0, part_count = 0;
  bool part_ok = false;
  auto on_part = [&](std::string_view key, Scanner& sc) {
    Span v;
    if (!sc.span(&v, 5)) return false;
    if (key != "text" || !is_string(v)) return false;  // thoughts, calls, anything else: full path
    text = v;
    part_ok = true;
    return true;
  };
  auto on_content = [&](std::string_view key, Scanner& sc) {
    if (key != "parts") {
      Span v;
      return sc.span(&v, 3);
    }
    part_count = 0;
    return sc.elements([&](std::size_t, Scanner& list) {
      if (!list.at('{')) return false;
      part_ok = false;
      if (!list.walk(on_part) || !part_ok) return false;
      ++part_count;
      return true;
    });
  };
  auto on_candidate = [&](std::string_view key, Scanner& sc) {
    if (key == "content") {
      part_count = 0;
      text = Span{};
      sc.ws();
      if (!sc.at('{')) return false;
      return sc.walk(on_content);
    }
    Span v;
    if (!sc.span(&v, 2)) return false;
    if (key == "index" && v.view() != "0") return false;
    if (key == "finishReason" && !is_null(v) && !plain_string_is(v, "") &&
        !plain_string_is(v, "FINISH_REASON_UNSPECIFIED"))
      return false;
    return true;
  };
  auto on_candidates = [&](Scanner& sc) {
    candidate_count = 0;
    part_count = 0;
    text = Span{};
    return sc.elements([&](std::size_t n, Scanner& list) {
      if (n > 0 || !list.at('{')) return false;
      if (!list.walk(on_candidate)) return false;
      ++candidate_count;
      return true;
    });
  };
  static constexpr std::array<std::string_view, 4> kKeys = {"usageMetadata", "error", "type", "promptFeedback"};
  std::array<Span, 4> top{};
  if (!members(data, kKeys, top, "candidates", on_candidates)) return {};
  const auto& [usage, error, type, feedback] = top;
  if (candidate_count != 1 || part_count != 1 || feedback.present() || !no_error(error, type)) return {};
  Event out = delta_event(Shape::GeminiText, text, scratch);
  if (out.shape == Shape::Other) return {};
  if (usage.present()) {
    if (!is_object(usage)) return {};
    static constexpr std::array<std::string_view, 4> kCounts = {"promptTokenCount", "candidatesTokenCount",
                                                                "thoughtsTokenCount", "totalTokenCount"};
    std::array<Span, 4> counts{};
    if (!span_members(usage, kCounts, counts)) return {};
    out.usage.present = true;
    auto take = [&](const Span& s) { return s.present() ? count_of(s) : std::nullopt; };
    out.usage.prompt = take(counts[0]);
    out.usage.candidates = take(counts[1]);
    out.usage.thoughts = take(counts[2]);
    out.usage.total = take(counts[3]);
  }
  return out;
}

}  // namespace

Event look(WireProtocol protocol, std::string_view data, std::string& scratch) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: return chat(data, scratch);
    case WireProtocol::Responses: return responses(data, scratch);
    case WireProtocol::AnthropicMessages: return anthropic(data, scratch);
    case WireProtocol::Gemini: return gemini(data, scratch);
  }
  return {};
}

Event look(WireProtocol protocol, std::string_view data, std::string& scratch, Frame& frame) {
  if (frame.shape != Shape::Other && data.size() >= frame.before.size() + frame.after.size() + 2 &&
      data.starts_with(frame.before) && data.ends_with(frame.after)) {
    std::string_view middle = data.substr(frame.before.size(), data.size() - frame.before.size() - frame.after.size());
    Scanner sc(middle.data(), middle.data() + middle.size());
    std::string_view raw;
    bool escaped = false;
    if (sc.string(&raw, &escaped) && sc.pos() == middle.data() + middle.size()) {
      Event out = delta_event(frame.shape, Span{middle.data(), middle.data() + middle.size()}, scratch, frame.index);
      if (out.shape != Shape::Other) return out;
    }
  }
  Event out = look(protocol, data, scratch);
  if (out.shape != Shape::Other && out.shape != Shape::GeminiText && !out.token.empty()) {
    std::size_t at = static_cast<std::size_t>(out.token.data() - data.data());
    frame.shape = out.shape;
    frame.index = out.index;
    frame.before.assign(data.substr(0, at));
    frame.after.assign(data.substr(at + out.token.size()));
  }
  return out;
}

}  // namespace tovira_app_server::chat_model::quick
