// The application stopped at random points while every kind's chats are answered: bursts of
// messages to a few chats, answers of one and of several pieces, and the application killed
// outright (or quit the desktop's way: SIGTERM, running turns interrupted and given time to
// store what they have) again and again, then run to the end. Afterwards every message the
// platform took in is answered, each piece reached its chat once, a piece the application
// could not tell about was told of in the chat's session, and both databases are intact.
//
// The application is this test program run again as a child over the same home, with the
// channel runner and the one kind's supervisor; the platform's stand-in and the model stay in
// this process. TOVIRA_CHANNEL_KILL_ROUNDS sets the rounds per kind (a few by default);
// TOVIRA_CHANNEL_KILL_SEED the random seed. A failure prints the run's timeline: what the
// harness did, what the model was asked, and each child's worker states as they changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "agent_server/channels/delivery/texts.hpp"
#include "platform/text/text.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/agent_server/channels/killed_child.hpp"
#include "tests/support/channel_kinds.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace channel_test {
namespace {

using tovira::testing::ChatKind;
using tovira::testing::ChatMessage;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using namespace std::chrono_literals;

constexpr const char* kHome = "TOVIRA_TEST_KILL_HOME";
constexpr const char* kKind = "TOVIRA_TEST_KILL_KIND";
constexpr const char* kAddress = "TOVIRA_TEST_KILL_ADDRESS";

// Milliseconds on the clock parent and child share, for the timeline.
long long stamp() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<long long>(at.tv_sec) * 1000 + at.tv_nsec / 1000000;
}

// One line of the timeline, written whole (the child appends to the same file).
void log_line(const std::filesystem::path& file, const std::string& text) {
  std::string line = std::to_string(stamp()) + " [" + std::to_string(getpid()) + "] " + text + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Only as the child of the harness: the application over the parent's home, with the kind's
// supervisor, until it is killed or told to quit. On SIGTERM it ends as the desktop does:
// every running turn interrupted, a bounded wait for them to store what they have, then the
// process ends.
TEST(ChannelKillChild, ServesUntilStopped) {
  const char* home = std::getenv(kHome);
  if (!home) GTEST_SKIP() << "runs only as the child of ChannelKill";
  die_with_parent();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::filesystem::path root(home);
  tovira::platform::async::Runtime executor(2, 4);
  auto made = Runtime::create(root / ".config" / "tovira" / "agent-home", root / "tovira.db")
                  .builder()
                  .with_executor(executor)
                  .with_attachment_root(root / "attachments")
                  .with_desktop_channels();
  ASSERT_FALSE(made.failure) << *made.failure;
  Runtime rt = std::move(made.runtime)
                   .builder()
                   .with_channel_supervisors({ChatKind::supervisor_at(std::getenv(kKind), std::getenv(kAddress))});
  auto runner = executor.spawn(ChannelSide::run_desktop_channels(rt, {}));
  // The workers' states as they change, on standard error (the harness's timeline).
  std::atomic<bool> ending = false;
  std::thread states([&] {
    std::string last;
    while (!ending) {
      std::string now;
      for (const auto& doc : rt.stores().channels()->statuses()) now += doc.dump() + " ";
      if (now != last) std::fprintf(stderr, "%lld [%d] status %s\n", stamp(), getpid(), now.c_str());
      last = std::move(now);
      std::this_thread::sleep_for(20ms);
    }
  });
  int signal = 0;
  sigwait(&term, &signal);
  std::fprintf(stderr, "%lld [%d] SIGTERM\n", stamp(), getpid());
  rt.turns().interrupt_all();
  rt.turns().wait_idle(std::chrono::seconds(10));
  executor.shutdown();
  ending = true;
  states.join();
  std::_Exit(0);
}

int rounds() {
  const char* n = std::getenv("TOVIRA_CHANNEL_KILL_ROUNDS");
  return n ? std::max(1, std::atoi(n)) : 3;
}

unsigned seed() {
  const char* s = std::getenv("TOVIRA_CHANNEL_KILL_SEED");
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
}

// The answer to message `id`: unique blocks, so each piece of it is text no other piece has;
// a third of the answers run to several pieces on every kind but WeCom (one piece of up to
// 20480 bytes there).
std::string answer_of(int id) {
  std::size_t length = id % 3 == 0 ? 4500 : id % 3 == 1 ? 2300 : 300;
  std::string out;
  for (int block = 0; out.size() < length; ++block) out += "<" + std::to_string(id) + ":" + std::to_string(block) + ">";
  return out.substr(0, length);
}

// A model that answers any chat request by the marker of the newest message it carries, a
// little late (so kills land in turns as well as between them).
class EchoModel {
 public:
  EchoModel() {
    server.route_if([](const RecordedRequest& r) { return r.path.ends_with("/chat/completions"); },
                    [this](const RecordedRequest& r) { return answer(r); });
  }
  std::string base_url() const { return server.base_url(); }
  // What the model was asked, as "message id at stamp" lines.
  std::string asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  LoopbackHttpServer server;

 private:
  Reply answer(const RecordedRequest& r) {
    auto at = r.body.rfind("<<m");
    int id = at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 3);
    Reply reply = Reply::text(200, runtime_test::chat_answer(answer_of(id)), "text/event-stream");
    std::lock_guard lock(mutex_);
    reply.head_delay = std::chrono::milliseconds(delay_(random_));
    asked_ += std::to_string(stamp()) + " model asked for message " + std::to_string(id) + ", answers after " +
              std::to_string(reply.head_delay.count()) + " ms\n";
    return reply;
  }
  std::mutex mutex_;
  std::string asked_;
  std::mt19937 random_{7};
  std::uniform_int_distribution<int> delay_{0, 250};
};

