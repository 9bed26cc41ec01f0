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

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent_server/chat_model/copilot_client.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/intake/intake.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/process/process.hpp"
#include "platform/result/discard.hpp"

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
  // The agent's working directory, removed once the agent is gone.
  std::optional<tovira::platform::fs::TempDir> directory;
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
    // Read to its end, which the end of the agent's group brings (see ~Connection).
    tovira::platform::intake::Intake counted;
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
      if (counted.take(static_cast<std::size_t>(n)) != tovira::platform::intake::Verdict::more) return finish();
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
  impl_->directory.reset();
}

std::expected<std::shared_ptr<Connection>, CallError> Connection::connect(const std::string& program,
                                                                          const std::shared_ptr<Cancel>& cancel) {
  namespace process = tovira::platform::process;
  auto env = process::Environment::inherit();
  const std::string* path_value = env.get("PATH");
  auto resolved = process::find_program(program, path_value ? *path_value : std::string("/usr/bin:/bin"));
  if (!resolved || ::access(resolved->c_str(), X_OK) != 0) return std::unexpected(CallError{false, texts::kCliMissing});
  auto directory = tovira::platform::fs::TempDir::create("tovira-copilot");
  if (!directory) return std::unexpected(failed());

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
  posix_spawn_file_actions_addchdir_np(&actions, directory->path().c_str());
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
  impl->directory.emplace(std::move(*directory));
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
  if (!id.empty()) out["id"] = id;
  out["login"] = login;
  if (!id.empty()) out["host"] = host;
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

CallError with(const char* message) { return CallError{false, message}; }

std::chrono::milliseconds left(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// A request within what is left of `deadline`; every failure but a cancellation is the
// connection-failure message.
std::expected<Json, CallError> ask(Connection& connection, std::string_view method, const Json& params,
                                   const std::shared_ptr<Cancel>& cancel, Clock::time_point deadline) {
  auto answer = connection.call(method, params, cancel, left(deadline));
  if (!answer) return std::unexpected(answer.error().cancelled ? answer.error() : failed());
  return answer;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool valid_user_code(std::string_view code) {
  if (code.size() < 4 || code.size() > 24) return false;
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = json::get(object, key);
  return found ? *found : Json(nullptr);
}

// The models of the record on this connection.
std::expected<std::vector<std::string>, CallError> list_models(Connection& connection, const Json& account,
                                                               const std::shared_ptr<Cancel>& cancel,
                                                               Clock::time_point deadline) {
  Json params = Json::object();
  if (auto id = json::get_str(account, "id")) {
    auto users = ask(connection, "account.getAllUsers", Json::object(), cancel, deadline);
    if (!users) return std::unexpected(users.error());
    auto login = json::get_str(account, "login");
    if (!login) return std::unexpected(failed());
    Json host = member_or_null(account, "host");
    const Json* chosen = nullptr;
    std::size_t matches = 0;
    if (users->is_array()) {
      for (const Json& user : *users) {
        Json info = member_or_null(user, "authInfo");
        auto user_login = json::get_str(info, "login");
        if (!user_login || !ascii_iequal(*user_login, *login)) continue;
        if (member_or_null(info, "host") != host) continue;
        // An account the agent takes from an environment variable is never chosen.
        if (!member_or_null(info, "envVar").is_null()) continue;
        chosen = &user;
        ++matches;
      }
    }
    if (matches != 1) return std::unexpected(with(texts::kCopilotAmbiguous));
    auto accounts = ask(connection, "account.list", Json::object(), cancel, deadline);
    if (!accounts) return std::unexpected(accounts.error());
    bool usable = false;
    if (accounts->is_array())
      for (const Json& entry : *accounts)
        usable = usable || (json::get_str(entry, "accountId") == id && json::get_str(entry, "login") == login &&
                            member_or_null(entry, "supportsInference") == Json(true));
    if (!usable) return std::unexpected(with(texts::kCopilotNotSaved));
    auto selection = json::get_str(*chosen, "selectionId");
    if (!selection) return std::unexpected(failed());
    params["selectionId"] = *selection;
  }
  auto listed = ask(connection, "models.list", params, cancel, deadline);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> out;
  if (const Json* models = json::get(*listed, "models"); models && models->is_array())
    for (const Json& m : *models)
      if (auto id = json::get_str(m, "id")) out.emplace_back(*id);
  if (out.empty()) return std::unexpected(with(texts::kCopilotNoModels));
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, CallError> signed_in_login(Connection& connection,
                                                                     const std::shared_ptr<Cancel>& cancel) {
  auto status = connection.call("auth.getStatus", Json::object(), cancel, kHandshake);
  if (!status) return std::unexpected(status.error().cancelled ? status.error() : failed());
  const Json* authenticated = json::get(*status, "isAuthenticated");
  auto login = json::get_str(*status, "login");
  if (authenticated && *authenticated == Json(true) && login && !login->empty())
    return std::optional<std::string>(std::string(*login));
  return std::optional<std::string>();
}

std::expected<Enrollment, CallError> enroll(const std::shared_ptr<Connection>& connection,
                                            const std::shared_ptr<Cancel>& cancel) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  auto login = signed_in_login(*connection, cancel);
  if (!login) return std::unexpected(login.error());
  if (*login) return Enrollment{std::nullopt, Account{"", "", **login}};

  Json begin = Json::object();
  begin["kind"] = "gitHub";
  begin["method"] = "device-code";
  auto started = ask(*connection, "account.authenticate.begin", begin, cancel, deadline);
  if (!started) return std::unexpected(started.error());
  auto flow_id = json::get_str(*started, "flowId");
  if (!flow_id) return std::unexpected(failed());
  Json params = Json::object();
  params["flowId"] = *flow_id;
  auto device = ask(*connection, "account.authenticate.advance", params, cancel, deadline);
  if (!device) return std::unexpected(device.error());
  auto uri = json::get_str(*device, "verificationUri");
  if (json::get_str(*device, "kind") != std::optional<std::string_view>("device-code") || !uri ||
      without_trailing_slashes(*uri) != kDeviceLoginPage)
    return std::unexpected(with(texts::kCopilotNoDeviceLogin));
  auto code = json::get_str(*device, "userCode");
  if (!code || !valid_user_code(*code)) return std::unexpected(failed());
  std::chrono::seconds expiry(600);
  if (const Json* given = json::get(*device, "expiresIn"); given && given->is_number_integer()) {
    bool negative = given->is_number_integer() && !given->is_number_unsigned() && given->get<std::int64_t>() < 0;
    if (!negative) expiry = std::chrono::seconds(std::min<std::uint64_t>(given->get<std::uint64_t>(), 900));
  }
  return Enrollment{DeviceFlow(connection, std::string(*flow_id), std::string(*code), expiry), std::nullopt};
}

std::expected<Account, CallError> DeviceFlow::finish(bool allow_plaintext, const std::shared_ptr<Cancel>& cancel) {
  auto deadline = Clock::now() + expiry_;
  Json params = Json::object();
  params["flowId"] = flow_id_;
  auto attempt = [&]() -> std::expected<Account, CallError> {
    while (true) {
      if (left(deadline).count() == 0) return std::unexpected(with(texts::kCopilotDeviceExpired));
      // The agent answers once the user has finished in the browser or the sign-in failed.
      auto answer = connection_->call("account.authenticate.advance", params, cancel, left(deadline));
      if (!answer) {
        if (answer.error().cancelled) return std::unexpected(answer.error());
        if (left(deadline).count() == 0) return std::unexpected(with(texts::kCopilotDeviceExpired));
        return std::unexpected(failed());
      }
      auto kind = json::get_str(*answer, "kind");
      if (!kind) return std::unexpected(with(texts::kCopilotAuthFailed));
      if (*kind == "plaintext-consent-required") {
        if (!allow_plaintext || params.contains("allowPlaintext"))
          return std::unexpected(with(texts::kCopilotNoKeyring));
        params["allowPlaintext"] = true;
        continue;
      }
      if (*kind != "completed") return std::unexpected(with(texts::kCopilotAuthFailed));
      Json account = member_or_null(*answer, "account");
      auto host = json::get_str(account, "host");
      auto id = json::get_str(account, "accountId");
      auto login = json::get_str(account, "login");
      if (!host || without_trailing_slashes(*host) != kGithubWeb || !id || id->empty() || !login || login->empty() ||
          member_or_null(account, "supportsInference") != Json(true))
        return std::unexpected(with(texts::kCopilotNoAccount));
      return Account{std::string(*id), std::string(*host), std::string(*login)};
    }
  };
  auto done = attempt();
  if (!done) {
    // Answered before the connection goes, so the agent has stopped waiting on GitHub.
    Json cancel_params = Json::object();
    cancel_params["flowId"] = flow_id_;
    // A courtesy to the agent: the sign-in has failed whatever it answers.
    tovira::platform::discard(
        connection_->call("account.authenticate.cancel", cancel_params, nullptr, std::chrono::seconds(2)));
  }
  return done;
}

std::expected<std::vector<std::string>, CallError> account_models(Connection& connection, const Json& account,
                                                                  std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const Json* id = json::get(account, "id");
  if (!id || id->is_null()) {
    auto login = signed_in_login(connection, nullptr);
    if (!login) return std::unexpected(login.error());
    auto stored = json::get_str(account, "login");
    bool same = *login ? stored == std::optional<std::string_view>(**login) : !stored.has_value();
    if (!same) return std::unexpected(with(texts::kCopilotAccountChanged));
  }
  return list_models(connection, account, nullptr, deadline);
}

}  // namespace tovira_app_server::chat_model::copilot
