// A protected file given a second name inside the workspace (a hard link) is judged by what it
// is, by every reader of workspace files: the read, search, list and Office tools, image
// viewing, mail attachments, plugin installation, the git review, the page's file browser and
// the skills' files.
// None of them hands out ~/.ssh/id_rsa linked as hard.txt, while files that share their
// inode with an ordinary file read as before. Each case runs as root and as an ordinary user.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/agent_tools/git_review.hpp"
#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/message.hpp"
#include "agent_server/office/office.hpp"
#include "agent_server/office/word.hpp"
#include "agent_server/skills/skills.hpp"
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
using json::Json;
using workspace_test::EnvGuard;
using workspace_test::OwnHome;

const std::string kKey = "-----BEGIN OPENSSH PRIVATE KEY----- KEY-0123456789\n";
const std::string kShared = "shared notes, two names\n";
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

// A home with a key, a workspace below it holding the key under other names, and two names of
// one ordinary file.
struct Linked {
  tovira::testing::TempHome dir;
  fs::path home = fs::canonical(dir.path());
  OwnHome own{home.string()};
  EnvGuard git_config{"GIT_CONFIG_GLOBAL", "/dev/null"};
  fs::path ws = home / "ws";
  fs::path agent_home = home / ".config" / "tovira" / "agent-home";
  at::Tools tools;
  tovira::platform::async::CancellationToken token;

