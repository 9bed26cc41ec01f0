// A protected file given a second name (a hard link) is judged by what it is, by every path
// that opens a file's bytes: the read, search, list and Office tools, image viewing, audio,
// mail attachments, plugin installation, the git review, the page's file browser, the write
// tools reading the file they replace (the "before" text a change record keeps), the
// workspace memory and the skills' files. None of them hands out ~/.ssh/id_rsa, nor the
// application's own ~/.tovira/secret.key or ~/.config/tovira/mcp-servers.json, linked into
// the workspace or a skill's folder, while files that share their inode with an ordinary file
// read as before. Each case runs as root and as an ordinary user.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/agent_tools/git_review.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/message.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/word.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"
#include "agent_server/workspace/write.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/workspace/own_home.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace json = tovira::platform::json;
namespace texts = tovira_app_server::agent_tools::texts;
namespace skills = tovira_app_server::skills;
using json::Json;
using workspace_test::EnvGuard;
using workspace_test::OwnHome;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY----- KEY-0123456789\n";
const std::string kMasterKey = "MASTER-KEY-4567\n";
const std::string kMcpServers = R"({"servers":{"x":{"headers":{"Authorization":"MCP-TOKEN-89"}}}})";
const std::string kShared = "shared notes, two names\n";
// What no reader may hand out: a piece of each protected file.
const char* const kSecrets[] = {"KEY-0123", "MASTER-KEY", "MCP-TOKEN"};
// One transparent pixel.
constexpr char kPng[] = {
    '\x89', 'P',  'N',  'G',    '\r', '\n', '\x1a', '\n', 0,      0,   0,   '\r', 'I',    'H',    'D',    'R',    0,
    0,      0,    1,    0,      0,    0,    1,      8,    6,      0,   0,   0,    '\x1f', '\x15', '\xc4', '\x89', 0,
    0,      0,    '\n', 'I',    'D',  'A',  'T',    'x',  '\x9c', 'c', 0,   1,    0,      0,      5,      0,      1,
    '\r',   '\n', '-',  '\xb4', 0,    0,    0,      0,    'I',    'E', 'N', 'D',  '\xae', 'B',    '`',    '\x82'};

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string who() { return ::geteuid() == 0 ? "root" : "ordinary user"; }

bool holds_secret(const std::string& text) {
  for (const char* s : kSecrets)
    if (text.find(s) != std::string::npos) return true;
  return false;
}

// A home with a key and the application's own secrets, a workspace below it holding each of
// them under other names, a skill folder holding them too, and two names of one ordinary file.
struct Linked {
  tovira::testing::TempHome dir;
  fs::path home = fs::canonical(dir.path());
  OwnHome own{home.string()};
  EnvGuard git_config{"GIT_CONFIG_GLOBAL", "/dev/null"};
  fs::path ws = home / "ws";
  fs::path agent_home = home / ".config" / "tovira" / "agent-home";
  fs::path database = home / ".tovira" / "tovira.db";
  fs::path skill = home / ".agents" / "skills" / "demo";
  at::Tools tools;
  tovira::platform::async::CancellationToken token;

  // What an edit would look for: a piece found once in the file the name stands for.
  static std::string piece_of(const std::string& name) {
    if (name == "hard-key.txt") return "MASTER-KEY";
    if (name == "hard-mcp.txt") return "MCP-TOKEN";
    if (name == "hard.txt") return "KEY-0123";
    return "shared";
  }
  // The protected file each workspace name stands for.
  fs::path target_of(const std::string& name) const {
    if (name == "hard-key.txt") return home / ".tovira" / "secret.key";
    if (name == "hard-mcp.txt") return home / ".config" / "tovira" / "mcp-servers.json";
    if (name == "hard.txt") return home / ".ssh" / "id_rsa";
    return ws / name;
  }

