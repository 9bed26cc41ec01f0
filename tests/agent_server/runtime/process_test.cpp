// The executable as a process: what it does before serving, and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <gtest/gtest.h>
#include <sstream>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/office/office.hpp"
#include "platform/base64/base64.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/process_group.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/agent_server/runtime/stdio_child.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;

TEST(Process, CoreDumpsAreOffBeforeServing) {
  tovira::testing::TempHome home;
  Child child(home.path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
             "\n");
  // Once it answers it is past its start-up.
  char c;
  ASSERT_EQ(read(child.out, &c, 1), 1);
  std::ifstream limits("/proc/" + std::to_string(child.pid) + "/limits");
  std::string line, core;
  while (std::getline(limits, line))
    if (line.rfind("Max core file size", 0) == 0) core = line;
  std::istringstream words(core.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
  child.close_input();
  EXPECT_TRUE(WIFEXITED(child.wait()));
}

// The file names of the shared objects mapped into a process; none when its map cannot be
// read (the process makes itself undumpable, which hides it from other users but root).
std::set<std::string> mapped_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line))
    if (auto slash = line.rfind('/'); slash != std::string::npos && line.find(".so", slash) != std::string::npos)
      names.insert(line.substr(slash + 1));
  return names;
}

bool maps_any(const std::set<std::string>& names, const std::vector<std::string>& prefixes) {
  for (const auto& name : names)
    for (const auto& prefix : prefixes)
      if (name.starts_with(prefix)) return true;
  return false;
}

// Both start from the one executable; neither pays for the window's libraries, and a
// worker carries nothing of the agent server's either.
TEST(Process, TheAgentServerAndTheWorkerLeaveTheWindowLibrariesUnloaded) {
  const std::vector<std::string> window = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                                           "libjavascriptcoregtk-4.1.so", "libayatana-appindicator3.so"};
  const std::vector<std::string> server = {"libcurl.so", "libsqlite3.so", "libssl.so", "libicuuc.so", "libglib-2.0.so"};
  tovira::testing::TempHome home;
  {
    Child child(home.path());
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
               "\n");
    char c;
    ASSERT_EQ(read(child.out, &c, 1), 1);
    auto names = mapped_libraries(child.pid);
    if (names.empty() && geteuid() != 0) GTEST_SKIP() << "the process map of an undumpable process needs root";
    EXPECT_TRUE(names.count("tovira-server.so")) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, window)) << testing::PrintToString(names);
    child.close_input();
    child.wait();
  }
  {
    Child child(home.path(), "--tovira-code-worker");
    // The script waits on its first host call, so the worker is caught while it runs.
    child.send(
        R"frame({"source":"await tools.noop({})","summary":[{"name":"noop","parallelRead":false,"description":""}],"budget_ms":30000})frame"
        "\n");
    char c;
    ASSERT_EQ(read(child.out, &c, 1), 1);
    auto names = mapped_libraries(child.pid);
    EXPECT_TRUE(maps_any(names, {"libmozjs-102.so"})) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, window)) << testing::PrintToString(names);
    EXPECT_FALSE(maps_any(names, server)) << testing::PrintToString(names);
  }
}

