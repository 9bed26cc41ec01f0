// Cells end to end: the real executable started as a worker under the real supervisor and
// cell host, and the in-process path, against a small catalog of test tools.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/host.hpp"
#include "agent_server/code_mode/media/media.hpp"
#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "tests/support/temp_home.hpp"

namespace cm = tovira_app_server::code_mode;
namespace async = tovira::platform::async;
using namespace std::chrono_literals;
using cm::Json;

namespace {

std::filesystem::path worker_path() { return std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira"; }

cm::Catalog test_catalog() {
  std::vector<Json> defs;
  for (const char* name : {"read_file", "slow_tool", "big_tool", "env_probe", "write_file"}) {
    Json d = Json::object();
    d["name"] = name;
    d["description"] = std::string("test tool ") + name;
    d["parameters"] = Json::object();
    defs.push_back(d);
  }
  return cm::Catalog::make(std::move(defs), [](std::string_view n) { return n == "read_file" || n == "big_tool"; });
}

// A catalog of `tools` tools named tool_0, tool_1 …, each with a description that long.
cm::Catalog catalog_of(std::size_t tools, std::size_t description) {
  std::vector<Json> defs;
  for (std::size_t i = 0; i < tools; ++i) {
    Json d = Json::object();
    d["name"] = "tool_" + std::to_string(i);
    d["description"] = std::string(description, 'd');
    d["parameters"] = Json::object();
    defs.push_back(d);
  }
  return cm::Catalog::make(std::move(defs), [](std::string_view) { return false; });
}

// Child processes of this test that run as Code Mode workers.
std::vector<pid_t> worker_children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    pid_t ppid = -1;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
    if (ppid != getpid()) continue;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (cmdline.find(cm::texts::kWorkerFlag) != std::string::npos) out.push_back(std::stoi(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Collected {
  std::string output;
  bool truncated = false;
  std::size_t output_events = 0;
  std::size_t largest_piece = 0;
  int yields = 0;
  std::vector<std::size_t> batches;  // size of each batch
  std::vector<std::string> singles;  // names of single invokes
  std::vector<std::string> media;
  std::optional<tovira::platform::Result<void>> finished;
  std::vector<pid_t> workers_seen;
  std::string environ;
};

// What the test tools answer.
async::Task<cm::Reply> answer(const std::string& name, const std::string& arguments, Collected& c) {
  if (name == "slow_tool") {
    c.workers_seen = worker_children();
    co_await async::sleep(60s);
    co_return std::string("late");
  }
  if (name == "env_probe") {
    for (pid_t pid : worker_children()) {
      std::ifstream env("/proc/" + std::to_string(pid) + "/environ");
      c.environ = std::string((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      c.workers_seen.push_back(pid);
    }
    co_return std::string("{\"probed\":true}");
  }
  if (name == "big_tool") {
    // 3 MiB of control characters: small enough for the host, too big once escaped.
    co_return std::string(3 * 1024 * 1024, '\x01');
  }
  if (name == "write_file") co_return cm::Reply(std::unexpected(std::string("refused")));
  co_return "{\"content\":" + arguments + "}";
}

// Plays the waiting turn until the cell finishes or `stop_after_invoke` says stop.
async::Task<Collected> drive(cm::Cell& cell, bool stop_on_slow = false) {
  Collected c;
  for (;;) {
    std::optional<cm::Event> ev = co_await cell.events().recv();
    if (!ev) break;
    const std::size_t kind = ev->index();
    if (kind == 0) {
      auto& o = std::get<cm::event::Output>(*ev);
      c.output += o.text;
      c.truncated = c.truncated || o.truncated;
      ++c.output_events;
      c.largest_piece = std::max(c.largest_piece, o.text.size());
    } else if (kind == 1) {
      ++c.yields;
    } else if (kind == 2) {
      c.media.push_back(std::get<cm::media::Data>(std::get<cm::event::Media>(*ev).media.source).mime);
    } else if (kind == 3) {
      cm::event::Invoke call = std::move(std::get<cm::event::Invoke>(*ev));
      c.singles.push_back(call.name);
      if (stop_on_slow && call.name == "slow_tool") {
        c.workers_seen = worker_children();
        co_await cell.stop();
        co_return c;
      }
      cm::Reply r = co_await answer(call.name, call.arguments, c);
      call.reply.send(std::move(r));
    } else if (kind == 4) {
      cm::event::InvokeBatch batch = std::move(std::get<cm::event::InvokeBatch>(*ev));
      c.batches.push_back(batch.calls.size());
      std::vector<cm::Reply> replies;
      for (std::size_t i = 0; i < batch.calls.size(); ++i) {
        cm::Reply r = co_await answer(batch.calls[i].name, batch.calls[i].arguments, c);
        replies.push_back(std::move(r));
      }
      batch.reply.send(std::move(replies));
    } else {
      c.finished = std::move(std::get<cm::event::Finished>(*ev).outcome);
      break;
    }
  }
  co_await cell.join();
  co_return c;
}

struct Fixture {
  async::Runtime rt;
  cm::Cells cells{rt};
  cm::State state = cm::State::make(worker_path());
  cm::Catalog catalog = test_catalog();

  Collected run(const std::string& code, bool stop_on_slow = false) { return run_in(cells, code, stop_on_slow); }
  // The same among the cells of another turn of the session.
  Collected run_in(cm::Cells& turn, const std::string& code, bool stop_on_slow = false) {
    auto started = turn.start(cm::ExecArgs{"t", code, std::nullopt, std::nullopt}, catalog, state);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return {};
    cm::Cell cell = std::move(started->cell);
    auto body = [&cell, stop_on_slow]() -> async::Task<Collected> { co_return co_await drive(cell, stop_on_slow); };
    return rt.block_on(std::move(body));
  }
  // The turn's end: how many cells were still running.
  std::size_t finish() { return finish_in(cells); }
  std::size_t finish_in(cm::Cells& turn) {
    auto finishing = [&turn]() -> async::Task<std::size_t> { co_return co_await turn.finish(); };
    return rt.block_on(std::move(finishing));
  }
};

std::string comm_failure(const std::string& error) {
  std::string pattern = cm::texts::kWorkerCommFailed;
  return pattern.replace(pattern.find("{}"), 2, error);
}

}  // namespace

TEST(WorkerCells, FiveReadsGoAsOneBatchOfFourAndOneCallInAnEmptyEnvironment) {
  Fixture f;
  auto c = f.run(
      "await tools.env_probe({});\n"
      "await Promise.all([1,2,3,4,5].map(i => tools.read_file({path: 'f' + i})));\n"
      "return 42");
  ASSERT_TRUE(c.finished.has_value());
  EXPECT_TRUE(*c.finished) << c.finished->error();
  EXPECT_EQ(c.output, "42");
  EXPECT_EQ(c.batches, std::vector<std::size_t>{4});
  EXPECT_EQ(c.singles, (std::vector<std::string>{"env_probe", "read_file"}));
  ASSERT_EQ(c.workers_seen.size(), 1u);
  EXPECT_EQ(c.environ, "");
  // The result comes before the worker has ended; the turn's end sees it out.
  EXPECT_EQ(f.finish(), 0u);
  EXPECT_TRUE(worker_children().empty());
}

TEST(WorkerCells, ScriptFailuresAndLimitsEndTheCellNotTheServer) {
  // Only the endless loop runs into a short budget: the others must reach their own limit
  // first even on a loaded machine.
  struct Case {
    const char* code;
    std::string expect;  // substring of the failure
    std::chrono::milliseconds budget = cm::kCellBudget;
  } cases[] = {
      {"for(;;){}", cm::texts::kStoppedOrTimedOut, 2s},
      {"const a = []; for (;;) a.push(new Array(65536).fill({}));", "out of memory"},
      {"function f(n) { return f(n + 1) + 1; } return f(0);", "recursion"},
      {"throw 'plain'", "Exception generated by spidermonkey: plain\n"},
  };
  for (const auto& test : cases) {
    Fixture f;
    f.cells.set_budget(test.budget);
    auto c = f.run(test.code);
    ASSERT_TRUE(c.finished.has_value()) << test.code;
    ASSERT_FALSE(*c.finished) << test.code;
    EXPECT_NE(c.finished->error().message.find(test.expect), std::string::npos)
        << test.code << ": " << c.finished->error();
    EXPECT_EQ(c.finished->error().message.find("工作进程通信失败"), std::string::npos) << c.finished->error();
  }
  EXPECT_TRUE(worker_children().empty());
}

TEST(WorkerCells, MemoryPastTheLimitEndsTheScriptNotTheWorker) {
  // Strings and buffers the collected heap does not count, a flattened string of a gigabyte,
  // and a collection that runs out of heap chunks inside the engine, where it cannot fail.
  const char* cases[] = {
      "return 'x'.repeat(2**30 - 2)",
      "const s = 'x'.repeat(2**30 - 2); return s.indexOf('y')",
      "const a = []; for (;;) a.push(new Uint8Array(1 << 20).fill(1));",
      "return new Array(1e8).fill(0).length",
      "return 'x'.repeat(2**28).replace(/x/g, 'yy').length",
  };
  for (const char* code : cases) {
    Fixture f;
    auto c = f.run(code);
    ASSERT_TRUE(c.finished.has_value()) << code;
    ASSERT_FALSE(*c.finished) << code;
    EXPECT_EQ(c.finished->error(), "out of memory") << code;
  }
  // No worker came near the gigabytes those scripts ask for.
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 768L * 1024) << "largest worker resident set, KiB";
  EXPECT_TRUE(worker_children().empty());
}

TEST(WorkerCells, PicturesUpToTheMediaLimitGoThrough) {
  // A PNG signature and a zero byte, then zero bytes: Base64 "AAAA" for every three of them.
  struct Case {
    std::size_t bytes;
    bool accepted;
  } cases[] = {{8388594, true}, {cm::media::kBytesCap, true}, {cm::media::kBytesCap + 1, false}};
  for (const auto& test : cases) {
    std::size_t rest = test.bytes - 9;
    std::string tail = rest % 3 == 0 ? "" : rest % 3 == 1 ? "'AA=='" : "'AAA='";
    std::string code = "const url = 'data:image/png;base64,iVBORw0KGgoA' + 'AAAA'.repeat(" + std::to_string(rest / 3) +
                       ")" + (tail.empty() ? "" : " + " + tail) +
                       ";\n"
                       "try { image(url); } catch (e) { return e.message; }\n"
                       "return 'sent'";
    Fixture f;
    auto c = f.run(code);
    ASSERT_TRUE(c.finished.has_value()) << test.bytes;
    ASSERT_TRUE(*c.finished) << test.bytes << ": " << c.finished->error();
    if (test.accepted) {
      EXPECT_EQ(c.output, "sent") << test.bytes;
      EXPECT_EQ(c.media, std::vector<std::string>{"image/png"}) << test.bytes;
    } else {
      EXPECT_EQ(c.output, cm::texts::kMediaTooLarge) << test.bytes;
      EXPECT_TRUE(c.media.empty()) << test.bytes;
    }
  }
}

// The worker started ahead in the background, once it is there and is not `other`.
std::optional<pid_t> started_ahead(const cm::Cells& cells, std::optional<pid_t> other = std::nullopt) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    auto pid = cells.spare_pid();
    if (pid && pid != other) return pid;
  }
  return std::nullopt;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Whether the process has ended within `limit`: gone, or a zombie left alone, its other
// threads gone too, so that a wait for it would reap it now.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool zombie = false, alone = false, read = false;
    while (std::getline(status, line)) {
      read = true;
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
      if (line.starts_with("Threads:")) alone = std::stoi(line.substr(8)) <= 1;
    }
    if (!read || (zombie && alone)) return true;
  }
  return false;
}

// A turn starts a worker ahead of its first cell: the cell runs in that very process, still
// with nothing of the agent's environment, and the next cell's worker is started as it takes
// it. The turn's end leaves that one waiting, alone, for the session's next turn, whose start
// takes it without starting another and whose first cell runs in it; it goes once the
// session's state goes.
TEST(WorkerCells, AWorkerStartedAheadRunsTheNextCellAndWaitsForTheSessionsNextTurn) {
  Fixture f;
  f.cells.warm(f.state);
  std::optional<pid_t> ahead = started_ahead(f.cells);
  ASSERT_TRUE(ahead.has_value());
  for (int cell = 0; cell < 2; ++cell) {
    SCOPED_TRACE(cell);
    auto c = f.run("await tools.env_probe({}); return 7");
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_EQ(c.output, "7");
    EXPECT_NE(std::find(c.workers_seen.begin(), c.workers_seen.end(), *ahead), c.workers_seen.end());
    EXPECT_EQ(c.environ, "");
    std::optional<pid_t> next = started_ahead(f.cells, ahead);
    ASSERT_TRUE(next.has_value());
    ahead = next;
  }
  EXPECT_EQ(f.finish(), 0u);
  EXPECT_FALSE(f.cells.spare_pid().has_value());
  EXPECT_EQ(f.state.spare()->pid(), ahead);
  // The cells' workers are gone; the one waiting is all that is left, and stays alone.
  EXPECT_EQ(worker_children(), std::vector<pid_t>{*ahead});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker_children(), std::vector<pid_t>{*ahead});

