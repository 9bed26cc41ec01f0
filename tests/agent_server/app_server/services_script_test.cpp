// A recorded script of the store-backed requests on a runtime equipped as the desktop's is
// (plugins, chat channels, computer use, skills, schedules, MCP rows, search engines, memory,
// files, configuration cards, the server's own requests to the page): their refusals and
// answers must stay byte for byte what they were. Values that differ between runs (session
// and connection ids, times, the temporary home) are replaced by stand-ins before comparing.
// A row that answers later is awaited on the asynchronous runtime, as the hosts do.
// TOVIRA_RECORD_SCRIPT=1 writes the expected file afresh.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/serve.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/app_server/script.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace json = tovira::platform::json;
namespace script = tovira::testing::script;
namespace async = tovira::platform::async;

// Connection, task and engine ids the stores make up: $U1, $U2, ... in the order they first
// appear in a reply. Ids the frames name themselves (the built-in plugins) stay as they are.
class MadeIds {
 public:
  explicit MadeIds(std::string frames) : frames_(std::move(frames)) {}
  std::string frame(std::string frame) const {
    for (const auto& [real, name] : names_) script::replace_all(frame, name + "\"", real + "\"");
    return frame;
  }
  std::string reply(std::string reply) {
    for (const std::regex* pattern : {&uuid_, &hex_})
      for (std::sregex_iterator it(reply.begin(), reply.end(), *pattern), end; it != end; ++it) {
        const std::string id = it->str();
        if (frames_.find(id) != std::string::npos || names_.contains(id)) continue;
        names_.emplace(id, "$U" + std::to_string(names_.size() + 1));
      }
    for (const auto& [real, name] : names_) script::replace_all(reply, real, name);
    return reply;
  }

 private:
  std::string frames_;
  std::map<std::string, std::string> names_;
  const std::regex uuid_{"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"};
  const std::regex hex_{"(k|t_)[0-9a-f]{32}"};
};

class EquippedRuntime {
 public:
  EquippedRuntime() : executor_(2, 4) {
    const auto base = std::filesystem::weakly_canonical(home_.path());
    home = base;
    const auto config = base / ".config" / "tovira";
    std::filesystem::create_directories(config / "agent-home");
    std::filesystem::create_directories(base / ".tovira");
    std::filesystem::create_directories(base / "work");
    const auto database = base / ".tovira" / "tovira.db";
    rt::Runtime built = rt::Runtime::create(config / "agent-home", database)
                            .builder()
                            .with_user_input()
                            .with_skills(base, base / ".tovira")
                            .with_plugins(std::make_shared<const tovira_app_server::desktop_plugins::Store>(database))
                            .with_schedules(config / "schedules.json")
                            .with_attachment_root(config / "attachments" / "documents")
                            .with_executor(executor_)
                            .with_mcp_config(config / "mcp-servers.json")
                            .with_computer(std::make_shared<computer_test::Host>())
                            .with_phone_bridge();
    auto with_channels = std::move(built).builder().with_desktop_channels();
    EXPECT_FALSE(with_channels.failure);
    runtime_ = std::move(with_channels.runtime);
    runtime_.set_desktop(true);
  }
  ~EquippedRuntime() {
    runtime_.turns().interrupt_all();
    executor_.shutdown();
  }

  // The frame's reply envelope as dumped, "" when it has none.
  std::string answer(const std::string& frame) {
    rt::Dispatch d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
    if (d.later) {
      std::promise<std::string> replied;
      rt::serve_later(
          executor_, std::move(*d.later), [](const auto&) {},
          [&replied](rt::Json envelope) { replied.set_value(json::dump(envelope)); });
      return replied.get_future().get();
    }
    d.pending.reset();
    if (!d.response) return "";
    return json::dump(*d.response);
  }

  std::filesystem::path home;

 private:
  tovira::testing::TempHome home_;
  async::Runtime executor_;
  rt::Runtime runtime_ = rt::Runtime::create("", std::nullopt);
};

TEST(ServicesScript, RepliesStayByteForByte) {
  setenv("TZ", "UTC", 1);
  unsetenv("TOVIRA_MASTER_KEY");
  unsetenv("TOVIRA_LLM_KEY");
  EquippedRuntime equipped;
  const std::string frames_path = script::kDir + "services_frames.jsonl";
  script::StandIns stand_ins(equipped.home / ".config" / "tovira" / "agent-home");
  MadeIds made(script::read_all(frames_path));
  std::ostringstream got;
  for (const std::string& line : script::lines_of(frames_path)) {
    if (line.empty() || line.starts_with("#")) continue;
    std::string frame = line;
    script::replace_all(frame, "$WORK", (equipped.home / "work").string());
    frame = made.frame(stand_ins.frame(frame));
    std::string reply = equipped.answer(frame);
    if (frame.find("\"session/") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    reply = made.reply(stand_ins.reply(reply));
    script::replace_all(reply, equipped.home.string(), "$BASE");
    got << reply << "\n";
  }
  script::expect_recorded(got.str(), "services_replies.jsonl");
}

}  // namespace
