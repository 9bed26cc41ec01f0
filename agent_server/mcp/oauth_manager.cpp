// The credential file, status, logout and the bearer tokens with their single refresh.
#include "agent_server/mcp/oauth_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/mcp/oauth_state.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/result/result.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::mcp::oauth {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// The five texts in the first loop are required; the secret, refresh token and expiry may be
// missing. One bad value fails the record and, through decode_records, the whole file, so a later
// persist cannot write back a map with entries lost.
Result<Record> decode_record(const Json& value) {
  if (!value.is_object()) return failure(texts::kFileFormat);
  auto fields = json::Fields::of(value, "struct Record");
  if (!fields) return failure(texts::kFileFormat);
  Record r;
  for (auto [name, target] : {std::pair{"resource", &r.resource}, std::pair{"clientId", &r.clientId},
                              std::pair{"tokenEndpoint", &r.tokenEndpoint}, std::pair{"tokenAuth", &r.tokenAuth},
                              std::pair{"accessToken", &r.accessToken}}) {
    auto v = fields->string(name);
    if (!v) return failure(texts::kFileFormat);
    *target = std::move(*v);
  }
  for (auto [name, target] : {std::pair{"clientSecret", &r.clientSecret}, std::pair{"refreshToken", &r.refreshToken}}) {
    auto found = fields->get(name);
    if (!found) return failure(texts::kFileFormat);
    if (*found) {
      auto s = json::as_str(**found);
      if (!s) return failure(texts::kFileFormat);
      *target = std::string(*s);
    }
  }
  auto expires = fields->get("expiresAt");
  if (!expires) return failure(texts::kFileFormat);
  if (*expires) {
    auto n = json::as_i64(**expires);
    if (!n) return failure(texts::kFileFormat);
    r.expiresAt = *n;
  }
  return r;
}

// Zero means no known expiry. The bound is inclusive: a token with expiresAt 1000 is already
// expired at 1000.
bool expired(const Record& r, std::int64_t at) { return r.expiresAt != 0 && r.expiresAt <= at; }

// Doubles from kFirstRetry for each attempt after the first: 1 to 6 attempts give 5, 10, 20, 40,
// 80 and 160. The seventh reaches 320 and is cut to 300; the loop stops there, so a large count
// cannot overflow.
std::int64_t retry_pause(int attempts) {
  std::int64_t pause = kFirstRetry;
  for (int i = 1; i < attempts && pause < kLongestRetry; ++i) pause *= 2;
  return std::min(pause, kLongestRetry);
}

// A missing key may be made only while nothing sealed under that key location exists.
bool may_create_key(const Shared& shared) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(shared.path, ec))) return false;
  if (!shared.settings.database) return true;
  if (!std::filesystem::exists(*shared.settings.database, ec)) return true;
  auto conn = sqlite::open_store(common::stores::kApplication, *shared.settings.database, sqlite::Open::ReadOnly);
  // A database that cannot be opened or queried may still hold sealed values, so doubt means no
  // new key.
  if (!conn) return false;
  auto allowed = credentials::may_create_key(*conn, *shared.settings.database);
  return allowed && *allowed;
}

// write may take only part of the bytes, so the view shrinks until it is empty; an interrupted
// call is repeated. The fsync comes before persist's rename, so the final name never points at
// unsynced content.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0;
}

}  // namespace

Path credential_path(const Path& database) {
  Path parent = database.parent_path();
  return parent.empty() ? Path(credentials::kOAuthFileName) : parent / credentials::kOAuthFileName;
}

// The names written here are the ones decode_record reads; change both together or a saved file no
// longer loads.
std::string encode_records(const std::map<std::string, Record>& records) {
  Json map = Json::object();
  for (const auto& [key, r] : records) {
    Json o = Json::object();
    o["resource"] = r.resource;
    o["clientId"] = r.clientId;
    o["clientSecret"] = r.clientSecret;
    o["tokenEndpoint"] = r.tokenEndpoint;
    o["tokenAuth"] = r.tokenAuth;
    o["accessToken"] = r.accessToken;
    o["refreshToken"] = r.refreshToken;
    o["expiresAt"] = r.expiresAt;
    map[key] = std::move(o);
  }
  return json::dump(map);
}

Result<std::map<std::string, Record>> decode_records(std::string_view plain) {
  auto parsed = json::parse_strict(plain);
  if (!parsed || !parsed->is_object()) return failure(texts::kFileFormat);
  std::map<std::string, Record> out;
  for (const auto& [key, value] : parsed->items()) out[key] = TRY(decode_record(value));
  return out;
}

