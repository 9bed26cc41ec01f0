/*
 * Checks session creation, configuration and resumption against a real SQLite database, after
 * table checks of the JSON helpers that need no database. The fixture calls the session functions
 * directly, then reads the stored rows through SQL and also uses SQL to put a row into a state the
 * next call must handle. Refusals are compared by their exact text, so the wording is part of what
 * is tested. The last test runs several starts in parallel on a home that has no database yet.
 */
#include "agent_server/session/session.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace session = tovira_app_server::session;
namespace json = tovira::platform::json;
using json::Json;
using tovira::testing::ServerHarness;

Json J(const std::string& s) { return json::parse(s).value(); }

struct ModelCase {
  const char* name;
  std::string value;
  // Decides what happens to unknown keys: with the flag set "name" is dropped, without it the same
  // key stays, as the last two rows show.
  bool strict;
  std::string expected;  // normalised JSON, or the refusal text
};

class ParseModel : public ::testing::TestWithParam<ModelCase> {};

// One text column serves both outcomes: an accepted model is dumped back to JSON, so key order
// counts too, and a refused one gives its message. A refusal must also carry -32602, the JSON-RPC
// code for invalid params.
TEST_P(ParseModel, ChecksAndKeeps) {
  auto r = session::parse_model(J(GetParam().value), GetParam().strict);
  EXPECT_EQ(r ? json::dump(*r) : r.error().message(), GetParam().expected);
  if (!r) {
    EXPECT_EQ(r.error().code(), -32602);
  }
}

