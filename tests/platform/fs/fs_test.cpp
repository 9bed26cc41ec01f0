/*
 * Runs the file functions on real temporary directories, then reads back modes, names and contents
 * through small helpers that do not depend on the functions under test. Directory creation, atomic
 * replacement, create-once writes, capped reads and self-removing directories are covered in turn,
 * each with its failure cases. Listing the whole directory afterwards is how leftover temporaries
 * are caught. Several tests change process-wide state such as the umask, working directory, TMPDIR
 * or a resource limit. They put it back through a guard, or by hand before asserting on the
 * result, because a failed ASSERT leaves the test at once.
 */
#include "platform/fs/fs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_home.hpp"

namespace fs = tovira::platform::fs;
namespace stdfs = std::filesystem;
using tovira::testing::TempHome;

namespace {

// Uses lstat, so a symbolic link would report its own mode and not that of its target. A failure
// is recorded without stopping the test, and the 0 returned then matches none of the modes
// expected here.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << p << ": " << fs::os_error(errno);
    return 0;
  }
  return st.st_mode & 07777;
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the bytes
// can be read straight away. An existing file is truncated.
void put(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened also yields an empty string, so comparing with "" does not prove
// that the file exists.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory order is unspecified, hence the sort. Names starting with a dot are included, so a
// hidden temporary would show up too. Subdirectories are listed but not entered.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  // umask returns the previous mask as it sets the new one, so one call both saves and changes it.
  // The mask belongs to the whole process, not to the thread.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Root bypasses permission bits, so tests that rely on a 0500 directory refusing writes skip
// themselves when this is true.
bool running_as_root() { return ::geteuid() == 0; }

// Works for any result type whose error has text(). Success gives a fixed phrase, so a caller
// matching on error text fails visibly when no error occurred.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().text(); }

}  // namespace

