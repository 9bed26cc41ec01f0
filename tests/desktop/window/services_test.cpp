// The service commands from the real page: user commands with their events, audio staging,
// dictation's checks, attachment saving's session check, session groups and a session
// started inside a project through desktop_rpc.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent_server/audio/texts.hpp"
#include "agent_server/runtime/texts.hpp"
#include "desktop/host/texts.hpp"
#include "platform/base64/base64.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;
namespace texts = tovira_desktop::texts;

std::string wav() {
  std::string b = "RIFF....WAVEfmt ";
  b.resize(44, '\0');
  return b;
}

// Starts a session working in `dir` whose model is the scripted server, and returns the whole
// result, from which callers take "sessionId". A failure is recorded with EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value; the test then carries on.
OrderedJson start_session(WebDriverPage& page, Fixture& f, const std::filesystem::path& dir) {
  OrderedJson params = {
      {"model", {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
      {"workdir", dir.string()}};
  auto started = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", params}});
  EXPECT_TRUE(started.ok) << started.error;
  return started.value;
}

TEST(DesktopServiceCommands, UserCommandsRunInTheSessionFolderAndReportTheirEnd) {
  Fixture f;
  auto page = f.desktop.drive();
  auto dir = f.home.path() / "work";
  std::filesystem::create_directories(dir);
  std::string session = start_session(page, f, dir)["sessionId"];
  // Collecting starts before the command does, since `pwd` can finish before a later call would be
  // listening.
  page.collect("tovira://command");
  auto run = page.invoke("desktop_run_command", {{"id", "c-1"}, {"sessionId", session}, {"command", "pwd"}});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.value, true);
  // Two events are expected from `pwd`: its one line of output, then its exit.
  ASSERT_TRUE(page.wait_collected("tovira://command", 2, std::chrono::seconds(20)));
  auto events = page.collected("tovira://command");
  EXPECT_EQ(events.front()["type"], "output");
  // The printed path is the session's workdir, which proves where the command ran.
  EXPECT_EQ(events.front()["text"], dir.string() + "\n");
  EXPECT_EQ(events.back()["type"], "exit");
  EXPECT_EQ(events.back()["code"], 0);
  // The command has already exited, so there is nothing left to stop: the call answers false and
  // is not an error.
  EXPECT_EQ(page.invoke("desktop_stop_command", {{"id", "c-1"}, {"sessionId", session}}).value, false);
  // The space in the id is the only difference in form from the accepted "c-1", so the refusal is
  // about the id.
  EXPECT_EQ(page.invoke("desktop_run_command", {{"id", "c 2"}, {"sessionId", session}, {"command", "pwd"}}).error,
            texts::kBadCommandRequest);
  EXPECT_EQ(page.invoke("desktop_run_command", {{"id", "c-3"}, {"sessionId", "nope"}, {"command", "pwd"}}).error,
            "找不到可用的会话");
  // With `command` left out, only the argument's name is looked for in the error, not its full
  // wording.
  auto missing = page.invoke("desktop_run_command", {{"id", "c-4"}, {"sessionId", session}});
  EXPECT_NE(missing.error.find("command"), std::string::npos);
}

TEST(DesktopServiceCommands, AudioDictationAndAttachmentChecks) {
  Fixture f;
  auto page = f.desktop.drive();
  // The upper-case extension is deliberate: "memo.WAV" must be accepted as audio, while "memo"
  // without an extension is refused below.
  auto staged =
      page.invoke("desktop_stage_audio", {{"name", "memo.WAV"}, {"data", tovira::platform::base64::encode(wav())}});
  ASSERT_TRUE(staged.ok) << staged.error;
  // The command answers with the name the file was stored under, which is used to find it in the
  // audio folder.
  std::string name = staged.value;
  EXPECT_TRUE(std::filesystem::is_regular_file(f.home.path() / ".config" / "tovira" / "agent-home" / "audio" / name));
  EXPECT_EQ(page.invoke("desktop_stage_audio", {{"name", "memo"}, {"data", "UklGRg=="}}).error,
            tovira_app_server::audio::texts::kNoType);

  EXPECT_EQ(page.upload("desktop_transcribe_voice", 100, {}).error, tovira_app_server::audio::texts::kMismatch);
  // The recording goes over as a JSON array of numbers. Reading it as unsigned char keeps each
  // byte within 0 to 255. Unlike the upload above, it is not refused as a mismatch, and the answer
  // is that no speech model is set.
  OrderedJson bytes = OrderedJson::array();
  for (unsigned char c : wav()) bytes.push_back(c);
  EXPECT_EQ(page.invoke("desktop_transcribe_voice", {{"body", bytes}}).error,
            tovira_app_server::runtime::texts::kNoSttModel);
  EXPECT_EQ(page.invoke("desktop_save_attachment", {{"sessionId", "nope"}, {"id", "x"}}).error,
            tovira_app_server::runtime::texts::kAttachmentSessionMissing);
}

TEST(DesktopServiceCommands, GroupsAndASessionStartedInsideAProject) {
  Fixture f;
  auto page = f.desktop.drive();
  // Without a `request` the command only reads. In a fresh home the groups are an empty list and
  // the other three members are empty objects.
  auto empty = page.invoke("desktop_groups", OrderedJson::object());
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value["groups"], OrderedJson::array());
  for (const char* key : {"assignments", "collapsed", "seenAt"}) EXPECT_EQ(empty.value[key], OrderedJson::object());
  auto dir = f.home.path() / "proj";
  std::filesystem::create_directories(dir);
  auto saved = page.invoke(
      "desktop_groups",
      {{"request", {{"action", "saveProject"}, {"name", "App"}, {"directories", OrderedJson::array({dir.string()})}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  std::string project = saved.value["groups"][0]["id"];

  // No workdir is given: the project alone says where the session belongs.
  OrderedJson params = {
      {"projectId", project},
      {"model", {{"model", "m"}, {"baseUrl", f.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}}};
  auto started = page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", params}});
  ASSERT_TRUE(started.ok) << started.error;
  std::string session = started.value["sessionId"];
  auto after = page.invoke("desktop_groups", OrderedJson::object());
  // Assignments map a session's id to its project's id, and starting the session was enough to add
  // the entry.
  EXPECT_EQ(after.value["assignments"][session], project);
  // Everything else in the params stays as it was in the accepted call, so the refusal can only
  // come from the project's id.
  params["projectId"] = "p_missing";
  EXPECT_EQ(page.invoke("desktop_rpc", {{"method", "session/start"}, {"params", params}}).error, texts::kNoSuchProject);

  // Deleting goes through desktop_rpc, not desktop_groups, yet the session's assignment must go
  // with it.
  auto deleted = page.invoke("desktop_rpc", {{"method", "session/delete"}, {"params", {{"sessionId", session}}}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  auto last = page.invoke("desktop_groups", OrderedJson::object());
  EXPECT_FALSE(last.value["assignments"].contains(session));
}

// A project form asks which of its folders are no folder on this computer: a missing path, a
// file and a link to nowhere are named; a folder and a link to one are not; entries that are
// no path are passed over; anything but a list is refused.
TEST(DesktopServiceCommands, TheProjectFormLearnsWhichFoldersAreMissing) {
  Fixture f;
  auto dir = f.home.path() / "site";
  std::filesystem::create_directories(dir);
  std::ofstream(f.home.path() / "notes.txt") << "x";
  std::filesystem::create_directory_symlink(dir, f.home.path() / "site-link");
  // A symbolic link can be made without its target, and "gone" is never created.
  std::filesystem::create_symlink(f.home.path() / "gone", f.home.path() / "dangling");
  auto page = f.desktop.drive();
  struct Case {
    std::string path;
    bool missing;
  };
  const std::vector<Case> cases = {{dir.string(), false},
                                   {(f.home.path() / "site-link").string(), false},
                                   {(f.home.path() / "sites").string(), true},
                                   {(f.home.path() / "notes.txt").string(), true},
                                   {(f.home.path() / "dangling").string(), true},
                                   {"/", false}};
  // The entries that are no path come first, so the answer also shows that they neither stop the
  // check nor appear among the missing.
  OrderedJson paths = OrderedJson::array({42, nullptr, ""});
  OrderedJson expected = OrderedJson::array();
  // Paths and expectations are built in the same order, so the comparison checks order as well:
  // "sites", "notes.txt", "dangling".
  for (const auto& c : cases) {
    paths.push_back(c.path);
    if (c.missing) expected.push_back(c.path);
  }
  auto answer = page.invoke("desktop_missing_folders", {{"paths", paths}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, expected);
  // Nothing was made by asking.
  EXPECT_FALSE(std::filesystem::exists(f.home.path() / "sites"));
  // A single path given as plain text is refused, not treated as a list of one.
  auto refused = page.invoke("desktop_missing_folders", {{"paths", "/tmp"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, texts::kBadFolderList);
}

// The attachment of a message is saved through the native save dialog, typed into as a
// user would; cancelling the dialog answers null and writes nothing.
TEST(DesktopServiceCommands, AClaimedAttachmentIsSavedWhereTheUserChooses) {
  Fixture f;
  // The reply is queued before the turn starts, so the model has an answer ready when it is asked.
  f.models.push(ScriptedReply::sse(chat_answer("read")));
  auto page = f.desktop.drive();
  page.collect("tovira://agent-event");
  std::string session = start_session(page, f, f.home.path())["sessionId"];
  auto staged = page.upload("desktop_stage_attachment", 64,
                            {{"x-tovira-filename", "name=notes.txt"}, {"x-tovira-session", session}});
  ASSERT_TRUE(staged.ok) << staged.error;
  // Staging returns an id and a claim token; the turn must present both to take the attachment
  // into its message.
  OrderedJson claims = OrderedJson::array({{{"id", staged.value["id"]}, {"claimToken", staged.value["claimToken"]}}});
  auto turn = page.invoke(
      "desktop_rpc",
      {{"method", "turn/start"},
       {"params", {{"sessionId", session}, {"requestId", "r1"}, {"text", "read this"}, {"attachmentClaims", claims}}}});
  ASSERT_TRUE(turn.ok) << turn.error;
  // Saving is tried only after the turn has ended, when the attachment belongs to the session's
  // message.
  ASSERT_TRUE(wait_for_method(page, "turn/completed", std::chrono::seconds(30)));
  OrderedJson args = {{"sessionId", session}, {"id", staged.value["id"]}};

  // The dialog is up once one more top-level window is visible.
  auto windows = [&] { return std::atoi(f.desktop.run("xdotool search --onlyvisible --name '' | wc -l").c_str()); };
  // Waits up to 20 s (200 looks, 100 ms apart) for the window count to rise above `before`, then
  // 700 ms more so the dialog can take the keyboard.
  auto wait_dialog = [&](int before) {
    for (int i = 0; i < 200 && windows() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  };
  auto target = f.home.path() / "saved-notes.txt";
  tovira::testing::PageAnswer saved;
  // Counted before the save is asked for. Counted later, the dialog could already be included, and
  // the wait would look for a window that never comes.
  int before = windows();
  // The call doesn't return until the dialog is answered, so it runs on its own thread while this
  // one plays the user. `saved` may be read only after the join.
  std::thread user([&] { saved = page.invoke("desktop_save_attachment", args); });
  wait_dialog(before);
  // Selects the name the dialog suggests, so the typed path replaces it instead of being added to
  // it.
  f.desktop.key("ctrl+a");
  f.desktop.run("xdotool type --delay 10 '" + target.string() + "'");
  f.desktop.run("xdotool key Return");
  user.join();
  ASSERT_TRUE(saved.ok) << saved.error;
  // A completed save answers null just as a cancelled one does, so the file on disk is what tells
  // them apart.
  EXPECT_TRUE(saved.value.is_null());
  ASSERT_TRUE(std::filesystem::exists(target));
  // The same 64 bytes that were uploaded.
  EXPECT_EQ(std::filesystem::file_size(target), 64u);

  // Removed so that a file found after the cancelled dialog could only have come from that second
  // call.
  std::filesystem::remove(target);
  tovira::testing::PageAnswer cancelled;
  // Counted afresh, now that the first dialog has been answered.
  before = windows();
  std::thread leaving([&] { cancelled = page.invoke("desktop_save_attachment", args); });
  wait_dialog(before);
  f.desktop.run("xdotool key Escape");
  leaving.join();
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(page.invoke("desktop_save_attachment", {{"sessionId", "nope"}, {"id", staged.value["id"]}}).error,
            tovira_app_server::runtime::texts::kAttachmentSessionMissing);
}

}  // namespace
