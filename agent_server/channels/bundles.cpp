// The five built-in channel plugins, what each is in the database now, and their
// connections. Free functions over a connection the caller opened; none commits.
#include <algorithm>
#include <mutex>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }

// Fixed for ever: stored plugins, connections, bindings and settings rows refer to them.
constexpr std::string_view kDingtalkUuid = "6ac61a83-57bf-5ce7-adcf-54e1b23bd297";
constexpr std::string_view kFeishuUuid = "ef451415-74c9-5a8d-9d1a-5d87bcc77ba2";
constexpr std::string_view kTelegramUuid = "80808dec-2b27-57b8-8c69-6708ea3f2298";
constexpr std::string_view kWechatUuid = "feced305-eec4-50d8-8149-dd6cc5172a85";
constexpr std::string_view kWecomUuid = "fd68bfc4-a9ae-5310-a739-d5fa0ba84818";

// Manifests are parsed strictly when BUNDLES() is first called, and one that does not parse ends
// the process. The id must stay as it is too, since resolve also finds an installed row by it, and
// the first channel's id is what bindings are checked against.
constexpr std::string_view kDingtalk = R"({"schema_version":1,"id":"tovira.dingtalk","name":"钉钉","version":"0.1.0",
"description":"通过 Stream 模式收发钉钉机器人的文本消息。","author":"tovira",
"permissions":["network.access","channel.receive","channel.send","secrets.read"],
"config":{"client_id":{"type":"string","required":true,"description":"钉钉应用的 Client ID（AppKey）"},
"client_secret":{"type":"string","required":true,"description":"钉钉应用的 Client Secret（AppSecret）","secret":true}},
"contributes":{"channels":[{"id":"dingtalk","provider":"builtin:dingtalk","display_name":"钉钉"}]}})";

constexpr std::string_view kFeishu = R"({"schema_version":1,"id":"tovira.feishu","name":"飞书","version":"0.1.0",
"description":"通过长连接收发飞书自建应用机器人的文本消息。","author":"tovira",
"permissions":["network.access","channel.receive","channel.send","secrets.read"],
"config":{"app_id":{"type":"string","required":true,"description":"飞书应用的 App ID"},
"app_secret":{"type":"string","required":true,"description":"飞书应用的 App Secret","secret":true}},
"contributes":{"channels":[{"id":"feishu","provider":"builtin:feishu","display_name":"飞书"}]}})";

constexpr std::string_view kTelegram =
    R"({"schema_version":1,"id":"tovira.telegram","name":"Telegram","version":"0.1.0",
"description":"通过 Bot API 长轮询收发 Telegram 机器人的文本消息。","author":"tovira",
"permissions":["network.access","channel.receive","channel.send","secrets.read"],
"config":{"bot_token":{"type":"string","required":true,"description":"从 BotFather 获取的机器人 Token","secret":true}},
"contributes":{"channels":[{"id":"telegram","provider":"builtin:telegram","display_name":"Telegram"}]}})";

constexpr std::string_view kWechat = R"({"schema_version":1,"id":"tovira.wechat","name":"微信","version":"0.1.0",
"description":"通过 iLink 中继接入个人微信：扫码登录后，私聊消息会触发一次助手回答。中继为第三方服务，可用性与账号风险由使用者自行承担。","author":"tovira",
"permissions":["network.access","channel.receive","channel.send","secrets.read","filesystem.write"],
"config":{"bot_token":{"type":"string","required":true,"secret":true,"description":"扫码登录后获得，仅保存在本机数据库"},
"ilink_bot_id":{"type":"string","required":true,"description":"扫码登录后获得的 bot id"},
"base_url":{"type":"string","description":"中继地址，留空使用默认值"},
"ilink_user_id":{"type":"string","description":"扫码登录后获得的用户 id"}},
"contributes":{"channels":[{"id":"wechat","provider":"builtin:wechat","display_name":"微信"}]}})";