TEST(OsError, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(fs::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::os_error(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(fs::os_error(EEXIST), "File exists (os error 17)");
  // The wording for an unknown number is left to the C library, so the check covers just the
  // number.
  EXPECT_NE(fs::os_error(99999).find("(os error 99999)"), std::string::npos);
}

// ---- create_dir_all ----

TEST(CreateDirAll, PrivateModeIsExactWhateverTheUmask) {
  TempHome home;
  // A plain mkdir with 0700 under umask 0277 would give 0500, and under 0777 it would give 0,
  // which blocks a normal user from creating the next level. The directory names use the decimal
  // value, so 022 becomes "u18".
  for (mode_t umask_value : {022, 0277, 0, 0777}) {
    UmaskGuard guard(umask_value);
    stdfs::path top = home / ("u" + std::to_string(umask_value));
    stdfs::path deep = top / "b" / "c";
    ASSERT_TRUE(fs::create_dir_all(deep, 0700)) << umask_value;
    for (const auto& p : {top, top / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p << " umask " << umask_value;
  }
}

TEST(CreateDirAll, WideModesGoThroughTheUmask) {
  TempHome home;
  {
    UmaskGuard guard(022);
    ASSERT_TRUE(fs::create_dir_all(home / "w" / "x", 0777));
    // 0777 with the bits of 022 removed is 0755, and the intermediate level gets the same mode as
    // the last one.
    EXPECT_EQ(mode_of(home / "w"), 0755u);
    EXPECT_EQ(mode_of(home / "w" / "x"), 0755u);
  }
  {
    UmaskGuard guard(077);
    ASSERT_TRUE(fs::create_dir_all(home / "v", 0755));
    // 0755 with the bits of 077 removed is 0700. The mask still applies to a mode that grants
    // access to group or others.
    EXPECT_EQ(mode_of(home / "v"), 0700u);
  }
}

TEST(CreateDirAll, NarrowModeAppliesToEveryNewLevelAndStillNests) {
  TempHome home;
  UmaskGuard guard(022);
  // 0500 forbids creating entries, so the levels below must be made before it takes effect.
  ASSERT_TRUE(fs::create_dir_all(home / "r" / "s" / "t", 0500));
  EXPECT_EQ(mode_of(home / "r"), 0500u);
  EXPECT_EQ(mode_of(home / "r" / "s"), 0500u);
  EXPECT_EQ(mode_of(home / "r" / "s" / "t"), 0500u);
  // Removing an entry needs write permission on its parent, so r and s get it back for the
  // clean-up. The empty t needs no change.
  for (const auto& p : {home / "r", home / "r" / "s"}) stdfs::permissions(p, stdfs::perms::owner_all);
}

TEST(CreateDirAll, LeavesExistingDirectoriesAlone) {
  TempHome home;
  UmaskGuard guard(022);
  stdfs::create_directory(home / "old");
  // 0751 is neither the requested 0700 nor the 0755 that umask 022 usually produces, so any reset
  // of the parent would be noticed.
  stdfs::permissions(home / "old", static_cast<stdfs::perms>(0751));
  ASSERT_TRUE(fs::create_dir_all(home / "old" / "new", 0700));
  EXPECT_EQ(mode_of(home / "old"), 0751u) << "an existing parent keeps its mode";
  EXPECT_EQ(mode_of(home / "old" / "new"), 0700u);
  // Again, on what now exists, with a trailing slash, and through a symbolic link.
  EXPECT_TRUE(fs::create_dir_all(home / "old" / "new", 0700));
  EXPECT_TRUE(fs::create_dir_all((home / "old" / "new").string() + "/", 0700));
  stdfs::create_directory_symlink(home / "old", home / "link");
  // A link in the middle of the path is followed here, whereas create_private_dirs refuses one
  // below its base.
  ASSERT_TRUE(fs::create_dir_all(home / "link" / "viaLink", 0700));
  EXPECT_TRUE(fs::is_directory(home / "old" / "viaLink"));
  EXPECT_EQ(mode_of(home / "old"), 0751u);
}

TEST(CreateDirAll, AcceptsRelativePaths) {
  TempHome home;
  auto cwd = stdfs::current_path();
  stdfs::current_path(home.path());
  // "rel/a" has to exist before ".." can be resolved through it, so both a and b are expected
  // afterwards.
  auto r = fs::create_dir_all("rel/a/../b", 0700);
  // The working directory is shared by the whole process, so it is restored before an assertion
  // can leave the test.
  stdfs::current_path(cwd);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(fs::is_directory(home / "rel" / "a"));
  EXPECT_TRUE(fs::is_directory(home / "rel" / "b"));
}

TEST(CreateDirAll, AFileInTheWayFails) {
  TempHome home;
  put(home / "file", "x");
  // The file is the target itself, then its parent, then two levels up. In all three cases the
  // message must name the file that blocks the way.
  for (const auto& target : {home / "file", home / "file" / "sub", home / "file" / "sub" / "deeper"}) {
    auto r = fs::create_dir_all(target, 0700);
    ASSERT_FALSE(r) << target;
    EXPECT_NE(r.error().text().find("Not a directory (os error 20)"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find((home / "file").string()), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(get(home / "file"), "x");
}

TEST(CreateDirAll, PermissionDeniedNamesTheOsError) {
  if (running_as_root()) GTEST_SKIP() << "root is never denied";
  TempHome home;
  stdfs::create_directory(home / "locked");
  // 0500 allows listing and entering but not creating, so making "a" is what fails. Write
  // permission returns before the assertions so that the directory can be cleaned up.
  stdfs::permissions(home / "locked", static_cast<stdfs::perms>(0500));
  auto r = fs::create_dir_all(home / "locked" / "a" / "b", 0700);
  stdfs::permissions(home / "locked", stdfs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error 13)"), std::string::npos) << r.error().text();
}

// ---- paths holding a NUL ----

// The system calls end a name at its first NUL: "cfg\0.bak" would reach cfg. Every
// function refuses such a path before anything is opened.
TEST(NulInPaths, AreRefusedBeforeAnythingIsOpened) {
  TempHome home;
  put(home / "cfg", "old");
  stdfs::create_directory(home / "dir");
  // The explicit length keeps the bytes after the NUL: 3 for "cfg", 1 for the NUL and 4 for ".bak"
  // make 8. Without it the string would end at "cfg".
  const stdfs::path cfg_nul = home / std::string("cfg\0.bak", 8);
  struct Case {
    const char* what;
    std::string error;
  };
  // Building the array runs all seven calls, so the checks after it see their combined effect on
  // the directory.
  const Case cases[] = {
      {"write_atomic", error_of(fs::write_atomic(cfg_nul, "new"))},
      {"write_new", error_of(fs::write_new(home / std::string("fresh\0x", 7), "new"))},
      {"read_file", error_of(fs::read_file(cfg_nul))},
      {"read_file_if_exists", error_of(fs::read_file_if_exists(cfg_nul))},
      {"create_dir_all", error_of(fs::create_dir_all(home / std::string("made\0/below", 11)))},
      {"create_private_dirs", error_of(fs::create_private_dirs(home.path(), std::string("priv\0/below", 11)))},
      {"create_private_dirs base", error_of(fs::create_private_dirs(home / std::string("dir\0", 4), "x"))},
  };
  // A call that succeeded would show up as "(no error)" and fail the prefix check.
  for (const auto& c : cases) EXPECT_TRUE(c.error.starts_with("path holds a NUL byte: ")) << c.what << ": " << c.error;
  EXPECT_FALSE(fs::is_directory(home / std::string("dir\0", 4)));
  EXPECT_EQ(get(home / "cfg"), "old");
  // Names cut at the NUL would have left "fresh", "made" or "priv" here.
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"cfg", "dir"}));
  // A base path cut to "dir" would have received the subdirectory "x".
  EXPECT_TRUE(stdfs::is_empty(home / "dir"));
}

// ---- write_atomic ----

// A writer killed at any moment leaves one whole version and, once the publication it
// started has run its course, no temporary.
TEST(WriteAtomic, AKilledWriterLeavesAWholeVersionAndNoTemporary) {
  TempHome home;
  const auto path = home / "state.json";
  // 4 MiB makes a write slow enough for the kill to have a fair chance of landing in the middle of
  // it.
  const std::string big(4194304, 'b');
  ASSERT_TRUE(fs::write_atomic(path, "small"));
  // The delay before the kill grows from 15 ms in round 0 to 45 ms in round 5, so the writer is
  // stopped at different points.
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child must not return into the test runner, so it loops until it is killed. It starts
      // with the big version and then alternates.
      for (bool flip = false;; flip = !flip) (void)fs::write_atomic(path, flip ? "small" : big);
    }
    ::usleep(15000 + round * 6000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> names;
    // A publication already under way may outlast the killed process, so the listing is polled for
    // up to 500 times 10 ms, about 5 seconds, until one name remains.
    for (int i = 0; i < 500; ++i) {
      names = names_in(home.path());
      if (names.size() == 1) break;
      ::usleep(10000);
    }
    EXPECT_EQ(names, std::vector<std::string>{"state.json"});
    std::string now = get(path);
    // Either version is acceptable, but a partial one is not. On failure the size is printed
    // rather than megabytes of content.
    EXPECT_TRUE(now == "small" || now == big) << now.size();
  }
}

TEST(WriteAtomic, CreatesAndReplacesWithTheExactMode) {
  TempHome home;
  UmaskGuard guard(077);
  const auto path = home / "config.json";
  ASSERT_TRUE(fs::write_atomic(path, "first"));
  EXPECT_EQ(get(path), "first");
  // No mode was passed, so this is the default.
  EXPECT_EQ(mode_of(path), 0600u);
  // The umask would narrow 0640 to 0600; the file gets what was asked for.
  ASSERT_TRUE(fs::write_atomic(path, std::string("sec\0ond", 7), 0640));
  EXPECT_EQ(get(path), std::string("sec\0ond", 7));
  EXPECT_EQ(mode_of(path), 0640u);
  ASSERT_TRUE(fs::write_atomic(path, ""));
  EXPECT_EQ(get(path), "");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"config.json"}) << "no temporary left behind";
}

TEST(WriteAtomic, RelativePathWithoutDirectory) {
  TempHome home;
  auto cwd = stdfs::current_path();
  stdfs::current_path(home.path());
  // The path has no parent part, so the temporary and the rename both have to work in the current
  // directory.
  auto r = fs::write_atomic("plain.txt", "here");
  stdfs::current_path(cwd);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(get(home / "plain.txt"), "here");
}

TEST(WriteAtomic, FailingWriteKeepsTheOldFile) {
  TempHome home;
  const auto path = home / "state";
  ASSERT_TRUE(fs::write_atomic(path, "old content"));
  // A file size limit makes the write itself fail part way, as a full disk would.
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process. Once it is ignored, the write returns the error EFBIG,
  // which the test can observe.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Just the soft limit is lowered. The hard limit stays, so even an unprivileged process can
  // raise the soft one again. At 4096 bytes the limit stops the 100000-byte write part way.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = fs::write_atomic(path, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("File too large (os error 27)"), std::string::npos) << r.error().text();
  EXPECT_EQ(get(path), "old content");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state"}) << "the temporary was removed";
}

TEST(WriteAtomic, FailingRenameKeepsWhatIsThere) {
  TempHome home;
  // The target is a non-empty directory: the temporary is written, the rename is refused.
  stdfs::create_directories(home / "busy" / "inside");
  auto r = fs::write_atomic(home / "busy", "data");
  ASSERT_FALSE(r);
  // Any error number is accepted here, since the test is about what survives the refused rename.
  EXPECT_NE(r.error().text().find("(os error"), std::string::npos) << r.error().text();
  EXPECT_TRUE(fs::is_directory(home / "busy" / "inside"));
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"busy"});
}

