#include <unordered_map>

#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/texts.hpp"

namespace tovira_app_server::chat_model::native {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::string_view parts_key(WireProtocol protocol) {
  return protocol == WireProtocol::AnthropicMessages ? "content" : "parts";
}

bool gemini_made_id(std::string_view id) { return id.starts_with(kGeminiCallPrefix); }

std::optional<double> temperature_of(const Json& spec) {
  const Json* t = json::get(spec, "temperature");
  if (!t || !t->is_number()) return std::nullopt;
  double v = t->get<double>();
  if (v == 0.0) return std::nullopt;
  return v;
}

std::optional<uint64_t> max_tokens_of(const Json& spec) {
  const Json* m = json::get(spec, "maxTokens");
  if (!m) return std::nullopt;
  auto v = json::as_u64(*m);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

Json text_parts(WireProtocol protocol, std::string_view text) {
  Json parts = Json::array();
  if (text.empty()) return parts;
  Json part = Json::object();
  if (protocol == WireProtocol::AnthropicMessages) part["type"] = "text";
  part["text"] = text;
  parts.push_back(std::move(part));
  return parts;
}

void merge_parts(WireProtocol protocol, Json& list, std::string_view role, Json parts) {
  if (!parts.is_array() || parts.empty() || !list.is_array()) return;
  if (protocol != WireProtocol::AnthropicMessages && role == "assistant") role = "model";
  std::string_view key = parts_key(protocol);
  if (!list.empty()) {
    Json& last = list.back();
    if (json::get_str(last, "role") == std::optional<std::string_view>(role)) {
      Json* existing = last.is_object() && last.contains(key) ? &last[std::string(key)] : nullptr;
      if (existing && existing->is_array()) {
        for (Json& part : parts) existing->push_back(std::move(part));
        return;
      }
    }
  }
  Json entry = Json::object();
  entry["role"] = role;
  entry[std::string(key)] = std::move(parts);
  list.push_back(std::move(entry));
}

Json result_part(WireProtocol protocol, std::string_view call_id, std::string_view name, std::string_view output,
                 bool is_error) {
  Json part = Json::object();
  if (protocol == WireProtocol::AnthropicMessages) {
    part["type"] = "tool_result";
    part["tool_use_id"] = call_id;
    part["content"] = output;
    part["is_error"] = is_error;
    return part;
  }
  Json response = Json::object();
  response[is_error ? "error" : "result"] = output;
  Json inner = Json::object();
  inner["name"] = name;
  inner["response"] = std::move(response);
  if (!gemini_made_id(call_id)) inner["id"] = call_id;
  part["functionResponse"] = std::move(inner);
  return part;
}

Json call_part(WireProtocol protocol, const ToolCall& call, Json arguments) {
  Json part = Json::object();
  if (protocol == WireProtocol::AnthropicMessages) {
    part["type"] = "tool_use";
    part["id"] = call.id;
    part["name"] = call.name;
    part["input"] = std::move(arguments);
    return part;
  }
  Json inner = Json::object();
  inner["name"] = call.name;
  inner["args"] = std::move(arguments);
  if (!gemini_made_id(call.id)) inner["id"] = call.id;
  part["functionCall"] = std::move(inner);
  return part;
}

Result<Json> encode(WireProtocol protocol, const Json& spec, std::vector<Message> conversation,
                    std::optional<std::string_view> effort, const Json& origin) {
  if (protocol != WireProtocol::AnthropicMessages) protocol = WireProtocol::Gemini;
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };

  Json system = Json::array();
  Json list = Json::array();
  std::unordered_map<std::string, std::string> pending;

  for (Message& message : conversation) {
    if (auto* text = std::get_if<TextMessage>(&message.item)) {
      if (!pending.empty()) return fail(texts::kMissingToolResult);
      Json parts = text_parts(protocol, text->text);
      for (const auto& image : text->images) parts.push_back(image.wire(protocol));
      if (text->role == "system") {
        for (Json& part : parts) system.push_back(std::move(part));
      } else {
        merge_parts(protocol, list, text->role, std::move(parts));
      }
    } else if (auto* answer = std::get_if<CallMessage>(&message.item)) {
      if (!pending.empty()) return fail(texts::kMissingToolResult);
      if (auto ok = tool_calls::validate(answer->calls); !ok) return std::unexpected(ok.error());
      Json parts;
      if (const Json* replay = tool_calls::replayable(&answer->provider_state, origin)) {
        parts = *replay;
      } else {
        parts = text_parts(protocol, answer->text);
        for (const auto& call : answer->calls) {
          auto arguments = json::parse(call.arguments);
          if (!arguments || !arguments->is_object()) return fail(texts::kHistoryArguments);
          parts.push_back(call_part(protocol, call, std::move(*arguments)));
        }
      }
      for (const auto& call : answer->calls) pending.emplace(call.id, call.name);
      merge_parts(protocol, list, "assistant", std::move(parts));
    } else {
      auto& result = std::get<ToolOutput>(message.item);
      auto it = pending.find(result.call_id);
      if (it == pending.end()) return fail(texts::kOrphanToolResult);
      std::string name = std::move(it->second);
      pending.erase(it);
      merge_parts(protocol, list, "user",
                  Json::array({result_part(protocol, result.call_id, name, result.output, result.is_error)}));
    }
  }

  auto temperature = temperature_of(spec);
  auto max_tokens = max_tokens_of(spec);
  Json body = Json::object();
  if (protocol == WireProtocol::AnthropicMessages) {
    const Json* model = json::get(spec, "model");
    body["model"] = model ? *model : Json(nullptr);
    body["messages"] = std::move(list);
    body["stream"] = true;
    body["max_tokens"] = max_tokens ? *max_tokens : uint64_t{8192};
    if (!system.empty()) body["system"] = std::move(system);
    if (temperature) body["temperature"] = *temperature;
    if (effort) {
      if (*effort == "none") {
        body["thinking"] = Json{{"type", "disabled"}};
      } else {
        body["thinking"] = Json{{"type", "adaptive"}};
        body["output_config"] = Json{{"effort", *effort}};
      }
    }
    return body;
  }
  body["contents"] = std::move(list);
  if (!system.empty()) body["systemInstruction"] = Json{{"parts", std::move(system)}};
  Json config = Json::object();
  if (temperature) config["temperature"] = *temperature;
  if (max_tokens) config["maxOutputTokens"] = *max_tokens;
  if (effort) {
    if (*effort == "none")
      config["thinkingConfig"] = Json{{"thinkingBudget", 0}};
    else
      config["thinkingConfig"] = Json{{"thinkingLevel", ascii_upper(*effort)}};
  }
  if (!config.empty()) body["generationConfig"] = std::move(config);
  return body;
}

void append_round(WireProtocol protocol, Json& body, const Round& round, std::span<const std::string> outputs) {
  std::string key(list_key(protocol));
  if (!body.is_object() || !body.contains(key)) return;
  Json& list = body[key];
  Json assistant = Json::array();
  for (const Json& item : round.output) assistant.push_back(item);
  merge_parts(protocol, list, "assistant", std::move(assistant));
  Json results = Json::array();
  std::size_t pairs = std::min(round.tool_calls.size(), outputs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& call = round.tool_calls[i];
    bool is_error = outputs[i].starts_with(texts::kToolErrorPrefix);
    results.push_back(result_part(protocol, call.id, call.name, outputs[i], is_error));
  }
  merge_parts(protocol, list, "user", std::move(results));
}

}  // namespace tovira_app_server::chat_model::native
