// The runtime's operations behind the desktop's direct commands, over a real sessions
// database in a temporary home: the user-command folder, the file a workspace entry
// opens (with external outputs), uploads, attachment originals, dictation, schedules and
// the skills folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent_server/agent_tools/office.hpp"
#include "agent_server/attachments/texts.hpp"
#include "agent_server/audio/texts.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/runtime/texts.hpp"
#include "platform/base64/base64.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace rtexts = tovira_app_server::runtime::texts;
using runtime_test::Harness;
using runtime_test::Json;

// Sixteen header characters padded with 28 zero bytes to 44. The four dots fill the size field, so
// the string carries the RIFF/WAVE marks without a true length or any samples. That is enough to
// be staged as a recording and to get past the format check of transcribe_recording.
std::string wav() {
  std::string b = "RIFF....WAVEfmt ";
  b.resize(44, '\0');
  return b;
}

using tovira::testing::write;

// Each test gets a fresh fixture, and with it its own harness. Runtimes built inside a test body
// are locals, so they are destroyed before the harness whose home and executor they use.
class DesktopServices : public ::testing::Test {
 protected:
  // Writes the row directly, so a test can store folders that are blank, missing or not a folder
  // at all. Both values are pasted between single quotes, so neither may contain one.
  void set_workdir(const std::string& session, const std::string& dir) {
    h.h.sql("UPDATE sessions SET workdir='" + dir + "' WHERE id='" + session + "'");
  }
  // The runtime as the desktop host builds it: desktop flag, attachment store, skills home.
  rt::Runtime desktop_runtime() {
    // The builder chain consumes the runtime it starts from, so it is given a copy. The harness's
    // own runtime must stay usable and keep lacking the store, the skills home and the desktop
    // flag, because several tests compare the two.
    rt::Runtime copy = h.runtime();
    rt::Runtime built = std::move(copy)
                            .builder()
                            .with_attachment_root(h.h.temp().path() / "config" / "attachments" / "documents")
                            .with_skills(h.h.temp().path() / "user", h.h.temp().path() / "data");
    built.set_desktop(true);
    return built;
  }
  Harness h;
};

TEST_F(DesktopServices, CommandFolderIsTheCanonicalWorkspaceOrTheHome) {
  std::string s = h.start_session();
  auto root = h.h.temp().path() / "ws";
  std::filesystem::create_directories(root / "sub");
  // The link and its target are different spellings of one folder. Expecting `sub` for a workdir
  // of `link` proves that the answer is resolved and not the stored text.
  std::filesystem::create_symlink(root / "sub", root / "link");
  write(root / "file.txt", "x");
  struct Case {
    std::string workdir;
    std::string expected;  // a path, or the error text
    bool ok;
  };
  const char* home = std::getenv("HOME");
  // Blank text counts as no workspace and falls back to the home folder. A path that is absent and
  // a path that exists but is a regular file give the same error, so existence alone is not
  // enough.
  const std::vector<Case> cases = {
      {"   ", home ? home : "", true},
      {(root / "link").string(), (root / "sub").string(), true},
      {(root / "missing").string(), rtexts::kNoCommandFolder, false},
      {(root / "file.txt").string(), rtexts::kNoCommandFolder, false},
  };
  // One session serves every case. Its row is rewritten before each call, so command_workspace has
  // to read the workdir anew each time.
  for (const auto& c : cases) {
    set_workdir(s, c.workdir);
    auto dir = h.runtime().desktop_services().command_workspace(s);
    EXPECT_EQ(dir.has_value(), c.ok) << c.workdir;
    // Compares the path on success and the error text on failure, so one `expected` column serves
    // both outcomes.
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected) << c.workdir;
  }
  EXPECT_EQ(h.runtime().desktop_services().command_workspace("no-such-session").error(), "找不到可用的会话");
}

