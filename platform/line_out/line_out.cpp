/*
 * Gathers lines in a buffer and writes them to a descriptor in batches, one thread writing at a
 * time. queued() leaves a line to the thread already writing, keeps it back while the calling
 * thread has a Hold, or sends it through write_pending(). The mutex is let go during the system
 * call, so other threads can queue meanwhile. After a failed write the writer stays broken and
 * drops its lines.
 */
#include "platform/line_out/line_out.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace tovira::platform::line_out {

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A short write resumes where it stopped: if 4 of 10 bytes are taken, off becomes 4 and 6
    // remain.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct ThreadHold {
  int depth = 0;
  std::vector<LineWriter*> writers;  // those holding lines of this thread
};
thread_local ThreadHold t_hold;

}  // namespace

Hold::Hold() { ++t_hold.depth; }

Hold::~Hold() {
  // Holds nest: only the end of the outermost one on this thread releases the lines.
  if (--t_hold.depth > 0) return;
  std::vector<LineWriter*> writers;
  writers.swap(t_hold.writers);
  for (auto* w : writers) w->release();
}

LineWriter::~LineWriter() {
  std::erase(t_hold.writers, this);
  release();
}

void LineWriter::write_line(std::string_view line) {
  std::unique_lock lock(mutex_);
  if (broken_) return;
  pending_.append(line);
  pending_.push_back('\n');
  queued(lock);
}

void LineWriter::write_line_owned(std::string line) {
  std::unique_lock lock(mutex_);
  if (broken_) return;
  // The swap needs an empty pending_, or lines queued earlier would be lost with the old buffer.
  if (pending_.empty() && line.size() >= kHoldBytes && line.capacity() > line.size()) {
    line.push_back('\n');  // within the capacity: no copy
    pending_.swap(line);
  } else {
    pending_.append(line);
    pending_.push_back('\n');
  }
  queued(lock);
}

void LineWriter::queued(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // the writing thread takes it with its next batch
  if (t_hold.depth > 0) {
    auto now = std::chrono::steady_clock::now();
    if (!held_) {
      held_ = true;
      held_since_ = now;
    }
    // No timer runs here: the age is tested only when a line is queued, so otherwise the lines
    // wait for release().
    if (pending_.size() < kHoldBytes && now - held_since_ < kHoldTime) {
      if (std::find(t_hold.writers.begin(), t_hold.writers.end(), this) == t_hold.writers.end())
        t_hold.writers.push_back(this);
      return;
    }
  }
  write_pending(lock);
}

void LineWriter::release() {
  std::unique_lock lock(mutex_);
  if (writing_ || pending_.empty()) return;
  write_pending(lock);
}

void LineWriter::write_pending(std::unique_lock<std::mutex>& lock) {
  held_ = false;
  writing_ = true;
  // The two buffers trade places batch after batch, so a steady stream reallocates nothing.
  std::string batch = std::move(spare_);
  while (!pending_.empty() && !broken_) {
    batch.clear();
    batch.swap(pending_);
    lock.unlock();
    bool ok = write_all(fd_, batch);
    lock.lock();
    ++writes_;
    if (!ok) {
      broken_ = true;
      pending_.clear();
    }
  }
  // A batch buffer that grew for a burst is not kept for ever.
  if (pending_.capacity() > (1u << 20)) std::string().swap(pending_);
  batch.clear();
  if (batch.capacity() <= (1u << 20)) spare_ = std::move(batch);
  // Cleared under the same lock that saw pending_ empty, so no line can be queued in between and
  // left without a writer.
  writing_ = false;
}

void LineWriter::drain() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!writing_ && pending_.empty()) return;
    }
    std::this_thread::yield();
  }
}

std::size_t LineWriter::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace tovira::platform::line_out
