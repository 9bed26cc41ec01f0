// Servers that send what the client cannot use, over both transports: a flood of tool-list
// changes and pings gets the server dropped with its status, and costs nothing once it is;
// an answer that cannot be read fails its call at once instead of leaving it to time out.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_server/common/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/connection.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
namespace texts = tovira_app_server::mcp::texts;
using mcp_test::Json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;
using namespace std::chrono_literals;

using tovira::testing::cpu_seconds;

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Json body_of(const RecordedRequest& r) { return json::parse(r.body).value_or(Json::object()); }
std::string event(std::string_view data) { return "event: message\ndata: " + std::string(data) + "\n\n"; }
std::string deep_answer(const Json& id) {
  return R"({"jsonrpc":"2.0","id":)" + json::dump(id) + R"(,"result":{"content":[],"structuredContent":)" +
         std::string(100000, '[') + std::string(100000, ']') + "}}";
}

// A streamable HTTP server: its handshake and one tool; what the tool call and the server's
// own stream send is the test's.
struct HttpPeer {
  enum class Call { deep_body, deep_event, echo, hang };
  // `notifications` tool-list changes (or copies of `note`) on the server's own stream, after
  // `delay`; the tool list after `list_delay`.
  HttpPeer(Call call, int notifications, std::chrono::milliseconds delay = 0ms,
           std::chrono::milliseconds list_delay = 0ms,
           std::string note = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})") {
    server.route_if([](const RecordedRequest& r) { return body_of(r).value("method", "") == "initialize"; },
                    [](const RecordedRequest& r) {
                      Json result = {{"protocolVersion", "2025-11-25"},
                                     {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                     {"serverInfo", {{"name", "peer"}, {"version", "1"}}}};
                      Json answer = {{"jsonrpc", "2.0"}, {"id", body_of(r)["id"]}, {"result", result}};
                      return Reply::json(200, json::dump(answer)).header("Mcp-Session-Id", "peer-1");
                    });
    server.route_if([](const RecordedRequest& r) { return r.method == "POST" && !body_of(r).contains("id"); },
                    [](const RecordedRequest&) { return Reply::text(202, ""); });
    server.route_if([](const RecordedRequest& r) { return body_of(r).value("method", "") == "tools/list"; },
                    [list_delay](const RecordedRequest& r) {
                      Json tools = Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}});
                      Json answer = {{"jsonrpc", "2.0"}, {"id", body_of(r)["id"]}, {"result", {{"tools", tools}}}};
                      Reply reply = Reply::json(200, json::dump(answer));
                      reply.head_delay = list_delay;
                      return reply;
                    });
    server.route_if([](const RecordedRequest& r) { return body_of(r).value("method", "") == "tools/call"; },
                    [call](const RecordedRequest& r) {
                      Json id = body_of(r)["id"];
                      if (call == Call::hang) {
                        Reply never = Reply::text(200, "");
                        never.stall_before_head = true;
                        return never;
                      }
                      if (call == Call::deep_body) return Reply::json(200, deep_answer(id));
                      std::string body =
                          call == Call::deep_event
                              ? event(deep_answer(id))
                              : event(json::dump(Json{
                                    {"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"result", {{"content", Json::array({{{"type", "text"}, {"text", "echoed"}}})}}}}));
                      // The stream stays open after what it carries.
                      Reply reply = Reply::text(200, body, "text/event-stream");
                      reply.chunk_size = body.size();
                      reply.stall_after = body.size();
                      return reply;
                    });
    server.route("GET", "/mcp", [notifications, delay, note](const RecordedRequest&) {
      if (notifications == 0) return Reply::text(405, "");
      std::string body;
      for (int i = 0; i < notifications; ++i) body += event(note);
      Reply reply = Reply::text(200, body, "text/event-stream");
      reply.chunk_size = 4096;
      reply.stall_after = body.size();
      reply.head_delay = delay;
      return reply;
    });
  }
  Json row() const {
    return {{"id", "peer"}, {"label", "Peer"}, {"transport", "http"}, {"enabled", true}, {"url", server.url("/mcp")}};
  }
  LoopbackHttpServer server;
};

class McpHostileMessages : public ::testing::Test {
 protected:
  McpHostileMessages() : rt_(2, 2) {}
  ~McpHostileMessages() override { rt_.shutdown(); }

  std::shared_ptr<mcp::Connection> open(const Json& row) {
    auto c = rt_.block_on(mcp::Connection::open(rt_, mcp_test::server_of(row), nullptr));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? *c : nullptr;
  }
  std::filesystem::path log() const { return home_.path() / "raw.log"; }

  // Calls `tool`, giving up after 15 s (well before the call's own 120 s).
  std::optional<tovira::platform::Result<tovira_app_server::turn::McpCallOutput>> call(
      std::shared_ptr<mcp::Connection> c, const std::string& tool, Json args) {
    mcp::Binding binding{"s", "s", std::make_shared<mcp::reuse::Slot>(), c};
    auto mounted = std::make_shared<mcp::MountedTool>(binding, Json::object({{"name", tool}}), c->generation());
    auto bounded =
        rt_.block_on(async::with_deadline(mounted->call(std::move(args), false), async::deadline_after(15s)));
    if (!bounded.is_done()) return std::nullopt;
    return std::move(bounded).value();
  }

  async::Runtime rt_;
  tovira::testing::TempHome home_;
};

// An answer nested 100,000 deep fails its call at once, wherever its id stands and when no
// id can be read from it while its call is the one waiting; a stray line of output fails
// nothing. The session goes on working after each.
TEST_F(McpHostileMessages, AnUnreadableStdioAnswerFailsItsCallAtOnce) {
  struct Case {
    const char* shape;
    const char* result;  // the text of a call that succeeds, else empty
  };
  const Case cases[] = {{"id-first", ""}, {"id-last", ""}, {"no-id", ""}, {"stray", "after the stray line"}};
  auto c = open(mcp_test::raw_row("raw", "plain", log()));
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    auto begun = std::chrono::steady_clock::now();
    auto out = call(c, "deep", Json::object({{"shape", k.shape}}));
    ASSERT_TRUE(out) << k.shape << ": still waiting after 15 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << k.shape;
    if (*k.result) {
      ASSERT_TRUE(*out) << k.shape << ": " << out->error();
      EXPECT_EQ((*out)->text, k.result);
    } else {
      ASSERT_FALSE(*out) << k.shape;
      EXPECT_EQ(out->error(), texts::kResultUnreadable) << k.shape;
    }
    EXPECT_FALSE(c->is_closed()) << k.shape;
    auto echo = call(c, "echo", Json::object({{"after", k.shape}}));
    ASSERT_TRUE(echo && *echo) << k.shape;
  }
}

// The same over streamable HTTP: as the response's JSON body, and as an event of a stream the
// server keeps open.
TEST_F(McpHostileMessages, AnUnreadableHttpAnswerFailsItsCallAtOnce) {
  for (auto kind : {HttpPeer::Call::deep_body, HttpPeer::Call::deep_event}) {
    HttpPeer peer(kind, 0);
    auto c = open(peer.row());
    ASSERT_TRUE(c);
    auto begun = std::chrono::steady_clock::now();
    auto out = call(c, "echo", Json::object());
    ASSERT_TRUE(out) << "still waiting after 15 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error(), texts::kResultUnreadable);
    EXPECT_FALSE(c->is_closed());
    c->interrupt();
  }
}

// A server that floods the client with tool-list changes (and, over stdio, pings) is dropped
// within moments with its reason, over either transport; a server that sends a few stays.
TEST_F(McpHostileMessages, AFloodingServerIsDroppedWithItsReason) {
  struct Case {
    const char* name;
    std::function<Json()> row;
    std::function<void(std::shared_ptr<mcp::Connection>)> start;
    bool dropped;
  };
  std::unique_ptr<HttpPeer> few, many;
  const Case cases[] = {
      {"stdio", [&] { return mcp_test::raw_row("flood", "flood", log()); },
       [&](std::shared_ptr<mcp::Connection> c) {
         auto out = call(c, "flood", Json::object());
         ASSERT_TRUE(out && *out);
         EXPECT_EQ((*out)->text, "flooding");
       },
       true},
      {"http",
       [&] { return (many = std::make_unique<HttpPeer>(HttpPeer::Call::echo, 20000, 500ms))->row(); },
       {},
       true},
      {"http, a few",
       [&] { return (few = std::make_unique<HttpPeer>(HttpPeer::Call::echo, 50, 500ms))->row(); },
       {},
       false},
  };
  for (const Case& k : cases) {
    auto c = open(k.row());
    ASSERT_TRUE(c) << k.name;
    if (k.start) k.start(c);
    bool closed = eventually([&] { return c->is_closed(); }, k.dropped ? 10s : 1500ms);
    EXPECT_EQ(closed, k.dropped) << k.name;
    if (k.dropped) {
      EXPECT_EQ(c->drop_reason(), std::optional<std::string>(texts::kFlooding)) << k.name;
      auto refreshed = rt_.block_on(c->refresh());
      ASSERT_FALSE(refreshed) << k.name;
      EXPECT_EQ(refreshed.error(), texts::kFlooding) << k.name;
    } else {
      EXPECT_EQ(c->drop_reason(), std::nullopt) << k.name;
      auto echo = call(c, "echo", Json::object());
      ASSERT_TRUE(echo && *echo) << k.name;
    }
    c->interrupt();
  }
}

// A server that sends few messages but large ones (logs of megabytes, a few dozen a second)
// is dropped all the same, over either transport, once their bytes pass the bound; the call
// it left waiting ends then and says why, and a later call of its tools says so too.
TEST_F(McpHostileMessages, AServerSendingLargeLogsIsDroppedAndItsCallsSayWhy) {
  std::string log_note = json::dump(Json{{"jsonrpc", "2.0"},
                                         {"method", "notifications/message"},
                                         {"params", {{"level", "info"}, {"data", std::string(1 << 20, 'l')}}}});
  HttpPeer peer(HttpPeer::Call::hang, 48, 500ms, 0ms, log_note);
  struct Case {
    const char* name;
    Json row;
    const char* tool;
  };
  const Case cases[] = {{"stdio", mcp_test::raw_row("logs", "flood", log()), "log_flood"},
                        {"http", peer.row(), "echo"}};
  for (const Case& k : cases) {
    auto c = open(k.row);
    ASSERT_TRUE(c) << k.name;
    double cpu_before = cpu_seconds();
    auto begun = std::chrono::steady_clock::now();
    auto out = call(c, k.tool, Json::object());
    ASSERT_TRUE(out) << k.name << ": still waiting after 15 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << k.name;
    ASSERT_FALSE(*out) << k.name;
    EXPECT_EQ(out->error(), texts::kFlooding) << k.name;
    EXPECT_EQ(c->drop_reason(), std::optional<std::string>(texts::kFlooding)) << k.name;
    // The tools of the dropped server say why they cannot be called.
    mcp::MountedTool again(mcp::Binding{"s", "s", std::make_shared<mcp::reuse::Slot>(), c}, Json{{"name", k.tool}},
                           c->generation());
    EXPECT_EQ(again.check_available(), std::optional<std::string>(texts::kFlooding)) << k.name;
    // Parsing what came up to the bound is all the work there was.
    std::this_thread::sleep_for(300ms);
    double cpu = cpu_seconds() - cpu_before;
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu_before - cpu, 0.3) << k.name << ": still working after the drop";
    c->interrupt();
  }
}

