/*
 * Stores tool output with retain and reads it back in pages with read, both under the harness's
 * agent home and tied to a session id. SetUp opens that session and creates the work_state table
 * that holds the rows, so the tests can call retain without running a turn first. A page's
 * nextOffset is the offset for the following call, and offsets count bytes of UTF-8 text, not
 * characters. The tests cover reassembly of a large text, the refusal texts, the storage cap, and
 * whether text decoded for one read can leak into another.
 */
#include "agent_server/tool_output/tool_output.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using namespace tovira_app_server::tool_output;
namespace json = tovira::platform::json;

class Retention : public ::testing::Test {
 protected:
  tovira::testing::ServerHarness h;
  std::string session;

  void SetUp() override {
    auto started =
        json::parse(h.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":{"model":{"model":"m"}}})"));
    session = (*started)["result"]["sessionId"];
    // The turn tables come with the first turn; a test creates them the same way.
    h.sql(
        "CREATE TABLE IF NOT EXISTS work_state (session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,"
        " kind TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (session_id, kind));");
  }
  // An absent limit is left out of the arguments, so read picks its own page size. On a refusal
  // this records a test failure and returns a null Json; tests that expect a refusal call read
  // directly instead.
  json::Json page(const std::string& id, uint64_t offset, std::optional<uint64_t> limit = std::nullopt) {
    std::string args = R"({"output_id":")" + id + R"(","offset":)" + std::to_string(offset);
    if (limit) args += R"(,"limit":)" + std::to_string(*limit);
    args += "}";
    auto got = read(h.agent_home(), session, args);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    return got ? *json::parse(*got) : json::Json();
  }
};

TEST_F(Retention, PagesATwoMegabyteOutputThatSurvivesTheProcess) {
  std::string text;
  // The é characters take two bytes each, so a page cut at a plain byte count could land inside
  // one. The comparison at the end catches a split, lost or repeated character.
  for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " ééé\n";
  // The store is made by another process, which then ends.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs neither the harness's destructor nor the rest of
  // the test program. Its exit code tells whether retain worked, and the id travels through the
  // pipe.
  if (pid == 0) {
    auto kept = retain(h.agent_home(), session, text, true);
    std::string id = kept ? kept->first : "";
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(kept ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[64] = {};
  // The parent closed its own write end first; otherwise a child that died without writing would
  // leave this read waiting instead of returning 0.
  auto n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string id(buf, n > 0 ? n : 0);
  ASSERT_EQ(id.size(), 32u);

  std::string back;
  uint64_t offset = 0;
  // The guard stops an endless loop if nextOffset fails to move. 2000 rounds are enough only if
  // pages average about 1049 bytes or more for the 2 MiB text; smaller pages would leave back
  // short.
  for (int guard = 0; guard < 2000; ++guard) {
    auto p = page(id, offset);
    back += p["text"].get<std::string>();
    EXPECT_EQ(p["totalBytes"], text.size());
    EXPECT_EQ(p["complete"], true);
    offset = p["nextOffset"];
    if (!p["hasMore"].get<bool>()) break;
  }
  EXPECT_EQ(back, text);
}

TEST_F(Retention, BoundariesAndRefusals) {
  // Five bytes in all: a at 0, the euro sign at 1 to 3, b at 4. The literal is split so that b
  // isn't read as another hex digit of the escape.
  auto kept = retain(h.agent_home(), session,
                     "a\xe2\x82\xac"
                     "b",
                     false);  // a € b
  ASSERT_TRUE(kept.has_value());
  auto [id, complete] = *kept;
  EXPECT_FALSE(complete);
  EXPECT_EQ(json::dump(page(id, 0, 1)),
            R"({"text":"a","offset":0,"nextOffset":1,"totalBytes":5,"hasMore":true,"complete":false})");
  // Two bytes can't hold the three-byte character at offset 1, so read refuses instead of
  // returning an empty page that makes no progress. A limit of 3 returns it whole.
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + id + R"(","offset":1,"limit":2})").error(),
            texts::kSmallLimit);
  EXPECT_EQ(page(id, 1, 3)["text"], "\xe2\x82\xac");
  // Offset 5 equals the total and is a valid, final page. Offset 6 is past the end and offset 2 is
  // inside the euro sign, so both are bad offsets.
  EXPECT_EQ(page(id, 5)["hasMore"], false);
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + id + R"(","offset":6})").error(), texts::kBadOffset);
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + id + R"(","offset":2})").error(), texts::kBadOffset);
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + id + R"(","length":2})").error(), texts::kBadPage);
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":"xyz"})").error(), texts::kBadId);
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + id + R"(","limit":4097})").error(),
            tovira::platform::text::fill(texts::kLimitRange, "4096"));
  // An upper-case id gets kNotFound, not kBadId: it passes the shape check but matches no row,
  // because the lookup is case-sensitive.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + upper + "\"}").error(), texts::kNotFound);
  EXPECT_EQ(read(h.agent_home(), "other", R"({"output_id":")" + id + "\"}").error(), texts::kNotFound);
}

TEST_F(Retention, OversizedTextIsCutAndMarkedIncomplete) {
  // The caller passes true for complete, yet the result is false because ten bytes were cut. The
  // stored total is exactly kStoredCap.
  std::string big(kStoredCap + 10, 'x');
  auto kept = retain(h.agent_home(), session, big, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->second);
  EXPECT_EQ(page(kept->first, 0, 1)["totalBytes"], kStoredCap);
}

// Reading is served from the text decoded for the previous page; it must never outlive the
// row it came from or answer for another output.
TEST_F(Retention, ADecodedOutputNeverAnswersForAnotherOrADeletedOne) {
  auto first = retain(h.agent_home(), session, "first output", true);
  // The length 13 is 6 + 1 + 6 and must be given, since a string built from the bare literal would
  // end at the NUL.
  auto second = retain(h.agent_home(), session, std::string("second\0output", 13), true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(page(first->first, 0)["text"], "first output");
  EXPECT_EQ(page(second->first, 0)["text"], std::string("second\0output", 13));
  EXPECT_EQ(page(first->first, 6)["text"], "output");
  // The row is removed with plain SQL, so the module gets no notice of it. The last page read came
  // from this same output, which makes a stale decoded text the likeliest wrong answer.
  h.sql("DELETE FROM work_state WHERE kind='tool-output:" + first->first + "'");
  EXPECT_EQ(read(h.agent_home(), session, R"({"output_id":")" + first->first + "\"}").error(), texts::kNotFound);
}

}  // namespace
