// The one reader every channel kind that polls reads its answers through (Telegram's
// getUpdates, the WeChat relay's getupdates). A poll's answer is one JSON object with a list
// of messages in it, and the list may be long and an element huge: the reader takes the body
// chunk by chunk as it arrives and holds only what it may, each element up to its own bound
// and everything together up to another, while every byte read counts against the bound of
// the answer. An element too large to hold is read through without being held: the members
// it is known by (an update id, a sender) are picked out of it wherever they stand in it, so
// the poller steps past that one message with a note instead of failing the poll for ever.
// An answer that holds more than may be held ends the read as too large; a kind whose
// platform lets a poll ask for fewer messages then asks again for fewer.
//
// The syntax is checked as the bytes go by, so an answer that is no JSON object is told as
// such; the elements' and kept values' texts are handed over as they were written, for the
// kind to read with its own rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira::platform::http {
class Client;
struct Request;
}  // namespace tovira::platform::http

namespace tovira_app_server::channels::poll {

// `held` is larger than `item` by some room, so that any one element the item bound allows
// can be held whatever else is: only a batch is ever too large to hold, never one element.
struct Limits {
  std::size_t item = 1'048'576;         // one element (or kept value) held at most
  std::size_t held = 2 * 1'048'576;     // everything held at once
  std::size_t answer = 16 * 1'048'576;  // bytes read of the answer in all
};

// What of an answer is wanted.
struct Shape {
  std::string list;                // the top-level key of the list of messages (none: empty)
  std::vector<std::string> kept;   // other top-level keys whose values are kept
  std::vector<std::string> marks;  // an element's own members picked out even when it is not held
};

// The JSON text of one value as it was written; `too_large` when it was over Limits::item
// and is not held (its text then empty).
struct Text {
  std::string text;
  bool too_large = false;
};

// One element of the list.
struct Item {
  Text value;
  // The element was read to its end; false for the one a read that stopped early was in.
  bool whole = false;
  // Of the members named in Shape::marks at the element's own level: the JSON text of each
  // scalar value, read whole. A member given twice is left out.
  std::vector<std::pair<std::string, std::string>> marks;

  std::optional<std::string_view> mark(std::string_view name) const;
};

enum class Ending {
  Whole,      // one JSON object, read to its end
  TooLarge,   // a bound ended the read
  Malformed,  // not a JSON object, a kept or list key given twice, or cut short
};

struct Answer {
  Ending ending = Ending::Malformed;
  enum class List { Absent, Array, Null, Other };
  List list = List::Absent;
  // Each kept key present with its value read whole.
  std::vector<std::pair<std::string, Text>> kept;
  // The list's elements read so far, in order.
  std::vector<Item> items;

  const Text* kept_value(std::string_view name) const;
};

class Reader {
 public:
  Reader(Shape shape, Limits limits);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Takes the next bytes of the body; false once nothing more is wanted (a bound passed, or
  // the text is no longer JSON): the caller stops reading.
  bool feed(std::string_view bytes);
  // The answer, after the body's last bytes (or once `feed` said no more).
  Answer finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One poll request whose answer is read through a Reader: only an answer with a 2xx status
// is read, and a length it declares never refuses it before a byte is read (the reader's
// bounds stop the read). `cancel` ends the request at once.
struct Polled {
  bool cancelled = false;  // the token fired; nothing else is meaningful
  bool head = false;       // an answer's head arrived
  int status = 0;
  bool failed = false;  // the transfer failed after the head, other than by the reader's stop
  Answer answer;
};
tovira::platform::async::Task<Polled> fetch(tovira::platform::http::Client& client,
                                            tovira::platform::http::Request request, Shape shape, Limits limits,
                                            tovira::platform::async::CancellationToken cancel);

}  // namespace tovira_app_server::channels::poll
