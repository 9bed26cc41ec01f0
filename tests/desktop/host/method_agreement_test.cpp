// The page's protocol types, the desktop's allow-list and the agent server's tables agree: a
// method the page may send is let through by the desktop, and a method the desktop lets
// through is answered, by a table or by the bridge itself, or is explicitly waiting for its
// subsystem.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/waiting.hpp"
#include "desktop/host/host.hpp"

namespace {

using Names = std::set<std::string, std::less<>>;

// The keys of `export interface Methods { ... }` in the page's protocol types.
Names page_methods() {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/ui/src/bridge/protocol.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const auto begin = all.find("export interface Methods {");
  EXPECT_NE(begin, std::string::npos) << "no Methods interface in protocol.ts";
  if (begin == std::string::npos) return {};
  const auto end = all.find("\n}", begin);
  const std::string body = all.substr(begin, end - begin);
  Names out;
  const std::regex key(R"re(\n\s*"([^"]+)":)re");
  for (std::sregex_iterator it(body.begin(), body.end(), key), stop; it != stop; ++it) out.insert((*it)[1].str());
  return out;
}

template <typename Range>
Names names_of(const Range& range) {
  return Names(range.begin(), range.end());
}

TEST(MethodAgreement, PageProtocolAllowListAndTablesAgree) {
  const Names page = page_methods();
  const Names allowed = names_of(tovira_desktop::allowed_methods());
  const Names bridge = names_of(tovira_desktop::bridge_methods());
  const Names tables = names_of(tovira_app_server::runtime::HostRequests::method_names());
  const Names waiting = names_of(tovira_app_server::runtime::kWaitingMethods);
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(tables.empty());

  for (const auto& name : page) EXPECT_TRUE(allowed.contains(name)) << name << " is sent by the page but refused";
  for (const auto& name : allowed) {
    const bool answered = tables.contains(name) || bridge.contains(name);
    EXPECT_TRUE(answered || waiting.contains(name)) << name << " is let through but nothing answers it";
    EXPECT_FALSE(answered && waiting.contains(name)) << name << " is answered: take it off the waiting list";
  }
  for (const auto& name : waiting) EXPECT_TRUE(allowed.contains(name)) << name << " waits but the page cannot send it";
  for (const auto& name : bridge) EXPECT_FALSE(tables.contains(name)) << name << " is answered twice";
}

// The check itself finds a stray name: one the allow-list would let through unanswered.
TEST(MethodAgreement, AnUnansweredNameIsFound) {
  const Names tables = names_of(tovira_app_server::runtime::HostRequests::method_names());
  const Names waiting = names_of(tovira_app_server::runtime::kWaitingMethods);
  for (std::string_view stray : {"session/none", "mcp/none"})
    EXPECT_FALSE(tables.contains(stray) || waiting.contains(stray)) << stray;
  EXPECT_TRUE(tables.contains("turn/start"));
  EXPECT_TRUE(tables.contains("session/search"));
  EXPECT_TRUE(tables.contains("provider/list"));
}

}  // namespace