  // The session's next turn.
  cm::Cells next{f.rt};
  next.warm(f.state);
  EXPECT_EQ(next.spare_pid(), ahead);
  EXPECT_EQ(worker_children(), std::vector<pid_t>{*ahead});
  Collected c = f.run_in(next, "await tools.env_probe({}); return 8");
  ASSERT_TRUE(c.finished.has_value());
  EXPECT_TRUE(*c.finished) << c.finished->error();
  EXPECT_EQ(c.output, "8");
  EXPECT_NE(std::find(c.workers_seen.begin(), c.workers_seen.end(), *ahead), c.workers_seen.end());
  std::optional<pid_t> after = started_ahead(next, ahead);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(f.finish_in(next), 0u);
  EXPECT_TRUE(reaped_within(*ahead, 5s));
  EXPECT_EQ(worker_children(), std::vector<pid_t>{*after});
  // The session goes (archived, deleted, or no longer among the states kept): so does its worker.
  f.state = cm::State::make(worker_path());
  EXPECT_TRUE(reaped_within(*after, 5s));
  EXPECT_TRUE(worker_children().empty());
}

// Between turns only the sessions that ended a turn last keep their worker, as many as the
// shelf holds: one more session's end takes the worker of the one that kept its own longest,
// never that of a session whose turn took it back meanwhile. A closed state's worker goes,
// and its later turns start none ahead; a closed shelf takes every kept worker, and a turn
// that ends after that keeps none.
TEST(WorkerCells, WorkersKeptBetweenTurnsAreFewAndGoWithTheirSessionOrTheShelf) {
  async::Runtime rt;
  auto shelf = std::make_shared<cm::process::Shelf>(2);
  auto finish = [&rt](cm::Cells& cells) {
    auto finishing = [&cells]() -> async::Task<std::size_t> { co_return co_await cells.finish(); };
    return rt.block_on(std::move(finishing));
  };
  // A session's turn: a worker started ahead, then the turn's end.
  auto turn = [&](cm::State& state) -> std::optional<pid_t> {
    cm::Cells cells{rt};
    cells.warm(state);
    auto pid = started_ahead(cells);
    finish(cells);
    return pid;
  };
  auto sorted = [](std::vector<pid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<cm::State> sessions;
  std::vector<pid_t> pids;
  // `count` more sessions, one turn each.
  auto new_sessions = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      sessions.push_back(cm::State::make(worker_path(), shelf));
      auto pid = turn(sessions.back());
      ASSERT_TRUE(pid.has_value());
      pids.push_back(*pid);
    }
  };
  new_sessions(3);
  ASSERT_EQ(pids.size(), 3u);
  // The first session kept its worker longest: it went when the third one kept its own.
  EXPECT_TRUE(reaped_within(pids[0], 5s));
  EXPECT_FALSE(sessions[0].spare()->pid().has_value());
  EXPECT_EQ(shelf->size(), 2u);
  EXPECT_EQ(worker_children(), sorted({pids[1], pids[2]}));

  // The second session's next turn takes its worker back; two more sessions end a turn, and
  // the third session's worker goes, the second one's stays with its turn.
  cm::Cells running{rt};
  running.warm(sessions[1]);
  EXPECT_EQ(running.spare_pid(), pids[1]);
  new_sessions(2);
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_TRUE(reaped_within(pids[2], 5s));
  EXPECT_EQ(sessions[1].spare()->pid(), pids[1]);
  EXPECT_EQ(worker_children(), sorted({pids[1], pids[3], pids[4]}));
  // The running turn ends and keeps its worker: now the fourth session's goes.
  finish(running);
  EXPECT_TRUE(reaped_within(pids[3], 5s));
  EXPECT_EQ(worker_children(), sorted({pids[1], pids[4]}));

  // The fifth session is archived: its worker goes, and a turn of it that still runs starts
  // none ahead.
  sessions[4].spare()->close();
  EXPECT_TRUE(reaped_within(pids[4], 5s));
  {
    cm::Cells late{rt};
    late.warm(sessions[4]);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(late.spare_pid().has_value());
    finish(late);
  }
  EXPECT_EQ(worker_children(), std::vector<pid_t>{pids[1]});

  // The runtime stops: the shelf's workers go, and a turn that ends afterwards keeps none.
  cm::Cells last{rt};
  last.warm(sessions[0]);
  auto last_pid = started_ahead(last);
  ASSERT_TRUE(last_pid.has_value());
  shelf->close();
  EXPECT_TRUE(reaped_within(pids[1], 5s));
  finish(last);
  EXPECT_TRUE(reaped_within(*last_pid, 5s));
  EXPECT_EQ(shelf->size(), 0u);
  EXPECT_TRUE(worker_children().empty());
}

