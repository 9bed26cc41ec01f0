// The parent's side of a worker cell: start the worker, feed it the script, answer its
// host requests through the cell's host, collect the outcome, make sure the worker is gone
// (killed on cancel, deadline or protocol fault), and report.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/host.hpp"
#include "platform/process/process.hpp"

namespace tovira_app_server::code_mode::process {

// A worker started the way every cell's worker is: the executable with the worker flag alone,
// an empty environment, the temporary directory, standard error discarded, its own process
// group, killed when dropped. It waits on its standard input for its cell's initialization.
std::expected<tovira::platform::process::Child, std::string> start_worker(tovira::platform::async::Executor executor,
                                                                          const std::filesystem::path& worker);

// `started` is a worker start_worker started ahead for this cell; without one the cell starts
// its own.
tovira::platform::async::Task<void> supervise(std::filesystem::path worker,
                                              std::optional<tovira::platform::process::Child> started,
                                              std::shared_ptr<Host> host, std::string source, std::string summary_json,
                                              std::chrono::milliseconds budget, CellControl control,
                                              tovira::platform::async::Sender<Event> events);

}  // namespace tovira_app_server::code_mode::process
