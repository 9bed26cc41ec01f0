#include "agent_server/turn/sampling.hpp"

#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::turn {

namespace json = tovira::platform::json;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

void Totals::add(int64_t in, int64_t out, int64_t all) {
  input = saturating_add(input, in);
  output = saturating_add(output, out);
  total = saturating_add(total, all);
}

void Totals::add(const chat_model::TokenUsage& usage) {
  int64_t in = usage.input().value_or(0);
  int64_t out = usage.output().value_or(0);
  add(in, out, usage.total().value_or(saturating_add(in, out)));
}

std::optional<chat_model::Tokens> reported(const chat_model::TokenUsage& usage) { return usage.settle(); }

std::optional<int64_t> goal_tokens(const chat_model::TokenUsage& usage) { return usage.complete(); }

namespace {

// An empty object with room for `n` members: a notification is built once per streamed
// delta, and growing its members one by one is most of what building it costs.
Json object_of(std::size_t n) {
  Json value = Json::object();
  value.get_ref<Json::object_t&>().reserve(n);
  return value;
}

}  // namespace

void Emitter::emit(std::string_view method, Json params) const {
  if (params.is_object()) params.get_ref<Json::object_t&>().reserve(params.size() + 2);
  params["sessionId"] = session_id_;
  params["turnId"] = turn_id_;
  Json frame = object_of(3);
  frame["jsonrpc"] = "2.0";
  frame["method"] = method;
  frame["params"] = std::move(params);
  if (sink_) sink_(std::move(frame));
}

void Emitter::delta(std::string_view item_id, std::string_view piece) const {
  if (!deltas_) {
    Json params = object_of(4);
    params["itemId"] = item_id;
    params["delta"] = piece;
    emit("item/delta", std::move(params));
    return;
  }
  // One buffer per thread, reused: a delta allocates nothing once it has grown.
  thread_local std::string printed;
  timeline::print_delta(printed, item_id, piece, delta_tail_);
  deltas_(timeline::Delta{session_id_, turn_id_, item_id, piece, printed});
  // A rare huge piece does not keep its buffer for the thread's life.
  if (printed.capacity() > 65536) std::string().swap(printed);
}

void Emitter::item(std::string_view method, Json item) const {
  Json params = object_of(3);
  params["item"] = std::move(item);
  emit(method, std::move(params));
}

Json user_message_item(const Json& record, const std::vector<history::thread::Reference>& references) {
  auto copy = [&](const char* key) {
    const Json* v = json::get(record, key);
    return v ? *v : Json();
  };
  Json item = Json::object();
  item["id"] = copy("ID");
  item["kind"] = "userMessage";
  Json text;
  const Json* shown = json::get(record, "Shown");
  if (auto t = shown ? json::get_str(*shown, "Text") : std::nullopt)
    text = *t;
  else if (auto c = json::get_str(record, "Content"))
    text = *c;
  item["text"] = std::move(text);
  item["requestId"] = copy("RequestID");
  item["at"] = copy("At");
  if (const Json* images = json::get(record, "Images")) item["images"] = *images;
  if (!references.empty()) item["references"] = history::thread::record_references(references);
  return item;
}

std::string fresh_id(std::string_view prefix) {
  return std::string(prefix) + tovira::platform::crypto::uuid_v4_simple();
}

int64_t wall_ms() { return tovira::platform::time::system_clock().now_ms(); }

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

SamplingAttempt SamplingAttempt::start(std::string_view model, uint64_t seq, uint64_t round, const Emitter& emitter) {
  SamplingAttempt a;
  a.start_ms = wall_ms();
  a.detail = Json::object();
  a.detail["id"] = fresh_id("llm_");
  a.detail["kind"] = "llm";
  a.detail["model"] = model;
  a.detail["summary"] = model;
  a.detail["seq"] = seq;
  a.detail["round"] = round;
  a.detail["startedAt"] = a.start_ms;
  emitter.item("item/started", a.detail);
  a.message_id = fresh_id("msg_");
  a.started = std::chrono::steady_clock::now();
  return a;
}

void SamplingAttempt::on_delta(const chat_model::StreamDelta& delta, uint64_t& reply_bytes, const Emitter& emitter) {
  using Kind = chat_model::StreamDelta::Kind;
  uint64_t n = delta.text.size();
  // Every byte the model streams counts against the turn's reply bound, reasoning as answer
  // text: reasoning that never ends would otherwise hold the attempt open with nothing kept.
  if (reply_bytes + n > kMaxReplyBytes) {
    oversize = true;
    return;
  }
  if (oversize) return;
  if (delta.kind == Kind::Hidden) {
    reply_bytes += n;
    return;
  }
  if (delta.kind == Kind::Reasoning) {
    reply_bytes += n;
    std::size_t room = kMaxReasoningBytes - std::min(reasoning.size(), kMaxReasoningBytes);
    std::string_view kept =
        delta.text.size() > room ? tovira::platform::text::take_bytes(delta.text, room) : delta.text;
    if (kept.empty()) return;
    reasoning.append(kept);
    const Json* id = tovira::platform::json::get(detail, "id");
    if (id && id->is_string()) {
      emitter.delta(id->get_ref<const std::string&>(), kept);
    } else {
      Json params = object_of(4);
      params["itemId"] = id ? *id : Json();
      params["delta"] = kept;
      emitter.emit("item/delta", std::move(params));
    }
    return;
  }
  if (text.empty()) {
    Json item = Json::object();
    item["id"] = message_id;
    item["kind"] = "agentMessage";
    item["at"] = start_ms;
    emitter.item("item/started", std::move(item));
  }
  reply_bytes += n;
  text.append(delta.text);
  emitter.delta(message_id, delta.text);
}

void SamplingAttempt::complete(bool failed, const Emitter& emitter) {
  if (completed) return;
  completed = true;
  detail["durationMs"] = duration_ms;
  if (!reasoning.empty()) {
    detail["text"] = reasoning;
    detail["reasoningSummary"] = true;
  }
  if (auto tokens = reported(usage)) detail["usage"] = tokens->to_json();
  if (failed) detail["toolFailed"] = true;
  emitter.item("item/completed", detail);
  if (!text.empty()) {
    Json item = Json::object();
    item["id"] = message_id;
    item["kind"] = "agentMessage";
    item["text"] = text;
    item["at"] = start_ms;
    emitter.item("item/completed", std::move(item));
  }
}

usage::Event SamplingAttempt::accounting(std::string_view model, bool failed) const {
  int64_t in = usage.input().value_or(0);
  int64_t out = usage.output().value_or(0);
  usage::ModelUse use{in, out, usage.total().value_or(saturating_add(in, out)), std::string(model)};
  return usage::Event{use, "", start_ms, duration_ms, failed};
}

}  // namespace tovira_app_server::turn
