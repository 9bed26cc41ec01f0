// The desktop's local services without a window: session groups and projects (with a real
// runtime behind "session/start", "session/fork" and "session/delete"), the attachment
// save write, and the user-command runner with real child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "desktop/host/command_runner.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/service_commands.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace groups = tovira_desktop::groups;
namespace texts = tovira_desktop::texts;
namespace runner = tovira_desktop::command_runner;
using tovira_desktop::Json;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Dereferences the parse result without checking it, so it is only for text known to be valid
// JSON.
Json J(const std::string& s) { return *tovira::platform::json::parse(s); }

// The runtime's agent folder lies inside config_dir, beside the session-groups.json file. The test
// that makes config_dir read-only depends on this layout.
struct Host {
  tovira::testing::TempHome home;
  tovira_desktop::DesktopHost host{tovira_app_server::runtime::Runtime::create(
      home.path() / ".config" / "tovira" / "agent-home", home.path() / ".tovira" / "tovira.db")};
  Host() {
    host.config_dir = home.path() / ".config" / "tovira";
    host.projects_root = home.path() / "tovira";
  }
  std::filesystem::path file() const { return host.config_dir / "session-groups.json"; }
  // Needs a groups file that was already saved; the tests call it only after a successful
  // desktop_groups.
  Json read() { return J(slurp(file())); }
  Json dispatch(const std::string& method, const Json& params) {
    auto d = host.runtime.requests().dispatch_local_request(method, params);
    // A request without an immediate response gives a null Json, which the callers notice because
    // it has no "result".
    return d.response ? *d.response : Json();
  }
};

