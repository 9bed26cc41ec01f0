#include "agent_server/turn/prepare.hpp"

#include <algorithm>
#include <cctype>

#include "agent_server/chat_model/image.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/context/context.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/session/config.hpp"
#include "agent_server/turn/collaborators.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/memory/memory.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/history_cache.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/review_requests.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tools.hpp"
#include "agent_server/turn/wire.hpp"
#include "agent_server/turn/wire_cache.hpp"
#include "agent_server/turn_store/stamps.hpp"
#include "agent_server/vision/vision.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// A chat's route may restrict the tools its turns are offered; without a restriction every
// external-chat tool is.
bool allowed_in_channel(const TurnServices& services, std::string_view name) {
  if (!services.channel_tools) return true;
  return std::find(services.channel_tools->begin(), services.channel_tools->end(), name) !=
         services.channel_tools->end();
}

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

// The stored records' wire items, rendered in an earlier turn and extended by the records
// stored since, when the model reads them in a form that allows it: chat completions or
// Responses, no tool image offered for replay, no record's images read. Kept for the next
// turn.
std::shared_ptr<chat_model::EncodedRun> reused_wire(const std::string& session_id, const std::string& stored,
                                                    const Json& history, uint64_t lineage, const Json& profile,
                                                    bool direct) {
  using chat_model::ChatModel;
  if (stored.size() < wire_cache::kMinText || !history.is_array()) return nullptr;
  auto protocol = chat_model::protocol_of(profile);
  if (!protocol || chat_model::is_native(*protocol)) return nullptr;
  std::string settings = json::dump(profile) + (direct ? "\n1" : "\n0");
  const auto& records = history.get_ref<const Json::array_t&>();
  auto hit = wire_cache::take(session_id, settings, lineage);
  std::shared_ptr<chat_model::EncodedRun> run;
  std::size_t covered = 0;
  if (hit && hit->records <= records.size()) {
    covered = hit->records;
    // A run a live model still reads is copied rather than extended under it.
    run = hit->run.use_count() > 1 ? std::make_shared<chat_model::EncodedRun>(*hit->run) : std::move(hit->run);
  } else {
    run = std::make_shared<chat_model::EncodedRun>();
  }
  // The records a run covers offer no tool image to replay; the new ones are checked here.
  std::span<const Json> added = std::span<const Json>(records).subspan(covered);
  if (offers_tool_images(added, direct)) return nullptr;
  auto rest = record_messages(added, direct);
  // A record the model cannot read is reported by the whole rendering, in its own order.
  if (!rest || !*rest) return nullptr;
  if (!chat_model::encode_run(*protocol, **rest, chat_model::origin_of(profile, *protocol), *run)) return nullptr;
  wire_cache::keep(session_id, std::move(settings), lineage, stored.size(), records.size(), run);
  return run;
}

// A chat channel's history as its turn sends it: the text of the user's and the agent's
// records, the newest that fit `budget` tokens (0: all), starting at a user record. The
// stored conversation stays whole; only what one request carries is bounded, so a chat that
// outgrew its model's window goes on being answered. The notes a channel leaves for the user
// are not the model's.
Json external_window(const std::vector<Json>& records, uint64_t budget) {
  std::vector<const Json*> kept;
  uint64_t used = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto role = json::get_str(*it, "Role");
    auto c = json::get_str(*it, "Content");
    if (!(role == "user" || role == "assistant") || !c || text::trim(*c).empty()) continue;
    if (const Json* note = json::get(*it, "channelNote"); note && note->is_boolean() && note->get<bool>()) continue;
    uint64_t cost = chat_model::estimate_value(Json(*c)) + 4;
    if (budget && used + cost > budget) break;
    used += cost;
    kept.push_back(&*it);
  }
  while (!kept.empty() && json::get_str(*kept.back(), "Role") != std::string_view("user")) kept.pop_back();
  Json out = Json::array();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    out.push_back(Json::object({{"Role", (**it)["Role"]}, {"Content", (**it)["Content"]}}));
  return out;
}

// The session's settings map as stored.
std::expected<Json, TurnError> config_map(const std::string& config_text) {
  auto parsed = json::parse(config_text);
  if (!parsed) return std::unexpected(TurnError::internal(parsed.error()));
  if (!parsed->is_object()) return std::unexpected(TurnError::internal(json::invalid_type(*parsed, "a map")));
  return std::move(*parsed);
}

