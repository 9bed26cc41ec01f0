// The executable-skill tools of a turn: one binding per declared tool of every installed,
// unchanged plugin skill in the catalog, named "skill__{tool}_{hash}", at most 64; the
// approval texts; and the masking of secret settings in a script's output.
#include <algorithm>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::skills::executable {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace crypto = tovira::platform::crypto;

namespace {

// Compares whole path components, so "/a/bc" is not under "/a/b", while a path equal to the root
// counts as under it.
bool under(const Path& path, const Path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Turns both an absent value and an empty object into null, so a record without "config" matches a
// manifest whose config is {}.
Json null_when_empty(const Json* v) {
  if (!v || (v->is_object() && v->empty())) return Json();
  return *v;
}

std::string binding_name(std::string_view plugin, std::string_view skill, std::string_view tool) {
  // The NUL separators keep the three parts apart: without them "ab" + "c" and "a" + "bc" would
  // hash alike. Eight digest bytes give 16 hex digits, so a name has at most 7 + 28 + 1 + 16 = 52
  // characters.
  std::string material(plugin);
  material += '\0';
  material += skill;
  material += '\0';
  material += tool;
  auto digest = crypto::sha256(material);
  std::string first8(reinterpret_cast<const char*>(digest.data()), 8);
  return "skill__" + tool_id(tool) + "_" + crypto::hex(first8);
}

}  // namespace

// Counts decoded characters, not bytes, and writes one ASCII character for each: "get-café"
// becomes "get_caf_". Different names can give the same id; the hash added by binding_name tells
// them apart.
std::string tool_id(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (char32_t c : text::decode(name)) {
    if (chars++ >= 28) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string Binding::title() const { return text::fill(texts::kApprovalTitle, {skill, tool.name}); }

std::string Binding::detail(std::string_view arguments) const {
  std::string permissions;
  for (const auto& p : manifest.permissions) {
    if (!permissions.empty()) permissions += common::texts::kListSeparator;
    permissions += p;
  }
  return text::lossy_utf8((dir / manifest.main).native()) + "\n" + texts::kPermissionsLine + permissions + "\n" +
         std::string(text::take_bytes(arguments, 4096));
}

// Main, config, permissions and tools must all agree between record and manifest; a missing record
// or a field of the wrong type counts as a mismatch. discover leaves out a skill that fails here.
bool record_matches(const Plugins& plugins, std::string_view plugin, const Path& install_dir,
                    const Manifest& manifest) {
  auto record = plugins.executable_record(plugin, install_dir);
  if (!record || !*record || !(*record)->is_object()) return false;
  const Json& r = **record;
  auto main = json::get_str(r, "main");
  if (!main || *main != manifest.main) return false;
  if (null_when_empty(json::get(r, "config")) != null_when_empty(&manifest.config)) return false;
  const Json* permissions = json::get(r, "permissions");
  auto normal = normalize_permissions(permissions ? *permissions : Json());
  if (!normal || *normal != manifest.permissions) return false;
  const Json* tools = json::get(r, "tools");
  if (!tools || !tools->is_array() || tools->size() != manifest.tools.size()) return false;
  // Tools are compared by position, so the same tools in another order do not match.
  for (std::size_t i = 0; i < tools->size(); ++i) {
    const Json& t = (*tools)[i];
    if (!t.is_object()) return false;
    auto name = json::get_str(t, "name");
    const Json* description = json::get(t, "description");
    Tool read{name ? std::string(*name) : std::string(),
              description && description->is_string() ? description->get<std::string>() : std::string(),
              json::get(t, "parameters") ? t["parameters"] : Json()};
    // The description's type needs its own check: a non-string was read as "" above and would
    // otherwise equal a manifest tool with an empty description.
    if (!name || (description && !description->is_string()) || !(read == manifest.tools[i])) return false;
  }
  return true;
}

Tools Tools::discover(const Plugins& plugins, const Catalog& catalog) {
  Tools out;
  auto installed = plugins.installed();
  if (!installed) return out;
  auto root = plugins.root();
  if (!root) return out;
  std::error_code ec;
  // The prefix test in under compares components as written, so the root is resolved before it is
  // held against the skills' canonical paths.
  Path canonical_root = std::filesystem::canonical(*root, ec);
  if (ec) return out;
  for (const PluginSkill& p : *installed) {
    if (!under(p.canonical, canonical_root)) continue;
    auto skill = catalog.name_at(p.canonical);
    if (!skill) continue;
    auto manifest = Manifest::read_kept(p.canonical, *catalog.protected_list());
    if (!manifest) continue;
    if (!record_matches(plugins, p.plugin_id, p.install_dir, *manifest)) continue;
    for (const Tool& tool : manifest->tools)
      out.bindings_.push_back({binding_name(p.plugin_id, *skill, tool.name), p.plugin_id, *skill, p.canonical,
                               p.install_dir, *manifest, tool, catalog.protected_list()});
  }
  // Sorting comes before the cut, so which bindings survive the limit depends on their names, not
  // on the order of installation.
  std::stable_sort(out.bindings_.begin(), out.bindings_.end(),
                   [](const Binding& a, const Binding& b) { return a.tool_name < b.tool_name; });
  if (out.bindings_.size() > kMaxBindings) out.bindings_.resize(kMaxBindings);
  return out;
}

const Binding* Tools::get(std::string_view name) const {
  for (const Binding& b : bindings_)
    if (b.tool_name == name) return &b;
  return nullptr;
}

std::vector<Json> Tools::definitions() const {
  std::vector<Json> out;
  for (const Binding& b : bindings_) {
    Json parameters;
    // The result is an object schema either way: a declared object only gains a missing "type",
    // and anything else is replaced by a schema without properties.
    if (b.tool.parameters.is_object()) {
      parameters = b.tool.parameters;
      if (!parameters.contains("type")) parameters["type"] = "object";
    } else {
      parameters = Json::object();
      parameters["type"] = "object";
      parameters["properties"] = Json::object();
    }
    Json d = Json::object();
    d["name"] = b.tool_name;
    d["description"] = text::fill(texts::kToolDescription, {b.skill, b.tool.description, b.tool.name});
    d["parameters"] = std::move(parameters);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<Redactor> Redactor::build(const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::nullopt;
  Redactor r;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    r.patterns_.push_back(s);
    // A script may print a secret inside JSON, where a"b appears as a\"b, so the escaped form
    // becomes a pattern too, without its outer quotes.
    std::string escaped = json::dump(Json(s));
    r.patterns_.push_back(escaped.substr(1, escaped.size() - 2));
  }
  std::sort(r.patterns_.begin(), r.patterns_.end());
  // A secret with nothing to escape was added twice in the same form; the sort puts such
  // duplicates side by side for unique.
  r.patterns_.erase(std::unique(r.patterns_.begin(), r.patterns_.end()), r.patterns_.end());
  return r;
}

std::string Redactor::mask(std::string_view text) const {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The longest pattern at this position wins. With secrets "abc" and "abcdef", taking the
    // shorter one first would leave "def" of the longer in the output.
    std::size_t best = 0;
    for (const auto& p : patterns_)
      if (p.size() > best && text.substr(i).starts_with(p)) best = p.size();
    if (best) {
      out += texts::kRedacted;
      i += best;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace tovira_app_server::skills::executable
