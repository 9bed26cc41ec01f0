#include "agent_server/collaboration/spawn.hpp"

#include <algorithm>
#include <array>

#include "agent_server/collaboration/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::collaboration {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxTaskBytes = 32768;
constexpr std::size_t kMaxNameBytes = 40;
constexpr int64_t kDefaultWait = 120000, kMinWait = 10000, kMaxWait = 1800000;

std::unexpected<std::string> invalid() { return std::unexpected(std::string(texts::kInvalidSpawn)); }

// An object with only `names`, each at most once (the strict parse refuses repeats), or an
// array of exactly that many values standing for them in order.
std::optional<std::vector<const Json*>> fields(const Json& value, std::initializer_list<std::string_view> names) {
  std::vector<const Json*> out;
  if (value.is_array()) {
    if (value.size() != names.size()) return std::nullopt;
    for (const auto& v : value) out.push_back(v.is_null() ? nullptr : &v);
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, _] : value.items())
    if (std::find(names.begin(), names.end(), key) == names.end()) return std::nullopt;
  for (auto name : names) {
    const Json* v = json::get(value, name);
    out.push_back(v && !v->is_null() ? v : nullptr);
  }
  return out;
}

std::optional<std::optional<std::string>> opt_string(const Json* v) {
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace

Result<Spawn> read_spawn(const Json& arguments) {
  auto f = fields(arguments, {"task_name", "message", "model", "reasoning_effort", "fork_turns"});
  if (!f) return invalid();
  const auto& v = *f;
  if (!v[0] || !v[0]->is_string() || !v[1] || !v[1]->is_string()) return invalid();
  Spawn s;
  s.task_name = v[0]->get<std::string>();
  s.message = v[1]->get<std::string>();
  if (v[2]) {
    auto m = fields(*v[2], {"providerId", "model"});
    if (!m || !(*m)[0] || !(*m)[1] || !(*m)[1]->is_string()) return invalid();
    auto id = json::is_integer(*(*m)[0]) ? json::as_i64(*(*m)[0]) : std::nullopt;
    if (!id) return invalid();
    s.model = ModelChoice{*id, (*m)[1]->get<std::string>()};
  }
  auto effort = opt_string(v[3]);
  auto fork = opt_string(v[4]);
  if (!effort || !fork) return invalid();
  s.reasoning_effort = *effort;
  s.fork_turns = *fork;
  return s;
}

Result<std::optional<uint64_t>> Spawn::history_turns() const {
  bool name_ok = !task_name.empty() && task_name.size() <= kMaxNameBytes;
  for (char c : task_name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) name_ok = false;
  if (!name_ok) return std::unexpected(texts::kBadTaskName);
  if (text::trim(message).empty() || message.size() > kMaxTaskBytes) return std::unexpected(texts::kBadTask);
  std::string_view f = text::trim(fork_turns ? std::string_view(*fork_turns) : std::string_view("all"));
  if (f.empty() || f == "all") return std::optional<uint64_t>();
  if (f == "none") return std::optional<uint64_t>(0);
  if (f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::unexpected(texts::kBadForkTurns);
  uint64_t n = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::unexpected(texts::kBadForkTurns);
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::unexpected(texts::kBadForkTurns);
    n = n * 10 + d;
  }
  if (n == 0) return std::unexpected(texts::kBadForkTurns);
  return std::optional<uint64_t>(n);
}

bool matches(std::string_view name) {
  static constexpr std::array<std::string_view, 7> names = {"spawn_agent",    "list_agent_models", "list_agents",
                                                            "wait_agent",     "send_message",      "followup_task",
                                                            "interrupt_agent"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<std::chrono::milliseconds> wait_limit(const Json& arguments) {
  const Json* v = json::get(arguments, "timeout_ms");
  std::optional<int64_t> n = v && json::is_integer(*v) ? json::as_i64(*v) : std::nullopt;
  int64_t ms = n.value_or(kDefaultWait);
  if (ms > kMaxWait) return std::unexpected(texts::kTimeoutTooLong);
  return std::chrono::milliseconds(std::max(ms, kMinWait));
}

}  // namespace tovira_app_server::collaboration
