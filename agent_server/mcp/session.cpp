#include "agent_server/mcp/session.hpp"

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/session_state.hpp"
#include "agent_server/mcp/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace intake = tovira::platform::intake;
namespace process = tovira::platform::process;
namespace ptext = tovira::platform::text;

// ---- the shared state ----

std::pair<std::uint64_t, async::OneshotReceiver<Session::Result>> SessionState::expect() {
  auto [tx, rx] = async::oneshot<Session::Result>();
  std::lock_guard lock(mutex);
  std::uint64_t id = ++next_id;
  if (ended) return {id, std::move(rx)};  // the dropped sender reads as a closed session
  pending.emplace(id, std::move(tx));
  return {id, std::move(rx)};
}

void SessionState::forget(std::uint64_t id) {
  std::lock_guard lock(mutex);
  pending.erase(id);
}

bool SessionState::fail(std::uint64_t id, RpcError error) {
  tovira::platform::async::OneshotSender<Session::Result> waiter;
  {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    waiter = std::move(it->second);
    pending.erase(it);
  }
  waiter.send(std::unexpected(std::move(error)));
  return true;
}

void SessionState::end() {
  std::map<std::uint64_t, async::OneshotSender<Session::Result>> dropped_waiters;
  {
    std::lock_guard lock(mutex);
    ended = true;
    dropped_waiters.swap(pending);
  }
  running.store(false);
}

std::optional<std::uint64_t> SessionState::deliver(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* method = json::get(message, "method");
  const Json* id = json::get(message, "id");
  if (method && method->is_string()) {
    const std::string& name = method->get_ref<const std::string&>();
    if (!id || id->is_null()) {
      if (name == "notifications/tools/list_changed") generation.fetch_add(1);
      return std::nullopt;
    }
    // A request of the server: the client declares no capabilities, so only a ping has an
    // answer; everything else is an unknown method named by its own text.
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = *id;
    if (name == "ping") {
      answer["result"] = Json::object();
    } else {
      Json error = Json::object();
      error["code"] = rpc::code_value(rpc::ErrorCode::MethodNotFound);
      error["message"] = name;
      answer["error"] = std::move(error);
    }
    if (reply) reply(json::dump(answer));
    return std::nullopt;
  }
  if (!id) return std::nullopt;
  auto number = json::as_u64(*id);
  if (!number) return std::nullopt;
  async::OneshotSender<Session::Result> waiter;
  {
    std::lock_guard lock(mutex);
    auto it = pending.find(*number);
    if (it == pending.end()) return std::nullopt;
    waiter = std::move(it->second);
    pending.erase(it);
  }
  if (const Json* error = json::get(message, "error")) {
    std::string text = "JSON-RPC error";
    if (auto m = json::get_str(*error, "message")) text = std::string(*m);
    waiter.send(std::unexpected(RpcError{RpcError::Kind::Remote, std::move(text)}));
    return number;
  }
  const Json* result = json::get(message, "result");
  waiter.send(result ? *result : Json::object());
  return number;
}

// ---- the stdio transport ----