// The document readers, the HTTP engine and the picture codecs, with their libraries, are
// parts of their own, opened on first use: a start that only lists sessions maps none of
// them, and the turn that needs them (a model request, a document read, a picture preview)
// finds them beside the executable.
TEST(Process, TheDocumentHttpAndPictureLibrariesAreMappedOnFirstUse) {
  const std::vector<std::string> readers = {"tovira-documents.so", "libpoppler",  "libarchive.so",
                                            "libzip.so",           "libgsf-1.so", "libxml2.so"};
  const std::vector<std::string> http = {"tovira-http.so", "libcurl.so", "libnghttp2.so", "libssh2.so"};
  const std::vector<std::string> pictures = {"tovira-pictures.so", "libpng16.so", "libjpeg.so",    "libwebp.so",
                                             "libgif.so",          "libexif.so",  "libqrencode.so"};
  Harness t;
  auto ws = std::filesystem::canonical(t.h.temp().path()) / "ws";
  std::filesystem::create_directories(ws);
  auto docx = tovira_app_server::office::write_render(
      "write_docx", R"({"path":"note.docx","content":"words kept in the readers part"})", std::nullopt);
  ASSERT_TRUE(docx) << docx.error();
  std::ofstream(ws / "note.docx", std::ios::binary) << *docx;
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream(
      "call_0", "read_office", json::dump(Json::object({{"path", (ws / "note.docx").string()}})))));
  auto code = tovira_app_server::channels::wechat::qr_image("https://example.test/code");
  ASSERT_TRUE(code) << code.error();
  auto png = tovira::platform::base64::decode(code->substr(code->find(',') + 1));
  ASSERT_TRUE(png) << png.error();
  std::ofstream(ws / "code.png", std::ios::binary) << *png;
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream(
      "call_1", "view_image", json::dump(Json::object({{"path", (ws / "code.png").string()}})))));
  t.models.push(ScriptedReply::sse(chat_answer("done")));

  Child child(t.h.temp().path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"session/list"})"
             "\n");
  ASSERT_EQ(child.replies(1).size(), 1u);
  auto names = mapped_libraries(child.pid);
  if (names.empty() && geteuid() != 0) GTEST_SKIP() << "the process map of an undumpable process needs root";
  EXPECT_TRUE(names.count("tovira-server.so")) << testing::PrintToString(names);
  EXPECT_FALSE(maps_any(names, readers)) << testing::PrintToString(names);
  EXPECT_FALSE(maps_any(names, http)) << testing::PrintToString(names);
  EXPECT_FALSE(maps_any(names, pictures)) << testing::PrintToString(names);

  Json model = {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  Json start = {{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "session/start"},
                {"params", {{"model", model}, {"workdir", ws.string()}}}};
  child.send(json::dump(start) + "\n");
  auto started = child.replies(1);
  ASSERT_EQ(started.size(), 1u);
  std::string sid = started[0]["result"]["sessionId"].get<std::string>();
  child.send(R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"sessionId":")" + sid +
             R"(","requestId":"r1","text":"read it"}})"
             "\n");
  ASSERT_TRUE(t.models.wait_for_calls(3, std::chrono::seconds(20)));
  // The tool's result went to the model in its second request.
  std::string second = json::dump(t.models.calls().at(1).json()["messages"]);
  EXPECT_NE(second.find("words kept in the readers part"), std::string::npos) << second.substr(0, 2000);
  names = mapped_libraries(child.pid);
  EXPECT_TRUE(names.count("tovira-documents.so")) << testing::PrintToString(names);
  EXPECT_TRUE(names.count("tovira-http.so")) << testing::PrintToString(names);
  EXPECT_TRUE(names.count("tovira-pictures.so")) << testing::PrintToString(names);
  // The preview's note went to the model with the picture.
  std::string third = json::dump(t.models.calls().at(2).json()["messages"]);
  EXPECT_NE(third.find("PNG，原图"), std::string::npos) << third.substr(0, 2000);
  child.close_input();
  child.drain();
  EXPECT_TRUE(WIFEXITED(child.wait()));
}

