// A WeChat relay on 127.0.0.1 for tests, speaking what the relay is described to speak:
// GET /ilink/bot/get_bot_qrcode?bot_type=3 and /ilink/bot/get_qrcode_status?qrcode=...
// for the QR sign-in; POST /ilink/bot/getupdates (a cursor in "get_updates_buf", messages
// after it in "msgs" with the next cursor), getconfig, sendtyping and sendmessage, each
// authorised by "Authorization: Bearer {bot_token}" with "AuthorizationType:
// ilink_bot_token". The message log is kept whole: a cursor names a position in it, so an
// older cursor gets the later messages again, as a sync buffer does.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

class FakeWeChatRelay {
 public:
  using Json = nlohmann::ordered_json;

  FakeWeChatRelay();

  std::string base_url() const { return server_.base_url(); }
  LoopbackHttpServer& server() { return server_; }

  // The bot token that authorises the message methods (others get ret -14).
  void set_bot_token(std::string token);
  // How long getupdates waits for a message before answering an empty batch.
  void set_hold(std::chrono::milliseconds hold);
  // Messages per getupdates answer, at most.
  void set_batch_size(std::size_t n);

  // Sign-in: the QR code handed out, and the scan status answers in turn (the last one
  // repeats).
  void set_qrcode(std::string qrcode, std::string image_content);
  void push_status(Json reply);

  // Appends one relay message object to the log.
  void push_message(Json message);
  // A text message of `from` with a message id.
  static Json text_message(const std::string& from, const std::string& text, const std::string& id);

  // The next answer of `method` replaces the relay's own, once per scripted reply.
  void script(const std::string& method, Reply reply);

  // What the relay received: the "msg" objects of sendmessage, the sendtyping bodies, the
  // getupdates cursors, in arrival order.
  std::vector<Json> sent() const;
  // The messages the chat shows: a "msg" whose "client_id" the relay took before is the same
  // message sent again, shown once.
  std::vector<Json> shown() const;
  std::vector<Json> typing() const;
  std::vector<std::string> cursors() const;
  // When getupdates first handed out the newest message it has handed out.
  std::optional<std::chrono::steady_clock::time_point> handed_over() const;
  bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_polls(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  Reply handle(const RecordedRequest& request);
  Reply updates(const Json& body);

  mutable std::mutex mutex_;
  std::string token_ = "bot-token";
  std::chrono::milliseconds hold_{50};
  std::size_t batch_size_ = 100;
  std::string qrcode_ = "qr-1";
  std::string image_content_ = "https://login.example/qr-1";
  std::deque<Json> statuses_;
  std::vector<Json> log_;
  std::size_t handed_ = 0;
  std::optional<std::chrono::steady_clock::time_point> handed_at_;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::vector<Json> sent_;
  std::vector<Json> typing_;
  std::vector<std::string> cursors_;
  LoopbackHttpServer server_;
};

}  // namespace tovira::testing