TEST(SessionGroups, ActionsAndTheirRefusals) {
  Json content = J(R"({"groups":{"bad":1},"extra":true})");
  groups::normalize(content);
  // A key of the wrong type is replaced by an empty value and missing keys are added at the end,
  // while an unknown key keeps its value and place.
  EXPECT_EQ(content.dump(), R"({"groups":[],"extra":true,"assignments":{},"collapsed":{},"seenAt":{}})");
  ASSERT_TRUE(groups::apply(content, J(R"({"action":"create","name":"  Work  "})"), {}));
  std::string g = content["groups"][0]["id"];
  // The id is the two-character prefix and 32 more characters, 34 in all.
  EXPECT_TRUE(g.starts_with("g_") && g.size() == 34u);
  EXPECT_EQ(content["groups"][0]["name"], "Work");
  std::string cjk;
  // The limit for a name is 200 characters, not bytes: these 200 take 600 bytes in UTF-8 and pass,
  // and one more is refused.
  for (int i = 0; i < 200; ++i) cjk += "组";
  EXPECT_TRUE(groups::apply(content, Json({{"action", "create"}, {"name", cjk}}), {}));
  EXPECT_EQ(groups::apply(content, Json({{"action", "create"}, {"name", cjk + "组"}}), {}).error(),
            "分组参数无效：name");
  std::string astral;
  // Each of these characters takes 4 bytes in UTF-8 and two units in UTF-16, so the name is 400
  // bytes or 200 units long and must still be accepted.
  for (int i = 0; i < 100; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(groups::apply(content, Json({{"action", "create"}, {"name", astral}}), {}));
  ASSERT_TRUE(groups::apply(content, Json({{"action", "assign"}, {"sessionId", "s1"}, {"groupId", g}}), {}));
  ASSERT_TRUE(groups::apply(content, Json({{"action", "assign"}, {"sessionId", "s2"}, {"groupId", g}}), {}));
  EXPECT_EQ(
      groups::apply(content, Json({{"action", "assign"}, {"sessionId", "s3"}, {"groupId", "g_none"}}), {}).error(),
      texts::kNoSuchGroup);
  // A missing groupId is reported as a bad parameter, apart from the error for a well-formed id
  // that matches no group.
  EXPECT_EQ(groups::apply(content, Json({{"action", "assign"}, {"sessionId", "s3"}}), {}).error(),
            "分组参数无效：groupId");
  ASSERT_TRUE(groups::apply(content, Json({{"action", "collapse"}, {"groupId", g}, {"collapsed", true}}), {}));
  // Collapsing a group also records a seenAt value for it, which removing the group must clear
  // again.
  EXPECT_TRUE(content["seenAt"][g].is_number_unsigned());
  EXPECT_EQ(groups::apply(content, Json({{"action", "collapse"}, {"groupId", g}, {"collapsed", 1}}), {}).error(),
            texts::kBadCollapsed);
  // A blank new name is no error: the call succeeds and the old name stays.
  ASSERT_TRUE(groups::apply(content, Json({{"action", "rename"}, {"groupId", g}, {"name", "   "}}), {}));
  EXPECT_EQ(content["groups"][0]["name"], "Work");
  ASSERT_TRUE(groups::apply(content, Json({{"action", "remove"}, {"groupId", g}}), {}));
  // Three creates succeeded and the refused one added nothing, so two groups are left. Both
  // sessions lose their assignment with the group, and its entries in collapsed and seenAt go too.
  EXPECT_EQ(content["groups"].size(), 2u);
  EXPECT_EQ(content["assignments"], Json::object());
  EXPECT_FALSE(content["collapsed"].contains(g));
  EXPECT_FALSE(content["seenAt"].contains(g));
  EXPECT_EQ(groups::apply(content, J(R"({"action":"fly"})"), {}).error(), texts::kUnknownGroupAction);
  // An action that is not an object is answered like an unknown word instead of failing on the
  // lookup.
  EXPECT_EQ(groups::apply(content, J("[]"), {}).error(), texts::kUnknownGroupAction);
}

TEST(SessionGroups, ProjectsTheirDirectoriesAndAdoption) {
  Json content = Json::object();
  groups::normalize(content);
  ASSERT_TRUE(
      groups::apply(content, J(R"({"action":"saveProject","name":"App","directories":["  /a ","/a","","/b"]})"), {}));
  Json project = content["groups"][0];
  // Directories are trimmed first, then blanks and duplicates are dropped: "  /a " and "/a" become
  // one entry, and the order of first appearance is kept.
  EXPECT_EQ(project["directories"], J(R"(["/a","/b"])"));
  std::string p = project["id"];
  EXPECT_TRUE(p.starts_with("p_"));
  EXPECT_EQ(groups::apply(content, J(R"({"action":"saveProject","name":"x","directories":["a/b"]})"), {}).error(),
            texts::kRelativeProjectDirectory);
  Json many = Json::array();
  for (int i = 0; i < 31; ++i) many.push_back("/d" + std::to_string(i));
  EXPECT_EQ(groups::apply(content, Json({{"action", "saveProject"}, {"name", "x"}, {"directories", many}}), {}).error(),
            texts::kTooManyProjectDirectories);
  Json same = Json::array();
  // The same number of entries as in the refused list above, but all equal. They pass, so the
  // limit is applied after duplicates are dropped.
  for (int i = 0; i < 31; ++i) same.push_back("/same");
  EXPECT_TRUE(groups::apply(content, Json({{"action", "saveProject"}, {"name", "x"}, {"directories", same}}), {}));
  EXPECT_EQ(groups::apply(content, J(R"({"action":"saveProject","name":"x","directories":[],"id":7})"), {}).error(),
            texts::kBadProjectId);

  // A workspace id adopts the sessions already working in that folder, except those in a project.
  ASSERT_TRUE(groups::apply(content, J(R"({"action":"create","name":"plain"})"), {}));
  // Index 2, because the refused saves stored nothing: App is 0, the project with the repeated
  // directory is 1 and this group is 2.
  std::string plain = content["groups"][2]["id"];
  content["assignments"]["in-plain"] = plain;
  content["assignments"]["in-project"] = p;
  // All but one of the sessions work in the folder being adopted. They differ in where they are
  // now: in no group, in a plain group or in another project.
  std::vector<Json> sessions = {
      J(R"({"id":"free","workdir":"/home/u/app"})"), J(R"({"id":"in-plain","workdir":"/home/u/app"})"),
      J(R"({"id":"in-project","workdir":"/home/u/app"})"), J(R"({"id":"elsewhere","workdir":"/tmp"})")};
  Json save = J(R"({"action":"saveProject","name":"W","directories":["/home/u/app"],"id":"workspace:/home/u/app"})");
  // True while no project with this workspace id is stored, and false once the save below has
  // stored it, so a later save of the same project does not adopt again.
  ASSERT_TRUE(groups::adopt_workspace(content, save));
  ASSERT_TRUE(groups::apply(content, save, sessions));
  EXPECT_EQ(content["assignments"]["free"], "workspace:/home/u/app");
  // A plain group does not hold on to its session, unlike a project, whose assignment stays.
  EXPECT_EQ(content["assignments"]["in-plain"], "workspace:/home/u/app");
  EXPECT_EQ(content["assignments"]["in-project"], p);
  EXPECT_FALSE(content["assignments"].contains("elsewhere"));
  EXPECT_FALSE(groups::adopt_workspace(content, save));

  // Without a requested folder the project's first directory is used. A given one is trimmed and
  // must be in the project's list; the wrong type and an unknown project have errors of their own.
  // A plain group has no directories, so the default is returned.
  EXPECT_EQ(*groups::project_workspace(content, p, nullptr, "/def"), "/a");
  EXPECT_EQ(*groups::project_workspace(content, p, " /b ", "/def"), "/b");
  EXPECT_EQ(groups::project_workspace(content, p, "/c", "/def").error(), texts::kNotAProjectDirectory);
  EXPECT_EQ(groups::project_workspace(content, p, 3, "/def").error(), texts::kBadProjectWorkspace);
  EXPECT_EQ(groups::project_workspace(content, "p_none", nullptr, "/def").error(), texts::kNoSuchProject);
  EXPECT_EQ(*groups::project_workspace(content, plain, "", "/def"), "/def");
}

TEST(ProjectSessions, StartInsideAProjectRecordsItAndForksAndDeletesFollow) {
  Host t;
  auto dir = t.home.path() / "proj";
  std::filesystem::create_directories(dir);
  auto saved = groups::desktop_groups(
      t.host, Json({{"action", "saveProject"}, {"name", "P"}, {"directories", Json::array({dir.string()})}}));
  ASSERT_TRUE(saved) << saved.error();
  std::string project = (*saved)["groups"][0]["id"];
  EXPECT_EQ(groups::start_project_session(t.host, J(R"({"projectId":""})")).error(), texts::kInvalidProjectId);
  EXPECT_EQ(groups::start_project_session(t.host, J(R"({"projectId":"p_none"})")).error(), texts::kNoSuchProject);
  EXPECT_EQ(groups::start_project_session(t.host, Json({{"projectId", project}, {"workdir", "/elsewhere"}})).error(),
            texts::kNotAProjectDirectory);

  Json model = J(R"({"model":"m","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"chat-completions"})");
  // No workdir is given, so the session starts in the project's only directory, which the session
  // list confirms below.
  auto started = groups::start_project_session(t.host, Json({{"projectId", project}, {"model", model}}));
  ASSERT_TRUE(started) << started.error();
  std::string session = (*started)["sessionId"];
  EXPECT_EQ(t.read()["assignments"][session], project);
  Json listed = t.dispatch("session/list", Json::object());
  EXPECT_EQ(listed["result"]["sessions"][0]["workdir"], dir.string());

  // The bridge's follow-up: a fork joins the source's project, a deletion leaves it.
  Json fork = t.dispatch("session/fork", Json({{"sessionId", session}}));
  ASSERT_TRUE(fork.contains("result")) << fork.dump();
  // The fork request alone does not touch the groups file. The update takes the source session's
  // id and the fork's result, which names the child.
  ASSERT_TRUE(groups::update_session_groups(t.host, groups::Change::Fork, session, fork["result"]));
  std::string child = fork["result"]["sessionId"];
  EXPECT_EQ(t.read()["assignments"][child], project);
  Json deleted = t.dispatch("session/delete", Json({{"sessionId", session}}));
  ASSERT_TRUE(deleted.contains("result")) << deleted.dump();
  // Here the update reads the "deleted" list from the result, so the request has to come first.
  ASSERT_TRUE(groups::update_session_groups(t.host, groups::Change::Delete, session, deleted["result"]));
  Json assignments = t.read()["assignments"];
  EXPECT_FALSE(assignments.contains(session));
  // Deleting a session also deletes its forks, and every one of them leaves the project.
  for (const auto& id : deleted["result"]["deleted"]) EXPECT_FALSE(assignments.contains(id.get<std::string>()));
}

