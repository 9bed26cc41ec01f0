// One run of an executable skill's tool after its approval: the installation, manifest and
// entry checks, the settings, and the script as a child process in a group of its own,
// bounded in input, output and time, with secret settings masked in what it prints.
#include <unistd.h>

#include <algorithm>

#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"

extern char** environ;

namespace tovira_app_server::skills::executable {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace async = tovira::platform::async;
namespace process = tovira::platform::process;
using tovira::platform::Result;

namespace {

// A script sees only what it needs of the server's environment: the program path, the
// language, and the proxy and certificate variables it needs to reach the network at all.
bool inherited(std::string_view name) {
  for (const char* allowed : {"PATH", "LANG", "LC_ALL"})
    if (text::ascii_iequal(name, allowed)) return true;
  return process::is_network_variable(name);
}

bool has_permission(const Manifest& m, std::string_view name) {
  return std::find(m.permissions.begin(), m.permissions.end(), name) != m.permissions.end();
}

// The checks and preparations before anything starts; a failure text or the child to spawn.
struct Prepared {
  process::SpawnOptions spawn;
  std::string input;
  std::optional<Redactor> redactor;
  std::string program;
};

Result<Prepared> prepare(const Binding& b, const Json& arguments, const RunOptions& o) {
  auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
  if (!o.plugins) return fail(texts::kNoPluginDatabase);
  auto installed = o.plugins->installed();
  if (!installed) return std::unexpected(installed.error());
  bool present = false;
  for (const PluginSkill& p : *installed) present = present || (p.plugin_id == b.plugin && p.canonical == b.dir);
  if (!present) return fail(texts::kSkillChanged);
  if (!record_matches(*o.plugins, b.plugin, b.install_dir, b.manifest)) return fail(texts::kSkillChanged);
  // Without the catalog's list nothing tells whether a file is a protected one.
  if (!b.protected_list) return fail(texts::kSkillChanged);
  const std::vector<Path>& protected_list = *b.protected_list;
  auto fresh = Manifest::read(b.dir, protected_list);
  if (!fresh) return std::unexpected(fresh.error());
  if (!(*fresh == b.manifest)) return fail(texts::kSkillChanged);
  auto entry = b.manifest.entry(b.dir, protected_list);
  if (!entry) return std::unexpected(entry.error());
  // The entry script must be the one installed: its digest was recorded at installation.
  auto record = o.plugins->executable_record(b.plugin, b.install_dir);
  if (!record || !*record) return fail(texts::kSkillChanged);
  auto recorded = json::get_str(**record, "sha256");
  auto script = text_file(b.dir, b.manifest.main, protected_list);
  if (!script) return std::unexpected(script.error());
  if (!recorded || *recorded != tovira::platform::crypto::sha256_hex(*script)) return fail(texts::kSkillChanged);
  auto values = o.plugins->skill_values(b.plugin, b.manifest.config);
  if (!values) return std::unexpected(values.error());

  // Secret settings reach only a script that declared it reads them.
  bool secrets = has_permission(b.manifest, "secrets.read");
  auto sorted = values->values;
  std::sort(sorted.begin(), sorted.end());
  Json config = Json::object();
  for (const auto& [name, value] : sorted)
    if (secrets || !values->secret_names.count(name)) config[name] = value;
  Json document = Json::object();
  document["tool"] = b.tool.name;
  document["arguments"] = arguments;
  document["config"] = std::move(config);
  std::string input;
  try {
    input = json::dump(document);
  } catch (...) {
    return fail(texts::kInputUnencodable);
  }
  if (input.size() > kIoLimit) return fail(texts::kInputTooLarge);

  Prepared out;
  out.redactor = Redactor::build(values->secrets);
  out.input = std::move(input);
  out.program = entry->first;
  std::string permissions;
  for (const auto& p : b.manifest.permissions) {
    if (!permissions.empty()) permissions += ",";
    permissions += p;
  }
  process::Environment env;
  for (const auto& [name, value] : o.environment)
    if (inherited(name)) env.set(name, value);
  env.set("TOVIRA_SKILL_DIR", b.dir.string());
  env.set("TOVIRA_SKILL_PERMISSIONS", permissions);
  out.spawn.program = entry->first;
  out.spawn.args = {entry->second.string()};
  out.spawn.env = std::move(env);
  out.spawn.cwd = b.dir;
  out.spawn.stdin_mode = process::Stdio::Pipe;
  out.spawn.stdout_mode = process::Stdio::Pipe;
  out.spawn.stderr_mode = process::Stdio::Null;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> server_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

async::Task<RunResult> run_approved(const Binding& binding, Json arguments, RunOptions options,
                                    async::CancellationToken stop) {
  auto prepared = prepare(binding, arguments, options);
  if (!prepared) co_return RunResult::failed(prepared.error().message);
  if (stop.is_cancelled()) co_return RunResult{Outcome::Interrupted, texts::kInterrupted};
  process::RunOptions run;
  run.input = std::move(prepared->input);
  run.stdout_cap = kIoLimit;
  run.kill_at_cap = true;
  run.deadline = async::deadline_after(options.limit);
  run.token = stop;
  // Whatever the script left running in its group ends with it.
  run.drain_after_exit = std::chrono::milliseconds(0);
  auto ran = co_await process::run(std::move(prepared->spawn), std::move(run));
  if (!ran) {
    if (ran.error().error == ENOENT) co_return RunResult::failed(text::fill(texts::kNoRuntime, prepared->program));
    co_return RunResult::failed(texts::kCannotStart);
  }
  // The interruption is looked at first, so one that arrives with the script's end wins.
  if (ran->end == process::RunEnd::Cancelled || stop.is_cancelled())
    co_return RunResult{Outcome::Interrupted, texts::kInterrupted};
  if (ran->end == process::RunEnd::TimedOut) co_return RunResult::failed(texts::kTimedOut);
  if (ran->out_truncated) co_return RunResult::failed(texts::kOutputTooLarge);
  if (!ran->status.success()) co_return RunResult::failed(texts::kScriptFailed);
  if (!text::valid_utf8(ran->out)) co_return RunResult::failed(texts::kOutputNotUtf8);
  std::string output(text::trim(ran->out));
  if (prepared->redactor) output = prepared->redactor->mask(output);
  co_return RunResult{Outcome::Output, std::move(output)};
}

}  // namespace tovira_app_server::skills::executable
