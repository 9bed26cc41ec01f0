/*
 * Prepares two side requests, a summary of the conversation and a separate review, and decides
 * whether their answers can be used. The summary request starts from a copy of the model's current
 * body, while the review request is built afresh by encode_body. Collectors gather the text deltas
 * of a stream under a size limit. The result functions then need both the finished Round and the
 * collected text, since a cut-off or a tool call can make text that looks complete unusable.
 */
#include "agent_server/chat_model/completions.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/reasoning.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

// Gemini parts carry no type and are known by their member name; the other protocols each name
// their image part in "type".
bool image_part(const Json& part) {
  if (!part.is_object()) return false;
  if (part.contains("inlineData") || part.contains("fileData")) return true;
  auto type = json::get_str(part, "type");
  return type && (*type == "input_image" || *type == "image_url" || *type == "image");
}

}  // namespace

// A delta that does not fit is dropped whole, and everything after it too. With a limit of 10 and
// 8 bytes held, a delta of 3 sets overflow_, and a later delta of 1 is refused as well, so the
// text never has a gap.
void BoundedText::operator()(const StreamDelta& delta) {
  if (delta.kind != StreamDelta::Kind::Text) return;
  if (overflow_ || text_.size() + delta.text.size() > limit_) {
    overflow_ = true;
    return;
  }
  text_.append(delta.text);
}

void VisionText::operator()(const StreamDelta& delta) {
  if (delta.kind != StreamDelta::Kind::Text) return;
  // The comparison keeps the unsigned subtraction from wrapping. Text beyond the limit is cut, not
  // reported as an overflow.
  std::size_t room = text_.size() < kVisionTextLimit ? kVisionTextLimit - text_.size() : 0;
  if (delta.text.size() <= room)
    text_.append(delta.text);
  else
    text_.append(text::take_bytes(delta.text, room));
}

std::expected<Json, ModelError> summary_body(const ChatModel& model, std::optional<std::string_view> excerpt,
                                             uint64_t output_cap) {
  WireProtocol protocol = model.record().protocol();
  Json body = model.body();
  if (!body.is_object()) body = Json::object();
  // Without tools the model has to answer in text; summary_result refuses a round with tool calls.
  body.erase("tools");
  body.erase("tool_choice");
  switch (protocol) {
    case WireProtocol::ChatCompletions: body["max_tokens"] = output_cap; break;
    case WireProtocol::Responses:
      body["max_output_tokens"] = output_cap;
      // The effort stays as it was. An object that held only the summary is removed instead of
      // being sent empty.
      if (auto it = body.find("reasoning"); it != body.end() && it->is_object()) {
        it->erase("summary");
        if (it->empty()) body.erase(it);
      }
      break;
    case WireProtocol::AnthropicMessages:
      body["max_tokens"] = output_cap;
      // Thinking counts against max_tokens, so it could use up the small cap before any summary
      // text is written.
      body.erase("thinking");
      body.erase("output_config");
      break;
    case WireProtocol::Gemini: {
      Json& config = body["generationConfig"];
      if (!config.is_object()) config = Json::object();
      config["maxOutputTokens"] = output_cap;
      config.erase("thinkingConfig");
      break;
    }
  }
  std::string key(list_key(protocol));
  // An excerpt replaces the whole conversation with one user message. compacted_body is used only
  // to get the list in the protocol's own form.
  if (excerpt) {
    std::vector<Message> one;
    one.push_back(Message::text("user", texts::fill(texts::kExcerpt, *excerpt)));
    auto compacted = model.request().compacted_body(std::move(one));
    if (!compacted) return std::unexpected(ModelError::from(compacted.error().message));
    body[key] = std::move((*compacted)[key]);
  }
  Json& list = body[key];
  if (!list.is_array()) list = Json::array();
  std::string parts_key = protocol == WireProtocol::Gemini ? "parts" : "content";
  for (Json& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find(parts_key);
    // Plain string content holds no image parts and stays as it is.
    if (it == item.end() || !it->is_array()) continue;
    Json kept = Json::array();
    for (Json& part : *it)
      if (!image_part(part)) kept.push_back(std::move(part));
    *it = std::move(kept);
  }
  // Added after the image filter and any excerpt, so that the instruction closes the conversation.
  if (is_native(protocol))
    native::merge_parts(protocol, list, "user", native::text_parts(protocol, texts::kHandoff));
  else
    list.push_back(wire_text(protocol, "user", texts::kHandoff));
  return body;
}

std::expected<std::string, ModelError> summary_result(const Round& round, const BoundedText& collected) {
  std::string_view trimmed = text::trim(collected.text());
  // A summary cut off at its output cap would replace the conversation with a fragment.
  if (collected.overflowed() || trimmed.empty() || !round.tool_calls.empty() || !round.ended_normally)
    return std::unexpected(ModelError::from(texts::kNoSummary));
  return std::string(trimmed);
}

// The settings hold just the model name and an output limit, so the temperature and tools of the
// conversation don't reach the review.
std::expected<Json, ModelError> review_body(const ChatModel& model, std::string_view system, std::string_view user) {
  Json settings = Json::object();
  settings["model"] = model.record().model_name();
  settings["maxTokens"] = kReviewMaxTokens;
  auto effort = reasoning::wire_effort(model.record().spec(), "none", false);
  if (!effort) return std::unexpected(ModelError::from(effort.error().message));
  std::vector<Message> messages;
  messages.push_back(Message::text("system", std::string(system)));
  messages.push_back(Message::text("user", std::string(user)));
  // Stays empty when wire_effort yields no value for "none"; encode_body is then given no effort.
  std::optional<std::string_view> wire;
  if (*effort) wire = **effort;
  auto body = encode_body(model.record().protocol(), settings, std::move(messages), wire, model.record().origin());
  if (!body) return std::unexpected(ModelError::from(body.error().message));
  return std::move(*body);
}

// Unlike summary_result, this accepts an empty answer and returns the text untrimmed.
std::expected<std::string, ModelError> review_result(const Round& round, const BoundedText& collected) {
  if (!round.ended_normally || collected.overflowed() || !round.tool_calls.empty())
    return std::unexpected(ModelError::from(texts::kReviewIncomplete));
  return collected.text();
}

}  // namespace tovira_app_server::chat_model