namespace {

struct StdioPipes {
  std::optional<process::Child> child;
};

// The end of what a server wrote to its error output. Everything it writes is read (a full
// pipe would stall it), only the last bytes are kept.
struct ErrorTail {
  std::mutex mutex;
  std::string bytes;
  bool cut = false;  // older bytes were dropped: the first line is the end of a longer one
  async::CancellationToken ended;
};

constexpr std::size_t kErrorTailBytes = 4096;
constexpr std::size_t kErrorLines = 16;
constexpr std::size_t kErrorLineBytes = 240;
constexpr std::size_t kErrorTextBytes = 2048;
constexpr auto kErrorWait = std::chrono::milliseconds(500);

async::Task<void> error_loop(std::shared_ptr<StdioPipes> pipes, std::shared_ptr<ErrorTail> tail) {
  process::Pipe* err = pipes->child->stderr_pipe();
  std::string chunk(16 * 1024, '\0');
  // Read to its end, which the end of the server's group brings: its last lines tell why.
  intake::Intake counted;
  for (;;) {
    std::size_t n = 0;
    try {
      n = err ? co_await err->read_some(chunk.data(), chunk.size()) : 0;
    } catch (...) {
      n = 0;
    }
    if (n == 0) break;
    auto verdict = co_await counted.pass(n);
    if (verdict != intake::Verdict::more) break;
    std::lock_guard lock(tail->mutex);
    tail->bytes.append(chunk.data(), n);
    if (tail->bytes.size() > 2 * kErrorTailBytes) {
      tail->bytes.erase(0, tail->bytes.size() - kErrorTailBytes);
      tail->cut = true;
    }
  }
  tail->ended.cancel();
}

std::string last_lines(std::string_view bytes, bool cut);

// Once the server is ended its error output closes too; a little while bounds the wait for
// one whose children keep it open.
async::Task<std::string> error_lines(std::shared_ptr<ErrorTail> tail) {
  if (!tail->ended.is_cancelled()) {
    auto pause = async::sleep(kErrorWait);
    // Ended or out of time, what has arrived is what there is.
    tovira::platform::discard(co_await async::select(tail->ended, std::move(pause)));
  }
  std::lock_guard lock(tail->mutex);
  co_return last_lines(tail->bytes, tail->cut);
}

// One line as readable text: valid UTF-8, without terminal escapes or control bytes.
std::string readable_line(std::string_view line) {
  std::string text = ptext::lossy_utf8(line);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // A colour or cursor sequence: ESC [ parameters, ended by a byte from @ to ~.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
    out.push_back(text[i]);
  }
  return out;
}

// The last non-empty lines of the error output, each cut short, at most a few KiB in all.
std::string last_lines(std::string_view bytes, bool cut) {
  if (bytes.size() > kErrorTailBytes) {
    bytes.remove_prefix(bytes.size() - kErrorTailBytes);
    cut = true;
  }
  if (cut) {
    auto nl = bytes.find('\n');
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto nl = bytes.find('\n', at);
    std::string_view line = bytes.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? bytes.size() : nl + 1;
    std::string clean = readable_line(line);
    std::string_view kept = ptext::trim(clean);
    if (kept.empty()) continue;
    std::string shown(ptext::take_bytes(kept, kErrorLineBytes));
    if (shown.size() < kept.size()) shown += "…";
    lines.push_back(std::move(shown));
  }
  if (lines.size() > kErrorLines) lines.erase(lines.begin(), lines.end() - kErrorLines);
  std::size_t total = 0;
  std::size_t first = lines.size();
  while (first > 0 && total + lines[first - 1].size() + 1 <= kErrorTextBytes) total += lines[--first].size() + 1;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

async::Task<void> write_loop(std::shared_ptr<SessionState> st, std::shared_ptr<StdioPipes> pipes,
                             async::Receiver<std::string> rx) {
  for (;;) {
    auto next = co_await async::select(st->token, rx.recv());
    if (!next.is_done()) break;
    std::optional<std::string> line = std::move(next).value();
    if (!line) break;
    process::Pipe* in = pipes->child ? pipes->child->stdin_pipe() : nullptr;
    if (!in) break;
    bool ok = co_await in->write_all(*line);
    if (!ok) break;
  }
  st->end();
  if (pipes->child) pipes->child->kill_group(SIGKILL);
}

async::Task<void> read_loop(std::shared_ptr<SessionState> st, std::shared_ptr<StdioPipes> pipes) {
  process::Pipe* out = pipes->child->stdout_pipe();
  std::string line;
  std::string chunk(64 * 1024, '\0');
  // What the server may send is bounded by what it answers (SessionState::receive); the
  // reading itself stops at the session's end between any two pieces.
  intake::Intake counted({}, st->token);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await out->read_some(chunk.data(), chunk.size());
    } catch (...) {
      n = 0;
    }
    if (n == 0) break;
    auto verdict = co_await counted.pass(n);
    if (verdict != intake::Verdict::more) break;
    std::string_view got(chunk.data(), n);
    bool over = false;
    while (!got.empty()) {
      auto nl = got.find('\n');
      if (nl == std::string_view::npos) {
        line.append(got);
        got = {};
      } else {
        line.append(got.substr(0, nl));
        got.remove_prefix(nl + 1);
        // An unreadable answer that cannot tell its id belongs to the one request waiting.
        st->receive(line, std::nullopt, true);
        line.clear();
        // A server dropped for what it sent is read no further.
        if (st->token.is_cancelled()) {
          over = true;
          break;
        }
      }
      // A message over the cap cannot be taken; its answer would never come, so the
      // session ends here and its waiting requests fail at once.
      if (line.size() > kMessageCap) {
        over = true;
        break;
      }
    }
    if (over) break;
  }
  st->end();
  st->cancel_hook.reset();
  st->token.cancel();
  // Dropping the child kills its group and reaps it.
  pipes->child->kill_and_reap();
}

