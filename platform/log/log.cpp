/*
 * Sends diagnostic text to standard error under one process-wide lock, so a text that takes
 * several system calls still comes out unbroken; output that fails is dropped.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tovira::platform::log {
namespace {

std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failure of the report itself
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write(std::string_view text) {
  std::lock_guard lock(output_lock());
  write_all(text);
}

void line(std::string_view text) {
  // Joined first, so text and line feed share one hold of the lock.
  std::string whole(text);
  whole += '\n';
  write(whole);
}

}  // namespace tovira::platform::log
