#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "agent_server/attachments/attachments.hpp"
#include "agent_server/attachments/document.hpp"
#include "agent_server/attachments/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::attachments {

namespace json = tovira::platform::json;
namespace crypto = tovira::platform::crypto;
using tovira::platform::Result;
using tovira::platform::fs::os_error;

namespace {

constexpr std::size_t kRecordLimit = 131'072;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> fail_errno() { return std::unexpected(os_error(errno)); }

// A directory or file descriptor closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

using tovira::platform::text::has_control;

std::string_view last_component(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

Result<Fd> open_dir_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  return Fd(fd);
}

Result<void> create_private_directory(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return fail_errno();
  return {};
}

Result<void> check_private(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if ((st.st_mode & 077) != 0) return fail(texts::kBadPermissions);
  return {};
}

// The store root's handle; nullopt when it does not exist and `create` is off.
Result<std::optional<Fd>> open_store(const Path& root, bool create) {
  Path documents = root.filename();
  Path attachments_dir = root.parent_path().filename();
  Path config = root.parent_path().parent_path();
  if (documents.empty() || attachments_dir.empty() || config.empty()) return fail(texts::kBadStoreDir);
  if (create) {
    if (auto made = tovira::platform::fs::create_dir_all(config, 0777); !made) return fail(made.error().text());
  }
  int top = ::open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    if (!create && errno == ENOENT) return std::optional<Fd>();
    return fail_errno();
  }
  Fd current(top);
  for (const Path& part : {attachments_dir, documents}) {
    if (create) {
      if (auto made = create_private_directory(current.get(), part.c_str()); !made) return fail(made.error().message);
    }
    int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (!create && errno == ENOENT) return std::optional<Fd>();
      return fail_errno();
    }
    current = Fd(next);
  }
  if (auto ok = check_private(current.get()); !ok) return fail(ok.error().message);
  return std::optional<Fd>(std::move(current));
}

// What tells one state of a file from another: a write changes the size, the modification or
// the change time, and the change time cannot be set back.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileState& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileState state_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// `state`, when given, receives the file's state if it stayed the same while it was read.
Result<std::string> read_file(int dir, const char* name, std::size_t limit, std::optional<FileState>* state = nullptr) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) return fail(texts::kBadFile);
  int raw = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return fail_errno();
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(texts::kBadFile);
  std::string out;
  out.resize(limit + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return fail(texts::kGrew);
  out.resize(got);
  if (state) {
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0 && state_of(after) == state_of(st)) *state = state_of(after);
  }
  return out;
}

// Originals already checked against their digest, by file state: reading one again (a long
// document read page by page) costs the read, not the digest. Bounded; a file in another
// state is checked again.
class Checked {
 public:
  bool holds(const FileState& state, const std::string& sha256) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find({state.dev, state.ino});
    return it != seen_.end() && it->second.first == state && it->second.second == sha256;
  }
  void keep(const FileState& state, const std::string& sha256) {
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kKept) seen_.clear();
    seen_[{state.dev, state.ino}] = {state, sha256};
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, std::pair<FileState, std::string>> seen_;
};

Checked& checked() {
  static Checked c;
  return c;
}

Result<void> write_new(int dir, const char* name, std::string_view bytes) {
  int raw = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail_errno();
  Fd fd(raw);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_errno();
  return {};
}

Result<void> save(int dir, const Record& record) {
  std::string tmp = "record-" + crypto::uuid_v4_hyphenated() + ".tmp";
  if (auto ok = write_new(dir, tmp.c_str(), json::dump(record.to_json())); !ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return ok;
  }
  if (::renameat(dir, tmp.c_str(), dir, "record.json") != 0) {
    std::string err = os_error(errno);
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(err);
  }
  return {};
}

// Removes one attachment directory (plain files only) without following links.
void remove_attachment(int root, const std::string& id) {
  int raw = ::openat(root, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw >= 0) {
    DIR* d = ::fdopendir(raw);
    if (d) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      for (const auto& n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(raw);
    }
  }
  ::unlinkat(root, id.c_str(), AT_REMOVEDIR);
}

template <typename T>
std::optional<T> field(const Json& obj, const char* key) {
  const Json* v = json::get(obj, key);
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return std::nullopt;
    return v->get<std::string>();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return json::as_u64(*v);
  } else {
    return json::as_i64(*v);
  }
}

