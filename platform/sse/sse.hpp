// Server-sent-event framing: turns the bytes of a text/event-stream body into events, the
// way the HTML event-stream interpretation rules describe, for any chunking of the input
// (one byte at a time included). Line ends are CR, LF or CRLF, also when the CR ends one
// chunk and the LF starts the next. Lines and events are capped so a hostile or broken
// peer cannot make us buffer without bound; a cap exceeded is an error value, and the
// parser refuses further input afterwards.
//
// The parser never copies a line that lies wholly inside one chunk; it keeps only the
// partial line at a chunk's end and the fields of the event being assembled, in buffers
// that keep their capacity, so a long stream of small events allocates nothing after the
// first few.
//
// End of stream (finish()): an event whose lines all ended is dispatched even when the
// closing blank line never came, since a server that closes right after its last line
// meant that event. A line cut off without its line end may be a truncated value, so the
// event it belongs to is dropped and finish() says so; the protocol above decides whether
// a cut stream is a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovira::platform::sse {

inline constexpr std::size_t kDefaultMaxLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxEventBytes = 4 * 1024 * 1024;

struct Limits {
  // Bytes of one line, without its line end.
  std::size_t max_line_bytes = kDefaultMaxLineBytes;
  // Bytes of one event: its data (lines joined with "\n") plus its event type.
  std::size_t max_event_bytes = kDefaultMaxEventBytes;
};

// One dispatched event. The views point into the parser and are valid only during the
// callback that receives the event.
struct Event {
  std::string_view type;  // the `event:` field, "message" when the event had none
  std::string_view data;  // the `data:` lines joined with "\n"
  std::string_view id;    // the last event ID: set by `id:`, kept across events
};

enum class ErrorKind { line_too_long, event_too_large };

struct Error {
  ErrorKind kind;
  std::string message;  // English, names the cap
  const std::string& text() const { return message; }
};

// What finish() found at the end of the stream.
struct EndOfStream {
  // An event without its closing blank line was dispatched.
  bool flushed_event = false;
  // The stream ended inside a line; that line and its event were dropped.
  bool dropped_partial_event = false;
};

class Parser {
 public:
  explicit Parser(Limits limits = {}) : limits_(limits) {}

  // Feeds the next bytes of the stream; on_event(const Event&) runs for each event
  // completed by them, before feed returns.
  template <typename F>
  std::expected<void, Error> feed(std::string_view bytes, F&& on_event) {
    return feed_bytes(bytes, Sink(on_event));
  }

  // The stream has ended: applies the end-of-stream rule above, then makes the parser
  // ready for a new stream (a BOM is skipped again; the last event ID and the retry
  // value are kept, as a reconnecting client keeps them).
  template <typename F>
  std::expected<EndOfStream, Error> finish(F&& on_event) {
    return finish_stream(Sink(on_event));
  }

  // The last valid `retry:` value (milliseconds), if any.
  std::optional<std::uint64_t> retry() const { return retry_; }
  std::string_view last_event_id() const { return id_; }
  // Comment lines seen (servers send them as keep-alives).
  std::uint64_t comments() const { return comments_; }
  // Bytes held for the partial line and the event being assembled.
  std::size_t buffered_bytes() const { return partial_.size() + data_.size() + type_.size(); }
  bool failed() const { return error_.has_value(); }

  // Back to a fresh parser (also forgets the last event ID, the retry value and an error).
  void reset();

 private:
  // A non-owning reference to the caller's callback, so feed stays a plain function.
  class Sink {
   public:
    template <typename F>
    explicit Sink(F& f)
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, const Event& e) { (*static_cast<std::remove_reference_t<F>*>(o))(e); }) {}
    void operator()(const Event& e) const { call_(object_, e); }

   private:
    void* object_;
    void (*call_)(void*, const Event&);
  };

  std::expected<void, Error> feed_bytes(std::string_view bytes, Sink sink);
  std::expected<EndOfStream, Error> finish_stream(Sink sink);
  std::expected<void, Error> line(std::string_view text, Sink sink);
  void dispatch(Sink sink);
  std::unexpected<Error> raise(ErrorKind kind);

  Limits limits_;
  std::string partial_;  // a line not yet ended, carried between chunks
  std::string data_;     // data lines, each followed by "\n"
  std::string type_;
  std::string id_;
  std::optional<std::uint64_t> retry_;
  std::uint64_t comments_ = 0;
  std::optional<Error> error_;
  std::uint8_t bom_matched_ = 0;  // bytes of a leading BOM seen so far
  bool at_start_ = true;          // no byte of the stream has been taken yet
  bool pending_cr_ = false;       // the last chunk ended in CR: skip one LF
};

}  // namespace tovira::platform::sse
