#include "agent_server/channels/poll/reader.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::channels::poll {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;

std::optional<std::string_view> Item::mark(std::string_view name) const {
  for (const auto& [key, text] : marks)
    if (key == name) return std::string_view(text);
  return std::nullopt;
}

const Text* Answer::kept_value(std::string_view name) const {
  for (const auto& [key, value] : kept)
    if (key == name) return &value;
  return nullptr;
}

namespace {

// A key longer than this is none of the names asked for; a mark's value longer than this is
// not picked out.
constexpr std::size_t kKeyBytes = 256;
constexpr std::size_t kMarkBytes = 4096;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A key as written (between its quotes) as the name it stands for: escapes undone.
std::optional<std::string> key_name(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) return raw;
  auto parsed = json::parse("\"" + raw + "\"");
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

bool named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

struct Reader::State {
  enum class Lex { Value, FirstValue, Key, FirstKey, Colon, After, String, Number, Literal, Done, Failed, Stopped };
  // Where a value being held goes.
  enum class Into { Kept, Element, Mark };
  struct Capture {
    bool on = false;
    std::size_t depth = 0;  // the nesting the value began at
    std::size_t from = 0;   // where in the current bytes the part not yet appended begins
  };

  Shape shape;
  Limits limits;
  Answer out;

  Lex lex = Lex::Value;
  std::vector<char> stack;  // 'o' or 'a' per open container
  std::size_t read = 0;
  std::size_t held = 0;

  // The string being read.
  bool string_key = false;
  int escape = 0;  // 0 none, 1 after the backslash, 2..5 the hex digits of \u still to come
  std::string key;
  bool key_long = false;
  std::size_t key_from = 0;
  // The number or literal being read.
  int number = 0;
  std::string_view literal;
  std::size_t literal_at = 0;

  // Where the values stand: the member keys at the top and at an element's own level.
  std::string top_key;
  std::string element_key;
  std::vector<std::string> seen_tops;
  std::vector<std::string> twice;  // marks of the element given twice
  bool list_open = false;
  bool kept_open = false;  // a kept value is being read
  bool element_open = false;
  bool element_object = false;

  Capture kept_capture, element_capture, mark_capture;
  std::string mark_name;
  std::string mark_text;

  std::string& target(Into into) {
    if (into == Into::Kept) return out.kept.back().second.text;
    if (into == Into::Element) return out.items.back().value.text;
    return mark_text;
  }
  Capture& capture(Into into) {
    if (into == Into::Kept) return kept_capture;
    if (into == Into::Element) return element_capture;
    return mark_capture;
  }

  void fail() { lex = Lex::Failed; }
  void stop() { lex = Lex::Stopped; }
  bool over() const { return lex == Lex::Failed || lex == Lex::Stopped; }

  // Appends what the capture has of `bytes` up to `upto`; a value past its bound is dropped
  // (an element or kept value is then too large, a mark is not picked out). What a value
  // holds counts against the bound of all that is held once the value is whole (`hold`), so
  // the same bytes give the same answer however they are cut.
  void flush(Into into, std::string_view bytes, std::size_t upto) {
    Capture& c = capture(into);
    if (!c.on) return;
    std::size_t n = upto - c.from;
    c.from = upto;
    std::string& t = target(into);
    std::size_t bound = into == Into::Mark ? kMarkBytes : limits.item;
    if (t.size() + n > bound) {
      t.clear();
      t.shrink_to_fit();
      c.on = false;
      if (into == Into::Kept) out.kept.back().second.too_large = true;
      if (into == Into::Element) out.items.back().value.too_large = true;
      if (into == Into::Mark) mark_name.clear();
      return;
    }
    t.append(bytes.substr(upto - n, n));
  }
  // A whole value's bytes are held: past the bound of all held, the read ends.
  void hold(std::size_t n) {
    held += n;
    if (held > limits.held) stop();
  }
  void flush_all(std::string_view bytes, std::size_t upto) {
    flush(Into::Kept, bytes, upto);
    flush(Into::Element, bytes, upto);
    flush(Into::Mark, bytes, upto);
  }

  void start_capture(Into into, std::size_t at) { capture(into) = Capture{true, stack.size(), at}; }