TEST_F(DesktopServices, OpenTargetFallsBackToExternalOutputsOnlyForTheDesktop) {
  std::string s = h.start_session();
  // Outside the workspace and away from the application's own (protected) folders.
  tovira::testing::TempHome elsewhere;
  auto outside = elsewhere.path() / "outside";
  write(outside / "report.md", "# r");
  write(outside / "other.md", "# o");
  std::string marked = (outside / "report.md").string();
  // With no workspace set, a relative name such as notes.md has nothing to resolve against, and an
  // absolute path can be accepted only as an external output.
  set_workdir(s, "");
  rt::Runtime desktop = desktop_runtime();
  EXPECT_EQ(desktop.desktop_services().workspace_open_target(s, "notes.md").error(), rtexts::kNoUsableWorkspace);
  // Not marked by any change record of the session.
  EXPECT_EQ(desktop.desktop_services().workspace_open_target(s, marked).error(),
            tovira_app_server::changes::texts::kNotAnOutput);
  // The table may not exist yet at this point, hence the conditional create. Its key is session
  // plus kind, so the two records need different kinds, change:1 and change:2. They differ in
  // state as well: report.md is applied, other.md is undone.
  h.h.sql(
      "CREATE TABLE IF NOT EXISTS work_state (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
      "  kind TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(session_id,kind));"
      "INSERT INTO work_state VALUES ('" +
      s + "','change:1','" + Json({{"path", marked}, {"external", true}, {"state", "applied"}}).dump() +
      "');"
      "INSERT INTO work_state VALUES ('" +
      s + "','change:2','" +
      Json({{"path", (outside / "other.md").string()}, {"external", true}, {"state", "undone"}}).dump() + "');");
  auto target = desktop.desktop_services().workspace_open_target(s, marked);
  ASSERT_TRUE(target) << target.error();
  // The pair holds the path to open and a flag that is true here, where the file is an external
  // output.
  EXPECT_EQ(target->first, outside / "report.md");
  EXPECT_TRUE(target->second);
  // This file exists and its record says external, yet the undone state means it no longer counts
  // as an output.
  EXPECT_EQ(desktop.desktop_services().workspace_open_target(s, (outside / "other.md").string()).error(),
            tovira_app_server::changes::texts::kNotAnOutput);
  // A runtime that is not the desktop's never opens files outside the workspace.
  EXPECT_EQ(h.runtime().desktop_services().workspace_open_target(s, marked).error(), rtexts::kNoUsableWorkspace);
  // Another session's record does not count.
  std::string other = h.start_session();
  // The same empty workdir as the first session, so the session id is the one thing that differs
  // from the accepted call.
  set_workdir(other, "");
  EXPECT_EQ(desktop.desktop_services().workspace_open_target(other, marked).error(),
            tovira_app_server::changes::texts::kNotAnOutput);
}

