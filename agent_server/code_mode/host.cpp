/*
 * Answers the requests a script cell makes, from tool calls to stored values. A request enters
 * through handle, which counts it and passes it to the step for its kind. Tool calls go through
 * prepare, which either settles them on the spot or yields a call to send as an event; the
 * coroutine then waits on a oneshot for the turn's reply. Batch replies are parked in pending_ and
 * handed out one per later request, in call order. A closed channel or dropped reply sender ends a
 * request with kStopped.
 */
#include "agent_server/code_mode/host.hpp"

#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::code_mode {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using async::Task;

namespace {
Reply fail(const char* text) { return std::unexpected(std::string(text)); }
}  // namespace

// Success and failure are bounded differently: a long failure message is cut and stays a failure,
// while a success over the cap is replaced by a failure. A success of 4194304 bytes passes, one of
// 4194305 does not.
Reply bounded_tool_result(Reply result) {
  if (!result) {
    if (result.error().message.size() > kReplyFailureCap)
      return std::unexpected(std::string(limit_text(result.error().message, kReplyFailureCap)));
    return result;
  }
  if (result->size() > kReplySuccessCap) return fail(texts::kToolResultTooLarge);
  return result;
}

Host::Host(Catalog catalog, State state, async::Sender<Event> events)
    : state_(std::move(state)),
      catalog_(std::move(catalog)),
      events_(std::move(events)),
      media_count_(std::make_shared<async::Semaphore>(kMediaCountLimit)),
      media_bytes_(std::make_shared<async::Semaphore>(kMediaBytesLimit)) {}

// Shared by single and batched calls, so a batch of four uses four of the 200 tool calls. The
// count rises before the checks, so refused calls use it up too.
Prepared Host::prepare(const Invocation& call) {
  ++tool_calls_;
  if (tool_calls_ > kToolCallLimit || call.arguments.size() > kInvokeArgsCap) return fail(texts::kTooManyToolCalls);
  auto parsed = json::parse(call.arguments);
  if (!parsed) return Reply(std::unexpected(parsed.error().message));
  if (!parsed->is_object()) return fail(texts::kArgsNotObject);
  // The catalog's own answer comes before the name lookup, so a call it answers is settled here
  // and sends no event.
  if (auto answer = catalog_.discover(call.name, *parsed)) return Reply(std::move(*answer));
  const Entry* entry = catalog_.by_script_name(call.name);
  if (!entry) return fail(texts::kNoSuchTool);
  // The turn gets the name from the definition, not the one the script used, and the argument text
  // as received; the parsed form served the checks alone.
  return PreparedCall{std::string(json::get_str(entry->definition, "name").value_or("")), call.arguments,
                      entry->parallel_read};
}

Task<Reply> Host::handle(Request request) {
  ++requests_;
  if (requests_ > kHostRequestLimit) co_return fail(texts::kTooManyRequests);
  // These numbers follow the order of the alternatives in Request, so reordering that variant
  // means changing them too.
  const std::size_t kind = request.index();
  if (kind == 0) {
    Reply r = co_await invoke(std::move(std::get<request::Invoke>(request)));
    co_return r;
  }
  if (kind == 1) {
    Reply r = co_await invoke_batch(std::move(std::get<request::InvokeBatch>(request)));
    co_return r;
  }
  if (kind == 2) {
    if (pending_.empty()) co_return fail(texts::kNothingToCollect);
    Reply front = std::move(pending_.front());
    pending_.pop_front();
    co_return front;
  }
  if (kind == 3) {
    Reply r = co_await output(std::move(std::get<request::Output>(request)));
    co_return r;
  }
  if (kind == 4) {
    Reply r = co_await emit_media(std::move(std::get<request::Media>(request)));
    co_return r;
  }
  if (auto* r = std::get_if<request::Store>(&request)) {
    if (r->value.size() > kStoreValueLimit || !json::parse(r->value)) co_return fail(texts::kStoreNeedsJson);
    auto set = state_.set(r->key, std::move(r->value));
    if (!set) co_return Reply(std::unexpected(set.error()));
    co_return std::string();
  }
  auto& load = std::get<request::Load>(request);
  // An unset key answers with empty text as a success. Store cannot produce the same answer, since
  // empty text is not JSON.
  co_return state_.get(load.key).value_or(std::string());
}