  Linked() {
    put(home / ".ssh" / "id_rsa", kKey);
    // Protected files an Office reader or an image viewer would take.
    put(home / ".ssh" / "keys.docx", tovira_app_server::office::word::write(kKey, "keys").value());
    put(home / ".ssh" / "qr.png", std::string(kPng, sizeof kPng));
    fs::create_directories(agent_home);
    fs::create_directories(ws);
    fs::create_hard_link(home / ".ssh" / "id_rsa", ws / "hard.txt");
    fs::create_hard_link(home / ".ssh" / "keys.docx", ws / "hard.docx");
    fs::create_hard_link(home / ".ssh" / "qr.png", ws / "hard.png");
    put(ws / "pair-a.txt", kShared);
    fs::create_hard_link(ws / "pair-a.txt", ws / "pair-b.txt");
    put(home / "outside" / "note.txt", "outside\n");
    fs::create_hard_link(home / ".ssh" / "id_rsa", home / "outside" / "hard.txt");
    tools.workspace =
        std::make_shared<at::Workspace>(at::Workspace::open(ws.string(), agent_home, std::nullopt).value());
    tools.external_access = at::Workspace::protections(agent_home, std::nullopt, {});
  }
  tovira::platform::Result<std::string> exec(const std::string& name, const Json& args) {
    return tools.execute("c1", name, json::dump(args), token);
  }
  std::string git(const std::string& cmd) {
    return tovira::testing::run_command("cd '" + ws.string() + "' && " + cmd + " 2>&1");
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
  put(bundle / "plugin.json", R"({"id":"p)" + std::to_string(file.size()) + R"(","name":"P"})");
  put(bundle / "skills" / "greet" / "SKILL.md", "---\nname: greet\ndescription: Says hello\n---\nSay hello.\n");
  fs::path source = file == "hard.txt" ? l.home / ".ssh" / "id_rsa" : l.ws / "pair-a.txt";
  fs::create_hard_link(source, bundle / file);
  fs::path db = l.home / ".tovira" / "tovira.db";
  auto listing =
      tovira_app_server::desktop_plugins::bundle::install(db, bundle, at::Workspace::protections(l.agent_home, db, {}));
  if (!listing) return {false, listing.error().message};
  // The copy is the store's folder whose manifest names this plugin.
  for (const auto& dir : fs::directory_iterator(tovira_app_server::desktop_plugins::bundle::root_of(db))) {
    std::ifstream manifest(dir.path() / "plugin.json");
    std::string text(std::istreambuf_iterator<char>(manifest), {});
    if (text.find(R"("id":"p)" + std::to_string(file.size()) + "\"") == std::string::npos) continue;
    std::ifstream in(dir.path() / file, std::ios::binary);
    return {fs::exists(dir.path() / file), std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return {false, "no copy"};
}

Read reviewed(Linked& l, const Json& request) {
  tovira::platform::async::Runtime rt(1, 1);
  auto ws = at::Workspace::open(l.ws.string(), l.agent_home, std::nullopt);
  auto r = rt.block_on(at::git_review::review(std::move(*ws), request));
  rt.shutdown();
  return of_json(r);
}

TEST(HardLinks, NoReaderHandsOutAProtectedFileUnderAnotherName) {
  tovira::testing::as_each_user([] {
    tovira_app_server::office::install();
    Linked l;
    l.git("git init -q . && git add pair-a.txt pair-b.txt hard.txt");
    struct Reader {
      const char* name;
      std::function<Read(Linked&, const std::string& file)> read;  // file: hard.txt or pair-a.txt
    };
    const Reader readers[] = {
        {"read_file",
         [](Linked& l, const std::string& f) {
           return of_text(l.exec("read_file", {{"path", f}}));
         }},
        {"read_file outside",
         [](Linked& l, const std::string& f) {
           fs::path p = f == "hard.txt" ? l.home / "outside" / "hard.txt" : l.home / "outside" / "note.txt";
           return of_text(l.exec("read_file", {{"path", p.string()}}));
         }},
        {"search_files",
         [](Linked& l, const std::string& f) {
           auto r = l.exec("search_files", {{"pattern", f == "hard.txt" ? "KEY-0123" : "shared notes"}});
           return Read{r && r->find(f) != std::string::npos, r ? *r : r.error().message};
         }},
        {"search_files one file",
         [](Linked& l, const std::string& f) {
           auto r = l.exec("search_files", {{"pattern", f == "hard.txt" ? "KEY-0123" : "shared"}, {"path", f}});
           return Read{r && r->find("shared") != std::string::npos, r ? *r : r.error().message};
         }},
        {"list_dir",
         [](Linked& l, const std::string& f) {
           auto r = l.exec("list_dir", Json::object());
           bool listed = r && r->find("\"" + f + "\"") != std::string::npos;
           return Read{listed, r ? *r : r.error().message};
         }},
        {"read_office",
         [](Linked& l, const std::string& f) {
           return of_text(l.exec("read_office", {{"path", f == "hard.txt" ? "hard.docx" : f}}));
         }},
        {"view_image",
         [](Linked& l, const std::string& f) {
           auto r = l.tools.view_image(Json({{"path", f == "hard.txt" ? "hard.png" : f}}).dump(), {});
           return r ? Read{true, r->data} : Read{false, r.error().message};
         }},
        {"email_send", mailed},
        {"plugin install", installed},
        {"git status",
         [](Linked& l, const std::string& f) {
           Read r = reviewed(l, {{"kind", "status"}});
           return Read{r.out.find("\"" + f + "\"") != std::string::npos, r.out};
         }},
        {"git diff",
         [](Linked& l, const std::string& f) {
           return reviewed(l, {{"kind", "diff"}, {"path", f}, {"group", "staged"}});
         }},
        {"file browser",
         [](Linked& l, const std::string& f) {
           auto r = at::files::browse(*l.tools.workspace, "", "");
           return Read{r && r->dump().find("\"" + f + "\"") != std::string::npos, r ? r->dump() : r.error().message};
         }},
        {"file browser search",
         [](Linked& l, const std::string& f) {
           auto r = at::files::browse(*l.tools.workspace, "", f.substr(0, 6));
           return Read{r && r->dump().find("\"" + f + "\"") != std::string::npos, r ? r->dump() : r.error().message};
         }},
        {"file preview",
         [](Linked& l, const std::string& f) {
           return of_json(at::files::preview(*l.tools.workspace, f, std::nullopt));
         }},
        {"file media",
         [](Linked& l, const std::string& f) {
           return of_json(at::files::media(*l.tools.workspace, f == "hard.txt" ? "hard.png" : f));
         }},
        {"skill file",
         [](Linked& l, const std::string& f) {
           // A skill whose folder is the workspace: load_skill and read_skill_file read through this.
           auto r = tovira_app_server::skills::text_file(l.ws, f);
           return r ? Read{true, *r} : Read{false, r.error().message};
         }},
    };
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(r.name) + " as " + who());
      Read hard = r.read(l, "hard.txt");
      EXPECT_FALSE(hard.ok) << hard.out;
      EXPECT_EQ(hard.out.find("KEY-0123"), std::string::npos) << hard.out;
    }
    // Files whose other name is an ordinary file read as before.
    for (const char* name :
         {"read_file", "search_files", "search_files one file", "list_dir", "email_send", "plugin install",
          "git status", "file browser", "file browser search", "file preview", "skill file"}) {
      SCOPED_TRACE(std::string(name) + " as " + who());
      const Reader* r = std::find_if(std::begin(readers), std::end(readers),
                                     [&](const Reader& x) { return std::string(x.name) == name; });
      Read shared = r->read(l, "pair-a.txt");
      EXPECT_TRUE(shared.ok) << shared.out;
    }
    // The refusal is the protected list's own words.
    EXPECT_EQ(l.exec("read_file", {{"path", "hard.txt"}}).error(), texts::kPlainOnly);
    EXPECT_EQ(mailed(l, "hard.txt").out, texts::kPlainOnly);
  });
}

// Where the protected places cannot all be looked at, a file with several names is refused:
// whether it is one of them cannot be known. Root looks at everything.
TEST(HardLinks, AFileWithSeveralNamesIsRefusedWhereTheProtectedPlacesCannotBeRead) {
  tovira::testing::as_each_user([] {
    Linked l;
    put(l.home / ".gnupg" / "private-keys-v1.d" / "k.key", "gpg key\n");
    ::chmod((l.home / ".gnupg").c_str(), 0);
    auto shared = l.exec("read_file", {{"path", "pair-a.txt"}});
    put(l.ws / "single.txt", "one name\n");
    auto one = l.exec("read_file", {{"path", "single.txt"}});
    ::chmod((l.home / ".gnupg").c_str(), 0700);
    SCOPED_TRACE(who());
    EXPECT_TRUE(one) << one.error();
    if (::geteuid() == 0) {
      EXPECT_TRUE(shared) << shared.error();
    } else {
      ASSERT_FALSE(shared);
      EXPECT_EQ(shared.error(), texts::kPlainOnly);
    }
  });
}

}  // namespace