// A provider id has to be a JSON integer: 1.0 is refused although its value is whole, and so is
// 9223372036854775808, one past the largest signed 64-bit integer. Zero passes and is kept. A name
// of spaces only counts as missing, yet " m " is accepted and stays untrimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseModel,
    ::testing::Values(
        ModelCase{"null", "null", true, "invalid model configuration"},
        ModelCase{"array", "[]", true, "invalid model configuration"},
        ModelCase{"blank", R"({"model":"  "})", true, "模型未配置"},
        ModelCase{"missing_name", R"({"providerId":1})", true, "模型未配置"},
        ModelCase{"name_not_text", R"({"model":3})", true, "invalid params"},
        ModelCase{"base_not_text", R"({"model":"m","baseUrl":1})", true, "invalid params"},
        ModelCase{"provider_text", R"({"model":"m","providerId":"1"})", true, "invalid provider id"},
        ModelCase{"provider_fraction", R"({"model":"m","providerId":1.5})", true, "invalid provider id"},
        ModelCase{"provider_float_integral", R"({"model":"m","providerId":1.0})", true, "invalid provider id"},
        ModelCase{"provider_negative", R"({"model":"m","providerId":-1})", true, "invalid provider id"},
        ModelCase{"provider_too_big", R"({"model":"m","providerId":9223372036854775808})", true, "invalid provider id"},
        ModelCase{"provider_zero", R"({"model":"m","providerId":0})", true, R"({"model":"m","providerId":0})"},
        ModelCase{"keeps_spaces", R"({"model":" m ","reasoningEffort":null})", true,
                  R"({"model":" m ","reasoningEffort":null})"},
        ModelCase{"strict_drops", R"({"name":"x","model":"m","temperature":0.5})", true,
                  R"({"model":"m","temperature":0.5})"},
        ModelCase{"lenient_keeps", R"({"name":"x","model":"m"})", false, R"({"name":"x","model":"m"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool list depends on codeMode being the boolean true; the text "true" gives an empty list. A
// provider id of 0 and an empty workdir are left out of the result, while a missing effort still
// appears as an empty string.
TEST(SessionResult, ListsToolsProviderAndWorkspace) {
  EXPECT_EQ(
      json::dump(session::session_result(
          "s_1",
          J(R"({"model":{"model":"m","providerId":2,"reasoningEffort":"low"},"codeMode":true,"workdir":"/w"})"))),
      R"({"sessionId":"s_1","model":"m","reasoningEffort":"low","tools":["exec","wait","tool_search","tool_describe","read_tool_output","context_archive"],"providerId":2,"workspace":"/w"})");
  EXPECT_EQ(json::dump(session::session_result(
                "s_1", J(R"({"model":{"model":"m","providerId":0},"codeMode":"true","workdir":""})"))),
            R"({"sessionId":"s_1","model":"m","reasoningEffort":"","tools":[]})");
}

// The record is changed in place. This check is stricter than reading a stored configuration:
// there an unknown policy gives an empty optional and a number gives the default, here both are
// refused, each with its own message.
TEST(ApprovalDefault, FillsAndChecks) {
  Json c = J("{}");
  ASSERT_TRUE(session::apply_approval_default(c));
  EXPECT_EQ(c["approvalPolicy"], "on-write");
  c = J(R"({"approvalPolicy":""})");
  ASSERT_TRUE(session::apply_approval_default(c));
  EXPECT_EQ(c["approvalPolicy"], "on-write");
  c = J(R"({"approvalPolicy":"never"})");
  EXPECT_TRUE(session::apply_approval_default(c));
  c = J(R"({"approvalPolicy":"sometimes"})");
  EXPECT_EQ(session::apply_approval_default(c).error().message(), "invalid approval policy");
  c = J(R"({"approvalPolicy":1})");
  EXPECT_EQ(session::apply_approval_default(c).error().message(), "invalid params");
}

// GoogleTest builds a new fixture object for each test, so the harness is not shared between them.
class SessionFixture : public ::testing::Test {
 protected:
  // A failed start is recorded as a test failure but does not stop the test; it yields an empty
  // id. Tests whose later steps depend on the id assert that it is not empty.
  std::string start(const std::string& params) {
    auto r = session::start_with_prefix(h.agent_home(), J(params), "s_");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? (*r)["sessionId"].get<std::string>() : "";
  }
  // Success and refusal both come back as text, so a single comparison covers either outcome.
  std::string configure(const std::string& params) {
    auto r = session::configure(h.agent_home(), std::nullopt, J(params));
    return r ? json::dump(*r) : r.error().message();
  }
  // The column list goes into the statement as it is, so it may hold expressions such as
  // json_extract. Columns come back joined by "|", a NULL as nothing, with a line break at the
  // end.
  std::string row(const std::string& id, const std::string& cols) {
    return h.sql("SELECT " + cols + " FROM sessions WHERE id='" + id + "'");
  }
  ServerHarness h;
};

TEST_F(SessionFixture, CreationCreatesWorkdirAndStoresTrimmedTitle) {
  auto dir = h.temp().path() / "work" / "deep";
  std::string id = start(R"({"model":{"model":"m"},"title":" T ","workdir":")" + dir.string() + R"("})");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(row(id, "title, workdir"), "T|" + dir.string() + "\n");
  // Unlike the title, the workdir is not trimmed when a session is created: three spaces are
  // stored as three spaces.
  std::string blank = start(R"({"model":{"model":"m"},"workdir":"   "})");
  EXPECT_EQ(row(blank, "workdir"), "   \n");
  EXPECT_EQ(
      session::start_with_prefix(h.agent_home(), J(R"({"model":{"model":"m"},"title":5})"), "s_").error().message(),
      "invalid params");
}

// A start keeps the configuration keys it knows and drops the others, unstored rather than
// refused: the page and the desktop's own starts send keys meant for the desktop
// (`projectId`) beside the configuration.
TEST_F(SessionFixture, StartStoresTheKnownKeysAndDropsTheRest) {
  std::string id = start(
      R"({"sessionId":"s_mine","projectId":null,"bogus":[1],"model":{"model":"m","name":"x"},"codeMode":true,"locale":"en","contextUsage":{"used":1}})");
  // A session id sent by the caller is one of the dropped keys, so the new session gets an id of
  // its own.
  EXPECT_NE(id, "s_mine");
  // The model is cut down as in strict parsing, which removes "name". The default approval policy
  // is added last, after the keys that were sent.
  EXPECT_EQ(row(id, "config"), R"({"codeMode":true,"locale":"en","model":{"model":"m"},"approvalPolicy":"on-write"})"
                               "\n");
}

// The file is made (private, with its schema) when missing, also after it was removed between
// two starts, and an existing one gets each new session in place.
TEST_F(SessionFixture, StartsMakeAMissingDatabaseAndAddToAnExistingOne) {
  auto db = h.agent_home() / "sessions.db";
  std::string first = start(R"({"model":{"model":"m"}})");
  std::string second = start(R"({"model":{"model":"m"}})");
  EXPECT_EQ(h.sql("SELECT count(*) FROM sessions"), "2\n");
  // The two companion files of SQLite's write-ahead log go as well, since a log left behind would
  // belong to the deleted database. Removing a file that does not exist is no error here.
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  std::string third = start(R"({"model":{"model":"m"},"title":"again"})");
  ASSERT_FALSE(third.empty());
  // One row only: the two earlier sessions went with the old file, so this start really made a new
  // database.
  EXPECT_EQ(h.sql("SELECT id, title FROM sessions"), third + "|again\n");
  // WAL mode is recorded in the database file itself, so a query made apart from the start still
  // sees it.
  EXPECT_EQ(h.sql("PRAGMA journal_mode"), "wal\n");
  struct stat info {};
  ASSERT_EQ(::stat(db.c_str(), &info), 0);
  // The mask keeps just the permission bits; 0600 means read and write for the owner and nothing
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(first, second);
}

// A start refuses a database path that is a link and leaves the link's target alone, and a
// file replaced by one another program made (with the schema, never seen by this process)
// takes the new session.
TEST_F(SessionFixture, StartsOnAnExistingFileKeepTheirChecks) {
  auto db = h.agent_home() / "sessions.db";
  std::string first = start(R"({"model":{"model":"m"}})");
  ASSERT_FALSE(first.empty());
  std::string again = start(R"({"model":{"model":"m"}})");
  EXPECT_EQ(h.sql("SELECT count(*) FROM sessions"), "2\n");

  // Checkpointed into the file, then moved aside; a link to another database takes its place.
  h.sql("PRAGMA wal_checkpoint(TRUNCATE)");
  auto elsewhere = h.temp().path() / "elsewhere.db";
  auto other = h.temp().path() / "other.db";
  std::filesystem::rename(db, elsewhere);
  // After the truncating checkpoint the log holds nothing the moved file lacks, so these leftovers
  // can go.
  for (auto suffix : {"-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  // The link will point to this copy, while elsewhere.db stays untouched as the reference for the
  // size check and as the source for the later restore.
  std::filesystem::copy_file(elsewhere, other);
  std::filesystem::create_symlink(other, db);
  // Called directly because the start helper would record the expected refusal as a failure.
  auto refused = session::start_with_prefix(h.agent_home(), J(R"({"model":{"model":"m"}})"), "s_");
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(db));
  // This deletes the link itself and not its target, so other.db can still be measured below.
  std::filesystem::remove(db);
  // An unchanged size and no log file beside the target are the signs that the refused start wrote
  // nothing through the link.
  EXPECT_EQ(std::filesystem::file_size(other), std::filesystem::file_size(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(other.string() + "-wal"));

  // The moved file, with its two sessions, comes back as if another program had put it there.
  std::filesystem::copy_file(elsewhere, db);
  std::string third = start(R"({"model":{"model":"m"},"title":"back"})");
  ASSERT_FALSE(third.empty());
  // Two sessions came with the copied file and the third start added one.
  EXPECT_EQ(h.sql("SELECT count(*) FROM sessions"), "3\n");
  EXPECT_EQ(row(third, "title"), "back\n");
}

TEST_F(SessionFixture, WorkspaceChangeMovesUpdatedAtAndBadPathChangesNothing) {
  std::string id = start(R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}})");
  // Sets a time far in the past, so that "updated_at > 1" is true only after a later write has
  // moved it.
  h.sql("UPDATE sessions SET updated_at=1 WHERE id='" + id + "'");
  auto dir = h.temp().path() / "ws";
  std::filesystem::create_directories(dir);
  // The path is sent with two spaces on each side and stored without them. The reply holds the
  // model and does not repeat the workspace.
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","workspace":"  )" + dir.string() + R"(  "})"),
            R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}})");
  // The workspace is held twice, in the workdir column and inside the config JSON, and a change
  // has to reach both. The middle 1 is SQL's true for the moved time.
  EXPECT_EQ(row(id, "workdir, updated_at > 1, json_extract(config,'$.workdir')"),
            dir.string() + "|1|" + dir.string() + "\n");

  // The path exists but is a regular file, so existence alone is not enough to be accepted.
  auto file = h.temp().path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","workspace":")" + file.string() + R"("})"),
            "工作区不可用，或不是目录");
  EXPECT_EQ(row(id, "workdir"), dir.string() + "\n");
  // A workspace of spaces clears the column here, whereas a start stores such a text unchanged.
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","workspace":" "})"),
            R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}})");
  EXPECT_EQ(row(id, "workdir"), "\n");
}