Task<Reply> Host::invoke(request::Invoke r) {
  Prepared prepared = prepare(Invocation{std::move(r.name), std::move(r.arguments)});
  if (auto* settled = std::get_if<Reply>(&prepared)) co_return std::move(*settled);
  auto& call = std::get<PreparedCall>(prepared);
  auto [sender, receiver] = async::oneshot<Reply>();
  Event ev(event::Invoke{std::move(call.name), std::move(call.arguments), std::move(sender)});
  bool sent = co_await events_.send(std::move(ev));
  if (!sent) co_return fail(texts::kStopped);
  auto reply = co_await receiver.recv();
  if (!reply) co_return fail(texts::kStopped);
  co_return bounded_tool_result(std::move(*reply));
}

Task<Reply> Host::invoke_batch(request::InvokeBatch r) {
  // A new batch must wait until the last one is fully collected, or replies of two batches would
  // mix in pending_. A batch refused here uses no tool calls.
  if (r.calls.size() < 2 || r.calls.size() > 4 || !pending_.empty()) co_return fail(texts::kBadBatch);
  std::vector<std::optional<Reply>> slots(r.calls.size());
  std::vector<Invocation> to_run;
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    Prepared prepared = prepare(r.calls[i]);
    if (auto* settled = std::get_if<Reply>(&prepared)) {
      // A filled slot is already settled; an empty one marks a call that is sent. With the second
      // of three calls refused, replies 0 and 1 go to slots 0 and 2.
      slots[i] = std::move(*settled);
    } else {
      auto& call = std::get<PreparedCall>(prepared);
      if (call.parallel_read)
        to_run.push_back(Invocation{std::move(call.name), std::move(call.arguments)});
      else
        slots[i] = fail(texts::kNeedsSingleCall);
    }
  }
  if (!to_run.empty()) {
    const std::size_t sent_count = to_run.size();
    auto [sender, receiver] = async::oneshot<std::vector<Reply>>();
    Event ev(event::InvokeBatch{std::move(to_run), std::move(sender)});
    bool sent = co_await events_.send(std::move(ev));
    if (!sent) co_return fail(texts::kStopped);
    auto replies = co_await receiver.recv();
    if (!replies) co_return fail(texts::kStopped);
    // The fill below takes one reply per empty slot, so a shorter list would be indexed past its
    // end.
    if (replies->size() != sent_count) co_return fail(texts::kBatchCountMismatch);
    std::size_t k = 0;
    for (auto& slot : slots)
      if (!slot) slot = bounded_tool_result(std::move((*replies)[k++]));
  }
  pending_.clear();
  for (auto& slot : slots) pending_.push_back(std::move(*slot));
  co_return std::string();
}

Task<Reply> Host::output(request::Output r) {
  std::string_view kept = limit_text(r.text, kOutputPiece);
  bool truncated = r.truncated || kept.size() < r.text.size();
  // Empty text is still sent when something was cut, so the turn learns of the loss.
  if (!kept.empty() || truncated) {
    Event ev(event::Output{std::string(kept), truncated});
    bool sent = co_await events_.send(std::move(ev));
    if (!sent) co_return fail(texts::kStopped);
  }
  // The yield follows the output, so the turn has the text before it is told to yield.
  if (r.request_yield) {
    Event ev(event::Yield{});
    bool sent = co_await events_.send(std::move(ev));
    if (!sent) co_return fail(texts::kStopped);
  }
  co_return std::string();
}

Task<Reply> Host::emit_media(request::Media r) {
  auto kind = media::kind_from(r.kind);
  if (!kind) co_return fail(texts::kUnknownMediaKind);
  auto parsed = media::Media::parse(*kind, r.value);
  if (!parsed) co_return Reply(std::unexpected(parsed.error()));
  // Neither allowance is waited for: a full one refuses the item at once. Both permits then travel
  // inside the event with the media they cover.
  auto count = media_count_->try_acquire(1);
  if (!count) co_return fail(texts::kTooManyMedia);
  auto bytes = media_bytes_->try_acquire(parsed->weight());
  if (!bytes) co_return fail(texts::kMediaBytesFull);
  Event ev(event::Media{std::move(*parsed), std::move(*count), std::move(*bytes)});
  bool sent = co_await events_.send(std::move(ev));
  if (!sent) co_return fail(texts::kStopped);
  co_return std::string();
}

}  // namespace tovira_app_server::code_mode
