// The one delivery road, driven directly over a real channel store: a message answered and
// sent piece by piece with its row kept up to date, and every way a run can end early (a stop
// before a piece, a stop during one, a kill after a mark, a revoked chat, a platform that
// can no longer take the reply) leaving a row the next run resumes from correctly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/rows.hpp"
#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "platform/async/runtime.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "tests/support/channel_kinds.hpp"
#include "tests/support/scripted_agent.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace ch = tovira_app_server::channels;
namespace delivery = tovira_app_server::channels::delivery;
namespace async = tovira::platform::async;
namespace sqlite = tovira::platform::sqlite;
using Json = tovira::platform::json::Json;
using tovira::platform::text::fill;

// A platform stand-in: pieces of one character each, a chat that shows what was sent, and
// the hooks a case needs.
class Courier final : public delivery::Courier {
 public:
  explicit Courier(bool repeat_safe) : repeat_safe_(repeat_safe) {}

  tovira::platform::Result<std::optional<ch::bindings::Route>> route(const delivery::Pending&) override {
    std::lock_guard lock(mutex);
    if (!routed) return std::nullopt;
    return held;
  }
  std::vector<std::string> cut(std::string_view answer) const override {
    std::vector<std::string> out;
    for (char c : answer) out.emplace_back(1, c);
    return out;
  }
  bool repeat_safe() const override { return repeat_safe_; }
  std::optional<std::string> expired(const delivery::Pending&) const override { return expiry; }
  async::Task<tovira::platform::Result<void>> send(const delivery::Pending&, std::size_t index,
                                                   const std::string& piece) override {
    if (on_send) on_send(index);
    {
      std::lock_guard lock(mutex);
      if (fail_at == index) co_return std::unexpected(std::string("refused"));
      chat.push_back(piece);
    }
    co_return tovira::platform::Result<void>();
  }
  void report(std::string_view error) override {
    std::lock_guard lock(mutex);
    reports.emplace_back(error);
  }

  std::mutex mutex;
  ch::bindings::Route held = [] {
    ch::bindings::Route r;
    r.thread_uuid = "c_session";
    r.provider_id = 1;
    r.model_name = "m";
    return r;
  }();
  bool routed = true;
  std::optional<std::string> expiry;
  std::optional<std::size_t> fail_at;
  std::function<void(std::size_t)> on_send;
  std::vector<std::string> chat;
  std::vector<std::string> reports;

 private:
  bool repeat_safe_;
};

struct DeliveryRoad : ::testing::Test {
  tovira::testing::TempHome temp;
  ch::Store store{temp / "tovira.db"};
  async::Runtime rt{2, 2};
  tovira::testing::ScriptedAgent agent{rt};
  delivery::Owner owner{"kconn", "telegram", "bot"};

  void SetUp() override {
    agent.set_script([](const std::string&) { return ch::Reply(std::optional<std::string>("abc")); });
  }