// A worker still being started when the turn ends is the one kept, and the next turn's start
// while it is still on its way starts no second one: a session has one worker waiting at
// most, whatever the order. One that was ended from outside while it waited is replaced at
// the next turn's start, and that turn's cell runs in the new one.
TEST(WorkerCells, ASessionKeepsOneWorkerAtMostAndReplacesOneThatEnded) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Fixture f;
    f.cells.warm(f.state);
    ASSERT_TRUE(started_ahead(f.cells).has_value());
    // The cell takes the waiting worker and has the next one started in the background;
    // the turn ends at once, maybe before that start is done.
    auto s = f.cells.start(cm::ExecArgs{"t", "return 1", std::nullopt, std::nullopt}, f.catalog, f.state);
    ASSERT_TRUE(s) << s.error();
    f.cells.insert(s->id, std::move(s->cell));
    f.finish();
    cm::Cells next{f.rt};
    next.warm(f.state);
    // Whatever was on its way has arrived: one worker, the session's.
    std::optional<pid_t> kept = started_ahead(next);
    ASSERT_TRUE(kept.has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(worker_children(), std::vector<pid_t>{*kept});
    f.finish_in(next);
    EXPECT_EQ(worker_children(), std::vector<pid_t>{*kept});

    // Something outside ends it while it waits for the session's next turn.
    ASSERT_EQ(::kill(*kept, SIGKILL), 0);
    EXPECT_TRUE(ended_within(*kept, 5s));
    cm::Cells after{f.rt};
    after.warm(f.state);
    std::optional<pid_t> fresh = started_ahead(after, kept);
    ASSERT_TRUE(fresh.has_value());
    Collected c = f.run_in(after, "await tools.env_probe({}); return 9");
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_EQ(c.output, "9");
    EXPECT_NE(std::find(c.workers_seen.begin(), c.workers_seen.end(), *fresh), c.workers_seen.end());
    f.finish_in(after);
  }
  EXPECT_TRUE(worker_children().empty());
}

