// The desktop commands that carry files and recordings to the runtime's services and run
// the user's own commands: attachment save, audio staging, dictation, user commands.
// Each body runs after the window check; file, database and dialog work stays off the GTK
// thread's event handling except for the dialog itself.
#pragma once

#include <expected>
#include <string>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::service_commands {

// Writes `bytes` over `target` through a sibling temporary, flushed before the rename; a
// failure leaves the target as it was and no temporary behind.
tovira::platform::Result<void> save_bytes(const Path& target, std::string_view bytes);

void save_attachment(DesktopHost& host, std::string session_id, std::string id, shell::Responder responder);
void stage_audio(DesktopHost& host, std::string name, std::string data, shell::Responder responder);
void transcribe_voice(DesktopHost& host, std::string bytes, shell::Responder responder);
void run_command(DesktopHost& host, shell::Window window, std::string id, std::string session_id, std::string command,
                 shell::Responder responder);
void stop_command(DesktopHost& host, std::string id, std::string session_id, shell::Responder responder);

}  // namespace tovira_desktop::service_commands