TEST_F(DesktopServices, AttachmentsNeedTheStoreAndAnExistingSession) {
  rt::Runtime desktop = desktop_runtime();
  // Asked after the desktop runtime was built, so it also shows that building one does not give
  // the harness's runtime a store.
  EXPECT_EQ(h.runtime().desktop_services().stage_attachment("s", "a.md", "x").error(), rtexts::kNoAttachmentStore);
  // The session check comes first, even without a store.
  EXPECT_EQ(h.runtime().desktop_services().attachment_original("missing", "x").error(),
            rtexts::kAttachmentSessionMissing);
  std::string s = h.start_session();
  EXPECT_EQ(h.runtime().desktop_services().attachment_original(s, "x").error(), rtexts::kNoAttachmentStore);
  // The backslash is treated as a folder separator even on a POSIX system: dir\notes.md is stored
  // under the name notes.md.
  auto staged = desktop.desktop_services().stage_attachment(s, "dir\\notes.md", "# notes");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ((*staged)["name"], "notes.md");
  EXPECT_EQ(desktop.desktop_services().stage_attachment(s, "a.exe", "x").error(),
            tovira_app_server::attachments::texts::kRejected);
  std::string id = (*staged)["id"];
  EXPECT_EQ(desktop.desktop_services().attachment_original(s, id).error(),
            tovira_app_server::attachments::texts::kNotOwned);

  // The message that claims it makes the session its owner; a wrong token refuses the turn.
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("ok")));
  // Goes through the desktop runtime's dispatcher, since the harness's runtime has no attachment
  // store.
  auto turn = [&](const std::string& request, const std::string& token) {
    Json params = {{"sessionId", s},
                   {"requestId", request},
                   {"text", "read it"},
                   {"attachmentClaims", Json::array({{{"id", id}, {"claimToken", token}}})}};
    auto d = desktop.requests().dispatch(tovira_app_server::rpc::decode(
        Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "turn/start"}, {"params", params}}).dump()));
    // Dispatch only answers the request; an accepted turn comes back as pending work that must be
    // spawned or it never completes. Using the harness's sink is what lets wait_for see its
    // events. A refused turn has nothing to spawn.
    if (d.pending) h.executor_.spawn(rt::run_pending_turn(std::move(*d.pending), h.sink()));
    return *d.response;
  };
  Json refused = turn("r0", std::string(32, '0'));
  // The refusal does not use up the attachment: the next call claims the same id with the right
  // token and succeeds.
  EXPECT_EQ(refused["error"]["message"], tovira_app_server::attachments::texts::kNotOwned);
  Json accepted = turn("r1", (*staged)["claimToken"]);
  ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
  ASSERT_TRUE(h.wait_for("turn/completed", 1));
  auto original = desktop.desktop_services().attachment_original(s, id);
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(original->name, "notes.md");
  EXPECT_EQ(original->bytes, "# notes");

  auto frame = [&](const std::string& method, const Json& params) {
    return *desktop.requests()
                .dispatch(tovira_app_server::rpc::decode(
                    Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()))
                .response;
  };
  // A negative offset is accepted and lists from the start, so the single attachment is still
  // returned.
  Json listed = frame("files/listAttachments", {{"sessionId", s}, {"offset", -1}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["total"], 1);
  EXPECT_EQ(listed["result"]["attachments"][0]["id"], id);
  EXPECT_EQ(frame("files/listAttachments", {{"sessionId", "gone"}})["error"]["message"],
            rtexts::kAttachmentSessionMissing);
  // A fork shares the attachment with its source.
  Json forked = frame("session/fork", {{"sessionId", s}});
  ASSERT_TRUE(forked.contains("result")) << forked.dump();
  std::string child = forked["result"]["sessionId"];
  EXPECT_TRUE(desktop.desktop_services().attachment_original(child, id));
  // Deleting the session takes its ownership away; the file stays.
  ASSERT_TRUE(frame("session/delete", {{"sessionId", s}}).contains("result"));
  // Asks the store itself, because the request handler answers a session that does not exist with
  // an error instead of an empty list.
  EXPECT_EQ((*desktop.stores().attachments()->list(s, 0, 100))["total"], 0);
}

TEST_F(DesktopServices, StagedAudioLandsInTheAgentHome) {
  auto name = h.runtime().desktop_services().stage_audio("memo.wav", tovira::platform::base64::encode(wav()));
  ASSERT_TRUE(name) << name.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(h.h.agent_home() / "audio" / *name));
  // Six characters are not a multiple of four, so this is base64 without its padding, which is
  // refused.
  EXPECT_EQ(h.runtime().desktop_services().stage_audio("memo.wav", "UklGRg").error(),
            tovira_app_server::audio::texts::kBadBase64);
  // The length is 4 × 8,738,134 + 1, so this text is malformed base64 too. Getting kTooLarge shows
  // that the size is checked before the decoding.
  EXPECT_EQ(h.runtime().desktop_services().stage_audio("memo.wav", std::string(34'952'537, 'A')).error(),
            tovira_app_server::audio::texts::kTooLarge);
  // The bytes are the ones accepted above; the missing extension alone causes the refusal.
  EXPECT_EQ(h.runtime().desktop_services().stage_audio("memo", tovira::platform::base64::encode(wav())).error(),
            tovira_app_server::audio::texts::kNoType);
}