// A turn never holds more workers than the cells it may have: with cells parked up to the
// limit there is one worker per cell and none waiting beside them, and the turn's end takes
// all of them.
TEST(WorkerCells, ParkedCellsUpToTheLimitHaveOneWorkerEachAndNoneBeside) {
  Fixture f;
  f.cells.warm(f.state);
  ASSERT_TRUE(started_ahead(f.cells).has_value());
  for (std::size_t i = 0; i < cm::kParkedLimit; ++i) {
    auto s = f.cells.start(
        cm::ExecArgs{"t", "await new Promise(r => setTimeout(r, 600000)); return 'late'", std::nullopt, std::nullopt},
        f.catalog, f.state);
    ASSERT_TRUE(s) << s.error();
    f.cells.insert(s->id, std::move(s->cell));
    // Whatever is started in the background has had its time.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(worker_children().size(), cm::kParkedLimit) << i;
  }
  EXPECT_EQ(f.cells.parked(), cm::kParkedLimit);
  EXPECT_FALSE(f.cells.spare_pid().has_value());
  EXPECT_EQ(worker_children().size(), cm::kParkedLimit);
  EXPECT_EQ(f.finish(), cm::kParkedLimit);
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !worker_children().empty() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(worker_children().empty());
}

// A worker started ahead gets its script before the cell's supervisor runs, as much of it as
// its pipe takes at once; the supervisor writes the rest, so a script larger than the pipe
// arrives whole, and a small one as well.
TEST(WorkerCells, AScriptReachesAWorkerStartedAheadWholeWhateverItsSize) {
  Fixture f;
  for (std::size_t size : {std::size_t(10), std::size_t(65536), std::size_t(400000)}) {
    SCOPED_TRACE(size);
    f.cells.warm(f.state);
    ASSERT_TRUE(started_ahead(f.cells).has_value());
    auto c = f.run("const s = '" + std::string(size, 'x') + "'; return s.length");
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_EQ(c.output, std::to_string(size));
  }
}

