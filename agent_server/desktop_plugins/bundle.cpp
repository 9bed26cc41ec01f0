// Reading a plugin bundle: its manifest, settings declarations, permissions, skills and
// MCP server declarations, checked; nothing is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/dir.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

using tovira::platform::Result;

namespace tovira_app_server::desktop_plugins {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

// Upper limit for one JSON file of a bundle: a file of exactly 1,048,576 bytes is still accepted,
// one byte more is refused.
constexpr std::size_t kMaxJsonFile = 1'048'576;

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Works on decoded characters, not bytes, because the range 0x80 to 0x9f also occurs as UTF-8
// continuation bytes: "À" is stored as C3 80 but decodes to 0xC0 and passes.
bool has_control(std::string_view s) {
  for (char32_t c : text::decode(s))
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  return false;
}

// A record given as an object (unknown keys ignored) or as an array of its values in
// field order; null in place of a value is refused. None when it cannot be decoded.
std::optional<std::map<std::string, const Json*>> record(const Json& value,
                                                         std::initializer_list<std::string_view> names) {
  // The map holds pointers into `value`, so `value` must outlive it and stay unmodified while the
  // map is used. An absent key is simply missing from the map.
  std::map<std::string, const Json*> out;
  if (value.is_object()) {
    for (auto name : names)
      if (auto it = value.find(std::string(name)); it != value.end()) {
        if (it->is_null()) return std::nullopt;
        out[std::string(name)] = &*it;
      }
    return out;
  }
  // A shorter array leaves the trailing fields absent, a longer one is refused. For an MCP server,
  // ["npx", "", ["-y"]] fills command, url and args, and leaves env and headers out.
  if (!value.is_array() || value.size() > names.size()) return std::nullopt;
  std::size_t i = 0;
  for (auto name : names) {
    if (i >= value.size()) break;
    if (value[i].is_null()) return std::nullopt;
    out[std::string(name)] = &value[i++];
  }
  return out;
}

// An absent field succeeds and leaves `out` at its default; only a value of the wrong type fails.
// take_bool and take_strings follow the same rule, so callers can chain them with || and treat
// false as malformed input.
bool take_string(const std::map<std::string, const Json*>& r, const char* name, std::string& out) {
  auto it = r.find(name);
  if (it == r.end()) return true;
  if (!it->second->is_string()) return false;
  out = it->second->get<std::string>();
  return true;
}

bool take_bool(const std::map<std::string, const Json*>& r, const char* name, bool& out) {
  auto it = r.find(name);
  if (it == r.end()) return true;
  if (!it->second->is_boolean()) return false;
  out = it->second->get<bool>();
  return true;
}

bool take_strings(const std::map<std::string, const Json*>& r, const char* name,
                  std::map<std::string, std::string>& out) {
  auto it = r.find(name);
  if (it == r.end()) return true;
  if (!it->second->is_object()) return false;
  // Entries are copied as they are met, so `out` may be half filled when a later value is not a
  // string. Callers drop the whole record on false.
  for (const auto& [k, v] : it->second->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

// Checks only the shape. A server with neither a command nor a url decodes here and is refused in
// Bundle::read, where its endpoint turns out empty.
std::optional<Mcp> decode_mcp(const Json& value) {
  auto r = record(value, {"command", "url", "args", "env", "headers"});
  if (!r) return std::nullopt;
  Mcp m;
  if (!take_string(*r, "command", m.command) || !take_string(*r, "url", m.url)) return std::nullopt;
  if (auto it = r->find("args"); it != r->end()) {
    if (!it->second->is_array()) return std::nullopt;
    for (const Json& a : *it->second) {
      if (!a.is_string()) return std::nullopt;
      m.args.push_back(a.get<std::string>());
    }
  }
  if (!take_strings(*r, "env", m.env) || !take_strings(*r, "headers", m.headers)) return std::nullopt;
  return m;
}

// One malformed server rejects the whole set. Names are kept as written; trimming and the check
// for duplicates happen in Bundle::read.
std::optional<std::vector<std::pair<std::string, Mcp>>> decode_servers(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::vector<std::pair<std::string, Mcp>> out;
  for (const auto& [name, v] : value.items()) {
    auto m = decode_mcp(v);
    if (!m) return std::nullopt;
    out.emplace_back(name, std::move(*m));
  }
  return out;
}

// Absent, null, an empty list or an empty object.
bool empty_value(const Json* v) { return !v || v->is_null() || ((v->is_array() || v->is_object()) && v->empty()); }

bool regular_file(const Path& p) {
  // stat follows symbolic links, so a link to a regular file counts. Any failure, a missing file
  // included, reads as false.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_skill_dir(const Path& dir) { return regular_file(dir / "SKILL.md") || regular_file(dir / "manifest.json"); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for `b`. The casts matter too:
  // tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Structural equality with object key order ignored; 1 and 1.0 differ.
bool same_definition(const Json& a, const Json& b) {
  // The type test comes before any value is compared, which is what keeps 1 and 1.0 apart.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
    // needs no pass of its own.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same_definition(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_definition(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool valid_http_url(std::string_view endpoint) {
  auto url = tovira::platform::url::parse(endpoint);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  return !url->host().empty() && url->username().empty() && url->password().empty() && !url->fragment();
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : common::texts::kListSeparator) + n;
  return out;
}

}  // namespace

// The url alone decides the transport. When both url and command are given the url wins, and a url
// of white space counts as none.
bool Mcp::http() const { return !text::trim(url).empty(); }
std::string Mcp::transport() const { return http() ? "streamable_http" : "stdio"; }
std::string Mcp::endpoint() const { return http() ? trimmed(url) : trimmed(command); }

// Decides from the manifest alone whether this program can run the plugin. Absent or empty entries
// set no restriction; Bundle::read calls it before it looks at anything else in the bundle.
bool Plugin::supported(const Plugin& plugin) {
  const Json& m = plugin.manifest;
  if (!m.is_object()) return false;
  if (const Json* v = json::get(m, "schema_version"); v && json::is_integer(*v)) {
    // Unsigned values are read as unsigned: one above the int64_t maximum would turn negative in a
    // signed read and pass as an old schema.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > 1 : v->get<int64_t>() > 1) return false;
  }
  if (const Json* runtime = json::get(m, "runtime"); runtime && runtime->is_object()) {
    const Json* os = json::get(*runtime, "os");
    if (!empty_value(os)) {
      if (!os->is_array()) return false;
      bool on_linux = false;
      // One matching entry is enough, whatever else the list names; " Linux " matches, and entries
      // that are not strings are passed over.
      for (const Json& o : *os)
        if (o.is_string() && ascii_iequal(text::trim(o.get<std::string>()), "linux")) on_linux = true;
      if (!on_linux) return false;
    }
  }
  // Tools and channels are contributions the bundle reader does not load, so a plugin that relies
  // on them is refused instead of being installed in part.
  if (const Json* c = json::get(m, "contributes"); c && c->is_object())
    if (!empty_value(json::get(*c, "tools")) || !empty_value(json::get(*c, "channels"))) return false;
  return true;
}

namespace settings {

// An absent or null config means no settings, any other value that is not an object is an error.
// Bundle::read calls this only for its checks and drops the result.
Result<Definitions> definitions(const Json& manifest) {
  Definitions out;
  const Json* config = json::get(manifest, "config");
  if (!config || config->is_null()) return out;
  if (!config->is_object()) return fail(texts::kBadConfig);
  for (const auto& [name, value] : config->items()) {
    // A name must already be trimmed; it is refused, not repaired, so the key stored is exactly
    // the key declared. The limit of 200 counts bytes.
    if (name != text::trim(name) || name.empty() || name.size() > 200 || has_control(name))
      return fail(texts::kBadConfig);
    auto r = record(value, {"type", "description", "required", "secret"});
    Field f;
    if (!r || !take_string(*r, "type", f.type) || !take_string(*r, "description", f.description) ||
        !take_bool(*r, "required", f.required) || !take_bool(*r, "secret", f.secret))
      return fail(texts::kBadConfig);
    out[name] = std::move(f);
  }
  return out;
}

}  // namespace settings

namespace bundle {

// The first candidate that exists decides. Only a missing file leads on to the next name; one that
// is unreadable, too large or malformed is an error, so a broken preferred manifest is never
// hidden by a later one. An empty optional means that none exists.
Result<std::optional<Json>> first_json(const Path& dir, const std::vector<std::string_view>& candidates) {
  for (auto name : candidates) {
    int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return fail(texts::kCannotReadManifest);
    }
    tovira::platform::fs::Fd file(fd);
    std::string bytes;
    char buffer[65536];
    // Reading stops at one byte past the limit, enough to tell a file that is too large from one
    // that just fits. Sixteen full reads of 65,536 bytes reach the limit exactly; a seventeenth
    // that returns data adds a single byte and the check below refuses the file.
    while (bytes.size() <= kMaxJsonFile) {
      ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(texts::kCannotReadManifest);
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kMaxJsonFile + 1 - bytes.size())));
    }
    if (bytes.size() > kMaxJsonFile) return fail(texts::kManifestTooLarge);
    // A key given twice is refused: which of the two the author meant cannot be told.
    auto value = json::parse_strict(bytes);
    if (!value) return fail(texts::kCannotReadManifest);
    return std::optional<Json>(std::move(*value));
  }
  return std::optional<Json>();
}

