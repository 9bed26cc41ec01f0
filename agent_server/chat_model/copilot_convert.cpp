/*
 * Translates a chat transcript and its tool definitions into the records the agent takes. history
 * walks the messages in order, has content_of split each into text and images, and appends the
 * events its role calls for, while system texts are gathered apart into one string. A call id ties
 * the events of one tool call together across messages. The first part that cannot be translated
 * refuses the whole conversion, so no partial result reaches the caller.
 */
#include "agent_server/chat_model/copilot_convert.hpp"

#include <array>
#include <string_view>

#include "agent_server/chat_model/texts.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::chat_model::copilot {

namespace json = tovira::platform::json;

namespace {

ModelError refuse(const char* message) { return ModelError::from(message); }

// A missing key becomes an explicit null, so the field is still present in the record.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = json::get(object, key);
  return found ? *found : Json(nullptr);
}

// The text parts of one message joined together, and its images as finished attachments. Only a
// user message can have images.
struct Content {
  std::string text;
  std::vector<Json> images;
};

// An inline image: a Base64 data URL of one of the four formats the agent takes.
std::expected<Json, ModelError> attachment(const Json& part) {
  const Json* image = json::get(part, "image_url");
  auto url = image ? json::get_str(*image, "url") : std::nullopt;
  if (!url || url->size() < 5 || !url->starts_with("data:")) return std::unexpected(refuse(texts::kCopilotImage));
  constexpr std::string_view kMarker = ";base64,";
  auto marker = url->find(kMarker);
  if (marker == std::string_view::npos) return std::unexpected(refuse(texts::kCopilotImage));
  // For "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5,
  // "image/png", and the data starts at 22. The marker cannot lie before 5, because "data:" has no
  // semicolon. The type must match exactly: "image/PNG" or a type with further parameters is
  // refused.
  std::string_view mime = url->substr(5, marker - 5);
  constexpr std::array<std::string_view, 4> kTypes = {"image/png", "image/gif", "image/jpeg", "image/webp"};
  bool known = false;
  for (auto t : kTypes) known = known || mime == t;
  if (!known) return std::unexpected(refuse(texts::kCopilotImage));
  Json out = Json::object();
  out["type"] = "blob";
  out["mimeType"] = mime;
  out["data"] = url->substr(marker + kMarker.size());
  out["displayName"] = "image";
  return out;
}

std::expected<Content, ModelError> content_of(const Json& message) {
  Content out;
  const Json* content = json::get(message, "content");
  // Missing content, null, or anything else that is neither a string nor an array gives empty text
  // without an error, so an assistant message that only calls tools passes.
  if (!content) return out;
  if (content->is_string()) {
    out.text = content->get<std::string>();
    return out;
  }
  if (!content->is_array()) return out;
  bool user = json::get_str(message, "role") == std::optional<std::string_view>("user");
  for (const Json& part : *content) {
    auto type = json::get_str(part, "type");
    if (!type) return std::unexpected(refuse(texts::kCopilotContent));
    if (*type == "text") {
      // Parts are joined without a separator: "a" and "b" become "ab". A text part without a
      // string adds nothing.
      if (auto text = json::get_str(part, "text")) out.text += *text;
    } else if (*type == "image_url") {
      // Only the user event built in history has a place for attachments, so an image under
      // another role is refused instead of being lost.
      if (!user) return std::unexpected(refuse(texts::kCopilotContent));
      auto image = attachment(part);
      if (!image) return std::unexpected(std::move(image).error());
      out.images.push_back(std::move(*image));
    } else {
      return std::unexpected(refuse(texts::kCopilotContent));
    }
  }
  return out;
}

Json event(std::string_view type, Json data) {
  Json out = Json::object();
  out["type"] = type;
  out["data"] = std::move(data);
  return out;
}

}  // namespace

