/*
 * Drives LineWriter over real pipes and checks the bytes that come out at the read end, along with
 * the number of writes it took. Two tests cover many threads on one writer and a pipe whose reader
 * is gone. The others mostly open a Hold, which keeps lines back, and look at what is readable
 * before and after it ends. Those use non-blocking pipes, so reading what has arrived returns
 * instead of waiting.
 */
#include "platform/line_out/line_out.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace line_out = tovira::platform::line_out;

TEST(LineWriter, ManyThreadsKeepEachOnesOrderAndBatchWrites) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 6, kEach = 2000;
  std::string received;
  // The pipe has to be emptied while the writers run: the lines come to 77340 bytes, more than the
  // 64 KiB a Linux pipe holds by default, and with no reader the writers could block for good.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  {
    line_out::LineWriter out(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) out.write_line(std::to_string(t) + ":" + std::to_string(i));
      });
    for (auto& w : writers) w.join();
    out.drain();
    EXPECT_LE(out.writes(), static_cast<std::size_t>(kThreads * kEach));
  }
  // With the last write end closed, read returns 0 and the reader ends. Only after the join may
  // `received` be used here.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::map<int, int> next;
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    int t = std::stoi(line.substr(0, colon)), i = std::stoi(line.substr(colon + 1));
    EXPECT_EQ(next[t], i) << "thread " << t << " out of order";
    // A new key starts at 0, so the first line of a thread must be 0. Taking i + 1 from the line
    // just seen reports a gap once rather than again for the lines after it.
    next[t] = i + 1;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(LineWriter, ClosedPipeDropsLaterLinesWithoutEndingTheProcess) {
  // Ignored, so that a write to a pipe without a reader fails with EPIPE rather than ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  line_out::LineWriter out(fds[1]);
  out.write_line("lost");
  out.write_line("also lost");
  out.drain();
  // The failed attempt is the one counted write; the second line adds none.
  EXPECT_EQ(out.writes(), 1u);
  close(fds[1]);
}

namespace {

// Everything readable on `fd` now (non-blocking).
std::string readable(int fd) {
  std::string out;
  char buf[65536];
  // Ends on 0 at end of file, or on -1 when a non-blocking pipe is empty; a blocking descriptor
  // would wait here.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(LineWriter, AHoldSendsItsLinesInOneWriteWhenItEnds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  line_out::LineWriter out(fds[1]);
  // A line held for the hold time goes out with the next one, so the one write is promised
  // only when this thread handed all of them over within it (a preemption may split them).
  bool in_time = false;
  std::string early;
  {
    line_out::Hold outer;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) out.write_line("d" + std::to_string(i));
    {
      line_out::Hold inner;  // nested: only the outermost end writes
      out.write_line("last");
    }
    in_time = std::chrono::steady_clock::now() - began < line_out::kHoldTime;
    early = readable(fds[0]);
    if (in_time) {
      EXPECT_EQ(early, "");
      EXPECT_EQ(out.writes(), 0u);
    }
  }
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "d" + std::to_string(i) + "\n";
  // Whatever the timing, the two reads together must give all 51 lines in order.
  EXPECT_EQ(early + readable(fds[0]), expected + "last\n");
  if (in_time) {
    EXPECT_EQ(out.writes(), 1u);
  }
  out.write_line("free");  // no hold: at once
  EXPECT_EQ(readable(fds[0]), "free\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(LineWriter, AHoldNeverKeepsLinesPastItsBounds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // Nothing is read until a write has returned, so the pipe itself needs room for the long line.
  // The call returns the size actually set.
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  line_out::LineWriter out(fds[1]);
  line_out::Hold hold;
  out.write_line("first");
  std::this_thread::sleep_for(line_out::kHoldTime + std::chrono::milliseconds(1));
  out.write_line("late");  // the first has waited long enough: both go
  EXPECT_EQ(readable(fds[0]), "first\nlate\n");
  std::string big(line_out::kHoldBytes, 'x');
  out.write_line(big);  // too much to hold
  EXPECT_EQ(readable(fds[0]).size(), big.size() + 1);
  close(fds[0]);
  close(fds[1]);
}

TEST(LineWriter, AnotherThreadsLineTakesHeldLinesAlongInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  line_out::LineWriter out(fds[1]);
  {
    line_out::Hold hold;
    out.write_line("held");
    // This thread has no hold of its own, so its line goes out at once and must not overtake the
    // one already waiting.
    std::thread([&] { out.write_line("other"); }).join();
    EXPECT_EQ(readable(fds[0]), "held\nother\n");
  }
  EXPECT_EQ(readable(fds[0]), "");
  close(fds[0]);
  close(fds[1]);
}

// A line handed over whole arrives as a copied one does, after whatever waited before it,
// and the writer goes on appending afterwards.
TEST(LineWriter, AnOwnedLineArrivesInItsPlace) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  line_out::LineWriter out(fds[1]);
  std::string spacious(2 * line_out::kHoldBytes, 'a');
  spacious.reserve(spacious.size() + 10);
  std::string full(2 * line_out::kHoldBytes, 'b');
  full.shrink_to_fit();
  struct Case {
    const char* what;
    std::string line;
    bool held_before;
  };
  const std::vector<Case> cases = {
      {"long, with room for its newline", spacious, false},
      {"long, without room", full, false},
      {"short", "short", false},
      {"long, behind a held line", spacious, true},
  };
  for (const auto& c : cases) {
    std::string expected;
    {
      line_out::Hold hold;
      if (c.held_before) {
        out.write_line("before");
        expected += "before\n";
      }
      std::string line = c.line;
      // Copying a string need not copy its spare capacity, so the room for the newline is made
      // again. The first letter tells this line from `full`, which has the same length.
      if (c.line.size() == spacious.size() && c.line[0] == 'a') line.reserve(line.size() + 10);
      out.write_line_owned(std::move(line));
      expected += c.line + "\n";
    }
    out.write_line("after");
    expected += "after\n";
    EXPECT_EQ(readable(fds[0]), expected) << c.what;
  }
  close(fds[0]);
  close(fds[1]);
}