// The MIME parser and builder (GMime, GLib and what they pull in) is a part of its own too:
// a start that lists sessions maps none of it, and the first mail the model reads, from a
// real IMAP server, finds it beside the executable.
TEST(Process, TheMailLibrariesAreMappedOnFirstUse) {
  const std::vector<std::string> mime = {"tovira-mail.so", "libgmime-3.0.so", "libgobject-2.0.so", "libglib-2.0.so",
                                         "libgpgme.so",    "libassuan.so",    "libidn2.so"};
  tovira::testing::DovecotServer server;
  server.deliver("INBOX",
                 "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.org>\r\nTo: alice@example.test\r\n"
                 "Subject: =?UTF-8?B?5a2j5bqm5oql5ZGK?=\r\nDate: Mon, 28 Dec 2026 10:00:00 +0800\r\n"
                 "Message-ID: <q4@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                 "the figures are attached\r\n");
  Harness t;
  auto ws = std::filesystem::canonical(t.h.temp().path()) / "ws";
  std::filesystem::create_directories(ws);
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream("call_0", "email_read", R"({"uid":1})")));
  t.models.push(ScriptedReply::sse(chat_answer("done")));

  // The server trusts the test authority as it trusts the system's.
  Child child(t.h.temp().path(), "--stdio", {{"SSL_CERT_FILE", tovira::testing::test_certificates().ca_file}});
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"session/list"})"
             "\n");
  ASSERT_EQ(child.replies(1).size(), 1u);
  auto names = mapped_libraries(child.pid);
  if (names.empty() && geteuid() != 0) GTEST_SKIP() << "the process map of an undumpable process needs root";
  EXPECT_TRUE(names.count("tovira-server.so")) << testing::PrintToString(names);
  EXPECT_FALSE(maps_any(names, mime)) << testing::PrintToString(names);

  Json changes = {{"address", server.user()},
                  {"username", server.user()},
                  {"password", server.password()},
                  {"imap_host", "127.0.0.1"},
                  {"imap_port", std::to_string(server.starttls_port())},
                  {"smtp_host", "127.0.0.1"},
                  {"smtp_port", std::to_string(tovira::testing::free_loopback_port())}};
  std::string uuid(tovira_app_server::mail::desktop::kPluginUuid);
  int id = 2;
  for (const Json& params : {Json{{"uuid", uuid}, {"changes", changes}}, Json{{"uuid", uuid}, {"enabled", true}}}) {
    std::string method = params.contains("changes") ? "plugin/saveEmail" : "plugin/toggle";
    child.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", id++}, {"method", method}, {"params", params}}) + "\n");
    auto saved = child.replies(1);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_TRUE(saved[0].contains("result")) << json::dump(saved[0]);
  }
  Json model = {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  child.send(json::dump(Json{{"jsonrpc", "2.0"},
                             {"id", id++},
                             {"method", "session/start"},
                             {"params", {{"model", model}, {"workdir", ws.string()}}}}) +
             "\n");
  auto started = child.replies(1);
  ASSERT_EQ(started.size(), 1u);
  std::string sid = started[0]["result"]["sessionId"].get<std::string>();
  child.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/start","params":{"sessionId":")" + sid +
             R"(","requestId":"r1","text":"read my mail"}})"
             "\n");
  ASSERT_TRUE(t.models.wait_for_calls(2, std::chrono::seconds(20)));
  // The decoded message went to the model in its second request.
  std::string second = json::dump(t.models.calls().at(1).json()["messages"]);
  EXPECT_NE(second.find("季度报告"), std::string::npos) << second.substr(0, 2000);
  EXPECT_NE(second.find("the figures are attached"), std::string::npos) << second.substr(0, 2000);
  names = mapped_libraries(child.pid);
  EXPECT_TRUE(names.count("tovira-mail.so")) << testing::PrintToString(names);
  EXPECT_TRUE(maps_any(names, {"libgmime-3.0.so"})) << testing::PrintToString(names);
  child.close_input();
  child.drain();
  EXPECT_TRUE(WIFEXITED(child.wait()));
  EXPECT_EQ(server.seen_flags("INBOX"), std::vector<bool>{true});
}

// The processes whose parent is `parent` and whose command line holds `flag`.
std::vector<pid_t> children_with(pid_t parent, std::string_view flag) {
  std::vector<pid_t> out;
  for (const auto& p : tovira::testing::live_processes())
    if (p.ppid == parent && p.cmdline.find(flag) != std::string::npos) out.push_back(p.pid);
  return out;
}

// SpiderMonkey is a part of its own too, which only a process that runs JavaScript opens: a
// start that lists sessions maps none of it, and neither does the server while a Code Mode
// cell runs, in a worker that has it mapped.
TEST(Process, TheScriptEngineIsMappedOnFirstUseInTheWorkerAlone) {
  const std::vector<std::string> engine = {"tovira-engine.so", "libmozjs-102.so"};
  Harness t;
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream(
      "call_0", "exec",
      json::dump(Json{{"title", "hold"},
                      {"code", "text('the cell ran'); await new Promise(r => setTimeout(r, 600000))"},
                      {"yield_time_ms", 100}}))));
  // The model's next answer never comes, so the cell is still running when it is looked at.
  ScriptedReply stall = ScriptedReply::sse(chat_answer("never"));
  stall.stall_after = 10;
  t.models.push(stall);

  Child child(t.h.temp().path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"session/list"})"
             "\n");
  ASSERT_EQ(child.replies(1).size(), 1u);
  auto names = mapped_libraries(child.pid);
  if (names.empty() && geteuid() != 0) GTEST_SKIP() << "the process map of an undumpable process needs root";
  EXPECT_TRUE(names.count("tovira-server.so")) << testing::PrintToString(names);
  EXPECT_FALSE(maps_any(names, engine)) << testing::PrintToString(names);

  Json model = {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}};
  child.send(json::dump(Json{{"jsonrpc", "2.0"},
                             {"id", 2},
                             {"method", "session/start"},
                             {"params", {{"model", model}, {"codeMode", true}}}}) +
             "\n");
  auto started = child.replies(1);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0]["result"].contains("sessionId")) << json::dump(started[0]);
  std::string sid = started[0]["result"]["sessionId"].get<std::string>();
  child.send(R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"sessionId":")" + sid +
             R"(","requestId":"r1","text":"run it"}})"
             "\n");
  ASSERT_TRUE(t.models.wait_for_calls(2, std::chrono::seconds(20)));
  // The cell's output so far went to the model with its yield.
  std::string second = json::dump(t.models.calls().at(1).json()["messages"]);
  EXPECT_NE(second.find("the cell ran"), std::string::npos) << second.substr(0, 2000);
  auto workers = children_with(child.pid, tovira_app_server::code_mode::texts::kWorkerFlag);
  ASSERT_FALSE(workers.empty());
  for (pid_t worker : workers) {
    auto mapped = mapped_libraries(worker);
    EXPECT_TRUE(mapped.count("tovira-engine.so")) << worker << " " << testing::PrintToString(mapped);
    EXPECT_TRUE(maps_any(mapped, {"libmozjs-102.so"})) << worker << " " << testing::PrintToString(mapped);
  }
  names = mapped_libraries(child.pid);
  EXPECT_FALSE(maps_any(names, engine)) << testing::PrintToString(names);
}

