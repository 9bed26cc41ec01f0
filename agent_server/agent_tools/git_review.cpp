/*
 * Shows the page the state of the git repository around a workspace, either as a status list or as
 * the diff of one path. review_session resolves the session to a Workspace and passes it to
 * `review`, which finds the repository's top folder, loads the configured content filters and then
 * runs the status or diff command with those filters overridden. All commands go through `git`,
 * which fixes the environment, the time limit and the output limit. Paths from git or from the
 * page must pass `candidate`, validate_parent and `shown` before they are reported or used.
 */
#include "agent_server/agent_tools/git_review.hpp"

#include <cerrno>
#include <chrono>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::agent_tools::git_review {

namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr const char* kUnreadable = agent_tools::texts::kGitUnreadable;
constexpr const char* kTimeout = agent_tools::texts::kGitTimeout;
constexpr const char* kNoGit = agent_tools::texts::kNoGit;
constexpr const char* kBadPath = agent_tools::texts::kGitBadPath;
// Applies to each git command separately, so a request that runs several can take longer than this
// in total.
constexpr auto kTimeLimit = std::chrono::seconds(8);

template <typename T>
Result<T> fail(const char* text) {
  return std::unexpected(std::string(text));
}

// Splits output in which each field ends with a NUL. Empty fields in the middle are kept, because
// Filters::active counts fields in threes, while the end of the text adds none: "a\0\0b\0" gives
// a, an empty string and b.
std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find('\0', start);
    if (at == std::string_view::npos) {
      if (start < s.size()) out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// Ignores case so that names such as "git_dir" are matched as well. The casts keep bytes above 127
// from reaching tolower as negative values.
bool ascii_iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace

// For callers that need the whole output of a successful command. A missing exit code, any code
// but 0 and cut output all fail alike. It moves the bytes out, so the Output is used up
// afterwards.
Result<std::string> Output::complete() && {
  if (!code || *code != 0 || truncated) return fail<std::string>(kUnreadable);
  return std::move(stdout_bytes);
}

// Runs one git command and reports how it ended. An Output comes back even for a failing exit
// code, so each caller judges the code itself or calls `complete`. The arguments are taken by
// value because the coroutine still needs them after it first suspends.
async::Task<Result<Output>> git(Path directory, std::vector<std::string> arguments, std::vector<std::string> overrides,
                                std::string input, std::size_t limit) {
  process::SpawnOptions spawn;
  spawn.program = "git";
  spawn.args = {"--no-pager", "--no-optional-locks",      "--literal-pathspecs", "-c", "core.fsmonitor=false",
                "-c",         "core.untrackedCache=false"};
  // The overrides are -c options for git itself and must stand before the subcommand, which is the
  // first of `arguments`.
  for (auto& o : overrides) spawn.args.push_back(std::move(o));
  for (auto& a : arguments) spawn.args.push_back(std::move(a));
  spawn.env = process::Environment::inherit();
  // Keeps git's messages in English; `review` looks for one of them in standard error.
  spawn.env.set("LC_ALL", "C");
  // Removes inherited variables such as GIT_DIR, which could point the command at another
  // repository. It must run before the GIT_ settings below, or it would remove those too.
  spawn.env.remove_if([](std::string_view name) { return ascii_iequal_prefix(ptext::lossy_utf8(name), "GIT_"); });
  spawn.env.set("GIT_TERMINAL_PROMPT", "0");
  spawn.env.set("GIT_NO_LAZY_FETCH", "1");
  spawn.env.set("GIT_ALLOW_PROTOCOL", "");
  spawn.cwd = directory;
  // Without input the child gets an empty standard input and cannot wait for data.
  spawn.stdin_mode = input.empty() ? process::Stdio::Null : process::Stdio::Pipe;
  process::RunOptions run;
  run.input = std::move(input);
  run.stdout_cap = limit;
  run.stderr_cap = kStderrLimit;
  // Standard output over its cap is cut and the child ended at once: the runner never waits
  // on a child blocked on a full pipe. Standard error is only kept up to its cap and the
  // rest drained: warnings, however many, say nothing about the outcome, the exit code does.
  run.kill_at_cap = true;
  run.kill_at_stderr_cap = false;
  run.deadline = async::deadline_after(kTimeLimit);
  auto ran = co_await process::run(std::move(spawn), std::move(run));
  if (!ran) {
    // The program could not be found, which earns a message of its own; other failures to start
    // share the general one.
    if (ran.error().error == ENOENT) co_return fail<Output>(kNoGit);
    co_return fail<Output>(kUnreadable);
  }
  if (ran->end == process::RunEnd::TimedOut) co_return fail<Output>(kTimeout);
  if (ran->end == process::RunEnd::Cancelled) co_return fail<Output>(kUnreadable);
  Output out;
  out.stdout_bytes = std::move(ran->out);
  out.stderr_bytes = std::move(ran->err);
  out.truncated = ran->out_truncated;
  // Left empty when the output was cut or a signal ended the child, so that a command which was
  // stopped cannot pass for one that succeeded.
  if (!out.truncated && ran->status.exited()) out.code = ran->status.code;
  co_return out;
}

// Collects the names of the configured filter drivers and the options that override them. Those
// options are then passed to the status, diff and check-attr commands. A name that cannot be
// handled exactly fails the whole load instead of being skipped, since its filter would otherwise
// stay in force.
async::Task<Result<Filters>> Filters::load(Path top) {
  std::vector<std::string> args = {"config", "--null", "--name-only", "--get-regexp",
                                   "^filter\\..*\\.(clean|process|required)$"};
  auto out = co_await git(top, std::move(args), std::vector<std::string>(), std::string(), kQueryLimit);
  if (!out) co_return std::unexpected(out.error());
  Filters f;
  // git config exits with 1 when no key matches, which here simply means there are no filters.
  if (out->code == 1 && !out->truncated) co_return f;
  auto text = std::move(*out).complete();
  if (!text) co_return std::unexpected(text.error());
  for (const auto& piece : split_nul(*text)) {
    if (piece.empty()) continue;
    if (!ptext::valid_utf8(piece) || piece.size() < 7 || !piece.starts_with("filter."))
      co_return fail<Filters>(kUnreadable);
    // A driver name may contain dots, so the key is cut at the last one: in "filter.a.b.clean" the
    // last dot is at 10 and characters 7 to 9 give "a.b".
    std::size_t last = piece.rfind('.');
    if (last == std::string::npos || last < 7) co_return fail<Filters>(kUnreadable);
    std::string name = piece.substr(7, last - 7);
    // git splits a -c option at its first equals sign, so a name containing one would set a
    // different key from the one intended.
    if (name.empty() || name.find_first_of("\n\r=") != std::string::npos) co_return fail<Filters>(kUnreadable);
    // A driver usually shows up once for each of its keys; the first hit is enough to override all
    // three.
    if (!f.drivers.insert(name).second) continue;
    // Adds six arguments for each driver. Settings given with -c win over those from configuration
    // files, and required=false means a driver that does not run is no error.
    for (const char* key : {"process=", "clean=", "required=false"}) {
      f.overrides.push_back("-c");
      f.overrides.push_back("filter." + name + "." + key);
    }
  }
  co_return f;
}

// Returns those of the given paths whose filter attribute names a configured driver. The paths are
// relative to `top`, and the caller must keep both `top` and this object alive until the task
// ends.
async::Task<Result<std::set<std::string>>> Filters::active(const Path& top, std::vector<std::string> paths) const {
  std::set<std::string> result;
  if (drivers.empty()) co_return result;
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  if (input.empty()) co_return result;
  std::vector<std::string> args = {"check-attr", "-z", "--stdin", "filter"};
  auto out = co_await git(top, std::move(args), overrides, std::move(input), kQueryLimit);
  if (!out) co_return std::unexpected(out.error());
  auto text = std::move(*out).complete();
  if (!text) co_return std::unexpected(text.error());
  auto pieces = split_nul(*text);
  // Each answer is three fields: path, attribute name and value. An incomplete group at the end is
  // ignored. Values such as "unspecified" drop out unless a driver has that very name.
  for (std::size_t i = 0; i + 2 < pieces.size(); i += 3) {
    const auto& path = pieces[i];
    const auto& attr = pieces[i + 1];
    const auto& value = pieces[i + 2];
    if (attr == "filter" && ptext::valid_utf8(path) && ptext::valid_utf8(value) && drivers.count(value))
      result.insert(path);
  }
  co_return result;
}

bool allowed(const Workspace& w, const Path& path) { return !w.is_protected(path); }

// A working-tree file that is a protected file under another name shows neither in the
// status nor in a diff: git would read it for the page.
bool shown(const Workspace& w, const Path& path, LinkedFiles* linked = nullptr) {
  struct stat st {};
  // A path that no longer exists stays visible, so deleted files still appear in the status.
  if (::lstat(path.c_str(), &st) != 0) return true;
  return w.allows_file(st, linked);
}

// These seven pairs are the ones git uses for unmerged paths. Other pairs, such as MM, are
// ordinary changes.
bool conflicted(char index, char worktree) {
  std::string pair{index, worktree};
  return pair == "DD" || pair == "AU" || pair == "UD" || pair == "UA" || pair == "DU" || pair == "AA" || pair == "UU";
}

// Turns a path relative to `base` into a full one, or nothing when it is unacceptable. It works on
// the text alone and follows no links; validate_parent does that afterwards.
std::optional<Path> candidate(const Workspace& w, const Path& base, std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = rel.find('/', start);
    std::string_view seg = rel.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    std::string lower = ptext::to_lower(seg);
    // Refuses .git in any case and at any depth. Empty segments rule out "a//b", a leading slash
    // and a trailing one, so "sub/" is refused too.
    if (seg.empty() || seg == "." || seg == ".." || lower == ".git") return std::nullopt;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  Path relative{std::string(rel)};
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& c : relative)
    if (c.empty() || c == "." || c == ".." || c == "/") return std::nullopt;
  Path joined = base / relative;
  if (!under(joined, w.root()) || !allowed(w, joined)) return std::nullopt;
  return joined;
}

