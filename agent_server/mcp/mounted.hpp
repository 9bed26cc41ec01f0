// A turn's mounted MCP tool set: the connected servers (bindings), every tool of theirs
// under its model-facing name "mcp__{server}__{tool}_{hash}", and the status of each
// server by display name (empty when mounted, else its last failure). The tool dispatcher
// finds a called name here and calls it through its connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/mcp/pool.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

inline constexpr std::chrono::seconds kCallTimeout{120};
inline constexpr std::size_t kOutputCap = 8u << 20;
inline constexpr std::chrono::seconds kRefreshTimeout{12};

// The model-facing name of a tool.
std::string function_name(const std::string& server_id, const std::string& server_name, const std::string& tool_name,
                          const Redactor& redactor);

struct Binding {
  std::string server_id;
  std::string server_name;
  std::shared_ptr<reuse::Slot> slot;
  std::shared_ptr<Connection> connection;
};

// The result text of a call, cut at 8 MiB on a character boundary.
turn::McpCallOutput bounded(std::string text, bool is_error);
// The text of a tools/call result: its text blocks (the structured result after them), or
// in Code Mode, for a result with structured or non-text content, the whole result.
tovira::platform::Result<std::string> result_text(const Json& result, bool nested, const Redactor& redactor);

class MountedTool : public turn::McpTool {
 public:
  MountedTool(Binding binding, Json tool, std::uint64_t generation)
      : binding_(std::move(binding)), tool_(std::move(tool)), generation_(generation) {}
  bool read_only() const override;
  std::string target() const override;
  std::string usage_source() const override;
  std::optional<std::string> check_available() const override;
  std::string redact(std::string_view text) const override;
  tovira::platform::async::Task<tovira::platform::Result<turn::McpCallOutput>> call(Json arguments,
                                                                                    bool nested) override;
  void interrupt() override { binding_.connection->interrupt(); }

  const std::string& server_id() const { return binding_.server_id; }
  const Json& tool() const { return tool_; }
  const Connection& connection() const { return *binding_.connection; }

 private:
  Binding binding_;
  Json tool_;
  std::uint64_t generation_;
};

class Mounted : public turn::McpMounted {
 public:
  explicit Mounted(tovira::platform::async::Runtime& rt) : rt_(&rt) {}

  void add(const Server& server, std::shared_ptr<reuse::Slot> slot, std::shared_ptr<Connection> connection);
  // Applies a refresh: server id -> absent (listed again) or the failure.
  void update_catalogs(const std::map<std::string, std::optional<std::string>>& outcomes);
  std::map<std::string, std::string>& status() { return status_; }

  std::vector<Json> definitions() const override;
  std::map<std::string, std::string> failures() const override { return status_; }
  tovira::platform::async::Task<bool> refresh() override;
  std::shared_ptr<turn::McpTool> get(std::string_view name) const override;
  std::string redact_command_output(std::string text) const override;

  std::size_t tool_count() const { return tools_.size(); }

 private:
  void add_tools(const Binding& binding);
  bool usable(const Binding& binding) const;

  tovira::platform::async::Runtime* rt_;
  std::map<std::string, std::shared_ptr<MountedTool>, std::less<>> tools_;
  // Tools of servers the client dropped, by the name the model knew them by.
  std::map<std::string, std::shared_ptr<MountedTool>, std::less<>> gone_;
  std::map<std::string, Binding> bindings_;
  std::map<std::string, std::string> status_;
};

}  // namespace tovira_app_server::mcp