Result<void> load(const Shared& shared, State& state) {
  // Once set, the records are not read from disk again; persist keeps them in step with the file.
  // A failed load leaves them unset, so the next call tries the file again.
  if (state.records) return {};
  struct stat st {};
  if (::lstat(shared.path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      state.records.emplace();
      return {};
    }
    return failure(texts::kFileRead);
  }
  // lstat judges the path itself, so a link or a pipe is refused before open, which could block on
  // a pipe. O_NOFOLLOW refuses a link put there in between.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return failure(texts::kFileRead);
  int fd = ::open(shared.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failure(texts::kFileRead);
  std::string content;
  char buffer[65536];
  bool ok = true;
  // The file may grow after lstat, so reading is bounded too: the loop ends at most one buffer
  // past the limit and the check below refuses the content. Exactly kMaxFileBytes is still
  // accepted.
  while (content.size() <= kMaxFileBytes) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || content.size() > kMaxFileBytes || !text::valid_utf8(content)) return failure(texts::kFileRead);
  std::string_view sealed = text::trim(content);
  if (sealed.size() < credentials::kSealedPrefix.size() || !sealed.starts_with(credentials::kSealedPrefix))
    return failure(texts::kFileFormat);
  auto plain = credentials::open_credential(shared.path, sealed);
  if (!plain) return failure(texts::kFileOpen);
  state.records = TRY(decode_records(*plain));
  return {};
}

// Callers pass a changed copy of the whole map. It goes to a temporary file in the same directory,
// and rename then replaces the old file in one step, so a failure on the way leaves both the
// stored file and state.records as they were.
Result<void> persist(const Shared& shared, State& state, std::map<std::string, Record> records) {
  Path dir = shared.path.parent_path();
  if (dir.empty() || shared.path.filename().empty()) return failure(texts::kFilePath);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(texts::kFileDirectory);
  std::string plain = encode_records(records);
  auto sealed = credentials::seal_credential(shared.path, plain, may_create_key(shared));
  if (!sealed) return failure(texts::kFileSeal);
  // load refuses anything larger, so an oversized file must not replace a readable one.
  if (sealed->size() > kMaxFileBytes) return failure(texts::kFileSize);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Path temporary;
  int fd = -1;
  for (int tries = 0; tries < 16 && fd < 0; ++tries) {
    std::string name = ".tmp";
    for (unsigned char b : tovira::platform::crypto::random_bytes(6)) name += kLetters[b % (sizeof kLetters - 1)];
    temporary = dir / name;
    // O_EXCL fails on an existing name, so another file is never overwritten, and mode 0600 keeps
    // others out from the start. Only a taken name leads to another try.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return failure(texts::kFileCreate);
  bool written = write_all(fd, *sealed);
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return failure(texts::kFileWrite);
  }
  if (::rename(temporary.c_str(), shared.path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return failure(texts::kFileSave);
  }
  state.records = std::move(records);
  return {};
}

Attempt::~Attempt() { withdraw(); }

// A moved-from Attempt has no shared_ and does nothing. The mutex is not recursive, so neither
// this nor the destructor may run while the same thread holds the lock.
void Attempt::withdraw() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  auto& pending = shared_->state.pending;
  if (auto it = pending.find(key_); it != pending.end() && it->second == token_) pending.erase(it);
}

Manager::Manager(Path path, async::Runtime& runtime, Settings settings) : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->runtime = &runtime;
  shared_->settings = std::move(settings);
}

const Path& Manager::path() const { return shared_->path; }

// The first match decides: a running login, a failed login, a final refresh failure, then the
// stored token. A login in progress therefore hides older failures.
Result<Json> Manager::status(std::string_view url) const {
  std::string key = TRY(flow::resource_key(url));
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  TRY(load(*shared_, s));
  const Record* r = nullptr;
  if (auto it = s.records->find(key); it != s.records->end()) r = &it->second;
  std::string state;
  Json error = nullptr;
  auto refresh_failure = s.refresh_failures.find(key);
  if (s.pending.contains(key)) {
    state = texts::kAuthorizing;
  } else if (auto f = s.failures.find(key); f != s.failures.end()) {
    state = texts::kNeedsLogin;
    error = f->second;
  } else if (refresh_failure != s.refresh_failures.end() && refresh_failure->second.final) {
    state = texts::kNeedsLogin;
    error = refresh_failure->second.text;
  } else if (r && !r->accessToken.empty()) {
    state = s.rejected.contains(key) || expired(*r, now()) ? texts::kExpired : texts::kConnected;
    // A refresh that failed on the way is tried again; the page may still say why it waits.
    if (refresh_failure != s.refresh_failures.end()) error = refresh_failure->second.text;
  } else {
    state = texts::kNeedsLogin;
  }
  Json out = Json::object();
  out["state"] = state;
  out["error"] = error;
  out["expiresAt"] = r && r->expiresAt != 0 ? Json(r->expiresAt) : Json(nullptr);
  return out;
}

