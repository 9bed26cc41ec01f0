/*
 * Speaks JSON-RPC over the agent's pipes without a background reader. request and next_event both
 * loop over read_more, which reads one chunk, cuts the complete frames out of buffer_ and gives
 * each to handle. handle answers the agent's own requests on the spot and sorts the rest into
 * answers_, keyed by request id, and events_, a queue for the subscribed session. closed_ is the
 * shared end mark: once set it is not cleared, and callers look at what has already been sorted
 * before they look at it. connect has to succeed first, and subscribe has to come before the
 * events that are wanted.
 */
#include "agent_server/chat_model/copilot_client.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::chat_model::copilot {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace process = tovira::platform::process;

namespace {

// Bounds on one frame: a head may announce a body of up to 67108864 bytes, and at most 8192 bytes
// may pile up without a blank line before the stream is given up.
constexpr std::size_t kMaxFrame = 64 * 1024 * 1024;
constexpr std::size_t kMaxHead = 8192;
constexpr std::chrono::seconds kStatus{15};
// What the agent is told when it asks to run something: the session's tools run in the turn
// loop, never inside the agent, and nothing else is allowed.
constexpr std::string_view kDenied = "denied-no-approval-rule-and-could-not-request-from-user";

ModelError failed() { return ModelError::from(texts::kSdkFailed); }

// The Content-Length of a frame head, or nothing when the head does not carry a valid one.
std::optional<std::size_t> content_length(std::string_view head) {
  // Header names match in any letter case, and other headers are passed over. For "Content-Length:
  // 42" the line has 18 characters, more than the 15 of the name, the value after the space is
  // "42", and n goes 0, 4, 42. A line that ends at the colon does not match at all.
  std::optional<std::size_t> length;
  std::size_t pos = 0;
  while (pos <= head.size()) {
    auto nl = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size()) {
      bool same = true;
      for (std::size_t i = 0; i < kName.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
      if (same) {
        std::string_view v = line.substr(kName.size());
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        std::size_t n = 0;
        bool digits = !v.empty();
        for (char c : v) {
          // Testing n before the multiplication keeps it from overflowing however many digits
          // follow: n is at most kMaxFrame when it is multiplied by ten. The test after the loop
          // catches a last digit that went past the bound.
          if (c < '0' || c > '9' || n > kMaxFrame) {
            digits = false;
            break;
          }
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!digits || n > kMaxFrame) return std::nullopt;
        length = n;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 2;
  }
  return length;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> agent_environment() {
  return process::Environment::allow_listed().entries();
}

Client::~Client() {
  // The process group first, then the directory it worked in.
  child_.reset();
  directory_.reset();
}

Task<std::expected<std::unique_ptr<Client>, ModelError>> Client::connect(std::string program,
                                                                         std::chrono::milliseconds handshake) {
  // The client owns the directory and the process from the moment each exists, so every early
  // return below ends the agent and removes the directory through the destructor.
  std::unique_ptr<Client> client(new Client());
  auto directory = tovira::platform::fs::TempDir::create("tovira-copilot");
  if (!directory) co_return std::unexpected(failed());
  client->directory_.emplace(std::move(*directory));

  process::SpawnOptions options;
  options.program = std::move(program);
  options.args = {"--server", "--stdio", "--no-auto-update"};
  for (auto& [name, value] : agent_environment()) options.env.set(std::move(name), std::move(value));
  options.cwd = client->directory_->path();
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  // Nothing here reads the agent's error output, so it is discarded; an unread pipe could fill up
  // and block the agent.
  options.stderr_mode = process::Stdio::Null;
  auto executor = co_await boost::asio::this_coro::executor;
  auto child = process::Child::spawn(executor, std::move(options));
  if (!child) co_return std::unexpected(ModelError::from(texts::kCliMissing));
  client->child_.emplace(std::move(*child));
  if (!client->child_->stdin_pipe() || !client->child_->stdout_pipe()) co_return std::unexpected(failed());

  auto ping = co_await client->request("ping", Json::object(), async::deadline_after(handshake));
  if (!ping) co_return std::unexpected(failed());
  const Json* version = json::get(*ping, "protocolVersion");
  // A missing or null version passes, 4 passes, and 3 is refused.
  if (version && !version->is_null() && json::as_i64(*version) != std::optional<std::int64_t>(kClientProtocol))
    co_return std::unexpected(failed());
  co_return client;
}

Task<bool> Client::send(const Json& message) {
  if (!child_ || !child_->stdin_pipe()) co_return false;
  std::string body = json::dump(message);
  // The length counts the bytes of the serialized body, not its characters, and the blank line
  // ends the head.
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_return co_await child_->stdin_pipe()->write_all(frame);
}

Task<void> Client::handle(Json message) {
  // A frame whose JSON is not an object, an array for instance, ends the connection.
  if (!message.is_object()) {
    closed_ = true;
    co_return;
  }
  const Json* id = json::get(message, "id");
  auto method = json::get_str(message, "method");
  // A method with an id is a request that needs a reply, a method alone is a notification, and a
  // message without a method is an answer. The reply repeats the agent's id unchanged, whatever
  // its type, so that the agent can match it.
  if (method && id) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;
    if (*method == "permission.request") {
      // The older protocol answers a permission request with the decision under "result".
      Json decision = Json::object();
      decision["kind"] = kDenied;
      Json result = Json::object();
      result["result"] = std::move(decision);
      reply["result"] = std::move(result);
    } else {
      reply["error"] = {{"code", rpc::code_value(rpc::ErrorCode::MethodNotFound)}, {"message", "method not found"}};
    }
    bool sent = co_await send(reply);
    if (!sent) closed_ = true;
    co_return;
  }
  if (method) {
    // Before subscribe, and for other sessions after it, events are dropped here, permission
    // announcements included.
    if (*method != "session.event" || !session_) co_return;
    const Json* params = json::get(message, "params");
    if (!params || json::get_str(*params, "sessionId") != std::optional<std::string_view>(*session_)) co_return;
    const Json* event = json::get(*params, "event");
    if (!event || !event->is_object()) co_return;
    // Newer agents announce a permission request as an event and wait for its answer, which
    // would hold the turn until its deadline if it went unanswered.
    if (json::get_str(*event, "type") == std::optional<std::string_view>("permission.requested")) {
      const Json* data = json::get(*event, "data");
      auto request_id = data ? json::get_str(*data, "requestId") : std::nullopt;
      if (!request_id) co_return;
      Json decision = Json::object();
      decision["kind"] = kDenied;
      Json answer = Json::object();
      answer["sessionId"] = *session_;
      answer["requestId"] = std::string(*request_id);
      answer["result"] = std::move(decision);
      Json request = Json::object();
      request["jsonrpc"] = "2.0";
      request["id"] = next_id_++;
      request["method"] = "session.permissions.handlePendingPermissionRequest";
      request["params"] = std::move(answer);
      // The frame is sent directly instead of through request, which would enter read_more again
      // from inside its own frame loop. Its id is noted so that the agent's answer is thrown away
      // on arrival and does not stay in answers_.
      unanswered_.insert(request["id"].get<std::int64_t>());
      bool sent = co_await send(request);
      if (!sent) closed_ = true;
      co_return;
    }
    events_.push_back(*event);
    co_return;
  }
  auto key = id ? json::as_i64(*id) : std::nullopt;
  // An answer to id 7 is dropped if 7 is in unanswered_, which also forgets the number; otherwise
  // it waits in answers_ for the request that sent 7. An answer without a usable integer id is
  // dropped.
  if (key && unanswered_.erase(*key) == 0) answers_[*key] = std::move(message);
}

Task<std::expected<void, Failure>> Client::read_more(Deadline deadline) {
  if (closed_) co_return std::unexpected(Failure::Closed);
  auto* out = child_->stdout_pipe();
  auto chunk = std::make_shared<std::string>(65536, '\0');
  auto read = co_await async::with_deadline(out->read_some(chunk->data(), chunk->size()), deadline);
  // A timeout does not set closed_, so a later call may read again, with any partial frame still
  // in buffer_.
  if (read.is_timed_out()) co_return std::unexpected(Failure::TimedOut);
  if (read.is_cancelled()) co_return std::unexpected(Failure::Closed);
  std::size_t n = read.value();
  if (n == 0) {
    closed_ = true;
    co_return std::unexpected(Failure::Closed);
  }
  auto verdict = co_await intake_.pass(n);
  // Any verdict but more is final: the chunk is discarded unparsed and the connection counts as
  // closed.
  if (verdict != tovira::platform::intake::Verdict::more) {
    closed_ = true;
    co_return std::unexpected(Failure::Closed);
  }
  buffer_.append(chunk->data(), n);
  // One chunk may hold several frames, or only part of one. For "Content-Length: 2", a blank line
  // and "{}", end is 17, the body starts at 21 and the frame takes 23 bytes; with fewer in buffer_
  // the loop stops and the next read goes on from there.
  while (true) {
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer_.size() > kMaxHead) closed_ = true;
      break;
    }
    auto length = content_length(std::string_view(buffer_.data(), end));
    if (!length) {
      closed_ = true;
      break;
    }
    if (buffer_.size() < end + 4 + *length) break;
    auto parsed = json::parse(std::string_view(buffer_.data() + end + 4, *length));
    buffer_.erase(0, end + 4 + *length);
    if (!parsed) {
      closed_ = true;
      break;
    }
    co_await handle(std::move(*parsed));
    if (closed_) break;
  }
  // This reports success even when the loop has just set closed_. Frames handled before the break
  // are still delivered, and the caller meets closed_ on its next turn.
  co_return std::expected<void, Failure>();
}

Task<std::expected<Json, Failure>> Client::request(std::string_view method, Json params, Deadline deadline) {
  std::int64_t id = next_id_++;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (closed_) co_return std::unexpected(Failure::Closed);
  bool sent = co_await send(message);
  if (!sent) co_return std::unexpected(Failure::Closed);
  while (true) {
    // Looking for the answer before testing closed_ lets an answer count that came just ahead of
    // the end of the stream. Answers to other ids stay in the map.
    if (auto it = answers_.find(id); it != answers_.end()) {
      Json answer = std::move(it->second);
      answers_.erase(it);
      if (const Json* error = json::get(answer, "error"); error && !error->is_null())
        co_return std::unexpected(Failure::Refused);
      const Json* result = json::get(answer, "result");
      // An answer with neither an error nor a result succeeds with null.
      co_return result ? *result : Json(nullptr);
    }
    if (closed_) co_return std::unexpected(Failure::Closed);
    auto more = co_await read_more(deadline);
    if (!more) co_return std::unexpected(more.error());
  }
}

Task<std::expected<std::optional<std::string>, ModelError>> Client::login() {
  auto status = co_await request("auth.getStatus", Json::object(), async::deadline_after(kStatus));
  if (!status) co_return std::unexpected(failed());
  const Json* authenticated = json::get(*status, "isAuthenticated");
  auto name = json::get_str(*status, "login");
  // Only a boolean true together with a non-empty login counts as signed in. Anything else gives
  // an empty optional, which is a successful reading and not an error.
  if (authenticated && authenticated->is_boolean() && authenticated->get<bool>() && name && !name->empty())
    co_return std::optional<std::string>(std::string(*name));
  co_return std::optional<std::string>();
}

// Replaces the session followed so far; events already queued stay in the queue.
void Client::subscribe(std::string session_id) { session_ = std::move(session_id); }

Task<std::expected<Json, Failure>> Client::next_event(Deadline deadline) {
  while (true) {
    // Queued events are handed out in arrival order, and all of them before a closed connection or
    // the deadline is reported.
    if (!events_.empty()) {
      Json event = std::move(events_.front());
      events_.pop_front();
      co_return event;
    }
    if (closed_) co_return std::unexpected(Failure::Closed);
    auto more = co_await read_more(deadline);
    if (!more) co_return std::unexpected(more.error());
  }
}

}  // namespace tovira_app_server::chat_model::copilot
