// The workspace handle and the read tools on a fixture workspace: a symbolic link to /etc,
// a fake home holding .ssh/id_rsa, a FIFO, a non-UTF-8 file, a 100,000-byte file and a
// node_modules tree; search hits compared with ripgrep over the same tree.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/search_files.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/workspace/places.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tovira::platform::json;
namespace at = tovira_app_server::agent_tools;
namespace texts = tovira_app_server::agent_tools::texts;
using json::Json;

// Missing parents are created first because ofstream does not make them. Binary mode and the
// string's own length keep embedded NULs and bytes such as 0xE9 unchanged, and an existing file is
// replaced in full.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// GoogleTest constructs a new Fixture for each test, so a test may add, remove or rewrite
// workspace files without affecting the next one. HOME is the exception: it belongs to the
// process, so it is saved here and put back on destruction.
class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    // Tests compare directories the tools return with paths built from root_, so root_ must hold
    // no symbolic link. On a system where the temporary directory is itself reached through a
    // link, those comparisons would otherwise fail.
    root_ = fs::canonical(home_.path()) / "home";
    fs::create_directories(root_);
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // afterwards.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", root_.c_str(), 1);
    ws_ = root_ / "project";
    put(root_ / ".ssh" / "id_rsa", "PRIVATE KEY\n");
    put(ws_ / "src" / "main.rs", "fn main() {\n    println!(\"hello\");\n}\n");
    put(ws_ / "src" / "lib.rs", "pub fn add(a: i32) -> i32 { a + 1 }\n// TODO: more\n");
    put(ws_ / "README.md", "# Project\nhello world\nTODO list\n");
    put(ws_ / "docs" / "guide.txt", "Hello again\nhello HELLO\n");
    put(ws_ / ".env", "SECRET_TODO=1\n");
    put(ws_ / ".github" / "ci.yml", "name: TODO\n");
    put(ws_ / "node_modules" / "dep" / "index.js", "// TODO hidden\n");
    put(ws_ / "build" / "out.txt", "TODO in build\n");
    // In UTF-8, 0xE9 starts a three-byte character, and the space after it cannot continue one, so
    // the file is not valid UTF-8. The space also ends the hex escape, which would otherwise take
    // in any hex digits that followed.
    put(ws_ / "latin1.txt", std::string("caf\xe9 TODO\n"));
    put(ws_ / "big.txt", std::string(100000, 'x'));
    fs::create_directory_symlink("/etc", ws_ / "etc");
    ::mkfifo((ws_ / "pipe").c_str(), 0600);
    // The agent directory is a sibling of the fake home, so it lies outside the workspace even in
    // tests that open the home itself as the workspace.
    tools_.workspace = std::make_shared<at::Workspace>(
        at::Workspace::open(ws_.string(), home_.path() / "agent", std::nullopt).value());
  }
  ~Fixture() override {
    if (old_home_.empty())
      unsetenv("HOME");
    else
      setenv("HOME", old_home_.c_str(), 1);
  }
  // Arguments pass through a Json value, which holds one value per key. Tests of repeated keys or
  // escapes therefore hand raw text to execute. The token is shared by the whole test: once
  // cancelled, it stays so for later calls.
  tovira::platform::Result<std::string> exec(const std::string& name, const Json& args) {
    return tools_.execute("c1", name, json::dump(args), token_);
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. A refusal is
  // recorded as a failure and a default Json comes back, so the error value is never dereferenced.
  Json ok(const std::string& name, const Json& args) {
    auto r = exec(name, args);
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r).value() : Json();
  }

  tovira::testing::TempHome home_;
  fs::path root_, ws_;
  std::string old_home_;
  at::Tools tools_;
  tovira::platform::async::CancellationToken token_;
};

TEST_F(Fixture, ListLeavesOutLinksPipesAndSortsByBytes) {
  Json listed = ok("list_dir", Json::object());
  std::vector<std::string> names = listed["entries"].get<std::vector<std::string>>();
  // The order is by byte value: '.' (0x2E), then 'R' (0x52), then lowercase letters from 0x61,
  // which puts README.md ahead of big.txt. Directories carry a trailing slash; the link etc and
  // the FIFO pipe are absent. build and node_modules do appear, although search skips them.
  EXPECT_EQ(names, (std::vector<std::string>{".env", ".github/", "README.md", "big.txt", "build/", "docs/",
                                             "latin1.txt", "node_modules/", "src/"}));
  EXPECT_EQ(listed["truncated"], false);
  // An argument the tool does not know refuses the whole call, even though the path beside it is
  // valid.
  EXPECT_EQ(exec("list_dir", Json::object({{"path", "src"}, {"depth", 1}})).error(), texts::kInvalidList);
  EXPECT_EQ(exec("list_dir", Json::object({{"path", "etc"}})).error(), texts::kDirLink);
}