// The session's stored records: those kept from its last turn, or the row's text parsed.
struct StoredHistory {
  Json records;
  bool stored_null = false;  // the row holds null: no conversation yet
  bool kept_text = false;    // the records were kept, the row's text is theirs
  uint64_t lineage = 0;      // see history_cache.hpp
};

std::expected<StoredHistory, TurnError> stored_history(std::optional<history_cache::Kept> kept,
                                                       const std::string& messages_text) {
  StoredHistory stored;
  if (kept) {
    stored.records = std::move(kept->parsed);
    stored.kept_text = true;
    stored.lineage = kept->lineage;
    return stored;
  }
  stored.lineage = history_cache::new_lineage();
  auto parsed = json::parse(messages_text);
  if (!parsed) return std::unexpected(TurnError::internal(parsed.error()));
  if (!parsed->is_array() && !parsed->is_null())
    return std::unexpected(TurnError::internal(json::invalid_type(*parsed, "a sequence")));
  stored.stored_null = parsed->is_null();
  stored.records = stored.stored_null ? Json::array() : std::move(*parsed);
  return stored;
}

// A model that does not read the turn's images is told of them by the vision role's
// model: the images must read and that model must be configured. The model named, or none
// when the turn needs none.
std::expected<std::optional<Json>, TurnError> vision_fallback(const Input& input, bool direct,
                                                              const std::optional<std::filesystem::path>& database,
                                                              const Json& roles) {
  if (!input.has_images() || direct) return std::optional<Json>();
  auto images = chat_model::image::read_images(std::span<const std::string>(*input.images));
  if (!images) return std::unexpected(TurnError::invalid(images.error().message));
  auto fallback = vision::Fallback::configured(database, json::get(roles, "vision"));
  if (!fallback) return std::unexpected(TurnError::invalid(texts::kNoVisionModel));
  Json described = Json::object();
  described["providerId"] = fallback->model.provider_id;
  described["model"] = fallback->model.model;
  return std::optional<Json>(std::move(described));
}

// The tools a turn on the session is offered, with what they answer from: the session's
// memory, its mailbox and its skills.
struct OfferedTools {
  std::shared_ptr<agent_tools::Tools> tools;
  std::optional<memory::Access> memory;
  std::optional<mail::Mailbox> mailbox;
  OfferedSkills skills;
};

OfferedTools offered_tools(const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
                           const TurnServices& services, const Json& config, const std::string& workdir,
                           const Input& input, bool cards) {
  OfferedTools offered;
  auto zone = device_zone(input.time_zone, input.utc_offset_minutes);
  offered.tools = session_tools(home, database, services, config, workdir, input.session_id, zone, &offered.memory);
  // The conversation's mail account decides whether the mail tools join its tool list.
  const Json* enable_email = json::get(config, "enableEmail");
  bool phone_mail = enable_email && enable_email->is_boolean() && enable_email->get<bool>();
  offered.mailbox = services.mailbox ? services.mailbox(phone_mail) : std::nullopt;
  offered.tools->mail = offered.mailbox.has_value();
  offered.skills = offer_skills(home, database, services, config, workdir, *offered.tools);
  offered.tools->configuration_cards = cards && services.cards;
  offered.tools->plugin_cards = offered.tools->configuration_cards && services.plugin_cards;
  return offered;
}

// What a chat channel's turn is offered: the web search and the attachment reader, where
// its route allows them. Their names are added to `names`.
std::vector<Json> channel_tools(const TurnServices& services, const agent_tools::Tools& tools,
                                std::vector<std::string>& names) {
  std::vector<Json> offered;
  for (const auto& d : tools.definitions(false))
    if (auto name = json::get_str(d, "name");
        (name == "web_search" || name == "read_attachment") && allowed_in_channel(services, *name)) {
      offered.push_back(d);
      names.emplace_back(*name);
    }
  return offered;
}

// A model offered no tools is told so, so that it answers without asking for one.
void mark_without_tools(Json& profile) {
  if (!profile.contains("capabilities") || !profile["capabilities"].is_object())
    profile["capabilities"] = Json::object();
  profile["capabilities"]["tools"] = "unsupported";
}