struct Outcome {
  int messages = 0;
  int admitted = 0;
  int answered = 0;      // every piece once
  int lost = 0;          // admitted, and a piece neither in its chat nor told of in its session
  int doubled = 0;       // pieces that reached their chat more than once
  int told = 0;          // pieces skipped in doubt, told of in the session
  int not_admitted = 0;  // the platform handed it to a process that died before taking it in
  std::vector<std::string> missing;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << o.messages << " messages, " << o.admitted << " admitted, " << o.answered << " answered whole, " << o.lost
      << " lost, " << o.doubled << " pieces twice, " << o.told << " pieces told of as in doubt, " << o.not_admitted
      << " never taken in";
  for (const auto& m : o.missing) out << "; missing " << m;
  return out;
}

class Harness {
 public:
  explicit Harness(std::string_view channel) : kind(tovira::testing::chat_kind(channel)) {
    connection = kind->configure(d.store());
    Json created = Json::parse(d.t.h.send(Json({{"jsonrpc", "2.0"},
                                                {"id", 1},
                                                {"method", "provider/create"},
                                                {"params",
                                                 {{"name", "echo"},
                                                  {"type", "openai-compatible"},
                                                  {"baseUrl", model.base_url() + "/v1"},
                                                  {"apiProtocol", "chat-completions"},
                                                  {"apiKey", "sk-echo"}}}})
                                              .dump()));
    provider_id = created["result"].value("id", int64_t(0));
    for (const auto& chat : chats) {
      std::string key = kind->chat_key(chat, false);
      ch::Account account{connection, "", std::string(bundle(kind->channel()).uuid())};
      d.approve(account, key, provider_id, "never", kind->channel());
    }
  }

  pid_t start() {
    pid_t child = spawn_child(
        "ChannelKillChild.ServesUntilStopped",
        {{kHome, d.t.h.temp().path().string()}, {kKind, std::string(kind->channel())}, {kAddress, kind->address()}},
        timeline());
    note("child " + std::to_string(child) + " started");
    return child;
  }
  void stop(pid_t child, bool kill_outright) {
    note(std::string(kill_outright ? "SIGKILL to " : "SIGTERM to ") + std::to_string(child));
    EXPECT_TRUE(end_child(child, kill_outright ? SIGKILL : SIGTERM));
    note("child " + std::to_string(child) + " ended");
  }
  std::filesystem::path timeline() const { return d.t.h.temp().path() / "timeline.log"; }
  void note(const std::string& text) const { log_line(timeline(), text); }

