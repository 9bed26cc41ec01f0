#include "agent_server/code_mode/state.hpp"

#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/code_mode/texts.hpp"

namespace tovira_app_server::code_mode {

using tovira::platform::Result;

State State::make(std::optional<std::filesystem::path> worker, std::shared_ptr<process::Shelf> shelf) {
  State s;
  s.worker_ = std::move(worker);
  s.store_ = std::make_shared<Store>();
  if (s.worker_) s.spare_ = std::make_shared<process::Spare>(*s.worker_, std::move(shelf));
  return s;
}

Result<void> State::set(const std::string& key, std::string value) {
  if (key.size() > kStoreKeyLimit || value.size() > kStoreValueLimit)
    return std::unexpected(std::string(texts::kStoreKeyOrValueTooLong));
  std::lock_guard lock(store_->mutex);
  auto it = store_->values.find(key);
  std::size_t old = it == store_->values.end() ? 0 : it->second.size();
  std::size_t total = store_->total - old + value.size();
  if (total > kStoreTotalLimit) return std::unexpected(std::string(texts::kStoreFull));
  if (it == store_->values.end() && store_->values.size() >= kStoreKeysLimit)
    return std::unexpected(std::string(texts::kStoreFull));
  store_->total = total;
  if (it == store_->values.end())
    store_->values.emplace(key, std::move(value));
  else
    it->second = std::move(value);
  return {};
}

std::optional<std::string> State::get(const std::string& key) const {
  std::lock_guard lock(store_->mutex);
  auto it = store_->values.find(key);
  if (it == store_->values.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovira_app_server::code_mode