TEST_F(SessionFixture, SeparateUpdates) {
  std::string id = start(R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}})");
  // The value 1 serves the opposite purpose to the workspace test: it must still be there after
  // the effort change, which does not count as an update.
  h.sql("UPDATE sessions SET updated_at=1 WHERE id='" + id + "'");
  // Setting an effort also marks it as explicit in the model, a key the start did not send.
  EXPECT_EQ(
      configure(R"({"sessionId":")" + id + R"(","reasoningEffort":"high"})"),
      R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1","reasoningEffort":"high","reasoningExplicit":true}})");
  EXPECT_EQ(row(id, "updated_at"), "1\n");
  // What decides is which keys are present, not their values: an empty effort with an empty
  // workspace is refused as well.
  const std::string refusal = "推理强度和审批策略需要单独更新桌面会话";
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","reasoningEffort":"low","approvalPolicy":"auto"})"), refusal);
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","reasoningEffort":"","workspace":""})"), refusal);
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","approvalPolicy":"auto","model":{"model":"n"}})"), refusal);
  // No session c_123 was created here, yet the answer is this refusal and not the missing-session
  // text that s_missing gets below, so the kind of id is judged first.
  EXPECT_EQ(configure(R"({"sessionId":"c_123","approvalPolicy":"auto"})"), refusal);
  // The accepted policies are narrower than at creation, where "never" passes; "always" goes
  // through in the next step.
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","approvalPolicy":"never"})"), "invalid desktop approval policy");
  EXPECT_NE(configure(R"({"sessionId":")" + id + R"(","approvalPolicy":"always"})").find("\"model\""),
            std::string::npos);
  EXPECT_EQ(row(id, "json_extract(config,'$.approvalPolicy')"), "always\n");
  EXPECT_EQ(configure(R"({"sessionId":")" + id + R"(","approvalPolicy":5})"), "invalid params");
  EXPECT_EQ(configure(R"({"sessionId":""})"), "invalid params");
  EXPECT_EQ(configure(R"({"sessionId":"s_missing","approvalPolicy":"auto"})"),
            "session is archived, missing or closing");
}

