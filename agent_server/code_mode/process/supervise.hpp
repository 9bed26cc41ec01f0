// The parent's side of a worker cell: start the worker, feed it the script, answer its
// host requests through the cell's host, collect the outcome and report it, and make sure the
// worker is gone (killed on cancel, deadline or protocol fault; seen out after its result).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/host.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode::process {

// A worker started the way every cell's worker is: the executable with the worker flag alone,
// an empty environment, the temporary directory, standard error discarded, its own process
// group, killed when dropped. It waits on its standard input for its cell's initialization.
tovira::platform::Result<tovira::platform::process::Child> start_worker(tovira::platform::async::Executor executor,
                                                                        const std::filesystem::path& worker);

// A cell's initialization frame, encoded, and how many of its bytes are in the worker's
// pipe already.
struct Opening {
  std::string line;
  std::size_t written = 0;
};

// Encodes the cell's initialization and writes what the pipe of a worker started ahead takes
// of it at once, on the calling thread: the worker starts on the script while its supervisor
// is still on its way. Nothing when the frame cannot be encoded or the worker's end is gone;
// supervise then meets that itself, as it does for a worker without an opening.
// `unsent` is what the worker was sent ahead that its pipe did not take yet; it goes first.
std::optional<Opening> open_cell(tovira::platform::process::Child& worker, std::string_view source,
                                 std::string_view summary_json, std::chrono::milliseconds budget,
                                 std::string_view unsent = {});

// `started` is a worker start_worker started ahead for this cell, and `opening` what
// open_cell wrote to it, if it did; without one the cell starts
// its own. The cell's result is reported as soon as the worker's finished frame arrives; the
// worker is then on its way out and handed back, its pipes still open, for see_out. On every other end the worker
// has been killed and reaped before the result is reported, and nothing is handed back.
// `done` goes once the host is dropped, just before the report: a cell that takes its result
// finds the task done with everything of the cell already, instead of waiting for it once more.
tovira::platform::async::Task<std::optional<tovira::platform::process::Child>> supervise(
    std::filesystem::path worker, std::optional<tovira::platform::process::Child> started, std::shared_ptr<Host> host,
    std::string source, std::string summary_json, std::chrono::milliseconds budget, CellControl control,
    tovira::platform::async::Sender<Event> events,
    tovira::platform::async::OneshotSender<std::monostate> done =
        tovira::platform::async::OneshotSender<std::monostate>(),
    std::optional<Opening> opening = std::nullopt);

// Waits for a worker that delivered its result to end, at most `grace` or until `hurry` is
// cancelled, then kills and reaps its group: no worker stays behind, and none is left a
// zombie.
tovira::platform::async::Task<void> see_out(tovira::platform::process::Child child,
                                            tovira::platform::async::CancellationToken hurry,
                                            std::chrono::milliseconds grace = kExitGrace);

}  // namespace tovira_app_server::code_mode::process