Result<Record> parse_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().text());
  const Json& v = *parsed;
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Record"));
  Record r;
  auto need = [&](const char* key) { return std::string("missing field `") + key + "`"; };
  auto wrong = [&](const char* key) { return std::string("invalid type for field `") + key + "`"; };
  auto text_field = [&](const char* key, std::string& out) -> Result<void> {
    if (!json::get(v, key)) return fail(need(key));
    auto s = field<std::string>(v, key);
    if (!s) return fail(wrong(key));
    out = std::move(*s);
    return {};
  };
  TRY(text_field("id", r.id));
  TRY(text_field("name", r.name));
  if (!json::get(v, "size")) return fail(need("size"));
  auto size = field<uint64_t>(v, "size");
  if (!size) return fail(wrong("size"));
  r.size = *size;
  TRY(text_field("sha256", r.sha256));
  if (!json::get(v, "createdAt")) return fail(need("createdAt"));
  auto created = field<int64_t>(v, "createdAt");
  if (!created) return fail(wrong("createdAt"));
  r.created_at = *created;
  TRY(text_field("draftSessionId", r.draft_session_id));
  TRY(text_field("claimHash", r.claim_hash));
  const Json* owners = json::get(v, "owners");
  if (!owners) return fail(need("owners"));
  if (!owners->is_array()) return fail(wrong("owners"));
  for (const Json& o : *owners) {
    if (!o.is_string()) return fail(wrong("owners"));
    r.owners.push_back(o.get<std::string>());
  }
  return r;
}

struct Opened {
  Fd dir;
  Record record;
};

// With `for_update`, the attachment directory is locked (exclusively, across processes and
// threads alike: flock belongs to the open directory) until the returned handle closes, so
// two read-modify-writes of one record never lose each other's change.
Result<Opened> read_record(int root, std::string_view id, bool for_update = false) {
  if (!valid_id(id)) return fail(texts::kBadId);
  std::string name(id);
  Fd dir = TRY(open_dir_at(root, name.c_str()));
  TRY(check_private(dir.get()));
  if (for_update) {
    while (::flock(dir.get(), LOCK_EX) != 0)
      if (errno != EINTR) return fail_errno();
  }
  std::string text = TRY(read_file(dir.get(), "record.json", kRecordLimit));
  Record r = TRY(parse_record(text));
  bool ok = r.id == id && r.size >= 1 && r.size <= kMaxBytes && is_hex64(r.sha256) && is_hex64(r.claim_hash) &&
            !r.name.empty() && r.name.find_first_of("/\\") == std::string::npos && !has_control(r.name);
  if (!ok) return fail(texts::kBadRecord);
  return Opened{std::move(dir), std::move(r)};
}

bool owns(const Record& r, std::string_view session) {
  for (const auto& o : r.owners)
    if (o == session) return true;
  return false;
}