Result<Json> Manager::logout(std::string_view url) {
  std::string key = TRY(flow::resource_key(url));
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  TRY(load(*shared_, s));
  // The file is rewritten first: if that fails, the error returns before anything else changes and
  // the endpoint stays signed in. An endpoint without a record causes no write.
  if (s.records->contains(key)) {
    auto copy = *s.records;
    copy.erase(key);
    TRY(persist(*shared_, s, std::move(copy)));
  }
  if (auto it = s.pending.find(key); it != s.pending.end()) {
    it->second.cancel();
    s.pending.erase(it);
  }
  // A refresh already running is not stopped, but without its entry save_refresh drops the outcome
  // and cannot bring the record back. Its waiters then wake, find no record and are told to sign
  // in.
  s.refreshing.erase(key);
  s.rejected.erase(key);
  s.failures.erase(key);
  s.refresh_failures.erase(key);
  Json out = Json::object();
  out["disconnected"] = true;
  return out;
}

void Manager::cancel(std::string_view url) {
  auto key = flow::resource_key(url);
  if (!key) return;
  std::lock_guard lock(shared_->mutex);
  auto& pending = shared_->state.pending;
  if (auto it = pending.find(*key); it != pending.end()) {
    it->second.cancel();
    pending.erase(it);
  }
}

void Manager::shutdown() {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  // From here on bearer refuses and is_current is false. With refreshing cleared, a refresh that
  // ends later drops its result and writes no file.
  s.closed = true;
  for (auto& [key, token] : s.pending) token.cancel();
  s.pending.clear();
  s.refreshing.clear();
}

std::optional<std::string> Manager::challenge(std::string_view url) const {
  auto key = flow::resource_key(url);
  if (!key) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  auto& challenges = shared_->state.challenges;
  if (auto it = challenges.find(*key); it != challenges.end()) return it->second;
  return std::nullopt;
}

Result<Login> Manager::parse_login(const Json& params) {
  if (!params.is_object()) return failure(texts::kBadLogin);
  auto fields = json::Fields::of(params, "struct Login");
  if (!fields) return failure(texts::kBadLogin);
  Login login;
  for (auto [name, target] : {std::pair{"url", &login.url}, std::pair{"clientId", &login.clientId},
                              std::pair{"clientSecret", &login.clientSecret}, std::pair{"scope", &login.scope}}) {
    auto found = fields->get(name);
    if (!found) return failure(texts::kBadLogin);
    if (*found) {
      auto s = json::as_str(**found);
      if (!s) return failure(texts::kBadLogin);
      *target = std::string(*s);
    }
  }
  auto port = fields->get("redirectPort");
  if (!port) return failure(texts::kBadLogin);
  if (*port) {
    auto n = json::as_u64(**port);
    // The range is checked before the cast, since 65536 would wrap to port 0.
    if (!n || *n > 65535) return failure(texts::kBadLogin);
    login.redirectPort = static_cast<std::uint16_t>(*n);
  }
  // A key given twice is refused by the strict reader the caller parsed the frame with.
  return login;
}

bool Bearer::is_current() const {
  std::lock_guard lock(shared_->mutex);
  const State& s = shared_->state;
  // Nothing is loaded here; unset records mean not current. A token inside the refresh margin
  // still counts as current, while one replaced by a refresh does not.
  if (s.closed || s.rejected.contains(key_) || !s.records) return false;
  auto it = s.records->find(key_);
  return it != s.records->end() && it->second.accessToken == token_ && !expired(it->second, now());
}

void Bearer::reject(std::string_view challenge) const {
  std::lock_guard lock(shared_->mutex);
  State& s = shared_->state;
  std::vector<std::pair<std::string, std::string>> header{{"WWW-Authenticate", std::string(challenge)}};
  auto params = flow::challenge_params(header);
  if (auto meta = params.find("resource_metadata"); meta != params.end() && flow::safe_url(meta->second))
    s.challenges[key_] = meta->second;
  if (!s.records) return;
  auto it = s.records->find(key_);
  // A late refusal must not hit a newer token: if a connection used A and a refresh has since
  // stored B, the comparison fails and B stays usable.
  if (it != s.records->end() && it->second.accessToken == token_) s.rejected.insert(key_);
}