std::expected<History, ModelError> history(const Json& messages, const std::set<std::string>& failed_calls) {
  if (!messages.is_array()) return std::unexpected(refuse(texts::kCopilotHistory));
  History out;
  std::vector<std::string> system;
  for (const Json& message : messages) {
    // Content is converted before the role is looked at, so a message with both wrong reports the
    // content error.
    auto content = content_of(message);
    if (!content) return std::unexpected(std::move(content).error());
    auto role = json::get_str(message, "role");
    if (!role) return std::unexpected(refuse(texts::kCopilotRole));
    if (*role == "system" || *role == "developer") {
      // System and developer texts leave the event sequence; their place among the other messages
      // is not kept, only their order among themselves.
      system.push_back(std::move(content->text));
    } else if (*role == "user") {
      Json data = Json::object();
      data["content"] = std::move(content->text);
      data["attachments"] = Json::array();
      for (auto& image : content->images) data["attachments"].push_back(std::move(image));
      out.events.push_back(event("user.message", std::move(data)));
    } else if (*role == "tool") {
      Json data = Json::object();
      data["toolCallId"] = member_or_null(message, "tool_call_id");
      auto call = json::get_str(message, "tool_call_id");
      // The message itself does not say whether the call failed, so the caller's set decides. With
      // "c1" in failed_calls, the result for "c1" gets success false; a result without an id
      // counts as a success.
      data["success"] = !(call && failed_calls.contains(std::string(*call)));
      Json result = Json::object();
      result["content"] = std::move(content->text);
      data["result"] = std::move(result);
      out.events.push_back(event("tool.execution_complete", std::move(data)));
    } else if (*role == "assistant") {
      Json requests = Json::array();
      if (const Json* calls = json::get(message, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) {
          const Json* function = json::get(call, "function");
          auto arguments_text = function ? json::get_str(*function, "arguments") : std::nullopt;
          // A call without an arguments string is read as having the empty object. Text that does
          // not parse as JSON refuses the whole history.
          auto arguments = json::parse(arguments_text ? *arguments_text : std::string_view("{}"));
          if (!arguments) return std::unexpected(refuse(texts::kCopilotArguments));
          Json request = Json::object();
          request["toolCallId"] = member_or_null(call, "id");
          request["name"] = function ? member_or_null(*function, "name") : Json(nullptr);
          request["arguments"] = std::move(*arguments);
          requests.push_back(std::move(request));
        }
      }
      Json data = Json::object();
      // The id is made afresh on each conversion, so converting the same messages twice gives
      // different events.
      data["messageId"] = tovira::platform::crypto::uuid_v4_hyphenated();
      data["content"] = std::move(content->text);
      // Copied, not moved, because the loop below still reads requests.
      data["toolRequests"] = requests;
      out.events.push_back(event("assistant.message", std::move(data)));
      // Each call is announced in the message and then started by an event of its own. An
      // assistant message with calls c1 and c2 followed by two tool messages gives one
      // assistant.message, two starts and two completions.
      for (const Json& request : requests) {
        Json start = Json::object();
        start["toolCallId"] = request["toolCallId"];
        start["toolName"] = request["name"];
        start["arguments"] = request["arguments"];
        out.events.push_back(event("tool.execution_start", std::move(start)));
      }
    } else {
      return std::unexpected(refuse(texts::kCopilotRole));
    }
  }
  for (std::size_t i = 0; i < system.size(); ++i) {
    // The separator goes before every text but the first: "A" and "B" become "A", a blank line,
    // "B". An empty text still gets its separator.
    if (i) out.system += "\n\n";
    out.system += system[i];
  }
  return out;
}

std::expected<std::vector<Json>, ModelError> copilot_tools(const Json& tools) {
  std::vector<Json> out;
  // Tools that are not an array, null for example, mean no tools and no error.
  if (!tools.is_array()) return out;
  for (const Json& definition : tools) {
    const Json* function = json::get(definition, "function");
    Json empty = Json(nullptr);
    const Json& f = function ? *function : empty;
    auto name = json::get_str(f, "name");
    auto description = json::get_str(f, "description");
    const Json* parameters = json::get(f, "parameters");
    // A name, a description and an object of parameters are all required; one tool lacking any of
    // them refuses the whole list.
    if (!name || !description || !parameters || !parameters->is_object())
      return std::unexpected(refuse(texts::kCopilotTool));
    Json record = Json::object();
    record["name"] = *name;
    record["description"] = *description;
    record["parameters"] = *parameters;
    record["defer"] = "never";
    record["overridesBuiltInTool"] = true;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace tovira_app_server::chat_model::copilot
