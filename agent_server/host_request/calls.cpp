#include "agent_server/host_request/calls.hpp"

namespace tovira_app_server::host_request {

void Calls::kind(std::string prefix, Settle settle) {
  std::lock_guard lock(mutex_);
  kinds_.push_back(Kind{std::move(prefix) + "_", std::move(settle)});
}

void Calls::waiting(const std::string& id, std::string_view prefix) {
  std::lock_guard lock(mutex_);
  waiting_.insert_or_assign(id, std::string(prefix) + "_");
}

void Calls::over(const std::string& id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

const Calls::Kind* Calls::kind_of(std::string_view prefix) const {
  for (const auto& k : kinds_)
    if (k.prefix == prefix) return &k;
  return nullptr;
}

bool Calls::answer(const Json& id, const std::optional<Json>& result, const std::optional<Json>& error) const {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  Settle settle;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiting_.find(text); it != waiting_.end()) {
      const Kind* k = kind_of(it->second);
      if (!k || !k->settle) return false;
      settle = k->settle;
    } else {
      // An answer that comes after its request ended is still one of ours: it gets no reply.
      for (const auto& k : kinds_)
        if (k.settle && text.starts_with(k.prefix)) return true;
      return false;
    }
  }
  settle(text, result, error);
  return true;
}

}  // namespace tovira_app_server::host_request
