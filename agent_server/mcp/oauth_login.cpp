// The browser login: the attempt, the loopback callback receiver and the completion that
// stores the exchanged tokens.
#include <boost/asio/this_coro.hpp>

#include "agent_server/mcp/oauth_manager.hpp"
#include "agent_server/mcp/oauth_state.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "agent_server/oauth_loopback/oauth_loopback.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/result/result.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::mcp::oauth {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace hs = tovira::platform::http_server;
namespace crypto = tovira::platform::crypto;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

struct Prepared {
  hs::Listener listener;
  flow::Authorization authorization;
};

async::Task<Result<Prepared>> prepare_login(http::Client& client, std::string key, Login login, std::string hint) {
  auto executor = co_await boost::asio::this_coro::executor;
  hs::ListenOptions options;
  options.port = login.redirectPort;
  auto listener = hs::Listener::bind(executor, options);
  if (!listener) co_return failure(texts::kBind);
  std::uint16_t port = listener->port();
  if (port == 0) co_return failure(texts::kPort);
  auto redirect = flow::Url();
  if (auto parsed =
          tovira::platform::url::parse("http://127.0.0.1:" + std::to_string(port) + std::string(flow::kCallbackPath))) {
    redirect = std::move(*parsed);
  } else {
    co_return failure(texts::kRedirect);
  }
  auto authorization =
      co_await flow::prepare(client, std::move(key), std::move(login), std::move(redirect), std::move(hint));
  if (!authorization) co_return std::unexpected(authorization.error());
  // The listener is handed on still open, so the port named in the address stays held until
  // login_task closes it.
  co_return Prepared{std::move(*listener), std::move(*authorization)};
}

bool cancelled_here(boost::asio::cancellation_state state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Serves connections side by side until this login's own callback arrives; anything else
// is answered as invalid and costs the login nothing. False when it was stopped before an
// outcome.
async::Task<bool> receive_callback(const Attempt& attempt, hs::Listener& listener,
                                   const flow::Authorization& authorization, http::Client& client) {
  auto field = [](const oauth_loopback::Fields& fields, const char* name) -> std::optional<std::string> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  // A response of this very login: its state, a valid issuer, and either a code or a denial.
  auto claims = [&authorization, field](const oauth_loopback::Fields& fields) {
    auto state = field(fields, "state");
    auto code = field(fields, "code");
    auto error = field(fields, "error");
    // The sizes are compared first, so the constant-time comparison gets two strings of equal
    // length. Its running time then tells a sender nothing about how much of a guessed state was
    // right.
    bool valid = !fields.empty() && state && state->size() == authorization.state.size() &&
                 crypto::constant_time_equal(*state, authorization.state) &&
                 flow::valid_callback_issuer(authorization, field(fields, "iss"));
    // The two outcomes exclude each other: a callback with both code and error is neither, nor is
    // one with an empty code. A denial is claimed too, so that the login ends at once instead of
    // waiting for the time limit.
    bool has_code = valid && code && !code->empty() && !error;
    bool denied = valid && !code && error && !error->empty();
    return has_code || denied;
  };
  auto waiting =
      oauth_loopback::wait_for_callback(listener, authorization.redirect_uri, {"state", "code", "error", "iss"},
                                        attempt.shared().settings.callback_read, texts::kPageInvalid, claims);
  auto callback = co_await std::move(waiting);
  if (!callback) {
    // A cancelled wait (the time limit, a cancel) is not a failure to accept.
    if (cancelled_here(co_await boost::asio::this_coro::cancellation_state)) co_return false;
    tovira::platform::discard(complete(attempt, failure(texts::kAccept)));  // the failure is recorded for the page
    co_return true;
  }
  auto code = field(callback->fields, "code");
  // claims let through either a code or a denial, so without a code the prepared denial text
  // stands.
  Result<Record> result = failure(texts::kDenied);
  if (code) {
    // authorization belongs to login_task and is const here, while the exchange writes tokens into
    // the Authorization it is given.
    flow::Authorization copy = authorization;
    std::string given = *code;
    result = co_await flow::authorization_code(client, std::move(copy), std::move(given));
  }
  // Completed before the page is sent, so the browser sees success only if the tokens were also
  // stored, not merely received.
  auto completed = complete(attempt, std::move(result));
  hs::Connection& connection = *callback->connection;
  if (completed)
    co_await oauth_loopback::respond(connection, "200 OK", texts::kPageDone);
  else
    co_await oauth_loopback::respond(connection, "400 Bad Request", texts::kPageFailed);
  // True for a failed exchange as well: its outcome has been handed to complete, and login_task
  // need not report a time-out.
  co_return true;
}

// Errors travel by two ways. Until the address is sent they go through `reply` to the waiting
// begin; afterwards nobody waits there, and complete records them in the shared state. The attempt
// is withdrawn before an error reply, so begin learns of the failure after the withdrawal.
async::Task<void> login_task(Attempt attempt, Login login, std::string hint,
                             async::OneshotSender<Result<std::string>> reply) {
  const Settings& settings = attempt.shared().settings;
  auto client = flow::http_client(settings.client);
  if (!client) {
    attempt.withdraw();
    reply.send(std::unexpected(client.error()));
    co_return;
  }
  auto preparing = prepare_login(**client, attempt.key(), std::move(login), std::move(hint));
  // Cancelling the token stops the preparation. The login's time limit does not apply yet; it
  // starts once the address has been handed over, so slow discovery takes nothing from the user's
  // time.
  auto prepared = co_await async::select(attempt.token(), std::move(preparing));
  if (prepared.is_cancelled()) {
    attempt.withdraw();
    reply.send(failure(texts::kCancelled));
    co_return;
  }
  Result<Prepared> ready = std::move(prepared).value();
  if (!ready) {
    attempt.withdraw();
    reply.send(std::unexpected(ready.error()));
    co_return;
  }
  // Nobody is waiting for the address any more: the login is withdrawn with the attempt.
  if (!reply.send(ready->authorization.authorization_url)) co_return;
  auto deadline = async::deadline_after(settings.login_limit);
  // The receiver refers to the attempt, listener, authorization and client in this frame, all of
  // which outlive the select below.
  auto receiving = receive_callback(attempt, ready->listener, ready->authorization, **client);
  auto waited = co_await async::select(attempt.token(), std::move(receiving), deadline);
  ready->listener.close();
  // A receiver stopped by the limit may report that as its own end rather than unwind.
  bool stopped = waited.is_timed_out() || (waited.is_done() && !waited.value());
  // The failure is recorded for the page.
  if (stopped && !attempt.token().is_cancelled())
    tovira::platform::discard(complete(attempt, failure(texts::kTimeout)));
}

}  // namespace

