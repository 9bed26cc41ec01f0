#include "agent_server/chat_model/copilot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

#include "agent_server/chat_model/copilot_client.hpp"
#include "agent_server/chat_model/copilot_convert.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::chat_model::copilot {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;

namespace {

std::mutex settings_lock;
Settings& stored_settings() {
  static Settings value;
  return value;
}

ModelError fail(const char* message) { return ModelError::from(message); }

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::optional<std::uint64_t> non_negative(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// The session of one request, ended however the request ends: in order when the exchange
// finished, or, when the caller stopped waiting, by a task of its own that runs the same
// bounded abort and deletion and then drops the agent.
struct OpenSession {
  std::unique_ptr<Client> client;
  std::string id;
  async::Executor executor;
  std::chrono::milliseconds limit;

  static Task<void> close(std::unique_ptr<Client> client, std::string id, std::chrono::milliseconds limit) {
    Json params = Json::object();
    params["sessionId"] = id;
    // Bounded and best effort: the agent is dropped after both, answered or not.
    tovira::platform::discard(co_await client->request("session.abort", params, async::deadline_after(limit)));
    tovira::platform::discard(co_await client->request("session.delete", params, async::deadline_after(limit)));
  }

  ~OpenSession() {
    if (!client) return;
    boost::asio::co_spawn(executor, close(std::move(client), std::move(id), limit), [](std::exception_ptr) {});
  }
};

// The state of one answer, from the send to its end.
class Exchange {
 public:
  Exchange(std::set<std::string> allowed, TokenUsage& usage, DeltaCallback callback)
      : allowed_(std::move(allowed)), usage_(usage), callback_(callback) {}

  enum class Step { Continue, Finish };

  std::expected<Step, ModelError> take(const Json& event) {
    if (const Json* agent = json::get(event, "agentId"); agent && !agent->is_null()) return Step::Continue;
    Json none = Json::object();
    const Json* data_ptr = json::get(event, "data");
    const Json& data = data_ptr && data_ptr->is_object() ? *data_ptr : none;
    if (const Json* agent = json::get(data, "agentId"); agent && !agent->is_null()) return Step::Continue;
    std::string_view type = json::get_str(event, "type").value_or("");
    if (type == "assistant.turn_start") {
      started_ = true;
    } else if (type == "session.error") {
      if (json::get_str(data, "errorType") == std::optional<std::string_view>("max_tool_turns") && complete_ &&
          !round_.tool_calls.empty())
        return Step::Finish;
      return std::unexpected(fail(texts::kSdkFailed));
    } else if (type == "session.managed_settings_resolved") {
      if (auto checked = verify_policy(data); !checked) return std::unexpected(std::move(checked).error());
    } else if (type == "session.idle") {
      // Idle before the turn started is an agent that will not answer: waiting on would only
      // run into the time limit.
      if (!started_ || !complete_) return std::unexpected(fail(texts::kCopilotIncomplete));
      return Step::Finish;
    } else if (started_) {
      if (type == "assistant.message_delta") {
        if (auto delta = json::get_str(data, "deltaContent"); delta && !delta->empty()) {
          streamed_bytes_ = streamed_bytes_ > std::numeric_limits<std::uint64_t>::max() - delta->size()
                                ? std::numeric_limits<std::uint64_t>::max()
                                : streamed_bytes_ + delta->size();
          if (streamed_bytes_ > kAnswerLimit) return std::unexpected(fail(texts::kCopilotTooLarge));
          streamed_ = true;
          callback_(StreamDelta{StreamDelta::Kind::Text, *delta});
        }
      } else if (type == "assistant.reasoning_delta") {
        if (auto delta = json::get_str(data, "deltaContent"))
          callback_(StreamDelta{StreamDelta::Kind::Reasoning, *delta});
      } else if (type == "assistant.message") {
        if (auto content = json::get_str(data, "content")) {
          answer_ += *content;
          if (answer_.size() > kAnswerLimit) return std::unexpected(fail(texts::kCopilotTooLarge));
        }
        if (const Json* requests = json::get(data, "toolRequests"); requests && requests->is_array())
          for (const Json& request : *requests)
            if (auto taken = take_request(request); !taken) return std::unexpected(std::move(taken).error());
        auto index = non_negative(json::get(data, "chunkIndex")).value_or(0);
        auto next = index == std::numeric_limits<std::uint64_t>::max() ? index : index + 1;
        auto count = non_negative(json::get(data, "chunkCount"));
        complete_ = !count || next >= *count;
      } else if (type == "assistant.usage") {
        if (is_true(json::get(data, "contentFilterTriggered"))) return std::unexpected(fail(texts::kCopilotFiltered));
        auto reason = json::get_str(data, "finishReason");
        if (reason == std::optional<std::string_view>("content_filter"))
          return std::unexpected(fail(texts::kCopilotFiltered));
        if (reason == std::optional<std::string_view>("max_tokens") ||
            reason == std::optional<std::string_view>("length"))
          return std::unexpected(fail(texts::kCopilotOutputLimit));
        Json counts = Json::object();
        const Json* in = json::get(data, "inputTokens");
        const Json* out = json::get(data, "outputTokens");
        counts["prompt_tokens"] = in ? *in : Json(nullptr);
        counts["completion_tokens"] = out ? *out : Json(nullptr);
        Json body = Json::object();
        body["usage"] = std::move(counts);
        usage_.observe(WireProtocol::ChatCompletions, body);
        usage_seen_ = true;
      }
    }
    return complete_ && usage_seen_ ? Step::Finish : Step::Continue;
  }

  // The answer text when no delta carried it, and the round.
  Round finish() {
    if (!streamed_ && !answer_.empty()) callback_(StreamDelta{StreamDelta::Kind::Text, answer_});
    round_.ended_normally = round_.tool_calls.empty();
    return std::move(round_);
  }

 private:
  std::expected<void, ModelError> take_request(const Json& request) {
    auto id = json::get_str(request, "toolCallId");
    if (!id) return std::unexpected(fail(texts::kCopilotCallId));
    auto name = json::get_str(request, "name");
    if (!name || !allowed_.contains(std::string(*name))) return std::unexpected(fail(texts::kCopilotUnauthorizedTool));
    if (!seen_.insert(std::string(*id)).second) return {};
    const Json* arguments = json::get(request, "arguments");
    round_.tool_calls.push_back(
        ToolCall{std::string(*id), std::string(*name), arguments ? json::dump(*arguments) : std::string("null")});
    if (auto valid = tool_calls::validate(round_.tool_calls); !valid)
      return std::unexpected(ModelError::from(valid.error().message));
    return {};
  }

  std::set<std::string> allowed_;
  TokenUsage& usage_;
  DeltaCallback callback_;
  Round round_;
  std::string answer_;
  std::uint64_t streamed_bytes_ = 0;
  std::set<std::string> seen_;
  bool started_ = false, streamed_ = false, complete_ = false, usage_seen_ = false;
};

// A failed request of the exchange: the time limit, or the message of its step.
ModelError failure(Failure why, const char* message) {
  return why == Failure::TimedOut ? fail(texts::kCopilotTimeout) : fail(message);
}

Task<std::expected<Round, ModelError>> run_exchange(Client& client, const std::string& session, const Json& account,
                                                    const std::string& model, const History& conversation,
                                                    std::set<std::string> allowed, TokenUsage& usage,
                                                    DeltaCallback callback, Deadline deadline) {
  auto with_session = [&] {
    Json params = Json::object();
    params["sessionId"] = session;
    return params;
  };
  if (auto id = json::get_str(account, "id")) {
    Json params = with_session();
    params["accountId"] = *id;
    auto set = co_await client.request("session.account.setActive", std::move(params), deadline);
    if (!set) co_return std::unexpected(failure(set.error(), texts::kSdkFailed));
  }
  Json params = with_session();
  params["modelId"] = model;
  params["requireAvailable"] = true;
  params["compactionDecision"] = "cancel";
  auto switched = co_await client.request("session.model.switchTo", std::move(params), deadline);
  if (!switched) co_return std::unexpected(failure(switched.error(), texts::kSdkFailed));
  if (json::get_str(*switched, "modelId") != std::optional<std::string_view>(model))
    co_return std::unexpected(fail(texts::kCopilotModelRefused));

  auto policy = co_await client.request("session.managedSettings.get", with_session(), deadline);
  if (!policy) co_return std::unexpected(failure(policy.error(), texts::kCopilotPolicy));
  if (auto checked = verify_policy(*policy); !checked) co_return std::unexpected(std::move(checked).error());

  client.subscribe(session);
  params = with_session();
  params["events"] = conversation.events;
  auto imported = co_await client.request("session.history.importConversation", std::move(params), deadline);
  if (!imported) co_return std::unexpected(failure(imported.error(), texts::kSdkFailed));
  params = with_session();
  params["messages"] = Json::array();
  params["maxToolTurns"] = 1;
  auto sent = co_await client.request("session.sendMessages", std::move(params), deadline);
  if (!sent) co_return std::unexpected(failure(sent.error(), texts::kSdkFailed));

  Exchange exchange(std::move(allowed), usage, callback);
  while (true) {
    auto event = co_await client.next_event(deadline);
    if (!event) co_return std::unexpected(failure(event.error(), texts::kSdkFailed));
    auto step = exchange.take(*event);
    if (!step) co_return std::unexpected(std::move(step).error());
    if (*step == Exchange::Step::Finish) break;
  }
  auto last = co_await client.request("session.managedSettings.get", with_session(), deadline);
  if (!last) co_return std::unexpected(failure(last.error(), texts::kCopilotPolicy));
  if (auto checked = verify_policy(*last); !checked) co_return std::unexpected(std::move(checked).error());
  co_return exchange.finish();
}

}  // namespace

void configure(Settings settings) {
  std::lock_guard guard(settings_lock);
  stored_settings() = std::move(settings);
}

void set_program(std::string program) {
  std::lock_guard guard(settings_lock);
  stored_settings().program = std::move(program);
}

Settings settings() {
  std::lock_guard guard(settings_lock);
  return stored_settings();
}

std::expected<void, ModelError> verify_policy(const Json& managed) {
  auto refuse = [] { return std::unexpected(fail(texts::kCopilotPolicy)); };
  const Json* closed = json::get(managed, "failClosed");
  if (!closed || !closed->is_boolean() || closed->get<bool>()) return refuse();
  const Json* keys = json::get(managed, "managedKeys");
  if (!keys || !keys->is_array() || !keys->empty()) return refuse();
  for (const char* flag : {"bypassPermissionsDisabled", "policyHelperFailure", "sandboxEnabledByUndeterminedPolicy"}) {
    const Json* value = json::get(managed, flag);
    if (value && !value->is_null() && *value != Json(false)) return refuse();
  }
  return {};
}

Task<std::expected<Round, ModelError>> infer(const Json& account, const Json& body, TokenUsage& usage,
                                             DeltaCallback callback, const std::set<std::string>& failed_calls) {
  Settings setup = settings();
  const Json* messages = json::get(body, "messages");
  auto conversation = history(messages ? *messages : Json(nullptr), failed_calls);
  if (!conversation) co_return std::unexpected(std::move(conversation).error());
  auto model = json::get_str(body, "model");
  if (!model) co_return std::unexpected(fail(texts::kCopilotNoModel));
  const Json* tool_list = json::get(body, "tools");
  auto records = copilot_tools(tool_list ? *tool_list : Json(nullptr));
  if (!records) co_return std::unexpected(std::move(records).error());
  std::set<std::string> allowed;
  Json available = Json::array();
  for (const Json& record : *records) {
    allowed.insert(record["name"].get<std::string>());
    available.push_back("custom:" + record["name"].get<std::string>());
  }

  auto connected = co_await Client::connect(setup.program, setup.handshake);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  std::unique_ptr<Client> client = std::move(*connected);

  bool with_id = json::get_str(account, "id").has_value();
  if (!with_id) {
    auto signed_in = co_await client->login();
    if (!signed_in) co_return std::unexpected(std::move(signed_in).error());
    auto expected = json::get_str(account, "login");
    bool same = *signed_in ? expected == std::optional<std::string_view>(**signed_in) : !expected.has_value();
    if (!same) co_return std::unexpected(fail(texts::kCopilotAccountChanged));
  }

  Json options = Json::object();
  options["clientName"] = "Tovira";
  options["workingDirectory"] = client->directory().string();
  options["systemMessage"] = {{"mode", "replace"}, {"content", conversation->system}};
  options["tools"] = *records;
  options["availableTools"] = std::move(available);
  options["requestPermission"] = true;
  options["maxToolTurns"] = 1;
  if (!with_id) options["model"] = *model;
  auto created = co_await client->request("session.create", std::move(options), async::deadline_after(setup.create));
  auto session_id = created ? json::get_str(*created, "sessionId") : std::nullopt;
  if (!session_id) co_return std::unexpected(fail(texts::kSdkFailed));

  auto executor = co_await boost::asio::this_coro::executor;
  OpenSession open{std::move(client), std::string(*session_id), std::move(executor), setup.close};
  auto outcome = co_await run_exchange(*open.client, open.id, account, std::string(*model), *conversation,
                                       std::move(allowed), usage, callback, async::deadline_after(setup.exchange));
  std::unique_ptr<Client> ending = std::move(open.client);
  co_await OpenSession::close(std::move(ending), open.id, setup.close);
  co_return outcome;
}

}  // namespace tovira_app_server::chat_model::copilot