// The attachment ids among the store root's entries, in the directory's order; foreign
// entries are skipped without a word.
Result<std::vector<std::string>> walk_ids(int root) {
  int copy = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail_errno();
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return fail_errno();
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(os_error(err));
      break;
    }
    if (valid_id(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

// Every readable record of the store; damaged entries are skipped without a word.
Result<std::vector<Opened>> walk(int root) {
  std::vector<Opened> out;
  for (const auto& n : TRY(walk_ids(root)))
    if (auto rec = read_record(root, n)) out.push_back(std::move(*rec));
  return out;
}

}  // namespace

Result<Json> Store::list(std::string_view session_id, uint64_t offset, uint64_t limit) const {
  if (session_id.empty() || limit == 0 || limit > 100) return fail(texts::kBadListing);
  std::vector<Record> kept;
  auto opened = TRY(open_store(root_, false));
  if (opened) {
    for (Opened& rec : TRY(walk(opened->get())))
      if (owns(rec.record, session_id)) kept.push_back(std::move(rec.record));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Record& a, const Record& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  Json page = Json::array();
  for (uint64_t i = offset; i < kept.size() && page.size() < limit; ++i) page.push_back(kept[i].public_view());
  Json out = Json::object();
  uint64_t total = kept.size();
  uint64_t next = offset > UINT64_MAX - page.size() ? UINT64_MAX : offset + page.size();
  out["attachments"] = std::move(page);
  out["total"] = total;
  if (next < total) out["nextOffset"] = next;
  return out;
}

Result<void> Store::revoke_sessions(const std::vector<std::string>& session_ids) const {
  std::set<std::string, std::less<>> gone(session_ids.begin(), session_ids.end());
  if (gone.empty()) return {};
  auto opened = TRY(open_store(root_, false));
  if (!opened) return {};
  int root = opened->get();
  for (const auto& id : TRY(walk_ids(root))) {
    auto rec = read_record(root, id, true);
    if (!rec) continue;
    auto& owners = rec->record.owners;
    std::size_t before = owners.size();
    std::erase_if(owners, [&](const std::string& o) { return gone.contains(o); });
    if (owners.size() == before) continue;
    // No session is left to read the upload: it goes now rather than lingering on disk.
    if (owners.empty()) {
      remove_attachment(root, id);
      continue;
    }
    TRY(save(rec->dir.get(), rec->record));
  }
  return {};
}

Result<uint64_t> Store::sweep_unclaimed(int64_t now_ms, int64_t max_age_ms) const {
  auto opened = TRY(open_store(root_, false));
  if (!opened) return 0;
  int root = opened->get();
  uint64_t removed = 0;
  for (const auto& id : TRY(walk_ids(root))) {
    auto rec = read_record(root, id, true);
    if (!rec || !rec->record.owners.empty()) continue;
    if (rec->record.created_at > now_ms - max_age_ms) continue;
    remove_attachment(root, id);
    ++removed;
  }
  return removed;
}

Result<ForkGrant> Store::grant_fork(std::string_view parent, std::string_view child) const {
  ForkGrant grant(root_, std::string(child));
  auto opened = TRY(open_store(root_, false));
  if (!opened || parent.empty()) return grant;
  int root = opened->get();
  for (const auto& id : TRY(walk_ids(root))) {
    auto rec = read_record(root, id, true);
    if (!rec || !owns(rec->record, parent) || owns(rec->record, child)) continue;
    rec->record.owners.emplace_back(child);
    TRY(save(rec->dir.get(), rec->record));  // a failure drops the grant, which undoes the earlier ones
    grant.add(rec->record.id);
  }
  return grant;
}

ForkGrant::~ForkGrant() {
  if (granted_.empty()) return;
  auto opened = open_store(root_, false);
  if (!opened || !*opened) return;
  for (const auto& id : granted_) {
    // A fresh read under the lock: a change that reached the record since the grant stays.
    auto rec = read_record((*opened)->get(), id, true);
    if (!rec) continue;
    std::erase(rec->record.owners, child_);
    if (auto saved = save(rec->dir.get(), rec->record); !saved)
      std::fprintf(stderr, "Failed to roll back attachment ownership: %s\n", saved.error().message.c_str());
  }
}

namespace {

// The fields the stored record and the page's view share, in their order.
Json described(const Record& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["size"] = r.size;
  out["sha256"] = r.sha256;
  out["createdAt"] = r.created_at;
  return out;
}

}  // namespace

Json Record::to_json() const {
  Json out = described(*this);
  out["draftSessionId"] = draft_session_id;
  out["claimHash"] = claim_hash;
  out["owners"] = owners;
  return out;
}

Json Record::public_view() const {
  Json out = described(*this);
  out["originalRetained"] = true;
  return out;
}

bool valid_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string digest(std::string_view bytes) { return crypto::sha256_hex(bytes); }

bool can_store(std::string_view name) { return document::can_store(name); }

Result<Json> Store::stage(std::string_view session_id, std::string_view name, std::string_view bytes) const {
  if (!can_store(last_component(name))) return fail(texts::kRejected);
  return stage_channel_original(session_id, name, bytes);
}

Result<Json> Store::stage_channel_original(std::string_view session_id, std::string_view name,
                                           std::string_view bytes) const {
  std::string_view base = last_component(name);
  std::string_view trimmed = tovira::platform::text::trim(base);
  if (base.size() > 512 || trimmed.empty() || base == "." || base == ".." || has_control(base) || bytes.empty() ||
      bytes.size() > kMaxBytes)
    return fail(texts::kRejected);
  auto opened = TRY(open_store(root_, true));
  if (!opened) return fail(texts::kBadStoreDir);
  Fd root = std::move(*opened);
  std::string id = crypto::uuid_v4_hyphenated();
  std::string token = crypto::uuid_v4_simple();
  TRY(create_private_directory(root.get(), id.c_str()));
  auto dir = open_dir_at(root.get(), id.c_str());
  if (!dir) {
    remove_attachment(root.get(), id);
    return fail(dir.error().message);
  }
  Record r;
  r.id = id;
  r.name = std::string(base);
  r.size = bytes.size();
  r.sha256 = digest(bytes);
  r.created_at = tovira::platform::time::system_clock().now_ms();
  r.draft_session_id = std::string(session_id);
  r.claim_hash = digest(token);
  auto written = write_new(dir->get(), "original", bytes);
  if (written) written = save(dir->get(), r);
  if (!written) {
    dir->reset();
    remove_attachment(root.get(), id);
    return fail(written.error().message);
  }
  dir->reset();
  root.reset();
  // Each upload also clears out the drafts nobody claimed in time.
  if (auto swept = sweep_unclaimed(r.created_at, kUnclaimedLifetimeMs); !swept)
    std::fprintf(stderr, "Failed to remove unclaimed attachments: %s\n", swept.error().message.c_str());
  Json out = Json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["size"] = r.size;
  out["sha256"] = r.sha256;
  out["claimToken"] = token;
  return out;
}

Result<void> Store::discard_channel_draft(std::string_view session_id, std::string_view id) const {
  auto opened = TRY(open_store(root_, false));
  if (!opened) return {};
  Fd root = std::move(*opened);
  // Under the record's lock, so a claim that binds it at the same moment either finds it
  // gone or keeps it as owned.
  Opened rec = TRY(read_record(root.get(), id, true));
  if (session_id.empty() || rec.record.draft_session_id != session_id || !rec.record.owners.empty()) return {};
  remove_attachment(root.get(), rec.record.id);
  return {};
}

Result<std::pair<Record, std::string>> Store::original_record(std::string_view session_id, std::string_view id) const {
  auto opened = TRY(open_store(root_, false));
  if (!opened) return fail(texts::kMissing);
  auto read = read_record(opened->get(), id);
  // An upload removed with its last owner's session is, to any session, one it does not own.
  if (!read && valid_id(id) && read.error() == os_error(ENOENT)) return fail(texts::kNotOwned);
  Opened rec = TRY(std::move(read));
  if (session_id.empty() || !owns(rec.record, session_id)) return fail(texts::kNotOwned);
  std::optional<FileState> state;
  std::string bytes = TRY(read_file(rec.dir.get(), "original", rec.record.size, &state));
  if (bytes.size() != rec.record.size) return fail(texts::kDamaged);
  if (!state || !checked().holds(*state, rec.record.sha256)) {
    if (digest(bytes) != rec.record.sha256) return fail(texts::kDamaged);
    if (state) checked().keep(*state, rec.record.sha256);
  }
  return std::make_pair(std::move(rec.record), std::move(bytes));
}

Result<Original> Store::original(std::string_view session_id, std::string_view id) const {
  auto [record, bytes] = TRY(original_record(session_id, id));
  return Original{std::move(record.name), std::move(bytes)};
}

Result<void> Store::bind(std::string_view session_id, const std::vector<Claim>& claims) const {
  ForkGrant bound = TRY(bind_held(session_id, claims));
  bound.keep();
  return {};
}

Result<ForkGrant> Store::bind_held(std::string_view session_id, const std::vector<Claim>& claims) const {
  if (session_id.empty() || claims.size() > kMaxClaims) return fail(texts::kBadClaims);
  auto opened = TRY(open_store(root_, false));
  if (!opened) return fail(texts::kMissing);
  int root = opened->get();
  // Every claimed record is locked before any is checked, in id order so that two binds
  // sharing uploads cannot wait on each other; the walks lock one record at a time.
  std::set<std::string> ids;
  for (const Claim& c : claims) {
    if (!valid_id(c.id)) return fail(texts::kBadId);
    ids.insert(c.id);
  }
  std::map<std::string, Opened, std::less<>> locked;
  for (const auto& id : ids) locked.emplace(id, TRY(read_record(root, id, true)));
  std::vector<Opened*> kept;
  std::set<std::string> seen;
  for (const Claim& c : claims) {
    Opened& rec = locked.at(c.id);
    const std::string& t = c.claim_token;
    bool form = t.size() == 32 || t.size() == 48;
    for (char ch : t) form = form && std::isxdigit(static_cast<unsigned char>(ch));
    if (!form || digest(t) != rec.record.claim_hash) return fail(texts::kNotOwned);
    if (seen.contains(rec.record.id)) continue;
    if (!rec.record.owners.empty()) {
      if (owns(rec.record, session_id)) continue;
      return fail(texts::kNotOwned);
    }
    if (!rec.record.draft_session_id.empty() && rec.record.draft_session_id != session_id)
      return fail(texts::kNotOwned);
    seen.insert(rec.record.id);
    rec.record.owners.emplace_back(session_id);
    kept.push_back(&rec);
  }
  // The returned guard takes the session away again unless the caller keeps it, so a
  // message refused after binding (or a save failing half-way) leaves no owner behind.
  ForkGrant bound(root_, std::string(session_id));
  for (Opened* rec : kept) {
    if (auto saved = save(rec->dir.get(), rec->record); !saved) {
      // The locks go first: the guard's rollback takes them again record by record.
      locked.clear();
      return fail(saved.error().message);
    }
    bound.add(rec->record.id);
  }
  locked.clear();
  return bound;
}

}  // namespace tovira_app_server::attachments