  // A value begins at `at` with `c`.
  void begin_value(char c, std::size_t at) {
    std::size_t depth = stack.size();
    if (depth == 0) {
      if (c != '{') fail();
      return;
    }
    if (depth == 1) {
      if (!shape.list.empty() && top_key == shape.list) {
        out.list = c == '[' ? Answer::List::Array : c == 'n' ? Answer::List::Null : Answer::List::Other;
        list_open = c == '[';
      } else if (named(shape.kept, top_key)) {
        out.kept.emplace_back(top_key, Text{});
        kept_open = true;
        start_capture(Into::Kept, at);
      }
      return;
    }
    if (depth == 2 && list_open && stack[1] == 'a') {
      out.items.emplace_back();
      hold(sizeof(Item));
      if (over()) return;
      element_open = true;
      element_object = c == '{';
      twice.clear();
      start_capture(Into::Element, at);
      return;
    }
    if (depth == 3 && element_open && element_object && c != '{' && c != '[' && named(shape.marks, element_key)) {
      mark_name = element_key;
      mark_text.clear();
      start_capture(Into::Mark, at);
    }
  }

  // The value that began at the current nesting ended just before `at`.
  void end_value(std::string_view bytes, std::size_t at) {
    std::size_t depth = stack.size();
    if (mark_capture.on && mark_capture.depth == depth) {
      flush(Into::Mark, bytes, at);
      mark_capture.on = false;
      if (!mark_name.empty()) note_mark();
    }
    if (depth == 2 && element_open) {
      flush(Into::Element, bytes, at);
      element_capture.on = false;
      element_open = false;
      out.items.back().whole = true;
      hold(out.items.back().value.text.size());
    }
    if (depth == 1) {
      if (kept_open) {
        flush(Into::Kept, bytes, at);
        kept_capture.on = false;
        kept_open = false;
        hold(out.kept.back().second.text.size());
      }
      list_open = false;
    }
    if (over()) return;
    lex = depth == 0 ? Lex::Done : Lex::After;
  }

