// The Office write requests: the arguments of each write tool checked and turned into the
// target path and the new file's bytes, and the installation of the tools' seam.
#include "agent_server/agent_tools/office.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/package.hpp"
#include "agent_server/office/presentation.hpp"
#include "agent_server/office/texts.hpp"
#include "agent_server/office/word.hpp"
#include "agent_server/office/workbook.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::office {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// Applies separately to the content of a new document and to the old and new text of an edit.
constexpr std::size_t kTextLimit = 524'288;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// String fields by position (array form) or by name (object form); `required` of them
// must be present, no other key is allowed.
std::optional<std::vector<std::optional<std::string>>> record(std::string_view arguments,
                                                              std::vector<std::string_view> keys,
                                                              std::size_t required) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::nullopt;
  std::vector<std::optional<std::string>> out(keys.size());
  if (parsed->is_array()) {
    // The array form may leave off trailing optional fields: two strings are enough for a Word
    // request, and its title then stays unset.
    if (parsed->size() < required || parsed->size() > keys.size()) return std::nullopt;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (!(*parsed)[i].is_string()) return std::nullopt;
      out[i] = (*parsed)[i].get<std::string>();
    }
    return out;
  }
  if (!parsed->is_object()) return std::nullopt;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto k = std::find(keys.begin(), keys.end(), it.key());
    // An explicit null is refused as well, since it is not a string; an optional field must be
    // left out instead.
    if (k == keys.end() || !it.value().is_string()) return std::nullopt;
    out[static_cast<std::size_t>(k - keys.begin())] = it.value().get<std::string>();
  }
  // The required fields are the first ones in keys, so callers must list those before the optional
  // ones. The array form already met this through its length check.
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) return std::nullopt;
  return out;
}

struct WordRequest {
  std::string path, content, title;
};
struct EditRequest {
  std::string path, old_text, new_text;
};

Result<WordRequest> parse_word(std::string_view arguments) {
  auto r = record(arguments, {"path", "content", "title"}, 2);
  if (!r) return fail(texts::kInvalidWord);
  // record guarantees the first two fields, so they can be dereferenced; a missing title becomes
  // empty.
  WordRequest w{*(*r)[0], *(*r)[1], (*r)[2].value_or("")};
  if (auto ok = validate_xml_text(w.content, kTextLimit); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_xml_text(w.title, 4096); !ok) return std::unexpected(ok.error());
  if (!extension_is(w.path, {"docx"})) return fail(texts::kWordExtension);
  return w;
}

Result<EditRequest> parse_edit(std::string_view arguments) {
  auto r = record(arguments, {"path", "old_text", "new_text"}, 3);
  if (!r) return fail(texts::kInvalidWord);
  EditRequest e{*(*r)[0], *(*r)[1], *(*r)[2]};
  if (auto ok = validate_xml_text(e.old_text, kTextLimit); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_xml_text(e.new_text, kTextLimit); !ok) return std::unexpected(ok.error());
  // An empty search text would match anywhere, and a line break would reach past one paragraph, so
  // neither gets to word::replace. The new text is not put to this test.
  if (e.old_text.empty() || e.old_text.find_first_of("\r\n") != std::string::npos)
    return fail(texts::kOldTextParagraph);
  // An edit also accepts docm, while a new document must be docx.
  if (!extension_is(e.path, {"docx", "docm"})) return fail(texts::kWordExtension);
  return e;
}

}  // namespace

// Runs the same full parsing as write_render for the Word and presentation tools, so bad arguments
// are reported before anything is rendered, and not just a bad path.
Result<std::string> write_target(std::string_view tool, std::string_view arguments) {
  if (tool == "write_docx") {
    auto w = parse_word(arguments);
    if (!w) return std::unexpected(w.error());
    return w->path;
  }
  if (tool == "edit_docx") {
    auto e = parse_edit(arguments);
    if (!e) return std::unexpected(e.error());
    return e->path;
  }
  if (tool == "write_xlsx") return workbook::target(arguments);
  if (tool == "write_pptx") {
    auto p = presentation::Presentation::parse(arguments);
    if (!p) return std::unexpected(p.error());
    return p->path;
  }
  return fail(texts::kUnknownWriteTool);
}

// Takes the raw arguments and parses them again, so it does not depend on an earlier write_target
// call. before is the file's present content: an edit cannot do without it, a workbook gets it as
// it is, and the other two tools ignore it. stop is passed on for edits alone.
Result<std::string> write_render(std::string_view tool, std::string_view arguments,
                                 const std::optional<std::string>& before, const std::function<bool()>& stop) {
  if (tool == "write_docx") {
    auto w = parse_word(arguments);
    if (!w) return std::unexpected(w.error());
    return word::write(w->content, w->title);
  }
  if (tool == "edit_docx") {
    auto e = parse_edit(arguments);
    if (!e) return std::unexpected(e.error());
    if (!before) return fail(texts::kEditMissing);
    return word::replace(*before, e->old_text, e->new_text, stop);
  }
  if (tool == "write_xlsx") return workbook::render(arguments, before);
  if (tool == "write_pptx") {
    auto p = presentation::Presentation::parse(arguments);
    if (!p) return std::unexpected(p.error());
    // The parsed request is given up to render, as it is not needed afterwards.
    return std::move(*p).render();
  }
  return fail(texts::kUnknownWriteTool);
}

// Must run before the agent tools can reach this code, as it hands them the three functions
// through the seam.
void install() {
  agent_tools::office::Seam seam;
  // The lambda bridges the parameter types: the seam passes a std::string where the reader takes a
  // view. The view lasts for this call, so the result must own its text.
  seam.read = [](const std::string& bytes, const Json& request) { return read_workspace_office(bytes, request); };
  seam.target = write_target;
  seam.render = write_render;
  agent_tools::office::install(std::move(seam));
}

}  // namespace tovira_app_server::office
