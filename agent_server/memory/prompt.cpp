// The turn's side of memory: the prompt block, the `remember` arguments and the append.
#include <string>
#include <vector>

#include "agent_server/memory/memory.hpp"
#include "agent_server/memory/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::memory {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string prompt_part(const Result<std::optional<std::string>>& got) {
  if (!got || !got->has_value()) return {};
  std::string_view body = text::take_bytes(**got, kPromptLimit);
  return std::string(text::trim(body));
}

// The fact of one line: "- (date) fact" gives the fact; "- fact" the text after the dash;
// any other line its trimmed text.
std::string_view entry_fact(std::string_view line) {
  line = text::trim(line);
  if (line.starts_with("- (")) {
    std::size_t close = line.find(") ");
    if (close != std::string_view::npos) return text::trim(line.substr(close + 2));
  }
  if (line.starts_with("- ")) return text::trim(line.substr(2));
  return line;
}

// Whether an entry of the file already holds the fact. Compared entry by entry: a
// shorter fact that merely occurs inside another entry ("Go" in "Google") is new.
bool known_fact(std::string_view existing, std::string_view fact) {
  std::size_t start = 0;
  while (start <= existing.size()) {
    std::size_t end = existing.find('\n', start);
    if (end == std::string_view::npos) end = existing.size();
    if (entry_fact(existing.substr(start, end - start)) == fact) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string Access::instructions() const {
  std::vector<std::string> parts;
  if (global_)
    if (std::string g = prompt_part(read(Scope::Global)); !g.empty()) parts.push_back(std::move(g));
  if (workspace_)
    if (std::string w = prompt_part(read(Scope::Workspace)); !w.empty())
      parts.push_back(std::string(texts::kWorkspaceHeading) + w);
  if (parts.empty()) return {};
  std::string out = texts::kBlockHeading;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  out += "\n";
  return out;
}

Result<std::pair<Scope, std::string>> Access::prepare(std::string_view arguments) const {
  auto value = json::parse_strict(arguments);
  if (!value) return fail(texts::kBadToolArguments);
  auto fields = json::Fields::of(*value, "struct Remember", {"text", "scope"});
  if (!fields) return fail(texts::kBadToolArguments);
  auto fact_text = fields->string("text");
  auto scope_text = fields->opt_string("scope");
  if (!fact_text || !scope_text) return fail(texts::kBadToolArguments);
  std::string fact(text::trim(*fact_text));
  if (fact.empty()) return fail(texts::kEmptyFact);
  if (auto v = validate(fact, kFactLimit); !v) return std::unexpected(v.error());
  std::string_view wanted = text::trim(scope_text->value_or(""));
  Scope scope;
  if (wanted.empty()) {
    if (workspace_)
      scope = Scope::Workspace;
    else if (global_)
      scope = Scope::Global;
    else
      return fail(texts::kNoGlobalFile);
  } else {
    auto parsed = parse_scope(wanted);
    if (!parsed) return std::unexpected(parsed.error());
    scope = *parsed;
    if (scope == Scope::Workspace && !workspace_) return fail(texts::kChooseAccessibleWorkspace);
    if (scope == Scope::Global && !global_) return fail(texts::kNoGlobalFile);
  }
  return std::pair{scope, std::move(fact)};
}

Result<std::string> Access::remember(Scope scope, std::string_view fact, std::string_view date,
                                     const StopCheck& stopped) const {
  std::lock_guard lock(write_lock());
  if (stopped && stopped()) return fail(texts::kInterrupted);
  auto first = read(scope);
  if (!first) return std::unexpected(first.error());
  std::string existing = first->value_or("");
  if (known_fact(existing, fact)) return std::string(texts::kAlreadyKnown);
  std::string next = existing;
  if (!next.empty() && next.back() != '\n') next += '\n';
  next += "- (" + std::string(date) + ") " + std::string(fact) + "\n";
  if (auto v = validate(next, kWriteLimit); !v) return std::unexpected(v.error());
  if (stopped && stopped()) return fail(texts::kInterrupted);
  auto second = read(scope);
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return fail(texts::kChanged);
  if (auto w = replace(scope, *first, next, stopped); !w) return std::unexpected(w.error());
  return std::string(scope == Scope::Workspace ? texts::kSavedWorkspace : texts::kSavedGlobal);
}

Json remember_definition() {
  Json props = Json::object();
  props["text"] = Json::object({{"type", "string"}});
  props["scope"] = Json::object({{"type", "string"}, {"enum", Json::array({"workspace", "global"})}});
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"text"});
  Json def = Json::object();
  def["name"] = "remember";
  def["description"] =
      "Save one fact that should persist across chats. Use workspace for project conventions and global for "
      "preferences independent of a project.";
  def["parameters"] = std::move(params);
  return def;
}

}  // namespace tovira_app_server::memory
