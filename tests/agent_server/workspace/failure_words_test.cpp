// A refused call says what happened, each failure in words of its own: a subject with a line
// break, a name too long, a folder where a file was meant, a NUL in a path, a folder or a file
// that is not there, a folder on the way that is a file, a link or closed, half a surrogate
// pair in the arguments. One table over the tools the model calls, as root and as an
// ordinary user (who meets the closed folder).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/mail/message.hpp"
#include "agent_server/mail/texts.hpp"
#include "agent_server/workspace/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/workspace/own_home.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace at = tovira_app_server::agent_tools;
namespace json = tovira::platform::json;
namespace texts = tovira_app_server::agent_tools::texts;
namespace mail = tovira_app_server::mail;
using json::Json;
using workspace_test::OwnHome;

struct Session {
  tovira::testing::TempHome dir;
  fs::path home = fs::canonical(dir.path());
  OwnHome own{home.string()};
  fs::path ws = home / "ws";
  at::Tools tools;
  tovira::platform::async::CancellationToken token;
  Session() {
    fs::create_directories(ws / "folder");
    std::ofstream(ws / "note.txt") << "a note\n";
    fs::create_directories(ws / "closed");
    ::chmod((ws / "closed").c_str(), 0);
    fs::create_directory_symlink(ws / "folder", ws / "link");
    tools.workspace = std::make_shared<at::Workspace>(
        at::Workspace::open(ws.string(), home / ".config" / "tovira" / "agent-home", std::nullopt).value());
    tools.external_access = at::Workspace::protections(home / ".config" / "tovira" / "agent-home", std::nullopt, {});
  }
  ~Session() { ::chmod((ws / "closed").c_str(), 0700); }
  std::string failure(const tovira::platform::Result<std::string>& r) { return r ? "ok: " + *r : r.error().message; }
  std::string call(const std::string& tool, const std::string& arguments) {
    return failure(tools.execute("c1", tool, arguments, token));
  }
  std::string write(const std::string& arguments) {
    auto plan = tools.prepare_write("write_file", arguments);
    return plan ? "planned" : plan.error().message;
  }
  std::string mailed(const Json& arguments) {
    mail::Account sender;
    sender.address = "alice@example.test";
    auto query = mail::message::Query::parse(arguments.dump());
    if (!query) return query.error().message;
    auto prepared = mail::message::prepare(*query, sender, tools.workspace.get(), false, nullptr);
    return prepared ? "prepared" : prepared.error().message;
  }
};

std::string args(const Json& j) { return json::dump(j); }

TEST(FailureWords, EachFailureSaysWhatHappened) {
  tovira::testing::as_each_user([] {
    Session s;
    const std::string long_name(300, 'n');
    struct Case {
      const char* what;
      std::function<std::string(Session&)> run;
      std::string said;
    };
    const std::vector<Case> cases = {
        {"a line break in a subject",
         [](Session& s) {
           return s.mailed({{"to", "bob@example.org"}, {"subject", "hi\r\nBcc: eve@example.test"}, {"body", "x"}});
         },
         std::string(mail::texts::kSubjectBreak)},
        {"a subject over its limit",
         [](Session& s) {
           return s.mailed({{"to", "bob@example.org"}, {"subject", std::string(999, 's')}, {"body", "x"}});
         },
         std::string(mail::texts::kOverLimit)},
        {"write_file with a name of 300 bytes",
         [&](Session& s) {
           return s.write(args({{"path", long_name}, {"content", "x"}}));
         },
         texts::kNameTooLong},
        {"write_file onto a folder",
         [](Session& s) {
           return s.write(args({{"path", "folder"}, {"content", "x"}}));
         },
         texts::kTargetIsDir},
        {"write_file with a NUL in the path",
         [](Session& s) {
           return s.write(args({{"path", std::string("no\0te.txt", 9)}, {"content", "x"}}));
         },
         texts::kPathHasNul},
        {"list_dir of a folder that is not there",
         [](Session& s) {
           return s.call("list_dir", args({{"path", "missing"}}));
         },
         texts::kDirMissing},
        {"list_dir below a file",
         [](Session& s) {
           return s.call("list_dir", args({{"path", "note.txt/inner"}}));
         },
         texts::kNotADirOnTheWay},
        {"list_dir through a link",
         [](Session& s) {
           return s.call("list_dir", args({{"path", "link"}}));
         },
         texts::kDirLink},
        {"list_dir with a name of 300 bytes",
         [&](Session& s) {
           return s.call("list_dir", args({{"path", long_name}}));
         },
         texts::kNameTooLong},
        {"read_file of a file that is not there",
         [](Session& s) {
           return s.call("read_file", args({{"path", "missing.txt"}}));
         },
         texts::kNoSuchFile},
        {"read_file of a file outside that is not there",
         [](Session& s) {
           return s.call("read_file", args({{"path", (s.home / "missing.txt").string()}}));
         },
         texts::kNoSuchFile},
        {"read_file with a name of 300 bytes",
         [&](Session& s) {
           return s.call("read_file", args({{"path", long_name}}));
         },
         texts::kNameTooLong},
        {"search_files with a lone surrogate",
         [](Session& s) { return s.call("search_files", R"({"pattern":"\ud800"})"); }, texts::kLoneSurrogate},
        {"search_files with a lone low surrogate",
         [](Session& s) { return s.call("search_files", R"({"pattern":"a\udc00"})"); }, texts::kLoneSurrogate},
        {"search_files with no JSON", [](Session& s) { return s.call("search_files", R"({"pattern":)"); },
         texts::kNotObject},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (::geteuid() == 0 ? " as root" : " as an ordinary user"));
      EXPECT_EQ(c.run(s), c.said);
    }
    // A folder that may not be opened, where that holds (root opens every folder).
    std::string closed = s.call("list_dir", args({{"path", "closed"}}));
    if (::geteuid() == 0)
      EXPECT_TRUE(closed.starts_with("ok: ")) << closed;
    else
      EXPECT_EQ(closed, texts::kDirNoPermission);
  });
}

}  // namespace