// What the model reads of the user's message: the text typed, or a word on what came
// without text.
std::string message_text(const Input& input, const std::vector<std::string>& audio) {
  std::size_t image_count = input.images ? input.images->size() : 0;
  if (!text::trim(input.text).empty()) return input.text;
  if (!audio.empty()) return std::string(texts::kAudioWithoutText);
  return fill(texts::kImagesWithoutText, {std::to_string(image_count)});
}

// The model's context window: its own setting, else what its capabilities declare; 0 when
// neither is known.
int64_t known_window(const Json& profile) {
  if (auto w = json::as_i64(member(profile, "contextWindow")); w && *w > 0) return *w;
  if (auto c = non_negative(member(member(profile, "capabilities"), "contextWindow"))) return *c;
  return 0;
}

// The texts the turn puts in front of the conversation, and for a chat channel the part of
// the conversation it sends.
struct Prompt {
  std::string turn_text;
  std::string instructions;
  Json external_history = Json::array();
};

Prompt external_prompt(const std::vector<Json>& records, const Json& profile, const std::string& local_time,
                       const std::string& content) {
  Prompt prompt;
  prompt.turn_text = fill(texts::kTurnTextExternal, {local_time, content});
  prompt.instructions = fill(texts::kExternalInstructions, {local_time});
  // A quarter of a known window stays free for the answer and the turn's tool results.
  uint64_t budget = 0;
  if (int64_t window = known_window(profile); window > 0) {
    uint64_t fixed =
        chat_model::estimate_value(Json(prompt.instructions)) + chat_model::estimate_value(Json(prompt.turn_text));
    uint64_t room = static_cast<uint64_t>(window) - static_cast<uint64_t>(window) / 4;
    budget = room > fixed ? room - fixed : 1;
  }
  prompt.external_history = external_window(records, budget);
  return prompt;
}

Prompt desktop_prompt(const std::vector<Json>& records, const Json& config, const Json& profile,
                      const TurnServices& services, const OfferedTools& offered, const std::string& local_time,
                      const std::string& content) {
  Prompt prompt;
  std::string selected_skills = offered.skills.catalog->selected(content);
  prompt.turn_text = fill(texts::kTurnTextDesktop, {local_time, content, selected_skills});
  bool english =
      services.chat_preferences ? services.chat_preferences->english : json::get_str(config, "locale") == "en";
  prompt.instructions = session_instructions(records, config, local_time, english);
  int64_t window = 0;
  if (auto w = json::as_i64(member(profile, "contextWindow")); w && *w > 0) window = *w;
  prompt.instructions += offered.skills.catalog->instructions(window);
  prompt.instructions += offered.memory->instructions();
  return prompt;
}

// The request's messages: for a desktop session whose earlier rendering was kept, that run
// and the two new messages; else the whole conversation rendered anew.
struct ModelMessages {
  std::shared_ptr<chat_model::EncodedRun> run;
  std::vector<chat_model::Message> wire;
};

std::expected<ModelMessages, TurnError> model_messages(const Input& input, const StoredHistory& stored,
                                                       const std::string& messages_text, const Prompt& prompt,
                                                       bool external, bool direct, const Json& profile) {
  std::vector<std::string> current_images = input.images ? *input.images : std::vector<std::string>();
  ModelMessages messages;
  if (!external && !stored.stored_null)
    if (auto reused = reused_wire(input.session_id, messages_text, stored.records, stored.lineage, profile, direct)) {
      auto current = TRY(current_images_read(current_images, direct));
      messages.run = std::move(reused);
      messages.wire.push_back(chat_model::Message::text("system", prompt.instructions));
      messages.wire.push_back(chat_model::Message::text("user", prompt.turn_text, std::move(current)));
    }
  if (!messages.run) {
    const Json& history = external ? prompt.external_history : stored.records;
    messages.wire = TRY(
        wire_messages(history, prompt.instructions, prompt.turn_text, current_images, direct, profile, std::nullopt));
  }
  return messages;
}

