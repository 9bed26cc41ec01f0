// Lines written to a descriptor by many threads, in the order they were handed over, with one
// write per batch: a line handed over while another thread is writing joins the next write,
// which that thread makes as soon as its own ends. Nothing waits on a timer, so no line is held
// longer than the write before it takes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tovira::platform::line_out {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends `line` and a newline. Returns once the bytes are written or handed to the thread
  // writing at the moment. After a failed write (a closed pipe) every later line is dropped.
  void write_line(std::string_view line);
  // Waits until everything handed over so far is written.
  void drain();

  // How many writes were made, for benchmarks.
  std::size_t writes() const;

 private:
  int fd_;
  mutable std::mutex mutex_;
  std::string pending_;
  bool writing_ = false;
  bool broken_ = false;
  std::size_t writes_ = 0;
};

}  // namespace tovira::platform::line_out
