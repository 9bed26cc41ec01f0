#include "agent_server/collaboration/hub.hpp"

#include <algorithm>

#include "agent_server/collaboration/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::collaboration {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::string_view strip_target(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Node Node::root_of(std::string_view session_id) {
  Node n;
  n.session = session_id;
  n.path = "/root";
  n.root = session_id;
  return n;
}

Json Node::view() const {
  return Json::object({{"agent_name", path}, {"agent_status", status}, {"sessionId", session}});
}

std::string Mail::context(const std::vector<Mail>& mail) {
  Json list = Json::array();
  for (const auto& m : mail)
    list.push_back(Json::object({{"from", m.from}, {"type", m.followup ? "followup" : "message"}, {"text", m.text}}));
  std::string out = texts::kMailPreamble;
  out += "\n<agent_messages>\n";
  json::dump_to(out, list);
  out += "\n</agent_messages>";
  return out;
}

std::string cut_answer(std::string_view s) { return std::string(text::take_bytes(s, kMaxAnswerBytes)); }

const Node* Hub::find(std::string_view session) const {
  // A listing asks once per session, and most processes run no sub-agents at all.
  if (nodes_.empty()) return nullptr;
  auto it = nodes_.find(std::string(session));
  return it == nodes_.end() ? nullptr : &it->second;
}

void Hub::signal() {
  {
    std::lock_guard lock(changes_lock_);
    ++changes_;
  }
  changed_.notify_all();
}

uint64_t Hub::changes() const {
  std::lock_guard lock(changes_lock_);
  return changes_;
}

Result<Node> Hub::reserve(std::string_view parent_id, std::string_view task_name) {
  std::lock_guard lock(nodes_lock_);
  const Node* found = find(parent_id);
  Node parent = found ? *found : Node::root_of(parent_id);
  std::string child_path = parent.path + "/" + std::string(task_name);
  if (parent.depth >= kMaxDepth) return std::unexpected(texts::kTooDeep);
  std::size_t running = 0;
  std::size_t kept = 0;
  for (const auto& [_, n] : nodes_) {
    if (n.root != parent.root) continue;
    if (n.path == child_path) return std::unexpected(texts::kSameName);
    if (n.status == "running") ++running;
    ++kept;
  }
  if (running >= kMaxRunning) return std::unexpected(texts::kSixRunning);
  if (kept >= kMaxNodes) return std::unexpected(texts::kTreeFull);
  Node child;
  child.session = "s_" + tovira::platform::crypto::uuid_v4_simple();
  child.parent = parent.session;
  child.path = std::move(child_path);
  child.root = parent.root;
  child.depth = parent.depth + 1;
  nodes_.emplace(child.session, child);
  return child;
}

std::string Hub::path(std::string_view session) const {
  std::lock_guard lock(nodes_lock_);
  const Node* n = find(session);
  return n ? n->path : "/root";
}

bool Hub::is_child(std::string_view session) const {
  std::lock_guard lock(nodes_lock_);
  return find(session) != nullptr;
}

std::optional<Node> Hub::node(std::string_view session) const {
  std::lock_guard lock(nodes_lock_);
  const Node* n = find(session);
  return n ? std::optional<Node>(*n) : std::nullopt;
}

void Hub::entered(std::string_view session) {
  std::lock_guard lock(nodes_lock_);
  auto it = nodes_.find(std::string(session));
  if (it == nodes_.end()) return;
  it->second.status = "running";
  signal();
}

Result<Node> Hub::target(std::string_view caller_id, std::string_view target) const {
  std::lock_guard lock(nodes_lock_);
  const Node* found = find(caller_id);
  Node caller = found ? *found : Node::root_of(caller_id);
  std::string_view t = strip_target(target);
  std::string path = !t.empty() && t.front() == '/' ? std::string(t) : caller.path + "/" + std::string(t);
  if (path == "/root") return Node::root_of(caller.root);
  for (const auto& [_, n] : nodes_)
    if (n.root == caller.root && n.path == path) return n;
  return std::unexpected(texts::kNotFound);
}

std::vector<std::string> Hub::descendants(std::string_view session) const {
  std::lock_guard lock(nodes_lock_);
  const Node* found = find(session);
  Node node = found ? *found : Node::root_of(session);
  std::string prefix = node.path + "/";
  std::vector<std::string> out;
  for (const auto& [id, n] : nodes_)
    if (n.root == node.root && n.path.starts_with(prefix)) out.push_back(id);
  return out;
}

