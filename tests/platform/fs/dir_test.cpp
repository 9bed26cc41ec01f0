/*
 * Drives the directory handle against a real temporary home and checks the outcome from outside
 * with path-based calls. Each test opens a base handle first, and the subdirectory tests derive a
 * second handle from it with private_subdir. The cases cover exact modes, refusal of symbolic
 * links and odd names, and a handle that keeps to its directory after the path is swapped.
 */
#include "platform/fs/dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_home.hpp"

namespace {

namespace fs = tovira::platform::fs;
namespace stdfs = std::filesystem;
using tovira::testing::TempHome;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permission bits plus setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST(DirHandle, PrivateSubdirsAreCreatedAndTightenedTo0700) {
  TempHome home;
  stdfs::create_directories(home.path() / "a");
  stdfs::permissions(home.path() / "a", stdfs::perms::all);
  // With umask 0 nothing narrows a new directory, so the 0700 seen below has to come from
  // private_subdir.
  mode_t old = ::umask(0);
  auto base = fs::Dir::open(home.path());
  ASSERT_TRUE(base) << base.error().message;
  auto dir = base->private_subdir("a/b/c");
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(dir->path(), home.path() / "a" / "b" / "c");
  // "a" began at 0777 and had to be tightened, while the two levels below it were newly created.
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(home.path() / p), 0700u) << p;
  // Opening again finds the same directory.
  auto again = base->private_subdir("a/b/c");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->id(), *dir->id());
  EXPECT_FALSE(base->private_subdir("a/../b"));
}

TEST(DirHandle, RefusesALinkPlantedAtAnyLevel) {
  // The parents of the link are real directories: for "a/b/c" the walk passes a and a/b before it
  // meets the link.
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(level);
    TempHome home;
    stdfs::path outside = home.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::path planted = home.path() / level;
    stdfs::create_directories(planted.parent_path());
    stdfs::create_directory_symlink(outside, planted);
    auto base = fs::Dir::open(home.path());
    ASSERT_TRUE(base);
    auto dir = base->private_subdir("a/b/c");
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message.find("symbolic link"), std::string::npos) << dir.error().message;
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_TRUE(stdfs::is_symlink(planted));
  }
}

TEST(DirHandle, WorkStaysInTheOpenedDirectoryAfterItsPathIsSwapped) {
  TempHome home;
  auto base = fs::Dir::open(home.path());
  ASSERT_TRUE(base);
  auto dir = base->private_subdir("d");
  ASSERT_TRUE(dir);
  // The handle now refers to "moved", while the path "d" leads to "elsewhere". Resolving the path
  // again would put the file in the wrong one.
  stdfs::rename(home.path() / "d", home.path() / "moved");
  stdfs::create_directories(home.path() / "elsewhere");
  stdfs::create_directory_symlink(home.path() / "elsewhere", home.path() / "d");

  auto file = dir->open_file("f", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(dir->rename("f", "g"));
  EXPECT_TRUE(stdfs::exists(home.path() / "moved" / "g"));
  EXPECT_TRUE(stdfs::is_empty(home.path() / "elsewhere"));
  EXPECT_EQ(mode_of(home.path() / "moved" / "g"), 0600u);
  ASSERT_TRUE(dir->remove("g"));
  EXPECT_FALSE(stdfs::exists(home.path() / "moved" / "g"));
}

TEST(DirHandle, FilesAreOpenedOnlyByPlainNamesAndNeverThroughALink) {
  TempHome home;
  std::ofstream(home.path() / "target") << "x";
  stdfs::create_symlink(home.path() / "target", home.path() / "link");
  auto dir = fs::Dir::open(home.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->open_file("target", O_RDONLY));
  EXPECT_FALSE(dir->open_file("link", O_RDONLY));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(dir->open_file(bad, O_RDONLY)) << bad;
    // stat_entry fails with a bare errno value, unlike open_file, whose error carries a message.
    EXPECT_EQ(dir->stat_entry(bad).error(), EINVAL) << bad;
  }
  auto st = dir->stat_entry("link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

}  // namespace
