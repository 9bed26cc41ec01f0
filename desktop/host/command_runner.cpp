#include "desktop/host/command_runner.hpp"

#include <cstring>

#include "agent_server/command_process/command_process.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/intake/intake.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::command_runner {

namespace process = tovira::platform::process;
namespace async = tovira::platform::async;
using tovira::platform::Result;

namespace {

bool valid_request(const std::string& id, const std::string& session_id, const std::string& command) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  if (session_id.empty()) return false;
  if (command.size() > kMaxCommandBytes || command.find('\0') != std::string::npos) return false;
  return !tovira::platform::text::trim(command).empty();
}

Json event(const std::string& id, const std::string& session_id, const char* type) {
  Json out = Json::object();
  out["id"] = id;
  out["sessionId"] = session_id;
  out["type"] = type;
  return out;
}

async::Task<void> pump(std::shared_ptr<Jobs> jobs, process::Child child, Emit emit, std::string id,
                       std::string session_id, std::shared_ptr<std::atomic<bool>> stopped) {
  // The shared pump decodes whole characters only: a character split between two reads
  // waits for its rest, only bytes that are not UTF-8 become U+FFFD, and the cap is cut
  // at a character boundary.
  auto limit = std::make_shared<tovira_app_server::command_process::OutputLimit>(kOutputCap);
  tovira_app_server::command_process::Pump forward(limit, [&](std::string piece) {
    Json e = event(id, session_id, "output");
    e["text"] = std::move(piece);
    emit(e);
  });
  std::string buffer(8192, '\0');
  if (process::Pipe* out = child.stdout_pipe()) {
    // What is kept is bounded by the output cap; the command may print on meanwhile.
    tovira::platform::intake::Intake counted;
    for (;;) {
      std::size_t n = co_await out->read_some(buffer.data(), buffer.size());
      if (n == 0) break;
      auto verdict = co_await counted.pass(n);
      if (verdict != tovira::platform::intake::Verdict::more) break;
      forward.feed(std::string_view(buffer.data(), n));
    }
  }
  forward.finish();
  bool truncated;
  {
    std::lock_guard lock(limit->mutex);
    truncated = limit->truncated;
  }
  process::ExitStatus status = co_await child.wait();
  if (truncated) {
    Json e = event(id, session_id, "output");
    e["text"] = texts::kOutputTruncated;
    emit(e);
  }
  {
    std::lock_guard lock(jobs->mutex);
    jobs->running.erase(id);
  }
  Json done = event(id, session_id, "exit");
  done["code"] = status.exited() ? Json(status.code) : Json(nullptr);
  done["stopped"] = stopped->load();
  done["error"] = nullptr;
  emit(done);
}

}  // namespace

Result<void> start(const std::shared_ptr<Jobs>& jobs, async::Runtime& executor, Emit emit, const std::string& id,
                   const std::string& session_id, const std::string& command, const std::filesystem::path& directory) {
  if (!valid_request(id, session_id, command)) return std::unexpected(std::string(texts::kBadCommandRequest));
  std::lock_guard lock(jobs->mutex);
  if (jobs->closed) return std::unexpected(std::string(texts::kQuitting));
  if (jobs->running.contains(id) || jobs->running.size() >= kMaxJobs)
    return std::unexpected(std::string(texts::kCommandBusy));
  process::SpawnOptions options = tovira_app_server::command_process::shell(command);
  options.env = process::Environment::inherit();
  options.cwd = directory;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_to_stdout = true;
  auto child = process::Child::spawn(executor.make_strand(), std::move(options));
  if (!child) return std::unexpected(child.error().message);
  pid_t pid = child->pid();
  if (pid <= 0) return std::unexpected(std::string(texts::kNoCommandPid));
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  jobs->running.emplace(id, Job{session_id, pid, stopped});
  executor.spawn(pump(jobs, std::move(*child), std::move(emit), id, session_id, stopped));
  return {};
}

bool stop(Jobs& jobs, std::string_view id, std::string_view session_id) {
  std::lock_guard lock(jobs.mutex);
  auto it = jobs.running.find(id);
  if (it == jobs.running.end() || it->second.session_id != session_id) return false;
  it->second.stopped->store(true);
  tovira_app_server::command_process::kill_tree(it->second.pid);
  return true;
}

void stop_all(Jobs& jobs) {
  std::lock_guard lock(jobs.mutex);
  jobs.closed = true;
  for (auto& [id, job] : jobs.running) {
    job.stopped->store(true);
    tovira_app_server::command_process::kill_tree(job.pid);
  }
}

}  // namespace tovira_desktop::command_runner