Json Hub::list(std::string_view caller, std::string_view prefix_text) const {
  std::lock_guard lock(nodes_lock_);
  const Node* found = find(caller);
  std::string root_id = found ? found->root : std::string(caller);
  std::string prefix(strip_target(prefix_text));
  auto keep = [&](const Node& n) {
    return prefix.empty() || n.path == prefix ||
           (n.path.starts_with(prefix) && n.path.size() > prefix.size() && n.path[prefix.size()] == '/');
  };
  std::vector<Node> kept;
  Node root = Node::root_of(root_id);
  if (keep(root)) kept.push_back(root);
  for (const auto& [_, n] : nodes_)
    if (n.root == root_id && keep(n)) kept.push_back(n);
  std::sort(kept.begin(), kept.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
  Json agents = Json::array();
  for (const auto& n : kept) agents.push_back(n.view());
  return Json::object({{"agents", std::move(agents)}});
}

Json Hub::previous_status(const Node& node) { return Json::object({{"previous_status", node.status}}); }

Result<void> Hub::check_followup_capacity(std::string_view session) const {
  std::lock_guard lock(nodes_lock_);
  const Node* self = find(session);
  if (!self) return std::unexpected(texts::kNotInTree);
  if (self->status == "running") return {};
  std::size_t running = 0;
  for (const auto& [_, n] : nodes_)
    if (n.root == self->root && n.status == "running") ++running;
  if (running < kMaxRunning) return {};
  return std::unexpected(texts::kSixRunning);
}

void Hub::complete(std::string_view session, const std::optional<std::string>& error, std::string_view answer) {
  std::string status = !error ? "completed" : *error == texts::kInterrupted ? "interrupted" : "errored";
  std::string kept = cut_answer(error ? std::string_view(*error) : answer);
  std::lock_guard lock(nodes_lock_);
  auto it = nodes_.find(std::string(session));
  if (it == nodes_.end()) return;
  Node& node = it->second;
  if (node.records.size() >= kMaxRecords) node.records.pop_front();
  node.records.push_back(Json::object({{"agent_path", node.path}, {"status", status}, {"answer", std::move(kept)}}));
  bool followup = false;
  if (status == "completed") {
    std::lock_guard mail_lock(mailboxes_lock_);
    followup = has_followup_locked(session);
  }
  node.status = followup ? "running" : status;
  signal();
}

Result<void> Hub::post(std::string_view session, Mail mail) {
  std::lock_guard lock(mailboxes_lock_);
  auto& box = mailboxes_[std::string(session)];
  std::size_t bytes = mail.text.size();
  for (const auto& m : box) bytes += m.text.size();
  if (box.size() >= kMaxMails || bytes > kMaxMailBytes) return std::unexpected(texts::kMailboxFull);
  box.push_back(std::move(mail));
  signal();
  return {};
}

bool Hub::has_followup_locked(std::string_view session) const {
  auto it = mailboxes_.find(std::string(session));
  if (it == mailboxes_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const Mail& m) { return m.followup; });
}

bool Hub::has_followup(std::string_view session) const {
  std::lock_guard lock(mailboxes_lock_);
  return has_followup_locked(session);
}

std::vector<Mail> Hub::take_mail_locked(std::string_view session) {
  auto it = mailboxes_.find(std::string(session));
  if (it == mailboxes_.end()) return {};
  std::vector<Mail> out(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
  mailboxes_.erase(it);
  return out;
}

std::vector<Mail> Hub::take_mail(std::string_view session) {
  std::lock_guard lock(mailboxes_lock_);
  return take_mail_locked(session);
}

void Hub::cancel_followups(std::string_view session) {
  std::lock_guard lock(mailboxes_lock_);
  auto it = mailboxes_.find(std::string(session));
  if (it != mailboxes_.end()) std::erase_if(it->second, [](const Mail& m) { return m.followup; });
  std::erase_if(mailboxes_, [](const auto& entry) { return entry.second.empty(); });
}

void Hub::retire(const std::vector<std::string>& sessions) {
  std::lock_guard lock(nodes_lock_);
  for (const auto& s : sessions) nodes_.erase(s);
  {
    std::lock_guard mail_lock(mailboxes_lock_);
    for (const auto& s : sessions) mailboxes_.erase(s);
  }
  signal();
}

std::optional<Json> Hub::wait(std::string_view waiter, std::chrono::milliseconds limit,
                              const std::function<bool()>& stopped, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t seen = changes();
  for (;;) {
    if (stopped && stopped()) return std::nullopt;
    {
      std::lock_guard lock(nodes_lock_);
      bool running = false;
      bool any = false;
      for (const auto& [_, n] : nodes_) {
        if (n.parent != waiter) continue;
        if (n.status == "running") running = true;
        if (!n.records.empty()) any = true;
      }
      std::vector<Mail> mail;
      bool has_mail = false;
      {
        std::lock_guard mail_lock(mailboxes_lock_);
        auto it = mailboxes_.find(std::string(waiter));
        has_mail = it != mailboxes_.end() && !it->second.empty();
        if (any || has_mail) mail = take_mail_locked(waiter);
      }
      if (any || has_mail) {
        Json results = Json::array();
        for (auto& [_, n] : nodes_) {
          if (n.parent != waiter) continue;
          for (auto& r : n.records) results.push_back(std::move(r));
          n.records.clear();
        }
        Json messages = mail.empty() ? Json() : Json(Mail::context(mail));
        return Json::object({{"message", texts::kWaitCompleted},
                             {"timed_out", false},
                             {"results", std::move(results)},
                             {"messages", std::move(messages)}});
      }
      if (!running && !find(waiter))
        return Json::object({{"message", texts::kNothingRunning}, {"timed_out", false}, {"results", Json::array()}});
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return Json::object({{"message", texts::kWaitTimedOut}, {"timed_out", true}, {"results", Json::array()}});
    std::unique_lock lock(changes_lock_);
    auto until = std::min(deadline, now + poll);
    changed_.wait_until(lock, until, [&] { return changes_ != seen; });
    seen = changes_;
  }
}

}  // namespace tovira_app_server::collaboration
