// The agent server on standard input and output (the --stdio flag): one JSON-RPC frame per
// line in; replies and notifications, one per line, out. Admitted turns run on the
// asynchronous runtime exactly as the desktop bridge runs them, and requests are served off
// the reading loop, so a long one never holds the frames behind it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "agent_server/app_server/frame_reader.hpp"
#include "agent_server/approval/desktop_profile.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/serve.hpp"
#include "agent_server/runtime/start_check.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"
#include "platform/log/log.hpp"
#include "desktop/stdio_server.hpp"
#include "platform/result/discard.hpp"
#include "platform/sqlite/store.hpp"

namespace {

// How long an orderly end waits for interrupted turns to store what they have.
constexpr std::chrono::seconds kShutdownGrace{10};
// How long it waits for the requests answered off the reading loop; each of them is bounded
// by its own time limits well within this.
constexpr std::chrono::seconds kLaterGrace{120};

// One frame taken off the reading loop: its bytes and the frame decoded from them.
struct Taken {
  std::string line;
  tovira_app_server::rpc::Frame frame;
};

// The answers that come later (requests served off the reading loop), counted from their
// dispatch until their reply has gone or their job is gone, so the end of input waits for
// every one of them before it ends anything they use.
class LaterAnswers {
 public:
  // The job `job` of one more answer: the count goes down once the job is gone, which is
  // after its reply went out, or when it is dropped unanswered.
  tovira_app_server::runtime::Later track(tovira_app_server::runtime::Later job) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    std::shared_ptr<void> done(nullptr, [this](void*) { finish(); });
    return [job = std::move(job), done](tovira::platform::async::Runtime& executor,
                                        tovira_app_server::runtime::EventSink events) {
      return job(executor, std::move(events));
    };
  }
  // Waits until every answer counted so far has gone, at most `limit`.
  void drain(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

// Where the server keeps its data: the application's directories below the user's home.
struct Homes {
  std::filesystem::path agent_home;
  std::filesystem::path data_home;
  std::filesystem::path home;
};

// The homes, their directories made private where missing; none (with the failure logged)
// when one cannot be made.
std::optional<Homes> private_homes() {
  namespace fs = tovira::platform::fs;
  const char* home_env = std::getenv("HOME");
  // The home directory is the user's and may be reached through links of their own; below
  // it, the application's directories are never links.
  std::error_code ec;
  std::filesystem::path home = std::filesystem::weakly_canonical(home_env ? home_env : ".", ec);
  if (ec) home = home_env ? home_env : ".";
  const std::filesystem::path agent_relative = std::filesystem::path(".config") / "tovira" / "agent-home";
  Homes homes{home / agent_relative, home / ".tovira", home};
  for (const auto& relative : {std::filesystem::path(".tovira"), agent_relative}) {
    if (auto r = fs::create_private_dirs(home, relative); !r) {
      tovira::platform::log::line("Failed to create " + (home / relative).string() + ": " + r.error().message);
      return std::nullopt;
    }
  }
  return homes;
}

// The runtime as the desktop runs it: code cells in worker processes of this executable,
// the chat channels' store, and the user's desktop approval settings.
tovira_app_server::runtime::Runtime desktop_runtime(tovira::platform::async::Runtime& executor, const Homes& homes) {
  namespace rt = tovira_app_server::runtime;
  const auto database = homes.data_home / "tovira.db";
  // A database that cannot be read is moved aside before anything opens it: the server
  // starts with a fresh one, and the log says where the old one is kept.
  for (const auto& found : rt::set_aside_unreadable_databases(homes.agent_home, database))
    tovira::platform::log::line(rt::unreadable_line(found));
  rt::Runtime runtime = rt::Runtime::create(homes.agent_home, database)
                            .builder()
                            .with_user_input()
                            .with_executor(executor)
                            .with_mcp_config(homes.agent_home.parent_path() / tovira_app_server::mcp::kFileName);
  // Every Code Mode cell runs in a worker process started from this same executable.
  std::error_code self_error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", self_error);
  if (!self_error) runtime = std::move(runtime).builder().with_code_worker(self);
  // The chat channels' store, so the page's channel requests are answered here as well.
  auto with_channels = std::move(runtime).builder().with_desktop_channels();
  runtime = std::move(with_channels.runtime);
  if (with_channels.failure) tovira::platform::log::line(with_channels.failure->message);
  runtime.set_desktop(true);
  auto settings = tovira_app_server::approval::read_desktop_settings(homes.home);
  // The name is one of the policies' own, which is never refused.
  tovira::platform::discard(runtime.desktop_services().set_desktop_policy(
      tovira_app_server::approval::policy_name(tovira_app_server::approval::desktop_profile_policy(settings))));
  runtime.desktop_services().set_command_sandbox(tovira_app_server::approval::desktop_sandbox_commands(settings));
  return runtime;
}

// Feeds standard input to `reader` until it ends, `stop` is set or `wake` is rung; whether
// the input ended.
bool read_input(tovira_app_server::app_server::FrameReader& reader, int wake, const std::atomic<bool>& stop) {
  std::string buffer(1 << 16, '\0');
  while (!stop) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    reader.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return false;
}

}  // namespace

int tovira_desktop::run_stdio_server() {
  namespace rt = tovira_app_server::runtime;
  namespace app = tovira_app_server::app_server;
  auto homes = private_homes();
  if (!homes) return 1;
  tovira::platform::async::Runtime executor;
  auto runtime = desktop_runtime(executor, *homes);

  // Frames are serialized by the thread that produced them; the writer batches whatever
  // piles up while a write is under way into the next one.
  tovira::platform::line_out::LineWriter out(STDOUT_FILENO);
  // A streamed delta comes printed and goes out as it is.
  auto emit = [&out](const tovira_app_server::timeline::Notice& notice) {
    if (auto printed = notice.printed())
      out.write_line(*printed);
    else
      out.write_line(tovira::platform::json::dump(notice.json()));
  };
  rt::EventSink events = emit;

  // Ends the reading loop from another thread: a termination signal, or a "shutdown" that
  // reached the server front by another road.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    tovira::platform::log::line("Failed to create the wake pipe");
    return 1;
  }
  auto ring = [&wake] {
    char byte = 1;
    // A full pipe has a byte waiting already: the loop wakes either way.
    tovira::platform::discard(::write(wake[1], &byte, 1));
  };
  // SIGTERM, SIGINT and SIGHUP end the server the orderly way the end of input does. The
  // first one puts the default action back, so a second one ends the process at once.
  boost::asio::signal_set signals(executor.io_context(), SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&signals, &ring](const boost::system::error_code& ec, int) {
    if (ec) return;
    boost::system::error_code ignored;
    signals.clear(ignored);
    ring();
  });

  std::atomic<bool> stop{false};
  LaterAnswers later;
  // Serves one frame: the queue notice first, then the reply, then the turn task, so the
  // reply precedes the turn's own notifications; an answer that comes later is counted.
  auto serve_frame = [&](const tovira_app_server::rpc::Frame& frame) {
    rt::HostSide side;
    side.events = events;
    side.reply = [&emit](rt::Json envelope) { emit(envelope); };
    side.printed = [&out](std::string text) { out.write_line_owned(std::move(text)); };
    side.dispatched = [&](rt::Dispatch& d) {
      if (d.later) d.later = later.track(std::move(*d.later));
      if (d.shutdown && !stop.exchange(true)) ring();
    };
    rt::serve_frame(executor, runtime, frame, side);
  };
  rt::Lanes lanes(executor);
  tovira::platform::log::line("tovira: agent server ready on standard input (one JSON-RPC frame per line)");
  auto serve = [&](std::string_view line) {
    if (stop) return;
    auto taken = std::make_shared<Taken>();
    taken->line = std::string(line);
    // Decoded once; the tables behind the runtime read this same value. Replies go out as
    // text, so a handler may give its reply printed.
    taken->frame = tovira_app_server::rpc::decode(taken->line);
    taken->frame.printed_replies = true;
    rt::Serving where = rt::HostRequests::serving(taken->frame);
    switch (where.lane) {
      // The page's answers, cancels and the requests that reach outside services are served
      // at once, never behind a lane's long request.
      case tovira_app_server::rpc::Lane::None: serve_frame(taken->frame); return;
      case tovira_app_server::rpc::Lane::All:
        lanes.drain();
        serve_frame(taken->frame);
        return;
      case tovira_app_server::rpc::Lane::Session:
        lanes.push(std::move(where.session), [taken, &serve_frame] { serve_frame(taken->frame); });
        return;
    }
  };
  auto oversized = [&] {
    if (!stop) emit(*app::too_large().response);
  };
  app::FrameReader reader(serve, oversized);
  bool end_of_input = read_input(reader, wake[0], stop);
  if (end_of_input && !stop) reader.finish();
  stop = true;
  // An orderly end, asked for, at the end of input or on a signal: the frames taken are
  // served first, and the answers they started off the reading loop given, then running
  // turns are interrupted and given a bounded time to store their partial answers and
  // report their completion.
  lanes.drain();
  later.drain(kLaterGrace);
  runtime.turns().interrupt_all();
  runtime.turns().wait_idle(kShutdownGrace);
  executor.shutdown();
  // Every store's log goes into its database file: a copy of the file alone then holds it all.
  tovira::platform::sqlite::close_stores();
  out.drain();
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}
