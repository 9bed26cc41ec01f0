// A one-shot command: started in its own process group, read through the shared output
// cap, ended on its time-out or the turn's interrupt, and worded for the model.
#include "agent_server/command_process/command_process.hpp"
#include "agent_server/command_sandbox/sandbox.hpp"
#include "agent_server/command_tool/input.hpp"
#include "agent_server/command_tool/texts.hpp"
#include "platform/async/timer.hpp"

#include <cstring>
#include "platform/result/result.hpp"

namespace tovira_app_server::command_tool {

namespace async = tovira::platform::async;
using tovira::platform::Result;

Result<process::Child> Input::spawn(process::Executor ex, const Path& cwd,
                                    const command_sandbox::Sandbox* sandbox) const {
  auto o = shell(command, sandbox);
  configure(o, cwd);
  o.stdin_mode = process::Stdio::Null;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Pipe;
  auto child = process::Child::spawn(std::move(ex), std::move(o));
  if (!child) {
    auto message = child.error().error ? std::string(std::strerror(child.error().error)) : child.error().message;
    return std::unexpected(std::string(texts::kStartFailed) + message);
  }
  return std::move(*child);
}

async::Task<Collected> Input::collect(process::Child child, async::CancellationToken interrupt,
                                      const Redactor& redactor) const {
  auto limit = std::make_shared<command_process::OutputLimit>(kOutputCap);
  std::string out, err;
  command_process::Pump out_pump(limit, [&out](std::string piece) { out += piece; });
  command_process::Pump err_pump(limit, [&err](std::string piece) { err += piece; });
  process::RunOptions ro;
  ro.stdout_cap = 0;  // the pumps keep the text
  ro.stderr_cap = 0;
  ro.deadline = async::deadline_after(timeout());
  ro.token = interrupt;
  ro.drain_after_exit = std::chrono::seconds(2);
  // What a command starts in the background and leaves running is the user's business.
  ro.leave_leftovers = true;
  ro.on_output = [&](std::string_view chunk, bool from_err) { (from_err ? err_pump : out_pump).feed(chunk); };
  auto r = co_await process::collect(std::move(child), std::move(ro));
  out_pump.finish();
  err_pump.finish();
  if (r.end == process::RunEnd::Cancelled || interrupt.is_cancelled()) co_return Cancelled{};
  if (r.end == process::RunEnd::Exited && !r.status.exited() && r.status.signal == 0)
    co_return std::string(texts::kWaitFailed) + "exit status unavailable";

  bool truncated;
  {
    std::lock_guard lock(limit->mutex);
    truncated = limit->truncated;
  }
  bool complete = r.end == process::RunEnd::Exited && !r.output_incomplete && !truncated;
  std::string text = redactor.text(std::move(out), complete);
  std::string err_text = redactor.text(std::move(err), complete);
  if (!err_text.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += texts::kStderrLabel;
    text += '\n';
    text += err_text;
  }
  CommandOutput result;
  result.output = std::move(text);
  if (r.end == process::RunEnd::TimedOut) {
    result.notes.push_back(common::Shown(texts::kTimedOut).with(std::to_string(timeout().count())));
    result.timed_out = true;
  } else {
    if (!r.status.success()) {
      int code = r.status.signal ? -1 : r.status.code;
      result.notes.push_back(common::Shown(texts::kExitCode).with(std::to_string(code)));
    }
    if (r.output_incomplete) result.notes.push_back(common::Shown(texts::kBackgroundIncomplete));
    result.complete = complete;
  }
  result.text = common::Shown::followed(result.output, result.notes).text();
  co_return result;
}

}  // namespace tovira_app_server::command_tool