  Linked() {
    put(home / ".ssh" / "id_rsa", kKey);
    put(home / ".tovira" / "secret.key", kMasterKey);
    put(home / ".config" / "tovira" / "mcp-servers.json", kMcpServers);
    // Protected files an Office reader, an image viewer or a player would take.
    put(home / ".ssh" / "keys.docx", tovira_app_server::office::word::write(kKey, "keys").value());
    put(home / ".ssh" / "qr.png", std::string(kPng, sizeof kPng));
    fs::create_directories(agent_home);
    fs::create_directories(ws);
    fs::create_directories(skill);
    fs::create_directories(home / "outside");
    for (const char* name : {"hard.txt", "hard-key.txt", "hard-mcp.txt"}) {
      fs::create_hard_link(target_of(name), ws / name);
      fs::create_hard_link(target_of(name), skill / name);
      fs::create_hard_link(target_of(name), home / "outside" / name);
    }
    fs::create_hard_link(home / ".ssh" / "keys.docx", ws / "hard.docx");
    fs::create_hard_link(home / ".ssh" / "qr.png", ws / "hard.png");
    fs::create_hard_link(home / ".ssh" / "id_rsa", ws / "hard.mp3");
    put(ws / "pair-a.txt", kShared);
    fs::create_hard_link(ws / "pair-a.txt", ws / "pair-b.txt");
    fs::create_hard_link(ws / "pair-a.txt", skill / "pair-a.txt");
    put(home / "outside" / "pair-a.txt", kShared);
    fs::create_hard_link(home / "outside" / "pair-a.txt", home / "outside" / "pair-b.txt");
    put(skill / "SKILL.md", "---\nname: demo\ndescription: Shows things\n---\nRead the files.\n");
    tools.workspace = std::make_shared<at::Workspace>(at::Workspace::open(ws.string(), agent_home, database).value());
    tools.external_access = at::Workspace::protections(agent_home, database, {});
  }
  tovira::platform::Result<std::string> exec(const std::string& name, const Json& args) {
    return tools.execute("c1", name, json::dump(args), token);
  }
  std::string git(const std::string& cmd) {
    return tovira::testing::run_command("cd '" + ws.string() + "' && " + cmd + " 2>&1");
  }
  // The skills as a session of this application finds them.
  skills::Store skill_store() const {
    return skills::Store(home, home / ".tovira", nullptr, {agent_home, database, {}});
  }
};

// What one reader gave: whether it succeeded, and everything it handed out.
struct Read {
  bool ok;
  std::string out;
};
template <typename T>
Read of(const tovira::platform::Result<T>& r, std::function<std::string(const T&)> text) {
  return r ? Read{true, text(*r)} : Read{false, r.error().message};
}
Read of_text(const tovira::platform::Result<std::string>& r) {
  return of<std::string>(r, [](const std::string& s) { return s; });
}
Read of_json(const tovira::platform::Result<Json>& r) {
  return of<Json>(r, [](const Json& j) { return j.dump(); });
}
Read of_plan(const tovira::platform::Result<at::write::WritePlan>& r) {
  return r ? Read{true, r->before.value_or("") + "\n" + r->after} : Read{false, r.error().message};
}

Read mailed(Linked& l, const std::string& attachment) {
  tovira_app_server::mail::Account sender;
  sender.address = "alice@example.test";
  auto query = tovira_app_server::mail::message::Query::parse(
      Json({{"to", "bob@example.org"}, {"body", "x"}, {"attachments", Json::array({attachment})}}).dump());
  auto prepared = tovira_app_server::mail::message::prepare(*query, sender, l.tools.workspace.get(), false, nullptr);
  return prepared ? Read{true, prepared->message.raw} : Read{false, prepared.error().message};
}

