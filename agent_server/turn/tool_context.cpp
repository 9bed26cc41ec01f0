#include "agent_server/turn/tool_context.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include "agent_server/approval/approvals.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;

async::Task<Decision> Approvals::confirm_tool(std::string title, std::string detail, async::CancellationToken stop) {
  co_return co_await confirm(approval::approval_object("tool", title, detail, ""), std::move(stop));
}

namespace {

class PolicyOnly final : public Approvals {
 public:
  PolicyOnly(std::string sid, std::string tid, approval::Policy policy, const std::atomic<bool>* stopped)
      : session_(std::move(sid)), turn_(std::move(tid)), policy_(policy), stopped_(stopped) {}
  const std::string& session_id() const override { return session_; }
  const std::string& turn_id() const override { return turn_; }
  approval::Policy with_policy() const override { return policy_; }
  void under_policy(const std::function<void(approval::Policy)>& act) const override {
    std::shared_lock lock(mutex_);
    act(policy_);
  }
  async::Task<Decision> confirm_write(Json, async::CancellationToken stop) override {
    co_return stop.is_cancelled() ? Decision::Canceled : Decision::Declined;
  }
  async::Task<Decision> confirm(Json, async::CancellationToken stop) override {
    co_return stop.is_cancelled() ? Decision::Canceled : Decision::Declined;
  }
  bool granted_write(const std::filesystem::path& target) const override {
    std::shared_lock lock(mutex_);
    for (auto dir = target.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (grants_.count(dir.string())) return true;
      if (dir == dir.root_path()) break;
    }
    return false;
  }
  void grant_write(const std::filesystem::path& target) override {
    std::unique_lock lock(mutex_);
    grants_.insert(target.parent_path().string());
  }
  bool stopped() const override { return stopped_ && stopped_->load(); }

 private:
  std::string session_, turn_;
  approval::Policy policy_;
  const std::atomic<bool>* stopped_;
  mutable std::shared_mutex mutex_;
  std::set<std::string> grants_;
};

}  // namespace

std::shared_ptr<Approvals> policy_only_approvals(std::string session_id, std::string turn_id, approval::Policy policy,
                                                 const std::atomic<bool>* stopped) {
  return std::make_shared<PolicyOnly>(std::move(session_id), std::move(turn_id), policy, stopped);
}

}  // namespace tovira_app_server::turn
