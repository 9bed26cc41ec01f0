#include "agent_server/command_review/command_review.hpp"

#include "platform/text/text.hpp"

namespace tovira_app_server::command_review {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

std::optional<std::string> manual_reason(std::string_view command) {
  std::string n;
  for (auto piece : text::split_whitespace(command)) {
    if (!n.empty()) n += ' ';
    n += piece;
  }
  n = text::to_lower(n);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  for (const char* sh : {"sh", "bash", "zsh"})
    if (has(std::string("| ") + sh) || has(std::string("|") + sh)) return std::string(texts::kPipeToShell);
  for (const char* p : {"rm ",
                        "rmdir",
                        "sudo ",
                        "su ",
                        "doas ",
                        "chmod ",
                        "chown ",
                        "chgrp ",
                        "nc ",
                        "ssh ",
                        "scp ",
                        "rsync ",
                        "git push",
                        "git reset --hard",
                        "git clean",
                        "git checkout --",
                        "npm publish",
                        "npm i -g",
                        "npm install -g",
                        "pip install",
                        "brew install",
                        "docker ",
                        "kubectl ",
                        "launchctl",
                        "defaults write",
                        "killall",
                        "pkill",
                        "truncate ",
                        "shred ",
                        "mv /",
                        "cp -r /"})
    if (has(p)) return std::string(texts::kSystem);
  if (has("wget ")) return std::string(texts::kNetwork);
  if (has("curl "))
    for (const char* p : {" -d ", " --data", " -f ", " --form", " -t ", " --upload-file", " -x post", " -x put",
                          " -x patch", " -x delete", " --post-data", " --post-file", " --method=", " -o ", " --output",
                          " --remote-name", " -j ", ">", " -x connect"})
      if (has(p)) return std::string(texts::kNetwork);
  return std::nullopt;
}

std::optional<std::string> payload(const std::vector<std::string>& requests, std::string_view command,
                                   std::string_view cwd, const std::optional<std::string>& reason,
                                   const std::optional<std::string>& shell_session) {
  if (requests.empty() || text::trim(requests.back()).empty()) return std::nullopt;
  if (!text::valid_utf8(cwd)) return std::nullopt;
  Json op = Json::object();
  op["command"] = std::string(command);
  op["cwd"] = std::string(cwd);
  op["reason"] = reason ? Json(*reason) : Json();
  op["shell_session"] = shell_session ? Json(*shell_session) : Json();
  Json o = Json::object();
  o["user_requests"] = requests;
  o["operation"] = std::move(op);
  std::string out = json::dump(o);
  if (out.size() > 24000) return std::nullopt;
  return out;
}

std::optional<std::string> visible_request(const Json& m) {
  if (json::get_str(m, "Role") != std::string_view("user")) return std::nullopt;
  auto id = json::get_str(m, "ID");
  if (!id || id->empty()) return std::nullopt;
  const Json* shown = json::get(m, "Shown");
  if (shown && shown->is_object()) {
    const Json* hidden = json::get(*shown, "Hidden");
    if (hidden && hidden->is_boolean() && hidden->get<bool>()) return std::nullopt;
  }
  const Json* agent = json::get(m, "AgentAssigned");
  if (agent && agent->is_boolean() && agent->get<bool>()) return std::nullopt;
  const Json* t = shown && shown->is_object() ? json::get(*shown, "Text") : json::get(m, "Content");
  if (!t || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

std::optional<bool> parse(std::string_view reply) {
  auto rest = text::trim_start(reply);
  if (rest.empty() || rest[0] != '{') return std::nullopt;
  auto v = json::parse_strict(rest);
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  auto d = json::get_str(*v, "decision");
  if (d == std::string_view("allow")) return true;
  if (d == std::string_view("ask")) return false;
  return std::nullopt;
}

}  // namespace tovira_app_server::command_review