TEST_F(Fixture, HomeAsWorkspaceNeverListsOrReadsTheKey) {
  // The home is now the workspace, so .ssh lies inside it and being outside the workspace can no
  // longer be the reason for a refusal.
  tools_.workspace = std::make_shared<at::Workspace>(
      at::Workspace::open(root_.string(), home_.path() / "agent", std::nullopt).value());
  Json listed = ok("list_dir", Json::object());
  auto names = listed["entries"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(names.begin(), names.end(), ".ssh/"), 0);
  EXPECT_EQ(exec("read_file", Json::object({{"path", ".ssh/id_rsa"}})).error(), texts::kPlainOnly);
  EXPECT_EQ(exec("read_file", Json::object({{"path", "./.ssh/id_rsa"}})).error(), texts::kPlainOnly);
  EXPECT_EQ(tools_.execute("c1", "read_file", R"({"path":".ssh\u0000/id_rsa"})", token_).error(), texts::kPlainOnly);
  EXPECT_EQ(exec("read_file", Json::object({{"path", (root_ / ".ssh/id_rsa").string()}})).error(), texts::kPlainOnly);
  // The key file does contain PRIVATE, so an empty result shows that the search passes over .ssh
  // without reporting that it did.
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "PRIVATE"}})).value(), "没有命中。");
}

TEST_F(Fixture, CommandDirectoriesFollowNoLinkAndEnterNoProtectedPlace) {
  // With outside access on, absolute and ~ paths beyond the workspace can resolve, which is why
  // "~" yields root_ below. The list given here is what makes ~/.ssh a protected target.
  tools_.external_access = at::Workspace::protections(home_.path() / "agent", std::nullopt, {});
  fs::create_directory_symlink("/etc", root_ / "etc-link");
  struct Case {
    // The choice changes which refusal applies. For the absolute .ssh path, the project workspace
    // gives kProtectedTarget and the home workspace gives kPlainOnly, while the "~/.ssh" spelling
    // gives kProtectedTarget under both.
    bool home_workspace;  // the home directory itself is the workspace
    // No value and a value of blanks alone both mean the workspace root. Other values are not
    // trimmed, so " src" and "src " name directories that do not exist. The case with a NUL passes
    // its length, 7, because the constructor would otherwise stop after "src".
    std::optional<std::string> cwd;
    // The alternative held decides the check: a path means the call must succeed with exactly that
    // directory, a text means it must fail with exactly that error.
    std::variant<fs::path, const char*> expected;  // the directory, or the refusal
  } cases[] = {
      {false, std::nullopt, ws_},
      {false, std::string(" \t "), ws_},
      {false, std::string("src"), ws_ / "src"},
      {false, std::string("~"), root_},
      {false, std::string("etc"), texts::kDirLink},
      {false, (ws_ / "etc").string(), texts::kDirLink},
      {false, std::string(" src"), texts::kDirMissing},
      {false, std::string("src "), texts::kDirMissing},
      {false, std::string("~/.ssh"), texts::kProtectedTarget},
      {false, (root_ / ".ssh").string(), texts::kProtectedTarget},
      {false, std::string("src\x01"), texts::kCannotAccessCommandDir},
      {false, std::string("src\0/..", 7), texts::kCannotAccessCommandDir},
      {true, std::string(".ssh"), texts::kPlainOnly},
      {true, std::string("~/.ssh"), texts::kProtectedTarget},
      {true, (root_ / ".ssh").string(), texts::kPlainOnly},
      {true, std::string("etc-link"), texts::kDirLink},
      {true, std::string("project"), ws_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(none)"));
    tools_.workspace = std::make_shared<at::Workspace>(
        at::Workspace::open((c.home_workspace ? root_ : ws_).string(), home_.path() / "agent", std::nullopt).value());
    auto got = tools_.command_directory(c.cwd);
    if (auto* dir = std::get_if<fs::path>(&c.expected)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *dir);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), std::get<const char*>(c.expected));
    }
  }
}

TEST_F(Fixture, ReadPagesAHundredThousandBytes) {
  Json first = ok("read_file", Json::object({{"path", "big.txt"}}));
  EXPECT_EQ(first["text"].get<std::string>().size(), 65536u);
  // A page ends at 65,536 bytes, which leaves 100,000 - 65,536 = 34,464 for the second call. A
  // null nextByteOffset, not an empty page, marks the end of the file.
  EXPECT_EQ(first["nextByteOffset"], 65536);
  Json second = ok("read_file", Json::object({{"path", "big.txt"}, {"byte_offset", 65536}}));
  EXPECT_EQ(second["text"].get<std::string>().size(), 34464u);
  EXPECT_TRUE(second["nextByteOffset"].is_null());
}

