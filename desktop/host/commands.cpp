// The webview command table and the window check. Every body first checks that the call
// comes from the main window showing the application's own page; the check reads only the
// window's label and the URL its view shows, never anything the page says about itself.
#include <algorithm>
#include <iostream>
#include <vector>

#include "desktop/host/host.hpp"
#include "desktop/host/browser_bridge.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/overlay.hpp"
#include "desktop/host/pool.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/schedules.hpp"
#include "desktop/host/service_commands.hpp"
#include "desktop/host/support_commands.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/host/uploads.hpp"
#include "desktop/host/window_layout.hpp"
#include "desktop/host/workspace_commands.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop {

namespace json = tovira::platform::json;
using tovira::platform::Result;

bool trusted_application_url(std::string_view url) {
  // Only the custom scheme's own origin: tovira://localhost, whatever path follows.
  std::string_view prefix = "tovira://localhost";
  if (url.substr(0, prefix.size()) != prefix) return false;
  if (url.size() == prefix.size()) return true;
  char next = url[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

Result<void> verify_window(const shell::Window& window) {
  if (!window.valid() || window.label() != "main") return std::unexpected(std::string(texts::kMainWindowOnly));
  auto url = window.url();
  if (!url) return std::unexpected(std::string("the window's page address cannot be read"));
  if (!trusted_application_url(*url)) return std::unexpected(std::string(texts::kBundledPagesOnly));
  return {};
}

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// Decodes a required argument of the given JSON kind ("string", "boolean", "any").
Result<Json> required(const shell::Invocation& inv, std::string_view key, std::string_view kind) {
  const Json* v = json::get(inv.args, key);
  if (!v)
    return std::unexpected(
        arg_error(inv.command, key, "command " + inv.command + " missing required key " + std::string(key)));
  if ((kind == "string" && !v->is_string()) || (kind == "boolean" && !v->is_boolean()))
    return std::unexpected(arg_error(inv.command, key, "invalid type: expected " + std::string(kind)));
  return *v;
}

void computer_control(DesktopHost& host, const std::string& action, shell::Responder responder) {
  if (action == "status") {
    responder.resolve(host.runtime.desktop_services().computer_status());
    return;
  }
  if (action == "setup" || action == "diagnose") {
    Json report = Json::object();
    report["available"] = false;
    report["accessibility"] = nullptr;
    report["screenCapture"] = nullptr;
    report["toolCount"] = 0;
    report["message"] = texts::kNoComputer;
    report["platform"] = "linux";
    responder.resolve(report);
    return;
  }
  if (action != "pause" && action != "resume" && action != "stop") {
    responder.reject(texts::kBadControl);
    return;
  }
  apply_desktop_control(host, action, responder);
}

// A command's required arguments, in the order they are decoded and handed on; then the
// window check; then the handler. Optional arguments the handler reads itself.
struct Arg {
  std::string_view key;
  std::string_view kind;  // "string", "boolean" or "any"
};
using Args = std::vector<Json>;
using Handler = void (*)(DesktopHost&, shell::Invocation&, Args&, shell::Responder);
struct Command {
  std::string_view name;
  std::vector<Arg> args;
  Handler handler;
  // False only for commands no caller may pass, which answer without looking at the window.
  bool window_check = true;
};

template <typename T>
void answer(shell::Responder& responder, const Result<T>& result) {
  if (result)
    responder.resolve(*result);
  else
    responder.reject(result.error().message);
}

std::optional<Json> optional_arg(const shell::Invocation& inv, std::string_view key) {
  if (const Json* v = json::get(inv.args, key); v && !v->is_null()) return *v;
  return std::nullopt;
}

std::string text(const Json& v) { return v.get<std::string>(); }

// An upload staged off the GTK thread: the request body with its headers, or in the JSON form
// a byte array under `body` and headers under `headers`.
void stage_attachment_command(DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
  answer_on_pool(host, r,
                 [&host, body = std::move(inv.body), headers = std::move(inv.headers),
                  args = std::move(inv.args)]() -> Result<Json> {
                   if (!body) {
                     // The JSON form: a byte array under `body`, headers under `headers`.
                     std::map<std::string, std::string> h;
                     if (const Json* given = json::get(args, "headers"); given && given->is_object())
                       for (auto& [k, v] : given->items())
                         if (v.is_string()) h[k] = v.get<std::string>();
                     auto bytes = binary_body(std::nullopt, json::get(args, "body"), kUploadLimit);
                     if (!bytes) return std::unexpected(bytes.error());
                     return desktop_stage_attachment(host, *bytes, h);
                   }
                   return desktop_stage_attachment(host, body, headers);
                 });
}

// A recording, as the request body or a byte array under `body`, turned into text.
void transcribe_voice_command(DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
  auto bytes = inv.body ? binary_body(inv.body, nullptr, kUploadLimit)
                        : binary_body(std::nullopt, json::get(inv.args, "body"), kUploadLimit);
  if (!bytes) return r.reject(bytes.error().message);
  service_commands::transcribe_voice(host, std::move(*bytes), r);
}

// Opens or closes the preview beside the conversation.
void preview_layout_command(DesktopHost& host, shell::Invocation& inv, Args& a, shell::Responder r) {
  auto result = host.preview->set_open(inv.window, a[0].get<bool>());
  if (result)
    r.resolve(nullptr);
  else
    r.reject(result.error().message);
}

// Opens the skills folder in the file manager; the answer is its path.
void open_skills_command(DesktopHost& host, shell::Invocation&, Args&, shell::Responder r) {
  auto opened = host.runtime.desktop_services().open_skills_dir();
  if (!opened) return r.reject(opened.error().message);
  Path dir = *opened;
  if (auto failure = shell::Shell::open_file(dir.string()))
    return r.reject(tovira::platform::text::fill(
        texts::kSkillsFolderUnopened, {failure->unhandled ? texts::kNoFileManager : failure->message, dir.string()}));
  r.resolve(dir.string());
}

// The companion-extension bridge; `code` is the pairing code the page showed, for a
// confirmation or a refusal.
void browser_bridge_command(DesktopHost& host, shell::Invocation& inv, Args& a, shell::Responder r) {
  auto code = optional_arg(inv, "code");
  std::optional<std::string> shown;
  if (code && code->is_string()) shown = code->get<std::string>();
  answer(r, desktop_browser_bridge(host, text(a[0]), shown));
}

// The folder the user picks; none when the dialog is dismissed.
void pick_directory_command(DesktopHost&, shell::Invocation&, Args&, shell::Responder r) {
  shell::Shell::pick_folder([r](std::optional<std::string> path, std::optional<std::string> error) {
    if (error)
      r.reject(*error);
    else if (path)
      r.resolve(*path);
    else
      r.resolve(nullptr);
  });
}

// Starts one run of a schedule now; the answer is its session's id.
void run_schedule_command(DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
  host.executor->spawn([&host, id = text(a[0]), r]() mutable -> tovira::platform::async::Task<void> {
    auto started = co_await schedules::run_scheduled(host, id, false);
    if (started)
      r.resolve(Json(*started));
    else
      r.reject(started.error().message);
  });
}

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"desktop_rpc",
       {{"method", "string"}, {"params", "any"}},
       [](DesktopHost& host, shell::Invocation& inv, Args& a, shell::Responder r) {
         desktop_rpc(host, inv.window, text(a[0]), std::move(a[1]), r);
       }},
      {"desktop_preferences",
       {},
       [](DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
         answer(r, desktop_preferences(host, optional_arg(inv, "patch")));
       }},
      {"desktop_stage_attachment", {}, stage_attachment_command},
      {"desktop_groups",
       {},
       [](DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
         // The file, and the session list a project may adopt, are read off the GTK thread.
         answer_on_pool(host, r, [&host, request = optional_arg(inv, "request")]() {
           return groups::desktop_groups(host, request);
         });
       }},
      {"desktop_missing_folders",
       {{"paths", "any"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         // A folder on a slow or absent network mount is looked at off the GTK thread.
         answer_on_pool(host, r, [paths = std::move(a[0])]() { return groups::missing_folders(paths); });
       }},
      {"desktop_transcribe_voice", {}, transcribe_voice_command},
      {"desktop_save_attachment",
       {{"sessionId", "string"}, {"id", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         service_commands::save_attachment(host, text(a[0]), text(a[1]), r);
       }},
      {"desktop_stage_audio",
       {{"name", "string"}, {"data", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         service_commands::stage_audio(host, text(a[0]), text(a[1]), r);
       }},
      {"desktop_run_command",
       {{"id", "string"}, {"sessionId", "string"}, {"command", "string"}},
       [](DesktopHost& host, shell::Invocation& inv, Args& a, shell::Responder r) {
         service_commands::run_command(host, inv.window, text(a[0]), text(a[1]), text(a[2]), r);
       }},
      {"desktop_stop_command",
       {{"id", "string"}, {"sessionId", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         service_commands::stop_command(host, text(a[0]), text(a[1]), r);
       }},
      {"desktop_preview_layout", {{"open", "boolean"}}, preview_layout_command},
      {"desktop_computer_control",
       {{"action", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         computer_control(host, text(a[0]), r);
       }},
      {"desktop_open_skills", {}, open_skills_command},
      {"desktop_update",
       {{"action", "string"}},
       [](DesktopHost& host, shell::Invocation& inv, Args& a, shell::Responder r) {
         desktop_update(host, inv.window, text(a[0]), r);
       }},
      {"desktop_diagnostics",
       {{"action", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         desktop_diagnostics(host, text(a[0]), r);
       }},
      {"desktop_browser_bridge", {{"action", "string"}}, browser_bridge_command},
      {"desktop_open_browser_extensions",
       {{"browserId", "string"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         desktop_open_browser_extensions(host, text(a[0]), r);
       }},
      {"desktop_pick_directory", {}, pick_directory_command},
      {"desktop_workspace_open",
       {{"sessionId", "string"}, {"path", "string"}, {"reveal", "boolean"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         workspace_commands::workspace_open(host, text(a[0]), text(a[1]), a[2].get<bool>(), r);
       }},
      {"desktop_memory_import",
       {},
       [](DesktopHost& host, shell::Invocation&, Args&, shell::Responder r) {
         workspace_commands::memory_import(host, r);
       }},
      {"desktop_workspace_git",
       {{"sessionId", "string"}, {"request", "any"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         workspace_commands::workspace_git(host, text(a[0]), std::move(a[1]), r);
       }},
      {"desktop_run_schedule", {{"id", "string"}}, run_schedule_command},
      // What this start could not read (a database moved aside, the chat channels left out).
      {"desktop_start_notices",
       {},
       [](DesktopHost& host, shell::Invocation&, Args&, shell::Responder r) { r.resolve(host.start_notices); }},
      {"desktop_quit",
       {{"confirmed", "boolean"}},
       [](DesktopHost& host, shell::Invocation&, Args& a, shell::Responder r) {
         quit_from_window(host, a[0].get<bool>(), r);
       }},
      // The overlay's two commands check for the overlay window instead of the main one.
      {"desktop_overlay_status",
       {},
       [](DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
         computer_overlay::overlay_status(host, inv, r);
       },
       false},
      {"desktop_overlay_control",
       {},
       [](DesktopHost& host, shell::Invocation& inv, Args&, shell::Responder r) {
         computer_overlay::overlay_control(host, inv, r);
       },
       false},
  };
  return table;
}

}  // namespace

Result<Json> apply_desktop_control_now(DesktopHost& host, const std::string& action,
                                       const std::optional<shell::Window>& main) {
  auto runtime = host.runtime;
  auto sessions = runtime.desktop_services().control_computer(action);
  if (!sessions) return std::unexpected(sessions.error());
  Json status = runtime.desktop_services().computer_status();
  if (main) {
    main->emit("tovira://computer-status", status);
    for (const auto& id : *sessions)
      runtime.turns().notify_queue(id, [window = *main](const Json& v) { window.emit("tovira://agent-event", v); });
  }
  return status;
}

void apply_desktop_control(DesktopHost& host, std::string action, shell::Responder responder) {
  // Looked up here, on the GTK thread, where the shell's window table lives.
  auto main = host.shell->window("main");
  answer_on_pool(host, responder,
                 [&host, action = std::move(action), main]() { return apply_desktop_control_now(host, action, main); });
}

bool handle_command(DesktopHost& host, shell::Invocation inv, shell::Responder responder) {
  const auto& table = command_table();
  auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == inv.command; });
  if (command == table.end()) return false;
  Args args;
  args.reserve(command->args.size());
  for (const Arg& arg : command->args) {
    auto value = required(inv, arg.key, arg.kind);
    if (!value) return responder.reject(value.error().message), true;
    args.push_back(std::move(*value));
  }
  if (command->window_check)
    if (auto ok = verify_window(inv.window); !ok) return responder.reject(ok.error().message), true;
  command->handler(host, inv, args, std::move(responder));
  return true;
}

}  // namespace tovira_desktop