TEST_F(SessionFixture, NewModelInheritsEndpointAndDropsContextState) {
  std::string id = start(
      R"({"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"responses","reasoningEffort":"low"}})");
  // Writes state that a session gathers later. It is done in SQL because a start drops
  // contextUsage.
  h.sql(
      "UPDATE sessions SET config=json_set(config,'$.contextUsage',json('{\"input\":5}'),'$.modelSeesImages',1,"
      "'$.model.reasoningExplicit',json('true')) WHERE id='" +
      id + "'");
  // The new model has no endpoint of its own, so baseUrl and apiProtocol come from the old one and
  // follow the keys that were sent. The provider id 0 turns into null, and the explicit mark
  // survives with the effort still "low".
  EXPECT_EQ(
      configure(R"({"sessionId":")" + id + R"(","model":{"model":"n","providerId":0,"reasoningEffort":"low"}})"),
      R"({"model":{"model":"n","providerId":null,"reasoningEffort":"low","baseUrl":"http://127.0.0.1:9/v1","apiProtocol":"responses","reasoningExplicit":true}})");
  // json_type gives NULL for a path that does not exist, so the two empty fields mean both keys
  // are gone. They described the old model's context and must not be applied to the new one.
  EXPECT_EQ(row(id, "model, json_type(config,'$.contextUsage'), json_type(config,'$.modelSeesImages')"), "n||\n");
}