TEST(WriteAtomic, MissingDirectoryFailsWithTheOsError) {
  TempHome home;
  auto r = fs::write_atomic(home / "nowhere" / "file", "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("No such file or directory (os error 2)"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("nowhere"), std::string::npos) << r.error().text();
  EXPECT_FALSE(stdfs::exists(home / "nowhere"));
  // Appending "" adds a trailing slash, which leaves the path with an empty file name.
  EXPECT_FALSE(fs::write_atomic(home.path() / "", "data")) << "no file name";
}

TEST(WriteAtomic, UnwritableDirectoryKeepsTheOldFile) {
  if (running_as_root()) GTEST_SKIP() << "root writes anywhere";
  TempHome home;
  stdfs::create_directory(home / "ro");
  put(home / "ro" / "f", "old");
  // Replacing a file by rename needs write permission on the directory, not on the file, so 0500
  // on "ro" is enough to block it.
  stdfs::permissions(home / "ro", static_cast<stdfs::perms>(0500));
  auto r = fs::write_atomic(home / "ro" / "f", "new");
  stdfs::permissions(home / "ro", stdfs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Permission denied (os error 13)"), std::string::npos) << r.error().text();
  EXPECT_EQ(get(home / "ro" / "f"), "old");
  EXPECT_EQ(names_in(home / "ro"), std::vector<std::string>{"f"});
}

TEST(WriteAtomic, ConcurrentWritersLeaveOneWholeVersion) {
  TempHome home;
  const auto path = home / "shared";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Each thread writes its own letter, from 'a' for 0 to 'h' for 7, twenty times. The index is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (!fs::write_atomic(path, std::string(5000, static_cast<char>('a' + t)))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string content = get(path);
  ASSERT_EQ(content.size(), 5000u);
  // The first byte identifies the writer, and the rest must match it. The size check above ensures
  // that there is a first byte.
  EXPECT_EQ(content, std::string(5000, content[0])) << "no mix of two writers";
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"shared"});
}

// The publication's helper shares the caller's memory and runs on its thread state: the
// caller, already running threads, goes on starting threads and handing data over to them.
// (Under ThreadSanitizer the helper once went through the sanitizer's fork handling, which
// then ignored the caller's synchronisation and refused to start another thread.)
TEST(WriteAtomic, TheCallerGoesOnStartingThreadsAndHandingDataToThem) {
  TempHome home;
  const auto path = home / "state";
  ASSERT_TRUE(fs::write_atomic(path, "first"));
  std::atomic<bool> stop{false};
  // Keeps a second thread alive across the write, so the process is multi-threaded when the
  // publication happens.
  std::thread running([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(fs::write_atomic(path, "second"));  // a replacement: the helper publishes it
  std::string handed = get(path);
  std::string seen;
  // Starting the thread makes "handed" visible to it, and join makes "seen" visible here, so
  // neither string needs a lock.
  std::thread later([&] { seen = handed; });
  later.join();
  // The flag has to be set before the join, or the spinning thread would never end.
  stop = true;
  running.join();
  EXPECT_EQ(seen, "second");
}

// ---- write_new ----

TEST(WriteNew, CreatesOnceAndNeverReplaces) {
  TempHome home;
  UmaskGuard guard(077);
  const auto path = home / "lock";
  auto first = fs::write_new(path, "mine", 0644);
  // The result has two layers: the outer one says whether the call worked, the inner bool whether
  // this call created the file.
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(get(path), "mine");
  EXPECT_EQ(mode_of(path), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A count of 2 would mean that a second name still refers to the same file.
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary name is gone";

  auto second = fs::write_new(path, "theirs");
  ASSERT_TRUE(second) << error_of(second);
  // Finding the file already there is a normal outcome, reported as false and not as an error.
  EXPECT_FALSE(*second);
  EXPECT_EQ(get(path), "mine");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"lock"});
}

TEST(WriteNew, ADanglingSymlinkCountsAsExisting) {
  TempHome home;
  // A check that follows links would report this name as free, because its target does not exist.
  // Creating through the link would then produce "target".
  stdfs::create_symlink(home / "target", home / "link");
  auto r = fs::write_new(home / "link", "x");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(stdfs::exists(home / "target")) << "the link was not followed";
  EXPECT_TRUE(stdfs::is_symlink(home / "link"));
}

TEST(WriteNew, ExactlyOneOfManyRacersWins) {
  TempHome home;
  const auto path = home / "claim";
  constexpr int kThreads = 16;
  std::atomic<int> winners{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // A thread that loses is counted in neither total, so 0 errors and 1 winner mean that the
    // other 15 were told false.
    threads.emplace_back([&, t] {
      auto r = fs::write_new(path, "thread " + std::to_string(t));
      if (!r)
        ++errors;
      else if (*r)
        ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
  // rfind with position 0 tests for a prefix. Which thread won is left open.
  EXPECT_EQ(get(path).rfind("thread ", 0), 0u);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"claim"});
}

TEST(WriteNew, MissingDirectoryIsAnError) {
  TempHome home;
  auto r = fs::write_new(home / "none" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error 2)"), std::string::npos) << r.error().text();
}

// ---- reading ----

TEST(ReadFile, ReadsWholeFilesWithinTheCap) {
  TempHome home;
  // The length of 4 keeps the embedded NUL and the 0xff byte, so the file holds 200004 bytes and
  // checks that reading is binary.
  const std::string bytes = std::string("a\0b\xff", 4) + std::string(200000, 'z');
  put(home / "f", bytes);
  put(home / "empty", "");
  // The cap is inclusive: 200004 bytes pass with a cap of 200004 and fail with 200003. An empty
  // file fits even a cap of 0.
  struct Case {
    std::string name;
    std::size_t cap;
    bool ok;
  } cases[] = {
      {"f", SIZE_MAX, true}, {"f", bytes.size(), true}, {"f", bytes.size() - 1, false},
      {"f", 0, false},       {"empty", 0, true},        {"empty", SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    auto r = fs::read_file(home / c.name, c.cap);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << " cap " << c.cap << ": " << error_of(r);
    if (c.ok) {
      EXPECT_EQ(*r, c.name == "f" ? bytes : "");
    } else {
      EXPECT_NE(r.error().text().find("larger than"), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find(std::to_string(c.cap)), std::string::npos) << r.error().text();
    }
  }
}

TEST(ReadFile, CapHoldsForFilesWithoutAKnownSize) {
  // /proc files report size 0; the limit must still apply while reading.
  auto whole = fs::read_file("/proc/self/status");
  ASSERT_TRUE(whole) << error_of(whole);
  EXPECT_GT(whole->size(), 20u);
  // The check above showed more than 20 bytes, so this cap must be exceeded even though the
  // reported size of 0 would pass it.
  auto capped = fs::read_file("/proc/self/status", 20);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text().find("larger than"), std::string::npos);
}

TEST(ReadFile, ErrorsCarryTheOsText) {
  TempHome home;
  put(home / "file", "x");
  struct Case {
    stdfs::path path;
    const char* error_part;
  } cases[] = {
      {home / "missing", "No such file or directory (os error 2)"},
      {home.path(), "Is a directory (os error 21)"},
      {home / "file" / "below", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = fs::read_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    // The message has to name the path as well as the cause.
    EXPECT_NE(r.error().text().find(c.path.string()), std::string::npos) << r.error().text();
  }
}

TEST(ReadFileIfExists, OnlyAMissingFileIsNothing) {
  TempHome home;
  put(home / "f", "data");
  auto missing = fs::read_file_if_exists(home / "nope");
  // There are three outcomes: an error, success with an empty optional for a missing file, and
  // success with the content.
  ASSERT_TRUE(missing) << error_of(missing);
  EXPECT_FALSE(missing->has_value());
  auto present = fs::read_file_if_exists(home / "f");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value_or("?"), "data");
  // "data" is 4 bytes, one more than this cap.
  EXPECT_FALSE(fs::read_file_if_exists(home / "f", 3)) << "the cap still applies";
  EXPECT_FALSE(fs::read_file_if_exists(home.path())) << "a directory is an error, not absence";
  // The system reports "not a directory" here instead of "no such file", and that must not be
  // taken for absence.
  EXPECT_FALSE(fs::read_file_if_exists(home / "f" / "below")) << "a file as a parent is an error";
}

TEST(IsDirectory, FollowsSymbolicLinks) {
  TempHome home;
  stdfs::create_directory(home / "d");
  put(home / "f", "");
  stdfs::create_directory_symlink(home / "d", home / "to_d");
  stdfs::create_symlink(home / "f", home / "to_f");
  // A dangling link must give a plain false, just like a name that does not exist.
  stdfs::create_symlink(home / "gone", home / "dangling");
  struct Case {
    const char* name;
    bool dir;
  } cases[] = {{"d", true}, {"to_d", true}, {"f", false}, {"to_f", false}, {"dangling", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(fs::is_directory(home / c.name), c.dir) << c.name;
}

// ---- TempDir ----

TEST(TempDir, IsPrivateAndRemovedWithEverythingInside) {
  // Declared outside the block so that the path can still be checked after the TempDir has been
  // destroyed.
  stdfs::path where;
  {
    auto dir = fs::TempDir::create("fs-test");
    ASSERT_TRUE(dir) << error_of(dir);
    where = dir->path();
    EXPECT_TRUE(fs::is_directory(where));
    EXPECT_EQ(mode_of(where), 0700u);
    // The prefix is followed by a dash and a further part.
    EXPECT_EQ(where.filename().string().rfind("fs-test-", 0), 0u) << where;
    EXPECT_EQ(where.parent_path(), stdfs::temp_directory_path());
    stdfs::create_directories(where / "a" / "b");
    put(where / "a" / "b" / "f", "x");
    // Read-only levels must not stop the clean-up.
    stdfs::permissions(where / "a" / "b", static_cast<stdfs::perms>(0500));
    stdfs::permissions(where / "a", static_cast<stdfs::perms>(0500));
  }
  EXPECT_FALSE(stdfs::exists(where));
}

TEST(TempDir, DoesNotFollowLinksOutWhenRemoved) {
  TempHome outside;
  put(outside / "keep", "precious");
  {
    auto dir = fs::TempDir::create();
    ASSERT_TRUE(dir);
    // Removal at the end of the block must delete this link itself and not descend into the
    // directory behind it.
    stdfs::create_directory_symlink(outside.path(), dir->path() / "out");
  }
  EXPECT_EQ(get(outside / "keep"), "precious");
}

TEST(TempDir, MovedFromValueRemovesNothing) {
  auto made = fs::TempDir::create();
  ASSERT_TRUE(made);
  // Copied before the move, since the moved-from object is not asked for its path afterwards.
  stdfs::path where = made->path();
  {
    fs::TempDir moved(std::move(*made));
    EXPECT_EQ(moved.path(), where);
  }
  // The directory goes away with "moved", although "made" still exists. When "made" is destroyed
  // later, it has nothing left to remove.
  EXPECT_FALSE(stdfs::exists(where));
  auto a = fs::TempDir::create();
  auto b = fs::TempDir::create();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
}

TEST(TempDir, HonoursTmpdirAndRefusesPathsAsPrefix) {
  TempHome base;
  const char* old = ::getenv("TMPDIR");
  // setenv may invalidate the pointer from getenv, so the value is copied first. After that the
  // pointer is used just to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  auto dir = fs::TempDir::create("x");
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(dir) << error_of(dir);
  EXPECT_EQ(dir->path().parent_path(), base.path());
  // A slash in the prefix could place the directory outside the temporary directory, so both forms
  // must be refused.
  EXPECT_FALSE(fs::TempDir::create("../escape"));
  EXPECT_FALSE(fs::TempDir::create("a/b"));
}

TEST(CreatePrivateDirs, CreatesEachMissingComponentPrivate) {
  TempHome home;
  ASSERT_TRUE(fs::create_private_dirs(home.path(), stdfs::path(".config") / "tovira" / "agent-home"));
  EXPECT_EQ(mode_of(home / ".config"), 0700u);
  EXPECT_EQ(mode_of(home / ".config" / "tovira" / "agent-home"), 0700u);
  // Existing directories are fine and keep their mode.
  ::chmod((home / ".config").c_str(), 0755);
  // An existing 0755 directory is accepted as it is, while Dir::private_subdir tightens one to
  // 0700.
  ASSERT_TRUE(fs::create_private_dirs(home.path(), stdfs::path(".config") / "tovira" / "agent-home"));
  EXPECT_EQ(mode_of(home / ".config"), 0755u);
}

TEST(CreatePrivateDirs, RefusesAPlantedLinkAtAnyComponent) {
  TempHome home;
  stdfs::create_directories(home / "attacker");
  stdfs::create_directory_symlink(home / "attacker", home / ".tovira");
  // Here the link is the last component, and below it is a middle one with another level still to
  // create.
  auto r = fs::create_private_dirs(home.path(), ".tovira");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
  stdfs::create_directories(home / ".config");
  stdfs::create_directory_symlink(home / "attacker", home / ".config" / "tovira");
  EXPECT_FALSE(fs::create_private_dirs(home.path(), stdfs::path(".config") / "tovira" / "agent-home"));
  // The refusal has to come before anything is created through the link.
  EXPECT_FALSE(stdfs::exists(home / "attacker" / "agent-home"));
  // A link to a file is refused as well.
  put(home / "file", "x");
  stdfs::create_symlink(home / "file", home / "to-file");
  EXPECT_FALSE(fs::create_private_dirs(home.path(), "to-file"));
}
