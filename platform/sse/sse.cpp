#include "platform/sse/sse.hpp"

// The general event-stream framing, kept for MCP's streamable HTTP transport; the model
// streams frame their bodies in chat_model's reading, whose line rules differ (a lone CR is
// data there). Until that transport lands, the test servers are this layer's only users.

#include <cstring>

namespace tovira::platform::sse {

namespace {

constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};

// Position of the first byte equal to c in [from, end), or end.
inline std::size_t find_byte(const char* p, std::size_t from, std::size_t end, char c) {
  if (from >= end) return end;
  const void* hit = std::memchr(p + from, c, end - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : end;
}

std::optional<std::uint64_t> parse_retry(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;  // a value we cannot hold is no value
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

void Parser::reset() {
  partial_.clear();
  data_.clear();
  type_.clear();
  id_.clear();
  retry_.reset();
  comments_ = 0;
  error_.reset();
  bom_matched_ = 0;
  at_start_ = true;
  pending_cr_ = false;
}

std::unexpected<Error> Parser::raise(ErrorKind kind) {
  std::string message;
  if (kind == ErrorKind::line_too_long) {
    message = "event stream line longer than " + std::to_string(limits_.max_line_bytes) + " bytes";
  } else {
    message = "event stream event larger than " + std::to_string(limits_.max_event_bytes) + " bytes";
  }
  error_ = Error{kind, message};
  // Let the buffers go: a failed stream will not be read further.
  std::string().swap(partial_);
  std::string().swap(data_);
  std::string().swap(type_);
  return std::unexpected(*error_);
}

std::expected<void, Error> Parser::feed_bytes(std::string_view bytes, Sink sink) {
  if (error_) return std::unexpected(*error_);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;

  // A byte-order mark is skipped only at the very start of the stream, and it may arrive
  // split over chunks; a prefix of it followed by something else is ordinary line content.
  while (at_start_ && i < n) {
    if (static_cast<unsigned char>(p[i]) == kBom[bom_matched_]) {
      ++i;
      if (++bom_matched_ == sizeof kBom) at_start_ = false;
      continue;
    }
    at_start_ = false;
    partial_.append(reinterpret_cast<const char*>(kBom), bom_matched_);
  }

  if (pending_cr_ && i < n) {
    pending_cr_ = false;
    if (p[i] == '\n') ++i;
  }

  // Line ends are found with memchr; the position of the next CR is remembered so a
  // stream without CRs is scanned for them only once per chunk.
  std::size_t next_cr = find_byte(p, i, n, '\r');
  while (i < n) {
    std::size_t next_lf = find_byte(p, i, next_cr, '\n');
    std::size_t end = next_lf < next_cr ? next_lf : next_cr;
    if (end == n) {
      if (partial_.size() + (n - i) > limits_.max_line_bytes) return raise(ErrorKind::line_too_long);
      partial_.append(p + i, n - i);
      break;
    }
    std::string_view text(p + i, end - i);
    if (!partial_.empty()) {
      if (partial_.size() + text.size() > limits_.max_line_bytes) return raise(ErrorKind::line_too_long);
      partial_.append(text);
      text = partial_;
    } else if (text.size() > limits_.max_line_bytes) {
      return raise(ErrorKind::line_too_long);
    }
    auto ok = line(text, sink);
    if (!ok) return ok;
    partial_.clear();
    i = end + 1;
    if (p[end] == '\r') {
      if (i == n) {
        pending_cr_ = true;
      } else if (p[i] == '\n') {
        ++i;
      }
      next_cr = find_byte(p, i, n, '\r');
    }
  }
  return {};
}

std::expected<void, Error> Parser::line(std::string_view text, Sink sink) {
  if (text.empty()) {
    dispatch(sink);
    return {};
  }
  if (text.front() == ':') {
    ++comments_;
    return {};
  }
  std::string_view field = text;
  std::string_view value;
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  // The data as dispatched is data_ without its final "\n".
  std::size_t data_bytes = data_.empty() ? 0 : data_.size() - 1;
  if (field == "data") {
    std::size_t joined = data_.empty() ? value.size() : data_bytes + 1 + value.size();
    if (joined + type_.size() > limits_.max_event_bytes) return raise(ErrorKind::event_too_large);
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    if (data_bytes + value.size() > limits_.max_event_bytes) return raise(ErrorKind::event_too_large);
    type_.assign(value);
  } else if (field == "id") {
    // An ID with a NUL is ignored, so it can never reach a header as a terminator.
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (field == "retry") {
    if (auto ms = parse_retry(value)) retry_ = ms;
  }
  // Any other field is ignored.
  return {};
}

void Parser::dispatch(Sink sink) {
  if (data_.empty()) {
    type_.clear();
    return;
  }
  std::string_view data(data_.data(), data_.size() - 1);
  Event event{type_.empty() ? std::string_view("message") : std::string_view(type_), data, id_};
  sink(event);
  data_.clear();
  type_.clear();
}

std::expected<EndOfStream, Error> Parser::finish_stream(Sink sink) {
  if (error_) return std::unexpected(*error_);
  EndOfStream end;
  bool cut = !partial_.empty() || (at_start_ && bom_matched_ > 0);
  if (cut) {
    end.dropped_partial_event = true;
  } else if (!data_.empty()) {
    dispatch(sink);
    end.flushed_event = true;
  }
  partial_.clear();
  data_.clear();
  type_.clear();
  bom_matched_ = 0;
  at_start_ = true;
  pending_cr_ = false;
  return end;
}

}  // namespace tovira::platform::sse
