// What comes in from a server, whichever transport carried it: the texts that cannot be
// read, and the bound on what a server may make the client do on its own, in messages and
// bytes.
#include "agent_server/mcp/session_state.hpp"

#include "agent_server/mcp/texts.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

namespace {

// The outermost members of a message the parser could not read, found in one pass without
// building anything: nested values are skipped by counting their brackets outside strings,
// so a value nested any depth costs no recursion and no memory.
struct Outline {
  bool has_id = false;              // an "id" member of any value
  std::optional<std::uint64_t> id;  // that "id" when it is a request number
  bool method = false;              // a "method" member: a request or notification of the server
  bool answer = false;              // a "result" or "error" member: shaped as an answer
};

class Outliner {
 public:
  explicit Outliner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  Outline read() {
    Outline out;
    ws();
    if (!eat('{')) return out;
    for (;;) {
      ws();
      std::string_view key;
      if (!string(&key)) return out;
      ws();
      if (!eat(':')) return out;
      ws();
      if (key == "method") out.method = true;
      if (key == "result" || key == "error") out.answer = true;
      if (key == "id") {
        out.has_id = true;
        out.id = number();
      }
      if (!skip_value()) return out;
      ws();
      if (!eat(',')) return out;
    }
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string from its opening quote; `raw` is what lies between the quotes, escapes as written.
  bool string(std::string_view* raw) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' && end_ - p_ < 2) return false;
      p_ += *p_ == '\\' ? 2 : 1;
    }
    if (p_ >= end_) return false;
    if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  // Digits only, as the client numbers its requests; the value itself is skipped after.
  std::optional<std::uint64_t> number() const {
    std::uint64_t n = 0;
    const char* q = p_;
    if (q >= end_ || *q < '0' || *q > '9') return std::nullopt;
    for (; q < end_ && *q >= '0' && *q <= '9'; ++q)
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(*q - '0'), &n))
        return std::nullopt;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return std::nullopt;
    return n;
  }
  bool skip_value() {
    if (p_ >= end_) return false;
    if (*p_ == '"') return string(nullptr);
    if (*p_ != '{' && *p_ != '[') {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' &&
             *p_ != '\r')
        ++p_;
      return true;
    }
    std::size_t depth = 0;
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        if (!string(nullptr)) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::uint64_t> SessionState::unreadable(std::string_view text, std::optional<std::uint64_t> owner,
                                                      bool sole_pending) {
  Outline outline = Outliner(text).read();
  // The server's own message, an answer naming no request of this client, and anything not
  // even shaped as an answer (a stray line of output) fail nothing.
  if (outline.method || (outline.has_id && !outline.id) || (!outline.has_id && !outline.answer)) return std::nullopt;
  std::optional<std::uint64_t> target = outline.has_id ? outline.id : owner;
  if (!target && sole_pending) {
    std::lock_guard lock(mutex);
    if (pending.size() == 1) target = pending.begin()->first;
  }
  if (!target || !fail(*target, RpcError{RpcError::Kind::Unreadable, "unreadable"})) return std::nullopt;
  return target;
}

bool SessionState::unasked(std::size_t messages, std::size_t bytes) {
  std::lock_guard lock(mutex);
  bool within = true;
  for (std::size_t i = 0; i < messages; ++i)
    within = unasked_bytes.take(bytes) == tovira::platform::intake::Verdict::more && within;
  return within;
}

bool SessionState::receive(std::string_view text, std::optional<std::uint64_t> owner, bool sole_pending) {
  bool settled_owner = false;
  std::size_t unanswering = 0;
  std::size_t messages = 1;
  auto settle = [&](std::optional<std::uint64_t> settled) {
    if (!settled) ++unanswering;
    settled_owner = settled_owner || (settled && settled == owner);
  };
  if (auto parsed = json::parse(text)) {
    if (parsed->is_array()) {
      messages = std::max<std::size_t>(1, parsed->size());
      for (const Json& m : *parsed) settle(deliver(m));
      if (parsed->empty()) ++unanswering;
    } else {
      settle(deliver(*parsed));
    }
  } else {
    settle(unreadable(text, owner, sole_pending));
  }
  // A batch's bytes are shared out among its messages.
  if (unanswering > 0 && !unasked(unanswering, text.size() / messages)) drop(texts::kFlooding);
  return settled_owner;
}

void SessionState::drop(std::string reason) {
  {
    std::lock_guard lock(mutex);
    if (!dropped) dropped = std::move(reason);
  }
  token.cancel();
}

std::optional<std::string> SessionState::drop_reason() {
  std::lock_guard lock(mutex);
  return dropped;
}

}  // namespace tovira_app_server::mcp