constexpr std::string_view kWecom = R"({"schema_version":1,"id":"tovira.wecom","name":"企业微信","version":"0.1.0",
"description":"接入企业微信智能机器人：群聊或单聊里的消息会触发一次助手回答，回复以流式返回。","author":"tovira",
"permissions":["network.access","channel.receive","channel.send","secrets.read","filesystem.write"],
"config":{"bot_id":{"type":"string","required":true,"description":"企业微信智能机器人的 bot_id"},
"bot_secret":{"type":"string","required":true,"secret":true,"description":"机器人密钥，仅保存在本机数据库"}},
"contributes":{"channels":[{"id":"wecom","provider":"builtin:wecom","display_name":"企业微信"}]}})";

// A missing member gives an empty text, so callers cannot tell it from one that is present but
// empty; persist_plugin reads its optional members itself for that reason.
std::string manifest_text(const Json& manifest, std::string_view key) {
  auto v = json::get_str(manifest, key);
  return v ? std::string(*v) : std::string();
}

}  // namespace

// The text is built into the program, so a failure to parse it is no runtime condition a caller
// could handle, and the process stops instead of running with a channel missing.
Bundle::Bundle(std::string_view uuid, std::string_view manifest_text) : uuid_(uuid) {
  auto parsed = json::parse_strict(manifest_text);
  if (!parsed) tovira::platform::fatal("a built-in channel manifest does not parse");
  manifest_ = std::make_unique<Json>(std::move(*parsed));
}

Bundle::~Bundle() = default;

std::string Bundle::name() const { return manifest_text(*manifest_, "name"); }
std::string Bundle::plugin_id() const { return manifest_text(*manifest_, "id"); }

// Only the first entry of contributes.channels counts; for the Feishu manifest that gives
// "feishu". A manifest without a usable list gives an empty text.
std::string Bundle::channel() const {
  const Json* contributes = json::get(*manifest_, "contributes");
  const Json* list = contributes ? json::get(*contributes, "channels") : nullptr;
  if (!list || !list->is_array() || list->empty()) return {};
  return manifest_text(list->front(), "id");
}

// Built once, on the first call, and alive until the process ends, which is why a ResolvedPlugin
// can carry a plain pointer to its bundle without owning it.
const std::vector<const Bundle*>& BUNDLES() {
  static const std::vector<const Bundle*> bundles = [] {
    static const Bundle dingtalk(kDingtalkUuid, kDingtalk), feishu(kFeishuUuid, kFeishu),
        telegram(kTelegramUuid, kTelegram), wechat(kWechatUuid, kWechat), wecom(kWecomUuid, kWecom);
    return std::vector<const Bundle*>{&dingtalk, &feishu, &telegram, &wechat, &wecom};
  }();
  return bundles;
}

std::string now() { return plugin_configs::now_text(); }

namespace {

// Lets the readers below treat a database that does not have the table yet as empty; without this
// test, preparing their query would fail and look like a store error.
Result<bool> table_exists(Connection& conn, std::string_view name) {
  // Found in the connection's schema, the table is there; not found, the file says.
  if (conn.has_table(name)) return true;
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)");
  if (!st || !st->bind(1, name)) return store_error();
  auto row = st->step();
  if (!row || !*row) return store_error();
  return st->i64(0) != 0;
}

}  // namespace