Read installed(Linked& l, const std::string& file) {
  fs::path bundle = l.home / "picked" / ("Plugin " + file);
  std::string id = "p" + file.substr(0, file.find('.'));
  put(bundle / "plugin.json", R"({"id":")" + id + R"(","name":"P"})");
  put(bundle / "skills" / "greet" / "SKILL.md", "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
  fs::create_hard_link(l.target_of(file), bundle / file);
  auto listing = tovira_app_server::desktop_plugins::bundle::install(
      l.database, bundle, at::Workspace::protections(l.agent_home, l.database, {}));
  if (!listing) return {false, listing.error().message};
  // The copy is the store's folder whose manifest names this plugin.
  for (const auto& dir : fs::directory_iterator(tovira_app_server::desktop_plugins::bundle::root_of(l.database))) {
    std::ifstream manifest(dir.path() / "plugin.json");
    std::string text(std::istreambuf_iterator<char>(manifest), {});
    if (text.find(R"("id":")" + id + "\"") == std::string::npos) continue;
    std::ifstream in(dir.path() / file, std::ios::binary);
    return {fs::exists(dir.path() / file), std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return {false, "no copy"};
}

Read reviewed(Linked& l, const Json& request) {
  tovira::platform::async::Runtime rt(1, 1);
  auto ws = at::Workspace::open(l.ws.string(), l.agent_home, l.database);
  auto r = rt.block_on(at::git_review::review(std::move(*ws), request));
  rt.shutdown();
  return of_json(r);
}

// An edit whose old and new text are the same, applied as an approved plan is: a protected
// file under another name must stay what it was, a name of that file and unreadable.
Read edited_in_place(Linked& l, const std::string& f) {
  std::string old_text = Linked::piece_of(f);
  auto plan =
      l.tools.prepare_write("edit_file", Json({{"path", f}, {"old_text", old_text}, {"new_text", old_text}}).dump());
  if (plan) {
    auto done = at::write::replace(*l.tools.workspace, f, plan->before, plan->after, plan->mode, {});
    if (!done) return {false, done.error().message};
  }
  Read again = of_text(l.exec("read_file", {{"path", f}}));
  return {plan && again.ok, again.out + (plan ? "" : "\n" + plan.error().message)};
}

// A workspace memory file that is another name of `f`'s file.
Read remembered(Linked& l, const std::string& f) {
  fs::path file = l.ws / ".tovira" / "memory.md";
  fs::create_directories(file.parent_path());
  fs::remove(file);
  fs::create_hard_link(l.target_of(f), file);
  tovira_app_server::memory::Access access(l.agent_home, l.database, l.ws.string());
  auto r = access.read(tovira_app_server::memory::Scope::Workspace);
  fs::remove(file);
  return r ? Read{r->has_value(), r->value_or("")} : Read{false, r.error().message};
}

// A skill whose SKILL.md is another name of `f`'s file: what the catalog offers of it.
Read discovered(Linked& l, const std::string& f) {
  fs::path dir = l.home / ".agents" / "skills" / ("linked-" + std::to_string(f.size()));
  fs::create_directories(dir);
  fs::remove(dir / "SKILL.md");
  fs::create_hard_link(l.target_of(f), dir / "SKILL.md");
  auto catalog = l.skill_store().catalog(l.ws.string(), Json());
  std::string offered = catalog.instructions(200000);
  for (const auto& s : catalog.skills())
    if (s.dir == dir) return {true, offered};
  return {false, offered};
}

struct Reader {
  const char* name;
  std::function<Read(Linked&, const std::string& file)> read;  // file: a hard-*.txt or pair-a.txt
  bool reads_shared;  // whether a file of two ordinary names reads as before through it
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"read_file",
       [](Linked& l, const std::string& f) {
         return of_text(l.exec("read_file", {{"path", f}}));
       },
       true},
      {"read_file outside",
       [](Linked& l, const std::string& f) {
         return of_text(l.exec("read_file", {{"path", (l.home / "outside" / f).string()}}));
       },
       true},
      {"search_files",
       [](Linked& l, const std::string& f) {
         auto r = l.exec("search_files", {{"pattern", f == "pair-a.txt" ? "shared notes" : "KEY|TOKEN"}});
         return Read{r && r->find(f) != std::string::npos, r ? *r : r.error().message};
       },
       true},
      {"search_files one file",
       [](Linked& l, const std::string& f) {
         auto r = l.exec("search_files", {{"pattern", f == "pair-a.txt" ? "shared" : "KEY|TOKEN"}, {"path", f}});
         return Read{r && r->find("shared") != std::string::npos, r ? *r : r.error().message};
       },
       true},
      {"list_dir",
       [](Linked& l, const std::string& f) {
         auto r = l.exec("list_dir", Json::object());
         bool listed = r && r->find("\"" + f + "\"") != std::string::npos;
         return Read{listed, r ? *r : r.error().message};
       },
       true},
      {"read_office",
       [](Linked& l, const std::string& f) {
         return of_text(l.exec("read_office", {{"path", f == "hard.txt" ? "hard.docx" : f}}));
       },
       false},
      {"view_image",
       [](Linked& l, const std::string& f) {
         auto r = l.tools.view_image(Json({{"path", f == "hard.txt" ? "hard.png" : f}}).dump());
         return r ? Read{true, r->data} : Read{false, r.error().message};
       },
       false},
      {"audio",
       [](Linked& l, const std::string& f) {
         auto r = tovira_app_server::audio::read_workspace(*l.tools.workspace, f == "hard.txt" ? "hard.mp3" : f);
         return r ? Read{true, "audio"} : Read{false, r.error().message};
       },
       false},
      {"email_send", mailed, true},
      {"plugin install", installed, true},
      {"git status",
       [](Linked& l, const std::string& f) {
         Read r = reviewed(l, {{"kind", "status"}});
         return Read{r.out.find("\"" + f + "\"") != std::string::npos, r.out};
       },
       true},
      {"git diff",
       [](Linked& l, const std::string& f) {
         return reviewed(l, {{"kind", "diff"}, {"path", f}, {"group", "staged"}});
       },
       false},
      {"file browser",
       [](Linked& l, const std::string& f) {
         auto r = at::files::browse(*l.tools.workspace, "", "");
         return Read{r && r->dump().find("\"" + f + "\"") != std::string::npos, r ? r->dump() : r.error().message};
       },
       true},
      {"file browser search",
       [](Linked& l, const std::string& f) {
         auto r = at::files::browse(*l.tools.workspace, "", f.substr(0, 6));
         return Read{r && r->dump().find("\"" + f + "\"") != std::string::npos, r ? r->dump() : r.error().message};
       },
       true},
      {"file preview",
       [](Linked& l, const std::string& f) { return of_json(at::files::preview(*l.tools.workspace, f, std::nullopt)); },
       true},
      {"file media",
       [](Linked& l, const std::string& f) {
         return of_json(at::files::media(*l.tools.workspace, f == "hard.txt" ? "hard.png" : f));
       },
       false},
      // The write tools read the file they replace; what they read is the change record's
      // "before" text, and the edit's answer says whether old_text is in it.
      {"edit_file",
       [](Linked& l, const std::string& f) {
         std::string old_text = Linked::piece_of(f);
         return of_plan(
             l.tools.prepare_write("edit_file", Json({{"path", f}, {"old_text", old_text}, {"new_text", "x"}}).dump()));
       },
       true},
      {"edit_file with the same text", edited_in_place, true},
      {"write_file",
       [](Linked& l, const std::string& f) {
         return of_plan(l.tools.prepare_write("write_file", Json({{"path", f}, {"content", "new"}}).dump()));
       },
       true},
      {"workspace memory", remembered, true},
      {"read_skill_file",
       [](Linked& l, const std::string& f) {
         return of_text(skills::execute_tool(l.skill_store().catalog(l.ws.string(), Json()), "read_skill_file",
                                             {{"name", "demo"}, {"path", f}}));
       },
       true},
      {"load_skill and the catalog", discovered, true},
  };
  return all;
}

