// A stand-in for the Telegram Bot API on 127.0.0.1, speaking the documented protocol:
// POST /bot<token>/<method> with JSON parameters, answers {"ok":true,"result":...}, a wrong
// token refused with HTTP 401 and {"ok":false,"error_code":401,...}, an unknown method 404.
// getUpdates returns the waiting updates from "offset" on (at most "limit", 1 to 100, default
// 100) and forgets every update below the offset, as the real service confirms them (a
// negative offset keeps only that many of the newest); an
// empty long poll is answered as soon as an update comes, or empty after a short hold (not
// the full "timeout", so tests stay quick). sendMessage checks "chat_id" and "text" (1 to 4096 characters) and records
// what it was sent.
//
//   FakeTelegram api("123:abc");
//   api.push_text(42, "private", "hello");
//   ... a poller with base URL api.base_url() ...
//   ASSERT_TRUE(api.wait_sent(1, 5s));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

class FakeTelegram {
 public:
  struct Sent {
    std::int64_t chat_id = 0;
    std::string text;
    std::optional<std::int64_t> thread_id;
  };
  struct Call {
    std::string method;
    std::string params;  // the JSON body as sent
  };
  // Answers a method in place of the service: nullopt leaves it to the service.
  using Override = std::function<std::optional<Reply>(const std::string& params)>;

  explicit FakeTelegram(std::string token, std::int64_t bot_id = 777, std::string bot_username = "tovira_bot");

  std::string base_url() const { return server_.base_url(); }
  std::int64_t bot_id() const { return bot_id_; }
  const std::string& bot_username() const { return bot_username_; }

  // Adds an update; `update_json` is an object without "update_id", which the service
  // gives it (the next id). Returns that id.
  std::int64_t push(const std::string& update_json);
  // Adds an element exactly as given (a broken update, say) under the id `update_id`; the
  // text is sent verbatim inside the result list.
  void push_raw(std::int64_t update_id, std::string element_json);
  // A text message from user 1001 ("alice") in chat `chat_id` of type `type`.
  std::int64_t push_text(std::int64_t chat_id, const std::string& type, const std::string& text,
                         std::optional<std::int64_t> thread_id = std::nullopt);
  // The id the next pushed update gets.
  void set_next_update_id(std::int64_t id);

  void override_method(std::string method, Override answer);
  // How long an empty getUpdates is held before its empty answer.
  void hold_empty_polls(std::chrono::milliseconds hold);

  std::vector<Sent> sent() const;
  bool wait_sent(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& method) const;
  bool wait_calls(const std::string& method, std::size_t count, std::chrono::milliseconds timeout) const;
  // Updates not yet confirmed by an offset above them.
  std::size_t unconfirmed() const;
  // When getUpdates first handed out the newest update it has handed out.
  std::optional<std::chrono::steady_clock::time_point> handed_over() const;

  LoopbackHttpServer& server() { return server_; }

 private:
  Reply answer(const RecordedRequest& request);

  std::string token_;
  std::int64_t bot_id_;
  std::string bot_username_;
  mutable std::mutex mutex_;
  struct Waiting {
    std::int64_t id;
    std::string json;
  };
  std::vector<Waiting> updates_;
  std::int64_t next_id_ = 100;
  std::int64_t next_message_id_ = 1;
  std::chrono::milliseconds hold_{200};
  std::int64_t handed_id_ = 0;
  std::optional<std::chrono::steady_clock::time_point> handed_at_;
  std::vector<Sent> sent_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Override>> overrides_;
  LoopbackHttpServer server_;
};

}  // namespace tovira::testing
