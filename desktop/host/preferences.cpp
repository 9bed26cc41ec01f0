/*
 * Layers the preferences file over config.json, checks and applies patches to it, and hands the
 * merged settings to the runtime and the browser parts. A call to desktop_preferences reads both
 * files through read_object, keeps the known keys, validates the patch, lets sync_browser save it,
 * then merges with effective_settings and applies the result through push_settings. That whole
 * sequence runs under the host's settings_lock. The file helpers read_object and write_preferences
 * carry no knowledge of settings and serve other JSON object files too.
 */
#include "desktop/host/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/host/browser_bridge.hpp"
#include "desktop/host/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The whitelist for both directions: settings_only drops other keys on reading, and a patch naming
// another key is refused. A new setting needs an entry here and, unless it is a plain string, a
// rule in patch_value_ok.
constexpr std::array<std::string_view, 16> kKeys = {
    "profile",          "sandboxCommands", "codeMode", "language", "roles", "browser",    "browserBackend",
    "browserPairToken", "theme",           "font",     "fontSize", "model", "providerId", "contextWindow",
    "reasoningEffort",  "reasoningSummary"};

bool settings_key(std::string_view key) {
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

// Judges the JSON type as well as the value: 14 passes, while -1, 14.0 and "14" do not.
bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Whether a patch may set this key to this value.
bool patch_value_ok(std::string_view key, const Json& v) {
  // With null refused, a patch can replace a stored setting but not unset it.
  if (v.is_null()) return false;
  if (key == "profile") return v.is_string() && (v == "auto" || v == "on-write" || v == "always" || v == "bypass");
  if (key == "sandboxCommands" || key == "codeMode" || key == "browser") return v.is_boolean();
  if (key == "roles") return valid_roles(v);
  if (key == "browserBackend") return v.is_string() && (v == "extension" || v == "builtin");
  if (key == "fontSize" || key == "providerId" || key == "contextWindow") return non_negative_integer(v);
  return v.is_string();  // language, theme, font, model, reasoningEffort, reasoningSummary
}

// Maps each random byte onto the 62 letters and digits, so 200 gives 200 % 62 = 14, the letter O.
// Six characters make a clash unlikely; the exclusive open in write_preferences is what rules one
// out.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = tovira::platform::crypto::random_bytes(6);
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

}  // namespace

Result<Json> read_object(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Json::object();
    std::error_code ec;
    // Catches absences reported under another errno, such as a parent in the path that is a plain
    // file.
    if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
    // EIO stands in when the stream left errno at zero, which would otherwise read as success.
    return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  auto parsed = json::parse(buffer.str());
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(texts::kBadConfigFile));
  return std::move(*parsed);
}

// Replaces the file in one step: readers see the old content or the whole new one. The temporary
// file sits in the target's own directory because rename cannot cross file systems.
Result<void> write_preferences(const Path& path, const Json& object) {
  Path dir = path.parent_path();
  // A bare file name has no parent path and is refused.
  if (dir.empty()) return std::unexpected(std::string(texts::kBadConfigPath));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  Path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (".tmp" + random_suffix());
    // O_EXCL makes the open fail if the name exists, so a leftover file is not overwritten. Only
    // that failure earns another suffix, up to 16 tries; other errors end the save at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(EEXIST)));
  // Takes the message as a finished string, because close and unlink may change errno.
  auto fail = [&](std::string message) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(message));
  };
  // Invalid UTF-8 becomes the replacement character; the default handler would throw here and
  // leave the descriptor and temporary file behind.
  std::string text = object.dump(2, ' ', false, Json::error_handler_t::replace);
  std::size_t off = 0;
  // write may accept only part of the text, so the offset advances by what was taken; an
  // interrupted call is repeated from the same place.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty file.
  if (::fsync(fd) != 0) return fail(std::strerror(errno));
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string message = tovira::platform::text::fill(texts::kPersistFailed, std::strerror(errno));
    ::unlink(tmp.c_str());
    return std::unexpected(message);
  }
  return {};
}

// A null pointer, a non-string or an unknown name falls back to "auto".
std::string desktop_policy(const Json* value) {
  if (value && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "always" || s == "bypass" || s == "on-write") return s;
  }
  return "auto";
}

bool valid_roles(const Json& value) {
  if (!value.is_object()) return false;
  for (auto& [key, role] : value.items()) {
    if (key != "stt" && key != "tts" && key != "vision" && key != "image") return false;
    // Exactly two members, together with the two lookups below, means no extra key can slip in.
    // Roles themselves are optional, so an empty object is valid.
    if (!role.is_object() || role.size() != 2) return false;
    const Json* provider = json::get(role, "providerId");
    const Json* model = json::get(role, "model");
    if (!provider || !non_negative_integer(*provider)) return false;
    if (!model || !model->is_string() || model->get_ref<const std::string&>().size() > 512) return false;
  }
  return true;
}

