// The Copilot command-line agent's client: one reader thread per connection turns the
// agent's frames into answers for the calls waiting on them.
#include "agent_server/chat_model/copilot_cli.hpp"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent_server/chat_model/copilot_client.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/process/process.hpp"

namespace tovira_app_server::chat_model::copilot {

namespace json = tovira::platform::json;

namespace {

constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kHandshake{15'000};

CallError failed() { return CallError{false, texts::kSdkFailed}; }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct Connection::Impl {
  pid_t pid = -1;
  int in = -1;   // the agent's standard input
  int out = -1;  // the agent's standard output
  std::thread reader;
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::int64_t, Json> answers;
  bool closed = false;
  std::int64_t next_id = 1;
  std::mutex write_lock;

  bool send(const Json& message) {
    std::string body = json::dump(message);
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::lock_guard guard(write_lock);
    return in >= 0 && write_all(in, frame);
  }

  void read_loop() {
    std::string buffer;
    char chunk[65536];
    auto finish = [this] {
      std::lock_guard guard(lock);
      closed = true;
      changed.notify_all();
    };
    while (true) {
      // Take every complete frame in the buffer.
      while (true) {
        auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buffer.size() > 8192) return finish();
          break;
        }
        std::size_t length = 0;
        bool found = false;
        std::string_view head(buffer.data(), end);
        std::size_t pos = 0;
        while (pos <= head.size()) {
          auto nl = head.find("\r\n", pos);
          std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
          constexpr std::string_view kName = "content-length:";
          if (line.size() > kName.size()) {
            std::string lower(line.substr(0, kName.size()));
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == kName) {
              std::string_view v = line.substr(kName.size());
              while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
              length = 0;
              found = !v.empty();
              for (char c : v) {
                if (c < '0' || c > '9' || length > kMaxFrame) {
                  found = false;
                  break;
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
              }
            }
          }
          if (nl == std::string_view::npos) break;
          pos = nl + 2;
        }
        if (!found || length > kMaxFrame) return finish();
        if (buffer.size() < end + 4 + length) break;
        std::string body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        auto message = json::parse(body);
        if (!message || !message->is_object()) return finish();
        const Json* id = json::get(*message, "id");
        bool request = json::get(*message, "method") != nullptr;
        if (request) {
          // The agent asking something of us: nothing is offered, so every request is refused.
          if (id) {
            Json reply = {
                {"jsonrpc", "2.0"},
                {"id", *id},
                {"error",
                 {{"code", rpc::code_value(rpc::ErrorCode::MethodNotFound)}, {"message", "method not found"}}}};
            send(reply);
          }
          continue;
        }
        auto key = id ? json::as_i64(*id) : std::nullopt;
        if (!key) continue;
        std::lock_guard guard(lock);
        answers[*key] = std::move(*message);
        changed.notify_all();
      }
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return finish();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_->in >= 0) ::close(impl_->in);
  impl_->in = -1;
  if (impl_->pid > 0) {
    ::kill(-impl_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->out >= 0) ::close(impl_->out);
}

std::expected<std::shared_ptr<Connection>, CallError> Connection::connect(const std::string& program,
                                                                          const std::shared_ptr<Cancel>& cancel) {
  namespace process = tovira::platform::process;
  auto env = process::Environment::inherit();
  const std::string* path_value = env.get("PATH");
  auto resolved = process::find_program(program, path_value ? *path_value : std::string("/usr/bin:/bin"));
  if (!resolved || ::access(resolved->c_str(), X_OK) != 0) return std::unexpected(CallError{false, texts::kCliMissing});

  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(CallError{false, texts::kCliMissing});
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(CallError{false, texts::kCliMissing});
  }
  // The agent starts from the allow-listed names alone, like the one a model request starts.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : agent_environment()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = *resolved;
  std::string a1 = "--server", a2 = "--stdio", a3 = "--no-auto-update";
  char* argv[] = {exe.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::unexpected(CallError{false, texts::kCliMissing});
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->in = to_child[1];
  impl->out = from_child[0];
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->read_loop(); });
  std::shared_ptr<Connection> connection(new Connection(std::move(impl)));