// A resumed turn goes on from its own stored message: the conversation's last user message
// when nothing came after it. A message that never joined the conversation (its claim failed)
// joins it now, as any message does; one the conversation went past cannot be resumed.
std::expected<std::optional<Json>, TurnError> resumed_record(const std::vector<Json>& records,
                                                             const std::string& request_id) {
  bool last = true;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (json::get_str(*it, "Role") != std::optional<std::string_view>("user") ||
        chat_model::image::is_legacy_tool_preview(*it))
      continue;
    if (json::get_str(*it, "RequestID") == std::string_view(request_id)) {
      if (!last) return std::unexpected(TurnError::invalid(texts::kResumeMovedOn));
      return std::optional<Json>(*it);
    }
    last = false;
  }
  return std::optional<Json>();
}

// What the media steps of the first run noted on the message, for the model as they were
// then; a step whose note is stored does not run again.
std::string media_notes(const Json& record) {
  std::string notes;
  for (const char* key : {"visionDescription", "audioTranscript"})
    if (auto note = json::get_str(record, key)) notes.append("\n\n").append(*note);
  return notes;
}

// The request's messages of a resumed turn: the conversation as stored, with the resumed
// message where it stands (as the turn's text) and what its turn stored after it.
std::expected<ModelMessages, TurnError> resumed_messages(const Input& input, const StoredHistory& stored,
                                                         const Prompt& prompt, const Json& record, bool external,
                                                         bool direct, const Json& profile) {
  std::vector<std::string> current_images = input.images ? *input.images : std::vector<std::string>();
  const Json& history = external ? prompt.external_history : stored.records;
  std::optional<std::string> at;
  if (auto id = json::get_str(record, "ID"); id && history.is_array())
    for (const Json& r : history)
      if (json::get_str(r, "ID") == *id) at = std::string(*id);
  ModelMessages messages;
  // The checkpoint keeps the turn's text without them: a rebuild adds the stored notes itself.
  std::string text = prompt.turn_text + media_notes(record);
  messages.wire = TRY(wire_messages(history, prompt.instructions, text, current_images, direct, profile, at));
  // Ending on what the cut-off answer had streamed, the request asks the model to go on from
  // it: cut where its last word ends, since a provider refuses an answer to continue that ends
  // in white space.
  if (auto* last = std::get_if<chat_model::TextMessage>(&messages.wire.back().item); last && last->role == "assistant")
    while (!last->text.empty() && std::isspace(static_cast<unsigned char>(last->text.back()))) last->text.pop_back();
  return messages;
}

// What the turn's model is offered besides its messages.
struct Offer {
  bool external = false;  // an external chat: its short tool list as it stands
  bool ask_user = false;
  bool cards = false;
  approval::Policy policy = approval::Policy::Never;
  bool direct = false;  // the model reads images directly, tool pictures included
};

// The turn's model: the resolved model with the request's messages and the tools offered.
// The session's list is printed once for every body that offers it; an external chat's
// short list is built as it stands.
Result<chat_model::ChatModel> turn_model(const providers::ResolvedModel& resolved,
                                         std::shared_ptr<chat_model::EncodedRun> run,
                                         std::vector<chat_model::Message> wire, std::vector<Json> external_tools,
                                         const agent_tools::Tools& tools, const Offer& offer,
                                         const TurnServices& services, const Json& config) {
  std::vector<Json> defs;
  std::shared_ptr<const chat_model::PrintedTools> printed;
  if (offer.external) {
    defs = std::move(external_tools);
  } else if (auto protocol = chat_model::protocol_of(resolved.spec)) {
    printed = printed_tool_definitions(tools, offer.ask_user, services.schedules.has_value(), offer.policy, *protocol);
  } else {
    Json definitions =
        tool_definitions(tools, offer.ask_user, services.schedules.has_value(), offer.cards, offer.policy);
    defs = std::move(definitions.get_ref<Json::array_t&>());
  }
  auto model = chat_model::ChatModel::prepare_with_run(resolved, std::move(wire), std::move(defs), run, run ? 1 : 0);
  if (!model) return model;
  if (printed) model->edits().extend_tools(std::move(printed));
  // Tool pictures reach the model exactly when the turn sends it images directly.
  model->edits().accept_images(offer.direct);
  model->edits().request_reasoning_summary(member(config, "reasoningSummary"));
  model->link().set_blocking_pool(services.executor);
  return model;
}