// Starts from the bundle as it ships, not installed and not enabled, and returns just that when
// there is no connection, table or row. A row found replaces the uuid with its own, so connections
// and bindings are looked up under the uuid they were stored with.
Result<ResolvedPlugin> resolve(Connection* conn, const Bundle& bundle) {
  ResolvedPlugin out{std::string(bundle.uuid()), &bundle, false, false};
  if (!conn) return out;
  if (!TRY(table_exists(*conn, "plugins"))) return out;
  // A row may match by uuid or only by plugin id. The bundle's own uuid wins, then the lowest row
  // id: with row 3 matching by plugin id and row 7 by uuid, row 7 is taken.
  auto st = conn->prepare(
      "SELECT uuid, enabled FROM plugins WHERE source='builtin' AND (uuid=?1 OR plugin_id=?2)\n"
      " ORDER BY CASE uuid WHEN ?1 THEN 0 ELSE 1 END, id LIMIT 1");
  if (!st || !st->bind_all(bundle.uuid(), bundle.plugin_id())) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  if (!*row) return out;
  auto uuid = st->get_text(0);
  if (!uuid) return store_error();
  out.uuid = std::move(*uuid);
  out.enabled = st->i64(1) != 0;
  out.installed = true;
  return out;
}

// Goes from a uuid back to its bundle, with or without a database; without one only the built-in
// uuids are found. A built-in plugin that is not installed is still returned, with installed
// false, so callers that need it installed or enabled must look at those flags.
Result<std::optional<ResolvedPlugin>> lookup(Connection* conn, std::string_view plugin_uuid) {
  // Only a bundle of that uuid, or of the plugin id its installed row names, can resolve to
  // it: the others are passed over unread (every chat message looks its bot's plugin up).
  std::vector<std::string> installed_ids;
  if (conn && TRY(table_exists(*conn, "plugins"))) {
    auto st = conn->prepare("SELECT plugin_id FROM plugins WHERE source='builtin' AND uuid=?1");
    if (!st || !st->bind(1, plugin_uuid)) return store_error();
    for (;;) {
      auto row = st->step();
      if (!row) return store_error();
      if (!*row) break;
      auto id = st->get_opt_text(0);
      if (!id) return store_error();
      if (*id) installed_ids.push_back(std::move(**id));
    }
  }
  for (const Bundle* bundle : BUNDLES()) {
    if (bundle->uuid() != plugin_uuid &&
        std::find(installed_ids.begin(), installed_ids.end(), bundle->plugin_id()) == installed_ids.end())
      continue;
    auto resolved = TRY(resolve(conn, *bundle));
    // Passing the filter is not enough, because resolve may settle on another uuid. If a bundle of
    // uuid A is stored under uuid B by its plugin id, asking for B finds it, while asking for A
    // resolves to B and gives nothing.
    if (resolved.uuid == plugin_uuid) return resolved;
  }
  return std::nullopt;
}

// Relies on the column order uuid, name, plugin_uuid; a query whose rows are read through here
// must select them in that order.
Result<Account> read_account(const sqlite::Statement& row) {
  auto uuid = row.get_text(0);
  auto name = row.get_text(1);
  auto plugin = row.get_text(2);
  if (!uuid || !name || !plugin) return store_error();
  return Account{std::move(*uuid), std::move(*name), std::move(*plugin)};
}

// No table and no such row both give no value; only a failing read is an error. The plugin is not
// checked here, which is what account_for adds.
Result<std::optional<Account>> account(Connection& conn, std::string_view connection_uuid) {
  if (!TRY(table_exists(conn, "channel_connections"))) return std::nullopt;
  auto st = conn.prepare("SELECT uuid,name,plugin_uuid FROM channel_connections WHERE uuid=?1");
  if (!st || !st->bind(1, connection_uuid)) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  if (!*row) return std::nullopt;
  return TRY(read_account(*st));
}

// Ordered by row id, so the list does not reshuffle when a connection is renamed or otherwise
// updated.
Result<std::vector<Account>> accounts(Connection& conn, std::string_view plugin_uuid) {
  std::vector<Account> out;
  if (!TRY(table_exists(conn, "channel_connections"))) return out;
  auto st = conn.prepare("SELECT uuid,name,plugin_uuid FROM channel_connections WHERE plugin_uuid=?1 ORDER BY id");
  if (!st || !st->bind(1, plugin_uuid)) return store_error();
  while (true) {
    auto row = st->step();
    if (!row) return store_error();
    if (!*row) break;
    out.push_back(TRY(read_account(*st)));
  }
  return out;
}

