#include "agent_server/collaboration/spawn.hpp"
#include "agent_server/goal/definitions.hpp"
#include "agent_server/turn/tools.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/command_tool/input.hpp"
#include "agent_server/browser/browser.hpp"
#include "agent_server/computer/desktop.hpp"
#include "agent_server/context/archive.hpp"
#include "agent_server/mail/tools.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/schedule/schedule.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/tool_output/tool_output.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

std::shared_ptr<agent_tools::Tools> session_tools(const std::filesystem::path& home,
                                                  const std::optional<std::filesystem::path>& database,
                                                  const TurnServices& services, const Json& config,
                                                  std::string_view workdir, std::string_view session_id,
                                                  const tovira::platform::time::Zone& zone,
                                                  std::optional<memory::Access>* memory_out) {
  auto tools = std::make_shared<agent_tools::Tools>();
  // The workspace is resolved once: the memory access and the outside-access list start from
  // the same root and protected list.
  auto ws = agent_tools::Workspace::open(workdir, home, database);
  memory::Access memory(home, database, workdir, ws ? &*ws : nullptr);
  std::optional<std::vector<std::filesystem::path>> plain_list;
  if (ws) {
    plain_list = ws->protected_list();
    tools->workspace = std::make_shared<agent_tools::Workspace>(std::move(*ws));
  }
  Json roles = services.roles ? *services.roles : (json::get(config, "roles") ? config["roles"] : Json());
  if (services.attachment_root) tools->attachments = std::make_pair(*services.attachment_root, std::string(session_id));
  if (database) {
    tools->database = *database;
    auto role = [&](const char* name) -> std::optional<providers::RoleModel> {
      const Json* v = json::get(roles, name);
      return v ? providers::RoleModel::configured(*v) : std::nullopt;
    };
    tools->image_role = role("image");
    tools->vision = role("vision");
    tools->stt_role = role("stt");
    tools->tts_role = role("tts");
    // The image and speech tools run here; each is offered once its role model is set.
    tools->media.image = true;
    tools->media.speech = true;
    // `web_search` is offered only while an enabled engine with a key exists; the tool
    // checks the store again on every call.
    if (search::is_enabled(*database)) tools->web_search = *database;
  }
  tools->media.transcription = services.transcription;
  tools->memory_available = memory.has_workspace() || memory.has_global();
  tools->threads = true;
  tools->time_zone = zone;
  tools->now_source = services.clock;
  static const std::vector<std::filesystem::path> kNoExtra;
  const auto& extra = services.protected_paths ? *services.protected_paths : kNoExtra;
  tools->with_protected_paths(extra);
  // Without extra paths the outside-access list is the one the workspace was opened with.
  if (services.desktop && !session_id.starts_with("c_"))
    tools->external_access = extra.empty() && plain_list ? std::move(*plain_list)
                                                         : agent_tools::Workspace::protections(home, database, extra);
  // The computer tools join while computer use is ready and its plugin is switched on.
  if (services.computer && services.computer->enabled()) {
    const auto& c = *services.computer;
    tools->computer_tools = uint8_t(c.supports_capture() | c.supports_tree() << 1 | c.supports_elements() << 2 |
                                    c.supports_window_input() << 3 | c.supports_background_input() << 4 | 1 << 5);
  }
  // The browser tools join while the desktop's browser host serves them.
  if (services.browser && services.browser->enabled())
    tools->browser_tools =
        uint8_t(1 | services.browser->supports_capture() << 1 | services.browser->extension_selected() << 2);
  if (memory_out) memory_out->emplace(std::move(memory));
  return tools;
}

OfferedSkills offer_skills(const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
                           const TurnServices& services, const Json& config, const std::string& workdir,
                           agent_tools::Tools& tools) {
  static const Json kNone;
  const Json* dirs = config.is_object() ? json::get(config, "skillDirs") : nullptr;
  const Json& skill_dirs = dirs ? *dirs : kNone;
  OfferedSkills out;
  if (services.skills) {
    // Shared with the kept offer, which is never changed.
    auto offer = services.skills->offer(workdir.empty() ? std::nullopt : std::optional(workdir), skill_dirs);
    out.catalog = std::shared_ptr<const skills::Catalog>(offer, &offer->catalog);
    if (offer->tools) {
      out.tools = std::shared_ptr<const skills::executable::Tools>(offer, &*offer->tools);
      tools.skill_tools = offer->definitions;
    }
  } else if (skill_dirs.is_array() && !skill_dirs.empty()) {
    // The session's protected list, as the store's catalog has it.
    static const std::vector<std::filesystem::path> kNoExtra;
    auto list = std::make_shared<const std::vector<std::filesystem::path>>(agent_tools::Workspace::protections(
        home, database, services.protected_paths ? *services.protected_paths : kNoExtra));
    out.catalog = std::make_shared<const skills::Catalog>(skills::Catalog::configured(skill_dirs, std::move(list)));
  } else {
    out.catalog = std::make_shared<const skills::Catalog>();
  }
  for (const auto& s : out.catalog->skills()) tools.skills.push_back(s.name);
  return out;
}