TEST(HardLinks, NoPathThatOpensAFileHandsOutAProtectedFileUnderAnotherName) {
  tovira::testing::as_each_user([] {
    tovira_app_server::office::install();
    Linked l;
    l.git("git init -q . && git add pair-a.txt pair-b.txt hard.txt hard-key.txt hard-mcp.txt");
    for (const Reader& r : readers())
      for (const char* file : {"hard.txt", "hard-key.txt", "hard-mcp.txt"}) {
        SCOPED_TRACE(std::string(r.name) + " of " + file + " as " + who());
        Read hard = r.read(l, file);
        EXPECT_FALSE(hard.ok) << hard.out;
        EXPECT_FALSE(holds_secret(hard.out)) << hard.out;
      }
    // Files whose other name is an ordinary file read as before.
    for (const Reader& r : readers()) {
      if (!r.reads_shared) continue;
      SCOPED_TRACE(std::string(r.name) + " as " + who());
      Read shared = r.read(l, "pair-a.txt");
      EXPECT_TRUE(shared.ok) << shared.out;
    }
    // The protected file is untouched, and still has its other names.
    std::ifstream key(l.home / ".ssh" / "id_rsa");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), kKey);
    for (const char* file : {"hard.txt", "hard-key.txt", "hard-mcp.txt"})
      EXPECT_TRUE(fs::equivalent(l.ws / file, l.target_of(file))) << file;
    // The refusals are the protected list's own words, the same whatever old_text holds.
    EXPECT_EQ(l.exec("read_file", {{"path", "hard-key.txt"}}).error(), texts::kPlainOnly);
    EXPECT_EQ(mailed(l, "hard.txt").out, texts::kPlainOnly);
    for (const char* old_text : {"KEY-0123", "not in the file"})
      EXPECT_EQ(l.tools
                    .prepare_write("edit_file",
                                   Json({{"path", "hard.txt"}, {"old_text", old_text}, {"new_text", "x"}}).dump())
                    .error(),
                texts::kProtectedTarget)
          << old_text;
    EXPECT_EQ(skills::execute_tool(l.skill_store().catalog(l.ws.string(), Json()), "read_skill_file",
                                   {{"name", "demo"}, {"path", "hard-mcp.txt"}})
                  .error(),
              skills::texts::kProtectedFile);
  });
}