  void send_burst(std::mt19937& random) {
    std::uniform_int_distribution<int> count(1, 4);
    std::uniform_int_distribution<std::size_t> which(0, chats.size() - 1);
    for (int n = count(random); n > 0; --n) {
      int id = next_id++;
      std::string chat = chats[which(random)];
      sent.emplace_back(id, kind->chat_key(chat, false));
      note("message " + std::to_string(id) + " sent to " + chat);
      kind->send(ChatMessage{std::to_string(id), chat, chat, "question <<m" + std::to_string(id) + ">>", false});
    }
  }

  int64_t pending() {
    auto conn = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
    if (!conn) return -1;
    auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
    if (!st || !*st->step()) return 0;
    return st->i64(0);
  }
  std::string pending_rows() {
    auto conn = sqlite::Connection::open(d.database(), sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT event_key,chat_key,pieces IS NOT NULL,delivered,sending FROM kesh_channel_pending");
    std::string out;
    while (st && *st->step())
      out += st->text(0) + " " + st->text(1) + " answered=" + st->text(2) + " delivered=" + st->text(3) +
             " sending=" + st->text(4) + "\n";
    return out;
  }
  // Whether the platform's message `id` has a receipt (the process took it in).
  bool taken_in(int id) { return d.has_receipt(*kind, std::to_string(id)); }
  // The deliveries whose turns asked the model message `id`'s question, with their states
  // (a message refused before any turn ran has none).
  std::string turns_of(int id) {
    if (!std::filesystem::exists(d.t.h.database())) return "none (no sessions database)";
    std::string found = d.t.h.sql(
        "SELECT s.request_id || ' ' || s.state FROM sessions, json_each(sessions.messages) j JOIN submissions s ON "
        "s.request_id = json_extract(j.value, '$.RequestID') WHERE json_valid(sessions.messages) AND "
        "json_extract(j.value, '$.Role') = 'user' AND json_extract(j.value, '$.Content') LIKE '%<<m" +
        std::to_string(id) + ">>%'");
    while (!found.empty() && found.back() == '\n') found.pop_back();
    for (char& c : found)
      if (c == '\n') c = ';';
    return found.empty() ? "none" : found;
  }
  std::string integrity(const std::filesystem::path& file) {
    auto conn = sqlite::Connection::open(file, sqlite::Open::ReadOnly);
    if (!conn) return "unopenable";
    auto st = conn->prepare("PRAGMA integrity_check");
    if (!st || !*st->step()) return "unreadable";
    return st->text(0);
  }
  // The notes of pieces skipped in doubt, per chat and piece number (from 1), as the chat's
  // session shows them.
  std::map<std::pair<std::string, std::size_t>, int> notes_in_doubt() {
    std::map<std::pair<std::string, std::size_t>, int> out;
    for (const auto& chat : chats) {
      std::string key = kind->chat_key(chat, false);
      std::string session = d.thread_of(key);
      if (session.empty()) continue;
      std::string all = d.t.h.sql("SELECT messages FROM sessions WHERE id='" + session + "'");
      for (std::size_t n = 1; n <= 8; ++n) {
        std::string marker = tovira::platform::text::fill(ch::delivery::texts::kPieceInDoubt, std::to_string(n));
        for (auto at = all.find(marker); at != std::string::npos; at = all.find(marker, at + 1)) ++out[{key, n}];
      }
    }
    return out;
  }

  // Runs the rounds and then the application to its end.
  Outcome run(int rounds, bool kill_outright, unsigned random_seed) {
    std::mt19937 random(random_seed);
    std::uniform_int_distribution<int> after(0, 1200);
    for (int round = 0; round < rounds; ++round) {
      pid_t child = start();
      EXPECT_GT(child, 0);
      // A loaded machine starts the child late; the burst is meant for a connected one.
      EXPECT_TRUE(eventually([&] { return kind->ready(); }, 60s)) << "round " << round << ": the child never connected";
      kind->redeliver();
      send_burst(random);
      int wait = after(random);
      note("round " + std::to_string(round) + ": stop in " + std::to_string(wait) + " ms");
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      stop(child, kill_outright);
      note("pending rows after the stop:\n" + pending_rows());
      // The platform pushes the next burst to the next process only, as it would once it
      // saw this one's connection end.
      EXPECT_TRUE(eventually([&] { return kind->gone(); }, 60s))
          << "round " << round << ": the platform kept the connection";
    }
    // The last run goes on until every message is done: as long as answers keep coming (a
    // loaded machine is slow, not stuck), and at most a few minutes in all.
    pid_t child = start();
    EXPECT_TRUE(eventually([&] { return kind->ready(); }, 60s)) << "the last child never connected";
    kind->redeliver();
    note("last run: waiting for every answer");
    auto progress = [&] { return std::pair(pending(), kind->received().size()); };
    auto seen = progress();
    auto moved = std::chrono::steady_clock::now();
    auto until = moved + 10min;
    bool finished = false;
    for (auto last_redelivery = moved;; std::this_thread::sleep_for(10ms)) {
      auto now = std::chrono::steady_clock::now();
      // A platform delivers an unacknowledged event again after a while, not at every look.
      if (now - last_redelivery >= 500ms) {
        kind->redeliver();
        last_redelivery = now;
      }
      auto at = progress();
      finished = at.first == 0 && expected_pieces() <= at.second;
      if (finished || now >= until) break;
      if (at != seen) {
        seen = at;
        moved = now;
      } else if (now - moved >= 60s) {
        break;
      }
    }
    note(finished ? "every answer in" : "gave up waiting: nothing moved for a minute, or ten minutes passed");
    std::this_thread::sleep_for(1s);
    stop(child, false);
    return tally();
  }

  std::vector<std::string> pieces_of(int id) const {
    std::string a = answer_of(id);
    if (kind->channel() == "wecom") return {a};
    std::size_t size = kind->channel() == "telegram" || kind->channel() == "wechat" ? 2000 : 4000;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < a.size(); at += size) out.push_back(a.substr(at, size));
    return out;
  }
  // The pieces every message taken in should bring (WeCom does not deliver again what a
  // process that died was handed; the others do).
  std::size_t expected_pieces() {
    std::size_t n = 0;
    for (const auto& [id, chat] : sent)
      if (kind->channel() != "wecom" || taken_in(id)) n += pieces_of(id).size();
    return n;
  }