// The worker a cell starts for the next one gets that cell's catalog while it waits, as much
// as its pipe takes at once and the rest before the next cell's frame: the next cell's script
// sees its own catalog whole, a small one or one larger than the pipe, and a cell with another
// catalog sees that one.
TEST(WorkerCells, TheNextCellsWorkerGetsTheCatalogAheadAndTheCellSeesItsOwn) {
  const std::string script =
      "return ALL_TOOLS.length + '|' + Object.keys(tools).length + '|' + ALL_TOOLS[ALL_TOOLS.length - 1].name";
  struct Case {
    const char* name;
    cm::Catalog first, next;
    std::string output;
  } cases[] = {
      {"the same small catalog", catalog_of(3, 10), catalog_of(3, 10), "3|5|tool_2"},
      {"the same catalog larger than the pipe", catalog_of(300, 400), catalog_of(300, 400), "300|302|tool_299"},
      {"another catalog", catalog_of(300, 400), catalog_of(2, 10), "2|4|tool_1"},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    f.cells.warm(f.state);
    ASSERT_TRUE(started_ahead(f.cells).has_value());
    for (const cm::Catalog* catalog : {&test.first, &test.next}) {
      f.catalog = *catalog;
      auto c = f.run(script);
      ASSERT_TRUE(c.finished.has_value());
      EXPECT_TRUE(*c.finished) << c.finished->error();
      if (catalog == &test.next) {
        EXPECT_EQ(c.output, test.output);
      }
      ASSERT_TRUE(started_ahead(f.cells).has_value());
    }
    EXPECT_EQ(f.finish(), 0u);
  }
}

