#include "agent_server/chat_model/tool_calls.hpp"

#include <unordered_set>

#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model::tool_calls {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> incomplete() { return std::unexpected(std::string(texts::kBadToolCalls)); }

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* v = json::get(object, key);
  return v ? *v : kNull;
}

int64_t provider_id(const Json& object) {
  const Json* v = json::get(object, "providerId");
  if (!v) return 0;
  return json::as_i64(*v).value_or(0);
}

}  // namespace

Result<ToolCall> ToolCall::response(const Json& item) {
  auto id = json::get_str(item, "call_id");
  auto name = json::get_str(item, "name");
  auto arguments = json::get_str(item, "arguments");
  if (!id || !name || !arguments) return incomplete();
  return ToolCall{std::string(*id), std::string(*name), std::string(*arguments)};
}

Json ToolCall::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["arguments"] = arguments;
  return out;
}

Json to_json(std::span<const ToolCall> calls) {
  Json out = Json::array();
  for (const auto& call : calls) out.push_back(call.to_json());
  return out;
}

Result<std::vector<ToolCall>> read_list(const Json& list) {
  if (!list.is_array()) return std::unexpected(json::invalid_type(list, "a sequence"));
  std::vector<ToolCall> out;
  out.reserve(list.size());
  for (const Json& element : list) {
    auto fields = json::Fields::of(element, "struct ToolCall", {"id", "name", "arguments"});
    if (!fields) return std::unexpected(fields.error().message);
    auto id = fields->string("id");
    if (!id) return std::unexpected(id.error().message);
    auto name = fields->string("name");
    if (!name) return std::unexpected(name.error().message);
    auto arguments = fields->string("arguments");
    if (!arguments) return std::unexpected(arguments.error().message);
    out.push_back(ToolCall{std::move(*id), std::move(*name), std::move(*arguments)});
  }
  return out;
}

Result<void> validate(std::span<const ToolCall> calls) {
  if (calls.size() > kMaxCalls) return incomplete();
  std::unordered_set<std::string_view> ids;
  for (const auto& call : calls) {
    if (call.id.empty() || call.id.size() > kMaxId) return incomplete();
    if (call.name.empty() || call.name.size() > kMaxName) return incomplete();
    if (call.arguments.size() > kMaxArguments) return incomplete();
    if (!ids.insert(call.id).second) return incomplete();
  }
  return {};
}

Json definition(WireProtocol protocol, Json d) {
  if (protocol == WireProtocol::Responses) {
    if (!d.is_object()) d = Json::object();
    d["type"] = "function";
    d["strict"] = false;
    return d;
  }
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(d);
  return out;
}

void append_calls(Json& items, WireProtocol protocol, std::string_view text, std::span<const ToolCall> calls,
                  std::span<const Json> replay) {
  if (!items.is_array()) return;
  if (protocol == WireProtocol::Responses) {
    if (!replay.empty()) {
      for (const Json& item : replay) items.push_back(item);
      return;
    }
    if (!text.empty()) {
      Json message = Json::object();
      message["role"] = "assistant";
      message["content"] = text;
      items.push_back(std::move(message));
    }
    for (const auto& call : calls) {
      Json item = Json::object();
      item["type"] = "function_call";
      item["call_id"] = call.id;
      item["name"] = call.name;
      item["arguments"] = call.arguments;
      items.push_back(std::move(item));
    }
    return;
  }
  Json message = Json::object();
  message["role"] = "assistant";
  if (calls.empty()) {
    message["content"] = text;
  } else {
    message["content"] = text.empty() ? Json(nullptr) : Json(text);
    Json list = Json::array();
    for (const auto& call : calls) {
      Json function = Json::object();
      function["name"] = call.name;
      function["arguments"] = call.arguments;
      Json entry = Json::object();
      entry["id"] = call.id;
      entry["type"] = "function";
      entry["function"] = std::move(function);
      list.push_back(std::move(entry));
    }
    message["tool_calls"] = std::move(list);
  }
  items.push_back(std::move(message));
}

