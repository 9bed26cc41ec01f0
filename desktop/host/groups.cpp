/*
 * Edits the JSON object that groups sessions: `groups` holds the records, `assignments` maps a
 * session id to a group id, and `collapsed` and `seenAt` are keyed by group id. A record with a
 * `directories` array counts as a project. The entry points that touch the file take
 * `groups_lock`, read the object, change it in memory and write it back under the same lock.
 * Editing helpers such as `apply` take no lock and do no file work, and they expect content that
 * `normalize` has already shaped. Starting a session in a project and following forks or deletions
 * use the same file.
 */
#include "desktop/host/groups.hpp"

#include <chrono>
#include <filesystem>
#include <set>

#include "desktop/host/preferences.hpp"
#include "desktop/host/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::groups {

namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

using tovira::platform::text::fill;

Path groups_file(const DesktopHost& host) { return host.config_dir / "session-groups.json"; }

// Deletes one key; the last key of the object takes its place.
bool swap_remove(Json& object, std::string_view key) {
  // Rebuilds the object through a list: with keys a, b, c, d, removing b writes back a, d, c.
  // False means nothing was removed, which callers can use to skip a write.
  if (!object.is_object()) return false;
  auto it = object.find(std::string(key));
  if (it == object.end()) return false;
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> items;
  for (auto& [k, v] : object.items()) items.emplace_back(k, v);
  // Needs no bounds test, because `find` above has already shown that the key is present.
  std::size_t at = 0;
  while (items[at].first != key) ++at;
  // When the key is itself the last entry, popping it is enough; the test avoids moving an element
  // onto itself.
  if (at + 1 != items.size()) items[at] = std::move(items.back());
  items.pop_back();
  for (auto& [k, v] : items) out[k] = std::move(v);
  object = std::move(out);
  return true;
}

// Needs `groups` to be present, as `normalize` ensures. Records without a text id never match.
bool has_record(const Json& content, std::string_view id) {
  for (const Json& r : content["groups"])
    if (auto rid = json::get_str(r, "id"); rid && *rid == id) return true;
  return false;
}

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Creates or replaces a project. All checks come before the first change to `content`, so a
// rejected request leaves it as it was.
Result<void> save_project(Json& content, const Json& request, const std::vector<Json>& sessions) {
  std::string name(ptext::trim(TRY(required_string(request, "name", 200))));
  const Json* dirs = json::get(request, "directories");
  if (!dirs || !dirs->is_array()) return fail(texts::kBadProjectDirectories);
  std::vector<std::string> taken;
  for (const Json& d : *dirs) {
    if (!d.is_string()) return fail(texts::kBadProjectDirectories);
    std::string t(ptext::trim(d.get_ref<const std::string&>()));
    // Blank and repeated entries are dropped without an error, so the limit of 30 below counts
    // distinct folders only.
    if (t.empty() || std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
    if (!absolute(t) || t.find('\0') != std::string::npos) return fail(texts::kRelativeProjectDirectory);
    taken.push_back(std::move(t));
  }
  if (taken.size() > 30) return fail(texts::kTooManyProjectDirectories);
  std::string id;
  const Json* given = json::get(request, "id");
  // A missing or null id means a new project. A given id must have one of the accepted forms, and
  // is stored even when no record has it yet.
  if (!given || given->is_null()) {
    id = fresh_id("p");
  } else {
    bool ok = false;
    if (given->is_string()) {
      const std::string& g = given->get_ref<const std::string&>();
      // "workspace:" is 10 characters long, so for "workspace:/srv/app" the part from 10 on is
      // "/srv/app", which must be absolute.
      ok = g.starts_with("p_") || g.starts_with("g_") ||
           (g.size() >= 10 && g.starts_with("workspace:") && absolute(std::string_view(g).substr(10)));
    }
    if (!ok) return fail(texts::kBadProjectId);
    id = TRY(required_string(request, "id", 8192));
  }
  // Has to run before the record is stored below: once a record with this id exists,
  // `adopt_workspace` answers none and no session would be moved.
  if (auto adopted = adopt_workspace(content, request)) {
    std::set<std::string> projects;
    // Collects only ids of records with a directory list. A session in a plain group is therefore
    // moved to the new project, while one already in another project stays there.
    for (const Json& r : content["groups"])
      if (const Json* d = json::get(r, "directories"); d && d->is_array())
        if (auto rid = json::get_str(r, "id")) projects.insert(std::string(*rid));
    Json& assignments = content["assignments"];
    for (const Json& s : sessions) {
      auto workdir = json::get_str(s, "workdir");
      auto sid = json::get_str(s, "id");
      // The folder must match as exact text; sessions with a different spelling of the same path
      // are not adopted.
      if (!workdir || !sid || *workdir != *adopted) continue;
      auto current = json::get_str(assignments, *sid);
      if (current && projects.contains(std::string(*current))) continue;
      assignments[std::string(*sid)] = id;
    }
  }
  Json record = Json::object();
  record["id"] = id;
  record["name"] = name;
  record["directories"] = taken;
  // Replacing in place keeps the project's position in the list. The whole record is exchanged, so
  // a plain group saved this way gains `directories` and becomes a project.
  for (Json& r : content["groups"]) {
    if (auto rid = json::get_str(r, "id"); rid && *rid == id) {
      r = std::move(record);
      return {};
    }
  }
  content["groups"].push_back(std::move(record));
  return {};
}

}  // namespace

