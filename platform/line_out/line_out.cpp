#include "platform/line_out/line_out.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tovira::platform::line_out {

namespace {

bool write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void LineWriter::write_line(std::string_view line) {
  std::unique_lock lock(mutex_);
  if (broken_) return;
  pending_.append(line);
  pending_.push_back('\n');
  if (writing_) return;  // the writing thread takes it with its next batch
  writing_ = true;
  std::string batch;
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