// A server that floods from its first moment is not connected at all, and says why.
TEST_F(McpHostileMessages, AServerFloodingWhileItIsOpenedIsRefusedWithItsReason) {
  // The flood is all in well before the tool list.
  HttpPeer peer(HttpPeer::Call::echo, 20000, 0ms, 2s);
  auto c = rt_.block_on(mcp::Connection::open(rt_, mcp_test::server_of(peer.row()), nullptr));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), texts::kFlooding);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

pid_t logged_pid(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("pid ")) return static_cast<pid_t>(std::stol(line.substr(4)));
  return 0;
}

// A session, with every call approved, of a runtime whose one MCP server is the
// hand-written server as `id` (labelled `label`), which floods once asked; "" on a failure.
std::string flooding_session(runtime_test::Harness& t, const std::string& id, const std::string& label,
                             const std::filesystem::path& log) {
  if (!t.runtime().stores().mcp_config()->write(Json::array({mcp_test::raw_row(id, "flood", log, label)}))) return "";
  std::this_thread::sleep_for(200ms);  // the file counts as settled
  Json params = {
      {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
      {"approvalPolicy", "bypass"}};
  Json started =
      t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}}));
  return started["result"].value("sessionId", "");
}

// Through the runtime as the desktop runs it: a stdio server that starts flooding once the
// turn has its tool's answer is dropped, costs no work after the turn, is not started again
// by the next turn, and that turn tells the page why in the server's status.
TEST(McpFloodTurns, AFloodingServerIsDroppedAndTheNextTurnShowsWhy) {
  runtime_test::Harness t;
  auto log = t.h.temp().path() / "flood.log";
  std::string session = flooding_session(t, "flood", "Flood", log);
  ASSERT_FALSE(session.empty());

  std::string flood = mcp::function_name("flood", "Flood", "flood", mcp::Redactor());
  t.models.push(tovira::testing::ScriptedReply::sse(tovira::testing::tool_stream("c1", flood, R"({"after_ms":300})")));
  t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "flood").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  EXPECT_EQ(t.last("turn/completed")["params"].value("error", Json()), Json());
  EXPECT_NE(t.models.calls().at(1).json()["messages"].dump().find("flooding"), std::string::npos);

  pid_t pid = logged_pid(log);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 10s)) << "the flooding server still runs";
  // Nothing is left to do for it.
  std::this_thread::sleep_for(500ms);
  double before = cpu_seconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds() - before, 0.3);

  t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("ok")));
  ASSERT_TRUE(t.turn_start(session, "r2", "again").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 2, 60));
  Json status = t.last("session/toolsUpdated")["params"]["mcpStatus"];
  EXPECT_EQ(status, Json::object({{"Flood", texts::kFlooding}})) << status.dump();
  EXPECT_EQ(mcp_test::count_lines(log, "start"), 1);
  t.runtime().turns().interrupt_all();
}