// Replaces a missing or wrongly typed part with an empty one, so later code can index the four
// keys directly. Other keys of the object are left alone.
void normalize(Json& content) {
  if (!content.is_object()) content = Json::object();
  auto ensure = [&](const char* key, bool array) {
    auto it = content.find(key);
    if (it == content.end() || (array ? !it->is_array() : !it->is_object()))
      content[key] = array ? Json::array() : Json::object();
  };
  ensure("groups", true);
  ensure("assignments", false);
  ensure("collapsed", false);
  ensure("seenAt", false);
}

// The blank test and the limit, in UTF-16 units, apply to the trimmed text, but the value comes
// back untrimmed. Callers that store a name trim it themselves; ids are used as given.
Result<std::string> required_string(const Json& request, std::string_view name, std::size_t limit) {
  auto value = json::get_str(request, name);
  if (value) {
    std::string_view trimmed = ptext::trim(*value);
    if (!trimmed.empty() && value->find('\0') == std::string_view::npos && ptext::utf16_length(trimmed) <= limit)
      return std::string(*value);
  }
  return fail(fill(texts::kBadGroupArgument, {name}));
}

// 16 random bytes become 32 hex digits, so prefix "p" gives "p_" followed by 32 digits.
std::string fresh_id(std::string_view prefix) {
  return std::string(prefix) + "_" + tovira::platform::crypto::hex(tovira::platform::crypto::random_bytes(16));
}

// Gives the folder to adopt only for a `saveProject` whose workspace id has no record yet.
// `desktop_groups` asks first to decide whether the session list is needed, and `save_project`
// asks again to do the assigning.
std::optional<std::string> adopt_workspace(const Json& content, const Json& request) {
  auto action = json::get_str(request, "action");
  auto id = json::get_str(request, "id");
  if (!action || *action != "saveProject" || !id) return std::nullopt;
  if (has_record(content, *id)) return std::nullopt;
  if (id->size() < 10 || !id->starts_with("workspace:") || !absolute(id->substr(10))) return std::nullopt;
  return std::string(id->substr(10));
}

// Changes `content` in memory only; the caller writes it. Every action finishes its checks before
// its first edit. `sessions` matters only to `saveProject`.
Result<void> apply(Json& content, const Json& request, const std::vector<Json>& sessions) {
  auto action = json::get_str(request, "action");
  if (!action) return fail(texts::kUnknownGroupAction);
  if (*action == "create") {
    std::string name(ptext::trim(TRY(required_string(request, "name", 200))));
    Json record = Json::object();
    record["id"] = fresh_id("g");
    record["name"] = name;
    content["groups"].push_back(std::move(record));
    return {};
  }
  if (*action == "rename") {
    std::string id = TRY(required_string(request, "groupId", 8192));
    auto raw = json::get_str(request, "name");
    if (!raw) return fail(texts::kBadGroupName);
    // A blank name leaves the group as it is and still succeeds, whereas a missing or non-text
    // name is an error. An id without a record also succeeds without a change.
    if (ptext::trim(*raw).empty()) return {};
    std::string name(ptext::trim(TRY(required_string(request, "name", 200))));
    for (Json& r : content["groups"])
      if (auto rid = json::get_str(r, "id"); rid && *rid == id) {
        r["name"] = name;
        break;
      }
    return {};
  }
  if (*action == "remove") {
    std::string id = TRY(required_string(request, "groupId", 8192));
    Json kept = Json::array();
    for (Json& r : content["groups"])
      if (auto rid = json::get_str(r, "id"); !rid || *rid != id) kept.push_back(std::move(r));
    content["groups"] = std::move(kept);
    Json assignments = Json::object();
    // Drops the entries that point at the removed group, so its sessions become ungrouped; entries
    // for other groups are copied over.
    for (auto& [k, v] : content["assignments"].items())
      if (!(v.is_string() && v.get_ref<const std::string&>() == id)) assignments[k] = v;
    content["assignments"] = std::move(assignments);
    swap_remove(content["collapsed"], id);
    swap_remove(content["seenAt"], id);
    return {};
  }
  if (*action == "assign") {
    std::string session = TRY(required_string(request, "sessionId", 512));
    // Only an explicit null takes the session out of its group. A request without `groupId` goes
    // on to `required_string` and fails there.
    if (const Json* g = json::get(request, "groupId"); g && g->is_null()) {
      swap_remove(content["assignments"], session);
      return {};
    }
    std::string id = TRY(required_string(request, "groupId", 8192));
    // Keeps a new assignment from naming a group that has no record.
    if (!has_record(content, id)) return fail(texts::kNoSuchGroup);
    content["assignments"][session] = id;
    return {};
  }
  if (*action == "collapse") {
    std::string id = TRY(required_string(request, "groupId", 8192));
    const Json* folded = json::get(request, "collapsed");
    if (!folded || !folded->is_boolean()) return fail(texts::kBadCollapsed);
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Unlike `assign`, this does not ask for a record, so the fold state can be kept for an id
    // that is not in `groups`.
    content["collapsed"][id] = folded->get<bool>();
    // Milliseconds since the system clock's epoch, renewed on folding and unfolding alike.
    content["seenAt"][id] = static_cast<uint64_t>(now);
    return {};
  }
  if (*action == "saveProject") return save_project(content, request, sessions);
  return fail(texts::kUnknownGroupAction);
}