// Resolves the nearest existing folder above the path and requires the real location to be inside
// the workspace. This catches a folder that is a link to somewhere else, which the check on the
// text cannot see.
Result<void> validate_parent(const Workspace& w, const Path& path) {
  for (Path a = path.parent_path();; a = a.parent_path()) {
    if (!under(a, w.root())) return fail<void>(kBadPath);
    if (auto c = canonical_path(a)) {
      if (under(*c, w.root()) && allowed(w, *c)) return {};
      return fail<void>(kBadPath);
    }
    // Only a missing folder lets the walk go on upwards. If a/b was deleted along with a/b/c.txt,
    // the check moves on to a. It depends on canonical_path leaving the cause in errno, so no
    // other call may come between them.
    if (errno != ENOENT) return fail<void>(kBadPath);
    if (a == a.parent_path()) return fail<void>(kBadPath);
  }
}

// Takes the workspace and the request by value so that both live in the coroutine across its
// suspensions; `w` and the strings read from the request refer to them.
async::Task<Result<Json>> review(Workspace workspace, Json request) {
  const Workspace& w = workspace;
  std::vector<std::string> rev = {"rev-parse", "--show-toplevel"};
  auto repo = co_await git(w.root(), std::move(rev), std::vector<std::string>(), std::string(), kQueryLimit);
  if (!repo) co_return std::unexpected(repo.error());
  // Code 128 covers many fatal errors, so the message decides. Only this one means the folder
  // simply has no repository; the others fail in `complete` below.
  if (repo->code == 128 && ptext::lossy_utf8(repo->stderr_bytes).find("not a git repository") != std::string::npos) {
    Json none = Json::object();
    none["kind"] = "no-repo";
    co_return none;
  }
  auto printed = std::move(*repo).complete();
  if (!printed || !ptext::valid_utf8(*printed)) co_return fail<Json>(kUnreadable);
  std::string top_text = *printed;
  // Removes just one line ending, since a folder name may itself end with a newline.
  if (top_text.ends_with("\r\n"))
    top_text.resize(top_text.size() - 2);
  else if (top_text.ends_with("\n"))
    top_text.pop_back();
  auto top = canonical_path(top_text);
  // The repository may start above the workspace but has to contain it. With the workspace at
  // /r/app, a top of /r is accepted and /r/app/sub is not.
  if (!top || !under(w.root(), *top) || !allowed(w, *top)) co_return fail<Json>(kUnreadable);
  auto filters = co_await Filters::load(*top);
  if (!filters) co_return std::unexpected(filters.error());
  auto kind = json::get_str(request, "kind");
  if (kind == "status") {
    std::vector<std::string> args = {
        "status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames", "--ignore-submodules=dirty", "--",
        "."};
    // Runs in the workspace with "." as its path, so changes elsewhere in the repository stay out.
    // The paths git prints are still relative to the top folder, which is why `candidate` gets
    // *top. The --no-renames option matters to the parsing: a rename would add a second path as a
    // field of its own.
    auto out = co_await git(w.root(), std::move(args), filters->overrides, std::string(), kQueryLimit);
    if (!out) co_return std::unexpected(out.error());
    auto text = std::move(*out).complete();
    if (!text) co_return std::unexpected(text.error());
    struct Record {
      char index, worktree;
      std::string path;
    };
    std::vector<Record> kept;
    bool truncated = false;
    LinkedFiles linked(w.protected_list());
    for (const auto& piece : split_nul(*text)) {
      // A record is two state letters, a space and the path: " M src/a.c" gives index ' ',
      // worktree 'M' and src/a.c from position 3.
      if (piece.size() < 3) continue;
      std::string path = piece.substr(3);
      if (!ptext::valid_utf8(path)) continue;
      auto cand = candidate(w, *top, path);
      if (!cand || !validate_parent(w, *cand) || !shown(w, *cand, &linked)) continue;
      // Checked after the filters above, so the list counts as truncated only when a further entry
      // would really have been shown.
      if (kept.size() == kStatusEntries) {
        truncated = true;
        break;
      }
      kept.push_back({piece[0], piece[1], std::move(path)});
    }
    std::vector<std::string> changed;
    // Untracked files and those without a working-tree change need no filter lookup.
    for (const auto& r : kept)
      if (r.worktree != '?' && r.worktree != ' ') changed.push_back(r.path);
    auto active = co_await filters->active(*top, std::move(changed));
    if (!active) co_return std::unexpected(active.error());
    Json entries = Json::array();
    for (const auto& r : kept) {
      Json e = Json::object();
      e["index"] = std::string(1, r.index);
      e["worktree"] = std::string(1, r.worktree);
      e["path"] = r.path;
      e["conflict"] = conflicted(r.index, r.worktree);
      // With the filters overridden git compares the file's raw bytes, so a change reported for a
      // filtered path may not be a real one. The page is told so instead of being given it as
      // certain.
      e["worktreeUnverified"] = r.worktree != '?' && r.worktree != ' ' && active->count(r.path) > 0;
      entries.push_back(std::move(e));
    }
    Json result = Json::object();
    result["kind"] = "status";
    result["entries"] = std::move(entries);
    result["truncated"] = truncated;
    co_return result;
  }
  if (kind == "diff") {
    auto path = json::get_str(request, "path");
    if (!path) co_return fail<Json>(kBadPath);
    auto cand = candidate(w, *top, *path);
    // All failed checks give the same message, so the answer does not tell which of them refused
    // the path.
    if (!cand || !validate_parent(w, *cand) || !shown(w, *cand)) co_return fail<Json>(kBadPath);
    auto group = json::get_str(request, "group");
    std::vector<std::string> args = {"diff"};
    if (group == "staged")
      args.push_back("--cached");
    else if (group == "conflict")
      args.push_back("--cc");
    else if (group != "unstaged")
      co_return fail<Json>(kBadPath);
    // A staged diff compares stored contents only and never reads the working tree, so filters do
    // not matter there. For the other groups a filtered path is answered with "unverifiable" in
    // place of a misleading patch.
    if (group != "staged") {
      std::vector<std::string> one = {std::string(*path)};
      auto active = co_await filters->active(*top, std::move(one));
      if (!active) co_return std::unexpected(active.error());
      if (active->count(std::string(*path))) {
        Json unverifiable = Json::object();
        unverifiable["kind"] = "unverifiable";
        co_return unverifiable;
      }
    }
    // Keeps git from running external diff or text conversion programs. The closing "--" makes the
    // path count as a path even when it begins with a dash.
    for (const char* a : {"--no-color", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--"})
      args.push_back(a);
    args.push_back(std::string(*path));
    auto out = co_await git(*top, std::move(args), filters->overrides, std::string(), kDiffLimit);
    if (!out) co_return std::unexpected(out.error());
    std::string patch = std::move(out->stdout_bytes);
    // A cut patch is still useful, so it is returned and marked. That is why this branch does not
    // go through `complete`, which would refuse it.
    if (out->truncated) {
      // Drop a character cut at the very end; anything else invalid is replaced below.
      if (!ptext::valid_utf8(patch))
        for (std::size_t k = 1; k <= 3 && k <= patch.size(); ++k)
          if (ptext::valid_utf8(std::string_view(patch).substr(0, patch.size() - k))) {
            patch.resize(patch.size() - k);
            break;
          }
    } else if (out->code != 0) {
      co_return fail<Json>(kUnreadable);
    }
    Json result = Json::object();
    result["kind"] = "diff";
    result["patch"] = ptext::lossy_utf8(patch);
    result["truncated"] = out->truncated;
    co_return result;
  }
  co_return fail<Json>(kUnreadable);
}

async::Task<Result<Json>> review_session(async::Runtime* executor, Path agent_home, std::optional<Path> database_path,
                                         std::string session_id, Json request) {
  using Found = Result<std::optional<Workspace>>;
  // The job owns its paths and session name, since it may run on another thread while this
  // coroutine is suspended.
  auto job = [home = std::move(agent_home), db = std::move(database_path), sid = std::move(session_id)]() -> Found {
    return files::session_workspace(home, db, sid);
  };
  // Starts out as an error, so there is a defined result to assign over in either branch below.
  Found found = std::unexpected(std::string(common::texts::kWorkspaceUnreadable));
  try {
    // Opening the workspace touches the disk, so it runs as a blocking job when there is an
    // executor. Without one it runs directly in the caller's thread.
    if (executor)
      found = co_await executor->spawn_blocking(std::move(job));
    else
      found = job();
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(common::texts::kWorkspaceUnreadable));
  }
  if (!found) co_return std::unexpected(found.error());
  // A session without a usable workspace gets the same answer as a folder without a repository, so
  // the page needs no separate case.
  if (!*found) {
    Json none = Json::object();
    none["kind"] = "no-repo";
    co_return none;
  }
  co_return co_await review(std::move(**found), std::move(request));
}

}  // namespace tovira_app_server::agent_tools::git_review
