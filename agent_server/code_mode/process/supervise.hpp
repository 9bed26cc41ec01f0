// The parent's side of a worker cell: start the worker, feed it the script, answer its
// host requests through the cell's host, collect the outcome, make sure the worker is gone
// (killed on cancel, deadline or protocol fault), and report.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_server/code_mode/cells.hpp"
#include "agent_server/code_mode/host.hpp"

namespace tovira_app_server::code_mode::process {

tovira::platform::async::Task<void> supervise(std::filesystem::path worker, std::shared_ptr<Host> host,
                                              std::string source, std::string summary_json,
                                              std::chrono::milliseconds budget, CellControl control,
                                              tovira::platform::async::Sender<Event> events);

}  // namespace tovira_app_server::code_mode::process
