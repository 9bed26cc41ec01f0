/*
 * Turns the stored records of a session into the list of JSON items that the page shows. Records
 * are first rendered into user, model call, reply and tool items; then stored child items and
 * phases from work_state are placed among them. The entry that reads from disk runs all of this on
 * one connection inside one read transaction. Items built here lose their empty members, so a
 * missing member has to be read as empty, zero or false.
 */
#include "agent_server/history/render.hpp"

#include <regex>
#include <unordered_map>
#include <unordered_set>

#include "agent_server/history/detail.hpp"
#include "agent_server/history/streamed.hpp"
#include "agent_server/history/summaries.hpp"
#include "agent_server/history/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::history {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

namespace {

// The report line of a generated image; group 1 is its path. Compiled once, then only read.
const std::regex& image_pattern() {
  // Matches only at the start of the line and needs the size after the path: "Generated and saved
  // to generated/image-00000000-000000.png (12 KB" yields "generated/image-00000000-000000.png".
  static const std::regex pattern(
      "^(?:已生成并保存到 |Generated and saved to )(generated/image-[0-9]{8}-[0-9]{6}\\.(?:png|jpg|jpeg|webp|gif))"
      "(?:（| \\()[0-9]+ KB");
  return pattern;
}

// Decides what item() drops: null, false, integer 0, "" and []. An empty object and a
// floating-point 0.0 fall to the default and are kept.
bool is_empty_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array: return v.empty();
    default: return false;
  }
}

// An absent list becomes null and an empty one []; item() later drops both, so the page cannot
// tell them apart.
Json array_of(const std::optional<std::vector<Json>>& values) {
  if (!values) return nullptr;
  return Json(*values);
}

// A member copied as it is; null when the holder is not an object or lacks it.
Json member_or_null(const Json* holder, std::string_view key) {
  if (!holder) return nullptr;
  const Json* found = json::get(*holder, key);
  return found ? *found : Json(nullptr);
}

Json user_item(const Message& m, std::size_t position) {
  Json o = Json::object();
  // The fallback id comes from the record's position, so it stays the same only while no record
  // before it is added or removed.
  o["id"] = m.id.empty() ? detail::fill(texts::kUserItemId, {"user", std::to_string(position)}) : m.id;
  o["kind"] = "userMessage";
  // Shown replaces the content as a whole: if its text or images are empty, nothing is taken from
  // the record's own fields.
  if (m.shown) {
    o["text"] = m.shown->text;
    o["at"] = m.at;
    o["images"] = array_of(m.shown->images);
    Json references = nullptr;
    if (m.shown->references) {
      references = Json::array();
      for (const ShownReference& r : *m.shown->references) references.push_back(Json{{"id", r.id}, {"title", r.title}});
    }
    o["references"] = std::move(references);
  } else {
    o["text"] = m.content;
    o["at"] = m.at;
    o["images"] = array_of(m.images);
  }
  o["requestId"] = m.request_id;
  return item(std::move(o));
}

Json model_call_item(const Message& m, std::size_t position, std::string_view model, int64_t seq, int64_t round) {
  Json o = Json::object();
  o["id"] = detail::fill(texts::kModelCallItemId, {std::to_string(position)});
  o["kind"] = "llm";
  o["model"] = model;
  o["summary"] = model;
  o["seq"] = seq;
  o["round"] = round;
  // A count of 0 is dropped by item(), so a model call item without toolCalls requested none.
  o["toolCalls"] = m.tool_calls ? m.tool_calls->size() : 0;
  return item(std::move(o));
}

Json reply_item(const Message& m, std::size_t position) {
  Json o = Json::object();
  o["id"] = m.id.empty() ? detail::fill(texts::kReplyItemId, {"msg", std::to_string(position)}) : m.id;
  o["kind"] = "agentMessage";
  o["text"] = m.content;
  o["at"] = m.at;
  return item(std::move(o));
}

