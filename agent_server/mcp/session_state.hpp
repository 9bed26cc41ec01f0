// The state a session shares with its transport's tasks (internal to the MCP module).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/mcp/session.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task.hpp"
#include "platform/intake/intake.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

struct SessionState {
  std::mutex mutex;
  std::map<std::uint64_t, tovira::platform::async::OneshotSender<Session::Result>> pending;
  std::uint64_t next_id = 0;
  bool ended = false;
  bool auth_required = false;
  std::optional<std::string> resource_metadata;
  // What the server sent that answered no waiting request, counted in windows; why the
  // client dropped the server, once it did.
  tovira::platform::intake::Intake unasked_bytes{tovira::platform::intake::Bounds{
      .per_window = kUnaskedBytes, .window = kUnaskedWindow, .least_piece = kUnaskedBytes / kUnaskedMessages}};
  std::optional<std::string> dropped;

  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> generation{0};
  tovira::platform::async::CancellationToken token;
  tovira::platform::async::CancelRegistration cancel_hook;

  // Sends one request (with its id) or notification (no id); false when the transport is gone.
  std::function<tovira::platform::async::Task<bool>(std::string, std::optional<std::uint64_t>)> transmit;
  // Sends an answer to a request of the server, without waiting.
  std::function<void(std::string)> reply;
  // Runs once the handshake is done (the HTTP transport opens its event stream then).
  std::function<void()> ready;
  // The last lines a child wrote to its error output, once it has ended (stdio only).
  std::function<tovira::platform::async::Task<std::string>()> error_output;

  // Registers a waiter for the next request id.
  std::pair<std::uint64_t, tovira::platform::async::OneshotReceiver<Session::Result>> expect();
  void forget(std::uint64_t id);
  // Fails one waiting request; false when it was not waiting.
  bool fail(std::uint64_t id, RpcError error);
  // Takes one incoming message (an answer, a notification or a request of the server); the
  // id of the waiting request it answered, if it answered one.
  std::optional<std::uint64_t> deliver(const tovira::platform::json::Json& message);
  // Takes one incoming text, whichever transport carried it: a message or a batch of
  // them. A text that cannot be read fails the request it answers at once, found by its
  // outermost "id", else, when it is shaped as an answer, `owner` (the request an HTTP
  // response belongs to) or, with `sole_pending`, the one request waiting (stdio); never
  // the request of a message that names another id or a method, nor for a stray line of
  // output. Every message that answers no waiting request counts against what the server
  // may make the client do; past it the server is dropped with its reason. True when the
  // text settled `owner`.
  bool receive(std::string_view text, std::optional<std::uint64_t> owner = std::nullopt, bool sole_pending = false);
  // Ends the session for good, keeping the first reason given.
  void drop(std::string reason);
  std::optional<std::string> drop_reason();
  // The transport has ended: every waiting request fails as closed.
  void end();

  void session_ready() {
    if (ready) ready();
  }
  tovira::platform::async::Task<bool> notify(std::string line) { return transmit(std::move(line), std::nullopt); }

 private:
  std::optional<std::uint64_t> unreadable(std::string_view text, std::optional<std::uint64_t> owner, bool sole_pending);
  // Counts messages that answered nothing, `bytes` each; false once the window holds more
  // than allowed.
  bool unasked(std::size_t messages, std::size_t bytes);
};

tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Session>>> start_stdio(
    tovira::platform::async::Runtime& rt, const Server& server);
tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Session>>> start_http(
    tovira::platform::async::Runtime& rt, const Server& server, HttpAccess access);

}  // namespace tovira_app_server::mcp
