#include "agent_server/turn/prepare.hpp"

#include "agent_server/chat_model/image.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/context/context.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/review_requests.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tools.hpp"
#include "agent_server/turn/wire.hpp"
#include "agent_server/vision/vision.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

namespace {

const Json& member(const Json& object, const char* key) {
  static const Json null;
  const Json* v = json::get(object, key);
  return v ? *v : null;
}

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The message as stored: what the model reads in Content, what the user typed in Shown.
Json user_record(const Input& input, const std::string& content, const std::string& request_id, int64_t now) {
  Json record = Json::object();
  record["ID"] = "user_" + tovira::platform::crypto::uuid_v4_simple();
  record["Role"] = "user";
  record["Content"] = content;
  record["RequestID"] = request_id;
  record["At"] = now;
  if (input.agent_followup) record["AgentAssigned"] = true;
  std::vector<std::string> images = input.images ? *input.images : std::vector<std::string>();
  if (!images.empty()) record["Images"] = strings(images);
  if (content != input.text) {
    Json shown = Json::object();
    shown["Text"] = input.text;
    shown["Images"] = strings(images);
    record["Shown"] = std::move(shown);
  }
  if (!input.references.empty()) {
    if (!record.contains("Shown")) record["Shown"] = Json::object();
    record["Shown"]["References"] = history::thread::stored_references(input.references);
  }
  return record;
}

std::string title_candidate(const Input& input) {
  std::string_view trimmed = text::trim(input.text);
  if (!trimmed.empty()) return std::string(text::take_chars(trimmed, 40));
  return input.has_audio() ? texts::kAudioTitle : texts::kImageTitle;
}

std::optional<int64_t> non_negative(const Json& v) {
  auto i = json::as_i64(v);
  if (i && *i >= 0) return i;
  return std::nullopt;
}

}  // namespace