// Returns paths relative to `dir`, where the empty path stands for `dir` itself as a skill. Only
// direct children of "skills" are looked at, and those without a skill file are skipped silently.
Result<std::vector<Path>> discover_skills(const Path& dir) {
  std::vector<Path> out;
  if (is_skill_dir(dir)) out.emplace_back();
  std::error_code ec;
  // The link itself is examined, so a dangling "skills" link counts as present and fails when
  // opened, while a missing directory just ends the search.
  auto status = std::filesystem::symlink_status(dir / "skills", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(texts::kCannotReadSkills);
  if (!std::filesystem::exists(status)) return out;
  std::filesystem::directory_iterator it(dir / "skills", ec);
  if (ec) return fail(texts::kCannotReadSkills);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(texts::kCannotReadSkills);
    if (is_skill_dir(it->path())) out.push_back(Path("skills") / it->path().filename());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested once more here.
  if (ec) return fail(texts::kCannotReadSkills);
  // Directory order is unspecified; sorting gives the same skill order on each read, with the
  // bundle's own directory first.
  std::sort(out.begin(), out.end());
  return out;
}

// Works on the text alone, so the directory need not exist yet. "./skills/a/" becomes "skills/a",
// "." becomes the empty path for the bundle itself, and ".." is refused anywhere, even in
// "a/../b".
Result<Path> relative_skill_dir(std::string_view dir) {
  std::string t = trimmed(dir);
  if (t.empty()) return fail(texts::kBadSkillDir);
  Path out;
  bool first = true;
  for (const auto& part : Path(t)) {
    std::string s = part.string();
    if (first && part.has_root_directory()) return fail(texts::kSkillOutside);
    if (s == "..") return fail(texts::kSkillOutside);
    first = false;
    if (s == "." || s.empty()) continue;
    out /= part;
  }
  return out;
}

namespace {

// A skill's configuration joins the plugin's: a key both declare must be declared alike.
Result<void> merge_skill_config(Json& m, const Json& skill_config) {
  // settings::definitions has already refused a config that is neither null nor an object, so the
  // lookups below are valid. Since each skill merges into the same manifest, two skills sharing a
  // key must agree with each other too.
  Json* config = m.contains("config") ? &m["config"] : nullptr;
  if (!config || config->is_null()) {
    m["config"] = Json::object();
    config = &m["config"];
  }
  for (const auto& [key, definition] : skill_config.items()) {
    auto it = config->find(key);
    if (it == config->end() || it->is_null())
      (*config)[key] = definition;
    else if (!same_definition(*it, definition))
      return fail(texts::kConfigConflict);
  }
  return {};
}

}  // namespace

// Builds the bundle in dependent steps: manifest, support check, settings, permissions,
// contributions, then skills and servers, and last the comparison of needed with declared
// permissions. Any failure returns at once, and no partial bundle gets out.
Result<Bundle> Bundle::read(const Path& dir, std::string_view fallback_name, const std::vector<Path>& protected_list) {
  auto found = TRY(first_json(dir, {".tovira-plugin/plugin.json", ".codex-plugin/plugin.json", "plugin.json"}));
  Json manifest = found ? std::move(*found) : Json::object();
  Bundle b;
  Plugin& p = b.plugin;
  // Made anew on each read, so reading the same directory twice gives two different values.
  p.uuid = tovira::platform::crypto::uuid_v4_hyphenated();
  auto str = [&](const char* key) {
    auto v = json::get_str(manifest, key);
    return v ? trimmed(*v) : std::string();
  };
  p.plugin_id = str("id");
  p.name = str("name");
  p.description = str("description");
  p.version = str("version");
  // Tested after trimming, so a name of white space also gets the fallback.
  if (p.name.empty()) p.name = std::string(fallback_name);
  p.install_dir = dir;
  // `str` reads the local manifest, which is emptied here; all its calls must stay above this
  // line. From here on `m` is the manifest, and changes through it end up in the returned plugin.
  p.manifest = std::move(manifest);
  Json& m = p.manifest;
  if (!Plugin::supported(p)) return fail(texts::kUnsupported);
  TRY(settings::definitions(m));

  // The permission names, stored in their canonical form.
  const Json* raw = json::get(m, "permissions");
  auto permissions = skills::executable::normalize_permissions(raw ? *raw : Json());
  if (!permissions) return std::unexpected(permissions.error());
  // An absent or null entry stays as it was; only a given list is replaced by its canonical form.
  if (raw && !raw->is_null()) m["permissions"] = *permissions;

  std::vector<Path> skill_dirs_declared;
  std::vector<std::pair<std::string, Mcp>> servers;
  const Json* contributes = json::get(m, "contributes");
  if (!empty_value(contributes)) {
    auto r = record(*contributes, {"skills", "mcpServers"});
    if (!r) return fail(texts::kCannotReadManifest);
    if (auto it = r->find("skills"); it != r->end()) {
      if (!it->second->is_array()) return fail(texts::kCannotReadManifest);
      for (const Json& entry : *it->second) {
        // An entry may be {"dir": "skills/a"} or the short form ["skills/a"].
        auto e = record(entry, {"dir"});
        if (!e || !e->count("dir") || !e->at("dir")->is_string()) return fail(texts::kCannotReadManifest);
        skill_dirs_declared.push_back(TRY(relative_skill_dir(e->at("dir")->get<std::string>())));
      }
    }
    if (auto it = r->find("mcpServers"); it != r->end()) {
      auto decoded = decode_servers(*it->second);
      if (!decoded) return fail(texts::kCannotReadManifest);
      servers = std::move(*decoded);
    }
  }
  // The separate MCP file is consulted only when the manifest declares no server; the two sources
  // are never merged.
  if (servers.empty()) {
    auto file = TRY(first_json(dir, {".tovira-plugin/mcp.json", ".codex-plugin/mcp.json", ".mcp.json", "mcp.json"}));
    if (file && file->is_object())
      if (const Json* declared = json::get(*file, "mcpServers"); declared && !declared->is_null()) {
        auto decoded = decode_servers(*declared);
        if (!decoded) return fail(texts::kBadMcpFile);
        servers = std::move(*decoded);
      }
  }

  // Declared directories replace discovery entirely: once one is listed, other skills in the
  // bundle are not loaded.
  std::vector<Path> skill_dirs = skill_dirs_declared.empty() ? TRY(discover_skills(dir)) : skill_dirs_declared;
  std::vector<Path> seen;
  for (const Path& relative : skill_dirs) {
    Path full = relative.empty() ? dir : dir / relative;
    Path normal = full.lexically_normal();
    // A trailing slash leaves an empty last component, so "/p/" is cut to "/p"; otherwise two
    // spellings of one directory would not compare equal.
    if (!normal.empty() && normal.filename().empty()) normal = normal.parent_path();
    if (std::find(seen.begin(), seen.end(), normal) != seen.end()) return fail(texts::kDuplicateSkillDir);
    seen.push_back(normal);
    auto value = TRY(first_json(full, {"manifest.json"}));
    auto skill_manifest =
        TRY(skills::executable::Manifest::parse(full, value ? std::move(*value) : Json(), protected_list));
    auto metadata = TRY(skills::bundle_metadata(full, skill_manifest, protected_list));
    if (skill_manifest.config.is_object()) TRY(merge_skill_config(m, skill_manifest.config));
    // The skill manifest is moved away here, after the metadata and the config merge have used it;
    // later steps must go through skill.manifest.
    BundleSkill skill{relative,
                      std::move(metadata.name),
                      std::move(metadata.description),
                      std::move(metadata.body),
                      std::move(skill_manifest),
                      {}};
    if (!skill.manifest.main.empty()) {
      // The entry's digest is recorded so that a script changed after installation is refused.
      auto script = skills::text_file(full, skill.manifest.main, protected_list);
      if (!script) return std::unexpected(script.error());
      skill.entry_sha256 = tovira::platform::crypto::sha256_hex(*script);
    }
    b.skills.push_back(std::move(skill));
  }

  std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, server] : servers) {
    // Names are compared after trimming, so " a" and "a" collide and the bundle is refused.
    std::string key = trimmed(name);
    std::string endpoint = server.endpoint();
    bool ok = !key.empty() && key.size() <= 160 && !has_control(key) && !endpoint.empty() && !has_control(endpoint);
    // Only the url of an HTTP server is parsed; a stdio command just has to be non-empty and free
    // of control characters.
    if (ok && server.http()) ok = valid_http_url(endpoint);
    if (ok) ok = !b.mcp_servers.count(key);
    if (!ok) return fail(texts::kBadMcpServer);
    b.mcp_servers.emplace(std::move(key), std::move(server));
  }
  if (b.skills.empty() && b.mcp_servers.empty()) return fail(texts::kNothingToLoad);

  // What the skills and servers need must be declared, whatever the manifest's schema
  // version: an undeclared need would otherwise slip past the user's review.
  std::set<std::string> needed;
  // The set removes repeats and sorts the names for the message. A bundle with a stdio server that
  // declares only network.access, for example, is refused with process.execute listed as missing.
  for (const auto& s : b.skills) needed.insert(s.manifest.permissions.begin(), s.manifest.permissions.end());
  for (const auto& [name, server] : b.mcp_servers) needed.insert(server.http() ? "network.access" : "process.execute");
  std::vector<std::string> missing;
  for (const auto& n : needed)
    if (std::find(permissions->begin(), permissions->end(), n) == permissions->end()) missing.push_back(n);
  if (!missing.empty()) {
    return std::unexpected(text::fill(texts::kMissingPermissions, join_names(missing)));
  }
  return b;
}

}  // namespace bundle

}  // namespace tovira_app_server::desktop_plugins
