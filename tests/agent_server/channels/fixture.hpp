// A runtime with a channel store over its application database, a model provider answered
// by the scripted model server, and helpers that configure the channel tables as the page
// would leave them: the kind's plugin enabled, connections with their bot setting, approved
// chats; and (`KindChannels`) the channel runner serving one kind against its stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "tests/agent_server/channels/chat_service.hpp"
#include "tests/support/channel_kinds.hpp"
#include "tests/support/runtime_harness.hpp"
#include "platform/result/result.hpp"

namespace channel_test {

namespace sqlite = tovira::platform::sqlite;

// Polls `pred` every 10 ms until it holds or `timeout` has passed; whether it holds at the end.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + timeout; !pred() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// Whether `text` is the template `filled` ("{}" where a value goes) with `value` in it, or,
// with no value given, with any value of digits, letters and "-_" in it.
inline bool fills(std::string_view filled, std::string_view text, std::string_view value = {}) {
  auto at = filled.find("{}");
  if (at == std::string_view::npos) return text == filled;
  std::string_view before = filled.substr(0, at), after = filled.substr(at + 2);
  if (text.size() <= before.size() + after.size() || !text.starts_with(before) || !text.ends_with(after)) return false;
  std::string_view in = text.substr(before.size(), text.size() - before.size() - after.size());
  if (!value.empty()) return in == value;
  return std::all_of(in.begin(), in.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// The note a kind's worker shows on a message it stepped past: its template and, where
// known, what stands for its "{}" (empty: any id).
struct KindNote {
  std::string_view kind;
  std::string_view note;
  std::string_view filled;
};

inline const ch::Bundle& bundle(std::string_view channel) {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == channel) return *b;
  std::abort();
}

// Another connection's write transaction on the database at `path` (made when missing), held
// until dropped.
inline std::optional<sqlite::Connection> hold(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  auto holder = sqlite::Connection::open(
      path, std::filesystem::exists(path) ? sqlite::Open::ReadWrite : sqlite::Open::ReadWriteCreate);
  EXPECT_TRUE(holder);
  if (!holder) return std::nullopt;
  EXPECT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  return std::move(*holder);
}

class Channels {
 public:
  explicit Channels(std::vector<tovira_app_server::runtime::ChannelSupervisor> supervisors = {}) {
    auto& rt = t.runtime();
    auto with = Runtime(rt).builder().with_attachment_root(t.h.temp().path() / "attachments").with_desktop_channels();
    EXPECT_FALSE(with.failure) << *with.failure;
    rt = std::move(with.runtime).builder().with_channel_supervisors(std::move(supervisors));
    EXPECT_TRUE(rt.stores().channels());
  }

  const ch::Store& store() { return *t.runtime().stores().channels(); }
  Runtime& runtime() { return t.runtime(); }
  std::filesystem::path database() { return *t.runtime().database(); }

  void sql(const std::string& statement) {
    auto conn = sqlite::Connection::open(database(), sqlite::Open::ReadWrite);
    ASSERT_TRUE(conn);
    auto done = conn->exec(statement);
    ASSERT_TRUE(done) << done.error().message << ": " << statement;
  }

  int64_t provider() {
    Json created = Json::parse(t.h.send(Json({{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "provider/create"},
                                              {"params",
                                               {{"name", "chat"},
                                                {"type", "openai-compatible"},
                                                {"baseUrl", t.models.base_url() + "/v1"},
                                                {"apiProtocol", "chat-completions"},
                                                {"apiKey", "sk-chat"}}}})
                                            .dump()));
    EXPECT_TRUE(created.contains("result")) << created.dump();
    return created["result"].value("id", int64_t(0));
  }

  // The kind's plugin installed and switched on.
  void enable(std::string_view channel = kChannel) {
    auto done = store().write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
      auto plugin = TRY(ch::resolve(&conn, bundle(channel)));
      TRY(ch::persist_plugin(database(), conn, plugin));
      if (!conn.execute("UPDATE plugins SET enabled=1 WHERE uuid=?1", plugin.uuid))
        return std::unexpected(std::string("update"));
      return true;
    });
    ASSERT_TRUE(done) << done.error();
  }
  void disable(std::string_view channel = kChannel) {
    sql("UPDATE plugins SET enabled=0 WHERE uuid='" + std::string(bundle(channel).uuid()) + "'");
  }

