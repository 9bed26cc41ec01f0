// Installing a bundle into the plugin store and removing it. The copy works through open
// directory descriptors and never follows a link; it runs in a child process, so a copy
// that dies half way (or is killed) is noticed and its directory removed, and the rows are
// committed only once the copy is complete. A store left with a partial copy by a crash of
// the server itself is swept at the next installation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "agent_server/workspace/opener.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/dir.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::desktop_plugins::bundle {

namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
using tovira::platform::Result;
using tovira::platform::fs::Fd;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

constexpr const char* kLockName = ".install.lock";
constexpr const char* kDirPrefix = "plugin-";

// Removes `name` below `dir` and everything in it, never following a link out of it.
bool remove_tree(int dir, const char* name) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and at both unlinks, so a removal that
  // stopped half way can be repeated.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
  // Should the directory be replaced by a link after the fstatat, O_NOFOLLOW makes this open fail
  // instead of leading the removal elsewhere.
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  // The names are collected before anything is removed, because what readdir returns for entries
  // removed during the reading is unspecified.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // The call stands before "&& ok", so a failure in one entry does not stop the removal of the
  // others. The stream stays open until the loop ends because its descriptor is the base of every
  // nested call.
  for (const auto& n : names) ok = remove_tree(::dirfd(d), n.c_str()) && ok;
  ::closedir(d);
  return ok && (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes = tovira::platform::crypto::random_bytes(6);
  std::string out;
  // The modulus is 62, the array without its terminating NUL. Byte 200 gives 200 % 62 = 14, the
  // letter 'o'; six bytes give six characters.
  for (unsigned char c : bytes) out += kAlphabet[c % (sizeof kAlphabet - 1)];
  return out;
}

// Compares whole path components, not characters: /a/plugins is within /a, but /ab is not. Equal
// paths count as within. Links are not resolved here, so install passes canonical paths.
bool within(const Path& inner, const Path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

enum class Copied { kDone, kLeftOut, kFailed, kTooLarge };

// A protected file under another name (or one that cannot be told from one) is left out
// like a link.
Copied copy_file(int from, int to, const char* name, const struct stat& st, CopyBudget& budget,
                 agent_tools::LinkedFiles& linked) {
  // Two refusals of the opener mean "leave this file out"; any other one fails the whole copy.
  auto in = agent_tools::open_for_reading(from, name, linked.list(), {&linked});
  if (!in) {
    bool left_out = in.error() == agent_tools::Unopened::kProtected || in.error() == agent_tools::Unopened::kUndecided;
    return left_out ? Copied::kLeftOut : Copied::kFailed;
  }
  Fd src = std::move(in->fd);
  // The file looked at before (its kind, its number of names) is the one opened.
  if (in->meta.st_dev != st.st_dev || in->meta.st_ino != st.st_ino) return Copied::kFailed;
  // O_EXCL demands a name that does not exist yet, so nothing already in the destination is
  // overwritten or written through.
  int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return Copied::kFailed;
  Fd dst(out);
  // The 64 KiB buffer is static so that it does not sit on the stack below a recursive
  // copy_bundle.
  static thread_local char buffer[1 << 16];
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(src.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Copied::kFailed;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Counts the bytes really read, not the size from the earlier stat, so a file growing during
    // the copy is still bounded. With 100 bytes left, a file of 100 passes and leaves 0; one of
    // 101 is refused before the block that exceeds the budget is written.
    if (copied > budget.bytes) {
      return Copied::kTooLarge;
    }
    // write may take fewer bytes than asked, so the rest of the block is offered again.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Copied::kFailed;
      }
      done += w;
    }
  }
  budget.bytes -= copied;
  // The mode given at creation is cut by the umask, fchmod's is not. Masking with 0777 keeps the
  // permission bits and drops set-user-ID, set-group-ID and sticky: 04755 arrives as 0755.
  if (::fchmod(dst.get(), st.st_mode & 0777) != 0) return Copied::kFailed;
  // Some write errors are reported only at close, so the result of closing decides whether the
  // file counts as copied.
  return dst.close_checked() == 0 ? Copied::kDone : Copied::kFailed;
}

// The copy in a child process: its exit status names the message, 0 for success.
enum CopyStatus : int { kCopied = 0, kCopyFailed = 1, kCopyTooDeep = 2, kCopyTooMany = 3, kCopyTooLarge = 4 };