// Both directions of one server side by side, on the strand of a task the runtime owns: its
// shutdown aborts the task, which ends the session and its server as the session's own end
// does, where loops started apart from the runtime would wait on each other's channel forever.
async::Task<void> run_stdio(std::shared_ptr<SessionState> st, std::shared_ptr<StdioPipes> pipes,
                            async::Receiver<std::string> rx, std::shared_ptr<ErrorTail> tail) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reading = read_loop(st, pipes);
  auto writing = write_loop(st, pipes, std::move(rx));
  auto errors = error_loop(pipes, std::move(tail));
  auto all = std::move(reading) && std::move(writing) && std::move(errors);
  co_await std::move(all);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> server_environment(const Server& server) {
  std::vector<std::pair<std::string, std::string>> out;
  process::Environment own = process::Environment::allow_listed();
  for (const auto& [name, value] : own.entries()) out.emplace_back(name, value);
  for (const auto& [name, value] : server.env) {
    std::erase_if(out, [&](const auto& p) { return p.first == name; });
    out.emplace_back(name, value);
  }
  return out;
}

async::Task<tovira::platform::Result<std::shared_ptr<Session>>> start_stdio(async::Runtime& rt, const Server& server) {
  std::string command(ptext::trim(server.command));
  if (command.empty()) co_return std::unexpected(std::string(texts::kCommandEmpty));
  process::SpawnOptions options;
  options.program = command;
  options.args = server.args;
  for (auto& [name, value] : server_environment(server)) options.env.set(name, value);
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;
  auto strand = rt.make_strand();
  auto child = process::Child::spawn(strand, std::move(options));
  if (!child) {
    int e = child.error().error;
    if (e == ENOENT) co_return std::unexpected(std::string(texts::kCommandNotFound));
    if (e == EACCES || e == EPERM) co_return std::unexpected(std::string(texts::kCommandDenied));
    co_return std::unexpected(std::string(texts::kCommandFailed));
  }
  auto st = std::make_shared<SessionState>();
  auto pipes = std::make_shared<StdioPipes>();
  pipes->child.emplace(std::move(*child));
  auto [tx, rx] = async::channel<std::string>(256);
  st->reply = [tx](std::string line) mutable {
    line += '\n';
    // Bounded: a server that does not read its answers loses the ones past the room.
    tovira::platform::discard(tx.try_send(std::move(line)));
  };
  st->transmit = [tx](std::string line, std::optional<std::uint64_t>) mutable -> async::Task<bool> {
    line += '\n';
    bool sent = co_await tx.send(std::move(line));
    co_return sent;
  };
  // Runs on the cancelling thread: a signal is all that is safe there; the reader then sees
  // the end of the stream and reaps.
  pid_t group = pipes->child->pgid();
  st->cancel_hook = st->token.on_cancel([group] { ::kill(-group, SIGKILL); });
  auto tail = std::make_shared<ErrorTail>();
  // Once the server is ended its error output closes too; a little while bounds the wait
  // for one whose children keep it open.
  st->error_output = [tail]() { return error_lines(tail); };
  rt.spawn(run_stdio(st, pipes, std::move(rx), std::move(tail)));
  co_return std::make_shared<Session>(Session::Private{}, st);
}