// The item of one requested call, with R its result record and S the stored live item.
Json tool_item(const ToolCall& call, const Message* result, Json id, int64_t seq) {
  // The live item is stored on the result record, not on the assistant record, so a call without a
  // result has none.
  const Json* stored = result && result->sampling ? &*result->sampling : nullptr;
  std::string_view outcome = stored ? json::get_str(*stored, "approvalOutcome").value_or("") : "";
  std::string_view content = result ? std::string_view(result->content) : std::string_view();

  Json o = Json::object();
  o["id"] = std::move(id);
  o["kind"] = "toolCall";
  o["callId"] = call.id;
  o["toolName"] = call.name;
  o["toolArgs"] = call.arguments;
  // With an approval outcome the text comes from the live item, even when that is empty. A
  // non-empty outcome can only have come from stored, so the dereference holds.
  o["toolResult"] = outcome.empty() ? content : json::get_str(*stored, "toolResult").value_or("");
  // A call counts as failed when it has an approval outcome, when no result record answers it, or
  // when the result begins with a failure prefix in either language.
  o["toolFailed"] = !outcome.empty() || !result || content.starts_with(texts::kFailurePrefixZh) ||
                    content.starts_with(texts::kFailurePrefixEn);
  o["approvalOutcome"] = outcome;
  o["startedAt"] = member_or_null(stored, "startedAt");
  o["durationMs"] = member_or_null(stored, "durationMs");
  o["content"] = result ? array_of(result->output_content) : Json(nullptr);
  auto title = stored ? json::get_str(*stored, "title") : std::nullopt;
  o["summary"] = title ? std::string(*title) : tool_summary(call);
  o["seq"] = seq;
  // Carried along only for include_evidence, which takes it out again and places the children
  // after this item.
  o["codeChildren"] = member_or_null(stored, "codeChildren");
  // Paths recorded with the result win. Otherwise the output of these two tools is searched for
  // report lines, using the record's content and not the toolResult shown.
  if (result && result->artifacts && !result->artifacts->empty()) {
    o["artifacts"] = *result->artifacts;
  } else if (call.name == "exec" || call.name == "generate_image") {
    o["artifacts"] = artifacts(call.name, content);
  } else {
    o["artifacts"] = Json::array();
  }
  o["sources"] = sources(call.name, content, result ? result->sources : std::nullopt);
  // What the page needs to show the result and the summary in the user's language: the key
  // stored with the live item while the text shown is still that item's, and the summary's.
  const std::string& shown_result = o["toolResult"].get_ref<const std::string&>();
  // The key and arguments describe one particular text. If the live item's toolResult differs from
  // the text shown, or is missing, they are left out so that the page does not translate a
  // different result.
  if (stored && json::get_str(*stored, "toolResult") == std::optional<std::string_view>(shown_result)) {
    for (const char* key : {"toolResultKey", "toolResultArgs"})
      if (const Json* v = json::get(*stored, key)) o[key] = *v;
  }
  // A stored title is shown as it is, so the members for a translated summary are added only when
  // the summary was computed here.
  if (!title)
    if (auto shown = tool_summary_shown(call)) shown->put(o, "summary");
  return item(std::move(o));
}

}  // namespace

// Works on the top level only; nested values are not cleaned.
// {"id":"","kind":"llm","seq":1,"toolCalls":0} becomes {"id":"","kind":"llm","seq":1}. Anything
// but an object passes through unchanged.
Json item(Json object) {
  if (!object.is_object()) return object;
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "id" && it.key() != "kind" && is_empty_value(it.value())) continue;
    out[it.key()] = std::move(it.value());
  }
  return out;
}