TEST_F(Fixture, ReadRefusesLinksFifosKeysAndBinary) {
  // The link is a directory on the way to the file here, hence kDirLink. When the last component
  // is the link, as with passwd below, the error is kRegularOnly.
  EXPECT_EQ(exec("read_file", Json::object({{"path", "etc/passwd"}})).error(), texts::kDirLink);
  // A plain blocking open of a FIFO for reading waits for a writer, and this test has none, so
  // such an open would hang here instead of failing.
  EXPECT_EQ(exec("read_file", Json::object({{"path", "pipe"}})).error(), texts::kRegularOnly);
  EXPECT_EQ(exec("read_file", Json::object({{"path", "latin1.txt"}})).error(), texts::kNotUtf8Text);
  EXPECT_EQ(exec("read_file", Json::object({{"path", "../.ssh/id_rsa"}})).error(), texts::kPlainOnly);
  EXPECT_EQ(exec("read_file", Json::object({{"path", "/etc/passwd"}})).error(), texts::kOnlyInside);
  fs::create_symlink("/etc/passwd", ws_ / "passwd");
  EXPECT_EQ(exec("read_file", Json::object({{"path", "passwd"}})).error(), texts::kRegularOnly);
  // The length 3 keeps the NUL in the string. A NUL is valid UTF-8, so this file is refused as not
  // plain text, a different error from the one for latin1.txt.
  put(ws_ / "nul.txt", std::string("a\0b", 3));
  EXPECT_EQ(exec("read_file", Json::object({{"path", "nul.txt"}})).error(), texts::kNotPlainText);
}

TEST_F(Fixture, ReadLineWindows) {
  put(ws_ / "lines.txt", "a\nb\nc\nd\ne\n");
  Json cd = ok("read_file", Json::object({{"path", "lines.txt"}, {"offset", 3}, {"limit", 2}}));
  EXPECT_EQ(cd["text"], "c\nd\n");
  EXPECT_EQ(cd["nextByteOffset"], 8);
  // A start beyond the five lines is not an error: the text is empty and there is no next offset.
  Json past = ok("read_file", Json::object({{"path", "lines.txt"}, {"offset", 9}}));
  EXPECT_EQ(past["text"], "");
  EXPECT_TRUE(past["nextByteOffset"].is_null());
  // Zero is out of range for both offset and limit. A line offset and a byte offset exclude each
  // other, even when the byte offset is 0.
  for (Json bad :
       {Json::object({{"path", "lines.txt"}, {"offset", 0}}), Json::object({{"path", "lines.txt"}, {"limit", 0}}),
        Json::object({{"path", "lines.txt"}, {"offset", 2}, {"byte_offset", 0}})})
    EXPECT_EQ(exec("read_file", bad).error(), texts::kOffsetLimit);
  put(ws_ / "han.txt", "中文");
  // The first character takes three bytes, so offset 1 falls inside it and the page would begin
  // with a continuation byte.
  EXPECT_EQ(exec("read_file", Json::object({{"path", "han.txt"}, {"byte_offset", 1}})).error(), texts::kNotUtf8Text);
  // A character straddling the 64 KiB cut is left for the next page.
  put(ws_ / "cut.txt", std::string(65535, 'a') + "中");
  // The file has 65,535 + 3 = 65,538 bytes. A cut at 65,536 would keep one byte of the last
  // character, so the page stops at 65,535 and the next one starts with the whole character.
  Json cut = ok("read_file", Json::object({{"path", "cut.txt"}}));
  EXPECT_EQ(cut["text"].get<std::string>().size(), 65535u);
  EXPECT_EQ(cut["nextByteOffset"], 65535);
}

TEST_F(Fixture, UnknownTypeEntriesStillListThroughAStatThatFollowsNoLink) {
  auto& w = *tools_.workspace;
  auto dir = w.open_dir("src");
  ASSERT_TRUE(dir);
  // Some file systems report DT_UNKNOWN for directory entries, so the type must come from a stat
  // relative to the open directory. For the link etc below, that stat must see the link and not
  // the directory it points to, hence no entry.
  auto e = w.entry("src", dir->get(), "main.rs", DT_UNKNOWN);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->directory);
  EXPECT_EQ(e->path, "src/main.rs");
  auto root = w.open_dir("");
  EXPECT_FALSE(w.entry("", root->get(), "etc", DT_UNKNOWN));
}