// Applies an outcome if the login is still the current one. The check and the writes share one
// lock, so a cancel or a newer login cannot slip in between. The token comparison matters because
// the same key may be pending again under another attempt, whose state a late result must not
// touch.
Result<void> complete(const Attempt& attempt, Result<Record> outcome) {
  Shared& shared = attempt.shared();
  std::lock_guard lock(shared.mutex);
  State& s = shared.state;
  auto entry = s.pending.find(attempt.key());
  if (s.closed || entry == s.pending.end() || !(entry->second == attempt.token())) return failure(texts::kCancelled);
  std::string why;
  if (outcome) {
    // The new record is added to a copy that is passed to persist, with the records of other
    // endpoints carried along. With no records held it starts from an empty map.
    auto copy = s.records ? *s.records : std::map<std::string, Record>();
    copy[attempt.key()] = std::move(*outcome);
    auto stored = persist(shared, s, std::move(copy));
    if (stored) {
      // A stored login makes earlier trouble with this endpoint obsolete, so all its marks are
      // cleared together.
      s.refreshing.erase(attempt.key());
      s.failures.erase(attempt.key());
      s.refresh_failures.erase(attempt.key());
      s.rejected.erase(attempt.key());
      return {};
    }
    // Tokens that could not be stored count as a failed login, with the storage error as the
    // reason shown.
    why = stored.error().message;
  } else {
    why = outcome.error().message;
  }
  s.failures[attempt.key()] = why;
  return failure(why);
}

// Returns as soon as the authorization address is known; the spawned task goes on to wait for the
// browser. The key from resource_key, not the raw URL, identifies the login, so spellings that
// give the same key share one attempt.
async::Task<Result<Json>> Manager::begin(Login login) {
  auto key = flow::resource_key(login.url);
  if (!key) co_return std::unexpected(key.error());
  async::CancellationToken token;
  std::string hint;
  {
    std::lock_guard lock(shared_->mutex);
    State& s = shared_->state;
    if (auto loaded = load(*shared_, s); !loaded) co_return std::unexpected(loaded.error());
    // The test and the insertion below happen under one lock, so of two simultaneous calls for a
    // key one gets through and the other is told it is busy.
    if (s.closed || s.pending.contains(*key)) co_return failure(texts::kBusy);
    // The same token goes into the Attempt, which is how complete recognises the login as its own.
    s.pending[*key] = token;
    if (auto given = s.challenges.find(*key); given != s.challenges.end()) hint = given->second;
  }
  auto [sender, receiver] = async::oneshot<Result<std::string>>();
  // The listener and the login live on the task's own strand, from binding to the end.
  Attempt attempt(shared_, *key, token);
  shared_->runtime->spawn(login_task(std::move(attempt), std::move(login), std::move(hint), std::move(sender)));
  auto got = co_await receiver.recv();
  // Nothing received means the task ended without sending a reply, which is reported as a
  // cancelled login.
  if (!got) co_return failure(texts::kCancelled);
  if (!*got) co_return std::unexpected(got->error());
  Json out = Json::object();
  out["state"] = texts::kAuthorizing;
  out["authorizationUrl"] = **got;
  co_return out;
}

}  // namespace tovira_app_server::mcp::oauth
