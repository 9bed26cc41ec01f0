// The request body and its edits between the rounds of a turn.
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The part type belongs to the wire form: Responses names a text part in a message "input_text",
// where Chat Completions uses "text".
std::string_view text_part_type(WireProtocol protocol) {
  return protocol == WireProtocol::Responses ? "input_text" : "text";
}

Json text_part(WireProtocol protocol, std::string_view text) {
  Json part = Json::object();
  part["type"] = text_part_type(protocol);
  part["text"] = text;
  return part;
}

// Chat Completions and Responses leave the wrapping to tool_calls::definition. The other two get a
// new object with three members, where the schema under "parameters" moves to the name that
// protocol expects; any other member of the definition is dropped.
Json tool_entry(WireProtocol protocol, Json definition) {
  // A key the definition lacks is sent as an explicit null, not left out.
  auto member = [&](std::string_view key) {
    const Json* v = json::get(definition, key);
    return v ? *v : Json(nullptr);
  };
  switch (protocol) {
    case WireProtocol::ChatCompletions:
    case WireProtocol::Responses: return tool_calls::definition(protocol, std::move(definition));
    case WireProtocol::AnthropicMessages: {
      Json entry = Json::object();
      entry["name"] = member("name");
      entry["description"] = member("description");
      entry["input_schema"] = member("parameters");
      return entry;
    }
    case WireProtocol::Gemini: {
      Json entry = Json::object();
      entry["name"] = member("name");
      entry["description"] = member("description");
      entry["parametersJsonSchema"] = member("parameters");
      return entry;
    }
  }
  return definition;
}

// One output per call: what the tool gave, or a short error text for a call that has none.
std::vector<std::string> outputs_for(const Round& round, std::span<const std::string> outputs) {
  // The result has one entry per call, in call order, whatever the size of outputs. With three
  // calls and one output, entries 1 and 2 hold the error text; outputs beyond the last call are
  // ignored.
  std::vector<std::string> all;
  all.reserve(round.tool_calls.size());
  for (std::size_t i = 0; i < round.tool_calls.size(); ++i)
    all.push_back(i < outputs.size() ? outputs[i] : std::string(texts::kMissingToolOutput));
  return all;
}

}  // namespace

// Content has two shapes: a plain string without images, or an array with the text part first and
// the images after it. Code that later edits a message, such as append_current_context, has to
// handle both.
Json wire_text(WireProtocol protocol, std::string_view role, std::string_view text,
               std::span<const image::Image> images) {
  Json item = Json::object();
  item["role"] = role;
  if (images.empty()) {
    item["content"] = text;
    return item;
  }
  Json content = Json::array();
  content.push_back(text_part(protocol, text));
  for (const auto& image : images) content.push_back(image.wire(protocol));
  item["content"] = std::move(content);
  return item;
}

namespace {

// Appends one stored message to items in the wire form. The last branch uses std::get, which
// throws for a variant that holds no ToolOutput, so a new kind of message needs a branch of its
// own before it.
void encode_message(Json& items, WireProtocol protocol, const Message& message, const Json& origin) {
  if (const auto* text = std::get_if<TextMessage>(&message.item)) {
    items.push_back(wire_text(protocol, text->role, text->text, text->images));
  } else if (const auto* answer = std::get_if<CallMessage>(&message.item)) {
    // Borrows the stored provider items from the message without copying them, so the message must
    // outlive the append_calls call. The span stays empty for Chat Completions, and for Responses
    // when replayable finds nothing usable for this origin.
    std::span<const Json> replay;
    if (protocol == WireProtocol::Responses)
      if (const Json* stored = tool_calls::replayable(&answer->provider_state, origin))
        replay = std::span<const Json>(&*stored->begin(), stored->size());
    tool_calls::append_calls(items, protocol, answer->text, answer->calls, replay);
  } else {
    const auto& result = std::get<ToolOutput>(message.item);
    items.push_back(tool_calls::output(protocol, result.call_id, result.output));
  }
}

}  // namespace

// Returns false for a native protocol and leaves run untouched. Otherwise the messages are encoded
// and added to what run already holds. The wire item of a tool result is built from its id and
// output alone, so the ids of failed calls are kept beside the items.
bool encode_run(WireProtocol protocol, std::span<const Message> messages, const Json& origin, EncodedRun& run) {
  if (is_native(protocol)) return false;
  Json items = Json::array();
  for (const Message& message : messages) {
    encode_message(items, protocol, message, origin);
    if (const auto* result = std::get_if<ToolOutput>(&message.item); result && result->is_error)
      run.failed_calls.push_back(result->call_id);
  }
  for (Json& item : items) run.append(std::move(item));
  return true;
}

