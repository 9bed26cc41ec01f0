// The browser sign-in of a ChatGPT account, the sign-out, and their bridge request.
#include "agent_server/providers/chatgpt_signin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/oauth_loopback/oauth_loopback.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"
#include "platform/result/discard.hpp"
#include "agent_server/common/stores.hpp"

extern char** environ;

namespace tovira_app_server::providers::chatgpt {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace hs = tovira::platform::http_server;
namespace async = tovira::platform::async;
namespace sqlite = tovira::platform::sqlite;
namespace crypto = tovira::platform::crypto;
namespace url = tovira::platform::url;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Accepts 1 to 160 ASCII letters, digits and the characters . _ : and -. A slash or an inner space
// is refused; outer spaces are gone already, since the caller trims first.
bool valid_model(std::string_view model) {
  if (model.empty() || model.size() > 160) return false;
  for (char c : model) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Applies only to an id that the callback gives to a first sign-in. On a reconnect the id is
// compared with the stored one instead.
bool valid_new_client_id(std::string_view id) {
  if (id.size() < 7 || id.size() > 256 || !id.starts_with("oaiapp_")) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// One sign-in's values, shared by the callback wait and the exchange.
struct Flow {
  // The pointers refer to values in the coroutine frame of connect(), which waits for every user
  // of the flow to end before it returns. A Flow must not be kept beyond that.
  const Service* service;
  const std::optional<Account>* existing;
  http::Client* client;
  const url::Url* redirect;
  std::string redirect_text;
  std::string state, nonce, verifier;
};

// The exchange and the identity check of the sign-in's own callback.
async::Task<Result<Account>> complete(const Flow& flow, const oauth_loopback::Fields& fields) {
  // A refusal by the service comes as an error field, and it is tested first so that the user sees
  // "not authorized" and not "no code".
  if (fields.contains("error")) co_return failure(texts::kNotAuthorized);
  auto code = fields.find("code");
  if (code == fields.end() || code->second.empty()) co_return failure(texts::kNoCode);
  const std::optional<Account>& existing = *flow.existing;
  // The client id has four cases. If one is given, it must equal the stored id on a reconnect or
  // have the form of a new id on a first sign-in. If none is given, a reconnect uses the stored id
  // and a first sign-in fails.
  std::string client_id;
  if (auto given = fields.find("client_id"); given != fields.end()) {
    if (existing) {
      if (given->second != existing->client_id) co_return failure(texts::kClientMismatch);
    } else if (!valid_new_client_id(given->second)) {
      co_return failure(texts::kNoClientId);
    }
    client_id = given->second;
  } else if (existing) {
    client_id = existing->client_id;
  } else {
    co_return failure(texts::kNoClientId);
  }

  // The redirect URI must be the very text sent in the authorization address, and the verifier is
  // the value whose hash went there as the challenge; the service compares both before it gives
  // out tokens.
  FormPairs pairs{{"grant_type", "authorization_code"},
                  {"client_id", client_id},
                  {"code", code->second},
                  {"code_verifier", flow.verifier},
                  {"redirect_uri", flow.redirect_text},
                  {"resource", flow.service->api_base}};
  auto tokens = co_await token_request(*flow.client, *flow.service, pairs);
  if (!tokens) co_return std::unexpected(tokens.error());
  auto id_token = field(*tokens, "id_token");
  if (!id_token) co_return std::unexpected(id_token.error());
  // The signing keys are fetched for each sign-in and not kept, so a key the service has just
  // changed is picked up.
  http::Request keys_request;
  keys_request.url = flow.service->auth_origin + "/.well-known/jwks.json";
  auto keys = co_await read_json(*flow.client, std::move(keys_request));
  if (!keys) co_return std::unexpected(keys.error());
  auto claims = validate_identity(*id_token, client_id, flow.nonce, *keys, *flow.service);
  if (!claims) co_return std::unexpected(claims.error());
  auto subject = field(*claims, "sub");
  if (!subject) co_return std::unexpected(subject.error());
  // A reconnect must end at the account it began with. Without this test, signing in as somebody
  // else in the browser would quietly swap the account behind an existing provider.
  if (existing && *subject != existing->subject) co_return failure(texts::kOtherAccount);
  // The label is for display only, so an absent, empty or overlong email falls back to the default
  // and does not fail the sign-in.
  std::string label = texts::kDefaultLabel;
  if (auto email = json::get_str(*claims, "email"); email && !email->empty() && email->size() <= 254)
    label = std::string(*email);
  Account account;
  account.client_id = client_id;
  account.subject = *subject;
  account.label = label;
  account.id_token = *id_token;
  // The scope is required here, so a token answer that leaves it out fails. The account is still a
  // local, and no half-filled one gets out.
  auto replaced = account.replace_tokens(*tokens, true, *flow.service->clock);
  if (!replaced) co_return std::unexpected(replaced.error());
  co_return account;
}

// Serves connections side by side until one carries this sign-in's state; stray requests
// (the site icon, a wrong state) are answered and ignored.
async::Task<Result<Account>> wait_for_callback(hs::Listener& listener, const Flow& flow) {
  // Decides whether a request belongs to this sign-in by its state value. An error answer needs
  // the state as well, so a stray request can't end the wait.
  auto claims = [&flow](const oauth_loopback::Fields& fields) {
    auto state = fields.find("state");
    return !fields.empty() && state != fields.end() && crypto::constant_time_equal(state->second, flow.state);
  };
  auto waiting = oauth_loopback::wait_for_callback(listener, *flow.redirect, {"state", "code", "error", "client_id"},
                                                   kCallbackRead, texts::kPageBadCallback, claims);
  auto callback = co_await std::move(waiting);
  if (!callback) {
    // The overall limit cancels a pending accept; that is the time-out, not a failure to accept.
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    co_return failure(cancelled != boost::asio::cancellation_type::none ? texts::kSignInTimeout
                                                                        : texts::kAcceptCallback);
  }
  // The browser's connection stays open during the exchange, so the page it finally shows tells
  // the real outcome. A failed exchange ends the sign-in; there is no return to waiting for
  // another callback.
  auto result = co_await complete(flow, callback->fields);
  hs::Connection& connection = *callback->connection;
  if (result)
    co_await oauth_loopback::respond(connection, "200 OK", texts::kPageDone);
  else
    co_await oauth_loopback::respond(connection, "400 Bad Request", texts::kPageFailed);
  co_return result;
}

// An empty text counts as a failure to serialize, which keeps an empty credential from replacing a
// stored account.
Result<std::string> account_text(const Account& account, const char* message) {
  std::string text = account.to_text();
  if (text.empty()) return failure(message);
  return text;
}

// Takes the path by reference and does both steps in one call, so that disconnect_provider can run
// the blocking wait on the pool.
Result<AccountsLock> take_lock(const Path& database) { return lock_accounts(accounts_lock_path(database)); }

// The signed-out account replaces the stored one only where nobody changed it meanwhile.
Result<void> store_signed_out(const Path& database, const std::string& text, int64_t provider_id,
                              const std::string& stored) {
  // Sealed before the write connection is opened, so a sealing failure never touches the database.
  auto sealed = credentials::seal_credential(database, text, false);
  if (!sealed) return std::unexpected(sealed.error());
  auto conn = mutations::open_write(database, false);
  if (!conn) return std::unexpected(conn.error());
  // The old sealed text in the WHERE clause makes this a compare-and-set: the row changes only if
  // it still holds what the caller read. The revision goes up in the same statement, a NULL
  // counting as 1 and so becoming 2.
  auto changed = conn->execute(
      "UPDATE providers SET api_key=?1, revision=COALESCE(revision,1)+1\n"
      "         WHERE id=?2 AND type='chatgpt-plan' AND api_key=?3",
      *sealed, provider_id, stored);
  if (!changed) return failure(texts::kClearSignIn);
  // No changed row means that the provider was deleted, has another type or got a new credential
  // meanwhile; what is stored now is left alone.
  if (*changed != 1) return failure(texts::kSignOutChanged);
  return {};
}

}  // namespace

// Makes the state, nonce and verifier values. 32 bytes become 43 base64url characters without
// padding, the shortest verifier that PKCE permits.
Result<std::string> random() {
  std::string bytes = crypto::random_bytes(32);
  if (bytes.size() != 32) return failure(texts::kRandom);
  return tovira::platform::base64::encode_url(bytes, false);
}

// Returns an id that stays the same for this database, creating it on first use.
Result<std::string> host_id(const Path& database) {
  auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadWriteCreate);
  if (!conn) return failure(texts::kHostId);
  if (!conn->exec("CREATE TABLE IF NOT EXISTS provider_login_host (slot INTEGER PRIMARY KEY, id TEXT NOT NULL);"))
    return failure(texts::kHostId);
  std::string candidate = "urn:uuid:" + crypto::uuid_v4_hyphenated();
  // The fixed slot 1 is the primary key, so only the first insert ever takes effect and later
  // candidates are ignored. The id is read back afterwards because the stored one may differ from
  // the candidate, also when two processes start at once.
  if (!conn->execute("INSERT OR IGNORE INTO provider_login_host VALUES(1, ?1)", candidate))
    return failure(texts::kHostId);
  auto st = conn->prepare("SELECT id FROM provider_login_host WHERE slot=1");
  if (!st) return failure(texts::kHostId);
  auto row = st->step();
  if (!row || !*row || st->type(0) != sqlite::Type::Text) return failure(texts::kHostId);
  return st->text(0);
}

// Builds the address the browser opens. A first sign-in and a reconnect differ in the client id
// and in which hint is sent.
Result<std::string> authorization_url(const Service& service, std::string_view host, std::string_view redirect,
                                      std::string_view state, std::string_view nonce, std::string_view verifier,
                                      const std::optional<Account>& existing) {
  std::string base = service.auth_origin + "/api/accounts/authorize";
  if (!url::parse(base)) return failure(texts::kBadAuthUrl);
  // The challenge is the base64url form of the raw 32-byte digest, not of its hex text. Only this
  // hash passes through the browser; the verifier itself is first sent in the token request.
  auto digest = crypto::sha256(verifier);
  std::string challenge = tovira::platform::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
  FormPairs pairs{{"client_id", existing ? existing->client_id : std::string(kNewClientId)},
                  {"ext_agent_host_id", std::string(host)},
                  {"response_type", "code"},
                  {"redirect_uri", std::string(redirect)},
                  {"scope", std::string(kScope)},
                  {"resource", service.api_base},
                  {"state", std::string(state)},
                  {"nonce", std::string(nonce)},
                  {"code_challenge_method", "S256"},
                  {"code_challenge", challenge}};
  // A signed-out account has an empty ID token but keeps its client id, so it reconnects without
  // this hint.
  if (existing && !existing->id_token.empty()) pairs.emplace_back("id_token_hint", existing->id_token);
  if (!existing) pairs.emplace_back("agent_name_hint", std::string(kAgentName));
  return base + "?" + form_encode(pairs);
}

// Runs one browser sign-in from start to end and returns the account without saving it. The
// runtime and the database path are references and must outlive the coroutine; the service
// settings are its own copy.
async::Task<Result<Account>> connect(async::Runtime& runtime, const Path& database, std::optional<Account> existing,
                                     Opener open, Service service) {
  // The host id may be written on first use: database work never runs on an io thread.
  auto host = co_await runtime.spawn_blocking(&host_id, database);
  if (!host) co_return std::unexpected(host.error());
  auto executor = co_await boost::asio::this_coro::executor;
  // The listener comes first because its port is part of the redirect URI, which in turn is part
  // of the authorization address. It is also bound before the browser opens, so a quick callback
  // finds it listening.
  auto listener = hs::Listener::bind(executor);
  if (!listener) co_return failure(texts::kBindCallback);
  std::uint16_t port = listener->port();
  if (port == 0) co_return failure(texts::kCallbackPort);
  Flow flow;
  flow.service = &service;
  flow.existing = &existing;
  flow.redirect_text = "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
  auto redirect = url::parse(flow.redirect_text);
  if (!redirect) co_return failure(texts::kBadRedirect);
  flow.redirect = &*redirect;
  // Each value is drawn separately: the state is seen by the browser and the nonce ends up in the
  // ID token, and neither may give away the verifier.
  for (std::string* value : {&flow.state, &flow.nonce, &flow.verifier}) {
    auto drawn = random();
    if (!drawn) co_return std::unexpected(drawn.error());
    *value = std::move(*drawn);
  }
  auto address = authorization_url(service, *host, flow.redirect_text, flow.state, flow.nonce, flow.verifier, existing);
  if (!address) co_return std::unexpected(address.error());
  if (auto opened = open(*address); !opened) co_return std::unexpected(opened.error());
  auto client = http_client(service);
  if (!client) co_return std::unexpected(client.error());
  flow.client = client->get();
  // One deadline covers both the wait for the browser and the exchange that follows, so a callback
  // arriving late leaves less time for the token requests.
  auto waited =
      co_await async::with_deadline(wait_for_callback(*listener, flow), async::deadline_after(service.callback_limit));
  // Closed on every outcome of the wait, before the result is examined, so the port is not held
  // after the sign-in ends.
  listener->close();
  if (!waited.is_done()) co_return failure(texts::kSignInTimeout);
  co_return std::move(waited).value();
}

// Tells a reconnect from a new provider. With a usable id the model is not even read; without one
// a valid model name is required.
Result<ConnectRequest> ConnectRequest::read(const Json& params) {
  ConnectRequest out;
  const Json* given = json::get(params, "providerId");
  out.provider_id = given ? json::as_i64(*given) : std::nullopt;
  // An id of 0 or below counts as none given, so {"providerId": 0} is treated as a new provider
  // and fails if it has no model.
  if (out.provider_id && *out.provider_id < 1) out.provider_id.reset();
  if (out.provider_id) return out;
  auto m = json::get_str(params, "model");
  out.model = m ? std::string(tovira::platform::text::trim(*m)) : std::string();
  if (!valid_model(out.model)) return failure(texts::kBadModelId);
  return out;
}

async::Task<Result<Json>> connect_provider(async::Runtime& runtime, const Path& database, Json params, Opener open,
                                           Service service) {
  auto asked = ConnectRequest::read(params);
  if (!asked) co_return std::unexpected(asked.error());
  std::optional<int64_t> provider_id = asked->provider_id;
  std::optional<Account> existing;
  std::string model = std::move(asked->model);
  // A reconnect needs a stored account that can still be read, since its client id and subject are
  // what the new sign-in is held to. Disabled providers are allowed, as the false argument shows.
  if (provider_id) {
    auto stored = stored_account(database, *provider_id, false);
    if (!stored) co_return std::unexpected(stored.error());
    auto decoded = decode_account(database, *stored);
    if (!decoded) co_return std::unexpected(decoded.error());
    existing = std::move(*decoded);
  }
  // Arguments of an awaited call are named and moved, never temporaries (a g++ 12 fault).
  std::optional<Account> before = existing;
  // A copy goes to connect() because the API base is still needed below for the saved provider.
  Service settings = service;
  auto account = co_await connect(runtime, database, std::move(before), std::move(open), std::move(settings));
  if (!account) co_return std::unexpected(account.error());
  auto text = account_text(*account, texts::kSaveAccount);
  if (!text) co_return std::unexpected(text.error());
  // Only a new provider gets a name and a model list. A reconnect sends the id in their place and
  // leaves both out, so the request carries no values that would rename the provider or reset its
  // models.
  Json request = Json::object();
  if (provider_id) request["id"] = *provider_id;
  if (!provider_id) request["name"] = fill(texts::kNamePrefix, account->label);
  request["type"] = "chatgpt-plan";
  request["baseUrl"] = service.api_base;
  request["apiProtocol"] = "responses";
  request["apiKey"] = *text;
  if (!provider_id) request["models"] = Json::array({model});
  std::optional<Path> target = database;
  bool update = provider_id.has_value();
  co_return co_await runtime.spawn_blocking(&mutations::save_account_provider, std::move(target), std::move(request),
                                            update);
}

// Signs out in the order lock, read, revoke, clear, write. Revoking is an attempt only: if it
// fails, the local tokens are still cleared, and the reply says whether the service confirmed it.
async::Task<Result<Json>> disconnect_provider(async::Runtime& runtime, const Path& database, int64_t provider_id,
                                              Service service) {
  // The optional carries the result out of the try block. An exception from the pool is turned
  // into the same message as a lock that can't be taken.
  std::optional<Result<AccountsLock>> locked;
  try {
    locked.emplace(co_await runtime.spawn_blocking(&take_lock, database));
  } catch (...) {
    co_return failure(texts::kLockTake);
  }
  if (!*locked) co_return std::unexpected(locked->error());
  // Held until the end of the sign-out, so it never interleaves with a token refresh.
  AccountsLock lock = std::move(**locked);
  auto stored = stored_account(database, provider_id, false);
  if (!stored) co_return std::unexpected(stored.error());
  auto account = decode_account(database, *stored);
  if (!account) co_return std::unexpected(account.error());

  // Without a refresh token there is nothing to revoke, which counts as done. With one, the value
  // stays false until a 2xx status is seen, also when no HTTP client can be had.
  bool revoked = true;
  if (!account->refresh_token.empty()) {
    revoked = false;
    if (auto client = http_client(service)) {
      http::Request request;
      request.method = "POST";
      request.url = service.auth_origin + "/api/accounts/oauth/revoke";
      request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
      request.body = form_encode(
          {{"token", account->refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", account->client_id}});
      request.total_timeout = kRequestLimit;
      request.max_redirects = 0;
      // Shared with the handler, so the status can be written and read whatever becomes of the
      // send. It starts at 0, which the range test below takes as not revoked.
      auto status = std::make_shared<int>(0);
      http::StreamHandlers handlers;
      handlers.on_head = [status](const http::ResponseHead& head) { *status = head.status; };
      handlers.on_chunk = [](std::string_view) { return false; };  // the body is never read
      // Its outcome is read from the status: none (a failure) is not a revocation.
      tovira::platform::discard(co_await http::send_async(**client, std::move(request), std::move(handlers)));
      revoked = *status >= 200 && *status <= 299;
    }
  }

  // The client id, subject and label stay in place. A later reconnect sends the stored client id
  // and checks the subject, so it can only bring back the same account.
  account->id_token.clear();
  account->access_token.clear();
  account->refresh_token.clear();
  account->expires_at = 0;
  auto text = account_text(*account, texts::kSaveSignedOut);
  if (!text) co_return std::unexpected(text.error());
  // The write runs on the blocking pool, never on an io thread.
  Path target = database;
  std::string signed_out = std::move(*text);
  // The sealed text exactly as it was read, used by store_signed_out as the expected old value.
  // Sealing the account afresh would not serve, because the comparison is with the stored text.
  std::string before = std::move(*stored);
  auto written = co_await runtime.spawn_blocking(&store_signed_out, std::move(target), std::move(signed_out),
                                                 provider_id, std::move(before));
  if (!written) co_return std::unexpected(written.error());
  Json reply = Json::object();
  reply["revoked"] = revoked;
  co_return reply;
}

Opener system_opener() {
  return [](const std::string& address) -> Result<void> {
    // Only what a desktop handler needs to find the session; never the master key.
    std::vector<std::string> env;
    for (const char* name : {"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS",
                             "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "LANG"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    // Filled only after env is complete: a growing vector moves its strings, and pointers taken
    // earlier could then be left dangling. The closing null marks the end of the list for the
    // spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "xdg-open";
    std::string target = address;
    // The address is passed as one argument with no shell in between, so characters such as & in
    // the query need no quoting.
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    // The return value is an error number, with 0 for success. Success means only that the program
    // was started; its own exit status is collected below and not examined.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data()) != 0)
      return std::unexpected(std::string(texts::kOpenBrowser));
    // xdg-open hands the URL over and exits; reap it off the caller's thread.
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return {};
  };
}

// The database path is taken by value and lives in this coroutine's frame, which is what makes it
// sound to hand connect_provider a reference to it across the long wait for the browser.
async::Task<rpc::Answer<Json>> connect_request(async::Runtime& runtime, std::optional<Path> database, Json params,
                                               Opener open, Service service) {
  if (!database) co_return std::unexpected(rpc::Error::internal(texts::kNoDatabase));
  auto result = co_await connect_provider(runtime, *database, std::move(params), std::move(open), std::move(service));
  if (!result) co_return std::unexpected(rpc::Error::internal(result.error().message));
  co_return std::move(*result);
}

async::Task<rpc::Answer<Json>> disconnect_request(async::Runtime& runtime, std::optional<Path> database,
                                                  int64_t provider_id, Service service) {
  if (!database) co_return std::unexpected(rpc::Error::internal(texts::kNoDatabase));
  // As above, the path behind the reference belongs to this frame and lasts until the sign-out has
  // finished.
  auto result = co_await disconnect_provider(runtime, *database, provider_id, std::move(service));
  if (!result) co_return std::unexpected(rpc::Error::internal(result.error().message));
  co_return std::move(*result);
}

}  // namespace tovira_app_server::providers::chatgpt
