/*
 * Turns a model reference into the address, protocol, capabilities and credential for one model. A
 * reference with a providerId of at least 1 goes through a cache shared by the process; a miss
 * reads the provider's row once and takes the ChatGPT, Copilot or general path. Other references
 * count as inline and get their key from the environment. Role models use the same entry point and
 * are filtered afterwards, while the sub-agent list is built from the views that list returns.
 * Failures travel as texts in the error side of Result.
 */
#include "agent_server/providers/resolve.hpp"

#include <cstdlib>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/chatgpt.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::providers {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using Path = std::filesystem::path;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }
std::unexpected<std::string> failure_id(const char* message, int64_t id) {
  return std::unexpected(fill(message, std::to_string(id)));
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

// Refuses to hand out a key that the model client would send in clear text off this machine.
Result<void> check_transport(std::string_view endpoint, const std::optional<std::string>& key, bool local) {
  // With no key there is nothing to expose, so the endpoint is not even parsed and plain http
  // passes.
  if (!key || key->empty()) return {};
  auto url = parse_endpoint(endpoint);
  if (url && !credential_transport_allowed(*url, local)) return failure(texts::kPlainHttpKey);
  return {};
}

Result<ResolvedModel> resolve_inline(const Json& reference, ResolveOptions options) {
  ResolvedModel model;
  model.spec = reference;
  // A variable that is not valid UTF-8 is treated as unset: the model resolves without a key
  // instead of failing.
  if (!options.model_written)
    if (const char* key = std::getenv(kInlineKeyVariable); key && text::valid_utf8(key)) model.key = key;
  // Must follow the key lookup, since the check depends on whether a key was found. Trimming
  // serves the check alone; the spec keeps baseUrl as written.
  if (auto base = json::get_str(reference, "baseUrl")) TRY(check_transport(text::trim(*base), model.key, false));
  return model;
}

// The key handed on is not a token but a small JSON text naming the database and the provider,
// such as {"database":"/data/app.db","providerId":3}. The account is decoded here just to see that
// both tokens are present.
Result<ResolvedModel> resolve_chatgpt(const Path& database, const Provider& p, Json spec) {
  auto account = TRY(chatgpt::decode_account(database, p.api_key));
  if (account.access_token.empty() || account.refresh_token.empty()) return failure(texts::kConnectChatgpt);
  // These replace fields of the same name in the reference, and the row's own base_url is not
  // consulted.
  spec["baseUrl"] = "https://" + std::string(hosts::kOpenai) + "/v1";
  spec["apiProtocol"] = protocols::kResponses;
  spec["serviceProfile"] = types::kChatgptPlan;
  // The path is about to be put into JSON text, which must be UTF-8, while a file path may hold
  // other bytes.
  if (!text::valid_utf8(database.native())) return failure(texts::kReadFailed);
  Json reference = Json::object();
  reference["database"] = database.string();
  reference["providerId"] = p.id;
  ResolvedModel model;
  model.key = json::dump(reference);
  model.spec = std::move(spec);
  return model;
}

// The whole account travels inside the spec as copilotAccount and model.key stays unset. A spec
// made here therefore contains a credential and has to be kept as secret as a key.
Result<ResolvedModel> resolve_copilot(const Path& database, const Provider& p, Json spec) {
  std::string opened = TRY(credentials::open_credential(database, p.api_key));
  auto account = json::parse(opened);
  if (!account) return failure(texts::kConnectCopilot);
  spec["baseUrl"] = "https://" + std::string(hosts::kCopilotApi);
  spec["apiProtocol"] = protocols::kChat;
  spec["serviceProfile"] = types::kGithubCopilot;
  spec["copilotAccount"] = std::move(*account);
  ResolvedModel model;
  model.spec = std::move(spec);
  return model;
}

}  // namespace