TEST(Under, ComparesComponents) {
  EXPECT_TRUE(at::under("/home/u/.ssh/id_rsa", "/home/u/.ssh"));
  EXPECT_TRUE(at::under("/home/u/.ssh", "/home/u/.ssh"));
  // A comparison of plain string prefixes would accept this path, since ".sshkeys" begins with
  // ".ssh". Whole components must match; empty and "." components, as in the next check, do not
  // count.
  EXPECT_FALSE(at::under("/home/u/.sshkeys", "/home/u/.ssh"));
  EXPECT_TRUE(at::under("/home//u/./.ssh/x", "/home/u/.ssh"));
  EXPECT_EQ(at::line_end("a\nb\nc", 2), 4u);
  EXPECT_FALSE(at::line_end("a\nb\nc", 3));
}

// Search hits, as "path:line", from our tool and from ripgrep run with the same skipped
// directories over the same tree.
std::set<std::string> hits_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    // Lines without two colons, such as the no-hits message, are dropped. If the first colon is
    // missing, first + 1 wraps to 0 and the second search starts over, which does no harm because
    // first is tested as well. Paths must not contain a colon themselves.
    if (first == std::string::npos || second == std::string::npos) continue;
    out.insert(line.substr(0, second));
  }
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST_F(Fixture, SearchHitsEqualRipgrep) {
  if (std::system("command -v rg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ripgrep is not installed";
  // ripgrep searches non-UTF-8 text, which the tool skips; and the tool counts the empty
  // piece after a final line feed as a line, so an empty pattern is left out here.
  fs::remove(ws_ / "latin1.txt");
  struct Case {
    std::string pattern, glob;
  };
  std::vector<Case> cases = {{"TODO", ""},       {"hello", ""},          {"^fn", ""},         {"(?i)hello", ""},
                             {"TODO", "*.rs"},   {"TODO", "*.{md,yml}"}, {"h.llo", "*.txt"},  {".", "*.rs"},
                             {"\\d+", ""},       {"TODO", "**/*.rs"},    {"TODO", "[.]env"},  {"world$", "README*"},
                             {"(?-m)^TODO", ""}, {"(?i-m)^HELLO", ""},   {"(?-m:list$)", ""}, {"(?s-m)^h.llo", ""}};
  for (const auto& c : cases) {
    // The limit is far above the number of matching lines in the fixture, so a capped result
    // cannot pass for a difference from ripgrep.
    Json args = Json::object({{"pattern", c.pattern}, {"max_results", 1000}});
    if (!c.glob.empty()) args["glob"] = c.glob;
    auto ours = exec("search_files", args);
    ASSERT_TRUE(ours) << ours.error();
    std::string cmd = "cd " + shell_quote(ws_.string()) +
                      " && rg --no-heading --line-number --no-config --hidden --no-ignore --color never";
    // --hidden and --no-ignore make ripgrep enter everything, and these globs then take out the
    // directories by name. The list has to match the directories the tool skips, or the two hit
    // sets differ.
    for (const char* d : {".git", "dist", "build", ".venv", "vendor", "__pycache__", "node_modules"})
      cmd += std::string(" -g '!") + d + "/'";
    if (!c.glob.empty()) cmd += " -g " + shell_quote(c.glob);
    // ripgrep prefixes paths with "./" because it is given "." to search; sed removes that so both
    // sides name files alike.
    cmd += " -e " + shell_quote(c.pattern) + " . 2>/dev/null | sed 's|^\\./||'";
    std::string theirs = tovira::testing::run_command(cmd);
    EXPECT_EQ(hits_of(*ours), hits_of(theirs)) << c.pattern << " glob " << c.glob;
  }
}

// Files are ruled out by a pass over the whole text only when that can never drop a line
// the line-by-line search reports: anchors at the ends of the text, or flags that make ^
// and $ mean them, see the whole text differently from one line.
TEST_F(Fixture, WholeTextShortcutNeverDropsALineMatch) {
  // The line foo is second on purpose. Without multi-line mode, ^ matches only before x when the
  // whole text is searched, yet it matches when foo is tested as a line of its own.
  put(ws_ / "two" / "f.txt", "x\nfoo\n");
  for (const char* pattern : {"(?-m)^foo", "(?i-m)^FOO", "(?-m:^foo$)", "(?s-m)^foo$", "(?-sm)foo$", "(?U-m)^f.*o$",
                              "\\Afoo", "foo\\z", "\\Afoo\\z", "^foo$", "(?m)^foo$"}) {
    auto out = exec("search_files", Json::object({{"pattern", pattern}, {"path", "two"}}));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "f.txt:2: foo") << pattern;
  }
  // Turning m off anywhere, for the rest of a pattern or for one group, rules the shortcut out.
  // The i and s flags do not, and "-m" outside a flag group, as in the last check, is ordinary
  // text.
  EXPECT_FALSE(at::search_files::prefilter_safe("a(?-m)b"));
  EXPECT_FALSE(at::search_files::prefilter_safe("(?is-m:x)"));
  EXPECT_TRUE(at::search_files::prefilter_safe("(?i)foo(?s:.)"));
  EXPECT_TRUE(at::search_files::prefilter_safe("(?:a|b)-m"));
}

// A NUL in a path is refused before any check or open: the system calls would end the name
// there, so ".ssh\0/id_rsa" would be checked as one name and opened as another.
TEST_F(Fixture, PathsHoldingANulAreRefusedByEveryTool) {
  auto raw = [&](const std::string& name, const std::string& args) { return tools_.execute("c", name, args, token_); };
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"list_dir", R"({"path":"src\u0000/x"})", texts::kPlainOnly},
      {"list_dir", R"({"path":"src\u0000"})", texts::kPlainOnly},
      {"read_file", R"({"path":"README.md\u0000.txt"})", texts::kPlainOnly},
      {"read_file", R"({"path":"src\u0000/main.rs"})", texts::kPlainOnly},
      {"search_files", R"({"pattern":"fn","path":"src\u0000/main.rs"})", texts::kPlainOnly},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.tool, c.args).error(), c.error) << c.tool << " " << c.args;
  EXPECT_EQ(tools_.view_image(R"({"path":"src\u0000/a.png"})").error(), "图片路径无效");

  auto& w = *tools_.workspace;
  // The length 12 is 4 for .git, 1 for the NUL and 7 for /config; without it the string would be
  // just ".git". The functions below refuse the same kind of path, each with its own error.
  std::string nul_git(".git\0/config", 12);
  EXPECT_EQ(w.relative(nul_git).error(), texts::kPlainOnly);
  EXPECT_EQ(w.file_path(nul_git).error(), texts::kOutsideWorkspace);
  EXPECT_EQ(w.open_binary_file(std::string("README.md\0", 10)).error(), texts::kOutsideWorkspace);
  EXPECT_EQ(w.open_dir(at::Path(std::string("src\0", 4))).error(), texts::kDirLink);
  // README.md exists, so a check that stopped at the NUL would find a regular file and answer
  // true.
  EXPECT_FALSE(w.output_is_file(std::string("README.md\0x", 11)));
  EXPECT_TRUE(at::runs_code_later(ws_ / nul_git));
  // The writers say it in their own words: such a path holds a NUL.
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":".git\u0000/config","content":"x"})").error(),
            texts::kPathHasNul);
  EXPECT_EQ(at::write::snapshot_bytes(w, nul_git).error(), texts::kPlainOnly);
  EXPECT_EQ(at::write::replace_bytes(w, nul_git, std::nullopt, "x", 0644, {}).error(), texts::kPathHasNul);
  EXPECT_EQ(at::write::save_binary_output(w, nul_git, "x", {}).error(), texts::kPathHasNul);
  // The fixture makes .github but no .git, so a .git here would mean that one of the writers above
  // had used the name up to the NUL.
  EXPECT_FALSE(fs::exists(ws_ / ".git"));

  EXPECT_FALSE(at::Workspace::open(ws_.string() + std::string("\0/..", 4), home_.path() / "agent", std::nullopt));
  EXPECT_FALSE(at::canonical_path(ws_ / std::string("src\0", 4)));
  std::string etc_nul("/etc\0/passwd", 12);
  EXPECT_EQ(at::Workspace::external_read(etc_nul, {}).error(), texts::kBadFilePath);
  EXPECT_EQ(at::Workspace::external_target(ws_.parent_path() / std::string("x\0/y", 4), {}).error(),
            texts::kExternalFullPath);
  EXPECT_EQ(at::open_canonical_dir(std::string("/tmp\0/x", 7)).error(), texts::kInvalidDir);
  // Outside access is on with nothing listed as protected, so the refusals that follow come from
  // the NUL and not from a protected place.
  tools_.external_access = std::vector<at::Path>{};
  EXPECT_EQ(raw("read_file", R"({"path":"/etc\u0000/passwd"})").error(), texts::kBadFilePath);
  EXPECT_EQ(raw("read_file", R"({"path":"~/.ssh\u0000/id_rsa"})").error(), texts::kBadFilePath);
  EXPECT_EQ(tools_.external_write(R"({"path":"/tmp\u0000/x","content":"x"})").error(), texts::kExternalFullPath);
}

