// A channel store in a temporary home with the WeChat plugin, the sign-in that puts a relay
// account on a connection, and the chat approval the page would give.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/transport/bot.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/temp_home.hpp"

namespace wechat_test {

namespace ch = tovira_app_server::channels;
namespace wx = tovira_app_server::channels::wechat;
namespace sqlite = tovira::platform::sqlite;
using Json = tovira::platform::json::Json;

inline const ch::Bundle& wechat_bundle() {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == "wechat") return *b;
  std::abort();
}

// A fresh admission of an empty waiting room, for a batch taken in by hand.
inline ch::delivery::Admission& fresh_admission() {
  static ch::delivery::WaitingRoom room({});
  static std::optional<ch::delivery::Admission> admission;
  admission.emplace(room.admission());
  return *admission;
}

struct ChannelHome {
  tovira::testing::TempHome home;
  ch::Store store{home / ".tovira/tovira.db"};

  std::string plugin() const { return std::string(wechat_bundle().uuid()); }

  // Signs the account in (as a confirmed scan would) and enables the plugin.
  std::string sign_in(const std::string& bot_id, const std::string& token, const std::string& connection = "") {
    wx::StatusResponse reply{"confirmed", bot_id, token, "", "user@im.wechat"};
    auto saved = wx::save_login(store, plugin(), connection, reply, wx::kDefaultRelaySuffix);
    EXPECT_TRUE(saved) << saved.error();
    auto on = store.toggle(plugin(), true);
    EXPECT_TRUE(on) << on.error();
    return saved.value_or("");
  }

  wx::transport::Bot bot(const std::string& connection) {
    auto conn = store.open(false);
    auto loaded = wx::transport::Bot::load(store, **conn, connection);
    EXPECT_TRUE(loaded && *loaded);
    return **loaded;
  }

  sqlite::Connection db() { return std::move(*sqlite::Connection::open(store.path(), sqlite::Open::ReadWrite)); }

  int64_t count(const std::string& sql) {
    auto conn = db();
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st && *st->step()) << sql;
    return st->i64(0);
  }

  // The page's approval of a chat seen on the connection, with a provider and a model.
  void approve(const std::string& chat) {
    auto conn = db();
    auto done = conn.execute(
        "UPDATE channel_bindings SET allowed=1,provider_id=1,model_name='scripted' WHERE external_key=?1", chat);
    ASSERT_TRUE(done && *done == 1) << chat;
  }
  void revoke(const std::string& chat) {
    auto conn = db();
    ASSERT_TRUE(conn.execute("UPDATE channel_bindings SET allowed=0 WHERE external_key=?1", chat));
  }
};

}  // namespace wechat_test
