#include "agent_server/turn/tool_refresh.hpp"

#include <mutex>
#include <unordered_map>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/tools.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

// A page is told again after this many sessions were told something: a flood of
// sessions never grows the memory without end.
constexpr std::size_t kToolsShownSessions = 4096;

struct ToolsShown::State {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> digests;
};

std::shared_ptr<ToolsShown::State> ToolsShown::make_state() { return std::make_shared<State>(); }

bool ToolsShown::changed(const std::string& session_id, const Json& params) {
  std::string digest = tovira::platform::crypto::sha256_hex(json::dump(params));
  std::lock_guard lock(state_->mutex);
  auto it = state_->digests.find(session_id);
  if (it != state_->digests.end() && it->second == digest) return false;
  if (it == state_->digests.end() && state_->digests.size() >= kToolsShownSessions) state_->digests.clear();
  state_->digests[session_id] = std::move(digest);
  return true;
}

void ToolsShown::forget(const std::vector<std::string>& session_ids) {
  std::lock_guard lock(state_->mutex);
  for (const auto& id : session_ids) state_->digests.erase(id);
}

std::vector<Json> gathered_definitions(const Turn& turn, const McpMounted* mounted) {
  std::vector<Json> definitions;
  if (turn.tools) {
    Json built_in =
        tool_definitions(*turn.tools, turn.ask_user, turn.schedules.has_value(), turn.configuration_cards, turn.policy);
    for (Json& d : built_in) definitions.push_back(std::move(d));
  }
  if (mounted)
    for (Json& d : mounted->definitions()) definitions.push_back(std::move(d));
  return definitions;
}

OfferedList offered_list(const Turn& turn, const McpMounted* mounted, bool fold) {
  OfferedList list;
  std::vector<Json> definitions = gathered_definitions(turn, mounted);
  if (mounted)
    for (const auto& [name, message] : mounted->failures()) list.shown.failures[name] = message;
  if (fold) {
    // Code Mode folds every tool behind the script tools; the model keeps only these.
    std::optional<Json> archive, read_output;
    std::vector<Json> catalog_defs;
    for (Json& d : definitions) {
      auto name = json::get_str(d, "name");
      if (name == "context_archive") {
        archive = std::move(d);
        continue;
      }
      if (name == "read_tool_output") read_output = d;
      catalog_defs.push_back(std::move(d));
    }
    bool images = turn.checkpoint.direct_images;
    auto catalog = code_mode::Catalog::make(std::move(catalog_defs),
                                            [images](std::string_view n) { return parallel_code_read(n, images); });
    for (const auto& n : catalog.names()) list.shown.folded.push_back(n);
    std::vector<Json> offered;
    for (Json& d : code_mode::Catalog::definitions(read_output.value_or(Json())))
      if (!d.is_null()) offered.push_back(std::move(d));
    if (archive) offered.push_back(std::move(*archive));
    list.shown.catalog = std::move(catalog);
    definitions = std::move(offered);
  }
  for (const Json& d : definitions)
    if (auto name = json::get_str(d, "name")) list.shown.names.push_back(*name);
  list.definitions = std::move(definitions);
  return list;
}

void announce_tools(const Turn& turn, ToolList shown, const Emitter& emitter) {
  if (turn.code && shown.catalog) turn.code->set_catalog(std::move(*shown.catalog));
  Json params = Json::object();
  params["tools"] = std::move(shown.names);
  params["mcpStatus"] = std::move(shown.failures);
  params["foldedTools"] = std::move(shown.folded);
  // The page hears of the tools when they are not what it was last told for the session.
  if (!turn.tools_shown || turn.tools_shown->changed(turn.session_id, params))
    emitter.emit("session/toolsUpdated", std::move(params));
}

void refresh_tools(const Turn& turn, const McpMounted* mounted, chat_model::ChatModel& model, const Emitter& emitter) {
  OfferedList list = offered_list(turn, mounted, turn.code != nullptr);
  announce_tools(turn, std::move(list.shown), emitter);
  model.edits().replace_tools(std::move(list.definitions));
}

}  // namespace tovira_app_server::turn