TEST(ProjectSessions, AnUnrecordableSessionIsTakenBack) {
  Host t;
  auto dir = t.home.path() / "proj";
  std::filesystem::create_directories(dir);
  auto saved = groups::desktop_groups(
      t.host, Json({{"action", "saveProject"}, {"name", "P"}, {"directories", Json::array({dir.string()})}}));
  ASSERT_TRUE(saved);
  std::string project = (*saved)["groups"][0]["id"];
  // The file can be read but not replaced: its folder is read-only.
  ::chmod(t.host.config_dir.c_str(), 0500);
  // Some users, such as root, can create files in a folder whatever its mode, and then the failure
  // this test needs cannot happen. Creating a probe file finds that out.
  if (::access((t.host.config_dir / "probe").c_str(), F_OK) == 0 || std::ofstream(t.host.config_dir / "probe").good()) {
    ::chmod(t.host.config_dir.c_str(), 0700);
    GTEST_SKIP() << "running with permissions that ignore the folder's mode";
  }
  Json model = J(R"({"model":"m","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"chat-completions"})");
  // The folder's mode blocks new entries in config_dir itself, but agent-home below it keeps its
  // own mode. The runtime can therefore still store a session while the groups file cannot be
  // replaced.
  auto started = groups::start_project_session(t.host, Json({{"projectId", project}, {"model", model}}));
  ::chmod(t.host.config_dir.c_str(), 0700);
  // The mode is put back before this check, because a failing ASSERT leaves the test at once and
  // the temporary home could not be emptied with the folder still read-only.
  ASSERT_FALSE(started);
  Json listed = t.dispatch("session/list", Json::object());
  EXPECT_EQ(listed["result"]["sessions"].size(), 0u) << listed.dump();
}