std::expected<Turn, TurnError> prepare_turn(sqlite::Connection& conn, const std::filesystem::path& home,
                                            const std::optional<std::filesystem::path>& database, TurnServices services,
                                            Input input, const std::string& request_id, std::string turn_id) {
  auto [config_text, messages_text] = TRY(active_session(conn, input.session_id));
  auto config_parsed = json::parse(config_text);
  if (!config_parsed) return std::unexpected(TurnError::internal(config_parsed.error()));
  if (!config_parsed->is_object())
    return std::unexpected(TurnError::internal(json::invalid_type(*config_parsed, "a map")));
  Json config = std::move(*config_parsed);

  auto policy = approval::parse_policy(json::get_str(config, "approvalPolicy").value_or(""));
  if (!policy) return std::unexpected(TurnError::invalid(approval::kInvalidPolicy));

  const std::string& session_id = input.session_id;
  bool external = services.channel_mark || (session_id.size() >= 2 && session_id.starts_with("c_"));
  bool ask_user = !external && services.user_input && *policy != approval::Policy::Never;
  const Json& app_config = member(config, "enableAppConfig");
  bool cards = !external && services.desktop && services.has_schedules &&
               !(app_config.is_boolean() && !app_config.get<bool>()) && *policy != approval::Policy::Never;

  auto messages_parsed = json::parse(messages_text);
  if (!messages_parsed) return std::unexpected(TurnError::internal(messages_parsed.error()));
  if (!messages_parsed->is_array() && !messages_parsed->is_null())
    return std::unexpected(TurnError::internal(json::invalid_type(*messages_parsed, "a sequence")));
  Json history = messages_parsed->is_array() ? std::move(*messages_parsed) : Json::array();

  std::string workdir;
  {
    auto st = TRY_INTERNAL(conn.prepare("SELECT workdir FROM sessions WHERE id=?"));
    TRY_INTERNAL(st.bind(1, session_id));
    if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::internal("Query returned no rows"));
    workdir = TRY_INTERNAL(st.get_text(0));
  }

  Json roles = services.roles ? *services.roles : member(config, "roles");
  auto resolved = providers::resolve(database, member(config, "model"));
  if (!resolved) return std::unexpected(TurnError::invalid(resolved.error()));
  Json& profile = resolved->spec;
  bool direct = vision::use_direct_images(profile, json::get(config, "modelSeesImages"));

  Turn turn;
  if (input.has_images() && !direct) {
    auto images = chat_model::image::read_images(std::span<const std::string>(*input.images));
    if (!images) return std::unexpected(TurnError::invalid(images.error()));
    auto fallback = vision::Fallback::configured(database, json::get(roles, "vision"));
    if (!fallback) return std::unexpected(TurnError::invalid(texts::kNoVisionModel));
    Json described = Json::object();
    described["providerId"] = fallback->model.provider_id;
    described["model"] = fallback->model.model;
    turn.vision_fallback = std::move(described);
  }

  auto zone = device_zone(input.time_zone, input.utc_offset_minutes);
  auto tools = session_tools(home, database, services, config, workdir, session_id, zone);

  std::vector<Json> external_tools;
  if (services.channel_mark)
    for (const auto& d : tools->definitions(false))
      if (auto name = json::get_str(d, "name"); name == "web_search" || name == "read_attachment") {
        external_tools.push_back(d);
        turn.external_tool_names.emplace_back(*name);
      }
  if (external && external_tools.empty()) {
    if (!profile.contains("capabilities") || !profile["capabilities"].is_object())
      profile["capabilities"] = Json::object();
    profile["capabilities"]["tools"] = "unsupported";
  }

  std::vector<std::string> audio = input.audio_paths ? *input.audio_paths : std::vector<std::string>();
  if (!audio.empty()) {
    auto stt = tools->audio_role("stt");
    if (!stt) return std::unexpected(TurnError::invalid(stt.error()));
  }
  std::string local_time = tools->clock();
  std::size_t image_count = input.images ? input.images->size() : 0;
  std::string message_text = !text::trim(input.text).empty() ? input.text
                             : !audio.empty()                ? std::string(texts::kAudioWithoutText)
                                              : fill(texts::kImagesWithoutText, {std::to_string(image_count)});
  std::string content = history::thread::mention_text(message_text, input.references);
  int64_t now = services.clock->now_ms();
  Json record = user_record(input, content, request_id, now);

  std::string turn_text;
  std::string instructions;
  Json model_history = Json::array();
  if (external) {
    turn_text = fill(texts::kTurnTextExternal, {local_time, content});
    instructions = fill(texts::kExternalInstructions, {local_time});
    for (const auto& r : history) {
      auto role = json::get_str(r, "Role");
      auto c = json::get_str(r, "Content");
      if ((role == "user" || role == "assistant") && c && !text::trim(*c).empty())
        model_history.push_back(Json::object({{"Role", *role}, {"Content", *c}}));
    }
  } else {
    // Skills named in the text join here once their store exists.
    std::string selected_skills;
    turn_text = fill(texts::kTurnTextDesktop, {local_time, content, selected_skills});
    bool english =
        services.chat_preferences ? services.chat_preferences->english : json::get_str(config, "locale") == "en";
    std::vector<Json> records(history.begin(), history.end());
    instructions = session_instructions(records, config, local_time, english);
    instructions += memory::Access(home, database, workdir).instructions();
    model_history = history;
  }

  std::vector<std::string> current_images = input.images ? *input.images : std::vector<std::string>();
  auto wire = TRY(wire_messages(model_history, instructions, turn_text, current_images, direct, profile, std::nullopt));

  int64_t context_window = 0;
  if (auto w = json::as_i64(member(profile, "contextWindow")); w && *w > 0)
    context_window = *w;
  else if (auto c = non_negative(member(member(profile, "capabilities"), "contextWindow")))
    context_window = *c;
  turn.checkpoint = Checkpoint{instructions, turn_text,      member(config, "model"),
                               profile,      context_window, static_cast<int64_t>(context::last_input(config, profile)),
                               direct};

  Json definitions =
      external ? Json(external_tools) : tool_definitions(*tools, ask_user, services.has_schedules, cards, *policy);
  std::vector<Json> defs(definitions.begin(), definitions.end());
  auto model = chat_model::ChatModel::prepare(*resolved, std::move(wire), std::move(defs));
  if (!model) return std::unexpected(TurnError::invalid(model.error()));
  model->request_reasoning_summary(member(config, "reasoningSummary"));
  model->set_blocking_pool(services.executor);

  // The message joins the conversation in this transaction; the caller commits it.
  bool has_transcript = false;
  {
    auto st = TRY_INTERNAL(conn.prepare("SELECT EXISTS(SELECT 1 FROM transcript WHERE session_id = ?)"));
    TRY_INTERNAL(st.bind(1, session_id));
    TRY_INTERNAL(st.step());
    has_transcript = st.i64(0) != 0;
  }
  std::vector<Json> stored(history.begin(), history.end());
  if (tools->external_access && !input.agent_followup)
    turn.review_requests =
        TRY_INTERNAL(capture_command_review_requests(conn, session_id, has_transcript, stored, input.text));
  if (!has_transcript) TRY_INTERNAL(history::copy_to_transcript(conn, session_id, stored));
  history.push_back(record);
  TRY_INTERNAL(conn.execute("INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)", session_id,
                            record["ID"].get<std::string>(), json::dump(record)));
  TRY_INTERNAL(conn.execute(
      "UPDATE sessions SET messages=?, updated_at=?, turn_count=turn_count+1, title=CASE WHEN title='' THEN ? ELSE "
      "title END WHERE id=?",
      json::dump(history), now, title_candidate(input), session_id));

  turn.model = std::make_shared<chat_model::ChatModel>(std::move(*model));
  turn.session_id = session_id;
  turn.turn_id = std::move(turn_id);
  turn.home = home;
  turn.model_name = json::get_str(member(config, "model"), "model").value_or("");
  turn.audio_paths = std::move(audio);
  turn.references = input.references;
  turn.has_schedules = services.has_schedules;
  turn.user_message = std::move(record);
  turn.mcp_servers = member(config, "mcpServers");
  turn.tools = tools;
  turn.sandbox = !(member(config, "disableSandbox").is_boolean() && member(config, "disableSandbox").get<bool>());
  // Sandboxed commands keep the network unless the session turns it off.
  turn.sandbox_network =
      !(member(config, "sandboxNetwork").is_boolean() && !member(config, "sandboxNetwork").get<bool>());
  turn.ask_user = ask_user;
  turn.configuration_cards = cards;
  const Json& code = member(config, "codeMode");
  turn.code_mode = !external && (services.chat_preferences ? services.chat_preferences->code_mode
                                                           : code.is_boolean() && code.get<bool>());
  turn.external_chat = external;
  turn.policy = *policy;
  return turn;
}

}  // namespace tovira_app_server::turn
