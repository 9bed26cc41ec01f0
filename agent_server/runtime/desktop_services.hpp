// Desktop services: the desktop's settings the turns read (policy, roles, chat preferences,
// command sandbox) and its direct service calls (attachments, audio, workspace targets,
// memory import, computer use). Blocking unless said otherwise; each answers a value or the
// user-facing text the desktop shows unchanged. A view of a Runtime
// (Runtime::desktop_services()), valid while that runtime lives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/approval/policy.hpp"
#include "agent_server/attachments/attachments.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::computer {
struct WindowFrame;
}

namespace tovira_app_server::runtime {

class Runtime;
struct SharedState;
using Path = std::filesystem::path;

class DesktopServices {
 public:
  explicit DesktopServices(const Runtime& rt);

  std::optional<std::string> set_desktop_policy(std::string_view name) const;
  std::optional<approval::Policy> desktop_policy() const;
  void set_desktop_roles(const std::optional<Json>& roles) const;
  void set_desktop_chat_preferences(bool code_mode, bool english) const;
  bool desktop_english() const;
  // Whether commands run in the command sandbox (the desktop's "sandboxCommands"); unset
  // means no.
  void set_command_sandbox(std::optional<bool> on) const;
  std::optional<bool> command_sandbox() const;

  // A picked Markdown or text file for the memory editor: {"path", "content"} or the message.
  tovira::platform::Result<Json> memory_import(const Path& picked) const;
  // The folder a command the user types for a session runs in.
  tovira::platform::Result<Path> command_workspace(std::string_view session_id) const;
  // (absolute path, open directly) of an entry of the session's workspace, or of a file
  // outside it that a change record of the session marks as an external output.
  tovira::platform::Result<std::pair<Path, bool>> workspace_open_target(std::string_view session_id,
                                                                        std::string_view path) const;
  // Asynchronous: a WAV recording transcribed by the "stt" role model.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> transcribe_recording(std::string bytes) const;
  // The staged name of a Base64 audio upload under the agent home's "audio" folder.
  tovira::platform::Result<std::string> stage_audio(std::string_view name, std::string_view data) const;
  tovira::platform::Result<Json> stage_attachment(std::string_view session_id, std::string_view name,
                                                  std::string_view bytes) const;
  tovira::platform::Result<attachments::Original> attachment_original(std::string_view session_id,
                                                                      std::string_view id) const;
  static tovira::platform::Result<void> require_attachment_session(const Path& home, std::string_view session_id);
  tovira::platform::Result<Path> open_skills_dir() const;

  // Computer-use control and status.
  tovira::platform::Result<std::vector<std::string>> control_computer(std::string_view word) const;
  std::vector<std::string> interrupt_computer() const;
  Json computer_status() const;
  // The frame of the window computer use is acting on, when it still is. It comes from a
  // worker process, within that worker's own time limit.
  tovira::platform::async::Task<std::optional<computer::WindowFrame>> active_computer_window_bounds(
      uint32_t pid, uint32_t window_id) const;

 private:
  static tovira::platform::async::Task<tovira::platform::Result<std::string>> transcribe(Runtime rt, std::string bytes);

  const Runtime& rt_;
  SharedState* shared_;
};

}  // namespace tovira_app_server::runtime