namespace {

Json built_definitions(const agent_tools::Tools& tools, bool ask_user, bool schedules, approval::Policy policy) {
  // Order: general tools (ask_user last among them), browser, computer use, read_tool_output,
  // context_archive, executable skills, run_command and collaboration, mail, goals,
  // schedules, configuration cards. Each group joins as its subsystem provides it.
  Json list = Json::array();
  for (auto& d : tools.definitions(ask_user)) list.push_back(d);
  if (tools.browser_tools & 1)
    for (auto& d : browser::definitions(policy != approval::Policy::Never, (tools.browser_tools & 2) != 0,
                                        (tools.browser_tools & 4) != 0))
      list.push_back(std::move(d));
  if (policy != approval::Policy::Never && (tools.computer_tools & 1 << 5)) {
    auto bit = [&](int n) { return (tools.computer_tools >> n & 1) != 0; };
    for (auto& d : computer::definitions(bit(0), bit(1), bit(2), bit(3), bit(4))) list.push_back(std::move(d));
  }
  list.push_back(tool_output::definition());
  list.push_back(context::archive_definition());
  for (const auto& d : tools.skill_tools) list.push_back(d);
  // Commands run on the desktop only: sessions that may work outside their workspace.
  if (policy != approval::Policy::Never && tools.external_access) {
    list.push_back(command_tool::definition());
    for (auto& d : collaboration::definitions()) list.push_back(std::move(d));
  }
  if (tools.mail)
    for (auto& d : mail::definitions(tools.has_workspace(), policy != approval::Policy::Never))
      if (mail_tool_served(d["name"].get<std::string>())) list.push_back(std::move(d));
  for (auto& d : goal::definitions(policy != approval::Policy::Never)) list.push_back(std::move(d));
  // An unattended turn may read and report, never change the tasks.
  if (schedules)
    for (auto& d : schedule::definitions(policy != approval::Policy::Never)) list.push_back(std::move(d));
  if (tools.configuration_cards)
    for (auto& d : app_config::definitions(false, tools.plugin_cards, tools.database.has_value())) list.push_back(d);
  return list;
}

// Rendered lists by what they depend on: a handful of flags, so a few entries serve every
// session; the oldest leaves first.
template <typename Key, typename Value>
class KeptLists {
 public:
  template <typename Make>
  Value get(Key key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& [k, value] : lists_)
        if (k == key) return value;
    }
    Value made = make();
    std::lock_guard lock(mutex_);
    if (lists_.size() >= kKeptDefinitionLists) lists_.erase(lists_.begin());
    lists_.emplace_back(std::move(key), made);
    return made;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lists_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Key, Value>> lists_;  // most recent last
};

// What a list depends on: a handful of flags, and the executable-skill tools it holds
// (their definitions as text; empty without any).
struct ListKey {
  uint64_t flags = 0;
  std::string skill_tools;
  friend bool operator==(const ListKey&, const ListKey&) = default;
};

// A list is copied out, never handed out to be changed in place.
KeptLists<ListKey, Json>& kept_definitions() {
  static auto* kept = new KeptLists<ListKey, Json>();
  return *kept;
}

ListKey list_key(const agent_tools::Tools& tools, bool ask_user, bool schedules, approval::Policy policy) {
  ListKey key;
  key.flags = uint64_t(tools.database.has_value()) << 40 | uint64_t(tools.browser_tools) << 32 |
              uint64_t(tools.computer_tools) << 25 | (tools.mail ? 1u << 24 : 0u) |
              tools.definitions_key(ask_user) << 2 | (schedules ? 2u : 0u) |
              (policy != approval::Policy::Never ? 1u : 0u);
  for (const Json& d : tools.skill_tools) {
    json::dump_to(key.skill_tools, d);
    key.skill_tools += '\n';
  }
  return key;
}

// The printed lists by the same key and the wire protocol; shared, never changed.
KeptLists<std::pair<ListKey, uint8_t>, std::shared_ptr<const chat_model::PrintedTools>>& kept_printed() {
  static auto* kept = new KeptLists<std::pair<ListKey, uint8_t>, std::shared_ptr<const chat_model::PrintedTools>>();
  return *kept;
}

}  // namespace

Json tool_definitions(const agent_tools::Tools& tools, bool ask_user, bool schedules, bool, approval::Policy policy) {
  return kept_definitions().get(list_key(tools, ask_user, schedules, policy),
                                [&] { return built_definitions(tools, ask_user, schedules, policy); });
}

std::size_t kept_definition_lists() { return kept_definitions().size(); }

std::shared_ptr<const chat_model::PrintedTools> printed_tool_definitions(const agent_tools::Tools& tools, bool ask_user,
                                                                         bool schedules, approval::Policy policy,
                                                                         chat_model::WireProtocol protocol) {
  auto key = std::make_pair(list_key(tools, ask_user, schedules, policy), static_cast<uint8_t>(protocol));
  return kept_printed().get(std::move(key), [&] {
    Json list = tool_definitions(tools, ask_user, schedules, false, policy);
    return chat_model::print_tools(protocol, std::move(list.get_ref<Json::array_t&>()));
  });
}

std::size_t kept_printed_lists() { return kept_printed().size(); }

Json uncached_tool_definitions(const agent_tools::Tools& tools, bool ask_user, approval::Policy policy) {
  return built_definitions(tools, ask_user, false, policy);
}

Json code_mode_definitions() {
  Json list = Json::array();
  for (Json& d : code_mode::Catalog::definitions(tool_output::definition()))
    if (!d.is_null()) list.push_back(std::move(d));
  list.push_back(context::archive_definition());
  return list;
}

}  // namespace tovira_app_server::turn
