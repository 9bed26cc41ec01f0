// The request entry as the page meets it: raw frame bytes in, reply bytes out.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "agent_server/turn_store/store.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
namespace json = tovira::platform::json;

// Compares the request entry's replies with expected text, mostly byte for byte, and reads the
// database by SQL beside them. The lifecycle test is one script whose steps build on each other:
// three sessions are started, then renamed, archived and deleted. session_id_of() takes the
// generated ids from the replies, and listed() combines them with times fetched by column() into
// the expected entry. The table of FrameCase rows sends single frames, each to a new harness.
// UtcZone sets the time zone before its tests, and it stays set for the process.
class UtcZone : public ::testing::Test {
 protected:
  // The final 1 overwrites a TZ that is already set; with 0 the machine's own zone would stay.
  void SetUp() override { setenv("TZ", "UTC", 1); }
};

// Independent of the code under test: UTC "%Y-%m-%dT%H:%M:%S" plus trimmed milliseconds.
std::string utc_text(int64_t ms) {
  // The split assumes a time that is not negative; otherwise the remainder would be negative too.
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // 1500 ms gives ".500", trimmed to ".5", so the text is 1970-01-01T00:00:01.5Z. A whole second
  // skips this step, because trimming ".000" would leave a lone dot.
  if (frac) {
    snprintf(buf, sizeof buf, ".%03d", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// The reply has to be a success: the result is read without a check.
std::string session_id_of(const std::string& reply) {
  auto v = json::parse(reply);
  return (*v)["result"]["sessionId"].get<std::string>();
}

// stoll stops at the newline that ends the SQL output. If no row matches there are no digits, and
// it throws.
int64_t column(ServerHarness& h, const std::string& id, const std::string& col) {
  return std::stoll(h.sql("SELECT " + col + " FROM sessions WHERE id='" + id + "'"));
}

// The key order is part of the comparison, with parentId before archivedAt and both left out when
// they do not apply. Title and model are inserted without escaping, so they must not contain
// quotes or backslashes.
std::string listed(ServerHarness& h, const std::string& id, const std::string& title, const std::string& model,
                   const std::string& parent, bool archived) {
  // The times are read at the moment of the call, so listed() has to run after the step that
  // changes them and before the row is deleted.
  std::string s = R"({"id":")" + id + R"(","title":")" + title + R"(","createdAt":")" +
                  utc_text(column(h, id, "created_at")) + R"(","updatedAt":")" + utc_text(column(h, id, "updated_at")) +
                  R"(","workdir":"","model":")" + model + R"(","turnCount":0)";
  if (!parent.empty()) s += R"(,"parentId":")" + parent + R"(")";
  if (archived) s += R"(,"archivedAt":")" + utc_text(column(h, id, "archived_at")) + R"(")";
  return s + "}";
}

TEST_F(UtcZone, SessionLifecycleScriptRepliesByteForByte) {
  ServerHarness h;
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"userInput":true}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"version":"0.1.0","dataHome":")" + h.agent_home().string() +
                R"(","tools":[]}})");
  // The capability sent with initialize has to be remembered by the runtime, not just accepted.
  EXPECT_TRUE(h.runtime().config().user_input());

  // The request carries more than is kept: the name inside the model and the caller's sessionId
  // have no effect, while providerId 3 is stored and returned.
  std::string r1 = h.send(
      R"({"jsonrpc":"2.0","id":2,"method":"session/start","params":{"model":{"model":"gpt-x","providerId":3,"name":"dropped"},"title":"  Root  ","sessionId":"ignored"}})");
  std::string root = session_id_of(r1);
  EXPECT_EQ(r1, R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":")" + root +
                    R"(","model":"gpt-x","reasoningEffort":"","tools":[],"providerId":3}})");
  // The id has 34 characters: the prefix "s_" and 32 lowercase hex digits.
  ASSERT_EQ(root.size(), 34u);
  EXPECT_EQ(root.substr(0, 2), "s_");
  EXPECT_TRUE(std::all_of(root.begin() + 2, root.end(), [](char c) { return isdigit(c) || (c >= 'a' && c <= 'f'); }));
  // Without this pause two sessions could get the same millisecond, and their order in the list
  // checked below would not be fixed.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  // A string id is returned as a string. This session names root as its parent, which the archive
  // and delete steps rely on.
  std::string r2 = h.send(
      R"({"jsonrpc":"2.0","id":"two","method":"session/start","params":{"model":{"model":"m","reasoningEffort":"high"},"title":"Child","parentId":")" +
      root + R"("}})");
  std::string child = session_id_of(r2);
  EXPECT_EQ(r2, R"({"jsonrpc":"2.0","id":"two","result":{"sessionId":")" + child +
                    R"(","model":"m","reasoningEffort":"high","tools":[]}})");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  // A providerId of 0 counts as none and is missing from the reply. Code mode is what fills the
  // tool list, which is empty for the other two sessions.
  std::string r3 = h.send(
      R"({"jsonrpc":"2.0","id":-4,"method":"session/start","params":{"model":{"model":"m2","providerId":0},"codeMode":true,"approvalPolicy":"never"}})");
  std::string other = session_id_of(r3);
  EXPECT_EQ(
      r3,
      R"({"jsonrpc":"2.0","id":-4,"result":{"sessionId":")" + other +
          R"(","model":"m2","reasoningEffort":"","tools":["exec","wait","tool_search","tool_describe","read_tool_output","context_archive"]}})");

  EXPECT_EQ(h.sql("PRAGMA journal_mode"), "wal\n");
  // The title column holds the trimmed "Root", and the last column is 1 because a new session has
  // equal creation and update times.
  EXPECT_EQ(h.sql("SELECT title, turn_count, messages, archived_at, created_at = updated_at FROM sessions WHERE id='" +
                  root + "'"),
            "Root|0|[]|0|1\n");
  // The config keeps the title as it was sent, blanks included. It also shows the default approval
  // policy, since the request gave none.
  EXPECT_EQ(h.sql("SELECT config FROM sessions WHERE id='" + root + "'"),
            R"({"title":"  Root  ","model":{"model":"gpt-x","providerId":3},"approvalPolicy":"on-write"})"
            "\n");

  // The newest session comes first: other, child, root.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":5,"method":"session/list"})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"sessions":[)" + listed(h, other, "", "m2", "", false) + "," +
                listed(h, child, "Child", "m", root, false) + "," + listed(h, root, "Root", "gpt-x", "", false) +
                "]}}");

  // The new title is trimmed, and its characters come back as plain UTF-8 instead of escapes.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":6,"method":"session/rename","params":{"sessionId":")" + child +
                   R"(","title":"  新名字  "}})"),
            R"({"jsonrpc":"2.0","id":6,"result":{"sessionId":")" + child + R"(","title":"新名字"}})");
  // A rename writes the title and the manual title together.
  EXPECT_EQ(h.sql("SELECT title, manual_title FROM sessions WHERE id='" + child + "'"), "新名字|新名字\n");

  // Seed the turn tables so the cascade of delete can be checked.
  ASSERT_TRUE(tovira_app_server::turn::submission_db(h.agent_home()).has_value());
  // Every session gets one row in each of the three tables, so after the delete the remaining ids
  // show exactly whose rows were removed.
  for (const auto& id : {root, child, other}) {
    h.sql("INSERT INTO submissions VALUES ('" + id +
          "','r1','kesh-text:00','turn_1','completed','{}',1);"
          "INSERT INTO transcript (session_id,message_id,body) VALUES ('" +
          id +
          "','m1','{}');"
          "INSERT INTO work_state VALUES ('" +
          id + "','execution','{}');");
  }

  // Archiving the root takes its child along, and the child is named before its parent.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":7,"method":"session/archive","params":{"sessionId":")" + root +
                   R"(","archived":true}})"),
            R"({"jsonrpc":"2.0","id":7,"result":{"sessions":[")" + child + R"(",")" + root + R"("]}})");

  std::string archived = h.send(R"({"jsonrpc":"2.0","id":8,"method":"session/listArchived"})");
  // Built only now because archived_at is 0 until the archive call has run.
  std::string a_root = listed(h, root, "Root", "gpt-x", "", true);
  std::string a_child = listed(h, child, "新名字", "m", root, true);
  // Both share one archive time, and equal sort values have no tie-break.
  EXPECT_TRUE(archived == R"({"jsonrpc":"2.0","id":8,"result":{"sessions":[)" + a_child + "," + a_root + "]}}" ||
              archived == R"({"jsonrpc":"2.0","id":8,"result":{"sessions":[)" + a_root + "," + a_child + "]}}")
      << archived;
  // Only the session outside the tree is left in the normal list.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":9,"method":"session/list"})"),
            R"({"jsonrpc":"2.0","id":9,"result":{"sessions":[)" + listed(h, other, "", "m2", "", false) + "]}}");

  // Archived sessions can be deleted, and the tree is again returned child first.
  EXPECT_EQ(h.send(R"({"jsonrpc":"2.0","id":10,"method":"session/delete","params":{"sessionId":")" + root + R"("}})"),
            R"({"jsonrpc":"2.0","id":10,"result":{"deleted":[")" + child + R"(",")" + root + R"("]}})");
  // The three queries return one line each, all with the id of the session that was not deleted.
  EXPECT_EQ(
      h.sql(
          "SELECT session_id FROM submissions; SELECT session_id FROM transcript; SELECT session_id FROM work_state;"),
      other + "\n" + other + "\n" + other + "\n");
  EXPECT_EQ(h.sql("SELECT count(*) FROM sessions"), "1\n");
}

