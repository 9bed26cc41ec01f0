// The Asio side of Child and Pipe, shared by process.cpp and run.cpp only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/process/process.hpp"

namespace tovira::platform::process {

// The group watcher (watcher.cpp): every spawned group is announced, and withdrawn once
// it was ended and its leader reaped; whatever is still announced when this process ends
// is killed then.
void start_group_watcher();
void watch_group(pid_t group);
void withdraw_group(pid_t group);

struct Pipe::Impl {
  Impl(Executor ex, int fd) : stream(ex, fd) {}
  boost::asio::posix::stream_descriptor stream;
};

struct Child::Impl : std::enable_shared_from_this<Child::Impl> {
  Impl(Executor ex, pid_t p, int pidfd);
  ~Impl();

  // Reaps the leader if it has exited; true when the status is known.
  bool poll_exit();
  // Calls `done` on the executor once the leader has exited and been reaped. One waiter at
  // a time; `done` receives false when the wait was cancelled.
  void async_exit(std::function<void(bool)> done);
  void cancel_exit_wait();
  void kill_group(int sig);
  void kill_and_reap();

  Executor ex;
  pid_t pid = -1;
  std::optional<boost::asio::posix::stream_descriptor> pidfd;  // absent where pidfd_open is not offered
  std::optional<boost::asio::steady_timer> poll_timer;         // its stand-in
  std::optional<ExitStatus> status;
  bool group_killed = false;
  bool dropped = false;  // killed and reaped for good: the group number is no longer ours
  std::unique_ptr<Pipe> in, out, err;
  // Released after the destructor has reaped the child (members go after its body).
  std::shared_ptr<void> keep_alive;
};

}  // namespace tovira::platform::process
