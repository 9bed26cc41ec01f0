// Finding and opening a Chromium-family browser for the extension installation help, with
// a stand-in browser installed as a per-user Flatpak export under a temporary home.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop/browser_install/browser_install.hpp"
#include "desktop/browser_install/texts.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace bi = tovira_desktop::browser_install;
using tovira::testing::TempHome;
namespace fs = std::filesystem;

bool system_has(std::string_view id) { return bi::executable(id, std::nullopt).has_value(); }

TEST(BrowserInstall, FindsPerUserFlatpakExportsAndOpensTheExtensionsPage) {
  if (system_has("brave")) GTEST_SKIP() << "a Brave browser is installed system-wide";
  TempHome home;
  fs::path exports = home.path() / ".local/share/flatpak/exports/bin";
  fs::create_directories(exports);
  fs::path browser = exports / "com.brave.Browser";

  // A directory, and a file without execute bits, do not count.
  fs::create_directory(browser);
  EXPECT_FALSE(bi::executable("brave", home.path()));
  fs::remove(browser);
  fs::path seen = home.path() / "args.txt";
  fs::path real = home.path() / "brave-real";
  std::ofstream(real) << "#!/bin/sh\necho \"$@\" > '" << seen.string() << ".tmp' && mv '" << seen.string() << ".tmp' '"
                      << seen.string() << "'\n";
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, browser);
  EXPECT_FALSE(bi::executable("brave", home.path()));
  // A link to an executable does.
  fs::permissions(real, fs::perms::owner_all);
  ASSERT_EQ(bi::executable("brave", home.path()), browser);

  auto listed = bi::installed(home.path());
  bool found = false;
  for (const auto& entry : listed)
    if (entry["id"] == "brave") {
      found = true;
      EXPECT_EQ(entry.dump(), R"({"id":"brave","name":"Brave","isDefault":false,"fromStore":false})");
    }
  EXPECT_TRUE(found);

  ASSERT_TRUE(bi::open_extensions("brave", home.path()));
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(seen);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "brave://extensions");
}

TEST(BrowserInstall, UnknownAndMissingBrowsers) {
  TempHome home;
  EXPECT_EQ(bi::open_extensions("Chrome", home.path()).error(), bi::texts::kUnsupported);
  EXPECT_EQ(bi::open_extensions("", home.path()).error(), bi::texts::kUnsupported);
  // "arc" is in the table but never found on this platform.
  EXPECT_EQ(bi::open_extensions("arc", home.path()).error(), bi::texts::kNotFound);
  for (const auto& entry : bi::installed(home.path())) EXPECT_NE(entry["id"], "arc");
  ASSERT_EQ(bi::browsers().size(), 5u);
  EXPECT_EQ(bi::browsers()[0].extensions_page, "edge://extensions");
}

}  // namespace