  // What a failure shows beside the outcome: per missing message whether it was taken in and
  // its pending row, the texts the chats got that are no piece of any answer, the model's
  // asks and the timeline (its last lines when it is long).
  std::string report(const Outcome& o) {
    std::ostringstream out;
    std::set<std::string> expected;
    for (const auto& [id, chat] : sent)
      for (const auto& piece : pieces_of(id)) expected.insert(piece);
    for (const auto& [chat, text] : kind->received())
      if (!expected.contains(text)) out << "unexpected text in " << chat << ": " << text.substr(0, 200) << "\n";
    bool receipts = kind->receipt_id("").has_value();
    std::set<int> turns_shown;
    for (const auto& m : o.missing) {
      int id = std::atoi(m.c_str() + 8);
      out << m << (!receipts ? "\n" : taken_in(id) ? " (taken in)\n" : " (no receipt)\n");
      if (turns_shown.insert(id).second) out << "  its turns: " << turns_of(id) << "\n";
    }
    out << "pending rows:\n" << pending_rows();
    out << "submissions:\n"
        << d.t.h.sql(
               "SELECT request_id, state, json_extract(payload,'$.lastError') FROM submissions "
               "ORDER BY created_at");
    out << kind->diagnose() << "\n" << model.asked();
    std::ifstream in(timeline());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kShown = 64 * 1024;
    if (all.size() > kShown) all = "…" + all.substr(all.size() - kShown);
    out << "timeline:\n" << all;
    return out.str();
  }