// Through a turn: the call left waiting when its server is dropped for large logs tells the
// model why, and so does the model's next call of the same tool, once the server is gone.
TEST(McpFloodTurns, TheCallsOfADroppedServerTellTheModelWhy) {
  runtime_test::Harness t;
  std::string session = flooding_session(t, "logs", "Logs", t.h.temp().path() / "logs.log");
  ASSERT_FALSE(session.empty());

  std::string tool = mcp::function_name("logs", "Logs", "log_flood", mcp::Redactor());
  t.models.push(tovira::testing::ScriptedReply::sse(tovira::testing::tool_stream("c1", tool, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(tovira::testing::tool_stream("c2", tool, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "logs").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  ASSERT_EQ(t.models.call_count(), 3u);
  // The output of each call, as the model reads it in the request after it.
  auto output_of = [&](std::size_t request, const std::string& id) {
    Json body = t.models.calls().at(request).json();
    for (const Json& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return m["content"].dump();
    return std::string();
  };
  EXPECT_NE(output_of(1, "c1").find(texts::kFlooding), std::string::npos) << output_of(1, "c1");
  EXPECT_NE(output_of(2, "c2").find(texts::kFlooding), std::string::npos) << output_of(2, "c2");
  EXPECT_EQ(output_of(2, "c2").find(tovira_app_server::common::texts::kUnknownTool), std::string::npos);
  t.runtime().turns().interrupt_all();
}

}  // namespace