  delivery::Pending admitted(const std::string& key = "e1") {
    delivery::Pending p;
    p.event_key = key;
    p.chat_key = "42";
    p.text = "question";
    p.message = Json::object();
    delivery::WaitingRoom room({});
    auto admission = room.admission();
    auto kept = store.write([&](ch::Connection& conn) { return delivery::keep(conn, owner, p, admission); });
    EXPECT_TRUE(kept) << kept.error();
    return *kept;
  }
  // The row as a worker that starts finds it (connections are not checked here).
  std::optional<delivery::Pending> row() {
    auto conn = sqlite::Connection::open(store.path(), sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT id,pieces,delivered,sending FROM kesh_channel_pending");
    if (!st || !*st->step()) return std::nullopt;
    delivery::Pending p;
    p.id = st->i64(0);
    if (!st->is_null(1)) {
      p.pieces.emplace();
      for (const auto& piece : Json::parse(st->text(1))) p.pieces->push_back(piece);
    }
    p.delivered = static_cast<std::size_t>(st->i64(2));
    p.sending = st->i64(3) != 0;
    p.resumed = true;
    p.event_key = "e1";
    p.chat_key = "42";
    p.text = "question";
    p.message = Json::object();
    return p;
  }
  bool serve(Courier& courier, delivery::Pending p, async::CancellationToken cancel = {}) {
    return rt.block_on(delivery::serve(store, agent, courier, std::move(p), cancel));
  }
};

TEST_F(DeliveryRoad, AnAnswerGoesOutPieceByPieceAndItsRowGoesWithTheLast) {
  Courier courier(false);
  std::vector<std::pair<std::size_t, bool>> marks;
  courier.on_send = [&](std::size_t) {
    auto r = row();
    marks.emplace_back(r ? r->delivered : 99, r && r->sending);
  };
  EXPECT_TRUE(serve(courier, admitted()));
  EXPECT_EQ(courier.chat, (std::vector<std::string>{"a", "b", "c"}));
  // Before each piece leaves, the row names it as on its way.
  EXPECT_EQ(marks, (std::vector<std::pair<std::size_t, bool>>{{0, true}, {1, true}, {2, true}}));
  EXPECT_FALSE(row());
  EXPECT_TRUE(agent.notes().empty());
  EXPECT_TRUE(courier.reports.empty());
}

// A stop that comes between two pieces: the row says the next piece has not left, and the
// next run sends the rest without running the turn again or doubting anything.
TEST_F(DeliveryRoad, AStopBetweenPiecesResumesAtTheNextOneWithoutDoubt) {
  Courier courier(false);
  async::CancellationToken stop;
  courier.on_send = [&](std::size_t index) {
    if (index == 0) stop.cancel();
  };
  EXPECT_FALSE(serve(courier, admitted(), stop));
  auto left = row();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->delivered, 1u);
  EXPECT_FALSE(left->sending);

  Courier next(false);
  EXPECT_TRUE(serve(next, *left));
  EXPECT_EQ(next.chat, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(agent.count(), 1u);
  EXPECT_TRUE(agent.notes().empty());
  EXPECT_FALSE(row());
}

// The process dies with a piece marked as on its way (the kill came after the mark): where
// the platform would show it twice, it is skipped and the user told; where the platform drops
// a repeat, it is sent again.
TEST_F(DeliveryRoad, APieceLeftInDoubtIsSkippedOrSentAgainAsThePlatformAllows) {
  for (bool repeat_safe : {false, true}) {
    SCOPED_TRACE(repeat_safe);
    auto p = admitted(repeat_safe ? "e-safe" : "e-unsafe");
    ASSERT_TRUE(store.write([&](ch::Connection& conn) -> tovira::platform::Result<bool> {
      EXPECT_TRUE(conn.execute("UPDATE kesh_channel_pending SET pieces='[\"a\",\"b\",\"c\"]',delivered=1,sending=1"));
      return true;
    }));
    auto left = row();
    ASSERT_TRUE(left);
    left->event_key = p.event_key;
    Courier courier(repeat_safe);
    std::size_t notes = agent.notes().size();
    EXPECT_TRUE(serve(courier, *left));
    EXPECT_EQ(agent.count(), 0u);  // the answer was kept: no turn runs again
    if (repeat_safe) {
      EXPECT_EQ(courier.chat, (std::vector<std::string>{"b", "c"}));
      EXPECT_EQ(agent.notes().size(), notes);
    } else {
      EXPECT_EQ(courier.chat, (std::vector<std::string>{"c"}));
      std::string said = fill(delivery::texts::kPieceInDoubt, "2");
      ASSERT_EQ(agent.notes().size(), notes + 1);
      EXPECT_EQ(agent.notes().back(), std::make_pair(std::string("c_session"), said));
      EXPECT_EQ(courier.reports, std::vector<std::string>{said});
    }
    EXPECT_FALSE(row());
  }
}

// A stop that cuts a piece's send short: the piece may have arrived, and the row says so.
TEST_F(DeliveryRoad, AStopDuringASendLeavesThatPieceInDoubt) {
  Courier courier(false);
  async::CancellationToken stop;
  courier.on_send = [&](std::size_t index) {
    if (index == 1) {
      stop.cancel();
      std::lock_guard lock(courier.mutex);
      courier.fail_at = 1;
    }
  };
  EXPECT_FALSE(serve(courier, admitted(), stop));
  auto left = row();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->delivered, 1u);
  EXPECT_TRUE(left->sending);
  EXPECT_TRUE(courier.reports.empty());  // nothing is reported once stopping
}

