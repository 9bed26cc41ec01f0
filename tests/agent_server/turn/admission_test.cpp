/*
 * Runs messages through admission, the queue and claims, and checks both the returned variant and
 * the rows left in submissions, transcript and sessions. An admitted message becomes a running
 * submission, or a queued one when the session is busy and the message asks for queue mode; a
 * queued one is later claimed, edited or dismissed. No turn is carried out here, so tests end one
 * by setting its state to completed, or by deleting the row, before the next can start. The busy
 * flag is supplied by the test, while leftover running rows are found in the database. Two tests
 * fork to check that the database alone keeps these rules across processes.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/fs/fs.hpp"
#include "tests/agent_server/turn/fixture.hpp"

namespace {

using namespace turn_test;
namespace turn = tovira_app_server::turn;
namespace queue = tovira_app_server::queue;

// Values are pasted in without JSON escaping, so they must not contain quotes or backslashes. The
// extra text goes just before the closing brace and has to start with its own comma.
std::string message(const std::string& sid, const std::string& request, const std::string& text,
                    const std::string& extra = "") {
  return R"({"sessionId":")" + sid + R"(","requestId":")" + request + R"(","text":")" + text + "\"" + extra + "}";
}

class Admission : public ::testing::Test, protected TurnFixture {};

TEST_F(Admission, SameRequestTwiceIsAdmittedOnce) {
  std::string sid = start();
  auto first = admit(message(sid, "r1", "hello"), false);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(std::holds_alternative<turn::Prepared>(*first));
  std::string turn_id = std::get<turn::Prepared>(*first).turn.turn_id;
  EXPECT_EQ(turn_id.size(), 37u);

  // The repeat is sent with busy set and no queue mode, which would normally be refused. Getting
  // Existing shows that the request id is looked up before the busy check, so a client can resend
  // safely while its turn runs.
  auto again = admit(message(sid, "r1", "hello"), true);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<turn::Existing>(*again));
  EXPECT_EQ(std::get<turn::Existing>(*again).turn_id, turn_id);
  EXPECT_FALSE(std::get<turn::Existing>(*again).queued);

  // Reusing an id for other text is an error, not a repeat. The count below confirms that neither
  // later call added a row.
  auto changed = admit(message(sid, "r1", "hello!"), false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "requestId already used for different input or by the existing kernel");
  EXPECT_EQ(h.sql("SELECT count(*), state FROM submissions"), "1|running\n");
}

TEST_F(Admission, BusySessionQueuesOnlyInQueueMode) {
  std::string sid = start();
  ASSERT_TRUE(admit(message(sid, "r1", "first"), false));
  // The mode is matched case-sensitively, so "Queue" doesn't queue. The refusal stores nothing,
  // which leaves r2 free for the next call.
  auto refused = admit(message(sid, "r2", "second", R"(,"mode":"Queue")"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "会话仍在执行，请选择排队发送");
  auto queued = admit(message(sid, "r2", "second", R"(,"mode":"queue")"), true);
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_TRUE(std::holds_alternative<turn::Queued>(*queued));
  EXPECT_EQ(std::get<turn::Queued>(*queued).request_id, "r2");
  // The clock is pinned, so both rows carry the same created_at and rowid decides their order.
  EXPECT_EQ(h.sql("SELECT request_id, state FROM submissions ORDER BY created_at, rowid"), "r1|running\nr2|queued\n");
  auto again = admit(message(sid, "r2", "second", R"(,"mode":"queue")"), true);
  EXPECT_TRUE(std::get<turn::Existing>(*again).queued);

  // An idle session that still has a running row left over is refused until recovered.
  auto left = admit(message(sid, "r3", "third"), false);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "该会话有待核对的运行记录，请先恢复会话");
}

TEST_F(Admission, IdleOnlyNeedsANothingWaitingSession) {
  std::string sid = start();
  ASSERT_TRUE(admit(message(sid, "r1", "a"), false));
  h.sql("UPDATE submissions SET state='completed'");
  // Passing busy as true makes r2 wait although r1 is already completed. That leaves a session
  // with nothing running but one message waiting, the state idleOnly has to notice.
  ASSERT_TRUE(admit(message(sid, "r2", "b", R"(,"mode":"queue")"), true));
  h.sql("UPDATE submissions SET state='completed' WHERE request_id='r1'");
  auto idle = admit(message(sid, "r3", "c", R"(,"idleOnly":true)"), false);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "请先处理运行中、待发送或待核对的消息");
  // Without idleOnly the queued message does not block a new one.
  auto normal = admit(message(sid, "r4", "d"), false);
  EXPECT_TRUE(normal) << normal.error().message();
}

// A session's stored messages join the transcript with its first turn; once it has rows (its
// own or another writer's, seen at the next turn) they are not copied again.
TEST_F(Admission, StoredMessagesJoinTheTranscriptOnce) {
  // The ids are those expected after the first turn; the second turn must add just one more user_
  // line. The first case therefore ends as old1, old2, user_, user_, and the planted one as other,
  // user_, user_.
  struct Case {
    const char* name;
    bool planted;  // a transcript row written by another connection before the turn
    const char* ids;
  } cases[] = {
      {"first turn copies", false, "old1\nold2\nuser_\n"},
      {"rows present", true, "other\nuser_\n"},
  };
  for (const auto& c : cases) {
    std::string sid = start();
    h.sql(
        "UPDATE sessions SET messages='[{\"ID\":\"old1\",\"Role\":\"user\",\"Content\":\"a\"},"
        "{\"ID\":\"old2\",\"Role\":\"assistant\",\"Content\":\"b\"}]' WHERE id='" +
        sid + "'");
    // This row takes the place of the copy: once the transcript holds anything for the session,
    // old1 and old2 are not brought in, even on its first turn.
    if (c.planted) h.sql("INSERT INTO transcript (session_id,message_id,body) VALUES ('" + sid + "','other','{}')");
    auto first = admit(message(sid, std::string("r-") + c.name, "hello"), false);
    ASSERT_TRUE(first) << c.name << ": " << first.error().message();
    // Without this the second message would be refused because of the leftover running row.
    h.sql("UPDATE submissions SET state='completed' WHERE session_id='" + sid + "'");
    auto second = admit(message(sid, std::string("s-") + c.name, "again"), false);
    ASSERT_TRUE(second) << c.name << ": " << second.error().message();
    // New user messages have ids with a varying tail, so they are folded to a fixed user_ before
    // comparing.
    std::string ids = h.sql(
        "SELECT CASE WHEN message_id LIKE 'user_%' THEN 'user_' ELSE message_id END FROM transcript WHERE "
        "session_id='" +
        sid + "' ORDER BY sequence");
    EXPECT_EQ(ids, std::string(c.ids) + "user_\n") << c.name;
  }
}

TEST_F(Admission, TooManyClaimsStoreNothing) {
  std::string sid = start();
  std::string claims = R"(,"attachmentClaims":[)";
  for (int i = 0; i < 33; ++i)
    claims += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","claimToken":"t"})";
  claims += "]";
  // The 33 claims are refused as invalid params. The three zeros below show that no submission,
  // transcript row or turn count was left behind by the refusal.
  auto r = admit(message(sid, "r1", "with files", claims), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), -32602);
  EXPECT_EQ(h.sql("SELECT count(*) FROM submissions; SELECT count(*) FROM transcript; SELECT turn_count FROM sessions"),
            "0\n0\n0\n");
}

TEST_F(Admission, RequestIdLimitsAndGeneratedIds) {
  std::string sid = start();
  auto long_id = admit(message(sid, std::string(257, 'x'), "a"), false);
  EXPECT_EQ(long_id.error().message(), "requestId is too long");
  // With no requestId in the message, admission makes a 36-character one and writes it into the
  // stored payload, so the row can be traced to a request like any other.
  auto generated = admit(R"({"sessionId":")" + sid + R"(","text":"no id"})", false);
  ASSERT_TRUE(generated) << generated.error().message();
  std::string payload = h.sql("SELECT payload FROM submissions");
  auto stored = J(payload);
  EXPECT_EQ(stored["requestId"].get<std::string>().size(), 36u);
  EXPECT_FALSE(stored.contains("attachmentClaims"));
  auto missing = admit(message("s_nope", "r", "a"), false);
  ASSERT_FALSE(missing);
  // An idle message for no session is stopped by the submission's foreign key, and told as
  // the session's absence, the way a queued one is, not in the database's words.
  EXPECT_EQ(missing.error().code(), -32602);
  EXPECT_EQ(missing.error().message(), "会话已归档或不存在");
  EXPECT_EQ(h.sql("SELECT count(*) FROM submissions WHERE session_id = 's_nope'"), "0\n");
  auto queued_missing = admit(message("s_nope", "r", "a", R"(,"mode":"queue")"), true);
  EXPECT_EQ(queued_missing.error().message(), "会话已归档或不存在");
}

TEST_F(Admission, QueueEditDismissAndClaimInOrder) {
  std::string sid = start();
  ASSERT_TRUE(admit(message(sid, "r1", "running"), false));
  ASSERT_TRUE(admit(message(sid, "q1", "one", R"(,"mode":"queue")"), true));
  // q1 gets an earlier created_at than q2 and q3, which share one. The final listing thus depends
  // on the time first and on rowid for the tie.
  clock_.advance(5);
  ASSERT_TRUE(admit(message(sid, "q2", "two", R"(,"mode":"queue")"), true));
  ASSERT_TRUE(admit(message(sid, "q3", "three", R"(,"mode":"queue")"), true));
  auto home = h.agent_home();

  // expectedText must equal the stored text exactly, or the edit is refused as stale. Here "one "
  // with a trailing space doesn't match "one", so an editor can't overwrite a change it hasn't
  // seen.
  auto stale = queue::edit(home, sid, J(R"({"requestId":"q1","text":"uno","expectedText":"one "})"));
  EXPECT_EQ(stale.error().message(), "排队消息已被修改，请重新打开编辑");
  auto blank = queue::edit(home, sid, J(R"({"requestId":"q1","text":"  ","expectedText":"one"})"));
  EXPECT_EQ(blank.error().message(), "消息内容不能为空");
  // Blankness is judged without the spaces, but the text is stored with them: " uno " comes back
  // unchanged in the claimed message below.
  EXPECT_EQ(json::dump(queue::edit(home, sid, J(R"({"requestId":"q1","text":" uno ","expectedText":"one"})")).value()),
            R"({"edited":true})");
  EXPECT_EQ(json::dump(queue::dismiss(home, sid, "q2", std::nullopt).value()), R"({"dismissed":true})");
  EXPECT_EQ(queue::dismiss(home, sid, "q2", std::nullopt).error().message(), "消息正在运行、已经处理或不存在");

  // The running turn ends; the queue is claimed first-in first-out.
  auto running_turn = h.sql("SELECT turn_id FROM submissions WHERE request_id='r1'");
  // The sql helper ends each row with a newline, which must go before the value can serve as a
  // turn id.
  running_turn.pop_back();
  // Even when its own turn id is given, a running message can't be dismissed.
  EXPECT_EQ(queue::dismiss(home, sid, "r1", running_turn).error().message(), "消息正在运行、已经处理或不存在");
  // A claim obeys the same rule as admission: while r1 is marked running, q1 stays in the queue.
  auto blocked = turn::claim(home, h.runtime().database(), services(), sid, "q1");
  EXPECT_EQ(blocked.error().message(), "该会话有待核对的运行记录，请先恢复会话");
  h.sql("UPDATE submissions SET state='completed' WHERE request_id='r1'");

  // q2 was dismissed above, so it can't be claimed although its row still exists.
  EXPECT_EQ(turn::claim(home, h.runtime().database(), services(), sid, "q2").error().message(), "消息已离开队列");
  auto first = turn::claim(home, h.runtime().database(), services(), sid, "q1");
  ASSERT_TRUE(first) << first.error().message();
  // A turn id has 37 characters, so substr drops the newline that follows it.
  EXPECT_EQ(first->turn_id, h.sql("SELECT turn_id FROM submissions WHERE request_id='q1'").substr(0, 37));
  EXPECT_EQ(first->user_message["Content"], " uno ");
  // Claiming closes the message to edits. The expected text is correct here, so the refusal comes
  // from the state alone.
  auto edit_claimed = queue::edit(home, sid, J(R"({"requestId":"q1","text":"x","expectedText":" uno "})"));
  EXPECT_EQ(edit_claimed.error().message(), "消息已离开队列，无法编辑");
  h.sql("UPDATE submissions SET state='completed' WHERE request_id='q1'");
  ASSERT_TRUE(turn::claim(home, h.runtime().database(), services(), sid, "q3"));
  EXPECT_EQ(h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY created_at, rowid"),
            "r1:completed\nq1:completed\nq2:dismissed\nq3:running\n");
  // The three turns are r1, q1 and q3. Queueing, editing and dismissing don't raise the count, so
  // q2 adds nothing.
  EXPECT_EQ(h.sql("SELECT turn_count FROM sessions"), "3\n");
}

TEST_F(Admission, KilledBetweenAdmissionAndClaimLeavesAConsistentDatabase) {
  std::string sid = start();
  ASSERT_TRUE(admit(message(sid, "r1", "running"), false));
  pid_t child = fork();
  if (child == 0) {
    auto r = admit(message(sid, "q1", "queued", R"(,"mode":"queue")"), true);
    if (!r) _exit(2);
    // SIGKILL can't be caught, so no destructor or database close runs after the message was
    // queued. Exit code 2 would mean a refused message, and the WIFSIGNALED check below tells that
    // apart from the intended death.
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(h.sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(h.sql("SELECT request_id || ':' || state FROM submissions ORDER BY rowid"), "r1:running\nq1:queued\n");
  h.sql("UPDATE submissions SET state='completed' WHERE request_id='r1'");
  // The queued row outlived its writer and can be claimed by another process once r1 is over.
  EXPECT_TRUE(turn::claim(h.agent_home(), h.runtime().database(), services(), sid, "q1"));
}

TEST_F(Admission, TwoProcessesAtOnceNeverRunTwo) {
  std::string sid = start();
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t child = fork();
    if (child == 0) {
      // Both children claim the session is idle and use different request ids, so neither the busy
      // flag nor the duplicate check can separate them. Only the database can let one through and
      // refuse the other.
      auto r = admit(message(sid, "p" + std::to_string(i), "race"), false);
      _exit(r ? 0 : 1);
    }
    children.push_back(child);
  }
  int admitted = 0;
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    // A child that crashed would fail here instead of being counted as a refusal.
    ASSERT_TRUE(WIFEXITED(status));
    admitted += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(h.sql("SELECT count(*) FROM submissions WHERE state='running'"), "1\n");
}

}  // namespace

namespace {

// The session row as the admission reads it, while another writer changes the table's layout
// between turns: a table made before archiving existed, then the column added and the session
// archived, then the column dropped again.
TEST_F(Admission, SessionsTableChangedByAnotherWriterIsSeenByTheNextTurn) {
  std::string sid = start();
  h.sql("UPDATE sessions SET workdir='' WHERE id='" + sid + "'");
  // Deleting the submissions after each message keeps a leftover running row from refusing the
  // next step, so the result depends only on the sessions table.
  auto admitted = [&](const std::string& request) {
    auto got = admit(message(sid, request, "hi"), false);
    h.sql("DELETE FROM submissions");  // the turn is over
    return got;
  };
  // An empty change tests the table as the harness made it.
  struct Step {
    std::string change;
    bool admitted;
  };
  // A missing archived_at column counts as not archived, and a non-zero value refuses the turn.
  // The steps share one harness, so column positions or statements remembered from an earlier turn
  // would show up as a wrong result after the layout changes.
  for (const Step& step : std::vector<Step>{
           {"", true},
           {"ALTER TABLE sessions DROP COLUMN archived_at", true},
           {"ALTER TABLE sessions ADD COLUMN archived_at INTEGER NOT NULL DEFAULT 0;"
            "UPDATE sessions SET archived_at=1",
            false},
           {"UPDATE sessions SET archived_at=0", true},
           {"ALTER TABLE sessions DROP COLUMN archived_at", true},
       }) {
    static int n = 0;
    if (!step.change.empty()) h.sql(step.change);
    auto got = admitted("r" + std::to_string(++n));
    if (step.admitted) {
      ASSERT_TRUE(got) << step.change << ": " << got.error().message();
      EXPECT_TRUE(std::holds_alternative<turn::Prepared>(*got)) << step.change;
    } else {
      ASSERT_FALSE(got) << step.change;
      EXPECT_EQ(got.error().message(), turn::texts::kSessionGone) << step.change;
    }
  }
  // Five steps were tried and the archived one was refused, so four turns are counted.
  EXPECT_EQ(h.sql("SELECT turn_count FROM sessions"), "4\n");
}

// The workdir comes from the row the admission read: a change by another writer between
// turns is the next turn's workspace.
TEST_F(Admission, WorkdirChangedByAnotherWriterIsTheNextTurnsWorkspace) {
  auto work = tovira::platform::fs::TempDir::create("tovira-admit-work");
  ASSERT_TRUE(work);
  std::string sid = start();
  // The temporary directory may be reached through a symbolic link. The check below compares paths
  // as text, so the resolved form is stored.
  std::string dir = std::filesystem::canonical(work->path()).string();
  // The empty value comes again at the end to show that clearing the workdir takes effect too, and
  // that the previous turn's directory isn't kept.
  for (const std::string& workdir : {std::string(), dir, std::string()}) {
    static int n = 0;
    h.sql("UPDATE sessions SET workdir='" + workdir + "' WHERE id='" + sid + "'");
    auto got = admit(message(sid, "w" + std::to_string(++n), "hi"), false);
    ASSERT_TRUE(got) << got.error().message();
    // The variable may share its name with the namespace, because a name in front of :: is looked
    // up without regard to variables.
    const auto& turn = std::get<turn::Prepared>(*got).turn;
    EXPECT_EQ(turn.tools->workspace_path(), workdir);
    h.sql("DELETE FROM submissions");
  }
}

}  // namespace
