// The five chat kinds, each against its platform stand-in, behind one face: the supervisor
// the application runs for the kind (pointed at the stand-in), the connection the page would
// configure, messages users send in direct and group chats, and what the chats received.
// Tests that hold for every kind (group rules, kills, benches) run one table over them; a
// child process builds the same supervisor from the stand-in's `address()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/channels.hpp"

namespace tovira::testing {

// One message a user sends the bot.
struct ChatMessage {
  std::string id;  // unique per message; the platform's own message id is made from it
  std::string chat;
  std::string sender;  // a name; `ChatKind::sender_id` gives the platform's id for it
  std::string text;
  bool group = false;
};

// A piece a chat received: the chat key it went to and its text.
using Received = std::pair<std::string, std::string>;

class ChatKind {
 public:
  virtual ~ChatKind() = default;

  virtual std::string_view channel() const = 0;
  // Whether the platform has group chats the bot can be in.
  virtual bool groups() const { return true; }
  // What a process needs to reach the stand-in (`supervisor_at` builds the kind's supervisor
  // from it).
  virtual std::string address() const = 0;
  tovira_app_server::channels::Supervisor supervisor() const { return supervisor_at(channel(), address()); }
  // Configures a connection of the kind with its bot settings and enables the plugin.
  virtual std::string configure(const tovira_app_server::channels::Store& store) = 0;
  // Whether the stand-in can take a message now (a push platform needs a connected bot).
  virtual bool ready() const { return true; }
  // Whether the stand-in has seen the bot's process go (a push platform notices its
  // connection end a moment after the process does; a platform the bot polls has nothing
  // to notice).
  virtual bool gone() const { return true; }
  virtual void send(const ChatMessage& message) = 0;
  // The WebSocket connections a push platform accepted from the bot so far; 0 for a kind
  // that polls.
  virtual std::size_t connections() const { return 0; }
  // Sends again what a push platform delivered without the bot's acknowledgement (DingTalk
  // and Feishu deliver an unacknowledged event again; the others have nothing to resend).
  virtual void redeliver() {}
  // The chat key the transport binds a chat under.
  virtual std::string chat_key(const std::string& chat, bool group) const = 0;
  // The platform's own id of message `id`, under whose digest the transport keeps its
  // receipt (the kinds whose bots are pushed events); none for a kind that keeps its place in
  // the platform's stream instead (an update offset, a relay cursor).
  virtual std::optional<std::string> receipt_id(const std::string& id) const {
    (void)id;
    return std::nullopt;
  }
  // The platform's id of a sender name, as a group's allow-list holds it.
  virtual std::string sender_id(const std::string& name) const { return name; }
  // The pieces the chats show, in the order they arrived.
  virtual std::vector<Received> received() const = 0;
  // The answers a chat shows as streams still being written (a platform that streams them
  // as they are written); none elsewhere.
  virtual std::size_t unfinished_streams() const { return 0; }
  // How long a platform that hands messages out on the bot's request (a long poll) holds a
  // poll while it has nothing to hand out; nothing for a platform that pushes them.
  virtual void hold_empty_polls(std::chrono::milliseconds hold) { (void)hold; }
  // When a platform that hands messages out on the bot's request (a long poll) last handed a
  // new one out; none for a platform that pushes them the moment they are sent.
  virtual std::optional<std::chrono::steady_clock::time_point> handed_over() const { return std::nullopt; }
  // What the stand-in saw, for a failure's message.
  virtual std::string diagnose() const { return {}; }

  static tovira_app_server::channels::Supervisor supervisor_at(std::string_view channel, const std::string& address);
};

// The kind's stand-in, started; "telegram", "wechat", "wecom", "feishu" or "dingtalk".
std::unique_ptr<ChatKind> chat_kind(std::string_view channel);
// The five, in that order.
std::vector<std::string_view> chat_kinds();

}  // namespace tovira::testing
