// The tool context of one session: what the general agent tools of a turn may use,
// gathered once per turn and then only read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include "agent_server/workspace/workspace.hpp"
#include "agent_server/workspace/write.hpp"
#include "agent_server/providers/resolve.hpp"
#include "platform/async/cancel.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

// An image prepared for the model: name, Base64 JPEG data and a note for the model.
struct ViewedImage {
  std::string name;
  std::string data;  // Base64 of the JPEG preview
  std::string note;
  uint32_t width = 0, height = 0;
};

// A write aimed at an absolute path outside the workspace, resolved but not yet planned.
struct ExternalTarget {
  std::shared_ptr<Workspace> workspace;  // rooted at the target's nearest existing directory
  Path target;
  Json arguments;  // the call's arguments with "path" replaced by the target
};

// The media tools whose executors a tool context carries.
struct MediaExecutors {
  bool image = false;          // generate_image
  bool speech = false;         // speak
  bool transcription = false;  // transcribe_audio
};

struct Tools {
  std::shared_ptr<Workspace> workspace;  // absent without a usable workspace
  std::vector<Json> skills;              // the names of the turn's skill catalog
  std::vector<Json> skill_tools;         // definitions of the turn's executable-skill tools
  bool configuration_cards = false;      // app_config_list and app_configure are offered
  bool plugin_cards = false;             // ... with the plugin category
  bool memory_available = false;         // a memory file location exists
  bool threads = false;                  // the chat-thread tools are served
  // The protected list that governs access outside the workspace; present only on the desktop.
  std::optional<std::vector<Path>> external_access;
  std::optional<std::pair<Path, std::string>> attachments;  // attachment root and owning session
  std::optional<Path> web_search;
  std::optional<Path> database;
  std::optional<providers::RoleModel> image_role;
  std::optional<providers::RoleModel> vision;
  std::optional<providers::RoleModel> stt_role;
  std::optional<providers::RoleModel> tts_role;
  // A media tool is offered only when it can run: its executor is here and its role model is
  // configured.
  MediaExecutors media;
  // The computer tools offered, as the host's answers (capture, tree, elements, window input,
  // background input: bits 0 to 4) with bit 5 set when they are offered at all.
  uint8_t computer_tools = 0;
  // The browser tools offered: bit 0 set when offered at all, bit 1 the host captures, bit 2
  // the user's browser (through the extension) serves them.
  uint8_t browser_tools = 0;
  bool mail = false;  // the conversation has a mail account: the mail tools join
  tovira::platform::time::Zone time_zone = tovira::platform::time::Zone::utc();
  bool attachments_enabled = false;
  const tovira::platform::time::Clock* now_source = &tovira::platform::time::system_clock();

  bool has_workspace() const { return workspace != nullptr; }
  // The workspace root as UTF-8, or the empty text.
  std::string workspace_path() const;
  // Adds the runtime's extra protected paths; drops the workspace when its root lies under one.
  void with_protected_paths(const std::vector<Path>& extra);
  // The outside-path rule: runs `step` with the workspace (or an outside one) and a path text.
  tovira::platform::Result<std::string> read_target(
      std::string_view path,
      const std::function<tovira::platform::Result<std::string>(const Workspace&, std::string_view)>& step) const;
  // The canonical directory a command runs in (blocking): the root for a blank argument,
  // the outside-path rule otherwise; inside the workspace the directory is walked through
  // its handle, so a symbolic link or a protected entry on the way is refused.
  tovira::platform::Result<Path> command_directory(const std::optional<std::string>& argument) const;
  // The read tools (blocking): the success text or the failure message.
  tovira::platform::Result<std::string> execute(std::string_view call_id, std::string_view name,
                                                std::string_view arguments,
                                                const tovira::platform::async::CancellationToken& token) const;
  // The write tools' planning (blocking).
  tovira::platform::Result<write::WritePlan> prepare_write(std::string_view tool, std::string_view arguments,
                                                           const write::Probe& stop = {}) const;
  tovira::platform::Result<std::optional<ExternalTarget>> external_write(std::string_view arguments) const;
  // view_image (blocking); `stop` ends the picture's decoding.
  tovira::platform::Result<ViewedImage> view_image(std::string_view arguments,
                                                   const tovira::platform::async::CancellationToken& stop) const;
  // "2025-03-14 Friday 09:30 (UTC+08:00)" in the session's zone.
  std::string clock() const;
  std::string memory_date() const;
  tovira::platform::Result<providers::RoleModel> audio_role(std::string_view role) const;
  // The general tools this context allows, ending with ask_user when asked for.
  Json definitions(bool ask_user) const;
  // Everything `definitions` depends on, one bit each: equal keys give equal definitions.
  uint32_t definitions_key(bool ask_user) const;
};

// One tool definition: {name, description, parameters{type, properties, required, additionalProperties}}.
Json definition(std::string_view name, std::string_view description, Json properties,
                std::vector<std::string> required);

std::string format_clock(const tovira::platform::time::Zone& zone, tovira::platform::time::Millis now);

}  // namespace tovira_app_server::agent_tools