// The child can hand back only a small number, so the message becomes a status here and
// copy_in_child turns it into the same message again. A message without its own status becomes the
// general copy failure.
int status_of(const std::string& message) {
  if (message == texts::kTooDeep) return kCopyTooDeep;
  if (message == texts::kTooManyEntries) return kCopyTooMany;
  if (message == texts::kTooLarge) return kCopyTooLarge;
  return kCopyFailed;
}

Result<void> copy_in_child(int from, int to, agent_tools::LinkedFiles& linked) {
  // The protected places are looked at here, before the fork: the child only copies.
  linked.prepare();
  pid_t pid = ::fork();
  if (pid < 0) return fail(texts::kCannotCopy);
  // The child leaves through _exit, so neither the destructors of the parent's objects nor its
  // exit handlers run a second time. The death signal asks the kernel to kill the child when its
  // parent goes.
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "plugin-copy");
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // One budget serves the whole tree, since copy_bundle passes it down by reference. It is spent
    // in the child's memory only.
    CopyBudget budget;
    auto copied = copy_bundle(from, to, 0, budget, linked);
    ::_exit(copied ? kCopied : status_of(copied.error().message));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(texts::kCannotCopy);
  // A child ended by a signal has no exit status, and its copy counts as failed.
  if (!WIFEXITED(status)) return fail(texts::kCannotCopy);
  switch (WEXITSTATUS(status)) {
    case kCopied: return {};
    case kCopyTooDeep: return fail(texts::kTooDeep);
    case kCopyTooMany: return fail(texts::kTooManyEntries);
    case kCopyTooLarge: return fail(texts::kTooLarge);
    default: return fail(texts::kCannotCopy);
  }
}

// Removes what an installation that died left in the store: directories without a row.
// Runs only while no other installation holds the store's lock.
void sweep(int root, const Path& database) {
  // Until this set is complete, every failure returns without removing anything: a directory whose
  // row could not be read would otherwise look like a leftover and an installed plugin would be
  // deleted.
  std::set<std::string> recorded;
  auto conn = open(database, Access::ReadOnly);
  if (!conn) return;
  // Without a database file or a plugins table nothing is recorded, so every directory with the
  // prefix is a leftover.
  if (*conn) {
    auto exists = has_table(**conn, "plugins");
    if (!exists) return;
    if (*exists) {
      auto st = (*conn)->prepare("SELECT install_dir FROM plugins");
      if (!st) return;
      while (true) {
        auto row = st->step();
        if (!row) return;
        if (!*row) break;
        // Only the last component is kept, to match the names readdir gives:
        // /data/plugins/plugin-abc is recorded as plugin-abc.
        recorded.insert(Path(st->text(0)).lexically_normal().filename().string());
      }
    }
  }
  // closedir closes the descriptor it was given, so the stream gets a duplicate and root stays
  // open for remove_tree below.
  int fd = ::dup(root);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(kDirPrefix) && !recorded.count(std::string(n))) leftovers.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : leftovers) remove_tree(root, n.c_str());
}