// The worker a turn's start brings up learns the turn's catalog once its tools are known, at
// most once: a second offer, or a cell with another catalog, leaves the cell its own.
TEST(WorkerCells, TheTurnsFirstWorkerTakesTheCatalogOfferedWhileItWaits) {
  const std::string script = "return ALL_TOOLS.length + '|' + ALL_TOOLS[ALL_TOOLS.length - 1].name";
  struct Case {
    const char* name;
    std::vector<cm::Catalog> offered;
    cm::Catalog cell;
    std::string output;
  } cases[] = {
      {"the cell's catalog", {catalog_of(3, 10)}, catalog_of(3, 10), "3|tool_2"},
      {"offered twice", {catalog_of(3, 10), catalog_of(4, 10)}, catalog_of(3, 10), "3|tool_2"},
      {"larger than the pipe", {catalog_of(300, 400)}, catalog_of(300, 400), "300|tool_299"},
      {"another catalog than the cell's", {catalog_of(300, 400)}, catalog_of(2, 10), "2|tool_1"},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    f.cells.warm(f.state);
    ASSERT_TRUE(started_ahead(f.cells).has_value());
    for (const auto& catalog : test.offered) f.state.spare()->offer_catalog(catalog.summary_text());
    f.catalog = test.cell;
    auto c = f.run(script);
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_EQ(c.output, test.output);
    EXPECT_EQ(f.finish(), 0u);
  }
}

// Word that a cell is coming goes behind what the waiting worker's pipe has not taken yet of
// its catalog, never into the middle of it; the cell's script then sees its catalog whole.
// Word with no worker waiting is nothing.
TEST(WorkerCells, WordThatACellComesLeavesTheCatalogSentAheadWhole) {
  const std::string script = "return ALL_TOOLS.length + '|' + ALL_TOOLS[ALL_TOOLS.length - 1].name";
  struct Case {
    const char* name;
    cm::Catalog catalog;
    int before, after;  // word sent before the catalog is offered, and after
    std::string output;
  } cases[] = {
      {"a small catalog", catalog_of(3, 10), 1, 2, "3|tool_2"},
      {"a catalog larger than the pipe", catalog_of(300, 400), 0, 3, "300|tool_299"},
      {"word before it only", catalog_of(300, 400), 2, 0, "300|tool_299"},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    f.cells.warm(f.state);
    ASSERT_TRUE(started_ahead(f.cells).has_value());
    for (int i = 0; i < test.before; ++i) f.state.spare()->rouse();
    f.state.spare()->offer_catalog(test.catalog.summary_text());
    // Time for the worker to read what its pipe took, so the pipe has room for the word.
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < test.after; ++i) f.state.spare()->rouse();
    f.catalog = test.catalog;
    auto c = f.run(script);
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_EQ(c.output, test.output);
    EXPECT_EQ(f.finish(), 0u);
    f.state.spare()->drop();
    f.state.spare()->rouse();
    EXPECT_FALSE(f.state.spare()->pid().has_value());
  }
}