// Builds a complete streaming request body. run_at is an index into messages: with 2, the run
// comes before the third message, and with a value at or past the end it follows the last.
// run_first is written only when a run is given, so the caller must set it beforehand.
Result<Json> encode_body(WireProtocol protocol, const Json& spec, std::vector<Message> messages,
                         std::optional<std::string_view> effort, const Json& origin, const EncodedRun* run,
                         std::size_t run_at, std::size_t* run_first) {
  if (is_native(protocol)) {
    if (run) return std::unexpected(std::string("items in another wire form cannot join this request"));
    return native::encode(protocol, spec, std::move(messages), effort, origin);
  }

  Json items = Json::array();
  // With run_first the run's items are not copied in; only the index where they belong is
  // reported. That index counts wire items, not messages.
  auto place_run = [&] {
    if (run_first)
      *run_first = items.size();
    else
      for (const Json& item : run->items) items.push_back(item);
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (run && i == run_at) place_run();
    encode_message(items, protocol, messages[i], origin);
  }
  // Covers the positions the loop can't reach, including an empty message list. The two conditions
  // exclude each other, so the run is placed exactly once.
  if (run && run_at >= messages.size()) place_run();

  Json body = Json::object();
  const Json* model = json::get(spec, "model");
  body["model"] = model ? *model : Json(nullptr);
  body[std::string(list_key(protocol))] = std::move(items);
  body["stream"] = true;
  // Chat Completions reports token usage in a stream only on request. Responses is told not to
  // store the answer, so later rounds have to carry the conversation themselves.
  if (protocol == WireProtocol::ChatCompletions)
    body["stream_options"] = Json{{"include_usage", true}};
  else
    body["store"] = false;
  // A temperature of 0 is treated like a missing one and left out of the body. The same holds for
  // maxTokens below.
  if (const Json* t = json::get(spec, "temperature"); t && t->is_number()) {
    double v = t->get<double>();
    if (v != 0.0) body["temperature"] = v;
  }
  if (const Json* m = json::get(spec, "maxTokens"))
    if (auto v = json::as_u64(*m); v && *v != 0)
      body[protocol == WireProtocol::ChatCompletions ? "max_tokens" : "max_output_tokens"] = *v;
  if (effort) {
    if (protocol == WireProtocol::Responses)
      body["reasoning"] = Json{{"effort", *effort}};
    else
      body["reasoning_effort"] = *effort;
  }
  return body;
}

// Encodes the definitions once and keeps the JSON, its text and its size estimate together, shared
// as const. An empty list gives null, which extend_tools accepts as no tools.
std::shared_ptr<const PrintedTools> print_tools(WireProtocol protocol, std::vector<Json> definitions) {
  if (definitions.empty()) return nullptr;
  auto printed = std::make_shared<PrintedTools>();
  printed->protocol = protocol;
  // This copy must be taken before the loop below moves the definitions away. extend_tools falls
  // back to it when the printed form does not fit the body.
  printed->definitions = definitions;
  Json list = Json::array();
  for (Json& definition : definitions) list.push_back(tool_entry(protocol, std::move(definition)));
  // Gemini expects the functions inside one tool object, so a list of five tools becomes an array
  // of one element holding five declarations.
  printed->member = protocol == WireProtocol::Gemini ? Json::array({Json{{"functionDeclarations", std::move(list)}}})
                                                     : std::move(list);
  printed->text = json::dump(printed->member);
  printed->estimate = estimate_value(printed->member);
  return printed;
}

void ChatModel::extend_tools(std::shared_ptr<const PrintedTools> printed) {
  if (!printed) {
    extend_tools(std::vector<Json>());
    return;
  }
  // The printed form can only be the whole tools member of a body in the same protocol. If the
  // body already has tools, the definitions are encoded again and appended instead.
  if (printed->protocol != protocol_ || !body_.is_object() || body_.contains("tools")) {
    extend_tools(printed->definitions);
    return;
  }
  early_.reset();  // a request sent ahead no longer carries this body
  printed_tools_.reset();
  tools_pending_ = false;
  if (!tools_enabled_) return;
  // An empty array holds the place in the body. While tools_pending_ is set, the definitions are
  // found in printed_tools_, and tools_text answers from there.
  body_["tools"] = Json::array();
  // Since the request is not stored, reasoning can only be carried into the next round if the
  // service returns it in encrypted form.
  if (protocol_ == WireProtocol::Responses) body_["include"] = Json::array({"reasoning.encrypted_content"});
  printed_tools_ = std::move(printed);
  tools_pending_ = true;
}

