#include "agent_server/history/summaries.hpp"

#include <array>
#include <unordered_set>

#include "agent_server/history/detail.hpp"
#include "agent_server/history/texts.hpp"
#include "agent_server/history/web_address.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::history {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

// An argument as text: the member's string, or empty when missing or of another type.
std::string_view argument(const Json& args, std::string_view key) { return json::get_str(args, key).value_or(""); }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::string fallback_summary(const Json& args) {
  if (!args.is_object()) return {};
  std::string joined;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!joined.empty()) joined += ' ';
    joined += it.key();
    joined += '=';
    joined += it.value().is_string() ? it.value().get_ref<const std::string&>() : json::dump(it.value());
  }
  return first_line(joined, 120);
}

bool is_web_search_tool(std::string_view name) {
  constexpr std::string_view suffix = "__web_search";
  return name == "web_search" || (name.size() >= suffix.size() && name.ends_with(suffix));
}

void collect_sources(std::string_view payload_text, std::vector<Json>& out, std::unordered_set<std::string>& seen) {
  auto payload = json::parse(payload_text);
  if (!payload || !payload->is_object()) return;
  auto provider = json::get_str(*payload, "provider");
  auto query = json::get_str(*payload, "query");
  if (!provider || provider->empty() || !query || query->empty()) return;
  const Json* results = json::get(*payload, "results");
  if (!results || !results->is_array()) return;
  for (const Json& result : *results) {
    std::string_view url = text::trim(json::get_str(result, "url").value_or(""));
    if (!detail::is_plain_web_address(url)) continue;
    // Credentials hidden from the parser (an "@" before the first path, query or
    // fragment mark) are refused as well.
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
      std::string_view rest = url.substr(scheme_end + 3);
      if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) continue;
    }
    url = url.substr(0, url.find('#'));
    if (!seen.emplace(url).second) continue;
    Json source = Json::object();
    source["title"] = std::string(text::trim(json::get_str(result, "title").value_or("")));
    source["url"] = std::string(url);
    source["snippet"] = std::string(text::trim(json::get_str(result, "snippet").value_or("")));
    out.push_back(std::move(source));
  }
}

}  // namespace

std::string first_line(std::string_view s, std::size_t limit) {
  std::string_view line = text::trim(s);
  line = line.substr(0, line.find('\n'));
  if (text::char_count(line) <= limit) return std::string(line);
  std::string out(text::take_chars(line, limit));
  out += texts::kEllipsis;
  return out;
}

std::optional<common::Shown> tool_summary_shown(const ToolCall& call) {
  auto decoded = json::parse(call.arguments);
  if (!decoded) return std::nullopt;
  const Json& args = *decoded;
  const std::string_view name = call.name;
  using common::Shown;
  if (name == "exec" && text::trim(argument(args, "title")).empty()) return Shown(std::string(texts::kExecUntitled));
  if (name == "ask_user") return Shown(std::string(texts::kAskUser)).with(first_line(argument(args, "question"), 100));
  if (name == "spawn_agent")
    return Shown(std::string(texts::kSpawnAgent))
        .with(argument(args, "task_name"))
        .with(first_line(argument(args, "message"), 80));
  if (is_one_of(name, {"send_message", "followup_task"}))
    return Shown(std::string(texts::kMessageAgent))
        .with(argument(args, "target"))
        .with(first_line(argument(args, "message"), 80));
  if (name == "interrupt_agent") return Shown(std::string(texts::kInterruptAgent)).with(argument(args, "target"));
  if (name == "wait_agent") return Shown(std::string(texts::kWaitAgent));
  if (name == "list_agents") return Shown(std::string(texts::kListAgents));
  return std::nullopt;
}

std::string tool_summary(const ToolCall& call) {
  if (auto shown = tool_summary_shown(call)) return shown->text();
  auto decoded = json::parse(call.arguments);
  if (!decoded) return {};
  const Json& args = *decoded;
  const std::string_view name = call.name;

  if (name == "exec") return first_line(text::trim(argument(args, "title")), 100);
  if (name == "run_command") return first_line(argument(args, "command"), 120);
  if (is_one_of(name, {"list_dir", "read_file", "edit_file", "edit_docx", "write_file", "write_docx", "write_xlsx",
                       "write_pptx", "read_office"}))
    return std::string(argument(args, "path"));
  if (name == "search_files") return std::string(argument(args, "pattern"));

  for (std::string_view key : {"query", "keyword", "path", "name", "text", "q"}) {
    std::string_view value = argument(args, key);
    if (!value.empty()) return std::string(value);
  }
  return fallback_summary(args);
}

std::vector<Json> sources(std::string_view tool_name, std::string_view output,
                          const std::optional<std::vector<Json>>& stored) {
  if (stored) return *stored;
  std::vector<Json> out;
  std::unordered_set<std::string> seen;
  if (tool_name == "exec") {
    collect_sources(output, out, seen);
    for (std::string_view line : detail::lines_of(output)) {
      // A line printed as one JSON string literal carries the payload as its text.
      std::size_t first = line.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && line[first] == '"') {
        auto literal = json::parse(line);
        if (literal && literal->is_string()) {
          collect_sources(literal->get_ref<const std::string&>(), out, seen);
          continue;
        }
      }
      collect_sources(line, out, seen);
    }
  } else if (is_web_search_tool(tool_name)) {
    collect_sources(output, out, seen);
  }
  return out;
}

}  // namespace tovira_app_server::history