namespace {

// Stores a refresh's outcome if it still owns its key's refreshing entry.
Result<void> save_refresh(Shared& shared, const std::string& key, std::uint64_t id,
                          std::expected<Record, flow::TokenFailure> outcome) {
  std::lock_guard lock(shared.mutex);
  State& s = shared.state;
  auto entry = s.refreshing.find(key);
  // Logout and shutdown erase the entry, and a later refresh has another id, so an outdated
  // outcome ends here with nothing stored.
  if (entry == s.refreshing.end() || entry->second.id != id) return failure(texts::kChanged);
  s.refreshing.erase(entry);
  flow::TokenFailure why;
  if (outcome) {
    // The records are set here, because bearer loads them before it starts a refresh and nothing
    // unsets them.
    auto copy = *s.records;
    copy[key] = std::move(*outcome);
    auto stored = persist(shared, s, std::move(copy));
    if (stored) {
      s.rejected.erase(key);
      s.refresh_failures.erase(key);
      return {};
    }
    why = {stored.error().message, false};
  } else {
    why = std::move(outcome.error());
  }
  RefreshFailure& f = s.refresh_failures[key];
  f.attempts += 1;
  f.text = why.text;
  f.final = why.final;
  f.retry_at = now() + retry_pause(f.attempts);
  return failure(why.text);
}

// Parameters are taken by value because the task may outlive the bearer call that spawned it. The
// preset outcome, a passing failure, stands when no HTTP client can be made.
async::Task<void> run_refresh(std::shared_ptr<Shared> shared, std::string key, Record record, std::uint64_t id,
                              std::shared_ptr<async::Watch<int>> done) {
  std::expected<Record, flow::TokenFailure> outcome = std::unexpected(flow::TokenFailure{texts::kClient, false});
  if (auto client = flow::http_client(shared->settings.client)) {
    Record copy = std::move(record);
    outcome = co_await flow::refresh(**client, std::move(copy));
  }
  // A failure is recorded with its retry time for the next bearer request.
  tovira::platform::discard(save_refresh(*shared, key, id, std::move(outcome)));
  // Sent only after the outcome is stored, so a waiter that wakes sees the new record or the new
  // failure.
  done->send(1);
}

}  // namespace

// Makes at most two passes. The first returns a token, reports why there is none, or waits for one
// refresh; the second returns the token if it is usable and asks for a sign-in otherwise, so
// repeated failures cannot hold a caller here.
async::Task<Result<Bearer>> Manager::bearer(std::string url) {
  auto key = flow::resource_key(url);
  if (!key) co_return std::unexpected(key.error());
  bool waited = false;
  for (;;) {
    async::WatchReceiver<int> wait;
    {
      // This block releases the lock before the co_await below; a suspended task holding the mutex
      // would stall every other call.
      std::lock_guard lock(shared_->mutex);
      State& s = shared_->state;
      if (auto loaded = load(*shared_, s); !loaded) co_return std::unexpected(loaded.error());
      auto it = s.records->find(*key);
      if (it == s.records->end() || s.closed) co_return failure(texts::kSignIn);
      const Record& r = it->second;
      std::int64_t at = now();
      bool usable = !s.rejected.contains(*key) && !r.accessToken.empty() && !expired(r, at);
      if (usable) {
        // With a time of 1000 and a margin of 30, an expiry of 1020 is near and refreshed first,
        // while 1031 is returned at once. After a wait near is false, so a still valid token
        // serves even if its refresh failed.
        bool near = !waited && !r.refreshToken.empty() && r.expiresAt != 0 && r.expiresAt <= at + kRefreshMargin;
        if (!near) co_return Bearer(*key, r.accessToken, shared_);
      } else if (waited) {
        co_return failure(texts::kSignIn);
      }
      if (r.refreshToken.empty()) co_return failure(texts::kSignIn);
      // Only the refresh's own failures hold it back: final ones until a new login, passing
      // ones until their pause is over. A failed login leaves a working record alone.
      if (auto f = s.refresh_failures.find(*key);
          f != s.refresh_failures.end() && (f->second.final || at < f->second.retry_at)) {
        if (usable) co_return Bearer(*key, r.accessToken, shared_);
        co_return std::unexpected(f->second.text);
      }
      if (auto running = s.refreshing.find(*key); running != s.refreshing.end()) {
        wait = running->second.done;
      } else {
        auto done = std::make_shared<async::Watch<int>>(0);
        std::uint64_t id = s.next_refresh++;
        // The entry and this caller's receiver exist before the task is spawned, so even a refresh
        // that ends at once finds its id and its signal is not missed.
        s.refreshing[*key] = Refreshing{id, done->subscribe()};
        wait = done->subscribe();
        // The task gets its own copy of r, which refers into a map that persist replaces. Moving
        // done leaves the task the only sender, so a dropped task closes the channel.
        shared_->runtime->spawn(run_refresh(shared_, *key, r, id, std::move(done)));
      }
    }
    bool changed = co_await wait.changed();
    if (!changed) co_return failure(texts::kRefreshCancelled);
    waited = true;
  }
}

}  // namespace tovira_app_server::mcp::oauth