void ChatModel::extend_tools(std::vector<Json> definitions) {
  early_.reset();  // a request sent ahead no longer carries this body
  // More definitions join the printed ones, which are put in place first.
  place_tools();
  // The printed text would not cover the definitions added below, so from here on tools_text
  // serialises the body's own member.
  printed_tools_.reset();
  if (!tools_enabled_ || definitions.empty() || !body_.is_object()) return;
  if (!body_.contains("tools")) {
    if (protocol_ == WireProtocol::Gemini)
      body_["tools"] = Json::array({Json{{"functionDeclarations", Json::array()}}});
    else
      body_["tools"] = Json::array();
    if (protocol_ == WireProtocol::Responses) body_["include"] = Json::array({"reasoning.encrypted_content"});
  }
  Json* list = &body_["tools"];
  if (protocol_ == WireProtocol::Gemini) {
    // Brings an empty or malformed member into the Gemini shape first, because the next line
    // indexes element 0.
    if (!list->is_array() || list->empty()) *list = Json::array({Json{{"functionDeclarations", Json::array()}}});
    list = &(*list)[0]["functionDeclarations"];
  }
  if (!list->is_array()) *list = Json::array();
  for (Json& definition : definitions) list->push_back(tool_entry(protocol_, std::move(definition)));
}

// Gives the serialised tools member, or nothing when the body has none. The printed text is
// preferred, which saves a dump and is the only full source while the body holds just the
// placeholder.
std::optional<std::string> ChatModel::tools_text() const {
  if (!body_.is_object()) return std::nullopt;
  if (printed_tools_ && (tools_pending_ || body_.contains("tools"))) return printed_tools_->text;
  if (const Json* tools = json::get(body_, "tools")) return json::dump(*tools);
  return std::nullopt;
}

void ChatModel::replace_tools(std::vector<Json> definitions) {
  std::shared_ptr<Flight> early = early_;
  // Has to be read before the printed state and the body's tools are cleared, as it is compared
  // with the new text at the end. Having no tools both before and after also counts as equal.
  std::optional<std::string> before = tools_text();
  early_.reset();  // a request sent ahead no longer carries this body
  printed_tools_.reset();
  tools_pending_ = false;
  // Without this, extend_tools would find a tools member and take its fallback path, losing the
  // printed text.
  if (body_.is_object()) body_.erase("tools");
  // Printed once: every request of the turn sends the same text.
  extend_tools(print_tools(protocol_, std::move(definitions)));
  // The same tools again (a mount that only reports failures) keep the request sent ahead.
  if (tools_text() == before) early_ = std::move(early);
}

// Continues the conversation with a goal as the next user input. In the non-native forms only the
// visible text of the round is carried over, and an empty text adds no assistant message.
void ChatModel::follow_goal(std::string_view text, const Round& round, std::string_view goal) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (!body_.is_object()) return;
  if (is_native(protocol_)) {
    // No outputs are passed, so each call of the round is answered with the missing-output text
    // and none is left open.
    native::append_round(protocol_, body_, round, outputs_for(round, {}));
    append_current_context(goal);
    return;
  }
  Json& list = conversation();
  if (!list.is_array()) return;
  if (!text.empty()) list.push_back(wire_text(protocol_, "assistant", text));
  list.push_back(wire_text(protocol_, "user", goal));
}

// Outputs are matched to calls by position, not by id. If fewer outputs than calls arrive,
// outputs_for fills the rest, so the loop below can index all for each call.
void ChatModel::follow_tools(std::string_view text, const Round& round, std::span<const std::string> outputs) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (!body_.is_object()) return;
  std::vector<std::string> all = outputs_for(round, outputs);
  if (is_native(protocol_)) {
    native::append_round(protocol_, body_, round, all);
    return;
  }
  Json& list = conversation();
  if (!list.is_array()) return;
  // The calls go in before their outputs, because an output refers by id to a call that must
  // already stand in the conversation.
  tool_calls::append_calls(list, protocol_, text, round.tool_calls, round.output);
  for (std::size_t i = 0; i < round.tool_calls.size(); ++i)
    list.push_back(tool_calls::output(protocol_, round.tool_calls[i].id, all[i]));
}

void ChatModel::append_agent_mail(std::string_view text) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (!body_.is_object()) return;
  // The list is looked up after settle_tail, so the iterator refers to the body as that call
  // leaves it.
  settle_tail();
  auto it = body_.find(std::string(list_key(protocol_)));
  if (it == body_.end() || !it->is_array()) return;
  if (is_native(protocol_))
    native::merge_parts(protocol_, *it, "user", native::text_parts(protocol_, text));
  else
    it->push_back(wire_text(protocol_, "user", text));
}