TEST(Process, PlantedLinksAtTheDataDirectoriesAreRefused) {
  for (std::string planted : {".tovira", ".config/tovira", ".config/tovira/agent-home"}) {
    tovira::testing::TempHome home;
    std::filesystem::create_directories(home / "attacker");
    std::filesystem::create_directories((home.path() / planted).parent_path());
    std::filesystem::create_directory_symlink(home / "attacker", home.path() / planted);
    Child child(home.path());
    child.close_input();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << planted;
    EXPECT_TRUE(std::filesystem::is_empty(home / "attacker")) << planted;
  }
}

TEST(Process, DataDirectoriesAreCreatedPrivate) {
  tovira::testing::TempHome home;
  Child child(home.path());
  child.close_input();
  child.wait();
  for (const char* dir : {".tovira", ".config", ".config/tovira", ".config/tovira/agent-home"}) {
    auto perms = std::filesystem::status(home.path() / dir).permissions();
    EXPECT_EQ(perms, std::filesystem::perms::owner_all) << dir;
  }
}

TEST(Process, EndOfInputDuringATurnStoresThePartialAnswerAndCompletesIt) {
  for (bool by_shutdown : {false, true}) {
    Harness t;
    ScriptedReply stall = ScriptedReply::sse(chat_answer("partial answer here"));
    stall.stall_after = 1;
    t.models.push(stall);
    std::string sid = t.start_session();
    Child child(t.h.temp().path());
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
               R"(","requestId":"r1","text":"hello"}})"
               "\n");
    ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
    // Let the first streamed piece arrive before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (by_shutdown)
      child.send(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})"
                 "\n");
    child.close_input();
    std::string printed = child.drain();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(printed.find("\"turn/completed\""), std::string::npos) << printed;
    EXPECT_EQ(t.h.sql("SELECT state FROM submissions WHERE request_id='r1'").find("running"), std::string::npos)
        << t.h.sql("SELECT request_id, state FROM submissions");
  }
}

// Requests the server read before its input ended are served to their end and answered,
// those answered off the reading loop included: what they store is stored.
TEST(Process, RequestsReadBeforeTheEndOfInputAreCompletedAndAnswered) {
  tovira::testing::TempHome home;
  constexpr int kCreates = 4;
  {
    Child child(home.path());
    std::string frames;
    for (int i = 1; i <= kCreates; ++i)
      frames += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"search/create","params":{"provider":"tavily","baseUrl":"http://127.0.0.1:9/)" +
                std::to_string(i) + R"(","apiKey":"tvly-key-)" + std::to_string(i) + R"("}})" + "\n";
    child.send(frames);
    child.close_input();
    std::string printed = child.drain();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::size_t results = 0;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
      auto v = json::parse(line);
      ASSERT_TRUE(v) << line;
      if (v->contains("id")) {
        EXPECT_TRUE(v->contains("result")) << line;
        results += v->contains("result");
      }
    }
    EXPECT_EQ(results, std::size_t(kCreates)) << printed;
  }
  // A new server finds every engine stored.
  Child again(home.path());
  again.send(R"({"jsonrpc":"2.0","id":9,"method":"search/list","params":{}})"
             "\n");
  auto listed = again.replies(1);
  again.close_input();
  again.drain();
  again.wait();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].contains("result")) << listed[0].dump();
  EXPECT_EQ(json::dump(listed[0]["result"]).find("tvly-key"), std::string::npos);
  std::size_t engines = 0;
  for (int i = 1; i <= kCreates; ++i)
    engines += json::dump(listed[0]["result"]).find("127.0.0.1:9/" + std::to_string(i)) != std::string::npos;
  EXPECT_EQ(engines, std::size_t(kCreates)) << listed[0].dump();
}