// The user's message joins the stored conversation, its transcript and the session row, in
// the caller's transaction.
std::expected<void, TurnError> store_user_record(sqlite::Connection& conn, const Input& input, bool has_transcript,
                                                 StoredHistory& stored, std::string messages_text, const Json& record,
                                                 int64_t now) {
  const std::string& session_id = input.session_id;
  const std::vector<Json>& records = stored.records.get_ref<const Json::array_t&>();
  if (!has_transcript) TRY_INTERNAL(history::copy_to_transcript(conn, session_id, records));
  TRY_INTERNAL(conn.execute("INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)", session_id,
                            record["ID"].get<std::string>(), json::dump(record)));
  // The stored text was parsed above, so it is extended as text rather than rendered anew.
  std::string stored_array;
  if (stored.stored_null) {
    stored_array = json::dump(Json::array({record}));
  } else {
    std::span<const Json> added(&record, 1);
    // The text read from the row is not needed after this.
    auto appended = stored.kept_text ? extended_kept_array(std::move(messages_text), added)
                                     : extended_parsed_array(std::move(messages_text), added);
    if (!appended) return std::unexpected(TurnError::internal(appended.error().text()));
    stored_array = std::move(*appended);
  }
  {
    // The new array holds all of the old one: zeroing the old one's pages would hide nothing.
    sqlite::KeepFreedPages keep(conn, stored_array.size());
    TRY_INTERNAL(conn.execute(
        "UPDATE sessions SET messages=?, updated_at=?, turn_count=turn_count+1, title=CASE WHEN title='' THEN ? "
        "ELSE title END WHERE id=?",
        sqlite::Unowned{stored_array}, now, title_candidate(input), session_id));
  }
  if (!stored.stored_null)
    history_cache::keep_appended(session_id, std::move(stored_array), std::move(stored.records),
                                 std::span<const Json>(&record, 1), history_stamp(conn, session_id), stored.lineage);
  return {};
}

// What the turn takes of the services it runs with.
void take_services(Turn& turn, const TurnServices& services) {
  turn.has_schedules = services.has_schedules;
  turn.schedules = services.schedules;
  if (services.skills) turn.plugins = services.skills->plugins();
  turn.computer = services.computer;
  turn.browser = services.browser;
  turn.mail_tls = services.mail_tls;
}

// The first round of a session with a goal puts the goal in front of the model, so its
// request cannot leave ahead of the run.
bool has_goal(sqlite::Connection& conn, const std::string& session_id) {
  if (auto st = conn.prepare("SELECT 1 FROM work_state WHERE session_id=? AND kind='goal'"))
    if (st->bind(1, session_id))
      if (auto row = st->step(); !row || *row) return true;
  return false;
}

}  // namespace