TEST_F(DesktopServices, DictationChecksTheRecordingThenTheRoleThenTranscribes) {
  auto transcribe = [&](const std::string& bytes) {
    // The transcription is asynchronous. Blocking until it finishes also keeps `bytes`, captured
    // by reference, alive for the whole call.
    return h.executor_.block_on([&]() { return h.runtime().desktop_services().transcribe_recording(bytes); });
  };
  // No role is set yet, so an answer about the format rather than the model proves that the
  // recording is checked first.
  EXPECT_EQ(transcribe("not audio").error(), tovira_app_server::audio::texts::kMismatch);
  EXPECT_EQ(transcribe(wav()).error(), rtexts::kNoSttModel);
  // Three ways of having no speech model: a role for something else, a provider id of 0, and a
  // model name that is only spaces.
  for (const char* roles : {R"({"tts":{"providerId":1,"model":"m"}})", R"({"stt":{"providerId":0,"model":"m"}})",
                            R"({"stt":{"providerId":1,"model":"  "}})"}) {
    h.runtime().desktop_services().set_desktop_roles(*tovira::platform::json::parse(roles));
    EXPECT_EQ(transcribe(wav()).error(), rtexts::kNoSttModel) << roles;
  }
  // A speech service on loopback, registered as a provider of the application database.
  tovira::testing::LoopbackHttpServer speech;
  // The reply has a space on both sides of the text, while the result expected below has none, so
  // the transcript must be trimmed.
  speech.route("POST", "/v1/audio/transcriptions", [](const tovira::testing::RecordedRequest&) {
    tovira::testing::Reply r;
    r.body = R"({"text":" 你好 "})";
    return r;
  });
  Json created = Json::parse(h.h.send(
      Json({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "provider/create"},
            {"params",
             {{"name", "speech"}, {"type", "openai-compatible"}, {"baseUrl", speech.url("/v1")}, {"apiKey", "sk-x"}}}})
          .dump()));
  ASSERT_TRUE(created.contains("result")) << created.dump();
  int64_t id = created["result"]["id"];
  h.runtime().desktop_services().set_desktop_roles(Json({{"stt", {{"providerId", id}, {"model", "whisper-1"}}}}));
  auto text = transcribe(wav());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "你好");
  ASSERT_EQ(speech.request_count(), 1u);

  // The role is complete here, so the call gets past the model check and stops at the lookup of
  // the provider.
  rt::Runtime without_db = rt::Runtime::create(h.h.agent_home(), std::nullopt).builder().with_executor(h.executor_);
  without_db.desktop_services().set_desktop_roles(Json({{"stt", {{"providerId", id}, {"model", "whisper-1"}}}}));
  EXPECT_EQ(h.executor_.block_on([&]() { return without_db.desktop_services().transcribe_recording(wav()); }).error(),
            rtexts::kNoProviderDatabase);
}

// A running agent server answers the Office tools instead of calling them unavailable.
TEST_F(DesktopServices, OfficeToolsAreInstalledAtStartUp) {
  // The seam is reached through a free function and not through this object; creating the runtime
  // is the step under test.
  auto runtime = rt::Runtime::create(h.h.agent_home(), std::nullopt);
  auto seam = tovira_app_server::agent_tools::office::seam();
  // Stops the test before it calls a function that was never installed.
  ASSERT_TRUE(seam->read && seam->target && seam->render);
  EXPECT_EQ(seam->target("write_docx", R"({"path":"a.docx","content":"x"})").value_or(""), "a.docx");
  auto page = seam->read("not a package", Json({{"path", "a.pdf"}}));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "请选择 Word、Excel 或 PowerPoint 的 Office Open XML 文件");
}

TEST_F(DesktopServices, SchedulesAndTheSkillsFolder) {
  EXPECT_EQ(h.runtime().turns().schedules_due().error(), rtexts::kNoSchedules);
  EXPECT_EQ(h.runtime().desktop_services().open_skills_dir().error(), rtexts::kNoSkills);
  rt::Runtime desktop = desktop_runtime();
  auto first = desktop.desktop_services().open_skills_dir();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, h.h.temp().path() / "user" / ".agents" / "skills");
  EXPECT_TRUE(std::filesystem::is_directory(*first));
  // The folder now exists, and opening it again gives the same path instead of an error.
  EXPECT_EQ(*desktop.desktop_services().open_skills_dir(), *first);
  // The folder has to go first, since a file cannot be written over it. With a regular file at
  // that path the folder can be neither found nor created.
  std::filesystem::remove_all(*first);
  write(*first, "a file where the folder goes");
  EXPECT_EQ(desktop.desktop_services().open_skills_dir().error(), rtexts::kSkillsDirFailed);
}

}  // namespace