Json output(WireProtocol protocol, std::string_view call_id, std::string_view text) {
  Json item = Json::object();
  if (protocol == WireProtocol::Responses) {
    item["type"] = "function_call_output";
    item["call_id"] = call_id;
    item["output"] = text;
  } else {
    item["role"] = "tool";
    item["tool_call_id"] = call_id;
    item["content"] = text;
  }
  return item;
}

const Json* replayable(const Json* state, const Json& route) {
  if (!state || !state->is_object()) return nullptr;
  if (provider_id(*state) != provider_id(route)) return nullptr;
  for (auto key : {"protocol", "baseUrl", "model"})
    if (member_or_null(*state, key) != member_or_null(route, key)) return nullptr;
  const Json* items = json::get(*state, "output");
  if (!items || !items->is_array() || items->empty()) return nullptr;
  return items;
}

bool offers_tools(const Json& body) {
  const Json* tools = json::get(body, "tools");
  return tools && !tools->is_null();
}

Result<bool> ChatCalls::apply(const Json& event, DeltaSink& sink) {
  const Json* choices = json::get(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return false;
  const Json& choice = (*choices)[0];
  const Json* delta = json::get(choice, "delta");

  if (const Json* fragments = delta ? json::get(*delta, "tool_calls") : nullptr; fragments && fragments->is_array()) {
    for (const Json& fragment : *fragments) {
      const Json* index_value = json::get(fragment, "index");
      auto index = index_value ? json::as_u64(*index_value) : std::nullopt;
      if (!index || *index >= kMaxCalls) return incomplete();
      if (const Json* type = json::get(fragment, "type"); type && type->is_string() && *type != "function")
        return incomplete();
      ToolCall& call = calls_[*index];
      if (auto id = json::get_str(fragment, "id")) {
        if (call.id.empty())
          call.id = *id;
        else if (call.id != *id)
          return incomplete();
      }
      if (const Json* function = json::get(fragment, "function")) {
        if (auto name = json::get_str(*function, "name")) call.name.append(*name);
        if (auto arguments = json::get_str(*function, "arguments")) call.arguments.append(*arguments);
      }
      if (call.id.size() > kMaxId || call.name.size() > kMaxName || call.arguments.size() > kMaxArguments)
        return incomplete();
    }
  }
  if (delta) {
    if (auto content = json::get_str(*delta, "content"); content && !content->empty()) sink.text(*content);
    // Reasoning text, as the providers that stream it name it; never shown, but counted.
    for (std::string_view key : {"reasoning_content", "reasoning"})
      if (auto reasoning = json::get_str(*delta, key)) sink.hidden(*reasoning);
  }

  if (auto reason = json::get_str(choice, "finish_reason")) {
    stop_finish_ = *reason == "stop";
    if (*reason == "tool_calls") tool_calls_finish_ = true;
    return true;
  }
  return false;
}

Result<Round> ChatCalls::finish(Round round, const Json& body) && {
  bool has_calls = !calls_.empty();
  if (tool_calls_finish_ != has_calls) {
    // A provider that ends a tool-calling answer with "stop" still asked for the calls;
    // they are taken when the request offered tools.
    bool stop_with_calls = has_calls && stop_finish_ && offers_tools(body);
    if (!stop_with_calls) return incomplete();
  }
  if (has_calls) {
    round.tool_calls.clear();
    for (auto& [_, call] : calls_) round.tool_calls.push_back(std::move(call));
    if (auto ok = validate(round.tool_calls); !ok) return std::unexpected(ok.error());
  }
  round.ended_normally = stop_finish_;
  if (!round.tool_calls.empty() && !offers_tools(body)) return std::unexpected(std::string(texts::kToolsNotOffered));
  round.output.clear();
  return round;
}

}  // namespace tovira_app_server::chat_model::tool_calls
