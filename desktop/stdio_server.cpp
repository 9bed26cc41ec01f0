// The agent server on standard input and output (the --stdio flag): one JSON-RPC frame per
// line in; replies and notifications, one per line, out. Admitted turns run on the
// asynchronous runtime exactly as the desktop bridge runs them.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "agent_server/app_server/frame_reader.hpp"
#include "agent_server/approval/desktop_profile.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/session_search/searches.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"
#include "platform/log/log.hpp"
#include "desktop/stdio_server.hpp"

namespace {

// How long an orderly end waits for interrupted turns to store what they have.
constexpr std::chrono::seconds kShutdownGrace{10};

tovira_app_server::runtime::Json run_catalog_job(tovira_app_server::providers::catalog::CatalogJob job) {
  return job.run();
}

tovira::platform::async::Task<void> answer_catalog(tovira::platform::async::Runtime& executor,
                                                   tovira_app_server::providers::catalog::CatalogJob job,
                                                   tovira_app_server::runtime::EventSink emit) {
  auto reply = co_await executor.spawn_blocking(&run_catalog_job, std::move(job));
  emit(reply);
}

tovira::platform::async::Task<void> answer_account(tovira::platform::async::Runtime& executor,
                                                   tovira_app_server::providers::chatgpt::AccountJob job,
                                                   tovira_app_server::runtime::EventSink emit) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto open = tovira_app_server::providers::chatgpt::system_opener();
  tovira_app_server::providers::chatgpt::Service service;
  auto reply = co_await job.run(executor, std::move(open), std::move(service));
  emit(reply);
}

tovira_app_server::runtime::Json run_search(tovira_app_server::session_search::Accepted search) {
  return search.answer();
}

// A search streams its partial results as notifications while it scans, then answers.
tovira::platform::async::Task<void> answer_search(tovira::platform::async::Runtime& executor,
                                                  tovira_app_server::session_search::Accepted search,
                                                  tovira_app_server::runtime::EventSink emit) {
  auto reply = co_await executor.spawn_blocking(&run_search, std::move(search));
  emit(reply);
}

}  // namespace

int tovira_desktop::run_stdio_server() {
  namespace rt = tovira_app_server::runtime;
  namespace app = tovira_app_server::app_server;
  namespace fs = tovira::platform::fs;
  const char* home_env = std::getenv("HOME");
  // The home directory is the user's and may be reached through links of their own; below
  // it, the application's directories are never links.
  std::error_code ec;
  std::filesystem::path home = std::filesystem::weakly_canonical(home_env ? home_env : ".", ec);
  if (ec) home = home_env ? home_env : ".";
  const std::filesystem::path agent_relative = std::filesystem::path(".config") / "tovira" / "agent-home";
  std::filesystem::path agent_home = home / agent_relative;
  std::filesystem::path data_home = home / ".tovira";
  for (const auto& relative : {std::filesystem::path(".tovira"), agent_relative}) {
    if (auto r = fs::create_private_dirs(home, relative); !r) {
      tovira::platform::log::line("Failed to create " + (home / relative).string() + ": " + r.error().message);
      return 1;
    }
  }
  tovira::platform::async::Runtime executor;
  auto runtime = rt::Runtime::create(agent_home, data_home / "tovira.db").with_user_input().with_executor(executor);
  // Every Code Mode cell runs in a worker process started from this same executable.
  std::error_code self_error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", self_error);
  if (!self_error) runtime = std::move(runtime).with_code_worker(self);
  runtime.set_desktop(true);
  auto settings = tovira_app_server::approval::read_desktop_settings(home);
  (void)runtime.set_desktop_policy(
      tovira_app_server::approval::policy_name(tovira_app_server::approval::desktop_profile_policy(settings)));
  runtime.set_command_sandbox(tovira_app_server::approval::desktop_sandbox_commands(settings));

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
  tovira::platform::log::line("tovira: agent server ready on standard input (one JSON-RPC frame per line)");
  bool stop = false;
  auto serve = [&](std::string_view line) {
    if (stop) return;
    // Requests that reach outside services are answered off this loop, like the bridge does.
    // Decoded once; the tables behind the runtime read this same value.
    tovira_app_server::rpc::Frame frame = tovira_app_server::rpc::decode(line);
    if (auto job = tovira_app_server::providers::catalog::model_catalog_request(frame, runtime.database())) {
      executor.spawn(answer_catalog(executor, std::move(*job), events));
      return;
    }
    if (auto job = tovira_app_server::providers::chatgpt::account_request(line, runtime.database())) {
      executor.spawn(answer_account(executor, std::move(*job), events));
      return;
    }
    if (auto search = runtime.session_search_request(line, events)) {
      executor.spawn(answer_search(executor, std::move(*search), events));
      return;
    }
    rt::Dispatch d = runtime.dispatch(frame);
    if (d.queue) runtime.notify_queue(*d.queue, events);
    if (d.response) emit(*d.response);
    if (d.pending && d.response && d.response->contains("result"))
      executor.spawn(rt::run_pending_turn(std::move(*d.pending), events));
    d.pending.reset();
    if (d.shutdown) stop = true;
  };
  auto oversized = [&] {
    if (!stop)
      emit(app::error(rt::Json(), tovira_app_server::rpc::code_value(tovira_app_server::rpc::ErrorCode::InvalidRequest),
                      app::texts::kFrameTooLarge));
  };
  app::FrameReader reader(serve, oversized);
  std::string buffer(1 << 16, '\0');
  while (!stop) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (!stop) reader.finish();
  // An orderly end, asked for or at the end of input: running turns are interrupted and
  // given a bounded time to store their partial answers and report their completion.
  runtime.interrupt_all();
  runtime.wait_idle(kShutdownGrace);
  executor.shutdown();
  out.drain();
  return 0;
}