// The stdio server writes the session listing straight from the rows: its reply is, byte for
// byte, the reply the request's value form prints to.
TEST(Process, TheSessionListingIsTheValueFormsText) {
  Harness t;
  for (int i = 0; i < 3; ++i) t.start_session();
  t.h.sql("UPDATE sessions SET title='say \"hi\" 你好' WHERE rowid=1");
  const std::string frame = R"({"jsonrpc":"2.0","id":"list-1","method":"session/list"})";
  std::string expected = json::dump(*t.runtime().requests().dispatch(tovira_app_server::rpc::decode(frame)).response);
  Child child(t.h.temp().path());
  child.send(frame + "\n");
  std::string line;
  char buf[4096];
  for (ssize_t n; line.find('\n') == std::string::npos && (n = read(child.out, buf, sizeof buf)) > 0;)
    line.append(buf, static_cast<std::size_t>(n));
  child.close_input();
  child.drain();
  child.wait();
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.substr(0, line.find('\n')), expected);
  EXPECT_NE(expected.find("say \\\"hi\\\""), std::string::npos) << expected;
}

// A termination signal during an answer ends the server the orderly way the end of input
// does: the turn is interrupted, its partial answer stored and its completion reported.
TEST(Process, TerminationSignalsDuringATurnEndTheServerInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Harness t;
    // The stream stops after its first event, the first half of the answer.
    std::string body = chat_answer("partial answer here");
    ScriptedReply stall = ScriptedReply::sse(body);
    stall.stall_after = body.find("\n\n") + 2;
    t.models.push(stall);
    std::string sid = t.start_session();
    Child child(t.h.temp().path());
    child.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
               R"(","requestId":"r1","text":"hello"}})"
               "\n");
    ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
    // Let the first streamed piece arrive before the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(child.pid, sig), 0);
    std::string printed = child.drain();
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << strsignal(sig) << " " << status;
    EXPECT_NE(printed.find("\"turn/completed\""), std::string::npos) << strsignal(sig) << " " << printed;
    EXPECT_EQ(t.h.sql("SELECT state FROM submissions WHERE request_id='r1'").find("running"), std::string::npos)
        << strsignal(sig) << " " << t.h.sql("SELECT request_id, state FROM submissions");
    EXPECT_NE(t.h.sql("SELECT messages FROM sessions WHERE id='" + sid + "'").find("partial a"), std::string::npos)
        << strsignal(sig);
  }
}

// The orderly end may take a while (here the interrupted turn's store waits for a write lock
// the test holds); a second signal meanwhile ends the process at once.
TEST(Process, ASecondSignalDuringTheOrderlyEndEndsTheServerAtOnce) {
  Harness t;
  std::string body = chat_answer("partial answer here");
  ScriptedReply stall = ScriptedReply::sse(body);
  stall.stall_after = body.find("\n\n") + 2;
  t.models.push(stall);
  std::string sid = t.start_session();
  Child child(t.h.temp().path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"turn/start","params":{"sessionId":")" + sid +
             R"(","requestId":"r1","text":"hello"}})"
             "\n");
  ASSERT_TRUE(t.models.wait_for_calls(1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto lock = tovira::platform::sqlite::Connection::open(t.h.database(), tovira::platform::sqlite::Open::ReadWrite);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE"));
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Still ending in order: the turn's store waits for the lock.
  ASSERT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0);
  auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  int status = child.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(2));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ASSERT_TRUE(lock->exec("ROLLBACK"));
}

// A long request does not hold the requests of other sessions behind it: the listing sent
// after the fork of a 20,000-message session is answered first; the fork still answers.
TEST(Process, ALongForkDoesNotHoldTheListingBehindIt) {
  Harness t;
  std::string sid = t.start_session();
  t.h.sql(
      "UPDATE sessions SET messages=(WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<19999) "
      "SELECT json_group_array(json_object('ID','m'||n,'Role',CASE n%2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
      "'Content','message number '||n||' about ordinary things and some longer text to read')) FROM m) "
      "WHERE id='" +
      sid + "'");
  Child child(t.h.temp().path());
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"session/fork","params":{"sessionId":")" + sid +
             R"("}})"
             "\n"
             R"({"jsonrpc":"2.0","id":2,"method":"session/list"})"
             "\n");
  std::vector<Json> replies = child.replies(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], 2) << replies[0].dump().substr(0, 300);
  EXPECT_TRUE(replies[0].contains("result"));
  EXPECT_EQ(replies[1]["id"], 1);
  EXPECT_TRUE(replies[1]["result"].contains("sessionId")) << replies[1].dump().substr(0, 300);
  child.close_input();
  EXPECT_TRUE(WIFEXITED(child.wait()));
}

}  // namespace