// Unlike append_agent_mail, this joins a user message at the end of the list where it can. String
// content "a" and text "b" become "a\n\nb"; array content, as in a message with images, gets one
// more text part.
void ChatModel::append_current_context(std::string_view text) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (!body_.is_object()) return;
  settle_tail();
  auto it = body_.find(std::string(list_key(protocol_)));
  if (it == body_.end() || !it->is_array()) return;
  Json& list = *it;
  if (is_native(protocol_)) {
    native::merge_parts(protocol_, list, "user", native::text_parts(protocol_, text));
    return;
  }
  if (!list.empty() && json::get_str(list.back(), "role") == std::optional<std::string_view>("user")) {
    Json& last = list.back();
    auto content = last.find("content");
    if (content != last.end() && content->is_string()) {
      std::string joined = content->get<std::string>();
      joined.append("\n\n").append(text);
      *content = std::move(joined);
      return;
    }
    if (content != last.end() && content->is_array()) {
      content->push_back(text_part(protocol_, text));
      return;
    }
  }
  // The last item is no user message (a tool result, an assistant turn, nothing at all):
  // the notes become a user message of their own rather than being lost.
  list.push_back(wire_text(protocol_, "user", text));
}

void ChatModel::attach_generated_preview(std::string_view base64) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (!accepts_images() || !body_.is_object()) return;
  // The limit applies to the previews of this body together, counted in base64 characters. The new
  // total is stored only after the checks have passed, so a refused image uses up none of it.
  uint64_t total = preview_chars_ + base64.size();
  if (total > image::kMaxDecodedTotal) return;
  auto image = image::read_image(base64);
  if (!image) return;
  if (protocol_ == WireProtocol::Gemini && image->mime == "image/gif") return;
  auto it = body_.find(std::string(list_key(protocol_)));
  if (it == body_.end() || !it->is_array()) return;
  preview_chars_ = total;
  if (is_native(protocol_)) {
    Json parts = native::text_parts(protocol_, texts::kPreviewNote);
    parts.push_back(image->wire(protocol_));
    native::merge_parts(protocol_, *it, "user", std::move(parts));
  } else {
    it->push_back(wire_text(protocol_, "user", texts::kPreviewNote, std::span<const image::Image>(&*image, 1)));
  }
}

// Encodes the messages into a temporary body and takes only its conversation list. Model, tools,
// limits and reasoning come from the current body, which is why no effort is passed. The model
// itself stays unchanged.
Result<Json> ChatModel::compacted_body(std::vector<Message> messages) const {
  Json fresh = TRY(encode_body(protocol_, spec_, std::move(messages), std::nullopt, origin_));
  Json copy = body();
  std::string key(list_key(protocol_));
  copy[key] = std::move(fresh[key]);
  return copy;
}

// The run, the printed tools and the preview total all describe the old body, so they must go with
// it. A leftover pending flag would make tools_text report tools that the new body may not have.
void ChatModel::install_checkpoint(Json body) {
  early_.reset();  // a request sent ahead no longer carries this body
  body_ = std::move(body);
  run_.reset();
  printed_tools_.reset();
  tools_pending_ = false;
  preview_chars_ = 0;
}

void ChatModel::request_reasoning_summary(const Json& mode) {
  early_.reset();  // a request sent ahead no longer carries this body
  if (protocol_ != WireProtocol::Responses || !body_.is_object()) return;
  auto text = json::as_str(mode);
  if (!text || (*text != "detailed" && *text != "concise" && *text != "auto")) return;
  // No summary is requested where no reasoning is expected: the model is marked as unsupported, or
  // the request sets its effort to "none".
  if (const Json* caps = json::get(spec_, "capabilities"))
    if (json::get_str(*caps, "reasoning") == std::optional<std::string_view>("unsupported")) return;
  if (const Json* reasoning = json::get(body_, "reasoning"))
    if (json::get_str(*reasoning, "effort") == std::optional<std::string_view>("none")) return;
  // Only the summary is set; an effort already present in the object is kept.
  Json& reasoning = body_["reasoning"];
  if (!reasoning.is_object()) reasoning = Json::object();
  reasoning["summary"] = *text;
}

// Consumes both the collected calls and the round, so the caller must not use either afterwards.
std::expected<Round, ModelError> finish_chat(tool_calls::ChatCalls calls, Round round, const Json& body) {
  auto finished = std::move(calls).finish(std::move(round), body);
  if (!finished) return std::unexpected(ModelError::from(finished.error().message));
  return std::move(*finished);
}

}  // namespace tovira_app_server::chat_model