TEST_F(SessionFixture, ResumeWithoutRefreshWritesNothing) {
  std::string id = start(R"({"model":{"model":"m"},"codeMode":true,"workdir":""})");
  // The stored config now lacks both approvalPolicy and workdir, so a resume that wrote defaults
  // back would change the text compared at the end. The workspace in the reply can only come from
  // the column.
  h.sql("UPDATE sessions SET config='{\"model\":{\"model\":\"m\"},\"codeMode\":true}', workdir='/w' WHERE id='" + id +
        "'");
  std::string before = row(id, "config");
  auto r = session::resume(h.agent_home(), J(R"({"sessionId":")" + id + R"("})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json::dump(*r),
      R"({"sessionId":")" + id +
          R"(","model":"m","reasoningEffort":"","tools":["exec","wait","tool_search","tool_describe","read_tool_output","context_archive"],"workspace":"/w"})");
  EXPECT_EQ(row(id, "config"), before);
}

TEST_F(SessionFixture, RefreshReplacesSettingsAndRecoveryModelNeedsProvider) {
  std::string id = start(R"({"model":{"model":"m"},"codeMode":true,"locale":"en"})");
  // The refresh is pasted in as raw JSON, which lets the test send values that are not objects.
  auto resume = [&](const std::string& refresh) {
    auto r = session::resume(h.agent_home(), J(R"({"sessionId":")" + id + R"(","refresh":)" + refresh + "}"));
    return r ? json::dump(*r) : r.error().message();
  };
  // Parsing a model accepts provider 0, but a recovery model must name an actual provider.
  EXPECT_EQ(resume(R"({"recoveryModel":{"model":"x","providerId":0}})"), "恢复会话时请选择有效的模型服务和模型");
  EXPECT_EQ(resume(R"("text")"), "invalid params");
  EXPECT_EQ(
      resume(R"({"recoveryModel":{"model":"x","providerId":4}})"),
      R"({"sessionId":")" + id +
          R"(","model":"x","reasoningEffort":"","tools":["exec","wait","tool_search","tool_describe","read_tool_output","context_archive"],"providerId":4})");
  // A recovery model replaces the model alone: the locale is still there, and the reply above
  // still listed the code mode tools.
  EXPECT_EQ(row(id, "json_extract(config,'$.locale'), model"), "en|x\n");
  // A refresh with settings replaces them as a group. Code mode was not mentioned and is therefore
  // gone, which empties the tool list, and a null locale removes that key. The model from the
  // previous step stays.
  EXPECT_EQ(resume(R"({"approvalPolicy":"never","locale":null})"),
            R"({"sessionId":")" + id + R"(","model":"x","reasoningEffort":"","tools":[],"providerId":4})");
  EXPECT_EQ(
      row(id, "json_type(config,'$.codeMode'), json_type(config,'$.locale'), json_extract(config,'$.approvalPolicy')"),
      "||never\n");
  // The row still exists, but once marked as archived it gets the same answer as a missing one.
  h.sql("UPDATE sessions SET archived_at=1 WHERE id='" + id + "'");
  EXPECT_EQ(resume("null"), "session is archived, missing or closing");
}

// The first chat messages of two chats after the bot is connected each start a session, and
// the database does not exist yet: every start makes its session, none is refused because the
// other was making the file at the same moment.
TEST_F(SessionFixture, StartsAtOnceOnAMissingDatabaseAllMakeTheirSession) {
  constexpr int kStarts = 4;
  // Whether the starts really overlap depends on timing, so the race is repeated many times.
  for (int round = 0; round < 20; ++round) {
    // Each round uses a path that the test itself does not create, so the starts also compete to
    // make the database.
    auto home = h.temp().path() / ("home" + std::to_string(round));
    std::mutex m;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kStarts; ++t)
      threads.emplace_back([&] {
        auto r = session::start_with_prefix(home, J(R"({"model":{"model":"m"}})"), "c_");
        // Taken only after the start has returned: the lock protects the shared list and must not
        // make the starts run one after another.
        std::lock_guard lock(m);
        if (!r) failures.push_back(r.error().message());
      });
    // All threads must have ended before the list is read without the lock, and before the locals
    // they refer to go out of scope.
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures, std::vector<std::string>{}) << "round " << round;
    auto conn =
        tovira::platform::sqlite::Connection::open(home / "sessions.db", tovira::platform::sqlite::Open::ReadOnly);
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT count(*) FROM sessions");
    // A true step means a row is ready; the count can be read only after that.
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->i64(0), kStarts);
  }
}

}  // namespace