TEST_F(UtcZone, DataFilesArePrivate) {
  ServerHarness h;
  // Starting a session is what makes the data folder and the database appear, so it has to come
  // before the stat calls.
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
  struct stat st;
  ASSERT_EQ(stat(h.agent_home().c_str(), &st), 0);
  // The mask removes the file type bits. 0700 and 0600 leave access to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(h.database().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The name becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores only.
struct FrameCase {
  const char* name;
  std::string frame;
  std::string reply;  // "" = no reply at all
};

class FrameEnvelope : public ::testing::TestWithParam<FrameCase> {};

// A frame's id has to be a string or an integer that fits in 64 signed bits. 9223372036854775807
// is accepted and one more is refused, as is 3.0 although its value is whole. A missing or null id
// makes the frame a notification, which gets no reply even when it would fail.
TEST_P(FrameEnvelope, Answers) {
  // A new harness for each case means that no session has been stored yet; the cases named
  // "without_db" depend on this.
  ServerHarness h;
  auto d = h.dispatch(GetParam().frame);
  EXPECT_FALSE(d.pending.has_value());
  // An absent response is turned into "", so one comparison covers both replies and silence.
  EXPECT_EQ(d.response ? json::dump(*d.response) : std::string(), GetParam().reply);
}

const std::string kInvalidJson = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON"}})";
// The id is null even if the frame had a usable one, as in the case where the method is the number
// 5 and the id is 1.
const std::string kInvalidRequest =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})";