TEST(AttachmentSave, ReplacesAtomicallyAndLeavesNothingBehindOnFailure) {
  tovira::testing::TempHome home;
  auto target = home.path() / "out" / "report.pdf";
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  ASSERT_TRUE(tovira_desktop::service_commands::save_bytes(target, "new bytes"));
  EXPECT_EQ(slurp(target), "new bytes");
  // A relative path is refused, so nothing is written into the process's working directory.
  EXPECT_EQ(tovira_desktop::service_commands::save_bytes("report.pdf", "x").error(), texts::kSavePathInvalid);
  // The chosen name is a directory: the rename fails, the temporary goes away.
  std::filesystem::create_directories(home.path() / "out" / "dir" / "inner");
  auto failed = tovira_desktop::service_commands::save_bytes(home.path() / "out" / "dir", "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("failed to persist temporary file: ")) << failed.error();
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path() / "out")) ++entries;
  // The entries are report.pdf and dir; a temporary file left behind would be a third.
  EXPECT_EQ(entries, 2u);
}

// Collects the events of all jobs in one list. The runner emits from its own threads while the
// test waits, so each access to the list takes the mutex.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> seen;
  // The returned function keeps a plain pointer to this object, so the object has to outlive every
  // job started with it.
  runner::Emit sink() {
    return [this](const Json& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
      cv.notify_all();
    };
  }
  bool wait_exit(const std::string& id, int seconds = 20) {
    std::unique_lock lock(mutex);
    // The condition searches the whole list each time, so an exit that arrived before the wait
    // began is found, and wakeups for output or for other jobs do no harm. False means the time
    // ran out.
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const auto& e : seen)
        if (e["type"] == "exit" && e["id"] == id) return true;
      return false;
    });
  }
  // Joins the pieces in the order they were emitted. It is complete only after wait_exit has
  // returned true for the same id.
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& e : seen)
      if (e["type"] == "output" && e["id"] == id) out += e["text"].get<std::string>();
    return out;
  }
  Json exit(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& e : seen)
      if (e["type"] == "exit" && e["id"] == id) return e;
    // Null if the job has not ended yet.
    return Json();
  }
};