  auto ping = connection->call("ping", Json::object(), cancel, kHandshake);
  if (!ping) return std::unexpected(ping.error().cancelled ? ping.error() : failed());
  const Json* version = json::get(*ping, "protocolVersion");
  if (version && !version->is_null() && json::as_i64(*version) != std::optional<std::int64_t>(kProtocolVersion))
    return std::unexpected(failed());
  return connection;
}

std::expected<Json, CallError> Connection::call(std::string_view method, const Json& params,
                                                const std::shared_ptr<Cancel>& cancel,
                                                std::chrono::milliseconds limit) {
  std::int64_t id;
  {
    std::lock_guard guard(impl_->lock);
    if (impl_->closed) return std::unexpected(failed());
    id = impl_->next_id++;
  }
  Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (!impl_->send(request)) return std::unexpected(failed());
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock guard(impl_->lock);
  while (true) {
    if (auto it = impl_->answers.find(id); it != impl_->answers.end()) {
      Json answer = std::move(it->second);
      impl_->answers.erase(it);
      if (const Json* error = json::get(answer, "error"); error && !error->is_null()) {
        auto message = json::get_str(*error, "message");
        return std::unexpected(CallError{false, message ? std::string(*message) : std::string(texts::kSdkFailed)});
      }
      const Json* result = json::get(answer, "result");
      return result ? *result : Json(nullptr);
    }
    if (cancel && cancel->raised.load()) return std::unexpected(CallError{true, {}});
    if (impl_->closed || std::chrono::steady_clock::now() >= deadline) return std::unexpected(failed());
    // The cancellation flag has no wake-up of its own: look again every few milliseconds.
    impl_->changed.wait_for(guard, std::chrono::milliseconds(20));
  }
}

void Connection::notify(std::string_view method, const Json& params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  impl_->send(message);
}

Json Account::reference() const {
  Json out = Json::object();
  out["id"] = id;
  out["host"] = host;
  out["login"] = login;
  return out;
}

namespace {

std::optional<Account> account_of(const Json& value) {
  auto id = json::get_str(value, "id");
  auto host = json::get_str(value, "host");
  auto login = json::get_str(value, "login");
  if (!id || !host || !login || login->empty()) return std::nullopt;
  return Account{std::string(*id), std::string(*host), std::string(*login)};
}

}  // namespace

std::expected<Enrollment, CallError> enroll(const std::shared_ptr<Connection>& connection,
                                            const std::shared_ptr<Cancel>& cancel) {
  auto status = connection->call("account.getStatus", Json::object(), cancel, kHandshake);
  if (!status) return std::unexpected(status.error());
  const Json* signed_in = json::get(*status, "account");
  const Json* usable = json::get(*status, "canUseModels");
  if (signed_in && usable && usable->is_boolean() && usable->get<bool>())
    if (auto account = account_of(*signed_in)) return Enrollment{std::nullopt, *account};
  Json params = {{"flow", "device"}};
  auto started = connection->call("account.authenticate", params, cancel, kHandshake);
  if (!started) return std::unexpected(started.error());
  auto code = json::get_str(*started, "userCode");
  if (!code || code->empty()) return std::unexpected(failed());
  return Enrollment{DeviceFlow(connection, std::string(*code)), std::nullopt};
}

std::expected<Account, CallError> DeviceFlow::finish(bool allow_plaintext, const std::shared_ptr<Cancel>& cancel) {
  Json params = {{"allowPlaintextStorage", allow_plaintext}};
  // GitHub gives a device code 15 minutes; the wait is bounded a little beyond that.
  auto done = connection_->call("account.authenticate.complete", params, cancel, std::chrono::minutes(16));
  if (!done) {
    // Answered before the connection goes, so the agent has stopped waiting on GitHub.
    if (done.error().cancelled)
      (void)connection_->call("account.authenticate.cancel", Json::object(), nullptr, std::chrono::seconds(2));
    return std::unexpected(done.error());
  }
  const Json* account = json::get(*done, "account");
  auto parsed = account ? account_of(*account) : std::nullopt;
  if (!parsed) return std::unexpected(failed());
  return *parsed;
}

std::expected<std::vector<std::string>, CallError> account_models(Connection& connection, const Json& account,
                                                                  std::chrono::milliseconds limit) {
  Json params = {{"account", account}};
  auto listed = connection.call("models.list", params, nullptr, limit);
  if (!listed) return std::unexpected(failed());
  const Json* models = json::get(*listed, "models");
  if (!models || !models->is_array()) return std::unexpected(failed());
  std::vector<std::string> out;
  for (const Json& m : *models)
    if (auto id = json::get_str(m, "id"); id && !id->empty()) out.emplace_back(*id);
  return out;
}

}  // namespace tovira_app_server::chat_model::copilot