// A frame may also be an array in the order id, method, params, and the params may be left out; a
// fourth element makes it invalid. The jsonrpc member is not checked: frames without it and one
// with "1.0" are answered. Without a database, archiving an unknown session succeeds and returns
// its id, while renaming or resuming one fails. The title of 201 characters is one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameEnvelope,
    ::testing::Values(
        FrameCase{"plain_text", "hello there", kInvalidJson},
        FrameCase{"trailing_garbage", R"({"id":1,"method":"initialize"} x)", kInvalidJson},
        FrameCase{"empty", "", kInvalidJson},
        FrameCase{"fractional_id", R"({"jsonrpc":"2.0","id":1.5,"method":"initialize"})", kInvalidRequest},
        FrameCase{"float_integral_id", R"({"jsonrpc":"2.0","id":3.0,"method":"initialize"})", kInvalidRequest},
        FrameCase{"boolean_id", R"({"jsonrpc":"2.0","id":true,"method":"initialize"})", kInvalidRequest},
        FrameCase{"object_id", R"({"jsonrpc":"2.0","id":{},"method":"initialize"})", kInvalidRequest},
        FrameCase{"u64_max_id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"initialize"})",
                  kInvalidRequest},
        FrameCase{"above_i64_id", R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"initialize"})",
                  kInvalidRequest},
        FrameCase{"method_not_string", R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidRequest},
        FrameCase{"not_object", R"("initialize")", kInvalidRequest},
        FrameCase{"notification", R"({"jsonrpc":"2.0","method":"initialize"})", ""},
        FrameCase{"null_id_notification", R"({"jsonrpc":"2.0","id":null,"method":"session/start"})", ""},
        FrameCase{"i64_max_id", R"({"id":9223372036854775807,"method":"shutdown"})",
                  R"({"jsonrpc":"2.0","id":9223372036854775807,"result":{}})"},
        FrameCase{
            "i64_min_id", R"({"id":-9223372036854775808,"method":"nope"})",
            R"({"jsonrpc":"2.0","id":-9223372036854775808,"error":{"code":-32601,"message":"method not found"}})"},
        FrameCase{"string_id", R"({"id":"a","method":"nope/x","jsonrpc":"1.0"})",
                  R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found"}})"},
        FrameCase{"array_frame", R"([1,"shutdown"])", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        FrameCase{"array_too_long", R"([1,"shutdown",{},4])", kInvalidRequest},
        FrameCase{"session_list_without_db", R"({"id":2,"method":"session/list"})",
                  R"({"jsonrpc":"2.0","id":2,"result":{"sessions":[]}})"},
        FrameCase{"rename_missing", R"({"id":3,"method":"session/rename","params":{"sessionId":"s_x","title":"t"}})",
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"会话不存在"}})"},
        FrameCase{"rename_bad_params", R"({"id":3,"method":"session/rename","params":[]})",
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"invalid params"}})"},
        FrameCase{"rename_long_title",
                  R"({"id":3,"method":"session/rename","params":{"sessionId":"s_x","title":")" + std::string(201, 'a') +
                      R"("}})",
                  R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"会话名称最多 200 个字符"}})"},
        FrameCase{"delete_without_id", R"({"id":4,"method":"session/delete","params":{}})",
                  R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"需要会话 ID"}})"},
        FrameCase{"archive_bad_flag",
                  R"({"id":4,"method":"session/archive","params":{"sessionId":"s_1","archived":"yes"}})",
                  R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"归档参数无效"}})"},
        FrameCase{"archive_without_db",
                  R"({"id":4,"method":"session/archive","params":{"sessionId":"s_1","archived":true}})",
                  R"({"jsonrpc":"2.0","id":4,"result":{"sessions":["s_1"]}})"},
        FrameCase{
            "resume_without_db", R"({"id":5,"method":"session/resume","params":{"sessionId":"s_1"}})",
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"session is archived, missing or closing"}})"},
        FrameCase{"usage_days_float", R"({"id":7,"method":"usage/summary","params":{"days":7.0}})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"usage_days_text", R"({"id":7,"method":"usage/summary","params":{"days":"7"}})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"usage_days_negative", R"({"id":7,"method":"usage/summary","params":{"days":-1}})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"usage_days_bool", R"({"id":7,"method":"usage/summary","params":{"days":true}})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"usage_array_params", R"({"id":7,"method":"usage/summary","params":[]})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"usage_string_params", R"({"id":7,"method":"usage/summary","params":"x"})",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"用量查询参数无效"}})"},
        FrameCase{"start_without_model", R"({"id":6,"method":"session/start","params":{}})",
                  R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid model configuration"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageSummaryRequest, DefaultWindowWithoutDatabase) {
  ServerHarness h;
  // Missing params, null params, an empty object, null days and 0 days all mean the default window
  // of 30 days.
  for (const char* params :
       {"", R"(,"params":null)", R"(,"params":{})", R"(,"params":{"days":null})", R"(,"params":{"days":0})"}) {
    auto v = json::parse(h.send(std::string(R"({"id":1,"method":"usage/summary")") + params + "}")).value();
    ASSERT_TRUE(v.contains("result")) << params;
    EXPECT_EQ(v["result"]["days"].size(), 30u) << params;
    EXPECT_EQ(v["result"]["firstAt"], 0);
  }
  // The window can span a whole leap year, and the result has one entry per day even though
  // nothing was recorded.
  auto v = json::parse(h.send(R"({"id":1,"method":"usage/summary","params":{"days":366}})")).value();
  EXPECT_EQ(v["result"]["days"].size(), 366u);
  // Asking for usage only reads: it must not create the database.
  EXPECT_FALSE(std::filesystem::exists(h.database()));
}

