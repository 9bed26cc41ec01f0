// The attachment store: one private directory per uploaded file, named by a random id,
// holding the bytes as they arrived (`original`) and a record that fixes their name, size
// and digest, the draft session, the hash of the one-time claim token and the owning
// sessions. Every open below the configuration directory is relative to a held directory
// handle and refuses symbolic links; every read back verifies size and digest.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::attachments {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

inline constexpr std::size_t kMaxBytes = 26'214'400;  // 25 MiB
inline constexpr std::size_t kMaxClaims = 32;
// Uploads no message claimed are kept this long, then swept at the next staging.
inline constexpr int64_t kUnclaimedLifetimeMs = 24LL * 60 * 60 * 1000;

struct Record {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  int64_t created_at = 0;
  std::string draft_session_id;
  std::string claim_hash;
  std::vector<std::string> owners;

  Json to_json() const;
  // id, name, size, sha256, createdAt, originalRetained.
  Json public_view() const;
};

struct Claim {
  std::string id;
  std::string claim_token;
};

// The name and verified bytes of an attachment's original.
struct Original {
  std::string name;
  std::string bytes;
};

bool valid_id(std::string_view text);
std::string digest(std::string_view bytes);
// Whether a desktop upload of this name is a kind the attachment reader understands.
bool can_store(std::string_view name);

// The owners a fork added; dropped without keep(), it takes them away again.
class ForkGrant {
 public:
  ForkGrant(Path root, std::string child) : root_(std::move(root)), child_(std::move(child)) {}
  ForkGrant(ForkGrant&&) noexcept = default;
  ForkGrant& operator=(ForkGrant&&) noexcept = default;
  ~ForkGrant();
  void keep() { granted_.clear(); }
  void add(std::string id) { granted_.push_back(std::move(id)); }

 private:
  Path root_;
  std::string child_;
  std::vector<std::string> granted_;
};

class Store {
 public:
  explicit Store(Path root) : root_(std::move(root)) {}
  const Path& root() const { return root_; }

  // A desktop upload: the kind test, then as a channel original.
  tovira::platform::Result<Json> stage(std::string_view session_id, std::string_view name,
                                       std::string_view bytes) const;
  // {id, name, size, sha256, claimToken}; nothing is left behind on failure.
  tovira::platform::Result<Json> stage_channel_original(std::string_view session_id, std::string_view name,
                                                        std::string_view bytes) const;
  // Removes a draft the session staged and nobody claimed (a chat message that never became
  // a turn); an attachment that has an owner, or another session's draft, stays.
  tovira::platform::Result<void> discard_channel_draft(std::string_view session_id, std::string_view id) const;
  tovira::platform::Result<std::pair<Record, std::string>> original_record(std::string_view session_id,
                                                                           std::string_view id) const;
  tovira::platform::Result<Original> original(std::string_view session_id, std::string_view id) const;
  // One page of the attachments the session owns, oldest first: {attachments, total, nextOffset}.
  tovira::platform::Result<Json> list(std::string_view session_id, uint64_t offset, uint64_t limit) const;
  // Deleted sessions stop owning anything; an upload left with no owner is removed.
  tovira::platform::Result<void> revoke_sessions(const std::vector<std::string>& session_ids) const;
  // The child joins the owners of every attachment the parent owns.
  tovira::platform::Result<ForkGrant> grant_fork(std::string_view parent, std::string_view child) const;
  // Makes the session an owner of every claimed attachment, after checking all of them.
  tovira::platform::Result<void> bind(std::string_view session_id, const std::vector<Claim>& claims) const;
  // The same, with the ownership held until the returned grant is kept: a message that is
  // refused after its claims were bound drops the grant, which removes the session again.
  tovira::platform::Result<ForkGrant> bind_held(std::string_view session_id, const std::vector<Claim>& claims) const;
  // Removes the uploads no session owns that were staged at least `max_age_ms` ago; gives
  // how many went.
  tovira::platform::Result<uint64_t> sweep_unclaimed(int64_t now_ms, int64_t max_age_ms) const;

 private:
  Path root_;
};

}  // namespace tovira_app_server::attachments
