// The recorded request script through the desktop bridge: each request frame of the script
// is sent by the page in the real window as `desktop_rpc` {method, params}, and what the
// page gets back (the result, or the failure text) must stay byte for byte what it was.
//
// The bridge has its own recording (script/desktop_replies.jsonl), since the page never sees
// the envelope and the bridge answers differently from the stdio host in three ways it
// means to: a frame the page cannot send (bytes that are not an object request, a
// notification, a bad id) is not sent and is recorded as such; a method the allow-list
// does not hold is refused with its own text; and "session/start" without a `workdir` gets
// the projects folder, which is replaced by the stand-in $PROJECTS. The page's shell parses
// the call, so a key given twice reaches the bridge once. Object keys are compared sorted
// (the driver reorders them). TOVIRA_RECORD_SCRIPT=1 records the file afresh.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <thread>

#include "tests/agent_server/app_server/script.hpp"
#include "tests/desktop/window/fixture.hpp"

namespace {

using namespace desktop_window_test;
namespace script = tovira::testing::script;

// The call the page makes for a script frame; nullopt for one the page cannot make.
std::optional<OrderedJson> page_call(const std::string& frame) {
  OrderedJson parsed = OrderedJson::parse(frame, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto id = parsed.find("id");
  auto method = parsed.find("method");
  if (id == parsed.end() || !(id->is_string() || id->is_number_integer())) return std::nullopt;
  if (method == parsed.end() || !method->is_string()) return std::nullopt;
  auto params = parsed.find("params");
  return OrderedJson{{"method", *method}, {"params", params == parsed.end() ? OrderedJson() : *params}};
}

TEST(RequestScript, AnswersStayByteForByteThroughTheDesktopBridge) {
  setenv("TZ", "UTC", 1);
  Fixture f;
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(f.home.path(), ec);
  const std::filesystem::path home = ec ? f.home.path() : canonical;
  script::StandIns stand_ins(home / ".config" / "tovira" / "agent-home");
  const std::string projects = (home / "tovira").string();
  auto page = f.desktop.drive();

  std::ostringstream got;
  for (const std::string& line : script::lines_of(script::kDir + "frames.jsonl")) {
    std::string frame = stand_ins.frame(line);
    auto call = page_call(frame);
    if (!call) {
      got << "(not a call the page makes)\n";
      continue;
    }
    auto answer = page.invoke("desktop_rpc", *call);
    // Listings order by update time; sessions made in one millisecond would tie.
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // The driver hands the page's objects back with their keys in an order of its own, so
    // they are compared with the keys sorted.
    nlohmann::json shown = answer.ok ? nlohmann::json{{"result", nlohmann::json::parse(answer.value.dump())}}
                                     : nlohmann::json{{"error", answer.error}};
    std::string reply = stand_ins.reply(shown.dump());
    script::replace_all(reply, projects, "$PROJECTS");
    got << reply << "\n";
  }
  script::expect_recorded(got.str(), "desktop_replies.jsonl");
}

}  // namespace
