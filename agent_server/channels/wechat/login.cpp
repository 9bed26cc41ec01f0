#include "agent_server/channels/wechat/login.hpp"

#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/fetch.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace settings = desktop_plugins::settings;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;
using tovira::platform::Result;

namespace {

bool status_ok(int status) { return status == 200; }

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool has_control(std::string_view s) {
  for (char32_t c : text::decode(s)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool header_safe(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A string member: absent gives `fallback` (none when required); another type fails.
bool read_member(const Json& object, std::string_view key, std::string& out, bool required) {
  const Json* value = json::get(object, key);
  if (!value) return !required;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool decode(const Json& object, QrResponse& out) {
  return read_member(object, "qrcode", out.qrcode, true) &&
         read_member(object, "qrcode_img_content", out.qrcode_img_content, true);
}

bool decode(const Json& object, StatusResponse& out) {
  return read_member(object, "status", out.status, true) &&
         read_member(object, "ilink_bot_id", out.ilink_bot_id, false) &&
         read_member(object, "bot_token", out.bot_token, false) && read_member(object, "baseurl", out.baseurl, false) &&
         read_member(object, "ilink_user_id", out.ilink_user_id, false);
}

// One relay request of the sign-in.
template <typename Record>
async::Task<Result<Record>> get(http::Client& client, std::string_view base, std::string_view endpoint,
                                std::string_view key, std::string_view value, int seconds) {
  auto parsed = url::parse(std::string(base) + "/ilink/bot/" + std::string(endpoint));
  if (!parsed) co_return fail(texts::kRelayInvalid);
  std::string target = parsed->href_without_fragment();
  target += parsed->query() && !parsed->query()->empty() ? "&" : (parsed->query() ? "" : "?");
  target += url::form_encode({{std::string(key), std::string(value)}});
  http::Request request;
  request.url = std::move(target);
  request.total_timeout = std::chrono::seconds(seconds);
  request.connect_timeout = std::chrono::seconds(10);
  async::CancellationToken never;  // the caller watches its own token
  auto fetching = fetch_capped(client, std::move(request), kMaxLoginReplyBytes, &status_ok, std::move(never));
  auto fetched = co_await std::move(fetching);
  if (!fetched.head) co_return fail(texts::kLoginConnect);
  if (fetched.status != 200) co_return std::unexpected(text::fill(texts::kRelayHttp, std::to_string(fetched.status)));
  if (fetched.too_large) co_return fail(texts::kRelayInvalid);
  if (fetched.failed) co_return fail(texts::kRelayRead);
  auto object = json::parse(fetched.body);
  Record record;
  if (!object || !object->is_object() || !decode(*object, record)) co_return fail(texts::kRelayInvalid);
  co_return record;
}

const Bundle* wechat_bundle() {
  for (const Bundle* bundle : BUNDLES()) {
    if (bundle->channel() == texts::kChannelId) return bundle;
  }
  return nullptr;
}

Json status_of(std::string_view status) { return Json{{"status", status}}; }

async::Task<Result<Json>> start(const Store& store, http::Client& client, std::string_view base,
                                const std::string& plugin, const std::string& connection) {
  {
    auto opened = store.open(false);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    auto& conn = *opened;
    const Bundle* bundle = wechat_bundle();
    if (!bundle) co_return fail(texts::kNoPlugin);
    auto resolved = resolve(conn ? &*conn : nullptr, *bundle);
    if (!resolved) co_return std::unexpected(std::move(resolved).error());
    if (resolved->uuid != plugin) co_return fail(texts::kNoPlugin);
    if (!connection.empty()) {
      if (!conn) co_return fail(texts::kNoPlugin);
      auto found = account_for(*conn, *resolved, connection);
      if (!found) co_return std::unexpected(std::move(found).error());
    }
  }
  auto logins = store.logins<Logins>();
  std::string token = tovira::platform::crypto::uuid_v4_simple();
  auto attempt = std::make_shared<Attempt>();
  attempt->plugin = plugin;
  attempt->connection = connection;
  attempt->expires = logins->now() + kAttemptLifetime;
  {
    auto guard = co_await logins->lock.lock();
    auto now = logins->now();
    std::erase_if(logins->attempts, [&](const auto& entry) {
      const Attempt& a = *entry.second;
      return a.expires <= now || (a.plugin == plugin && a.connection == connection);
    });
    if (logins->attempts.size() >= kMaxAttempts) co_return fail(texts::kTooManyLogins);
    logins->attempts.emplace(token, attempt);
  }
  auto qr = co_await get<QrResponse>(client, base, "get_bot_qrcode", "bot_type", "3", kQrSeconds);
  Result<std::string> image = fail(texts::kRelayInvalid);
  std::string qrcode;
  if (!qr) {
    image = std::unexpected(qr.error());
  } else {
    qrcode = std::string(text::trim(qr->qrcode));
    if (!qrcode.empty() && qrcode.size() <= kMaxQrBytes) image = qr_image(text::trim(qr->qrcode_img_content));
  }
  auto state = co_await attempt->state_lock.lock();
  auto guard = co_await logins->lock.lock();
  auto it = logins->attempts.find(token);
  if (it == logins->attempts.end() || it->second != attempt) co_return fail(texts::kLoginExpired);
  if (!image) {
    logins->attempts.erase(it);
    co_return std::unexpected(std::move(image).error());
  }
  attempt->state = Waiting{std::move(qrcode)};
  co_return Json{{"token", token}, {"image", std::move(*image)}};
}

async::Task<Result<Json>> poll(const Store& store, http::Client& client, std::string_view base, const Endpoints& ends,
                               const std::string& plugin, const std::string& connection, const std::string& token) {
  auto logins = store.logins<Logins>();
  std::shared_ptr<Attempt> attempt;
  {
    auto guard = co_await logins->lock.lock();
    auto it = logins->attempts.find(token);
    if (it != logins->attempts.end()) attempt = it->second;
  }
  if (!attempt) co_return fail(texts::kLoginExpired);
  if (attempt->plugin != plugin || attempt->connection != connection) co_return fail(texts::kNoPlugin);
  auto state = co_await attempt->state_lock.lock();
  if (std::holds_alternative<Starting>(attempt->state)) co_return fail(texts::kLoginExpired);
  if (auto* done = std::get_if<Confirmed>(&attempt->state)) co_return confirmed(done->connection);
  if (std::holds_alternative<Expired>(attempt->state)) co_return status_of("expired");
  if (logins->now() >= attempt->expires) {
    attempt->state = Expired{};
    co_return status_of("expired");
  }
  std::string qrcode = std::get<Waiting>(attempt->state).qrcode;
  auto reply = co_await get<StatusResponse>(client, base, "get_qrcode_status", "qrcode", qrcode, kStatusSeconds);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  auto guard = co_await logins->lock.lock();
  auto it = logins->attempts.find(token);
  if (it == logins->attempts.end() || it->second != attempt) co_return fail(texts::kLoginExpired);
  std::string status = text::ascii_lower(text::trim(reply->status));
  if (logins->now() >= attempt->expires || status == "expired") {
    attempt->state = Expired{};
    co_return status_of("expired");
  }
  if (status == "wait" || status == "scaned") co_return status_of(status);
  if (status != "confirmed") co_return fail(texts::kRelayInvalid);
  auto saved = save_login(store, plugin, connection, *reply, ends.relay_suffix);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  attempt->state = Confirmed{*saved};
  co_return confirmed(*saved);
}

}  // namespace

Result<url::Url> relay_url(std::string_view text, std::string_view suffix) {
  auto parsed = url::parse(text);
  if (!parsed) return fail(texts::kRelayInvalid);
  const std::string& host = parsed->host();
  bool allowed = parsed->scheme() == "https" && parsed->host_type() == url::HostType::Domain &&
                 host.size() > suffix.size() && host.ends_with(suffix) && !parsed->port() &&
                 parsed->username().empty() && parsed->password().empty() && !parsed->query() && !parsed->fragment();
  if (!allowed) return fail(texts::kRelayAddress);
  return std::move(*parsed);
}

Json confirmed(std::string_view connection) {
  return Json{{"status", "confirmed"}, {"saved", true}, {"connectionId", connection}};
}

Result<LoginRequest> LoginRequest::read(LoginStep step, const Json& params) {
  LoginRequest out;
  if (!read_member(params, "uuid", out.plugin, true) || out.plugin.empty()) return fail(texts::kNoPlugin);
  if (!read_member(params, "connectionId", out.connection, false)) return fail(channels::texts::kMissingParam);
  if (step == LoginStep::Poll && !read_member(params, "token", out.token, true)) return fail(texts::kLoginExpired);
  return out;
}

async::Task<Result<Json>> login_at(Store store, std::string base, std::shared_ptr<http::Client> client, LoginStep step,
                                   Json params, Endpoints endpoints) {
  auto request = LoginRequest::read(step, params);
  if (!request) co_return std::unexpected(request.error());
  if (step == LoginStep::Poll)
    co_return co_await poll(store, *client, base, endpoints, request->plugin, request->connection, request->token);
  co_return co_await start(store, *client, base, request->plugin, request->connection);
}

async::Task<Result<Json>> login(Store store, LoginStep step, Json params, Endpoints endpoints) {
  // The process's one client: the sign-in's limits (no redirects, 10 s to connect, the total
  // time) are set on each request.
  auto shared = http::shared_client();
  if (!shared) co_return fail(texts::kClientInit);
  auto client = std::move(*shared);
  std::string base = endpoints.relay_base;
  // Made first: see platform/async/task.hpp on temporaries beside a co_await.
  auto task =
      login_at(std::move(store), std::move(base), std::move(client), step, std::move(params), std::move(endpoints));
  co_return co_await std::move(task);
}

Result<std::string> save_login(const Store& store, std::string_view plugin, std::string_view connection,
                               const StatusResponse& reply, std::string_view relay_suffix) {
  std::string bot_id(text::trim(reply.ilink_bot_id));
  std::string token(text::trim(reply.bot_token));
  if (bot_id.empty() || has_control(bot_id) || token.empty() || !header_safe(token)) {
    return fail(texts::kRelayInvalid);
  }
  std::string base;
  if (auto given = text::trim(reply.baseurl); !given.empty()) base = TRY(relay_url(given, relay_suffix)).href();
  std::string user_id(text::trim(reply.ilink_user_id));
  return store.write([&](Connection& conn) -> Result<std::string> {
    auto resolved = TRY(lookup(&conn, plugin));
    if (!resolved || resolved->bundle->channel() != texts::kChannelId) return fail(texts::kNoPlugin);
    TRY(persist_plugin(store.path(), conn, *resolved));
    auto definitions = TRY(settings::definitions(resolved->bundle->manifest()));
    if (!connection.empty()) TRY(account_for(conn, *resolved, connection));
    auto bound_id = [&](std::string_view uuid) -> Result<std::optional<std::string>> {
      auto values = settings::Values::read_scope(conn, resolved->uuid, uuid, definitions);
      if (!values) return fail(channels::texts::kStoreError);
      return values->value(store.path(), "ilink_bot_id");
    };
    auto all = TRY(accounts(conn, resolved->uuid));
    std::string target;
    for (const auto& a : all) {
      auto stored = TRY(bound_id(a.uuid));
      if (stored != bot_id) continue;
      if (!connection.empty() && a.uuid != connection) return fail(texts::kBoundElsewhere);
      target = a.uuid;
      break;
    }
    if (target.empty()) target = std::string(connection);
    if (target.empty()) {
      auto made =
          TRY(create_account(conn, resolved->uuid, text::fill(texts::kConnectionName, std::to_string(all.size() + 1))));
      target = made.uuid;
    }
    auto held = TRY(bound_id(target));
    if (held && !held->empty() && *held != bot_id) return fail(texts::kOtherAccount);
    bool first = !held || held->empty();
    const std::pair<std::string_view, std::string_view> entries[] = {
        {"bot_token", token}, {"ilink_bot_id", bot_id}, {"base_url", base}, {"ilink_user_id", user_id}};
    for (const auto& [key, value] : entries) {
      if (!first && value.empty()) continue;
      TRY(settings::write_scope(store.path(), conn, resolved->uuid, target, key, value, definitions,
                                resolved->enabled));
    }
    return target;
  });
}

}  // namespace tovira_app_server::channels::wechat