// The mark needs a real request. The last frame has no id, so it is a notification and does not
// shut anything down.
TEST(FrameEnvelopeShutdown, OnlyShutdownSetsTheMark) {
  ServerHarness h;
  EXPECT_TRUE(h.dispatch(R"({"id":1,"method":"shutdown"})").shutdown);
  EXPECT_FALSE(h.dispatch(R"({"id":1,"method":"initialize"})").shutdown);
  EXPECT_FALSE(h.dispatch(R"({"method":"shutdown"})").shutdown);
}

TEST(LocalRequests, UseIdOneAndReadResults) {
  namespace rt = tovira_app_server::runtime;
  ServerHarness h;
  // A local request goes through the same checks as a frame from outside, so an empty object fails
  // for its missing model. The reply carries the fixed id 1.
  auto d = h.runtime().requests().dispatch_local_request("session/start", json::Json::object());
  EXPECT_EQ(json::dump(*d.response),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid model configuration"}})");

  // A dispatch without a response is reported as an error with its own text, different from the
  // one for a response that lacks a result.
  rt::Dispatch none;
  EXPECT_EQ(rt::local_result(none).error(), "未收到内核响应");
  // A result of null is still a result, so it comes back as a value and not as a failure.
  rt::Dispatch with_null;
  with_null.response = json::parse(R"({"jsonrpc":"2.0","id":1,"result":null})").value();
  EXPECT_TRUE(rt::local_result(with_null).value().is_null());
  rt::Dispatch with_error;
  with_error.response = json::parse(R"({"id":1,"error":{"code":-32602,"message":"x"}})").value();
  EXPECT_EQ(rt::local_result(with_error).error(), "x");
  // The error has a code but no message to pass on, so the general text for a missing result is
  // used.
  rt::Dispatch code_only;
  code_only.response = json::parse(R"({"id":1,"error":{"code":-32602}})").value();
  EXPECT_EQ(rt::local_result(code_only).error(), "未收到内核结果");
  // With both members present the result wins and the error is ignored.
  rt::Dispatch both;
  both.response = json::parse(R"({"id":1,"error":{"code":1},"result":[1]})").value();
  EXPECT_EQ(json::dump(rt::local_result(both).value()), "[1]");

  // A failed turn must not name a session to queue, because there is nothing to run for it. The
  // successful result below names s_1.
  auto failed =
      rt::queue_result(json::Json(7), std::unexpected(tovira_app_server::turn::TurnError::invalid("no")), "s_1");
  EXPECT_FALSE(failed.queue.has_value());
  auto ok = rt::queue_result(json::Json(7), json::Json::object(), "s_1");
  EXPECT_EQ(ok.queue, "s_1");
}

}  // namespace