// A key given twice is refused, never read as one of its values.
TEST_F(Fixture, RepeatedArgumentKeysAreRefusedByEveryFileTool) {
  auto raw = [&](const std::string& name, const std::string& args) { return tools_.execute("c", name, args, token_); };
  EXPECT_EQ(raw("list_dir", R"({"path":"src","path":"docs"})").error(), texts::kInvalidList);
  EXPECT_EQ(raw("read_file", R"({"path":"README.md","path":"src/main.rs"})").error(), texts::kInvalidRead);
  EXPECT_EQ(raw("read_file", R"({"path":"README.md","limit":1,"limit":2})").error(), texts::kInvalidRead);
  EXPECT_EQ(raw("search_files", R"({"pattern":"a","pattern":"b"})").error(), texts::kInvalidSearch);
  EXPECT_EQ(raw("search_files", R"({"pattern":"a","glob":"*.rs","glob":"*.md"})").error(), texts::kInvalidSearch);
  EXPECT_EQ(raw("read_office", R"({"path":"a.docx","path":"b.docx"})").error(), texts::kInvalidOffice);
  EXPECT_EQ(raw("read_file", R"(["README.md")").error(), texts::kNotObject);
  tools_.attachments = std::make_pair(home_.path() / "attachments", std::string("s1"));
  EXPECT_EQ(raw("read_attachment", R"({"attachmentId":"a","attachmentId":"b"})").error(),
            "duplicate field `attachmentId`");
  EXPECT_EQ(tools_.view_image(R"({"path":"a.png","path":"b.png"})").error(), "无效的看图参数");
  auto& w = *tools_.workspace;
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":"a.txt","content":"x","path":"b.txt"})").error(),
            texts::kInvalidWrite);
  EXPECT_EQ(
      at::write::plan_write(w, "edit_file", R"({"path":"README.md","old_text":"a","new_text":"b","new_text":"c"})")
          .error(),
      texts::kInvalidEdit);
  // With outside access the outside check reads the path first: it may not pick another
  // value than the one the plan is made of.
  tools_.external_access = std::vector<at::Path>{};
  // The second path is spliced into the JSON text without escaping, so root_ must hold no quote or
  // backslash. The first path lies inside the workspace and the second outside it.
  std::string two_paths = R"({"path":"a.txt","content":"x","path":")" + (root_ / "elsewhere.txt").string() + R"("})";
  EXPECT_EQ(tools_.external_write(two_paths).error(), texts::kInvalidWrite);
}