// Writes the plugin, its skills and its servers, all with enabled 0, and returns the plugin's
// listing. It neither begins nor commits: install calls it inside its transaction, after the
// tables and the digest column exist, so an error here undoes all the rows together.
Result<Json> persist(const Bundle& bundle, const Path& database, Connection& conn) {
  const Plugin& p = bundle.plugin;
  std::string install_dir = p.install_dir.string();
  if (!text::valid_utf8(install_dir)) return fail(texts::kBadInstallPath);
  std::string now = plugin_configs::now_text();
  // Replaces whatever error a statement gives by the one database message, so TRY can pass it on.
  auto db = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(std::string(texts::kDatabase));
    return {};
  };
  TRY(db(conn.execute(
      "INSERT INTO plugins (uuid,plugin_id,source,name,description,version,install_dir,manifest,enabled,created_at,"
      "updated_at)\n             VALUES (?1,?2,'local',?3,?4,?5,?6,?7,0,?8,?8)",
      p.uuid, p.plugin_id, p.name, p.description, p.version, install_dir, tovira::platform::json::dump(p.manifest),
      now)));
  for (const BundleSkill& s : bundle.skills) {
    // A skill at the bundle root is stored as the installation directory with a trailing slash, as
    // in /data/plugins/plugin-abc/; one in skills/x becomes /data/plugins/plugin-abc/skills/x.
    std::string dir = s.directory.empty() ? install_dir + "/" : (p.install_dir / s.directory).string();
    if (!text::valid_utf8(dir)) return fail(texts::kBadSkillInstallPath);
    std::string dir_name = s.directory.filename().string();
    // The bundle root has an empty relative directory and so no name of its own; the skill's name
    // stands in, as it does for a name that is not UTF-8.
    if (dir_name.empty() || !text::valid_utf8(dir_name)) dir_name = s.name;
    Json tools = Json::array();
    for (const auto& t : s.manifest.tools) tools.push_back(t.to_json());
    std::string uuid = tovira::platform::crypto::uuid_v4_hyphenated();
    TRY(db(conn.execute(
        "INSERT INTO skills (uuid,plugin_uuid,name,description,instruction,source,dir_name,install_dir,permissions,"
        "main_file,config,tool_defs,version,author,enabled,created_at,updated_at)\n"
        "                 VALUES (?1,?2,?3,?4,?5,'local',?6,?7,?8,?9,?10,?11,?12,?13,0,?14,?14)",
        uuid, p.uuid, s.name, s.description, s.instruction, dir_name, dir,
        tovira::platform::json::dump(Json(s.manifest.permissions)), s.manifest.main,
        tovira::platform::json::dump(s.manifest.config), tovira::platform::json::dump(tools), s.manifest.version,
        s.manifest.author, now)));
    // A skill without an entry file keeps NULL in this column.
    if (!s.entry_sha256.empty())
      TRY(db(conn.execute("UPDATE skills SET main_sha256=?1 WHERE uuid=?2", s.entry_sha256, uuid)));
  }
  for (const auto& [name, server] : bundle.mcp_servers) {
    Json env(server.env), headers(server.headers);
    TRY(db(conn.execute(
        "INSERT INTO mcp_servers (uuid,plugin_uuid,name,transport,endpoint,args,env,headers,enabled,created_at,"
        "updated_at)\n                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,0,?9,?9)",
        tovira::platform::crypto::uuid_v4_hyphenated(), p.uuid, name, server.transport(), server.endpoint(),
        tovira::platform::json::dump(Json(server.args)), tovira::platform::json::dump(env),
        tovira::platform::json::dump(headers), now)));
  }
  // Reads through the same connection, which sees its own uncommitted rows, so the listing is
  // built before the commit and a failure to build it still rolls back.
  auto installed = Installed::from_db(database, conn);
  if (!installed) return fail(texts::kDatabase);
  for (Json& listing : installed->plugins)
    if (listing.value("uuid", "") == p.uuid) return std::move(listing);
  return fail(texts::kDatabase);
}

// The store's own column for the entry digest, added beside the shared schema.
Result<void> ensure_digest_column(Connection& conn) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('skills') WHERE name='main_sha256')");
  if (!st) return fail(texts::kDatabase);
  auto row = st->step();
  if (!row || !*row) return fail(texts::kDatabase);
  if (st->i64(0) == 0 && !conn.exec("ALTER TABLE skills ADD COLUMN main_sha256 TEXT")) return fail(texts::kDatabase);
  return {};
}

// The lock belongs to the open file and ends when its descriptors are closed, so the caller must
// keep this object as long as it needs the lock.
struct StoreLock {
  Fd fd;
};

// Every installation holds the store's lock shared; the sweep needs it alone.
Result<StoreLock> lock_store(int root, const Path& database) {
  int fd = ::openat(root, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(texts::kCannotCopy);
  StoreLock lock{Fd(fd)};
  // Does not wait: if another installation holds the lock, the sweep is skipped, since that one's
  // directory may not have its row yet. The caller's own directory does not exist at this point.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) sweep(root, database);
  // Turns the exclusive lock into a shared one, or waits here while another installation is
  // sweeping.
  if (::flock(fd, LOCK_SH) != 0) return fail(texts::kCannotCopy);
  return lock;
}

}  // namespace

// Resolves links in the database's folder; if that fails, for instance because the folder does not
// exist, the path is used as written.
Path root_of(const Path& database) {
  std::error_code ec;
  Path parent = database.parent_path();
  Path canonical = std::filesystem::canonical(parent, ec);
  return (ec ? parent : canonical) / "plugins";
}

