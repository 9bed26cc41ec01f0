// The webview command table and the window check. Every body first checks that the call
// comes from the main window showing the application's own page; the check reads only the
// window's label and the URL its view shows, never anything the page says about itself.
#include <iostream>

#include "desktop/host/host.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/schedules.hpp"
#include "desktop/host/service_commands.hpp"
#include "desktop/host/support_commands.hpp"
#include "desktop/host/texts.hpp"
#include "desktop/host/uploads.hpp"
#include "desktop/host/window_layout.hpp"
#include "desktop/host/workspace_commands.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_desktop {

namespace json = tovira::platform::json;

bool trusted_application_url(std::string_view url) {
  // Only the custom scheme's own origin: tovira://localhost, whatever path follows.
  std::string_view prefix = "tovira://localhost";
  if (url.substr(0, prefix.size()) != prefix) return false;
  if (url.size() == prefix.size()) return true;
  char next = url[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::expected<void, std::string> verify_window(const shell::Window& window) {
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
std::expected<Json, std::string> required(const shell::Invocation& inv, std::string_view key, std::string_view kind) {
  const Json* v = json::get(inv.args, key);
  if (!v)
    return std::unexpected(
        arg_error(inv.command, key, "command " + inv.command + " missing required key " + std::string(key)));
  if ((kind == "string" && !v->is_string()) || (kind == "boolean" && !v->is_boolean()))
    return std::unexpected(arg_error(inv.command, key, "invalid type: expected " + std::string(kind)));
  return *v;
}

// Runs a blocking body on the pool and answers with its result.
template <typename F>
void answer_blocking(DesktopHost& host, shell::Responder responder, F body) {
  host.executor->spawn([&host, responder, body = std::move(body)]() mutable -> tovira::platform::async::Task<void> {
    try {
      auto result = co_await host.executor->spawn_blocking(std::move(body));
      if (result)
        responder.resolve(*result);
      else
        responder.reject(result.error());
    } catch (const std::exception& e) {
      responder.reject(texts::kJobLost);
    }
  });
}

void computer_control(DesktopHost& host, const shell::Window& window, const std::string& action,
                      shell::Responder responder) {
  if (action == "status") {
    responder.resolve(host.runtime.computer_status());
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
  auto runtime = host.runtime;
  answer_blocking(host, responder, [runtime, window, action]() -> std::expected<Json, std::string> {
    auto sessions = runtime.control_computer(action);
    if (!sessions) return std::unexpected(sessions.error());
    Json status = runtime.computer_status();
    window.emit("tovira://computer-status", status);
    for (const auto& id : *sessions)
      runtime.notify_queue(id, [window](const Json& v) { window.emit("tovira://agent-event", v); });
    return status;
  });
}

}  // namespace

bool handle_command(DesktopHost& host, shell::Invocation inv, shell::Responder responder) {
  const std::string& name = inv.command;
  auto check = [&]() -> bool {
    if (auto ok = verify_window(inv.window); !ok) {
      responder.reject(ok.error());
      return false;
    }
    return true;
  };
  auto fail_args = [&](const std::string& text) { responder.reject(text); };

  if (name == "desktop_rpc") {
    auto method = required(inv, "method", "string");
    if (!method) return fail_args(method.error()), true;
    auto params = required(inv, "params", "any");
    if (!params) return fail_args(params.error()), true;
    if (!check()) return true;
    desktop_rpc(host, inv.window, method->get<std::string>(), std::move(*params), responder);
    return true;
  }
  if (name == "desktop_preferences") {
    std::optional<Json> patch;
    if (const Json* p = json::get(inv.args, "patch"); p && !p->is_null()) patch = *p;
    if (!check()) return true;
    auto result = desktop_preferences(host, patch);
    if (result)
      responder.resolve(*result);
    else
      responder.reject(result.error());
    return true;
  }
  if (name == "desktop_stage_attachment") {
    if (!check()) return true;
    auto body = std::move(inv.body);
    auto headers = std::move(inv.headers);
    Json args = std::move(inv.args);
    answer_blocking(host, responder,
                    [&host, body = std::move(body), headers = std::move(headers),
                     args = std::move(args)]() -> std::expected<Json, std::string> {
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
    return true;
  }
  if (name == "desktop_groups") {
    std::optional<Json> request;
    if (const Json* r = json::get(inv.args, "request"); r && !r->is_null()) request = *r;
    if (!check()) return true;
    // The file, and the session list a project may adopt, are read off the GTK thread.
    answer_blocking(host, responder, [&host, request]() { return groups::desktop_groups(host, request); });
    return true;
  }
  if (name == "desktop_transcribe_voice") {
    if (!check()) return true;
    auto bytes = inv.body ? binary_body(inv.body, nullptr, kUploadLimit)
                          : binary_body(std::nullopt, json::get(inv.args, "body"), kUploadLimit);
    if (!bytes) return fail_args(bytes.error()), true;
    service_commands::transcribe_voice(host, std::move(*bytes), responder);
    return true;
  }
  if (name == "desktop_save_attachment") {
    auto session = required(inv, "sessionId", "string");
    if (!session) return fail_args(session.error()), true;
    auto id = required(inv, "id", "string");
    if (!id) return fail_args(id.error()), true;
    if (!check()) return true;
    service_commands::save_attachment(host, session->get<std::string>(), id->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_stage_audio") {
    auto audio_name = required(inv, "name", "string");
    if (!audio_name) return fail_args(audio_name.error()), true;
    auto data = required(inv, "data", "string");
    if (!data) return fail_args(data.error()), true;
    if (!check()) return true;
    service_commands::stage_audio(host, audio_name->get<std::string>(), data->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_run_command") {
    auto id = required(inv, "id", "string");
    if (!id) return fail_args(id.error()), true;
    auto session = required(inv, "sessionId", "string");
    if (!session) return fail_args(session.error()), true;
    auto command = required(inv, "command", "string");
    if (!command) return fail_args(command.error()), true;
    if (!check()) return true;
    service_commands::run_command(host, inv.window, id->get<std::string>(), session->get<std::string>(),
                                  command->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_stop_command") {
    auto id = required(inv, "id", "string");
    if (!id) return fail_args(id.error()), true;
    auto session = required(inv, "sessionId", "string");
    if (!session) return fail_args(session.error()), true;
    if (!check()) return true;
    service_commands::stop_command(host, id->get<std::string>(), session->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_preview_layout") {
    auto open = required(inv, "open", "boolean");
    if (!open) return fail_args(open.error()), true;
    if (!check()) return true;
    auto result = host.preview->set_open(inv.window, open->get<bool>());
    if (result)
      responder.resolve(nullptr);
    else
      responder.reject(result.error());
    return true;
  }
  if (name == "desktop_computer_control") {
    auto action = required(inv, "action", "string");
    if (!action) return fail_args(action.error()), true;
    if (!check()) return true;
    computer_control(host, inv.window, action->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_open_skills") {
    if (!check()) return true;
    auto opened = host.runtime.open_skills_dir();
    if (!opened) {
      responder.reject(opened.error());
      return true;
    }
    Path dir = *opened;
    if (auto err = shell::Shell::open_uri(dir.string())) {
      responder.reject(*err);
      return true;
    }
    responder.resolve(dir.string());
    return true;
  }
  if (name == "desktop_update") {
    auto action = required(inv, "action", "string");
    if (!action) return fail_args(action.error()), true;
    if (!check()) return true;
    desktop_update(host, inv.window, action->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_diagnostics") {
    auto action = required(inv, "action", "string");
    if (!action) return fail_args(action.error()), true;
    if (!check()) return true;
    desktop_diagnostics(host, action->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_open_browser_extensions") {
    auto id = required(inv, "browserId", "string");
    if (!id) return fail_args(id.error()), true;
    if (!check()) return true;
    desktop_open_browser_extensions(host, id->get<std::string>(), responder);
    return true;
  }
  if (name == "desktop_pick_directory") {
    if (!check()) return true;
    shell::Shell::pick_folder([responder](std::optional<std::string> path, std::optional<std::string> error) {
      if (error)
        responder.reject(*error);
      else if (path)
        responder.resolve(*path);
      else
        responder.resolve(nullptr);
    });
    return true;
  }
  if (name == "desktop_workspace_open") {
    auto session = required(inv, "sessionId", "string");
    if (!session) return fail_args(session.error()), true;
    auto path = required(inv, "path", "string");
    if (!path) return fail_args(path.error()), true;
    auto reveal = required(inv, "reveal", "boolean");
    if (!reveal) return fail_args(reveal.error()), true;
    if (!check()) return true;
    workspace_commands::workspace_open(host, session->get<std::string>(), path->get<std::string>(), reveal->get<bool>(),
                                       responder);
    return true;
  }
  if (name == "desktop_memory_import") {
    if (!check()) return true;
    workspace_commands::memory_import(host, responder);
    return true;
  }
  if (name == "desktop_workspace_git") {
    auto session = required(inv, "sessionId", "string");
    if (!session) return fail_args(session.error()), true;
    auto request = required(inv, "request", "any");
    if (!request) return fail_args(request.error()), true;
    if (!check()) return true;
    workspace_commands::workspace_git(host, session->get<std::string>(), std::move(*request), responder);
    return true;
  }
  if (name == "desktop_run_schedule") {
    auto id = required(inv, "id", "string");
    if (!id) return fail_args(id.error()), true;
    if (!check()) return true;
    host.executor->spawn(
        [&host, id = id->get<std::string>(), responder]() mutable -> tovira::platform::async::Task<void> {
          auto started = co_await schedules::run_scheduled(host, id, false);
          if (started)
            responder.resolve(Json(*started));
          else
            responder.reject(started.error());
        });
    return true;
  }
  if (name == "desktop_overlay_status" || name == "desktop_overlay_control") {
    // The overlay window does not exist in this build, so no caller can pass its check.
    responder.reject(texts::kOverlayOnly);
    return true;
  }
  return false;
}

}  // namespace tovira_desktop
