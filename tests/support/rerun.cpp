#include "tests/support/rerun.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/private_network.hpp"

extern char** environ;

namespace tovira::testing {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool gtest_variable(std::string_view entry) { return entry.starts_with("GTEST_"); }

Rerun::Rerun(const std::string& test, const Variables& vars) {
  for (char** e = environ; *e; ++e) env_.emplace_back(*e);
  finish(test, vars);
}

Rerun::Rerun(const std::string& test, const std::vector<std::string>& environment, const Variables& vars)
    : env_(environment) {
  finish(test, vars);
}

void Rerun::finish(const std::string& test, const Variables& vars) {
  std::erase_if(env_, [&](const std::string& e) {
    if (gtest_variable(e)) return true;
    // getenv takes the first of two entries of one name: a value set here replaces the other.
    return std::any_of(vars.begin(), vars.end(), [&](const auto& v) {
      return e.size() > v.first.size() && e.starts_with(v.first) && e[v.first.size()] == '=';
    });
  });
  for (const auto& [name, value] : vars) env_.push_back(name + "=" + value);
  // A program in a network of its own starts its reruns inside it, whatever else their
  // environment holds: they meet its servers there, and must not make a network of their own.
  const std::string inside = std::string(kPrivateNetworkVariable) + "=1";
  if (const char* v = ::getenv(kPrivateNetworkVariable);
      v && std::string(v) == "1" && std::find(env_.begin(), env_.end(), inside) == env_.end())
    env_.push_back(inside);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  args_ = {std::filesystem::read_symlink(kPath).string(), "--gtest_filter=" + test};
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
}

pid_t Rerun::spawn(const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, kPath, &actions, nullptr, argv_.data(), envp_.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

std::string Rerun::command(const std::string& prefix) const {
  std::string out = "env -i";
  for (const auto& e : env_) out += " " + quoted(e);
  if (!prefix.empty()) out += " " + prefix;
  for (const auto& a : args_) out += " " + quoted(a);
  return out;
}

}  // namespace tovira::testing