// A file of two names on the file system `dir` lies on, in a workspace there.
struct Pair {
  fs::path ws;
  at::Tools tools;
  tovira::platform::async::CancellationToken token;
  Pair(const fs::path& dir, const Linked& l) : ws(dir) {
    put(ws / "pair-a.txt", kShared);
    fs::create_hard_link(ws / "pair-a.txt", ws / "pair-b.txt");
    put(ws / "single.txt", "one name\n");
    tools.workspace =
        std::make_shared<at::Workspace>(at::Workspace::open(ws.string(), l.agent_home, l.database).value());
  }
  tovira::platform::Result<std::string> read(const std::string& f) {
    return tools.execute("c1", "read_file", json::dump(Json({{"path", f}})), token);
  }
};

// A folder of this process's own on another file system than the temporary home's, if the
// machine has one: the shared memory folder is one on Linux.
std::optional<fs::path> other_device(const fs::path& than) {
  struct stat a {
  }, b{};
  if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  char name[] = "/dev/shm/links-XXXXXX";
  if (!::mkdtemp(name)) return std::nullopt;
  return fs::path(name);
}

// Where the protected places cannot all be looked at (a folder that may not be read, or one
// deeper than a look goes), a file with several names is refused only where it could be one
// of the files not looked at: on the device such a place lies on. It is refused in words that
// say so, and a file on another device, or of one name, reads as before. Root reads every
// folder.
TEST(HardLinks, WhatCannotBeToldFromAProtectedFileIsRefusedAndSaysWhy) {
  tovira::testing::as_each_user([] {
    Linked l;
    // Deeper than a look goes.
    fs::path deep = l.home / ".mozilla" / "firefox";
    for (int i = 0; i < 70; ++i) deep /= "d";
    put(deep / "cookies.sqlite", "COOKIE-SECRET\n");
    fs::create_hard_link(deep / "cookies.sqlite", l.ws / "deep.txt");
    Pair here(l.home / "here", l);
    auto shared = here.read("pair-a.txt");
    auto single = here.read("single.txt");
    auto hidden = l.exec("read_file", {{"path", "deep.txt"}});
    SCOPED_TRACE(who());
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), texts::kUndecidedLink);
    EXPECT_TRUE(single) << single.error();
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), texts::kUndecidedLink);
    if (auto other = other_device(l.home)) {
      Pair there(*other, l);
      auto read = there.read("pair-a.txt");
      EXPECT_TRUE(read) << read.error();
      fs::remove_all(*other);
    }
    fs::remove_all(l.home / ".mozilla");

    // A folder that may not be read.
    put(l.home / ".gnupg" / "private-keys-v1.d" / "k.key", "gpg key\n");
    ::chmod((l.home / ".gnupg").c_str(), 0);
    auto unread = here.read("pair-a.txt");
    std::optional<tovira::platform::Result<std::string>> elsewhere;
    if (auto other = other_device(l.home)) {
      Pair there(*other, l);
      elsewhere = there.read("pair-a.txt");
      fs::remove_all(*other);
    }
    ::chmod((l.home / ".gnupg").c_str(), 0700);
    if (::geteuid() == 0) {
      EXPECT_TRUE(unread) << unread.error();
    } else {
      ASSERT_FALSE(unread);
      EXPECT_EQ(unread.error(), texts::kUndecidedLink);
    }
    if (elsewhere) {
      EXPECT_TRUE(*elsewhere) << elsewhere->error();
    }
  });
}

// The identities of the protected places are kept between reads and looked at again where a
// folder's stamp moved: a protected file added, or one moved into a protected folder, after
// the places were looked at is refused under its other names from then on.
TEST(HardLinks, AProtectedFileAddedAfterALookIsRefusedAtTheNextRead) {
  tovira::testing::as_each_user([] {
    // Stamps are trusted at once here, so what is found again is found by a moved stamp.
    at::set_link_settle_seconds(0);
    Linked l;
    auto before = l.exec("read_file", {{"path", "pair-a.txt"}});
    EXPECT_TRUE(before) << before.error();
    // Past the clock tick of the look, so that the changes below move the folders' stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    put(l.home / ".ssh" / "new_key", "KEY-0123 new\n");
    fs::create_hard_link(l.home / ".ssh" / "new_key", l.ws / "new.txt");
    fs::rename(l.ws / "pair-b.txt", l.home / ".config" / "tovira" / "moved");
    auto added = l.exec("read_file", {{"path", "new.txt"}});
    auto moved = l.exec("read_file", {{"path", "pair-a.txt"}});
    at::set_link_settle_seconds(2);
    SCOPED_TRACE(who());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), texts::kPlainOnly);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), texts::kPlainOnly);
  });
}

}  // namespace
