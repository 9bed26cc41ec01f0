// The run_command tool's front door: its definition, the argument record Input with its
// checks (size, NUL bytes, forbidden operations), the child environment, the secret
// masking of output (Redactor), and the one-shot run of a parsed command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_server/common/shown.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::command_sandbox {
class Sandbox;
}

namespace tovira_app_server::command_tool {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
namespace process = tovira::platform::process;

inline constexpr std::size_t kMaxCommandBytes = 100000;
inline constexpr std::size_t kOutputCap = 1000000;

Json definition();

// The forbidden operation a command contains, as it is named to the model; none when the
// command is allowed. Matched on the command's words, not on substrings.
std::optional<std::string> forbidden_operation(std::string_view command);

// True for environment variable names that look like they hold a credential.
bool secret_name(std::string_view name);

class Redactor {
 public:
  // The secret values of the application's own environment, plus `extra`.
  static tovira::platform::Result<Redactor> create(std::optional<std::string> extra = std::nullopt);
  static Redactor of(std::vector<std::string> secrets);
  // Masks every secret; an incomplete text that ends with the start of a secret is cut
  // there and marked too.
  std::string text(std::string text, bool complete) const;
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;  // distinct, non-empty, ascending
};

// The child's environment and directory: the application's environment without its keys
// and without secret-named variables, git and ssh never prompting.
void configure(process::SpawnOptions& command, const Path& cwd);

// "/bin/sh -c script", or the sandbox's command around the script.
process::SpawnOptions shell(std::string script, const command_sandbox::Sandbox* sandbox);

// What a command printed, then the server's notes after it (a time-out, the exit code):
// `text` is the two together, as the model reads it.
struct CommandOutput {
  std::string text;
  std::string output;
  std::vector<common::Shown> notes;
  bool complete = false;
  bool timed_out = false;
};
struct Cancelled {};
using Collected = std::variant<CommandOutput, Cancelled, std::string>;

struct Input {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> reason;
  std::optional<uint64_t> timeout_seconds;
  std::optional<std::string> session;

  static tovira::platform::Result<Input> parse(std::string_view arguments);
  std::optional<std::string> shell_session() const;
  std::chrono::seconds timeout() const;

  // The child, not yet read: started in its own group, stdin on the null device.
  tovira::platform::Result<process::Child> spawn(process::Executor ex, const Path& cwd,
                                                 const command_sandbox::Sandbox* sandbox) const;
  // Reads the child to its end, its time-out or the interrupt, and words the output.
  tovira::platform::async::Task<Collected> collect(process::Child child,
                                                   tovira::platform::async::CancellationToken interrupt,
                                                   const Redactor& redactor) const;
};

}  // namespace tovira_app_server::command_tool