  Outcome tally() {
    Outcome o;
    std::map<std::pair<std::string, std::string>, int> shown;
    for (const auto& piece : kind->received()) ++shown[piece];
    // A piece missing from its chat is told of only by a note of its own chat and number.
    auto told = notes_in_doubt();
    for (const auto& [_, n] : told) o.told += n;
    for (const auto& [id, chat] : sent) {
      ++o.messages;
      bool admitted = kind->channel() != "wecom" || taken_in(id);
      if (!admitted) {
        ++o.not_admitted;
        continue;
      }
      ++o.admitted;
      bool whole = true;
      std::size_t index = 0;
      for (const auto& piece : pieces_of(id)) {
        ++index;
        int n = shown[{chat, piece}];
        if (n > 1) o.doubled += n - 1;
        if (n > 0) continue;
        whole = false;
        if (int& note = told[{chat, index}]; note > 0) {
          --note;
          continue;
        }
        ++o.lost;
        o.missing.push_back("message " + std::to_string(id) + " piece " + std::to_string(index));
      }
      if (whole) ++o.answered;
    }
    return o;
  }

  Channels d;
  EchoModel model;
  std::unique_ptr<ChatKind> kind;
  std::string connection;
  int64_t provider_id = 0;
  std::vector<std::string> chats{"ann", "ben", "cy"};
  std::vector<std::pair<int, std::string>> sent;  // message id, chat key
  int next_id = 1;
};

struct Mode {
  std::string_view channel;
  bool kill_outright;
};

class ChannelKill : public ::testing::TestWithParam<Mode> {};

TEST_P(ChannelKill, EveryAdmittedMessageIsAnsweredOncePerPieceAcrossStops) {
  Mode mode = GetParam();
  unsigned s = seed();
  Harness h(mode.channel);
  Outcome o = h.run(rounds(), mode.kill_outright, s);
  std::printf("[ channel kill ] %s %s, %d rounds, seed %u: ", std::string(mode.channel).c_str(),
              mode.kill_outright ? "kill -9" : "SIGTERM", rounds(), s);
  std::cout << o << std::endl;
  EXPECT_EQ(o.lost, 0) << o << ", seed " << s << "\n" << h.report(o);
  EXPECT_EQ(o.doubled, 0) << o;
  // A WeCom run whose every message reached a process about to die has nothing to answer.
  if (o.admitted > 0) {
    EXPECT_GT(o.answered, 0) << o;
  }
  if (mode.channel != "wecom") {
    EXPECT_EQ(o.not_admitted, 0) << o;
  }
  // An orderly quit lets the pieces on their way arrive: none is left in doubt, and no
  // stream a chat was shown is left looking unfinished.
  if (!mode.kill_outright) {
    EXPECT_EQ(o.told, 0) << o;
    EXPECT_EQ(h.kind->unfinished_streams(), 0u);
  }
  EXPECT_EQ(h.pending(), 0) << h.pending_rows();
  EXPECT_EQ(h.integrity(h.d.database()), "ok");
  // The sessions' database is made by the first session, so only once a message was admitted.
  if (o.admitted > 0 || std::filesystem::exists(h.d.t.h.database())) {
    EXPECT_EQ(h.integrity(h.d.t.h.database()), "ok");
  }
}

