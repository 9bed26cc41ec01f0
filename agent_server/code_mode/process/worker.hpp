// The Code Mode worker process: the program's own executable started with the single
// argument "--tovira-code-worker" runs one cell's script and reports its outcome on its
// standard streams, then exits.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode::process {

// True when the command line is exactly the program name and the worker flag.
bool is_worker_command(int argc, char** argv);

// The worker's whole life on the given descriptors: success once the finished frame was
// written, whatever the script's outcome; an error when the initialization was refused or
// the finished frame could not be delivered.
tovira::platform::Result<void> run_worker(int in_fd, int out_fd);

}  // namespace tovira_app_server::code_mode::process

namespace tovira_app_server::code_mode {

// Entry check for main(): nullopt when this process is not a Code Mode worker; otherwise
// the exit status the process must end with (0 after a delivered outcome, 1 otherwise).
std::optional<int> run_code_worker(int argc, char** argv);

}  // namespace tovira_app_server::code_mode