Json settings_only(const Json& object) {
  Json out = Json::object();
  for (auto& [key, value] : object.items())
    if (settings_key(key)) out[key] = value;
  return out;
}

// The merge is shallow: a "roles" object in the preferences replaces the configured one whole,
// including roles it does not mention.
Json effective_settings(const Json& config, const Json& preferences) {
  Json out = config;
  for (auto& [key, value] : preferences.items()) out[key] = value;
  auto it = out.find("sandboxCommands");
  bool sandbox = it != out.end() && it->is_boolean() ? it->get<bool>() : true;
  out["sandboxCommands"] = sandbox;
  return out;
}

// Returns the error text, or nothing on success. A refused policy stops here, before roles, chat
// preferences or page language change.
std::optional<std::string> push_settings(const tovira_app_server::runtime::Runtime& runtime, const Json& effective) {
  if (auto err = runtime.desktop_services().set_desktop_policy(desktop_policy(json::get(effective, "profile"))))
    return err;
  const Json* roles = json::get(effective, "roles");
  // Absent or malformed roles are passed as no roles, so a hand-edited file does not fail the
  // call.
  runtime.desktop_services().set_desktop_roles(roles && valid_roles(*roles) ? std::optional<Json>(*roles)
                                                                            : std::nullopt);
  const Json* code_mode = json::get(effective, "codeMode");
  const Json* language = json::get(effective, "language");
  bool english = !(language && language->is_string() && *language == "zh-CN");
  runtime.desktop_services().set_desktop_chat_preferences(
      code_mode && code_mode->is_boolean() && code_mode->get<bool>(), english);
  show_pages_in(!english);
  return std::nullopt;
}

void show_pages_in(bool chinese) {
  // The page's own texts follow the setting by themselves; the engine's (a date field's order,
  // its month and weekday names) follow the languages it is given.
  shell::Shell::set_page_languages(chinese ? std::vector<std::string>{"zh-CN", "zh"}
                                           : std::vector<std::string>{"en-US", "en"});
}

bool sandbox_commands(const Json& effective) {
  const Json* v = json::get(effective, "sandboxCommands");
  return !(v && v->is_boolean() && !v->get<bool>());
}

// With no patch, or a null one, this is a read, yet it still pushes the settings to the runtime.
// The lock spans read, save and push, so two patches cannot overwrite each other's changes.
Result<Json> desktop_preferences(DesktopHost& host, const std::optional<Json>& patch) {
  std::unique_lock lock(host.settings_lock);
  auto config = read_object(host.config_dir / "config.json");
  if (!config) return std::unexpected(config.error());
  Json config_settings = settings_only(*config);
  auto stored = read_object(host.preferences_path);
  if (!stored) return std::unexpected(stored.error());
  Json preferences = settings_only(*stored);
  bool patched = patch.has_value() && !patch->is_null();
  if (patched) {
    if (!patch->is_object()) return std::unexpected(std::string(texts::kBadPreferences));
    for (auto& [key, value] : patch->items()) {
      // The pairing token is a known key, but the page may not set it.
      if (!settings_key(key) || key == "browserPairToken")
        return std::unexpected(tovira::platform::text::fill(texts::kSettingNotMoved, key));
      if (!patch_value_ok(key, value))
        return std::unexpected(tovira::platform::text::fill(texts::kBadPreferenceKey, key));
    }
    // Runs only after every entry has passed, so one bad key leaves the whole patch unapplied.
    for (auto& [key, value] : patch->items()) preferences[key] = value;
  }
  // Saves the patch (and a token made for the extension back end) and switches the bridge.
  if (auto synced = sync_browser(host, config_settings, preferences, patched); !synced)
    return std::unexpected(synced.error());
  // Merged after sync_browser, which may have changed the preferences.
  Json effective = effective_settings(config_settings, preferences);
  if (auto err = push_settings(host.runtime, effective)) return std::unexpected(*err);
  sync_builtin_browser(host, effective);
  host.sandbox_commands.store(sandbox_commands(effective));
  host.runtime.desktop_services().set_command_sandbox(host.sandbox_commands.load());
  // Whoever holds the pairing token can pose as the extension; the page never needs it, so
  // it stays in the private file and out of every answer.
  effective.erase("browserPairToken");
  return effective;
}

}  // namespace tovira_desktop