// A cell's result comes with its worker's final frame, not with the end of the process; the
// worker is seen out after it: reaped when it ends by itself, whatever its status, killed
// once its grace is over or when the turn ends, never left a zombie.
TEST(WorkerCells, TheResultComesWithTheFinalFrameAndTheWorkerIsSeenOut) {
  struct Case {
    const char* name;
    const char* after_result;  // what the stand-in worker does once its result is written
    std::chrono::milliseconds grace;
    bool turn_ends = false;  // the turn ends while the worker is still there
  } cases[] = {
      {"exits with 1", "exit 1", 60s},
      {"stays past its grace", "exec sleep 60", 300ms},
      {"stays until the turn ends", "exec sleep 60", 60s, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    tovira::testing::TempHome home;
    auto fake = home / "fake-worker";
    auto pid_file = home / "pid";
    std::ofstream(fake) << "#!/bin/sh\necho $$ > " << pid_file.string()
                        << "\nread line\necho '{\"Finished\":{\"Ok\":null}}'\n"
                        << test.after_result << "\n";
    ::chmod(fake.c_str(), 0700);
    Fixture f;
    f.state = cm::State::make(fake);
    f.cells.set_exit_grace(test.grace);
    auto started = std::chrono::steady_clock::now();
    auto c = f.run("return 1");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(c.finished.has_value());
    EXPECT_TRUE(*c.finished) << c.finished->error();
    EXPECT_LT(took, 10s);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    if (test.turn_ends) {
      EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
      EXPECT_EQ(f.finish(), 0u);
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
    } else {
      EXPECT_TRUE(reaped_within(pid, 10s));
    }
  }
}

TEST(WorkerCells, CancelDuringAToolCallKillsTheWorker) {
  Fixture f;
  auto c = f.run("await tools.slow_tool({}); return 'never'", true);
  ASSERT_EQ(c.workers_seen.size(), 1u);
  EXPECT_FALSE(c.finished.has_value());
  // Killed and reaped: the process is gone from /proc, not left as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(c.workers_seen[0])));
  EXPECT_TRUE(worker_children().empty());
}

TEST(WorkerCells, HardDeadlineFromTheInjectedClock) {
  Fixture f;
  f.cells.set_clock([] { return cm::Clock::now() - cm::kCellLifetime + 300ms; });
  auto c = f.run("await new Promise(r => setTimeout(r, 5000)); return 'late'");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_FALSE(*c.finished);
  EXPECT_EQ(c.finished->error(), comm_failure(cm::texts::kWorkerDeadline));
  EXPECT_TRUE(worker_children().empty());
}

TEST(WorkerCells, ReplyTooBigOnceEscapedFailsThatCallOnly) {
  Fixture f;
  auto c = f.run(
      "let msg = '';\n"
      "try { await tools.big_tool({}); } catch (e) { msg = e.message; }\n"
      "const again = await tools.read_file({x: 1});\n"
      "return msg + '|' + JSON.stringify(again)");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_TRUE(*c.finished) << c.finished->error();
  EXPECT_EQ(c.output, std::string(cm::texts::kFrameTooLarge) + "|{\"content\":{\"x\":1}}");
}

TEST(WorkerCells, LargeOutputIsStreamedInPiecesAndCut) {
  Fixture f;
  auto c = f.run("text('x'.repeat(20000000))");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_TRUE(*c.finished) << c.finished->error();
  EXPECT_EQ(c.output.size(), cm::kOutputCap);
  EXPECT_EQ(c.output_events, 32u);
  EXPECT_LE(c.largest_piece, cm::kOutputPiece);
  EXPECT_TRUE(c.truncated);
}

TEST(WorkerCells, MediaAndStoreThroughTheHost) {
  Fixture f;
  // A 1x1 PNG.
  const char* png =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  auto c = f.run(std::string("image('") + png +
                 "');\n"
                 "let bad = ''; try { image('data:image/jpeg;base64,iVBORw0KGgo='); } catch (e) { bad = e.message; }\n"
                 "store('k', {v: 1}); notify(JSON.stringify(load('k'))); return bad");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_TRUE(*c.finished) << c.finished->error();
  EXPECT_EQ(c.media, std::vector<std::string>{"image/png"});
  EXPECT_EQ(c.output, std::string("{\"v\":1}\n") + cm::texts::kImageMismatch);
  EXPECT_EQ(c.yields, 1);
  EXPECT_EQ(f.state.get("k").value_or(""), "{\"v\":1}");
}

// The script's value goes to the host as output requests, counted like any other: the one
// that passes the host's request limit fails the cell. A value over one output piece goes in
// pieces.
TEST(WorkerCells, TheValueIsOutputCountedLikeAnyOtherRequest) {
  const std::string limit = std::to_string(cm::kHostRequestLimit);
  struct Case {
    const char* name;
    std::string code;
    std::string output;
    std::size_t output_events;
    std::optional<std::string> failure;
  } cases[] = {
      {"a short value", "return 'é' + 1", "é1", 1, std::nullopt},
      {"an empty text", "return ''", "", 0, std::nullopt},
      {"one piece exactly", "return 'x'.repeat(" + std::to_string(cm::kOutputPiece) + ")",
       std::string(cm::kOutputPiece, 'x'), 1, std::nullopt},
      {"one byte over a piece", "return 'x'.repeat(" + std::to_string(cm::kOutputPiece + 1) + ")",
       std::string(cm::kOutputPiece + 1, 'x'), 2, std::nullopt},
      {"a value after as many requests as the host takes",
       "for (let i = 0; i < " + limit + "; i++) load('k'); return 1", "", 0, std::string(cm::texts::kTooManyRequests)},
      {"a value one request under the limit", "for (let i = 0; i < " + limit + " - 1; i++) load('k'); return 1", "1", 1,
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    auto c = f.run(test.code);
    ASSERT_TRUE(c.finished.has_value());
    if (test.failure) {
      ASSERT_FALSE(*c.finished);
      EXPECT_EQ(c.finished->error(), *test.failure);
    } else {
      EXPECT_TRUE(*c.finished) << c.finished->error();
    }
    EXPECT_EQ(c.output, test.output);
    EXPECT_EQ(c.output_events, test.output_events);
  }
}

// A finished frame is the outcome alone: one that carries a value is no frame of the
// protocol, and the cell fails as it does for any broken frame.
TEST(WorkerCells, AFinishedFrameCarryingAValueIsRefused) {
  tovira::testing::TempHome home;
  auto fake = home / "fake-worker";
  std::ofstream(fake) << "#!/bin/sh\nread line\necho '{\"Finished\":{\"Ok\":{\"text\":\"hi\"}}}'\n";
  ::chmod(fake.c_str(), 0700);
  Fixture f;
  f.state = cm::State::make(fake);
  auto c = f.run("return 1");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_FALSE(*c.finished);
  EXPECT_TRUE(c.finished->error().message.starts_with(comm_failure(""))) << c.finished->error();
  EXPECT_EQ(c.output, "");
}

TEST(WorkerCells, WorkerThatDiesMidFrameIsIncomplete) {
  tovira::testing::TempHome home;
  auto fake = home / "fake-worker";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\nread line\nprintf '{\"Finished\":'\nexit 0\n";
  }
  ::chmod(fake.c_str(), 0700);
  Fixture f;
  f.state = cm::State::make(fake);
  auto c = f.run("return 1");
  ASSERT_TRUE(c.finished.has_value());
  ASSERT_FALSE(*c.finished);
  EXPECT_EQ(c.finished->error(), comm_failure(cm::texts::kIncompleteFrame));
}

TEST(Cells, ParkedCellsContinueAndTheNinthIsRefused) {
  async::Runtime rt;
  cm::Cells cells(rt);
  cm::State state = cm::State::make(std::nullopt);  // in-process
  cm::Catalog catalog = test_catalog();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // The others wait far longer than any loaded machine takes to start eight cells.
    std::string delay = i == 0 ? "100" : "600000";
    auto s =
        cells.start(cm::ExecArgs{"t", "await new Promise(r => setTimeout(r, " + delay + ")); return 'done'", {}, {}},
                    catalog, state);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->id, "cell_" + std::to_string(i + 1));
    ids.push_back(s->id);
    cells.insert(s->id, std::move(s->cell));
  }
  auto ninth = cells.start(cm::ExecArgs{"t", "return 1", {}, {}}, catalog, state);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), cm::texts::kTooManyParked);

  // A wait takes one back and reads it to its end.
  auto taken = cells.take(ids[0]);
  ASSERT_TRUE(taken.has_value());
  auto body = [&taken]() -> async::Task<Collected> { co_return co_await drive(*taken); };
  Collected c = rt.block_on(std::move(body));
  ASSERT_TRUE(c.finished.has_value());
  EXPECT_TRUE(*c.finished);
  EXPECT_EQ(c.output, "done");

  auto finish = [&cells]() -> async::Task<std::size_t> { co_return co_await cells.finish(); };
  EXPECT_EQ(rt.block_on(std::move(finish)), 7u);
  auto again = cells.start(cm::ExecArgs{"t", "return 1", {}, {}}, catalog, state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "cell_1");
}

