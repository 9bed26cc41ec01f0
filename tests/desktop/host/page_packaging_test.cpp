// How the page gets into the executable: the build installs the page's npm packages from the
// lockfile when they are missing, packaging refuses a tree whose page was not built, and the
// executable this build made serves the built page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/shell/shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace stdfs = std::filesystem;
using tovira::testing::run_command;
using tovira::testing::TempHome;

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using tovira::testing::write;

// The script's output with every run of white space made one space: CMake wraps the lines of
// its error messages.
std::string run_script(const std::string& defines, const char* script, int* status) {
  std::string said =
      run_command("cmake " + defines + " -P " + quoted(stdfs::path(TOVIRA_SOURCE_DIR) / script) + " 2>&1", status);
  std::string flat;
  for (char c : said) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space)
      flat += c;
    else if (flat.empty() || flat.back() != ' ')
      flat += ' ';
  }
  return flat;
}

TEST(PagePackaging, TheExecutableServesTheBuiltPage) {
  const auto& assets = tovira_desktop::shell::packaged_assets();
  auto find = [&](std::string_view path) -> const tovira_desktop::shell::Asset* {
    for (const auto& a : assets)
      if (a.path == path) return &a;
    return nullptr;
  };
  for (const char* name : {"index.html", "main.js", "main.css", "overlay.html", "overlay.js", "overlay.css"})
    EXPECT_TRUE(find(name)) << name;
  const auto* index = find("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("main.js"), std::string_view::npos);
  // Never the benches' bare bridge console in its place.
  EXPECT_NE(index->bytes, slurp(stdfs::path(TOVIRA_SOURCE_DIR) / "desktop" / "fallback_page" / "index.html"));
  EXPECT_FALSE(find("page.js"));
}

// Every module a packaged script names ("./x.js", relative to its own folder) is packaged too:
// the first view's code and the chunks it loads after it (the Markdown renderer, the charts).
TEST(PagePackaging, EveryModuleThePageImportsIsPackaged) {
  const auto& assets = tovira_desktop::shell::packaged_assets();
  auto find = [&](std::string_view path) -> const tovira_desktop::shell::Asset* {
    for (const auto& a : assets)
      if (a.path == path) return &a;
    return nullptr;
  };
  std::vector<std::string> pending = {"main.js", "overlay.js"}, seen;
  while (!pending.empty()) {
    std::string path = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    const auto* asset = find(path);
    ASSERT_TRUE(asset) << path << " is imported but not packaged";
    EXPECT_TRUE(asset->mime.starts_with("text/javascript")) << path;
    std::string folder = path.substr(0, path.rfind('/') + 1);
    std::string_view bytes = asset->bytes;
    for (std::size_t at = bytes.find("\"./"); at != std::string_view::npos; at = bytes.find("\"./", at + 1)) {
      std::size_t end = bytes.find('"', at + 1);
      if (end == std::string_view::npos) break;
      std::string_view name = bytes.substr(at + 3, end - at - 3);
      if (name.ends_with(".js") && name.find_first_of(" \n") == std::string_view::npos)
        pending.push_back(folder + std::string(name));
    }
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& p) { return p.starts_with("chunks/"); }))
      << "main.js names no chunk";
}

TEST(PagePackaging, PackagingRefusesATreeWithoutTheBuiltPage) {
  TempHome home;
  stdfs::path dist = home.path() / "dist";
  stdfs::create_directories(dist);
  stdfs::path out = home.path() / "assets.cpp";
  std::string defines = "-DUI_DIST=" + quoted(dist) + " -DOUT=" + quoted(out);
  int status = 0;
  std::string said = run_script(defines, "desktop/embed_assets.cmake", &status);
  EXPECT_NE(status, 0) << said;
  EXPECT_NE(said.find("the page is not built"), std::string::npos) << said;
  EXPECT_FALSE(stdfs::exists(out));

  write(dist / "index.html", "<script src=\"./main.js\"></script>");
  write(dist / "main.js", "1;");
  said = run_script(defines, "desktop/embed_assets.cmake", &status);
  ASSERT_EQ(status, 0) << said;
  std::string table = slurp(out);
  EXPECT_NE(table.find("{\"index.html\", \"text/html; charset=utf-8\""), std::string::npos) << table;
  EXPECT_NE(table.find("{\"main.js\", \"text/javascript; charset=utf-8\""), std::string::npos) << table;
}

// A stand-in for npm that does what `npm ci` leaves behind (node_modules with its hidden
// lockfile) and records each call; it fails, or exits 0 without installing, on request.
struct FakeNpm {
  TempHome home;
  stdfs::path ui = home.path() / "ui";
  stdfs::path npm = home.path() / "npm";
  stdfs::path log = home.path() / "npm.log";
  stdfs::path stamp = home.path() / "build" / "npm-packages.stamp";
  FakeNpm() {
    write(ui / "package-lock.json", "{}");
    write(npm,
          "#!/bin/sh\n"
          "echo \"$(pwd) $*\" >> " +
              quoted(log) +
              "\n"
              "[ -e " +
              quoted(home.path() / "fail") +
              " ] && { echo 'npm error network' >&2; exit 1; }\n"
              "[ -e " +
              quoted(home.path() / "install-nothing") +
              " ] && exit 0\n"
              "rm -rf node_modules && mkdir node_modules && echo '{}' > node_modules/.package-lock.json\n");
    stdfs::permissions(npm, stdfs::perms::owner_all);
  }
  std::string run(int* status) {
    std::string defines = "-DNPM=" + quoted(npm) + " -DUI=" + quoted(ui) + " -DSTAMP=" + quoted(stamp);
    stdfs::create_directories(stamp.parent_path());
    return run_script(defines, "ui/npm_ci.cmake", status);
  }
  int calls() const {
    std::string text = slurp(log);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST(PagePackaging, NpmPackagesAreInstalledFromTheLockfileOnlyWhenMissingOrStale) {
  FakeNpm npm;
  int status = 0;
  std::string said = npm.run(&status);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(slurp(npm.log), npm.ui.string() + " ci --no-audit --no-fund\n");
  EXPECT_TRUE(stdfs::exists(npm.stamp));

  // Installed and newer than the lockfile: nothing to do, and the stamp is still touched.
  stdfs::remove(npm.stamp);
  said = npm.run(&status);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(npm.calls(), 1);
  EXPECT_TRUE(stdfs::exists(npm.stamp));

  // A lockfile changed after the install: installed again.
  stdfs::last_write_time(
      npm.ui / "package-lock.json",
      stdfs::last_write_time(npm.ui / "node_modules" / ".package-lock.json") + std::chrono::hours(1));
  said = npm.run(&status);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(npm.calls(), 2);

  // npm failing, or leaving nothing installed, fails the build with a text that says why.
  for (const char* trouble : {"fail", "install-nothing"}) {
    SCOPED_TRACE(trouble);
    stdfs::remove_all(npm.ui / "node_modules");
    stdfs::remove(npm.stamp);
    write(npm.home.path() / trouble, "");
    said = npm.run(&status);
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("the page cannot be built"), std::string::npos) << said;
    EXPECT_FALSE(stdfs::exists(npm.stamp));
    stdfs::remove(npm.home.path() / trouble);
  }
}

}  // namespace
