// A message that carries uploaded documents, end to end over a real store, sessions database
// and scripted model: the page writes one "[attachment:ID] name" line per claimed file
// after the typed text; the model reads the lines, the read tool answers for each kind, and
// the stored history gives the lines back when the session is reopened.
#include <gtest/gtest.h>

#include "agent_server/attachments/texts.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace atexts = tovira_app_server::attachments::texts;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;

std::string tool_call(const std::string& id, const Json& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", "read_attachment"}, {"arguments", json::dump(arguments)}}}};
  Json first = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

// The text of every message of a request body, in order.
std::vector<std::string> contents(const Json& body) {
  std::vector<std::string> out;
  for (const Json& m : body["messages"]) {
    const Json& c = m["content"];
    if (c.is_string()) {
      out.push_back(c.get<std::string>());
    } else if (c.is_array()) {
      std::string joined;
      for (const Json& part : c)
        if (part.contains("text")) joined += part["text"].get<std::string>();
      out.push_back(joined);
    }
  }
  return out;
}

TEST(AttachmentTurn, ClaimedDocumentsReachTheModelTheReadToolAndTheStoredHistory) {
  Harness h;
  rt::Runtime copy = h.runtime();
  rt::Runtime desktop =
      std::move(copy).builder().with_attachment_root(h.h.temp().path() / "config" / "attachments" / "documents");
  desktop.set_desktop(true);
  std::string s = h.start_session();

  struct Upload {
    std::string name;
    std::string bytes;
    Json staged;
  };
  // A one-page PDF whose cross-reference table the reader rebuilds, and a cut-off archive.
  const std::string pdf_bytes =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 100]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>"
      "endobj\n4 0 obj<</Length 41>>stream\nBT /F1 24 Tf 20 40 Td (Q3 revenue) Tj ET\nendstream endobj\n"
      "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  std::vector<Upload> uploads = {{"Q3 report.pdf", pdf_bytes, {}},
                                 {"sources.zip", std::string("PK\x03\x04\x14\0\0\0", 8), {}}};
  std::string text = "请看这两个文件";
  Json claims = Json::array();
  for (auto& u : uploads) {
    auto staged = desktop.desktop_services().stage_attachment(s, u.name, u.bytes);
    ASSERT_TRUE(staged) << u.name << ": " << staged.error();
    u.staged = *staged;
    text += "\n[attachment:" + u.staged["id"].get<std::string>() + "] " + u.name;
    claims.push_back({{"id", u.staged["id"]}, {"claimToken", u.staged["claimToken"]}});
  }
  const std::string pdf = uploads[0].staged["id"];
  const std::string zip = uploads[1].staged["id"];

  // The model reads a member of the archive, then the PDF, then answers.
  h.models.push(tovira::testing::ScriptedReply::sse(
      tool_call("call_zip", {{"attachmentId", zip}, {"mode", "read"}, {"member", "src/main.c"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(tool_call("call_pdf", {{"attachmentId", pdf}, {"mode", "read"}})));
  h.models.push(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("读完了")));
  Json params = {{"sessionId", s}, {"requestId", "r1"}, {"text", text}, {"attachmentClaims", claims}};
  auto d = desktop.requests().dispatch(tovira_app_server::rpc::decode(
      Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "turn/start"}, {"params", params}}).dump()));
  ASSERT_TRUE(d.response && d.response->contains("result")) << (d.response ? d.response->dump() : "no response");
  ASSERT_TRUE(d.pending);
  h.executor_.spawn(rt::run_pending_turn(std::move(*d.pending), h.sink()));
  ASSERT_TRUE(h.wait_for("turn/completed", 1));
  for (const Json& e : h.events()) {
    if (e.value("method", "") == "turn/completed") {
      EXPECT_FALSE(e["params"].contains("error")) << e.dump();
    }
  }

  auto calls = h.models.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first request offers the read tool and carries the user's text with both lines.
  Json first = calls[0].json();
  bool offered = false;
  for (const Json& t : first["tools"]) offered |= t["function"]["name"] == "read_attachment";
  EXPECT_TRUE(offered);
  auto said = contents(first);
  ASSERT_FALSE(said.empty());
  // The turn puts the local time before the user's text; the text itself arrives whole.
  EXPECT_TRUE(said.back().ends_with("\n\n" + text)) << said.back();
  // The PDF's page text reaches the model; the cut-off archive answers that the package is
  // damaged or incomplete, not that the kind cannot be read.
  auto tool_output = [&](const Json& body, const std::string& call) {
    for (const Json& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call) return json::dump(m["content"]);
    return std::string();
  };
  std::string zip_out = tool_output(calls[1].json(), "call_zip");
  EXPECT_NE(zip_out.find(atexts::kZipDamaged), std::string::npos) << json::dump(calls[1].json()["messages"]);
  EXPECT_EQ(zip_out.find(atexts::kUnreadableKind), std::string::npos);
  EXPECT_NE(tool_output(calls[2].json(), "call_pdf").find("Q3 revenue"), std::string::npos)
      << json::dump(calls[2].json()["messages"]);

  // Both files now belong to the session, and reopening it shows the message with its lines.
  auto listed = desktop.stores().attachments()->list(s, 0, 100);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["total"], 2);
  Json history = h.send(
      Json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/history"}, {"params", {{"sessionId", s}}}}).dump());
  ASSERT_TRUE(history.contains("result")) << history.dump();
  const Json& items = history["result"]["items"];
  ASSERT_TRUE(items.is_array()) << history.dump();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["kind"], "userMessage");
  EXPECT_EQ(items[0]["text"], text);
}

}  // namespace