Result<void> copy_bundle(int from, int to, unsigned depth, CopyBudget& budget, agent_tools::LinkedFiles& linked) {
  // The bundle root is depth 0, so directories down to depth 24 are read and one at depth 25 is
  // refused, even when empty.
  if (depth >= kMaxDepth) return fail(texts::kTooDeep);
  // The stream closes the descriptor it owns, so it gets a duplicate and from stays usable for the
  // calls below. A duplicate shares the read position, hence the rewind.
  int fd = ::dup(from);
  if (fd < 0) return fail(texts::kCannotCopy);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return fail(texts::kCannotCopy);
  }
  ::rewinddir(d);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart. Without this a read error would pass for a complete copy.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail(texts::kCannotCopy);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Entries that are later left out count as well: 8192 are accepted in the whole tree and the
    // next one is refused.
    if (budget.entries == 0) return fail(texts::kTooManyEntries);
    --budget.entries;
    struct stat st {};
    if (::fstatat(from, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(texts::kCannotCopy);
    if (S_ISREG(st.st_mode)) {
      switch (copy_file(from, to, e->d_name, st, budget, linked)) {
        case Copied::kDone:
        case Copied::kLeftOut: break;
        case Copied::kTooLarge: return fail(texts::kTooLarge);
        case Copied::kFailed: return fail(texts::kCannotCopy);
      }
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(from, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(texts::kCannotCopy);
      Fd src(sub);
      // The source directory's mode is not carried over; a read-only one would keep the copy from
      // creating files inside it.
      if (::mkdirat(to, e->d_name, 0777) != 0) return fail(texts::kCannotCopy);
      int made = ::openat(to, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made < 0) return fail(texts::kCannotCopy);
      Fd dst(made);
      TRY(copy_bundle(src.get(), dst.get(), depth + 1, budget, linked));
    }
    // Links, devices, sockets and pipes are left out.
  }
  return {};
}

// Computes the protected files from the database's path and hands over to the overload below.
Result<Json> install(const Path& database, const Path& source) {
  return install(database, source, agent_tools::Workspace::protections(Path(), database, {}));
}

Result<Json> install(const Path& database, const Path& source, const std::vector<Path>& protected_list) {
  if (!source.is_absolute()) return fail(texts::kChooseDir);
  // Taken from the path as given, before links are resolved, so a linked folder keeps the name the
  // user picked. A trailing slash leaves this empty and is refused.
  Path last = source.filename();
  if (last.empty() || last == ".." || last == "." || !text::valid_utf8(last.native())) return fail(texts::kBadDirName);
  std::string fallback = last.string();
  std::error_code ec;
  Path canonical_source = std::filesystem::canonical(source, ec);
  if (ec) return fail(texts::kCannotReadDir);
  Path parent = database.parent_path();
  // A bare file name such as "app.db" has no parent path and is refused, as the store needs a
  // folder beside the database.
  if (parent.empty()) return fail(texts::kDatabase);
  if (!tovira::platform::fs::create_dir_all(parent, 0777)) return fail(texts::kDatabase);
  Path canonical_parent = std::filesystem::canonical(parent, ec);
  if (ec) return fail(texts::kDatabase);
  Path root = canonical_parent / "plugins";
  // A folder holding the store would be copied into itself: with the store at /data/plugins,
  // choosing /data is refused. The check comes before the store is created, so a refusal does not
  // leave a new one behind.
  if (within(root, canonical_source)) return fail(texts::kContainsRoot);
  if (!tovira::platform::fs::create_dir_all(root, 0777)) return fail(texts::kCannotCopy);
  Fd root_fd = TRY(agent_tools::open_canonical_dir(root));
  // Held until install returns, so no other installation sweeps this directory away before its row
  // is committed.
  auto lock = TRY(lock_store(root_fd.get(), database));

  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = kDirPrefix + random_suffix();
    if (::mkdirat(root_fd.get(), name.c_str(), 0777) == 0) break;
    // Only a name already taken is worth another try; after 18 attempts, numbered 0 to 17, the
    // installation gives up.
    if (errno != EEXIST || attempt > 16) return fail(texts::kCannotCopy);
  }
  // Removes the new directory on every return before keep is set. It borrows root_fd's descriptor,
  // and being declared after root_fd and lock it is destroyed first, while the descriptor is open
  // and the lock still held.
  struct Discard {
    int root;
    std::string name;
    bool keep = false;
    ~Discard() {
      if (!keep) remove_tree(root, name.c_str());
    }
  } discard{root_fd.get(), name};
  Path install_dir = root / name;
  {
    Fd from = TRY(agent_tools::open_canonical_dir(canonical_source));
    Fd to = TRY(agent_tools::open_canonical_dir(install_dir));
    agent_tools::LinkedFiles linked(protected_list);
    TRY(copy_in_child(from.get(), to.get(), linked));
  }
  // Reads the copy, not the picked folder, so the rows describe the files in the store even if the
  // source changes meanwhile. The copy's directory has a random name, so the picked folder's name
  // goes along as the fallback.
  Bundle bundle = TRY(Bundle::read(install_dir, fallback, protected_list));

  // Opened only after the copy: an SQLite connection must not be carried across a fork, and a long
  // copy does not hold up other writers.
  auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadWriteCreate);
  if (!conn) return fail(texts::kDatabase);
  // Takes the write lock at once instead of at the first write, so the steps below do not run into
  // another writer half way.
  if (!conn->exec("BEGIN IMMEDIATE")) return fail(texts::kDatabase);
  auto work = [&]() -> Result<Json> {
    if (!conn->exec(kPluginsSchema) || !conn->exec(kContentSchema)) return fail(texts::kDatabase);
    TRY(ensure_digest_column(*conn));
    Json listing = TRY(persist(bundle, database, *conn));
    if (!conn->exec("COMMIT")) return fail(texts::kDatabase);
    return listing;
  }();
  if (!work) {
    // Refused, the transaction still ends with the connection.
    if (conn->in_transaction()) tovira::platform::discard(conn->exec("ROLLBACK"));
    return work;
  }
  // Set only after the commit, when a row refers to the directory. Setting it earlier would leave
  // files without a row after a failed commit.
  discard.keep = true;
  return work;
}

