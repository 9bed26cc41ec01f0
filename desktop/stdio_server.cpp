// The agent server on standard input and output (the --stdio flag). Admitted turns run on
// the asynchronous runtime exactly as the desktop bridge runs them.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "agent_server/providers/catalog.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "desktop/stdio_server.hpp"

namespace {

tovira_app_server::runtime::Json run_catalog_job(tovira_app_server::providers::catalog::CatalogJob job) {
  return job.run();
}

tovira::platform::async::Task<void> answer_catalog(tovira::platform::async::Runtime& executor,
                                                   tovira_app_server::providers::catalog::CatalogJob job,
                                                   tovira_app_server::runtime::EventSink emit) {
  auto reply = co_await executor.spawn_blocking(&run_catalog_job, std::move(job));
  emit(reply);
}

}  // namespace

int tovira_desktop::run_stdio_server() {
  namespace rt = tovira_app_server::runtime;
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : ".";
  std::filesystem::path agent_home = home / ".config" / "tovira" / "agent-home";
  std::filesystem::path data_home = home / ".tovira";
  if (auto r = tovira::platform::fs::create_dir_all(data_home, 0700); !r) {
    std::cerr << "Failed to create " << data_home.string() << ": " << r.error().message << "\n";
    return 1;
  }
  tovira::platform::async::Runtime executor;
  auto runtime = rt::Runtime::create(agent_home, data_home / "tovira.db").with_user_input().with_executor(executor);
  runtime.set_desktop(true);

  std::mutex out_mutex;
  auto emit = [&out_mutex](const tovira::platform::json::Json& value) {
    std::lock_guard lock(out_mutex);
    std::cout << tovira::platform::json::dump(value) << "\n" << std::flush;
  };
  rt::EventSink events = emit;
  std::cerr << "tovira: agent server ready on standard input (one JSON-RPC frame per line)\n";
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    // Requests that reach outside services are answered off this loop, like the bridge does.
    if (auto job = tovira_app_server::providers::catalog::model_catalog_request(line, runtime.database())) {
      executor.spawn(answer_catalog(executor, std::move(*job), events));
      continue;
    }
    rt::Dispatch d = runtime.dispatch(line);
    if (d.queue) runtime.notify_queue(*d.queue, events);
    if (d.response) emit(*d.response);
    if (d.pending && d.response && d.response->contains("result"))
      executor.spawn(rt::run_pending_turn(std::move(*d.pending), events));
    d.pending.reset();
    if (d.shutdown) break;
  }
  runtime.interrupt_all();
  executor.shutdown();
  return 0;
}