TEST(Cells, ArgumentBounds) {
  async::Runtime rt;
  cm::Cells cells(rt);
  cm::State state = cm::State::make(std::nullopt);
  cm::Catalog catalog;
  struct Case {
    cm::ExecArgs args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{std::string(1024, ' ') + "", "x", {}, {}}, cm::texts::kBadTitleOrCode},
      {{std::string(1020, ' ') + "tttt", "x", {}, {}}, nullptr},
      {{std::string(1025, 't'), "x", {}, {}}, cm::texts::kBadTitleOrCode},
      {{"t", std::string(1048576, 'x'), {}, {}}, nullptr},
      {{"t", std::string(1048577, 'x'), {}, {}}, cm::texts::kBadTitleOrCode},
      {{"t", "x", 60000, 6144}, nullptr},
      {{"t", "x", 60001, {}}, cm::texts::kBadLimits},
      {{"t", "x", {}, 0}, cm::texts::kBadLimits},
      {{"t", "x", {}, 6145}, cm::texts::kBadLimits},
  };
  for (const auto& c : cases) {
    auto s = cells.start(c.args, catalog, state);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    } else {
      ASSERT_TRUE(s) << s.error();
      auto stop = [&s]() -> async::Task<void> { co_await s->cell.stop(); };
      rt.block_on(std::move(stop));
    }
  }
  auto l = cm::limits(std::nullopt, std::nullopt);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, 24000u);
  EXPECT_EQ(l->second, 30000ms);
}

TEST(Cells, InProcessCellStoppedDuringAToolCall) {
  async::Runtime rt;
  cm::Cells cells(rt);
  cm::State state = cm::State::make(std::nullopt);
  auto s = cells.start(cm::ExecArgs{"t", "await tools.slow_tool({})", {}, {}}, test_catalog(), state);
  ASSERT_TRUE(s);
  auto body = [&s]() -> async::Task<Collected> { co_return co_await drive(s->cell, true); };
  Collected c = rt.block_on(std::move(body));
  EXPECT_FALSE(c.finished.has_value());
  EXPECT_EQ(c.singles, std::vector<std::string>{"slow_tool"});
}

TEST(State, StoreLimits) {
  auto state = cm::State::make(std::nullopt);
  EXPECT_FALSE(state.set(std::string(257, 'k'), "1"));
  EXPECT_EQ(state.set("k", std::string(1048577, '1')).error(), cm::texts::kStoreKeyOrValueTooLong);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(state.set("k" + std::to_string(i), "1"));
  EXPECT_EQ(state.set("k256", "1").error(), cm::texts::kStoreFull);
  EXPECT_TRUE(state.set("k0", "2"));
  // Replacing counts only the new value against the total.
  auto big = cm::State::make(std::nullopt);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(big.set("b" + std::to_string(i), std::string(1048576, '1')));
  EXPECT_EQ(big.set("extra", "1").error(), cm::texts::kStoreFull);
  EXPECT_TRUE(big.set("b0", std::string(1048576, '2')));
}