namespace {

// What a stored reference resolved to, with what it was made of: the provider's row exactly
// as stored (every column's name, type and bytes) and the state of the key file that opened
// its credential. Nothing else goes into a resolution.
struct Resolution {
  ResolvedModel model;
  std::string row;
  std::string key_state;
};

// Used by both stored_row and resolve_stored. They have to select the same columns in the same
// order, or unchanged rows would not compare equal.
constexpr const char* kProviderRow = "SELECT * FROM providers WHERE id=?1";

// The length comes first so that neighbouring values cannot run together: "ab" and "c" give
// 2:ab1:c, "a" and "bc" give 1:a2:bc. Bare joining would make both "abc", and a changed row could
// look unchanged.
void put_sized(std::string& out, std::string_view bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
}

// The row the statement stands on, every column as stored.
std::string row_bytes(const tovira::platform::sqlite::Statement& st) {
  namespace sqlite = tovira::platform::sqlite;
  // A column becomes its sized name, a type letter and its sized value: an integer column "id"
  // holding 7 gives 2:idi1:7. The letter keeps the integer 7 apart from the text "7".
  std::string out;
  for (int i = 0, n = st.columns(); i < n; ++i) {
    put_sized(out, st.name(i));
    switch (st.type(i)) {
      case sqlite::Type::Null: out += 'n'; break;
      case sqlite::Type::Integer:
        out += 'i';
        put_sized(out, std::to_string(st.i64(i)));
        break;
      case sqlite::Type::Float: {
        double value = st.get_f64(i).value_or(0);
        out += 'f';
        // The raw bytes are taken because a decimal text could round two different values to the
        // same digits.
        put_sized(out, std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
        break;
      }
      case sqlite::Type::Text:
        out += 't';
        put_sized(out, st.text_view(i));
        break;
      case sqlite::Type::Blob:
        out += 'b';
        put_sized(out, st.blob(i));
        break;
    }
  }
  return out;
}

// The provider's row as stored now; none when it cannot be read or is gone.
std::optional<std::string> stored_row(const Path& database, int64_t id) {
  auto conn = open(database);
  // The cause of a failure is dropped here, because confirm only needs to know that the row could
  // not be matched.
  if (!conn) return std::nullopt;
  auto st = conn->prepare(kProviderRow);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return row_bytes(*st);
}

Result<Resolution> resolve_stored(const Path& database, const Json& reference, int64_t id);

}  // namespace

Result<ResolvedModel> resolve(const std::optional<Path>& database, const Json& reference, ResolveOptions options) {
  int64_t id = 0;
  if (const Json* given = json::get(reference, "providerId"))
    if (auto v = json::as_i64(*given)) id = *v;
  // A providerId that is missing, not readable as an integer or below 1 leaves id under 1 and
  // means an inline reference.
  if (id < 1) return resolve_inline(reference, options);
  if (!database) return failure(texts::kNoDatabase);
  // Every turn resolves its session's model: what a reference resolves to is kept until
  // something is committed to the database or the key that opens its credential changes.
  // Most commits to the database are not the provider's (a chat message commits several of
  // its own): after one, the kept resolution still holds when its row reads back byte for
  // byte as it was and the key file is as it was.
  static tovira::platform::sqlite::ReadCache<Resolution> kept(16);
  // The NUL separates path from reference, as a path cannot contain one. The whole reference
  // belongs in the key because it is copied into the spec; options is left out because only inline
  // references read it.
  std::string key = database->native();
  key += '\0';
  key += json::dump(reference);
  // Both states are read before resolving. If the key file or database changes meanwhile, the
  // result is filed under the older version and will not pass as current.
  std::string key_state = credentials::key_version(*database);
  std::string version = tovira::platform::sqlite::database_version(*database) + '\n' + key_state;
  auto confirm = [&](const Resolution& r) {
    // The key state is compared first, which spares opening the database when the key has changed.
    if (r.key_state != key_state) return false;
    auto now = stored_row(*database, id);
    return now && *now == r.row;
  };
  auto resolved = kept.get(key, version, confirm, [&]() -> Result<Resolution> {
    auto made = TRY(resolve_stored(*database, reference, id));
    made.key_state = key_state;
    return made;
  });
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return std::move(resolved->model);
}

namespace {

Result<Resolution> resolve_stored(const Path& database_path, const Json& reference, int64_t id) {
  const std::optional<Path> database(database_path);
  auto conn = TRY(open(*database));
  // The row is read once: what it resolves to and the bytes kept to recognise it again.
  auto st = conn.prepare(kProviderRow);
  if (!st || !st->bind(1, id)) return failure(texts::kReadFailed);
  auto stepped = st->step();
  if (!stepped) return failure(texts::kReadFailed);
  if (!*stepped) return failure_id(texts::kMissingProviderId, id);
  Resolution out;
  // Taken while the statement still stands on the row, so these bytes and the Provider below
  // describe the same state.
  out.row = row_bytes(*st);
  auto found = read_provider(*st);
  if (!found) return failure(texts::kReadFailed);
  // An unfinished SELECT would hold SQLite's read transaction open through the credential work
  // below.
  st->reset();
  const Provider& p = *found;
  // Moves out away, so it can be called only once; the paths below return straight after it.
  auto finish = [&out](Result<ResolvedModel> model) -> Result<Resolution> {
    if (!model) return std::unexpected(std::move(model).error());
    out.model = std::move(*model);
    return std::move(out);
  };
  // Comes before the subscription branches and before a credential is opened, so a disabled
  // provider of whatever type stops here.
  if (!p.enabled) return failure_id(texts::kDisabledId, id);
  if (p.type == types::kChatgptPlan) return finish(resolve_chatgpt(*database, p, reference));
  if (p.type == types::kGithubCopilot) return finish(resolve_copilot(*database, p, reference));

  std::string key = TRY(credentials::open_credential(*database, p.api_key));
  bool local = Provider::is_local(p.type);
  // Local providers and those for which uses_adc holds may go without a key. The credential is
  // opened for them too, so one that fails to open still ends the resolution.
  if (!local && !vertex::uses_adc(p.type) && blank(key)) return failure_id(texts::kNoKeyId, id);

  auto model_name = json::get_str(reference, "model");
  Json route = p.route(model_name ? *model_name : std::string_view(), key);
  auto routed = json::get_str(route, "apiProtocol");
  std::string protocol = routed ? std::string(*routed) : std::string(protocols::kChat);

  // The route is needed first because the default address depends on the protocol as well as on
  // the type.
  std::string endpoint(text::trim(p.base_url));
  if (endpoint.empty()) endpoint = p.default_endpoint(protocol);
  if (endpoint.empty()) return failure_id(texts::kNoEndpointId, id);
  TRY(mutations::validate_bailian(p.type, endpoint, key));

  ResolvedModel model;
  // A key of only whitespace stays unset; others are passed on untrimmed. The variable key is
  // moved from here and must not be read further down.
  if (!blank(key)) model.key = std::move(key);
  TRY(check_transport(endpoint, model.key, local));
  // The reference is copied first and then overwritten, so its own baseUrl or apiProtocol cannot
  // displace the provider's.
  model.spec = reference;
  model.spec["baseUrl"] = endpoint;
  model.spec["apiProtocol"] = protocol;
  model.spec["serviceProfile"] = p.profile();
  const Json* source = json::get(route, "source");
  model.spec["protocolSource"] = source ? *source : Json();
  const Json* caps = json::get(route, "capabilities");
  model.spec["capabilities"] = caps ? *caps : Json();
  model.local = local;
  return finish(std::move(model));
}

}  // namespace

std::optional<RoleModel> RoleModel::configured(const Json& value) {
  const Json* id = json::get(value, "providerId");
  auto provider = id ? json::as_i64(*id) : std::nullopt;
  if (!provider || *provider < 1) return std::nullopt;
  auto name = json::get_str(value, "model");
  if (!name) return std::nullopt;
  std::string_view trimmed = text::trim(*name);
  // The limit applies after trimming: 512 bytes followed by a space are accepted, 513 bytes
  // without padding are not.
  if (trimmed.empty() || trimmed.size() > 512) return std::nullopt;
  return RoleModel{*provider, std::string(trimmed)};
}

Result<ResolvedModel> RoleModel::resolve(const std::optional<Path>& database) const {
  Json reference = Json::object();
  reference["providerId"] = provider_id;
  reference["model"] = model;
  auto resolved = TRY(providers::resolve(database, reference));
  auto profile = json::get_str(resolved.spec, "serviceProfile");
  // The refusal comes after resolution, so a subscription provider whose account is not connected
  // reports that error instead.
  if (profile && (*profile == types::kGithubCopilot || *profile == types::kChatgptPlan))
    return failure(texts::kSubscriptionChatOnly);
  return resolved;
}

Result<Json> collaborator_models(const std::optional<Path>& database) {
  Json out = Json::array();
  // No database means nothing to offer, which is an empty list here and not an error as in
  // resolve.
  if (!database) return out;
  auto views = TRY(list(database));
  for (const Json& view : views) {
    auto flag = [&](std::string_view key) {
      const Json* v = json::get(view, key);
      return v && json::as_bool(*v).value_or(false);
    };
    auto text_of = [&](std::string_view key) {
      auto s = json::get_str(view, key);
      return s ? std::string(text::trim(*s)) : std::string();
    };
    if (!flag("enabled") || !(flag("apiKeySet") || flag("apiKeyOptional"))) continue;
    if (text_of("baseUrl").empty() && text_of("defaultBaseUrl").empty()) continue;
    const Json* routes = json::get(view, "modelRoutes");
    const Json* models = json::get(view, "models");
    if (!routes || !models || !models->is_array()) continue;
    for (const Json& entry : *models) {
      if (!entry.is_string()) continue;
      auto parsed = mutations::split_model(entry.get_ref<const std::string&>());
      if (parsed.name.empty()) continue;
      const Json* route = json::get(*routes, parsed.name);
      const Json* caps = route ? json::get(*route, "capabilities") : nullptr;
      auto tools = caps ? json::get_str(*caps, "tools") : std::nullopt;
      // Only a definite "unsupported" drops the model; unknown tool support passes.
      if (tools && *tools == "unsupported") continue;
      // An entry marked tts but not vision is left out unless its route says tools are
      // "supported"; with the vision mark as well it stays.
      bool media_only = (parsed.stt || parsed.tts || parsed.image) && !parsed.vision;
      if (media_only && !(tools && *tools == "supported")) continue;
      Json item = Json::object();
      item["providerId"] = *json::get(view, "id");
      item["model"] = parsed.name;
      item["contextWindow"] = parsed.context_window;
      const Json* efforts = caps ? json::get(*caps, "reasoningEfforts") : nullptr;
      // Null tells the reader that nothing is known, as distinct from a stated value.
      item["reasoningEfforts"] = efforts ? *efforts : Json();
      const Json* vision = caps ? json::get(*caps, "vision") : nullptr;
      item["vision"] = vision ? *vision : Json();
      out.push_back(std::move(item));
    }
  }
  return out;
}

Result<Json> copilot_account(const Path& database, int64_t provider_id) {
  auto conn = TRY(open(database));
  // Reads the row on each call instead of using the kept resolutions, so the account is the one
  // stored now. A provider of another type is reported like a missing one.
  auto found = find(conn, provider_id);
  if (!found) return failure(texts::kReadFailed);
  if (!*found || (*found)->type != types::kGithubCopilot) return failure(texts::kCopilotMissing);
  std::string opened = TRY(credentials::open_credential(database, (*found)->api_key));
  auto account = json::parse(opened);
  if (!account) return failure(texts::kCopilotUnauthorized);
  return std::move(*account);
}

}  // namespace tovira_app_server::providers