// Picks the session's folder. With directories "/a" and "/b", null or blank text gives "/a", " /b
// " gives "/b", and "/c" is an error.
Result<std::string> project_workspace(const Json& content, std::string_view project_id, const Json& requested,
                                      const Path& default_directory) {
  const Json* record = nullptr;
  for (const Json& r : content["groups"])
    if (auto rid = json::get_str(r, "id"); rid && *rid == project_id) {
      record = &r;
      break;
    }
  if (!record) return fail(texts::kNoSuchProject);
  const Json* dirs = json::get(*record, "directories");
  // A `directories` value that is not an array is treated as absent: a named folder is then
  // refused, and no named folder means the default one.
  if (dirs && !dirs->is_array()) dirs = nullptr;
  if (requested.is_string() && !ptext::trim(requested.get_ref<const std::string&>()).empty()) {
    std::string want(ptext::trim(requested.get_ref<const std::string&>()));
    if (dirs)
      for (const Json& d : *dirs)
        if (d.is_string() && d.get_ref<const std::string&>() == want) return want;
    return fail(texts::kNotAProjectDirectory);
  }
  if (requested.is_null() || requested.is_string()) {
    if (dirs && !dirs->empty() && (*dirs)[0].is_string()) return (*dirs)[0].get<std::string>();
    return default_directory.string();
  }
  return fail(texts::kBadProjectWorkspace);
}

Result<Json> desktop_groups(DesktopHost& host, const std::optional<Json>& request) {
  // Held until the function returns, so no other holder of the lock can change the file between
  // this read and the write below.
  std::lock_guard lock(host.groups_lock);
  Json content = TRY(read_object(groups_file(host)));
  normalize(content);
  // Without a request this is a plain read: the normalized content is returned but not written
  // back.
  if (!request) return content;
  std::vector<Json> sessions;
  // The session list is fetched only when a workspace is being adopted. If it cannot be read, the
  // request fails before anything is changed.
  if (adopt_workspace(content, *request)) {
    auto d = host.runtime.requests().dispatch_local_request("session/list", Json::object());
    d.pending.reset();
    if (!d.response) return fail(texts::kSessionListUnreadable);
    Json listed = TRY(decode_rpc_response(std::move(*d.response)));
    const Json* list = json::get(listed, "sessions");
    if (!list || !list->is_array()) return fail(texts::kSessionListUnreadable);
    for (const Json& s : *list) sessions.push_back(s);
  }
  // A failed action returns here, before the write, so the file keeps its earlier content.
  TRY(apply(content, *request, sessions));
  TRY(write_preferences(groups_file(host), content));
  return content;
}

