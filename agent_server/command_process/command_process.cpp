#include "agent_server/command_process/command_process.hpp"

#include <signal.h>

#include <cstdlib>

#include "platform/text/text.hpp"

namespace tovira_app_server::command_process {

namespace text = tovira::platform::text;

namespace {

// Bytes at the end that start a character the text does not finish yet.
std::size_t incomplete_tail(std::string_view s) {
  for (std::size_t j = 1; j <= 3 && j <= s.size(); ++j) {
    auto b = static_cast<unsigned char>(s[s.size() - j]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > j ? j : 0;
  }
  return 0;
}

}  // namespace

void Pump::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    // Once the cap is spent the rest is only read and dropped: decoding it would be waste.
    std::lock_guard lock(limit_->mutex);
    if (limit_->written >= limit_->cap) {
      limit_->truncated = true;
      pending_.clear();
      return;
    }
  }
  pending_.append(bytes);
  // A character whose last bytes have not arrived yet is not invalid: it waits for the
  // next read even when an invalid byte stands earlier in the same read.
  std::size_t tail = incomplete_tail(pending_);
  std::string_view body(pending_.data(), pending_.size() - tail);
  std::string decoded = text::valid_utf8(body) ? std::string(body) : text::lossy_utf8(body);
  pending_.erase(0, body.size());
  deliver(std::move(decoded));
}

void Pump::finish() {
  if (pending_.empty()) return;
  std::string decoded = text::lossy_utf8(pending_);
  pending_.clear();
  deliver(std::move(decoded));
}

void Pump::failed() {
  std::lock_guard lock(limit_->mutex);
  limit_->truncated = true;
}

void Pump::deliver(std::string decoded) {
  if (decoded.empty()) return;
  std::lock_guard lock(limit_->mutex);
  std::size_t room = limit_->cap - limit_->written;
  std::size_t take = decoded.size() <= room ? decoded.size() : text::floor_char_boundary(decoded, room);
  if (take < decoded.size()) limit_->truncated = true;
  limit_->written += take;
  if (take == 0) return;
  decoded.resize(take);
  sink_(std::move(decoded));
}

tovira::platform::process::SpawnOptions shell(std::string command) {
  tovira::platform::process::SpawnOptions o;
  const char* sh = std::getenv("SHELL");
  o.program = sh && sh[0] == '/' ? sh : "/bin/sh";
  o.args = {"-c", std::move(command)};
  return o;
}

void kill_tree(pid_t pid) {
  if (pid > 0) ::kill(-pid, SIGKILL);
}

}  // namespace tovira_app_server::command_process
