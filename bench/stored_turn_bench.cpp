// What a long stored conversation adds to a whole turn: turn/start to turn/completed
// against a model server that answers at once, in sessions holding 100, 1,000 and 10,000
// stored messages and in one that started empty, timed in turn in the same run. The counters
// give each turn's mean (and median, as median_*), the ratios to the turn at 100 and, as
// *_to_empty, to the turn of the session that started empty (it holds only what the bench's
// own turns left in it). The argument is the kind of
// session: 1, the desktop's runtime, whose sessions' turns also gather the user's last
// requests for the command reviewer from the stored conversation; 0, a runtime that is not
// the desktop's, as a sub-agent's session takes its turns; and in the desktop's runtime,
// 2, Code Mode (the desktop's preference on: the turn offers exec and keeps the session's
// script store, and its first request cannot leave ahead); 3, a project's session, whose
// working folder is the project's own folder with its instructions and files; 4, a session
// with an active goal, whose first round puts the goal in front of the model and whose every
// request is charged to it.
//
// Next to each turn it times what the stored format would cost if each write rewrote the row:
// a session's messages are one JSON array in one column, written whole by the admission and
// again by the final save, each commit flushed (the server keeps room after the array, so
// SQLite writes only the pages that changed; these floors rewrite the compact text whole).
// The two write transactions alone, through SQLite's C API on a copy of
// the bench's database with the pragmas our connections set, give floor_ms_at_*; the turn's
// time over that floor is what all the rest of a turn costs. layer_floor_ms_at_* is the same two
// writes through our own database layer (a connection per operation, our file layer's gathered
// log writes, checkpoints off the commit path, freed pages of an appended text not zeroed), on a
// second copy. Below both, disk_floor_ms_at_*
// is the disk's own share: the same bytes written over a file that already holds them, each
// write flushed, with no database at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "agent_server/turn_store/store.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A conversation as turns leave it: user messages, assistant answers with a tool call,
// tool results of a few hundred bytes, and the row's count of the turns that stored them. A
// count left at 0 grows a byte in the record when it passes 1, and SQLite then rewrites the
// whole row instead of its changed pages: the first timed turn of a long session would pay
// for what a real session pays on its second turn, while its row is small.
void seed(Harness& t, const std::string& sid, int count) {
  t.h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
          ") UPDATE sessions SET messages=(SELECT json_group_array(CASE i % 3"
          " WHEN 0 THEN json_object('ID','user_'||i,'Role','user','Content','question number '||i||' about the "
          "notes','RequestID','r'||i,'At',1710408600000+i)"
          " WHEN 1 THEN json_object('ID','msg_'||i,'Role','assistant','Content','Looking at the file now.',"
          "'At',1710408600000+i,'ToolCalls',json_array(json_object('id','call_'||i,'name','read_file','arguments',"
          "'{\"path\":\"notes.txt\"}')))"
          " ELSE json_object('ID','tool_'||i,'Role','tool','Content',printf('%.300c','r'),'ToolCallID','call_'||(i-1),"
          "'At',1710408600000+i) END) FROM n), turn_count=" +
          std::to_string((count + 2) / 3) + " WHERE id='" + sid + "'");
  // One submission row per user message, as the turns that stored them left: a turn looks
  // for the session's running and queued rows among them.
  if (!tovira_app_server::turn::submission_db(t.h.agent_home())) return;
  t.h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+3 FROM n WHERE i < " + std::to_string(count - 3) +
          ") INSERT INTO submissions SELECT '" + sid +
          "','seeded_'||i,'seeded','seeded_turn_'||i,'completed','{\"mode\":\"normal\",\"text\":\"question\"}',"
          "1710408600000+i FROM n");
}

