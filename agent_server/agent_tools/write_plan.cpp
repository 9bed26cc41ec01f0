// Planning of the six write tools: checks and the before-snapshot, nothing written.
#include "agent_server/agent_tools/office.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::agent_tools::write {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;

namespace {

// A record of string members named `keys`, all required, nothing else; an array holds
// them by position.
std::optional<std::vector<std::string>> string_record(std::string_view text, std::vector<std::string_view> keys) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  std::vector<std::string> out(keys.size());
  if (parsed->is_array()) {
    if (parsed->size() != keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!(*parsed)[i].is_string()) return std::nullopt;
      out[i] = (*parsed)[i].get<std::string>();
    }
    return out;
  }
  if (!parsed->is_object() || parsed->size() != keys.size()) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* v = json::get(*parsed, keys[i]);
    if (!v || !v->is_string()) return std::nullopt;
    out[i] = v->get<std::string>();
  }
  return out;
}

bool is_office(std::string_view tool) {
  return tool == "write_docx" || tool == "edit_docx" || tool == "write_xlsx" || tool == "write_pptx";
}

}  // namespace

std::optional<std::size_t> unique_occurrence(std::string_view haystack, std::string_view needle, bool& repeated) {
  repeated = false;
  std::size_t first = haystack.find(needle);
  if (first == std::string_view::npos) return std::nullopt;
  // Overlapping occurrences count too: "aa" in "aaa" is not unique.
  repeated = haystack.find(needle, first + 1) != std::string_view::npos;
  return first;
}

Result<WritePlan> plan(const Workspace& w, std::string_view path, bool binary) {
  auto rel = w.write_relative(Path(std::string(path)));
  if (!rel) return std::unexpected(rel.error());
  auto parts = path_parts(*rel);
  if (!parts) return std::unexpected(parts.error());
  // One file has one recorded path: "a/./b.txt", "./a/b.txt" and "a//b.txt" all name a/b.txt.
  Path rebuilt;
  for (const auto& c : *rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    rebuilt /= s;
  }
  Path joined = w.root() / rebuilt;
  std::string joined_text = joined.string();
  if (!ptext::valid_utf8(joined_text)) return std::unexpected(std::string(texts::kNotUtf8Path));
  auto snap = binary ? snapshot_bytes(w, path, kMaxOfficeBytes) : snapshot(w, path);
  if (!snap) return std::unexpected(snap.error());
  WritePlan p;
  p.path = joined_text;
  p.root = ptext::lossy_utf8(w.root().string());
  p.binary = binary;
  if (*snap) {
    p.before = (*snap)->bytes;
    p.mode = (*snap)->mode;
  }
  return p;
}

Result<WritePlan> plan_write(const Workspace& w, std::string_view tool, std::string_view arguments, const Probe& stop) {
  if (tool == "write_file") {
    auto args = string_record(arguments, {"path", "content"});
    if (!args) return std::unexpected(std::string(texts::kInvalidWrite));
    if (auto ok = validate_text((*args)[1]); !ok) return std::unexpected(ok.error());
    auto p = plan(w, (*args)[0], false);
    if (!p) return p;
    p->after = std::move((*args)[1]);
    return p;
  }
  if (tool == "edit_file") {
    auto args = string_record(arguments, {"path", "old_text", "new_text"});
    if (!args) return std::unexpected(std::string(texts::kInvalidEdit));
    const std::string& old_text = (*args)[1];
    if (old_text.empty()) return std::unexpected(std::string(texts::kEmptyOldText));
    auto p = plan(w, (*args)[0], false);
    if (!p) return p;
    if (!p->before) return std::unexpected(std::string(texts::kEditMissing));
    if (!ptext::valid_utf8(*p->before)) return std::unexpected(std::string(texts::kNotUtf8Original));
    bool repeated = false;
    auto at = unique_occurrence(*p->before, old_text, repeated);
    if (!at) return std::unexpected(std::string(texts::kOldTextMissing));
    if (repeated) return std::unexpected(std::string(texts::kOldTextRepeated));
    std::string after = *p->before;
    after.replace(*at, old_text.size(), (*args)[2]);
    if (auto ok = validate_text(after); !ok) return std::unexpected(ok.error());
    p->after = std::move(after);
    return p;
  }
  if (is_office(tool)) {
    auto office = office::seam();
    if (!office->target || !office->render) return std::unexpected(std::string(texts::kOfficeUnavailable));
    auto target = office->target(tool, arguments);
    if (!target) return std::unexpected(target.error());
    auto p = plan(w, *target, true);
    if (!p) return p;
    auto rendered = office->render(tool, arguments, p->before, stop);
    if (!rendered) return std::unexpected(rendered.error());
    if (rendered->size() > kMaxOfficeBytes) return std::unexpected(std::string(texts::kOfficeRenderTooLarge));
    p->after = std::move(*rendered);
    return p;
  }
  return std::unexpected(std::string(texts::kUnknownWriteTool));
}

}  // namespace tovira_app_server::agent_tools::write

namespace tovira_app_server::agent_tools {

Result<write::WritePlan> Tools::prepare_write(std::string_view tool, std::string_view arguments,
                                              const write::Probe& stop) const {
  if (!workspace) return std::unexpected(std::string(texts::kNoWritableWorkspace));
  return write::plan_write(*workspace, tool, arguments, stop);
}

Result<std::optional<ExternalTarget>> Tools::external_write(std::string_view arguments) const {
  if (!external_access) return std::optional<ExternalTarget>();
  // Strict: with a key given twice the path checked here and the path planned later could
  // differ.
  auto parsed = tovira::platform::json::parse_strict(arguments);
  if (!parsed) return std::unexpected(std::string(texts::kInvalidWrite));
  const Json* path = parsed->is_object() ? tovira::platform::json::get(*parsed, "path") : nullptr;
  if (!path || !path->is_string()) return std::unexpected(std::string(texts::kMissingPath));
  Path p(path->get<std::string>());
  if (!p.is_absolute()) return std::optional<ExternalTarget>();
  if (workspace && under(p, workspace->root())) return std::optional<ExternalTarget>();
  auto target = Workspace::external_target(p, *external_access);
  if (!target) return std::unexpected(target.error());
  (*parsed)["path"] = target->second.string();
  auto ws = std::make_shared<Workspace>(std::move(target->first));
  return std::optional<ExternalTarget>(ExternalTarget{std::move(ws), target->second, std::move(*parsed)});
}

}  // namespace tovira_app_server::agent_tools