// Deletes the rows in one transaction and the files after it. Only plugins whose source is 'local'
// are accepted, and a database that does not exist is answered like an unknown plugin.
Result<void> remove(const Path& database, std::string_view uuid) {
  auto opened = TRY(open(database, Access::ReadWrite));
  if (!opened) return fail(texts::kNoLocalPlugin);
  Connection& conn = *opened;
  if (!conn.exec("BEGIN IMMEDIATE")) return fail(texts::kDatabase);
  // Filled inside the transaction but used only after the commit, so a rollback never leaves rows
  // whose files are gone.
  std::optional<std::pair<Fd, std::string>> entry;
  auto work = [&]() -> Result<void> {
    auto st = conn.prepare("SELECT install_dir FROM plugins WHERE uuid=?1 AND source='local'");
    if (!st || !st->bind(1, uuid)) return fail(texts::kDatabase);
    auto row = st->step();
    if (!row) return fail(texts::kDatabase);
    if (!*row) return fail(texts::kNoRemovablePlugin);
    Path install_dir = st->text(0);
    // Ends the SELECT before the tables are changed; install_dir has already been taken from its
    // row.
    st->reset();
    // A database need not have all of these tables, so absent ones are skipped. The names are
    // joined into the SQL because a table name cannot be a bound parameter; they come from this
    // fixed list.
    for (const char* table : {"skills", "mcp_servers", "plugin_configs", "channel_bindings", "channel_connections"}) {
      if (!TRY(has_table(conn, table))) continue;
      if (!conn.execute(std::string("DELETE FROM ") + table + " WHERE plugin_uuid=?1", uuid))
        return fail(texts::kDatabase);
    }
    if (!conn.execute("DELETE FROM plugins WHERE uuid=?1 AND source='local'", uuid)) return fail(texts::kDatabase);
    Path parent = database.parent_path();
    std::error_code ec;
    Path canonical = std::filesystem::canonical(parent, ec);
    if (parent.empty() || ec) return fail(texts::kDatabase);
    Path root = canonical / "plugins";
    // Only a directory directly below the store is the plugin's own copy.
    Path dir_parent = install_dir.parent_path();
    Path last = install_dir.filename();
    // Only the parent is resolved, not the last component, so a link standing in the directory's
    // place is seen as a link below and refused. When the parent is not the store, the rows go and
    // the files stay.
    Path canonical_dir_parent = std::filesystem::canonical(dir_parent, ec);
    if (!ec && !last.empty() && canonical_dir_parent == root) {
      Fd root_fd = TRY(agent_tools::open_canonical_dir(root));
      struct stat meta {};
      // A directory that is already missing does not stop the removal; any other error rolls the
      // rows back, so the plugin stays listed.
      if (::fstatat(root_fd.get(), last.c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(meta.st_mode)) return fail(texts::kInstallNotDir);
        entry.emplace(std::move(root_fd), last.string());
      } else if (errno != ENOENT) {
        return fail(texts::kCannotAccessInstall);
      }
    }
    if (!conn.exec("COMMIT")) return fail(texts::kDatabase);
    return {};
  }();
  if (!work) {
    // Refused, the transaction still ends with the connection.
    if (conn.in_transaction()) tovira::platform::discard(conn.exec("ROLLBACK"));
    return work;
  }
  // The rows are already gone here, so a failure reports leftover files, not a plugin still
  // installed. A directory with the plugin- prefix and no row is taken up by a later sweep.
  if (entry && !remove_tree(entry->first.get(), entry->second.c_str())) return fail(texts::kLeftoverFiles);
  return {};
}

}  // namespace tovira_app_server::desktop_plugins::bundle
