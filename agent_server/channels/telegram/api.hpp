// The Telegram Bot API as this transport uses it: the token's shape, the bot key, the
// records read from answers, and one client object that calls getMe, getUpdates and
// sendMessage over the shared HTTP client. Every failure of a call is one fixed text of
// texts.hpp; the token travels only in the request path and is never logged or shown.
//
// getUpdates answers are read through the channels' bounded poll reader (poll/reader.hpp)
// and decoded one update at a time: an update that cannot be read is handed back as
// unreadable, and one too large to hold as too large, each with its id when that much could be
// read (the id is picked out wherever it stands in the update), so the poller steps past it
// instead of refusing the whole batch and asking for it again for ever. An answer that holds
// more than its cap tells the id of its first update when the bytes read hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
struct Request;
}  // namespace tovira::platform::http

namespace tovira_app_server::channels::poll {
struct Answer;
struct Shape;
struct Limits;
}  // namespace tovira_app_server::channels::poll

namespace tovira_app_server::channels::telegram {

// The Bot API's public base; a setting the supervisor passes on (tests point it at a fake).
inline constexpr std::string_view kDefaultBaseUrl = "https://api.telegram.org";
// Limits of the shared Telegram client: connecting, and a whole call (longer than the 25 s
// a long poll may wait).
inline constexpr std::chrono::milliseconds kConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kCallTimeout{37'000};
// An answer's body held at most; one update of getUpdates held at most.
inline constexpr std::uint64_t kMaxAnswerBytes = 1'048'576;
// The updates of one getUpdates answer held at most: room for any one update under its cap
// beside others, so that only a batch, never a single update the cap allows, is too large.
inline constexpr std::uint64_t kMaxBatchBytes = 2 * kMaxAnswerBytes;
// The bytes of a getUpdates answer read in all: an update too large to hold is still read
// through for its id, up to this.
inline constexpr std::uint64_t kMaxPollBytes = 16 * 1'048'576;
inline constexpr std::int64_t kLongPollSeconds = 25;

// Whether `token` has the shape of a Bot API token: digits, ":", then letters, digits,
// "-" and "_"; at most 256 bytes.
bool valid_token(std::string_view token);
// The bot key: the lowercase hexadecimal SHA-256 of the token's bytes.
std::string bot_key(std::string_view token);

struct User {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string username;
};

struct Chat {
  std::int64_t id = 0;
  std::string type;
  std::string title;
};

struct Entity {
  std::string type;
  std::uint64_t offset = 0;  // UTF-16 code units of the message text
  std::uint64_t length = 0;
};

struct Reply {
  std::optional<User> from;
};

struct Message {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> message_thread_id;
  std::optional<std::string> text;
  std::optional<User> from;
  Chat chat;
  std::optional<Reply> reply_to_message;
  std::vector<Entity> entities;
};

struct Update {
  std::int64_t update_id = 0;
  std::optional<Message> message;
};

// One element of a getUpdates answer: the update, or nothing when it could not be read
// (`too_large`: it was over the size cap and was not held).
struct DecodedUpdate {
  std::int64_t update_id = 0;
  std::optional<Update> update;
  bool too_large = false;
};

// Readers of one record's JSON text (also used by the tests): the record, or nullopt when
// it is unreadable (a missing required key, a wrong type, a null where a default is given,
// a key given twice).
std::optional<User> read_user(std::string_view json_text);
std::optional<Update> read_update(std::string_view json_text);
// The elements of a getUpdates result given as JSON text: nullopt when the text is not a
// list; each element read on its own, elements without a readable "update_id" left out.
std::optional<std::vector<DecodedUpdate>> read_updates(std::string_view json_text);
// The updates of a getUpdates answer as the poll reader read it, or the call's failure text;
// `first_id` receives, for an answer over its cap, the id of its first update when the bytes
// read held it.
tovira::platform::Result<std::vector<DecodedUpdate>> updates_of_answer(const poll::Answer& answer,
                                                                       std::optional<std::int64_t>* first_id);
// The shape and bounds getUpdates answers are read with.
poll::Shape updates_shape();
poll::Limits updates_limits();

// The client of one running worker. A base URL that is neither https nor http to a loopback
// host gets no request at all (the token would travel in the clear): every call fails as
// unreachable. Calls may run at once (one long poll and the sends of
// the chats being answered); each observes the cancellation token first.
class Api {
 public:
  Api(std::string base_url, std::string token, std::shared_ptr<tovira::platform::http::Client> client,
      tovira::platform::async::CancellationToken cancel);

  tovira::platform::async::Task<tovira::platform::Result<User>> get_me();
  // The updates from `offset`, at most `limit` of them, waiting up to 25 s for the first.
  // An answer over its cap fails with its text; `first_id`, when given, then receives the id
  // of the answer's first update if the bytes read held it.
  tovira::platform::async::Task<tovira::platform::Result<std::vector<DecodedUpdate>>> get_updates(
      std::int64_t offset, std::int64_t limit, std::optional<std::int64_t>* first_id = nullptr);
  tovira::platform::async::Task<tovira::platform::Result<void>> send_message(std::int64_t chat_id, std::string text,
                                                                             std::optional<std::int64_t> thread_id);

  // One method with its parameters as compact JSON; the "result" as JSON text.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> call(std::string method,
                                                                            std::string params_json);

 private:
  // The request of `method` with its parameters.
  tovira::platform::http::Request request(std::string_view method, std::string params_json) const;

  std::string base_url_;
  // The token is a credential: it goes only over https, or plain http to this machine.
  bool may_send_token_ = false;
  std::string token_;
  std::shared_ptr<tovira::platform::http::Client> client_;
  tovira::platform::async::CancellationToken cancel_;
};

}  // namespace tovira_app_server::channels::telegram