TEST_F(DeliveryRoad, ARevokedChatOrARefusedPieceEndsTheWorkAndAnExpiredReplyIsToldOfInTheSession) {
  {
    Courier revoked(false);
    revoked.on_send = [&](std::size_t index) {
      if (index == 0) {
        std::lock_guard lock(revoked.mutex);
        revoked.routed = false;
      }
    };
    EXPECT_TRUE(serve(revoked, admitted("e-revoked")));
    EXPECT_EQ(revoked.chat, std::vector<std::string>{"a"});
    EXPECT_FALSE(row());
  }
  {
    Courier refused(false);
    refused.fail_at = 1;
    EXPECT_TRUE(serve(refused, admitted("e-refused")));
    EXPECT_EQ(refused.chat, std::vector<std::string>{"a"});
    EXPECT_EQ(refused.reports, std::vector<std::string>{"refused"});
    EXPECT_FALSE(row());
  }
  {
    Courier gone(false);
    gone.expiry = "the reply address expired";
    EXPECT_TRUE(serve(gone, admitted("e-expired")));
    EXPECT_TRUE(gone.chat.empty());
    EXPECT_EQ(gone.reports, std::vector<std::string>{"the reply address expired"});
    ASSERT_FALSE(agent.notes().empty());
    EXPECT_EQ(agent.notes().back().second, fill(delivery::texts::kUndelivered, "the reply address expired"));
    EXPECT_FALSE(row());
  }
}

// A chat that had no session yet when its busy text set out gets one meanwhile, from its own
// first turn running beside it: the text still goes out whole, and a note of the delivery
// would go to that session. A chat bound to another session than the one it was read with is
// not the delivery's any more.
TEST_F(DeliveryRoad, ASessionAttachedMeanwhileByTheChatsFirstTurnKeepsTheDeliveryGoing) {
  for (bool fresh : {true, false}) {
    SCOPED_TRACE(fresh);
    Courier courier(false);
    courier.held.thread_uuid = fresh ? "" : "c_before";
    courier.on_send = [&](std::size_t index) {
      if (index != 0) return;
      std::lock_guard lock(courier.mutex);
      courier.held.thread_uuid = "c_first_turn";
    };
    delivery::Pending busy = admitted(fresh ? "e-fresh" : "e-rebound");
    busy.pieces = std::vector<std::string>{"b", "u", "s", "y"};
    EXPECT_TRUE(serve(courier, busy));
    const std::vector<std::string> sent =
        fresh ? std::vector<std::string>{"b", "u", "s", "y"} : std::vector<std::string>{"b"};
    EXPECT_EQ(courier.chat, sent);
    EXPECT_FALSE(row());
  }
}

// The turn failed or gave nothing: nothing reaches the chat, a failure is the worker's last
// error, and the row goes.
TEST_F(DeliveryRoad, AFailedOrEmptyTurnSendsNothing) {
  agent.set_script([](const std::string&) { return ch::Reply(std::unexpected(std::string("turn failed"))); });
  Courier failed(false);
  EXPECT_TRUE(serve(failed, admitted("e-failed")));
  EXPECT_TRUE(failed.chat.empty());
  EXPECT_EQ(failed.reports, std::vector<std::string>{"turn failed"});
  agent.set_script([](const std::string&) { return ch::Reply(std::nullopt); });
  Courier empty(false);
  EXPECT_TRUE(serve(empty, admitted("e-empty")));
  EXPECT_TRUE(empty.chat.empty());
  EXPECT_TRUE(empty.reports.empty());
  EXPECT_FALSE(row());
}

