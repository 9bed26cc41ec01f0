#include "agent_server/chat_model/model.hpp"

#include "agent_server/chat_model/chat_model.hpp"

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

using tovira::platform::text::text_count;

bool skipped_key(std::string_view key) {
  static constexpr std::string_view kSkipped[] = {"source",     "fileData",         "image_url",        "signature",
                                                  "inlineData", "thoughtSignature", "encrypted_content"};
  for (auto k : kSkipped)
    if (k == key) return true;
  return false;
}

uint64_t member_estimate(const std::string& key, const Json& member);

}  // namespace

uint64_t estimate_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return text_count(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      uint64_t sum = 0;
      for (const Json& element : value) sum += estimate_value(element) + 4;
      return sum;
    }
    case Json::value_t::object: {
      uint64_t sum = 0;
      for (auto it = value.begin(); it != value.end(); ++it) sum += member_estimate(it.key(), it.value());
      return sum;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return 0;
    default: return 1;
  }
}

namespace {

uint64_t member_estimate(const std::string& key, const Json& member) {
  if (skipped_key(key)) return 0;
  if (member.is_string()) {
    const auto& s = member.get_ref<const std::string&>();
    if (s.size() >= 11 && s.starts_with("data:image/")) return 0;
  }
  return text_count(key) + estimate_value(member);
}

}  // namespace

void EncodedRun::append(Json item) {
  if (!items.empty()) text.push_back(',');
  json::dump_to(text, item);
  estimate += estimate_value(item) + 4;
  items.push_back(std::move(item));
}

Result<AccountReference> AccountReference::read(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().message);
  auto fields = json::Fields::of(*value, "struct AccountReference", {"database", "providerId"});
  if (!fields) return std::unexpected(fields.error().message);
  auto database = fields->string("database");
  if (!database) return std::unexpected(database.error().message);
  auto id = fields->require("providerId");
  if (!id) return std::unexpected(id.error().message);
  auto provider_id = json::as_i64(**id);
  if (!provider_id) return std::unexpected(json::invalid_type(**id, "i64"));
  if (fields->is_array() && value->size() > 2) return std::unexpected(std::string("invalid length"));
  return AccountReference{std::move(*database), *provider_id};
}

ChatModel::ChatModel(ChatModel&&) noexcept = default;
ChatModel& ChatModel::operator=(ChatModel&&) noexcept = default;
ChatModel::~ChatModel() = default;

std::string ChatModel::model_name() const {
  auto name = json::get_str(spec_, "model");
  return name ? std::string(*name) : std::string();
}

bool ChatModel::run_fits() const {
  if (!run_ || !body_.is_object()) return false;
  const Json* list = json::get(body_, list_key(protocol_));
  return list && list->is_array() && list->size() >= run_first_;
}

void ChatModel::place_run() const {
  if (!run_) return;
  if (run_fits()) {
    Json& list = body_[std::string(list_key(protocol_))];
    auto& items = list.get_ref<Json::array_t&>();
    const auto& run = run_->items.get_ref<const Json::array_t&>();
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(run_first_), run.begin(), run.end());
  }
  run_.reset();
}

void ChatModel::place_tools() const {
  if (!tools_pending_) return;
  tools_pending_ = false;
  if (printed_tools_ && body_.is_object()) body_["tools"] = printed_tools_->member;
}

void ChatModel::settle_tail() {
  if (!run_) return;
  const Json* list = json::get(body_, list_key(protocol_));
  if (!list || !list->is_array() || list->size() <= run_first_) place_run();
}

uint64_t ChatModel::estimate() const {
  bool run = run_fits();
  if (!run) place_run();
  if (!body_.is_object()) return estimate_value(body());
  std::string_view key = list_key(protocol_);
  uint64_t sum = 0;
  for (auto it = body_.begin(); it != body_.end(); ++it) {
    const Json& member = it.value();
    if (tools_pending_ && it.key() == "tools") {
      sum += text_count(it.key()) + printed_tools_->estimate;
      continue;
    }
    if (!run || it.key() != key) {
      sum += member_estimate(it.key(), member);
      continue;
    }
    // The list's own estimate, with the run's sum where its items belong.
    sum += text_count(key) + run_->estimate;
    for (const Json& item : member) sum += estimate_value(item) + 4;
  }
  return sum;
}

std::string ChatModel::body_text(const Json& body) const {
  if (&body != &body_) return json::dump(body);
  bool run = run_fits();
  const PrintedTools* tools =
      printed_tools_ && body_.is_object() && body_.contains("tools") ? printed_tools_.get() : nullptr;
  if (!run && !tools) return json::dump(body);
  std::string_view key = list_key(protocol_);
  std::string out;
  out.reserve((run ? run_->text.size() : 0) + (tools ? tools->text.size() : 0) + 4096);
  out.push_back('{');
  bool first_member = true;
  for (auto it = body_.begin(); it != body_.end(); ++it) {
    if (!first_member) out.push_back(',');
    first_member = false;
    json::append_quoted(out, it.key());
    out.push_back(':');
    const Json& member = it.value();
    if (tools && it.key() == "tools") {
      out += tools->text;
      continue;
    }
    if (!run || it.key() != key) {
      json::dump_to(out, member);
      continue;
    }
    // The same bytes as printing the list with the run's items in place.
    out.push_back('[');
    bool any = false;
    auto next = [&] {
      if (any) out.push_back(',');
      any = true;
    };
    for (std::size_t i = 0; i <= member.size(); ++i) {
      if (i == run_first_) {
        next();
        out += run_->text;
      }
      if (i == member.size()) break;
      next();
      json::dump_to(out, member[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::optional<Json> ChatModel::state(const Round& round) const {
  if (round.tool_calls.empty() || round.output.empty()) return std::nullopt;
  Json state = origin_;
  Json output = Json::array();
  for (const Json& item : round.output) output.push_back(item);
  state["output"] = std::move(output);
  return state;
}

ChatModel ChatModel::command_review_client() const {
  ChatModel copy;
  copy.vision_supported_ = false;
  copy.preview_chars_ = 0;
  copy.endpoint_ = endpoint_;
  copy.key_ = key_;
  copy.account_ = account_;
  copy.body_ = nullptr;
  copy.origin_ = origin_;
  copy.spec_ = spec_;
  copy.transport_ = transport_;
  copy.blocking_ = blocking_;
  copy.uses_adc_ = uses_adc_;
  copy.tools_enabled_ = false;
  copy.protocol_ = protocol_;
  copy.send_stream_options_ = send_stream_options_;
  return copy;
}

Json& ChatModel::conversation() { return body_[std::string(list_key(protocol_))]; }

std::string_view wire_name(WireProtocol protocol) {
  switch (protocol) {
    case WireProtocol::ChatCompletions: return "chat-completions";
    case WireProtocol::Responses: return "responses";
    case WireProtocol::AnthropicMessages: return "anthropic-messages";
    case WireProtocol::Gemini: return "gemini";
  }
  return "chat-completions";
}

std::optional<WireProtocol> protocol_named(std::string_view name) {
  for (auto p :
       {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::AnthropicMessages, WireProtocol::Gemini})
    if (wire_name(p) == name) return p;
  return std::nullopt;
}

std::string_view list_key(WireProtocol protocol) {
  switch (protocol) {
    case WireProtocol::Responses: return "input";
    case WireProtocol::Gemini: return "contents";
    default: return "messages";
  }
}

}  // namespace tovira_app_server::chat_model
