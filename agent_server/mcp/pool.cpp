#include "agent_server/mcp/pool.hpp"

#include "agent_server/mcp/texts.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::mcp::reuse {

namespace async = tovira::platform::async;

void Slot::retire() {
  token_.cancel();
  std::shared_ptr<Connection> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(connection_);
}

std::size_t Slot::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::shared_ptr<Connection> Slot::live() const {
  std::lock_guard lock(mutex_);
  if (is_retired() || !connection_ || connection_->is_closed()) return nullptr;
  return connection_;
}

std::optional<std::vector<std::shared_ptr<Slot>>> Pool::peek(
    const std::string& owner, const std::vector<std::pair<Server, Fingerprint>>& servers) const {
  std::vector<std::shared_ptr<Slot>> out;
  for (const auto& [server, print] : servers) {
    auto it = entries_.find(Key{owner, server.id});
    if (it == entries_.end() || it->second.fingerprint != print || it->second.slot->is_retired()) return std::nullopt;
    out.push_back(it->second.slot);
  }
  return out;
}

async::Task<tovira::platform::Result<std::shared_ptr<Connection>>> Slot::acquire(async::Runtime& rt, Server server,
                                                                                 Reach reach) {
  using Result = tovira::platform::Result<std::shared_ptr<Connection>>;
  if (is_retired()) co_return std::unexpected(std::string(texts::kConfigurationChanged));
  {
    std::shared_ptr<Connection> stale;
    std::lock_guard lock(mutex_);
    if (connection_ && !connection_->is_closed()) co_return connection_;
    // A server dropped for what it sent stays dropped, with its reason, until its row
    // changes (which retires the slot): opening it again would only let it start over.
    if (connection_)
      if (auto reason = connection_->drop_reason()) co_return std::unexpected(std::move(*reason));
    stale.swap(connection_);
  }
  auto opening = Connection::open(rt, server, std::move(reach));
  auto raced = co_await async::select(token_, std::move(opening));
  if (!raced.is_done()) co_return std::unexpected(std::string(texts::kConfigurationChanged));
  Result opened = std::move(raced).value();
  if (!opened) co_return opened;
  std::lock_guard lock(mutex_);
  if (is_retired()) co_return std::unexpected(std::string(texts::kConfigurationChanged));
  connection_ = *opened;
  ++opened_;
  co_return opened;
}

std::vector<std::pair<Server, std::shared_ptr<Slot>>> Pool::slots(
    const std::string& owner, const std::vector<std::pair<Server, Fingerprint>>& servers, Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.slot.use_count() == 1 && now - it->second.last_used > kIdleLimit) {
      it->second.slot->retire();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::pair<Server, std::shared_ptr<Slot>>> out;
  for (const auto& [server, print] : servers) {
    Key key{owner, server.id};
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(key, Entry{print, now, std::make_shared<Slot>()}).first;
    it->second.last_used = now;
    out.emplace_back(server, it->second.slot);
  }
  while (entries_.size() > kMaxEntries) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.slot.use_count() == 1 &&
          (oldest == entries_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == entries_.end()) break;
    oldest->second.slot->retire();
    entries_.erase(oldest);
  }
  return out;
}

void Pool::reconcile_for(const std::optional<std::string>& owner,
                         const std::vector<std::pair<std::string, Fingerprint>>& servers) {
  std::map<std::string, Fingerprint> wanted;
  for (const auto& [id, print] : servers) wanted[id] = print;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (owner && it->first.first != *owner) {
      ++it;
      continue;
    }
    auto w = wanted.find(it->first.second);
    if (w != wanted.end() && w->second == it->second.fingerprint) {
      ++it;
      continue;
    }
    it->second.slot->retire();
    it = entries_.erase(it);
  }
}

void Pool::close(const std::optional<std::string>& owner) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (owner && it->first.first != *owner) {
      ++it;
      continue;
    }
    it->second.slot->retire();
    it = entries_.erase(it);
  }
}

}  // namespace tovira_app_server::mcp::reuse
