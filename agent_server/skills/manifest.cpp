// "manifest.json" of an executable skill: keys, types and defaults, the validation rules
// in their order, and the entry script's program.
#include <set>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::skills::executable {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

// A present string key, or the default; false when present with another type.
bool read_string(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool has_control(std::string_view s) {
  // Decoding first matters: the range 0x80 to 0x9F is meant as code points, while the same values
  // occur as continuation bytes in ordinary UTF-8 letters such as "À" (C3 80).
  for (char32_t c : text::decode(s))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

}  // namespace

Json Tool::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["parameters"] = parameters;
  return out;
}

// Each word is trimmed, lower-cased and mapped through the table, and the set then sorts and
// removes duplicates: [" Exec", "process", "network"] gives ["network.access", "process.execute"].
// One unknown word fails the whole list.
Result<std::vector<std::string>> normalize_permissions(const Json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return fail(texts::kPermissionsMalformed);
  static const std::pair<const char*, const char*> kForms[] = {{"process.execute", "process.execute"},
                                                               {"process", "process.execute"},
                                                               {"exec", "process.execute"},
                                                               {"network.access", "network.access"},
                                                               {"network", "network.access"},
                                                               {"secrets.read", "secrets.read"},
                                                               {"secrets", "secrets.read"},
                                                               {"computer.control", "computer.control"},
                                                               {"computer", "computer.control"},
                                                               {"filesystem.read", "filesystem.read"},
                                                               {"filesystem:read", "filesystem.read"},
                                                               {"filesystem.write", "filesystem.write"},
                                                               {"filesystem:write", "filesystem.write"},
                                                               {"channel.send", "channel.send"},
                                                               {"channel:send", "channel.send"},
                                                               {"channel.receive", "channel.receive"},
                                                               {"channel:receive", "channel.receive"}};
  // All types are checked before the first lookup, so a list holding both a number and an unknown
  // word reports the malformed list, whatever their order.
  for (const Json& v : value)
    if (!v.is_string()) return fail(texts::kPermissionsMalformed);
  std::set<std::string> out;
  for (const Json& v : value) {
    std::string word = text::ascii_lower(text::trim(v.get_ref<const std::string&>()));
    const char* canonical = nullptr;
    for (const auto& [form, name] : kForms)
      if (word == form) canonical = name;
    if (!canonical) return fail(texts::kUnknownPermission);
    out.insert(canonical);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

// Takes the object that holds "config", not the definitions themselves. A null attribute counts as
// absent, the text in "type" is not restricted, and attributes other than the four checked are
// ignored.
Result<void> check_definitions(const Json& wrapper) {
  const Json* config = json::get(wrapper, "config");
  if (!config || config->is_null()) return {};
  if (!config->is_object()) return fail(texts::kConfigDefinitions);
  for (const auto& [name, field] : config->items()) {
    if (name.empty() || !field.is_object()) return fail(texts::kConfigDefinitions);
    for (const char* key : {"type", "description"})
      if (auto it = field.find(key); it != field.end() && !it->is_string() && !it->is_null())
        return fail(texts::kConfigDefinitions);
    for (const char* key : {"required", "secret"})
      if (auto it = field.find(key); it != field.end() && !it->is_boolean() && !it->is_null())
        return fail(texts::kConfigDefinitions);
  }
  return {};
}

Result<Manifest> Manifest::read(const Path& dir, const std::vector<Path>& protected_list) {
  auto content = text_file(dir, "manifest.json", protected_list);
  if (!content) return std::unexpected(content.error());
  auto value = json::parse(*content);
  if (!value) return fail(texts::kManifestInvalid);
  return parse(dir, std::move(*value), protected_list);
}

Result<Manifest> Manifest::read_kept(const Path& dir, const std::vector<Path>& protected_list) {
  namespace fs = tovira::platform::fs;
  static tovira::platform::sqlite::ReadCache<Manifest> kept(64);
  auto folder = fs::file_state(dir);
  nlink_t links = 0;
  auto file = fs::file_state(dir / "manifest.json", false, &links);
  // A manifest changed within the clock tick of its last change could keep its state: such a
  // recent one is read every time until it has settled. One with other names is judged by
  // the protected places every time.
  if (!folder || !file || !fs::settled(*folder) || !fs::settled(*file) || links > 1) return read(dir, protected_list);
  // Both states form the stamp, so a change to the folder or to the file no longer matches the
  // kept entry.
  return kept.get(dir.native(), fs::state_text(folder) + '|' + fs::state_text(file),
                  [&] { return read(dir, protected_list); });
}

// Works in two passes: first the JSON types are checked and copied, then the rules run on the
// filled manifest. The first failure is returned, so moving a check changes which error a faulty
// manifest reports.
Result<Manifest> Manifest::parse(const Path& dir, Json value, const std::vector<Path>& protected_list) {
  Manifest m;
  // A document that is just null gives an empty manifest, without entry or tools, and no error.
  if (value.is_null()) return m;
  if (!value.is_object()) return fail(texts::kManifestInvalid);
  // A missing key leaves its field empty, but an explicit null is refused, as read_string accepts
  // only strings.
  for (auto [key, field] :
       {std::pair{"name", &m.name}, std::pair{"description", &m.description}, std::pair{"version", &m.version},
        std::pair{"author", &m.author}, std::pair{"main", &m.main}})
    if (!read_string(value, key, *field)) return fail(texts::kManifestInvalid);
  // Stays null when the key is absent, which normalize_permissions turns into an empty list. An
  // explicit null in the file is refused below before it gets there.
  Json raw_permissions;
  if (auto it = value.find("permissions"); it != value.end()) {
    if (!it->is_array()) return fail(texts::kManifestInvalid);
    for (const Json& p : *it)
      if (!p.is_string()) return fail(texts::kManifestInvalid);
    raw_permissions = *it;
  }
  if (auto it = value.find("config"); it != value.end()) m.config = *it;
  if (auto it = value.find("tools"); it != value.end()) {
    if (!it->is_array()) return fail(texts::kManifestInvalid);
    for (const Json& t : *it) {
      if (!t.is_object()) return fail(texts::kManifestInvalid);
      Tool tool;
      auto name = t.find("name");
      if (name == t.end() || !name->is_string()) return fail(texts::kManifestInvalid);
      tool.name = name->get<std::string>();
      if (!read_string(t, "description", tool.description)) return fail(texts::kManifestInvalid);
      if (auto p = t.find("parameters"); p != t.end()) tool.parameters = *p;
      m.tools.push_back(std::move(tool));
    }
  }
  auto permissions = normalize_permissions(raw_permissions);
  if (!permissions) return std::unexpected(permissions.error());
  m.permissions = std::move(*permissions);
  // Wrapped again because check_definitions looks its object up under "config".
  if (!m.config.is_null())
    if (auto ok = check_definitions(Json::object({{"config", m.config}})); !ok) return std::unexpected(ok.error());
  // The permission test compares canonical names only, so it must come after normalizing: "exec"
  // in the file passes because it is "process.execute" by now. A manifest without an entry needs
  // no permission.
  if (!m.main.empty()) {
    bool execute = false;
    for (const auto& p : m.permissions) execute = execute || p == "process.execute";
    if (!execute) return fail(texts::kNeedsExecute);
    if (auto entry = m.entry(dir, protected_list); !entry) return std::unexpected(entry.error());
  }
  // Tools need an entry script to run them, while an entry without tools is accepted.
  if (m.tools.size() > kMaxTools || (!m.tools.empty() && m.main.empty())) return fail(texts::kToolsOrEntry);
  std::set<std::string> seen;
  for (const Tool& t : m.tools) {
    // The length limit counts bytes, not characters. Names are compared exactly, so "Run" and
    // "run" may stand side by side, but a second "run" fails the insert.
    bool ok = !t.name.empty() && t.name.size() <= 96 && !has_control(t.name) && seen.insert(t.name).second;
    if (ok && !t.parameters.is_null()) {
      if (!t.parameters.is_object())
        ok = false;
      else if (auto type = t.parameters.find("type"); type != t.parameters.end())
        ok = type->is_string() && type->get<std::string>() == "object";
    }
    if (!ok) return fail(texts::kToolDefinition);
  }
  return m;
}

// Checks the entry by its text first, then by reading it. parse calls this for a non-empty main,
// so a manifest with an unusable entry is refused as a whole.
Result<std::pair<std::string, Path>> Manifest::entry(const Path& dir, const std::vector<Path>& protected_list) const {
  // An absolute path must be stopped here, since dir / main would drop dir and keep only main.
  if (main.starts_with("/") || main.starts_with("./")) return fail(texts::kEntryOutside);
  std::string_view rest = main;
  std::string last;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Refused anywhere in the path, even where it would stay inside, as in "a/../run.js".
    if (c == "..") return fail(texts::kEntryOutside);
    // Empty and "." parts are passed over, so "lib//./run.js" leaves "run.js" as the name whose
    // extension counts.
    if (!c.empty() && c != ".") last = std::string(c);
  }
  auto dot = last.rfind('.');
  std::string program;
  // Only two-letter extensions get through: "run.PY" has 6 - 3 - 1 = 2 letters and gives python3,
  // while "run.mjs" has 3 and is refused. A dot at position 0 starts a hidden name, so ".py" has
  // no extension.
  if (dot != std::string::npos && dot > 0 && last.size() - dot - 1 == 2) {
    std::string ext = text::ascii_lower(std::string_view(last).substr(dot + 1));
    if (ext == "py") program = "python3";
    if (ext == "js") program = "node";
  }
  if (program.empty()) return fail(texts::kEntryKind);
  // The content is dropped; the read only proves that text_file accepts the entry under the
  // protected list.
  if (auto content = text_file(dir, main, protected_list); !content) return std::unexpected(content.error());
  return std::pair{program, dir / main};
}

}  // namespace tovira_app_server::skills::executable