// A connection of another plugin is reported exactly like one that does not exist, so a request
// cannot pair one plugin with another's connection, and the answer does not reveal that it is
// there.
Result<Account> account_for(Connection& conn, const ResolvedPlugin& plugin, std::string_view connection_uuid) {
  auto found = TRY(account(conn, connection_uuid));
  if (!found || found->plugin_uuid != plugin.uuid) return std::unexpected(std::string(texts::kNotFound));
  return std::move(*found);
}

// The encoding is checked before decoding, because the limit counts code points and not bytes: 200
// Chinese characters pass although they take 600 bytes, and 201 letters do not.
Result<void> validate_name(std::string_view name) {
  auto bad = [] { return std::unexpected(std::string(texts::kBadName)); };
  if (name.empty() || !text::valid_utf8(name)) return bad();
  std::u32string chars = text::decode(name);
  if (chars.size() > 200) return bad();
  for (char32_t c : chars)
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return bad();
  return {};
}

// Stores the name as given, so validate_name has to come first. The plugin is not looked up
// either; persist_plugin is what gives it a row.
Result<Account> create_account(Connection& conn, std::string_view plugin_uuid, std::string_view name) {
  std::string uuid = "k" + tovira::platform::crypto::uuid_v4_simple();
  std::string at = now();
  if (!conn.execute(
          "INSERT INTO channel_connections(uuid,plugin_uuid,name,created_at,updated_at) VALUES (?1,?2,?3,?4,?4)", uuid,
          plugin_uuid, name, at))
    return store_error();
  return Account{std::move(uuid), std::string(name), std::string(plugin_uuid)};
}

// Gives a built-in plugin its row the first time one is needed and does nothing when it was
// installed already. The row starts disabled, so read_route finds no route through it until the
// plugin is enabled. The caller's `plugin` keeps installed false; resolve it again before relying
// on that flag.
Result<void> persist_plugin(const Path& database, Connection& conn, const ResolvedPlugin& plugin) {
  if (plugin.installed) return {};
  const Json& manifest = plugin.bundle->manifest();
  // The path is derived from where the database lies: /data/app.db and the id tovira.feishu give
  // /data/plugins/builtin-tovira.feishu. It is only recorded here; no directory is created.
  Path dir = Path(database).replace_filename("plugins") / ("builtin-" + plugin.bundle->plugin_id());
  std::string dir_text = dir.string();
  // The path goes into a text column and may hold bytes that are not UTF-8, so it is refused
  // before anything is written.
  if (!text::valid_utf8(dir_text)) return store_error();
  // A member the manifest lacks is passed on as no value, not as an empty text.
  auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    auto v = json::get_str(manifest, key);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  std::string at = now();
  if (!conn.execute("INSERT INTO plugins(uuid,plugin_id,source,name,description,version,install_dir,manifest,enabled,"
                    "created_at,updated_at) VALUES (?1,?2,'builtin',?3,?4,?5,?6,?7,0,?8,?8)",
                    plugin.uuid, plugin.bundle->plugin_id(), plugin.bundle->name(), optional_text("description"),
                    optional_text("version"), dir_text, json::dump(manifest), at))
    return store_error();
  return {};
}

// Removes the suffix as often as it ends the name, then trims what is left, so a name carrying it
// twice loses both. The suffix must not be empty, or the loop would never end.
std::string base_name(const Bundle& bundle) {
  std::string name = bundle.name();
  std::string_view suffix = texts::kConnectorSuffix;
  while (std::string_view(name).ends_with(suffix)) name.resize(name.size() - suffix.size());
  return std::string(text::trim(name));
}

// The number follows from the count alone: with two connections present and the base name "A" it
// gives "A 3".
std::string default_name(const Bundle& bundle, std::size_t existing) {
  return text::fill("{} {}", {base_name(bundle), std::to_string(existing + 1)});
}

}  // namespace tovira_app_server::channels