Result<Json> missing_folders(const Json& paths) {
  if (!paths.is_array()) return fail(texts::kBadFolderList);
  // A project keeps at most 30 folders; the form asks about those and the one being typed.
  constexpr std::size_t kAsked = 31, kPathBytes = 4096;
  Json missing = Json::array();
  std::size_t asked = 0;
  for (const auto& p : paths) {
    if (!p.is_string()) continue;
    // Counts text entries before the path checks, so blank or overlong ones use up the allowance
    // too. The 32nd text entry ends the loop.
    if (++asked > kAsked) break;
    const auto& path = p.get_ref<const std::string&>();
    // Paths that cannot be checked are skipped, not reported as missing.
    if (path.empty() || path.size() > kPathBytes || path.find('\0') != std::string::npos) continue;
    std::error_code ec;
    // The `error_code` overload does not throw when the lookup fails; such a path counts as
    // missing.
    if (!std::filesystem::is_directory(Path(path), ec)) missing.push_back(path);
  }
  return missing;
}

Result<Json> start_project_session(DesktopHost& host, Json params) {
  auto project = json::get_str(params, "projectId");
  if (!project || project->empty()) return fail(texts::kInvalidProjectId);
  std::string project_id(*project);
  // Covers the whole start, including the dispatched requests, so the project cannot be removed by
  // another lock holder between the lookup and the recording of the session.
  std::lock_guard lock(host.groups_lock);
  Json content = TRY(read_object(groups_file(host)));
  normalize(content);
  const Json* requested = json::get(params, "workdir");
  std::string workdir =
      TRY(project_workspace(content, project_id, requested ? *requested : Json(nullptr), host.projects_root));
  // Replaces the requested folder with the resolved one, so the session starts in a folder of the
  // project or in the default directory.
  params["workdir"] = workdir;
  auto d = host.runtime.requests().dispatch_local_request("session/start", params);
  d.pending.reset();
  if (!d.response) return fail(texts::kProjectSessionFailed);
  Json result = TRY(decode_rpc_response(std::move(*d.response)));
  auto created = json::get_str(result, "sessionId");
  if (!created) return fail(texts::kNewSessionWithoutId);
  std::string session_id(*created);
  Json assign = Json::object();
  assign["action"] = "assign";
  assign["sessionId"] = session_id;
  assign["groupId"] = project_id;
  // Goes through the same `assign` action as the page. From here `recorded` carries the first
  // failure, from the assignment or from the write.
  auto recorded = apply(content, assign, {});
  if (recorded) recorded = write_preferences(groups_file(host), content);
  if (recorded) return result;
  // The session must not exist outside its project: take it back.
  auto undo =
      host.runtime.requests().dispatch_local_request("session/delete", Json::object({{"sessionId", session_id}}));
  undo.pending.reset();
  // Stays false unless the answer's `deleted` list names this very session; no response, or one
  // without a result, counts as not undone.
  bool undone = false;
  if (undo.response)
    if (const Json* r = json::get(*undo.response, "result"))
      if (const Json* deleted = json::get(*r, "deleted"); deleted && deleted->is_array())
        for (const Json& id : *deleted) undone = undone || (id.is_string() && id.get<std::string>() == session_id);
  if (undone) return fail(recorded.error().message);
  // The session may still exist, so the message carries its id together with the reason the
  // recording failed.
  return fail(fill(texts::kProjectUndoFailed, {session_id, recorded.error().message}));
}

// Works on the content as read, without `normalize`: with no `assignments` object there is nothing
// to follow, and the file is not written.
Result<void> update_session_groups(DesktopHost& host, Change change, std::string_view session_id, const Json& result) {
  std::lock_guard lock(host.groups_lock);
  Json content = TRY(read_object(groups_file(host)));
  auto it = content.find("assignments");
  if (it == content.end() || !it->is_object()) return {};
  Json& assignments = *it;
  std::optional<std::string> source;
  if (auto g = json::get_str(assignments, session_id)) {
    // The source's group counts only if it still has a record, so a fork does not inherit an
    // assignment to a group that is gone.
    if (const Json* records = json::get(content, "groups"); records && records->is_array())
      for (const Json& r : *records)
        if (auto rid = json::get_str(r, "id"); rid && *rid == *g) source = std::string(*g);
  }
  if (change == Change::Fork) {
    auto created = json::get_str(result, "sessionId");
    if (!created || !source) return {};
    // `source` is its own string, not a view into `assignments`, so adding a key here cannot
    // invalidate it.
    assignments[std::string(*created)] = *source;
    return write_preferences(groups_file(host), content);
  }
  // Goes by the ids in the result, not by `session_id`, since one deletion can report several
  // sessions.
  const Json* deleted = json::get(result, "deleted");
  if (!deleted || !deleted->is_array()) return {};
  bool changed = false;
  for (const Json& id : *deleted)
    if (id.is_string()) changed = swap_remove(assignments, id.get_ref<const std::string&>()) || changed;
  if (!changed) return {};
  return write_preferences(groups_file(host), content);
}

}  // namespace tovira_desktop::groups