std::vector<std::string> artifacts(std::string_view tool_name, std::string_view result_text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view raw : detail::lines_of(result_text)) {
    std::string line(text::trim(raw));
    // Output of exec may carry the report as a quoted JSON string, which has to be unquoted
    // because the pattern is anchored at the start. A line that does not parse stays quoted and so
    // does not match.
    if (tool_name == "exec" && line.starts_with('"')) {
      auto literal = json::parse(line);
      if (literal && literal->is_string()) line = literal->get<std::string>();
    }
    std::smatch match;
    if (!std::regex_search(line, match, image_pattern())) continue;
    // Copied out, since the match refers into line, which ends with this pass.
    std::string path = match[1].str();
    // Keeps the order of first appearance and drops later repeats of a path.
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

std::vector<Json> render_history(const std::vector<Message>& records, std::string_view model) {
  // Results by the call they answer; a later record for the same call wins.
  std::unordered_map<std::string_view, const Message*> results;
  // The keys are views into the records, which must not change while the map is in use. Tool
  // records produce no items of their own; they appear only through the call they answer.
  for (const Message& m : records)
    if (m.role == "tool") results[m.tool_call_id] = &m;

  std::vector<Json> out;
  // seq numbers the model calls and tool calls of a turn together, round only its model calls. An
  // assistant record with two calls followed by another gives seq 1, 2, 3, 4 and rounds 1 and 2,
  // unless stored numbers step in.
  int64_t seq = 0, round = 0;
  for (std::size_t position = 0; position < records.size(); ++position) {
    const Message& m = records[position];
    if (m.role == "user") {
      // Skipped before the counters are reset, so a hidden input does not start a new turn. When
      // Shown is present its flag alone decides and the content is not examined.
      if (m.shown ? m.shown->hidden : is_hidden_input(m.content)) continue;
      out.push_back(user_item(m, position));
      seq = round = 0;
    } else if (m.role == "assistant") {
      ++seq;
      ++round;
      if (m.sampling && m.sampling->is_object()) {
        // The item the live timeline showed; its own numbering wins where it has one.
        Json copy = *m.sampling;
        // A stored 0 counts as no number. Counting goes on from a stored one: with seq 7 here, the
        // first tool call after it gets 8.
        if (auto s = json::as_i64(member_or_null(&copy, "seq")); s && *s != 0) seq = *s;
        if (auto r = json::as_i64(member_or_null(&copy, "round")); r && *r != 0) round = *r;
        copy["seq"] = seq;
        copy["round"] = round;
        // Added without item(), so empty members of the stored item are kept.
        out.push_back(std::move(copy));
      } else {
        out.push_back(model_call_item(m, position, model, seq, round));
      }
      // Content of white space only gives no reply item; other content is shown untrimmed.
      if (!text::trim(m.content).empty()) out.push_back(reply_item(m, position));
      if (!m.tool_calls) continue;
      for (std::size_t j = 0; j < m.tool_calls->size(); ++j) {
        const ToolCall& call = (*m.tool_calls)[j];
        auto found = results.find(call.id);
        const Message* result = found == results.end() ? nullptr : found->second;
        Json id;
        // Reusing the id of the live item keeps the same identity after a reload. If the live item
        // has no id, the empty one is kept.
        if (result && result->sampling) {
          id = std::string(json::get_str(*result->sampling, "id").value_or(""));
        } else {
          // The second call (j = 1) of the record at position 4 gets number 4001. The numbers are
          // distinct as long as no record holds 1000 calls or more.
          id = detail::fill(texts::kToolItemId, {std::to_string(position * 1000 + j)});
        }
        ++seq;
        out.push_back(tool_item(call, result, std::move(id), seq));
      }
    }
  }
  return out;
}

Expected<std::vector<Json>> include_evidence(sqlite::Connection& conn, std::string_view session_id,
                                             std::vector<Json> items) {
  // Prepared once and shared by every lookup below, so only one lookup can be in progress at a
  // time.
  auto st = TRY_MAP(conn.prepare("SELECT body FROM work_state WHERE session_id = ? AND kind = ?"), Error::storage);
  auto evidence = [&](std::string_view prefix, std::string_view key) -> Expected<std::vector<Json>> {
    // Needed at the start as well, because a lookup that finds no row returns without reaching the
    // reset further down.
    st.reset();
    std::string kind = std::string(prefix) + ":" + std::string(key);
    TRY_MAP(st.bind_all(session_id, kind), Error::storage);
    if (!TRY_MAP(st.step(), Error::storage)) return std::vector<Json>();
    std::string body = TRY_MAP(st.get_text(0), Error::storage);
    st.reset();
    auto parsed = json::parse(body);
    // Evidence is optional: no row, text that does not parse and a value that is not an array all
    // give an empty list. Only storage errors fail the call.
    if (!parsed || !parsed->is_array()) return std::vector<Json>();
    return std::vector<Json>(std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  };

  // Children right after their parent.
  std::vector<Json> list;
  list.reserve(items.size());
  bool added = false;
  for (Json& entry : items) {
    std::vector<Json> children;
    // Children stored with the item win over the work_state row, and the member is removed even
    // when it is not an array. An empty list was already dropped by item(), so such an exec item
    // goes on to the lookup.
    if (entry.is_object() && entry.contains("codeChildren")) {
      Json stored = std::move(entry["codeChildren"]);
      entry.erase("codeChildren");
      if (stored.is_array())
        children.assign(std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    } else if (json::get_str(entry, "toolName") == "exec") {
      auto call_id = json::get_str(entry, "callId");
      if (call_id && !call_id->empty()) children = TRY(evidence(texts::kCodeTraceKind, *call_id));
    }
    // Copied before the entry is moved into the list.
    Json parent_id = member_or_null(&entry, "id");
    list.push_back(std::move(entry));
    for (Json& child : children) {
      // A child that is not an object cannot take a parentId and is left out.
      if (!child.is_object()) continue;
      child["parentId"] = parent_id;
      list.push_back(std::move(child));
      added = true;
    }
  }

  // Inserted children bring numbers that do not fit their new place, so every turn is counted
  // afresh: model call, tool call, child tool call, model call become 1, 2, 3, 4. Without children
  // the numbers stay as rendered.
  if (added) {
    int64_t counter = 0;
    for (Json& entry : list) {
      auto kind = json::get_str(entry, "kind");
      if (kind == "userMessage") {
        counter = 0;
      } else if (kind == "llm" || kind == "toolCall") {
        entry["seq"] = ++counter;
      }
    }
  }

  // Each id is anchored after its item and the children that directly follow it.
  std::unordered_set<std::string> seen;
  std::vector<std::vector<std::string>> anchored(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    auto id = json::get_str(list[k], "id");
    if (!id || id->empty()) continue;
    // Every id of the list is entered before any phase is added, so a phase cannot duplicate an
    // item that comes later.
    seen.emplace(*id);
    std::size_t n = 0;
    while (k + 1 + n < list.size() && json::get_str(list[k + 1 + n], "parentId") == *id) ++n;
    // A parent at index 2 with children at 3 and 4 is anchored at 4. Its id is entered there
    // before that of child 4, so its phases come first.
    anchored[k + n].emplace_back(*id);
  }

  std::vector<Json> out;
  out.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    out.push_back(std::move(list[k]));
    // The ids are copies, because the item they came from has just been moved away.
    for (const std::string& id : anchored[k]) {
      for (Json& phase : TRY(evidence(texts::kUiPhaseKind, id))) {
        auto phase_id = json::get_str(phase, "id");
        // A phase without an id, or with one already in use, is skipped. Phases that are added are
        // not searched for phases of their own.
        if (!phase_id || !seen.emplace(*phase_id).second) continue;
        out.push_back(std::move(phase));
      }
    }
  }
  return out;
}

Expected<std::optional<Json>> stored_history(const std::filesystem::path& home, std::string_view session_id) {
  auto opened =
      TRY_MAP(sqlite::open_existing_store(common::stores::kSessions, home / common::stores::kSessionsFile, false),
              Error::storage);
  // No store and, below, no session row both return no value, which differs from a session with an
  // empty history, whose result is an empty array.
  if (!opened) return std::optional<Json>();
  sqlite::Connection& conn = *opened;
  // One snapshot for the session row, its records and its evidence while turns write;
  // the transaction is rolled back on the way out, also after a failure.
  auto snapshot = TRY_MAP(sqlite::Transaction::begin(conn, sqlite::Begin::Deferred), Error::storage);

  std::string config_text, messages_text;
  {
    auto st = TRY_MAP(conn.prepare("SELECT config, messages FROM sessions WHERE id = ?"), Error::storage);
    TRY_MAP(st.bind(1, session_id), Error::storage);
    if (!TRY_MAP(st.step(), Error::storage)) return std::optional<Json>();
    config_text = TRY_MAP(st.get_text(0), Error::storage);
    messages_text = TRY_MAP(st.get_text(1), Error::storage);
  }
  // Only the model name is taken from the config, yet a config that does not parse fails the whole
  // call.
  auto config = json::parse(config_text);
  if (!config) return std::unexpected(Error::json(config.error().message));
  std::vector<Message> records = TRY(read_messages(conn, session_id, messages_text));
  // A round cut off before anything stored it shows what it had streamed.
  if (auto kept = TRY(streamed_answer(conn, session_id))) records.push_back(TRY(decode_message(*kept)));

  // A view into config, which must therefore outlive the rendering; it stays empty when the config
  // names no model.
  std::string_view model;
  if (const Json* settings = json::get(*config, "model")) model = json::get_str(*settings, "model").value_or("");
  std::vector<Json> items = render_history(records, model);
  // Without the table this step is skipped, and any codeChildren then stay inside their items.
  if (TRY(has_table(conn, "work_state"))) items = TRY(include_evidence(conn, session_id, std::move(items)));
  return std::optional<Json>(Json(std::move(items)));
}

}  // namespace tovira_app_server::history