TEST_F(Fixture, SearchOrderLimitsAndErrors) {
  std::string all = exec("search_files", Json::object({{"pattern", "TODO"}})).value();
  EXPECT_EQ(all,
            ".env:1: SECRET_TODO=1\n.github/ci.yml:1: name: TODO\nREADME.md:3: TODO list\nsrc/lib.rs:2: // TODO: more");
  // Hits are named relative to the directory searched, not to the workspace; when path is a single
  // file, as in the next check, only its name remains.
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "fn"}, {"path", "src"}})).value(),
            "lib.rs:1: pub fn add(a: i32) -> i32 { a + 1 }\nmain.rs:1: fn main() {");
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "fn main"}, {"path", "src/main.rs"}})).value(),
            "main.rs:1: fn main() {");
  // A limit of 0 acts as 1: one hit is returned, followed by the notice that the limit was
  // reached.
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "TODO"}, {"max_results", 0}})).value(),
            ".env:1: SECRET_TODO=1\n搜索已达到上限，请缩小目录或文件名范围。");
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "nothing-here"}})).value(), "没有命中。");
  // Only the opening of the message is compared, so the test does not depend on how the error
  // detail after it is worded.
  EXPECT_TRUE(exec("search_files", Json::object({{"pattern", "("}})).error().message.starts_with("正则表达式无效："));
  EXPECT_TRUE(
      exec("search_files", Json::object({{"pattern", "(a)\\1"}})).error().message.starts_with("正则表达式无效："));
  EXPECT_TRUE(exec("search_files", Json::object({{"pattern", "a"}, {"glob", "[ab"}}))
                  .error()
                  .message.starts_with("文件名通配符无效："));
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", std::string(4097, 'a')}})).error(), "搜索表达式过长");
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "a"}, {"extra", 1}})).error(), texts::kInvalidSearch);
  // lib.rs does contain an "a", so it is the glob that finds nothing: one with a directory part
  // does not select src/lib.rs, while "*.rs" alone does.
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "a"}, {"glob", "src/*.rs"}})).value(), "没有命中。");
  // Cancelling comes last because every later exec in this test would use the same cancelled
  // token. The pattern has hits, yet the call returns an error and not a partial list.
  token_.cancel();
  EXPECT_EQ(exec("search_files", Json::object({{"pattern", "TODO"}})).error(), "文件搜索已停止");
}