std::vector<Mode> modes() {
  std::vector<Mode> out;
  for (bool outright : {true, false}) {
    for (std::string_view channel : tovira::testing::chat_kinds()) out.push_back(Mode{channel, outright});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ChannelKill, ::testing::ValuesIn(modes()), [](const auto& info) {
  return std::string(info.param.channel) + (info.param.kill_outright ? "_kill" : "_term");
});

// A chat's first message, the process killed outright before the chat is bound to its
// session: once that session is made (another connection holds the sessions database as the
// message comes, then hands the hold over to the application database, where the binding
// waits), or while it is being made (the sessions database still held). The next run binds the
// chat to the session chosen for it and answers there, once, and no chat session is left
// empty.
class KilledBeforeBinding : public ::testing::TestWithParam<std::string_view> {};

TEST_P(KilledBeforeBinding, TheNextRunTakesTheSessionMadeForTheChat) {
  struct Case {
    const char* name;
    bool made;  // killed once the session is made, or while it is being made
  };
  for (const Case& c : {Case{"killed once its session is made", true}, Case{"killed as it is made", false}}) {
    SCOPED_TRACE(c.name);
    Harness h(GetParam());
    const std::string chat = h.chats[0];
    const std::string key = h.kind->chat_key(chat, false);
    const std::filesystem::path sessions = h.d.t.h.database();
    // A sessions database held before any session was made has no tables yet.
    auto chat_sessions = [&] {
      if (!std::filesystem::exists(sessions) ||
          h.d.t.h.sql("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'sessions'") == "0\n")
        return std::string("0\n");
      return h.d.t.h.sql("SELECT COUNT(*) FROM sessions WHERE substr(id, 1, 2) = 'c_'");
    };
    pid_t child = h.start();
    ASSERT_TRUE(eventually([&] { return h.kind->ready(); }, 60s)) << "the child never connected";
    h.kind->redeliver();
    auto sessions_held = hold(sessions);
    ASSERT_TRUE(sessions_held);
    h.sent.emplace_back(1, key);
    h.kind->send(ChatMessage{"1", chat, chat, "question <<m1>>", false});
    ASSERT_TRUE(eventually([&] { return h.pending() == 1; }, 30s));
    std::this_thread::sleep_for(700ms);
    if (c.made) {
      auto store_held = hold(h.d.database());
      ASSERT_TRUE(store_held);
      ASSERT_TRUE(sessions_held->exec("ROLLBACK"));
      sessions_held.reset();
      bool made = eventually([&] { return chat_sessions() == "1\n"; }, 10s);
      h.stop(child, true);
      ASSERT_TRUE(made) << chat_sessions();
      ASSERT_TRUE(store_held->exec("ROLLBACK"));
    } else {
      h.stop(child, true);
      ASSERT_TRUE(sessions_held->exec("ROLLBACK"));
      sessions_held.reset();
      EXPECT_EQ(chat_sessions(), "0\n");
    }
    EXPECT_EQ(h.d.thread_of(key), "");
    std::string chosen = h.d.sql_text("SELECT COALESCE(session_id, '') FROM kesh_channel_pending");

    child = h.start();
    ASSERT_TRUE(eventually([&] { return h.kind->ready(); }, 60s)) << "the next child never connected";
    h.kind->redeliver();
    bool answered =
        eventually([&] { return h.pending() == 0 && h.kind->received().size() >= h.pieces_of(1).size(); }, 60s);
    h.stop(child, false);
    Outcome o = h.tally();
    ASSERT_TRUE(answered) << o << "\n" << h.report(o);
    EXPECT_EQ(o.answered, 1) << o;
    EXPECT_EQ(o.doubled, 0) << o;
    EXPECT_EQ(chat_sessions(), "1\n");
    std::string bound = h.d.thread_of(key);
    EXPECT_TRUE(bound.starts_with("c_")) << bound;
    EXPECT_EQ(bound, chosen);
    EXPECT_EQ(h.d.t.h.sql("SELECT DISTINCT session_id FROM submissions"), bound + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, KilledBeforeBinding, ::testing::ValuesIn(tovira::testing::chat_kinds()),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace channel_test
