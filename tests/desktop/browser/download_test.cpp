// Downloads of the built-in windows without a window: the slot a window's download
// handler consults, the safe file name, and publishing into a real downloads folder. The
// folder's confinements are tried as an ordinary user too when the tests run as root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/browser/download.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace dl = tovira_desktop::browser::download;
namespace async = tovira::platform::async;
using dl::Path;

std::string read(const Path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrowserDownload, SafeFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/x/report.pdf", "report.pdf"},
      {"a<b>.txt", "a_b_.txt"},
      {"...", "download"},
      {"  .  ", "download"},
      {"", "download"},
      {"con.txt", "_con.txt"},
      {"LPT1.log", "_LPT1.log"},
      {"COM10.txt", "COM10.txt"},
      {"com¹.txt", "_com¹.txt"},
      {"a\tb\x7f.txt", "a_b_.txt"},
      {" .hidden. ", "hidden"},
      {"x:y|z?.bin", "x_y_z_.bin"},
  };
  for (const auto& [proposed, expected] : cases) EXPECT_EQ(dl::file_name(proposed), expected) << proposed;
  EXPECT_EQ(dl::file_name(std::string(300, 'a')), std::string(180, 'a'));
  std::string chinese = "a";
  for (int i = 0; i < 70; ++i) chinese += "文";
  std::string cut = "a";
  for (int i = 0; i < 59; ++i) cut += "文";
  EXPECT_EQ(dl::file_name(chinese), cut);
}

TEST(BrowserDownload, OneAcceptedDownloadPerWindowAndItsReport) {
  tovira::testing::as_each_user([] {
    tovira::testing::TempHome home;
    Path folder = home.path() / "Downloads";
    auto slot = std::make_shared<dl::Downloads>();
    auto address = *tovira::platform::url::parse("http://127.0.0.1:9/file.txt#part");
    // Without a lease every download is refused.
    EXPECT_FALSE(slot->start(1, "http://127.0.0.1:9/file.txt", "file.txt"));

    auto lease = dl::Lease::begin(slot, address, folder);
    ASSERT_TRUE(lease) << lease.error();
    EXPECT_EQ(lease->dir().filename().string().rfind(".tovira-download-", 0), 0u);
    EXPECT_EQ(lease->dir().filename().string().size(), std::string(".tovira-download-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::lstat(lease->dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a download in progress is the user's alone";
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(dl::Lease::begin(slot, address, folder).error(), "当前网页已有下载正在进行");
    // Another address is refused; the fragment does not count.
    EXPECT_FALSE(slot->start(2, "http://127.0.0.1:9/other.txt", "other.txt"));
    auto payload = slot->start(3, "http://127.0.0.1:9/file.txt#x", "/tmp/a<b>.txt");
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, lease->dir() / "payload");
    EXPECT_FALSE(slot->start(4, "http://127.0.0.1:9/file.txt", "again.txt"));  // one per lease
    EXPECT_TRUE(lease->in_flight());
    std::ofstream(*payload) << "hello";
    slot->end(3, "");
    slot->end(3, "late");  // a second report finds the reply gone
    async::Runtime rt{1, 1, 1};
    auto reported = rt.block_on(lease->receipt().recv());
    ASSERT_TRUE(reported && *reported);
    EXPECT_EQ(**reported, "a_b_.txt");
    EXPECT_FALSE(lease->in_flight());

    // Publishing never replaces: the name is taken, then its first number by a planted link
    // pointing elsewhere; the file goes to the next free number and the link's target stays.
    std::ofstream(folder / "a_b_.txt") << "old";
    std::ofstream(home.path() / "victim") << "untouched";
    ASSERT_EQ(::symlink((home.path() / "victim").c_str(), (folder / "a_b_ (1).txt").c_str()), 0);
    auto saved = lease->publish(**reported, folder);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder / "a_b_ (2).txt");
    EXPECT_EQ(read(*saved), "hello");
    EXPECT_EQ(read(folder / "a_b_.txt"), "old");
    EXPECT_EQ(read(home.path() / "victim"), "untouched");
    Path dir = lease->dir();
    lease = std::unexpected(std::string());  // ends the lease
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_TRUE(dl::Lease::begin(slot, address, folder));  // the slot is free again
  });
}

TEST(BrowserDownload, FailedOrMisplacedReportsAndPayloads) {
  tovira::testing::as_each_user([] {
    tovira::testing::TempHome home;
    Path folder = home.path() / "Downloads";
    auto slot = std::make_shared<dl::Downloads>();
    auto address = *tovira::platform::url::parse("https://example.com/README");
    async::Runtime rt{1, 1, 1};
    {
      auto lease = dl::Lease::begin(slot, address, folder);
      ASSERT_TRUE(lease);
      ASSERT_TRUE(slot->start(7, "https://example.com/README", "README"));
      slot->end(7, "network error");
      auto reported = rt.block_on(lease->receipt().recv());
      ASSERT_TRUE(reported);
      EXPECT_EQ(reported->error(), "浏览器未确认下载成功，请核对后再试");
      // No payload was written; a payload that is a link is not a file to save.
      EXPECT_EQ(lease->publish("README", folder).error(), "未找到已下载的文件");
      ASSERT_EQ(::symlink("/etc/hostname", (lease->dir() / "payload").c_str()), 0);
      EXPECT_EQ(lease->publish("README", folder).error(), "浏览器没有生成可保存的文件");
    }
    auto lease = dl::Lease::begin(slot, address, folder);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(slot->start(8, "https://example.com/README", "README"));
    std::ofstream(lease->dir() / "payload") << "x";
    std::ofstream(folder / "README") << "taken";
    EXPECT_EQ(*lease->publish("README", folder), folder / "README (1)");
    EXPECT_TRUE(dl::receipt_path_matches(std::nullopt, lease->dir() / "payload"));
    EXPECT_FALSE(dl::receipt_path_matches(folder / "elsewhere", lease->dir() / "payload"));
    // A downloads folder the user may not write to prepares nothing (root writes anyway).
    if (::geteuid() != 0) {
      Path shut = home.path() / "Shut";
      std::filesystem::create_directories(shut);
      ASSERT_EQ(::chmod(shut.c_str(), 0500), 0);
      EXPECT_EQ(dl::Lease::begin(std::make_shared<dl::Downloads>(), address, shut).error(), "无法准备临时下载目录");
      EXPECT_TRUE(std::filesystem::is_empty(shut));
      ::chmod(shut.c_str(), 0700);
    }
  });
}

}  // namespace
