// A prepared turn: everything the turn loop needs before its first model request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/approval/policy.hpp"
#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/code_mode/state.hpp"
#include "agent_server/history/thread.hpp"
#include "agent_server/mail/mailbox.hpp"
#include "agent_server/mail/stream.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {
class ChatModel;
}
namespace tovira_app_server::browser {
class BrowserHost;
}
namespace tovira_app_server::computer {
class Desktop;
}
namespace tovira_app_server::agent_tools {
struct Tools;
}
namespace tovira_app_server::app_config {
struct Cards;
}
namespace tovira_app_server::skills {
class Catalog;
class Plugins;
class Store;
namespace executable {
class Tools;
}
}  // namespace tovira_app_server::skills

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;
class CodeContext;
class McpMounted;
class ToolsShown;

// What a compaction rebuilds the request from.
struct Checkpoint {
  std::string instructions;
  std::string turn_text;
  Json model_config;  // the session configuration's `model`
  Json profile;       // the resolved model profile
  int64_t context_window = 0;
  int64_t last_input = 0;
  bool direct_images = false;
};

// What "session/toolsUpdated" tells of a tool list, and for a Code Mode list the catalog of
// the tools folded behind the script tools.
struct ToolList {
  Json names = Json::array();
  Json failures = Json::object();
  Json folded = Json::array();
  std::optional<code_mode::Catalog> catalog;
};

struct Turn {
  std::shared_ptr<chat_model::ChatModel> model;
  std::string session_id;
  std::string turn_id;
  std::filesystem::path home;
  std::string model_name;
  Checkpoint checkpoint;
  std::vector<std::string> review_requests;
  std::vector<std::string> audio_paths;
  std::vector<history::thread::Reference> references;
  std::vector<std::string> external_tool_names;
  std::optional<Json> vision_fallback;  // the role model describing images for a text-only model
  bool has_schedules = false;
  std::optional<schedule::Store> schedules;
  Json user_message;  // the stored user message record
  Json mcp_servers;
  // The MCP servers mounted when the turn was admitted, from connections the session had
  // open and current, so its first request could leave then with their tools: set (null
  // when nothing is configured) only where that request was sent; the run mounts otherwise.
  std::optional<std::shared_ptr<McpMounted>> mounted_ahead;
  // What the page is told of the tool list the request sent ahead offers, when that list is
  // not the prepared one (a mount's tools, Code Mode's folding).
  std::optional<ToolList> tools_ahead;
  // What "session/toolsUpdated" last told the page of each session (the runtime's).
  std::shared_ptr<ToolsShown> tools_shown;
  std::shared_ptr<agent_tools::Tools> tools;
  // The turn's skills: the catalog its reading tools serve, the executable-skill tools and
  // the plugin store their runs check against.
  std::shared_ptr<const skills::Catalog> skill_catalog;
  std::shared_ptr<const skills::executable::Tools> skill_tools;
  std::shared_ptr<const skills::Plugins> plugins;
  std::shared_ptr<const app_config::Cards> cards;       // with configuration_cards
  std::shared_ptr<computer::Desktop> computer;          // present when computer use is installed
  std::shared_ptr<const browser::BrowserHost> browser;  // present when a browser host is installed
  std::optional<mail::Mailbox> mailbox;                 // the conversation's mail account, when it has one
  std::shared_ptr<const mail::TlsConfig> mail_tls;
  bool sandbox = true;
  bool sandbox_network = true;  // false: sandboxed commands get no network at all
  bool ask_user = false;        // ask_user is offered
  bool questions = false;       // the page may be asked questions (the effective policy decides each call)
  bool configuration_cards = false;
  bool code_mode = false;
  bool has_goal = false;  // the session had a goal row when the turn was prepared
  // The session's Code Mode state from the runtime (in-process cells when absent), and the
  // turn's Code Mode context once the turn runs.
  std::optional<code_mode::State> code_state;
  std::shared_ptr<CodeContext> code;
  bool external_chat = false;
  approval::Policy policy = approval::Policy::OnWrite;
};

}  // namespace tovira_app_server::turn
