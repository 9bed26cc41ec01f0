// What a running turn asks of the services around it. Each is optional on the turn's
// context: a service that is not attached takes the path the turn loop gives for its
// absence (no goal, no mail, no MCP tools, no transcription, no image description).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/chat_model/usage.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::goal {
class Clock;
}

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

// The session's goal clock. A goal is its JSON object ("status", "tokenBudget",
// "usageIncomplete", "revision", ...); every call may touch the store (blocking).
class GoalClock {
 public:
  using Answer = tovira::platform::Result<std::optional<Json>>;
  virtual ~GoalClock() = default;
  virtual bool active() const = 0;
  virtual Answer read(const Path& home, std::string_view session_id) = 0;
  // Charges a request: `tokens` when the usage was reported, else marks the usage
  // incomplete when `answered`; adds the active time and applies the budget rules.
  virtual Answer account(const Path& home, std::string_view session_id, bool usage_reported, int64_t tokens,
                         bool answered) = 0;
  // Blocks an active goal still at `revision`.
  virtual Answer block(const Path& home, std::string_view session_id, int64_t revision) = 0;
  // The goal block given to the model.
  virtual std::string prompt(const Json& goal) const = 0;
  // {"tokens", "timeMs"}, null members for budgets that are not set.
  virtual Json remaining_budget(const Json& goal) const = 0;
  // The goal store's clock behind this one, which the goal tools change the goal through;
  // none for a clock that keeps its goal elsewhere.
  virtual goal::Clock* store() { return nullptr; }
};

// The turn's view of a goal clock of the goal store.
std::shared_ptr<GoalClock> goal_clock(std::shared_ptr<goal::Clock> clock);

// Mail from sub-agents: removes what waits for the session and gives the text that
// carries it to the model, or nothing.
using MailIntake = std::function<std::optional<std::string>(std::string_view session_id)>;

// What one MCP tool call gives back: the masked result text (cut to its cap, `complete`
// false then) and whether the server marked it as a tool error.
struct McpCallOutput {
  std::string text;
  bool complete = true;
  bool is_error = false;
};

// One mounted MCP tool, as the tool dispatcher uses it.
class McpTool {
 public:
  virtual ~McpTool() = default;
  // The server declared the tool read-only (its annotations' readOnlyHint).
  virtual bool read_only() const = 0;
  // "{server} · {tool}", masked, for the approval title.
  virtual std::string target() const = 0;
  // "mcp:{server}", masked, the source of the call's usage.
  virtual std::string usage_source() const = 0;
  // Absent when the tool may be called now, else the text to answer instead.
  virtual std::optional<std::string> check_available() const = 0;
  // The text with the server's secrets masked.
  virtual std::string redact(std::string_view text) const = 0;
  // Sends the call with its time limit; the output or a failure text. A time-out or a
  // failure below the protocol ends the server's session itself.
  virtual tovira::platform::async::Task<tovira::platform::Result<McpCallOutput>> call(Json arguments, bool nested) = 0;
  // Ends the server's session (the call was abandoned).
  virtual void interrupt() = 0;
};

// A turn's mounted MCP servers.
class McpMounted {
 public:
  virtual ~McpMounted() = default;
  // The mounted tool of a model-facing name, if any.
  virtual std::shared_ptr<McpTool> get(std::string_view) const { return nullptr; }
  // A command's output with every mounted server's secrets masked.
  virtual std::string redact_command_output(std::string text) const { return text; }
  // The tool definitions of the mounted tools, in name order.
  virtual std::vector<Json> definitions() const = 0;
  // Server name to failure message, in name order.
  virtual std::map<std::string, std::string> failures() const = 0;
  // Lists again the tools of servers whose catalogue changed; true when any was.
  virtual tovira::platform::async::Task<bool> refresh() = 0;
};

// The runtime's MCP configuration: mounts the enabled servers for one turn (the caller
// races it with the turn's interruption); null when no server is configured.
class McpConfig {
 public:
  virtual ~McpConfig() = default;
  virtual tovira::platform::async::Task<std::shared_ptr<McpMounted>> mount(std::string_view session_id,
                                                                           const Json& phone_context) = 0;
  // Blocking: the very mount a turn of the session would get now, when every server it
  // would mount is connected already and its tools are current, so mounting would open,
  // list and change nothing; none when the mount would still have work of its own.
  virtual std::optional<std::shared_ptr<McpMounted>> mount_pooled(std::string_view, const Json&) {
    return std::nullopt;
  }
};

// What "session/toolsUpdated" last told the page of each session, so a turn tells only a
// change. Shared by every turn of a runtime; thread-safe.
class ToolsShown {
 public:
  // True (and remembered) when `params` differ from what the session was last told.
  bool changed(const std::string& session_id, const Json& params);
  void forget(const std::vector<std::string>& session_ids);

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// One audio attachment, read and checked.
struct AudioClip {
  std::string name;
  std::string mime;
  std::string bytes;
  std::string extension;  // the canonical extension of its format
};

// Transcription of the user's audio attachments by the "stt" role model.
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Blocking: the service for the "stt" role, or the reason there is none.
  virtual tovira::platform::Result<void> connect() = 0;
  // Blocking: a staged upload by name, or a workspace path.
  virtual tovira::platform::Result<AudioClip> load(const Path& home, std::string_view reference, bool workspace) = 0;
  // Blocking: a file the model named (transcribe_audio), by the rule for paths outside the
  // workspace; a workspace path otherwise.
  virtual tovira::platform::Result<AudioClip> read_named(std::string_view path) { return load({}, path, true); }
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> transcribe(AudioClip clip) = 0;
};

// Descriptions of the user's images by the separate vision model.
class VisionDescriber {
 public:
  virtual ~VisionDescriber() = default;
  // The description block for the model, or an error text; fills `usage` as reported.
  virtual tovira::platform::async::Task<tovira::platform::Result<std::string>> describe(
      const Json& fallback, const Json& images, chat_model::TokenUsage& usage) = 0;
};

}  // namespace tovira_app_server::turn