// Two flushed whole rewrites of one session's `messages` (the text plus the user's record,
// then plus the answer too), on a copy of the sessions database.
class Floor {
 public:
  // Copies `source` to `copy` and reads the stored text of the given sessions.
  static std::optional<Floor> open(const std::filesystem::path& source, const std::filesystem::path& copy) {
    std::error_code ec;
    for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + tail, ec);
    sqlite3* from = nullptr;
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(from);
      return std::nullopt;
    }
    Floor f;
    bool copied =
        sqlite3_open_v2(copy.c_str(), &f.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (copied) {
      sqlite3_backup* b = sqlite3_backup_init(f.db_, "main", from, "main");
      copied = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
      copied = sqlite3_backup_finish(b) == SQLITE_OK && copied;
    }
    sqlite3_close(from);
    if (!copied || !f.exec("PRAGMA journal_mode=WAL") || f.journal_mode() != "wal" ||
        !f.exec("PRAGMA synchronous=FULL;PRAGMA wal_autocheckpoint=8192;PRAGMA cache_size=-8192")) {
      return std::nullopt;
    }
    if (sqlite3_prepare_v2(f.db_, "UPDATE sessions SET messages=? WHERE id=?", -1, &f.update_, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    return f;
  }

  Floor(Floor&& o) noexcept : db_(std::exchange(o.db_, nullptr)), update_(std::exchange(o.update_, nullptr)) {}
  Floor& operator=(Floor&&) = delete;
  ~Floor() {
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }

  // The session's stored array with one and then two records appended, as the two writes
  // of a turn leave it.
  struct Texts {
    std::string id;
    std::string with_question;
    std::string with_answer;
  };
  std::optional<Texts> texts(const std::string& id) {
    sqlite3_stmt* st = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db_, "SELECT messages FROM sessions WHERE id=?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (p) text.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
    }
    sqlite3_finalize(st);
    // Room the server keeps at the text's end is not part of the array.
    text.erase(text.find_last_not_of(' ') + 1);
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    text.pop_back();
    std::string sep = text.size() > 1 ? "," : "";
    Texts t{id, {}, {}};
    t.with_question =
        text + sep + R"({"ID":"user_floor","Role":"user","Content":"hello","RequestID":"r_floor","At":1710408700000})";
    t.with_answer = t.with_question + R"(,{"ID":"msg_floor","Role":"assistant","Content":"ok","At":1710408700001})";
    t.with_question += "]";
    t.with_answer += "]";
    return t;
  }

  // Milliseconds for the two write transactions, or a negative figure on failure.
  double turn_writes_ms(const Texts& t) {
    auto begin = Clock::now();
    if (!write(t.id, t.with_question) || !write(t.id, t.with_answer)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }

 private:
  Floor() = default;

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  std::string journal_mode() {
    sqlite3_stmt* st = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return mode;
  }

  bool write(const std::string& id, const std::string& text) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    sqlite3_bind_text(update_, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_text(update_, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(update_) == SQLITE_DONE && sqlite3_changes(db_) == 1;
    sqlite3_reset(update_);
    sqlite3_clear_bindings(update_);
    if (!ok) {
      exec("ROLLBACK");
      return false;
    }
    return exec("COMMIT");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

// The same two write transactions through our database layer, each on a connection opened
// for it as the application's operations are.
class LayerFloor {
 public:
  explicit LayerFloor(std::filesystem::path path) : path_(std::move(path)) {}

  // Milliseconds for both writes, or a negative figure on failure.
  double turn_writes_ms(const Floor::Texts& t) {
    auto begin = Clock::now();
    if (!write(t.id, t.with_question) || !write(t.id, t.with_answer)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }

 private:
  bool write(const std::string& id, const std::string& text) {
    namespace sqlite = tovira::platform::sqlite;
    auto conn = sqlite::Connection::open(path_, sqlite::Open::ReadWrite);
    if (!conn) return false;
    auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
    if (!tx) return false;
    // As the turn's own appends do: the new text holds the old one whole.
    std::optional<sqlite::KeepFreedPages> keep(std::in_place, *conn, text.size());
    auto changed = conn->execute("UPDATE sessions SET messages=? WHERE id=?", text, id);
    keep.reset();
    if (!changed || *changed != 1) return false;
    return tx->commit().has_value();
  }

  std::filesystem::path path_;
};

// The two flushed writes of a turn's row texts straight to a file in the database's directory,
// overwriting in place so the file system allocates nothing: what the disk alone needs.
class DiskFloor {
 public:
  explicit DiskFloor(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  DiskFloor(const DiskFloor&) = delete;
  DiskFloor& operator=(const DiskFloor&) = delete;
  ~DiskFloor() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Milliseconds for both writes, or a negative figure on failure.
  double turn_writes_ms(const Floor::Texts& t) {
    auto begin = Clock::now();
    if (!write(t.with_question) || !write(t.with_answer)) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }

 private:
  bool write(const std::string& text) {
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return ::fdatasync(fd_) == 0;
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

// The kinds of session the bench's argument names.
enum Kind : int64_t { kOther = 0, kDesktop = 1, kCodeMode = 2, kProject = 3, kGoal = 4 };

// As the desktop host sets up its runtime: its sessions may run commands, so every turn
// captures the user's recent requests for the command reviewer; with Code Mode on, as the
// host passes the desktop's preference on.
void as_desktop(Harness& t, int64_t kind) {
  if (kind == kOther) return;
  t.runtime().set_desktop(true);
  (void)t.runtime().desktop_services().set_desktop_policy("on-write");
  if (kind == kCodeMode) t.runtime().desktop_services().set_desktop_chat_preferences(true, true);
}

// A session of the given kind, started as the desktop starts it: a project's session in the
// project's folder (which the desktop host picks before it asks the runtime), a goal's once
// the page has set its goal. Empty when the session could not be set up.
// The page sets the session's goal, or resumes it once a turn has stopped it at a checkpoint:
// either leaves it active for the next turn.
bool set_goal(Harness& t, const std::string& sid, bool resume) {
  Json params = {{"sessionId", sid}};
  if (resume)
    params["update"] = {{"status", "active"}};
  else
    params["goal"] = {{"objective", "Answer every question about the notes"},
                      {"acceptance", "Each question has an answer"},
                      {"steps", Json::array({{{"text", "Read the notes"}, {"status", "in_progress"}}})}};
  Json frame = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", resume ? "goal/update" : "goal/set"}, {"params", params}};
  Json set = t.send(json::dump(frame));
  if (!set.contains("result")) std::fprintf(stderr, "the goal was refused: %s\n", json::dump(set).c_str());
  return set.contains("result");
}

std::string start_kind(Harness& t, int64_t kind) {
  if (kind != kProject && kind != kGoal) return t.start_session();
  if (kind == kGoal) {
    std::string sid = t.start_session();
    return set_goal(t, sid, false) ? sid : "";
  }
  static int projects = 0;
  auto folder = t.h.agent_home().parent_path() / ("project-" + std::to_string(++projects));
  std::error_code ec;
  std::filesystem::create_directories(folder / "src", ec);
  if (ec) return "";
  std::ofstream(folder / "AGENTS.md") << "Answer briefly. The notes are in notes.txt.\n";
  std::ofstream(folder / "notes.txt") << "The quarterly notes.\n";
  std::ofstream(folder / "src" / "main.py") << "print('hello')\n";
  Json params = {
      {"workdir", folder.string()},
      {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}}};
  Json started =
      t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}}));
  auto id = started.contains("result") ? json::get_str(started["result"], "sessionId") : std::nullopt;
  return id ? std::string(*id) : "";
}

// A turn of a session with an active goal whose answers leave the goal as it was runs two
// more rounds, each asked to go on with the goal, before it stops at a checkpoint (the goal
// blocked); the page resumes the goal before each such turn, untimed.
double turn_ms(Harness& t, const std::string& sid, std::size_t& done, std::size_t& n, int64_t kind = kDesktop) {
  int rounds = 1;
  if (kind == kGoal) {
    if (!set_goal(t, sid, true)) return -1;
    rounds = 3;
  }
  for (int i = 0; i < rounds; ++i) t.models.push(ScriptedReply::sse(chat_answer("ok")));
  auto begin = Clock::now();
  t.turn_start(sid, "r" + std::to_string(n++), "hello");
  ++done;
  if (!t.wait_for("turn/completed", done, 60)) return -1;
  while (!t.idle(sid)) std::this_thread::yield();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_TurnAt100VersusAt10000StoredMessages(benchmark::State& state) {
  Harness t;
  as_desktop(t, state.range(0));
  // A provider reads a request and is done with it; the stand-in keeping every body read
  // would add its own page faults for megabytes per turn to what is timed.
  t.models.forget_bodies();
  std::string empty = start_kind(t, state.range(0));
  std::string small = start_kind(t, state.range(0));
  std::string middle = start_kind(t, state.range(0));
  std::string large = start_kind(t, state.range(0));
  if (empty.empty() || small.empty() || middle.empty() || large.empty()) {
    state.SkipWithError("cannot start the sessions");
    return;
  }
  seed(t, small, 100);
  seed(t, middle, 1000);
  seed(t, large, 10000);
  std::size_t done = 0;
  std::size_t n = 0;
  // The first turn of each copies the conversation into the transcript; later turns do not.
  const int64_t kind = state.range(0);
  if (turn_ms(t, empty, done, n, kind) < 0 || turn_ms(t, small, done, n, kind) < 0 ||
      turn_ms(t, middle, done, n, kind) < 0 || turn_ms(t, large, done, n, kind) < 0) {
    state.SkipWithError("warm-up turn did not complete");
    return;
  }
  auto floor = Floor::open(t.h.database(), t.h.agent_home() / "floor-copy.db");
  auto small_texts = floor ? floor->texts(small) : std::nullopt;
  auto large_texts = floor ? floor->texts(large) : std::nullopt;
  if (!small_texts || !large_texts) {
    state.SkipWithError("cannot copy the sessions database for the floor");
    return;
  }
  DiskFloor disk(t.h.agent_home() / "disk-floor.bin");
  // A second copy for our layer: the first stays open on SQLite's own file layer.
  auto layer_copy = t.h.agent_home() / "layer-floor-copy.db";
  if (!Floor::open(t.h.database(), layer_copy)) {
    state.SkipWithError("cannot copy the sessions database for our layer's floor");
    return;
  }
  LayerFloor layer(layer_copy);
  // The copy's log grows on its first commits, as the bench's own did in the warm-up turns.
  for (int i = 0; i < 3; ++i) {
    floor->turn_writes_ms(*small_texts);
    floor->turn_writes_ms(*large_texts);
    layer.turn_writes_ms(*small_texts);
    layer.turn_writes_ms(*large_texts);
  }
  if (disk.turn_writes_ms(*large_texts) < 0) {
    state.SkipWithError("cannot write the disk floor's file");
    return;
  }
  double empty_total = 0;
  double small_total = 0;
  double middle_total = 0;
  double large_total = 0;
  double small_floor = 0;
  double large_floor = 0;
  double large_disk = 0;
  double small_layer = 0;
  double large_layer = 0;
  double small_disk = 0;
  std::vector<double> empty_each;
  std::vector<double> small_each;
  std::vector<double> middle_each;
  std::vector<double> large_each;
  for (auto _ : state) {
    double z = turn_ms(t, empty, done, n, kind);
    double a = turn_ms(t, small, done, n, kind);
    double m = turn_ms(t, middle, done, n, kind);
    double b = turn_ms(t, large, done, n, kind);
    double fa = floor->turn_writes_ms(*small_texts);
    double fb = floor->turn_writes_ms(*large_texts);
    double la = layer.turn_writes_ms(*small_texts);
    double lb = layer.turn_writes_ms(*large_texts);
    double da = disk.turn_writes_ms(*small_texts);
    double db = disk.turn_writes_ms(*large_texts);
    if (z < 0 || a < 0 || m < 0 || b < 0) {
      state.SkipWithError("turn did not complete");
      return;
    }
    if (fa < 0 || fb < 0 || la < 0 || lb < 0 || da < 0 || db < 0) {
      state.SkipWithError("a floor write failed");
      return;
    }
    empty_each.push_back(z);
    small_each.push_back(a);
    middle_each.push_back(m);
    large_each.push_back(b);
    empty_total += z;
    small_total += a;
    middle_total += m;
    large_total += b;
    small_floor += fa;
    large_floor += fb;
    small_layer += la;
    large_layer += lb;
    small_disk += da;
    large_disk += db;
    state.SetIterationTime((z + a + m + b) / 1000);
  }
  // A turn that ended on an error (a kind's set-up the runtime refused) times nothing real.
  for (const auto& e : t.events())
    if (e.value("method", "") == "turn/completed" && e["params"].contains("error")) {
      state.SkipWithError(("a turn ended with an error: " + json::dump(e["params"]["error"])).c_str());
      return;
    }
  double iterations = static_cast<double>(state.iterations());
  state.counters["ms_at_0"] = empty_total / iterations;
  state.counters["ms_at_100"] = small_total / iterations;
  state.counters["ms_at_1000"] = middle_total / iterations;
  state.counters["ms_at_10000"] = large_total / iterations;
  state.counters["ratio_1000"] = middle_total / small_total;
  state.counters["ratio"] = large_total / small_total;
  // On a machine whose disk others share, a few flushes that wait long move the means; the
  // medians are the typical turn.
  state.counters["median_ms_at_100"] = median(small_each);
  state.counters["median_ms_at_10000"] = median(large_each);
  state.counters["median_ratio"] = median(large_each) / median(small_each);
  state.counters["ratio_1000_to_empty"] = middle_total / empty_total;
  state.counters["ratio_10000_to_empty"] = large_total / empty_total;
  state.counters["median_ms_at_0"] = median(empty_each);
  state.counters["median_ratio_1000_to_empty"] = median(middle_each) / median(empty_each);
  state.counters["median_ratio_10000_to_empty"] = median(large_each) / median(empty_each);
  state.counters["floor_ms_at_100"] = small_floor / iterations;
  state.counters["floor_ms_at_10000"] = large_floor / iterations;
  state.counters["over_floor_ms_at_100"] = (small_total - small_floor) / iterations;
  state.counters["over_floor_ms_at_10000"] = (large_total - large_floor) / iterations;
  state.counters["turn_per_floor_at_10000"] = large_total / large_floor;
  state.counters["layer_floor_ms_at_100"] = small_layer / iterations;
  state.counters["layer_floor_ms_at_10000"] = large_layer / iterations;
  state.counters["over_layer_floor_ms_at_10000"] = (large_total - large_layer) / iterations;
  state.counters["disk_floor_ms_at_100"] = small_disk / iterations;
  state.counters["disk_floor_ms_at_10000"] = large_disk / iterations;
  // Above 3, the disk alone makes a turn at 10,000 cost more than three turns at 100.
  state.counters["disk_floor_per_turn_at_100"] = large_disk / small_total;
}
BENCHMARK(BM_TurnAt100VersusAt10000StoredMessages)
    ->ArgName("kind")
    ->Arg(kDesktop)
    ->Arg(kOther)
    ->Arg(kCodeMode)
    ->Arg(kProject)
    ->Arg(kGoal)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The turn at 10,000 stored messages alone, the same turn as above, for profiling it:
// --benchmark_filter=TurnAt10000StoredMessagesAlone. Between turns it waits about as long as
// the bench above spends on its other turns and floors, so the log's background checkpoint
// gets the same chance to run as there (and as between a user's turns).
void BM_TurnAt10000StoredMessagesAlone(benchmark::State& state) {
  Harness t;
  as_desktop(t, state.range(0));
  t.models.forget_bodies();
  std::string large = start_kind(t, state.range(0));
  if (large.empty()) {
    state.SkipWithError("cannot start the session");
    return;
  }
  seed(t, large, 10000);
  std::size_t done = 0;
  std::size_t n = 0;
  if (turn_ms(t, large, done, n, state.range(0)) < 0) {
    state.SkipWithError("warm-up turn did not complete");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double b = turn_ms(t, large, done, n, state.range(0));
    if (b < 0) {
      state.SkipWithError("turn did not complete");
      return;
    }
    total += b;
    state.SetIterationTime(b / 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  state.counters["ms_at_10000"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TurnAt10000StoredMessagesAlone)
    ->ArgName("kind")
    ->Arg(kDesktop)
    ->Arg(kCodeMode)
    ->Arg(kProject)
    ->Arg(kGoal)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