TEST_F(Fixture, SearchLongLinesAndFileCaps) {
  put(ws_ / "long" / "a.txt", std::string(400, 'q') + "\n" + std::string(300, 'r') + "\n");
  std::string out = exec("search_files", Json::object({{"pattern", "q|r"}, {"path", "long"}})).value();
  // The 400-character line is cut to 300 and gets an ellipsis, while a line of exactly 300 is
  // shown whole and without one.
  EXPECT_EQ(out, "a.txt:1: " + std::string(300, 'q') + "…\na.txt:2: " + std::string(300, 'r'));
  // With its line feed this file is exactly 262,144 bytes and is searched. over.txt is one byte
  // longer and is left out, with no hit and no error.
  put(ws_ / "caps" / "fit.txt", std::string(262143, 'z') + "\n");
  put(ws_ / "caps" / "over.txt", std::string(262144, 'z') + "\n");
  EXPECT_EQ(hits_of(exec("search_files", Json::object({{"pattern", "^z"}, {"path", "caps"}})).value()),
            std::set<std::string>{"fit.txt:1"});
}

// Planning, then a change by another process, then applying: refused, file kept.
TEST_F(Fixture, ReplaceRefusesAChangeMadeAfterPlanning) {
  auto& w = *tools_.workspace;
  put(ws_ / "p.txt", "one\n");
  auto plan = at::write::plan_write(w, "write_file", R"({"path":"p.txt","content":"two\n"})");
  ASSERT_TRUE(plan);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // has to happen before _exit, which runs no destructors and also keeps the child from
    // continuing with the test run.
    std::ofstream(ws_ / "p.txt") << "other\n";
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // plan->before still holds "one\n" while the file now holds "other\n", and that mismatch is what
  // gets the replacement refused.
  auto r = at::write::replace_bytes(w, plan->path, plan->before, plan->after, plan->mode, {});
  EXPECT_EQ(r.error(), texts::kChangedMeanwhile);
  std::ifstream in(ws_ / "p.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "other\n");
}

// The replacement temporaries still in `dir` after waiting up to five seconds for them to go.
std::vector<std::string> temporaries_after_settling(const fs::path& dir) {
  std::vector<std::string> seen;
  // 500 looks with 10 ms between them make the five seconds. The list is cleared on every look, so
  // the result shows only what the last one saw.
  for (int i = 0; i < 500; ++i) {
    seen.clear();
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tovira-write-")) seen.push_back(e.path().filename());
    if (seen.empty()) break;
    ::usleep(10000);
  }
  return seen;
}

TEST_F(Fixture, KilledWriterLeavesNoTemporaryAndTheOldFile) {
  auto& w = *tools_.workspace;
  put(ws_ / "k.txt", "old\n");
  // Four MiB make each write long enough for the kill to have a fair chance of landing in the
  // middle of it.
  std::string content(4194304, 'n');
  // The delay before the kill grows by 7 ms a round, from 20 ms to 48 ms, so that the rounds
  // interrupt the writer at different points.
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) {
        auto snap = at::write::snapshot_bytes(w, "k.txt");
        // A failed snapshot and a missing file both become nullopt. Otherwise the bytes just read
        // are the expected ones, and the child switches between the short and the long text until
        // it is killed.
        auto expected = snap && *snap ? std::optional<std::string>((*snap)->bytes) : std::nullopt;
        (void)at::write::replace_bytes(w, "k.txt", expected, expected && *expected == content ? "old\n" : content, 0644,
                                       {});
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A writer killed while its publication runs leaves that step to its helper, which
    // ends on its own within moments; nothing may remain after it.
    EXPECT_EQ(temporaries_after_settling(ws_), std::vector<std::string>{});
    std::ifstream in(ws_ / "k.txt", std::ios::binary);
    std::string now(std::istreambuf_iterator<char>(in), {});
    // Only a complete old or a complete new text is allowed; any other length means a partly
    // written file became visible. The size is printed on failure because the text may be four MiB
    // long.
    EXPECT_TRUE(now == "old\n" || now == content) << now.size();
  }
}