  void note_mark() {
    auto& marks = out.items.back().marks;
    if (named(twice, mark_name)) return;
    auto found = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == mark_name; });
    if (found != marks.end()) {
      marks.erase(found);
      twice.push_back(mark_name);
      return;
    }
    hold(mark_text.size());
    marks.emplace_back(std::move(mark_name), std::move(mark_text));
    mark_name.clear();
    mark_text.clear();
  }

  // A key's string ended.
  void end_key() {
    std::size_t depth = stack.size();
    std::optional<std::string> name = key_long ? std::nullopt : key_name(key);
    if (depth == 1) {
      top_key = name ? *name : std::string();
      // A key that is read may not come twice: which of its values would count?
      if (name && ((!shape.list.empty() && *name == shape.list) || named(shape.kept, *name))) {
        if (named(seen_tops, *name)) return fail();
        seen_tops.push_back(*name);
      }
    } else if (depth == 3 && element_open) {
      element_key = name ? *name : std::string();
    }
    lex = Lex::Colon;
  }

  bool push(char kind) {
    if (stack.size() >= json::kMaxDepth) {
      fail();
      return false;
    }
    stack.push_back(kind);
    return true;
  }

  // The number grammar: 0 start, 1 after "-", 2 a leading 0, 3 integer digits, 4 after ".",
  // 5 fraction digits, 6 after "e", 7 after its sign, 8 exponent digits.
  static int number_step(int state, char c) {
    switch (state) {
      case 0: return c == '-' ? 1 : c == '0' ? 2 : digit(c) ? 3 : -1;
      case 1: return c == '0' ? 2 : digit(c) ? 3 : -1;
      case 2: return c == '.' ? 4 : (c == 'e' || c == 'E') ? 6 : -1;
      case 3: return digit(c) ? 3 : c == '.' ? 4 : (c == 'e' || c == 'E') ? 6 : -1;
      case 4:
      case 5: return digit(c) ? 5 : (state == 5 && (c == 'e' || c == 'E')) ? 6 : -1;
      case 6: return (c == '+' || c == '-') ? 7 : digit(c) ? 8 : -1;
      default: return digit(c) ? 8 : -1;
    }
  }
  static bool number_ends(int state) { return state == 2 || state == 3 || state == 5 || state == 8; }

  // A step inside a string at bytes[i]: the next index.
  std::size_t step_string(std::string_view bytes, std::size_t i) {
    char c = bytes[i];
    if (escape == 1) {
      if (c == 'u') {
        escape = 2;
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
        escape = 0;
      } else {
        fail();
      }
      return i + 1;
    }
    if (escape >= 2) {
      if (!hex(c)) {
        fail();
        return i;
      }
      escape = escape == 5 ? 0 : escape + 1;
      return i + 1;
    }
    std::size_t j = i;
    while (j < bytes.size() && bytes[j] != '"' && bytes[j] != '\\' && static_cast<unsigned char>(bytes[j]) >= 0x20) ++j;
    if (j == bytes.size()) return j;
    if (bytes[j] == '\\') {
      escape = 1;
      return j + 1;
    }
    if (bytes[j] != '"') {
      fail();
      return j;
    }
    if (string_key) {
      if (!key_long) key.append(bytes.substr(key_from, j - key_from));
      if (key.size() > kKeyBytes) key_long = true;
      end_key();
    } else {
      end_value(bytes, j + 1);
    }
    return j + 1;
  }

  // A step inside a number or a literal at bytes[i]: the next index.
  std::size_t step_scalar(std::string_view bytes, std::size_t i) {
    char c = bytes[i];
    if (lex == Lex::Number) {
      int next = number_step(number, c);
      if (next >= 0) {
        number = next;
        return i + 1;
      }
      if (!number_ends(number)) {
        fail();
        return i;
      }
      end_value(bytes, i);
      return i;  // the byte after the number is read as what follows it
    }
    if (c != literal[literal_at]) {
      fail();
      return i;
    }
    if (++literal_at == literal.size()) end_value(bytes, i + 1);
    return i + 1;
  }

  // A container closes at bytes[i].
  std::size_t close(std::string_view bytes, std::size_t i) {
    stack.pop_back();
    end_value(bytes, i + 1);
    return i + 1;
  }

  // A step between values at bytes[i] (white space skipped already): the next index, or
  // none when a value begins there.
  std::optional<std::size_t> step_between(std::string_view bytes, std::size_t i) {
    char c = bytes[i];
    switch (lex) {
      case Lex::Done: fail(); return i;
      case Lex::FirstKey:
      case Lex::Key:
        if (c == '}' && lex == Lex::FirstKey) return close(bytes, i);
        if (c != '"') {
          fail();
          return i;
        }
        lex = Lex::String;
        string_key = true;
        escape = 0;
        key.clear();
        key_long = false;
        key_from = i + 1;
        return i + 1;
      case Lex::Colon:
        if (c != ':') {
          fail();
          return i;
        }
        lex = Lex::Value;
        return i + 1;
      case Lex::After: {
        char open = stack.empty() ? 0 : stack.back();
        if (c == ',' && open) {
          lex = open == 'o' ? Lex::Key : Lex::Value;
          return i + 1;
        }
        if ((c == '}' && open == 'o') || (c == ']' && open == 'a')) return close(bytes, i);
        fail();
        return i;
      }
      case Lex::FirstValue:
        if (c == ']') return close(bytes, i);
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  // A value begins at bytes[i]: the next index.
  std::size_t step_value(std::string_view bytes, std::size_t i) {
    char c = bytes[i];
    begin_value(c, i);
    if (over()) return i;
    if (c == '{' || c == '[') {
      if (!push(c == '{' ? 'o' : 'a')) return i;
      lex = c == '{' ? Lex::FirstKey : Lex::FirstValue;
      return i + 1;
    }
    if (c == '"') {
      lex = Lex::String;
      string_key = false;
      escape = 0;
      return i + 1;
    }
    if (c == '-' || digit(c)) {
      lex = Lex::Number;
      number = number_step(0, c);
      return i + 1;
    }
    literal = c == 't' ? std::string_view("true") : c == 'f' ? std::string_view("false") : std::string_view("null");
    if (c != literal[0]) {
      fail();
      return i;
    }
    lex = Lex::Literal;
    literal_at = 1;
    return i + 1;
  }

  // One step at bytes[i]; gives the next index.
  std::size_t step(std::string_view bytes, std::size_t i) {
    if (lex == Lex::String) return step_string(bytes, i);
    if (lex == Lex::Number || lex == Lex::Literal) return step_scalar(bytes, i);
    if (space(bytes[i])) return i + 1;
    if (auto next = step_between(bytes, i)) return *next;
    return step_value(bytes, i);
  }

  bool feed(std::string_view chunk) {
    if (over()) return false;
    std::size_t room = limits.answer - std::min(limits.answer, read);
    bool cut = chunk.size() > room;
    std::string_view bytes = chunk.substr(0, std::min(chunk.size(), room));
    read += bytes.size();
    for (std::size_t i = 0; i < bytes.size() && !over();) i = step(bytes, i);
    if (!over()) {
      // What a capture or key has of these bytes is kept before the next ones come.
      flush_all(bytes, bytes.size());
      if (lex == Lex::String && string_key && !key_long) {
        key.append(bytes.substr(key_from));
        if (key.size() > kKeyBytes) key_long = true;
      }
      kept_capture.from = element_capture.from = mark_capture.from = key_from = 0;
    }
    if (cut && !over()) stop();
    return !over();
  }

  Answer finish() {
    // A kept value or an element the read stopped in is not there whole: of an element only
    // the marks read whole count.
    if (kept_open) out.kept.pop_back();
    kept_open = false;
    if (!out.items.empty() && !out.items.back().whole) out.items.back().value = Text{};
    // A number at the very end has nothing after it to show it whole: only a whole object
    // ends an answer, and a number cannot end one.
    if (lex == Lex::Done) {
      out.ending = Ending::Whole;
    } else if (lex == Lex::Stopped) {
      out.ending = Ending::TooLarge;
    } else {
      out.ending = Ending::Malformed;
    }
    return std::move(out);
  }
};

Reader::Reader(Shape shape, Limits limits) : s_(std::make_unique<State>()) {
  s_->shape = std::move(shape);
  s_->limits = limits;
}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

bool Reader::feed(std::string_view bytes) { return s_->feed(bytes); }
Answer Reader::finish() { return s_->finish(); }

namespace {

// Filled on the client's transfer thread, read once the request has completed.
struct Progress {
  std::mutex mutex;
  bool head = false;
  int status = 0;
  bool stopped = false;  // the reader wanted nothing more
  std::optional<Reader> reader;
};

bool status_ok(int status) { return status >= 200 && status <= 299; }

}  // namespace

async::Task<Polled> fetch(http::Client& client, http::Request request, Shape shape, Limits limits,
                          async::CancellationToken cancel) {
  Polled out;
  if (cancel.is_cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  auto progress = std::make_shared<Progress>();
  progress->reader.emplace(std::move(shape), limits);
  http::StreamHandlers handlers;
  handlers.on_head = [progress](const http::ResponseHead& head) {
    std::lock_guard lock(progress->mutex);
    progress->head = true;
    progress->status = head.status;
  };
  handlers.on_chunk = [progress](std::string_view chunk) {
    std::lock_guard lock(progress->mutex);
    // A refusal's body is not read.
    if (!status_ok(progress->status)) return false;
    if (progress->reader->feed(chunk)) return true;
    progress->stopped = true;
    return false;
  };
  // The reader's bounds stop the read; a length the answer declares refuses nothing.
  request.max_response_bytes = std::numeric_limits<std::uint64_t>::max();
  request.cancel = cancel;
  auto sent = co_await http::send_async(client, std::move(request), std::move(handlers));
  std::lock_guard lock(progress->mutex);
  // A transfer cut short by the token is the poll stopping, whatever else went wrong.
  if (cancel.is_cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  out.head = progress->head || sent.has_value();
  out.status = sent ? sent->status : progress->status;
  out.failed = !sent && out.head && status_ok(out.status) && !progress->stopped;
  out.answer = progress->reader->finish();
  co_return out;
}

}  // namespace tovira_app_server::channels::poll