TEST(UserCommands, RunInTheFolderStreamOutputAndReportTheEnd) {
  tovira::testing::TempHome home;
  tovira::platform::async::Runtime executor(1, 1);
  auto jobs = std::make_shared<runner::Jobs>();
  Events events;
  ASSERT_TRUE(runner::start(jobs, executor, events.sink(), "job-1", "s1", "pwd; echo oops >&2; exit 3", home.path()));
  ASSERT_TRUE(events.wait_exit("job-1"));
  // Both streams arrive as "output" events of one job, so the text written to stderr follows the
  // folder's path.
  EXPECT_EQ(events.output("job-1"), home.path().string() + "\noops\n");
  Json exit = events.exit("job-1");
  EXPECT_EQ(
      exit.dump(),
      Json(
          {{"id", "job-1"}, {"sessionId", "s1"}, {"type", "exit"}, {"code", 3}, {"stopped", false}, {"error", nullptr}})
          .dump());

  // One bad value per entry: an empty id, one with a space, one of 101 characters, an empty
  // session, a blank command, a command with a NUL byte and one of 100,001 characters. The length
  // 3 is passed for the NUL case because a string made from the bare literal would end at the
  // first letter.
  for (const auto& [id, session, command] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"", "s", "true"},
                                                                      {"bad id", "s", "true"},
                                                                      {std::string(101, 'a'), "s", "true"},
                                                                      {"a", "", "true"},
                                                                      {"a", "s", "   "},
                                                                      {"a", "s", std::string("a\0b", 3)},
                                                                      {"a", "s", std::string(100'001, 'a')}})
    EXPECT_EQ(runner::start(jobs, executor, events.sink(), id, session, command, home.path()).error(),
              texts::kBadCommandRequest);

  // A stop from another session does nothing; the right one kills the tree and says so.
  ASSERT_TRUE(runner::start(jobs, executor, events.sink(), "long", "s1", "sleep 30 & sleep 30; wait", home.path()));
  // An id stays taken while its job runs, even for the same session, because stop and the events
  // tell jobs apart by it.
  EXPECT_EQ(runner::start(jobs, executor, events.sink(), "long", "s1", "true", home.path()).error(),
            texts::kCommandBusy);
  EXPECT_FALSE(runner::stop(*jobs, "long", "s2"));
  EXPECT_FALSE(runner::stop(*jobs, "never", "s1"));
  EXPECT_TRUE(runner::stop(*jobs, "long", "s1"));
  // Left alone, the command would run for about 30 seconds, longer than the 20 that wait_exit
  // allows, so reaching this exit in time depends on the stop.
  ASSERT_TRUE(events.wait_exit("long"));
  EXPECT_EQ(events.exit("long")["stopped"], true);
  // A stopped job has no exit code, so the code is null and not a number.
  EXPECT_EQ(events.exit("long")["code"], nullptr);
  // A job that has ended can no longer be stopped, even with the right id and session.
  EXPECT_FALSE(runner::stop(*jobs, "long", "s1"));

  // Output past the cap is cut, and said so once the process has ended.
  ASSERT_TRUE(
      runner::start(jobs, executor, events.sink(), "big", "s1", "head -c 1500000 /dev/zero | tr '\\0' a", home.path()));
  ASSERT_TRUE(events.wait_exit("big"));
  std::string big = events.output("big");
  // Exactly kOutputCap bytes are kept out of the 1,500,000 written, and the notice comes after
  // them, not counted in the cap.
  EXPECT_EQ(big, std::string(runner::kOutputCap, 'a') + texts::kOutputTruncated);

  runner::stop_all(*jobs);
  // After stop_all the job table refuses new work, so no command can start while the application
  // is quitting.
  EXPECT_EQ(runner::start(jobs, executor, events.sink(), "late", "s1", "true", home.path()).error(), texts::kQuitting);
  // The collector is declared after the executor and so destroyed before it. Shutting down here
  // happens while the sinks' pointer to it is still valid.
  executor.shutdown();
}

TEST(UserCommands, OnlyInvalidBytesAreReplacedAndNoCharacterIsSplit) {
  tovira::testing::TempHome home;
  tovira::platform::async::Runtime executor(1, 1);
  auto jobs = std::make_shared<runner::Jobs>();
  Events events;
  // The UTF-8 form of the replacement character U+FFFD, which is 3 bytes long and stands for one
  // invalid byte here.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* command;
    // The octal pair 303 251 is the two-byte character C3 A9, and 377 is a byte that UTF-8 never
    // uses. In the second case the pause makes the halves arrive apart, so the decoder has to hold
    // C3 back until A9 comes. In the third, 999,999 letters are one less than the cap, leaving
    // room for only half of the character.
    std::string output;
  } cases[] = {
      // An invalid byte beside a valid character: only the byte is replaced.
      {"printf '\\303\\251\\377x'", "\xC3\xA9" + fffd + "x"},
      // A character split between two reads, with an invalid byte before it in the first.
      {"printf '\\377\\303'; sleep 0.3; printf '\\251y'", fffd + "\xC3\xA9y"},
      // The cap falls inside a two-byte character: the character is left out whole.
      {"head -c 999999 /dev/zero | tr '\\0' a; printf '\\303\\251'",
       std::string(runner::kOutputCap - 1, 'a') + texts::kOutputTruncated},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own id, because the collector keeps the events of all of them and finds
    // output by id.
    std::string id = "utf-" + std::to_string(n++);
    ASSERT_TRUE(runner::start(jobs, executor, events.sink(), id, "s1", c.command, home.path()));
    ASSERT_TRUE(events.wait_exit(id));
    std::string got = events.output(id);
    EXPECT_EQ(got.size(), c.output.size()) << c.command;
    // The strings are compared outside the macro, so a mismatch prints only the last 64 bytes and
    // not two texts of up to a million characters.
    EXPECT_TRUE(got == c.output) << c.command << " -> " << got.substr(got.size() > 64 ? got.size() - 64 : 0);
  }
  executor.shutdown();
}

}  // namespace