  // A connection of the kind whose bot is `bot_id`.
  ch::Account connection(const std::string& name, const std::string& bot_id, std::string_view channel = kChannel) {
    auto made = store().write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
      auto account = TRY(ch::create_account(conn, bundle(channel).uuid(), name));
      if (!conn.execute("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret) "
                        "VALUES (?1,?2,'bot_id',?3,0)",
                        account.plugin_uuid, account.uuid, bot_id))
        return std::unexpected(std::string("insert"));
      return account;
    });
    EXPECT_TRUE(made) << made.error();
    return *made;
  }

  // The chat recorded on the connection and approved with the provider and a model.
  void approve(const ch::Account& account, const std::string& chat, int64_t provider_id,
               const std::string& policy = "never", std::string_view channel = kChannel) {
    auto done = store().write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
      TRY(ch::bindings::observe_binding(conn, account.plugin_uuid, channel, account.uuid, chat, "Alice"));
      if (!conn.execute("UPDATE channel_bindings SET allowed=1,provider_id=?1,model_name='m',approval_policy=?2 "
                        "WHERE connection_id=?3 AND external_key=?4",
                        provider_id, policy, account.uuid, chat))
        return std::unexpected(std::string("update"));
      return true;
    });
    ASSERT_TRUE(done) << done.error();
  }

  // The first column of the first row `query` gives, as text ("<none>" without a row).
  std::string sql_text(const std::string& query) {
    auto conn = sqlite::Connection::open(database(), sqlite::Open::ReadOnly);
    auto st = conn->prepare(query);
    if (!st) return "<error>";
    auto row = st->step();
    return row && *row ? st->text(0) : std::string("<none>");
  }

  // Whether `kind`'s transport keeps a receipt of message `id` (it took the message in);
  // false for a kind that keeps none.
  bool has_receipt(const tovira::testing::ChatKind& kind, const std::string& id) {
    auto platform_id = kind.receipt_id(id);
    if (!platform_id) return false;
    auto conn = sqlite::Connection::open(database(), sqlite::Open::ReadOnly);
    if (!conn) return false;
    auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_receipts WHERE event_key=?1");
    if (!st || !st->bind(1, ch::stream_inbox::digest(*platform_id))) return false;
    auto row = st->step();
    return row && *row && st->i64(0) > 0;
  }

  std::string thread_of(const std::string& chat) {
    auto conn = sqlite::Connection::open(database(), sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT COALESCE(thread_uuid,'') FROM channel_bindings WHERE external_key=?1");
    (void)st->bind(1, chat);
    auto row = st->step();
    return row && *row ? st->text(0) : std::string("<none>");
  }

  // The chat's route as read now, whatever the kind.
  ch::bindings::Route route_of(const ch::Account& account, const std::string& chat, std::string_view channel) {
    auto read = store().begin_read();
    EXPECT_TRUE(read && *read);
    auto r = ch::bindings::read_route((*read)->conn(), account.plugin_uuid, channel, account.uuid, chat);
    EXPECT_TRUE(r && *r);
    return **r;
  }

  ChatBot bot(const ch::Account& account, const std::string& bot_id) {
    return ChatBot{account.plugin_uuid, account.uuid, account.name, bot_id};
  }

  runtime_test::Harness t;
};

// The application started again over the home of `c`, serving `supervisor` as the first run
// did, and stopped as the desktop stops it when it goes.
struct NextRun {
  NextRun(Channels& c, tovira_app_server::runtime::ChannelSupervisor supervisor) {
    auto made = Runtime::create(c.t.h.agent_home(), c.database())
                    .builder()
                    .with_executor(c.t.executor_)
                    .with_attachment_root(c.t.h.temp().path() / "attachments")
                    .with_desktop_channels();
    EXPECT_FALSE(made.failure) << *made.failure;
    rt = std::move(made.runtime).builder().with_channel_supervisors({std::move(supervisor)});
    runner = c.t.executor_.spawn(ChannelSide::run_desktop_channels(rt, {}));
  }
  ~NextRun() {
    rt.turns().interrupt_all();
    eventually([&] { return runner.finished(); });
  }

  Runtime rt = Runtime::create("", std::nullopt);
  async::TaskHandle runner;
};

// The channel runner serving one kind against its platform stand-in: the kind's connection
// configured as the page would, a provider to approve chats with, and the runner stopped
// when the fixture goes.
struct KindChannels : Channels {
  explicit KindChannels(std::unique_ptr<tovira::testing::ChatKind> k)
      : Channels({k->supervisor()}), kind(std::move(k)) {
    connection = kind->configure(store());
    EXPECT_FALSE(connection.empty());
    provider_id = provider();
    runner = t.executor_.spawn(ChannelSide::run_desktop_channels(runtime(), t.sink()));
  }
  ~KindChannels() {
    runtime().turns().interrupt_all();
    for (int i = 0; i < 1000 && !runner.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The chat as the page lists it, once the bot has recorded it.
  std::optional<Json> listed(const std::string& key) {
    auto view = ch::bindings::view(store());
    if (!view) return std::nullopt;
    for (const auto& b : (*view)["bindings"])
      if (b["externalKey"] == key) return b;
    return std::nullopt;
  }
  // The page approves the chat with the provider and the model "m" (a group for the named
  // senders only).
  tovira::platform::Result<Json> approve_chat(const std::string& key, const std::string& policy,
                                              const std::vector<std::string>& senders = {}) {
    Json params = {{"pluginUuid", std::string(bundle(kind->channel()).uuid())},
                   {"channelId", std::string(kind->channel())},
                   {"connectionId", connection},
                   {"externalKey", key},
                   {"providerId", provider_id},
                   {"model", "m"},
                   {"approvalPolicy", policy}};
    if (!senders.empty()) {
      params["allowedSenders"] = Json::array();
      for (const auto& s : senders) params["allowedSenders"].push_back(kind->sender_id(s));
    }
    return ch::bindings::update(store(), params, true);
  }
  // Messages taken in and not yet done with.
  std::string pending() { return sql_text("SELECT COUNT(*) FROM kesh_channel_pending"); }
  // `who`'s first message (`id`) records the direct chat; the chat is then approved.
  void approved(const std::string& who = "alice", const std::string& id = "1") {
    ASSERT_TRUE(eventually([&] { return kind->ready(); }));
    const std::string chat = kind->chat_key(who, false);
    kind->send(tovira::testing::ChatMessage{id, who, who, "hello", false});
    ASSERT_TRUE(eventually([&] { return listed(chat).has_value(); }));
    auto done = approve_chat(chat, "never");
    ASSERT_TRUE(done) << done.error();
  }

  std::unique_ptr<tovira::testing::ChatKind> kind;
  std::string connection;
  int64_t provider_id = 0;
  async::TaskHandle runner;
};

}  // namespace channel_test