std::expected<Turn, TurnError> prepare_turn(sqlite::Connection& conn, const std::filesystem::path& home,
                                            const std::optional<std::filesystem::path>& database, TurnServices services,
                                            Input input, const std::string& request_id, std::string turn_id,
                                            bool resume, const std::function<void(Turn&)>* ahead) {
  // The settings the preparation reads of the application database are read as it was at
  // the first look: one look at the database for all of them.
  sqlite::StampScope one_look;
  std::string workdir;
  bool has_transcript = false;
  std::optional<history_cache::Kept> kept;
  auto [config_text, messages_text] = TRY(active_session(conn, input.session_id, &workdir, &has_transcript, &kept));
  Json config = TRY(config_map(config_text));

  auto settings = session::SessionConfig::from_json(config);
  if (!settings) return std::unexpected(TurnError::internal(settings.error().message));
  auto policy = settings->approval_policy;
  if (!policy) return std::unexpected(TurnError::invalid(approval::kInvalidPolicy));
  if (services.policy_floor) policy = stricter(*policy, *services.policy_floor);

  const std::string& session_id = input.session_id;
  bool external = services.channel_mark || (session_id.size() >= 2 && session_id.starts_with("c_"));
  // Questions follow the effective policy: the desktop's when it has one.
  bool questions = !external && services.user_input;
  bool ask_user = questions && services.desktop_policy.value_or(*policy) != approval::Policy::Never;
  bool cards = !external && services.desktop && services.has_schedules && settings->enable_app_config &&
               *policy != approval::Policy::Never;

  StoredHistory stored = TRY(stored_history(std::move(kept), messages_text));
  // The stored records, read in place: a long conversation is never copied whole.
  const std::vector<Json>& records = stored.records.get_ref<const Json::array_t&>();
  std::optional<Json> own;
  if (resume) own = TRY(resumed_record(records, request_id));

  Json roles = services.roles ? *services.roles : member(config, "roles");
  auto resolved = providers::resolve(database, member(config, "model"));
  if (!resolved) return std::unexpected(TurnError::invalid(resolved.error().message));
  Json& profile = resolved->spec;
  bool direct = vision::use_direct_images(profile, json::get(config, "modelSeesImages"));

  Turn turn;
  if (!own || !json::get(*own, "visionDescription"))
    if (auto described = TRY(vision_fallback(input, direct, database, roles)))
      turn.vision_fallback = std::move(described);

  OfferedTools offered = offered_tools(home, database, services, config, workdir, input, cards);
  auto& tools = offered.tools;
  std::vector<Json> external_tools;
  if (services.channel_mark) external_tools = channel_tools(services, *tools, turn.external_tool_names);
  if (external && external_tools.empty()) mark_without_tools(profile);

  std::vector<std::string> audio = input.audio_paths ? *input.audio_paths : std::vector<std::string>();
  if (own && json::get(*own, "audioTranscript")) audio.clear();
  if (!audio.empty()) {
    auto stt = tools->audio_role("stt");
    if (!stt) return std::unexpected(TurnError::invalid(stt.error().message));
  }
  std::string local_time = tools->clock();
  std::string content = own ? std::string(json::get_str(*own, "Content").value_or(""))
                            : history::thread::mention_text(message_text(input, audio), input.references);
  int64_t now = services.clock->now_ms();
  Json record = own ? *own : user_record(input, content, request_id, now);

  Prompt prompt = external ? external_prompt(records, profile, local_time, content)
                           : desktop_prompt(records, config, profile, services, offered, local_time, content);
  auto [run, wire] = TRY(own ? resumed_messages(input, stored, prompt, *own, external, direct, profile)
                             : model_messages(input, stored, messages_text, prompt, external, direct, profile));

  turn.checkpoint = Checkpoint{prompt.instructions,
                               prompt.turn_text,
                               member(config, "model"),
                               profile,
                               known_window(profile),
                               static_cast<int64_t>(context::last_input(config, profile)),
                               direct};

  auto model = turn_model(*resolved, std::move(run), std::move(wire), std::move(external_tools), *tools,
                          {external, ask_user, cards, *policy, direct}, services, config);
  if (!model) return std::unexpected(TurnError::invalid(model.error().message));

  // The requests the review reads are those before this message; a resumed one is among them.
  if (tools->external_access && !input.agent_followup) {
    turn.review_requests =
        TRY_INTERNAL(capture_command_review_requests(conn, session_id, has_transcript, records, input.text));
    if (own) turn.review_requests.pop_back();
  }

  turn.model = std::make_shared<chat_model::ChatModel>(std::move(*model));
  turn.session_id = session_id;
  turn.turn_id = std::move(turn_id);
  turn.home = home;
  turn.model_name = json::get_str(member(config, "model"), "model").value_or("");
  turn.audio_paths = std::move(audio);
  turn.references = input.references;
  turn.user_message = std::move(record);
  turn.mcp_servers = member(config, "mcpServers");
  turn.tools = tools;
  turn.skill_catalog = offered.skills.catalog;
  turn.skill_tools = offered.skills.tools;
  take_services(turn, services);
  turn.mailbox = std::move(offered.mailbox);
  turn.sandbox = !settings->disable_sandbox;
  // Sandboxed commands keep the network unless the session turns it off.
  turn.sandbox_network = settings->sandbox_network;
  turn.ask_user = ask_user;
  turn.questions = questions;
  turn.configuration_cards = cards;
  if (cards) turn.cards = services.cards;
  turn.code_mode =
      !external && (services.chat_preferences ? services.chat_preferences->code_mode : settings->code_mode);
  turn.external_chat = external;
  turn.policy = *policy;
  turn.has_goal = has_goal(conn, session_id);
  // What it starts (the first model request) overlaps the message's own writes and the commit.
  if (ahead && *ahead) (*ahead)(turn);
  // The message joins the conversation in this transaction; the caller commits it. A resumed
  // one is there already.
  if (!own)
    TRY(store_user_record(conn, input, has_transcript, stored, std::move(messages_text), turn.user_message, now));
  return turn;
}

}  // namespace tovira_app_server::turn