// ---- the session ----

Session::~Session() {
  if (state_) state_->token.cancel();
}

bool Session::declares_tools() const {
  const Json* caps = json::get(init_, "capabilities");
  return caps && caps->is_object() && caps->contains("tools");
}

std::uint64_t Session::generation() const { return state_->generation.load(); }
bool Session::running() const { return state_->running.load() && !state_->token.is_cancelled(); }
bool Session::cancelled() const { return state_->token.is_cancelled(); }
void Session::cancel() { state_->token.cancel(); }
std::optional<std::string> Session::drop_reason() const { return state_->drop_reason(); }
std::optional<std::string> Session::resource_metadata() const {
  std::lock_guard lock(state_->mutex);
  return state_->resource_metadata;
}

async::Task<Session::Result> Session::request(std::string method, std::optional<Json> params) {
  auto st = state_;
  auto [id, rx] = st->expect();
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::move(method);
  if (params) message["params"] = std::move(*params);
  bool sent = co_await st->transmit(json::dump(message), id);
  if (!sent) {
    st->forget(id);
    co_return std::unexpected(RpcError{RpcError::Kind::Closed, "closed"});
  }
  auto got = co_await rx.recv();
  if (!got) {
    std::lock_guard lock(st->mutex);
    if (st->auth_required) co_return std::unexpected(RpcError{RpcError::Kind::AuthRequired, "unauthorized"});
    co_return std::unexpected(RpcError{RpcError::Kind::Closed, "closed"});
  }
  co_return std::move(*got);
}

async::Task<tovira::platform::Result<std::shared_ptr<Session>>> Session::start(async::Runtime& rt, const Server& server,
                                                                               HttpAccess access) {
  bool http = server.transport == Transport::Http;
  tovira::platform::Result<std::shared_ptr<Session>> started = std::unexpected(std::string());
  if (http)
    started = co_await start_http(rt, server, std::move(access));
  else
    started = co_await start_stdio(rt, server);
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<Session> session = std::move(*started);
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  Json info = Json::object();
  info["name"] = kClientName;
  info["version"] = kClientVersion;
  params["clientInfo"] = std::move(info);
  auto answer = co_await session->request("initialize", std::move(params));
  if (!answer || !answer->is_object()) {
    if (auto reason = session->drop_reason()) co_return std::unexpected(std::move(*reason));
    if (!http) {
      // What the server said on its way out is what tells a typo in the row; it is masked
      // like everything else that comes from the server.
      session->cancel();
      std::string said;
      if (session->state_->error_output) {
        auto reading = session->state_->error_output();
        said = co_await std::move(reading);
      }
      if (said.empty()) co_return std::unexpected(std::string(texts::kStdioHandshake));
      co_return std::unexpected(tovira::platform::text::fill(texts::kStdioHandshakeSaid,
                                                             Redactor::for_server(server, std::nullopt).text(said)));
    }
    if (!answer && answer.error().kind == RpcError::Kind::AuthRequired)
      co_return std::unexpected(std::string(texts::kAuthRequired));
    co_return std::unexpected(std::string(texts::kHttpHandshake));
  }
  session->init_ = std::move(*answer);
  session->state_->session_ready();
  Json note = Json::object();
  note["jsonrpc"] = "2.0";
  note["method"] = "notifications/initialized";
  co_await session->state_->notify(json::dump(note));
  co_return session;
}

}  // namespace tovira_app_server::mcp
