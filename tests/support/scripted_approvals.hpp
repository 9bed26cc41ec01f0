// A turn's approvals as a test scripts them: the policy it reports and the one it acts
// under, the answer every request gets, and each request kept in order.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent_server/approval/policy.hpp"
#include "agent_server/turn/tool_context.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"

namespace tovira::testing {

class ScriptedApprovals : public tovira_app_server::turn::Approvals {
 public:
  using Decision = tovira_app_server::turn::Decision;
  using Policy = tovira_app_server::approval::Policy;
  using Json = tovira::platform::json::Json;

  ScriptedApprovals() = default;
  // Answers every request with `answer` under one policy, as one session's turn.
  explicit ScriptedApprovals(Decision given, Policy under = Policy::OnWrite, std::string id = "t")
      : policy(under), policy_when_acting(under), answer(given), sid(id), tid(std::move(id)) {}

  Policy policy = Policy::Auto;
  Policy policy_when_acting = Policy::Auto;
  Decision answer = Decision::Approved;
  std::vector<Json> asked;
  std::string sid = "s1", tid = "t1";

  const std::string& session_id() const override { return sid; }
  const std::string& turn_id() const override { return tid; }
  Policy with_policy() const override { return policy; }
  void under_policy(const std::function<void(Policy)>& act) const override { act(policy_when_acting); }
  platform::async::Task<Decision> confirm_write(Json request, platform::async::CancellationToken) override {
    asked.push_back(std::move(request));
    co_return answer;
  }
  platform::async::Task<Decision> confirm(Json request, platform::async::CancellationToken) override {
    asked.push_back(std::move(request));
    co_return answer;
  }
  bool granted_write(const std::filesystem::path&) const override { return false; }
  void grant_write(const std::filesystem::path&) override {}
  bool stopped() const override { return false; }
};

}  // namespace tovira::testing