namespace {

// The two failures have different codes: an unknown session gives -32603, while an id of the wrong
// type is refused earlier with -32602.
TEST(HistoryRequest, EmptyHistoryIsNullAndMissingSessionFails) {
  tovira::testing::ServerHarness h;
  EXPECT_EQ(h.send(R"({"id":1,"method":"session/history","params":{"sessionId":"s_x"}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"会话不存在"}})");
  EXPECT_EQ(h.send(R"({"id":1,"method":"session/history","params":{"sessionId":5}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params"}})");
  auto started =
      tovira::platform::json::parse(h.send(R"({"id":2,"method":"session/start","params":{"model":{"model":"m"}}})"))
          .value();
  std::string id = started["result"]["sessionId"];
  // A session without messages gives null items, not an empty array, so a caller has to handle
  // both forms.
  EXPECT_EQ(h.send(R"({"id":3,"method":"session/history","params":{"sessionId":")" + id + R"("}})"),
            R"({"jsonrpc":"2.0","id":3,"result":{"items":null}})");
  // The statement has no WHERE because this harness holds just one session.
  h.sql("UPDATE sessions SET messages='[{\"ID\":\"u1\",\"Role\":\"user\",\"Content\":\"hi\",\"At\":5}]'");
  auto v = tovira::platform::json::parse(
               h.send(R"({"id":4,"method":"session/history","params":{"sessionId":")" + id + R"("}})"))
               .value();
  ASSERT_TRUE(v["result"]["items"].is_array());
  // The stored role "user" becomes the kind userMessage, and the stored Content is returned as
  // text.
  EXPECT_EQ(v["result"]["items"][0]["kind"], "userMessage");
  EXPECT_EQ(v["result"]["items"][0]["text"], "hi");
}

}  // namespace