// Temporaries of writers that are gone (killed together with their helper, or by a crash)
// are swept by the next replacement in their directory; one a live writer marks is kept.
TEST_F(Fixture, LeftoverTemporariesOfGoneWritersAreSwept) {
  auto& w = *tools_.workspace;
  std::string dead = ".tovira-write-0123456789abcdef0123456789abcdef.tmp";
  std::string live = ".tovira-write-fedcba9876543210fedcba9876543210.tmp";
  put(ws_ / "src" / dead, "half");
  put(ws_ / "src" / live, "busy");
  // The mark is set through this descriptor, so it must stay open during the first replacement.
  // Once it is closed, the same file counts as left over and the second replacement removes it.
  int held = ::open((ws_ / "src" / live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(tovira::platform::fs::mark_writer(held));
  // An expected value of nullopt says that the file must not exist yet. The second replacement has
  // to pass the bytes of the snapshot instead.
  ASSERT_TRUE(at::write::replace_bytes(w, "src/new.txt", std::nullopt, "n\n", 0644, {}));
  EXPECT_FALSE(fs::exists(ws_ / "src" / dead));
  EXPECT_TRUE(fs::exists(ws_ / "src" / live));
  ::close(held);
  auto snap = at::write::snapshot_bytes(w, "src/new.txt").value();
  ASSERT_TRUE(at::write::replace_bytes(w, "src/new.txt", snap->bytes, "m\n", 0644, {}));
  EXPECT_FALSE(fs::exists(ws_ / "src" / live));
  EXPECT_TRUE(fs::exists(ws_ / "src" / "main.rs"));
}

TEST_F(Fixture, WritePlanEdgeCases) {
  auto& w = *tools_.workspace;
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":".","content":""})").error(), texts::kNeedFilePath);
  EXPECT_EQ(at::write::plan_write(w, "Write_file", R"({"path":"a","content":""})").error(), texts::kUnknownWriteTool);
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":"a","content":"","x":1})").error(), texts::kInvalidWrite);
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":"latin1.txt","content":"x"})").error(),
            texts::kNotUtf8Original);
  EXPECT_EQ(at::write::plan_write(w, "write_file", R"({"path":"etc/x","content":"x"})").error(), texts::kParentLink);
  // Arguments may also come as an array in the order path, content. Planning succeeds though
  // new/dir does not exist; before is empty for a new file and the mode is 0644.
  auto fresh = at::write::plan_write(w, "write_file", R"(["new/dir/f.txt","hi"])");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->before);
  EXPECT_EQ(fresh->mode, 0644u);
  std::string nul = R"({"path":"a","content":"a\u0000b"})";
  EXPECT_EQ(at::write::plan_write(w, "write_file", nul).error(), texts::kBadText);
}

}  // namespace

#include "agent_server/agent_tools/office.hpp"

namespace {

TEST_F(Fixture, OfficeCallsGoThroughTheSeamOrAreUnavailable) {
  namespace office = tovira_app_server::agent_tools::office;
  // The seam is shared by the whole process, so it is emptied first to test the unavailable case
  // and emptied again at the end for the tests that follow.
  office::install(office::Seam{});
  auto& w = *tools_.workspace;
  EXPECT_EQ(at::write::plan_write(w, "write_docx", R"({"path":"a.docx","content":"x"})").error(),
            texts::kOfficeUnavailable);
  // Two bytes are enough in place of a real document, because the functions installed below only
  // echo what they are given.
  put(ws_ / "r.docx", "PK");
  EXPECT_EQ(exec("read_office", Json::object({{"path", "r.docx"}})).error(), texts::kOfficeUnavailable);
  office::Seam seam;
  seam.target = [](std::string_view, std::string_view args) -> std::expected<std::string, std::string> {
    return json::parse(args).value()["path"].get<std::string>();
  };
  // The result joins the tool name with the file's earlier bytes, or "new" if there are none. A
  // plan->after of "write_docx:PK" therefore proves that the bytes on disk reached the renderer.
  seam.render = [](std::string_view tool, std::string_view, const std::optional<std::string>& before,
                   const std::function<bool()>&) -> std::expected<std::string, std::string> {
    return std::string(tool) + ":" + before.value_or("new");
  };
  // The size of 2 in the answer shows that the tool read the file itself and passed on its bytes,
  // not only its path.
  seam.read = [](const std::string& bytes, const Json& request) -> std::expected<Json, std::string> {
    return Json::object({{"path", request["path"]}, {"size", bytes.size()}});
  };
  office::install(seam);
  auto plan = at::write::plan_write(w, "write_docx", R"({"path":"r.docx","content":"x"})");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->binary);
  EXPECT_EQ(plan->before, "PK");
  EXPECT_EQ(plan->after, "write_docx:PK");
  EXPECT_EQ(exec("read_office", Json::object({{"path", "r.docx"}})).value(), R"({"path":"r.docx","size":2})");
  office::install(office::Seam{});
}

}  // namespace