// The database renamed away for a moment (its log files left where they are): every write a
// delivery makes on its way fails, as a store that cannot be opened, and none makes an empty
// database in the real one's place, which would take the real one's log as its own.
TEST_F(DeliveryRoad, AWriteOnTheWayNeverMakesAnEmptyDatabaseWhereTheRealOneWasMovedAway) {
  delivery::Pending p = admitted();
  ch::bindings::Route route;
  route.plugin_uuid = "plugin";
  route.channel_id = "telegram";
  route.connection_id = "kconn";
  route.external_key = "42";
  const std::vector<std::string> cut{"a", "b"};
  struct Case {
    const char* name;
    std::function<bool()> write;  // whether it reported success
  };
  const Case cases[] = {
      {"answered", [&] { return delivery::answered(store, p.id, cut).has_value(); }},
      {"progress", [&] { return delivery::progress(store, p.id, 1, true).has_value(); }},
      {"forget", [&] { return delivery::forget(store, p.id).has_value(); }},
      {"attach_session", [&] { return store.attach_session(route, "c_session").has_value(); }},
  };
  std::filesystem::path away = store.path().string() + ".away";
  for (const Case& c : cases) {
    std::filesystem::rename(store.path(), away);
    EXPECT_FALSE(c.write()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(store.path())) << c.name;
    std::error_code ec;
    std::filesystem::remove(store.path(), ec);
    std::filesystem::rename(away, store.path());
  }
  // The row is as it was, for the delivery to go on once the file is back.
  auto kept = row();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->pieces);
  EXPECT_EQ(kept->delivered, 0u);
}

// What an earlier run left pending, read as a worker of each kind starts: with the database
// moved away as the worker starts and back a moment later, the message is found once the file
// is back, never read as nothing pending; a stop asked while the file is away ends the wait,
// and the row stays for the next worker.
class StartUpRead : public ::testing::TestWithParam<std::string_view> {};

TEST_P(StartUpRead, ADatabaseMovedAwayAsTheWorkerStartsIsReadOnceItIsBack) {
  using namespace std::chrono_literals;
  tovira::testing::TempHome temp;
  ch::Store store{temp / "tovira.db"};
  async::Runtime rt{2, 2};
  auto kind = tovira::testing::chat_kind(GetParam());
  delivery::Owner owner{kind->configure(store), std::string(kind->channel()), "account"};
  ASSERT_FALSE(owner.connection_id.empty());
  delivery::Pending p;
  p.event_key = "e1";
  p.chat_key = "42";
  p.text = "question";
  p.message = Json::object();
  delivery::WaitingRoom room({});
  auto admission = room.admission();
  auto kept = store.write([&](ch::Connection& conn) { return delivery::keep(conn, owner, p, admission); });
  ASSERT_TRUE(kept) << kept.error();

  const std::filesystem::path away = store.path().string() + ".away";
  auto moved_back_after = [&](std::chrono::milliseconds gap) {
    return std::thread([&, gap] {
      std::this_thread::sleep_for(gap);
      std::filesystem::rename(away, store.path());
    });
  };
  std::filesystem::rename(store.path(), away);
  // A read while the file is away fails: it is not a store with nothing pending.
  EXPECT_FALSE(delivery::load(store, owner));
  std::thread back = moved_back_after(1200ms);
  auto found = rt.block_on(delivery::load_at_start(store, owner, {}));
  back.join();
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].event_key, "e1");
  EXPECT_TRUE((*found)[0].resumed);
  EXPECT_FALSE(std::filesystem::exists(away));

  // Stopped while the file is away: the wait ends at once and the row stays.
  std::filesystem::rename(store.path(), away);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    store.stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto stopped = rt.block_on(delivery::load_at_start(store, owner, {}));
  stopper.join();
  EXPECT_FALSE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  std::filesystem::rename(away, store.path());
  auto conn = sqlite::Connection::open(store.path(), sqlite::Open::ReadOnly);
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->i64(0), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, StartUpRead, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
