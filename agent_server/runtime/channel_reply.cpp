// Chat-channel messages: the admission of one message into its chat's "c_" session, the reply
// driver that runs the turn and keeps the text of its last agent message, and the channel
// runner that drives the supervisors of the channel kinds.
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/workers/builtin.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "agent_server/chat_model/prepare.hpp"
#include "agent_server/history/message.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/session/session.hpp"
#include "agent_server/session/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
using tovira::platform::text::fill;
using Route = channels::bindings::Route;
using tovira::platform::Result;

RuntimeBuilder RuntimeBuilder::with_channel_supervisors(std::vector<ChannelSupervisor> supervisors) && {
  rt_.channel_supervisors_ = std::make_shared<const std::vector<ChannelSupervisor>>(std::move(supervisors));
  return std::move(*this);
}

// The copy of the runtime a chat message runs on: its own approval registry (nothing pending,
// no desktop policy, no write grants), no desktop-only parts, the chat's route policy as the
// floor of its turns and its tool restriction. Only WeChat and WeCom hand files and images
// over, so only they keep the attachment store and the vision role.
Runtime ChannelSide::channel_runtime(const Runtime& rt, const Route& route) {
  Runtime c = rt;
  bool media = route.channel_id == "wecom" || route.channel_id == "wechat";
  c.own_approvals_ = std::make_shared<const approval::Approvals>();
  std::optional<Json> roles;
  if (media) {
    std::shared_lock lock(rt.shared_->roles_lock);
    const auto& shared = rt.shared_->desktop_roles;
    if (shared && shared->is_object() && shared->contains("vision"))
      roles = Json::object({{"vision", (*shared)["vision"]}});
  }
  c.channel_roles_ = std::move(roles);
  if (!media) c.attachments_.reset();
  c.schedules_.reset();
  c.skills_.reset();
  c.channel_mark_ = true;
  c.session_policy_only_ = true;
  c.channel_policy_ = approval::parse_policy(route.approval_policy).value_or(approval::Policy::Never);
  c.channel_tools_ = route.allowed_tools;
  return c;
}

namespace {

// The request id a delivery of a chat message runs under: "{channel}-{connection}-{message
// id}" the first time, and that id with "~2", "~3" … when the message comes again after its
// earlier turns were cut short (the process died, the connection dropped mid-turn), so a
// redelivered message whose answer never came is answered, while the earlier turns stay
// listed as interrupted. None when a delivery of it was answered already (`completed` then
// names that delivery), or is running now.
struct Delivery {
  std::optional<std::string> request_id;
  std::optional<std::string> completed;
  bool running = false;  // an earlier delivery's turn still holds the session
};

Result<Delivery> delivery_request_id(const Runtime& rt, const std::string& session_id, const std::string& base) {
  auto conn = turn::submission_db(rt.home());
  if (!conn) return std::unexpected(conn.error().message());
  // The transports' message ids never hold '~' (numbers, URL-safe digests, plain ids), and
  // the retry number after it is digits only, so the range holds this message's deliveries
  // alone, read through the primary key.
  auto st = conn->prepare(
      "SELECT request_id, state FROM submissions WHERE session_id=?1 AND (request_id=?2 OR ("
      "request_id > ?2 || '~' AND request_id < ?2 || '~:' AND substr(request_id, length(?2) + 2) GLOB '[0-9]*'"
      " AND substr(request_id, length(?2) + 2) NOT GLOB '*[^0-9]*'))");
  if (!st) return std::unexpected(st.error().message);
  if (auto bound = st->bind_all(session_id, base); !bound) return std::unexpected(bound.error().message);
  std::uint64_t last = 0;
  bool waiting = false;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) break;
    std::string id = st->text(0);
    std::string state = st->text(1);
    if (state == "completed") return Delivery{std::nullopt, std::move(id)};
    waiting = waiting || state == "running" || state == "queued";
    std::uint64_t number = 1;
    if (id.size() > base.size()) number = std::strtoull(id.c_str() + base.size() + 1, nullptr, 10);
    last = std::max(last, number);
  }
  if (last == 0) return Delivery{base, std::nullopt};
  // A delivery still running (its turn holds the session) is not run again beside it.
  if (waiting) {
    std::lock_guard lock(shared_state(rt).active_turns_lock);
    if (shared_state(rt).active_turns.contains(session_id)) return Delivery{std::nullopt, std::nullopt, true};
  }
  return Delivery{base + "~" + std::to_string(last + 1), std::nullopt};
}

// The answer a completed delivery left in the session: the content of the last agent record
// of its turn that has any, as the turn's last completed agent message carried it. A turn's
// records follow its user record (the one naming the request) up to the next message's; the
// notes a turn adds for the model carry no request. None when the session or such a record
// is gone (a context summary may have replaced them).
std::optional<std::string> stored_answer(const Runtime& rt, const std::string& session_id,
                                         const std::string& request_id) {
  auto conn = turn::submission_db(rt.home());
  if (!conn) return std::nullopt;
  std::string messages_text;
  {
    auto st = conn->prepare("SELECT messages FROM sessions WHERE id=?1");
    if (!st || !st->bind_all(session_id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    messages_text = st->text(0);
  }
  auto records = history::read_messages(*conn, session_id, messages_text);
  if (!records) return std::nullopt;
  std::optional<std::string> answer;
  bool inside = false;
  for (const auto& record : *records) {
    if (record.role == "user" && !record.request_id.empty()) {
      if (inside) break;
      inside = record.request_id == request_id;
    } else if (inside && record.role == "assistant" && !record.content.empty() && !record.id.starts_with("note_")) {
      answer = record.content;
    }
  }
  return answer;
}

}  // namespace

void ChannelSide::discard_channel_drafts(const Runtime& rt, std::string_view session_id,
                                         const std::vector<std::string>& ids) {
  if (!rt.attachments_) return;
  // A draft left behind is swept with the other unclaimed drafts past their time limit.
  for (const auto& id : ids) tovira::platform::discard(rt.attachments_->discard_channel_draft(session_id, id));
}

namespace {

// Why a message was not taken in: the fixed text, its cause (for the worker's last error and
// the log, never for the chat), and whether the cause may pass so the message is tried again.
struct Refusal {
  const char* text;
  std::string cause;
  bool passing = false;
};

// Puts the chat's model on its bound session; the failure's message, when it fails. A session
// that has that model already is not written again (a chat's every message would otherwise
// store an unchanged configuration, one more flush of the sessions database each time); its
// model is still proven usable, as a configuration proves it.
std::expected<void, session::SessionError> put_model(const Runtime& rt, const std::string& session_id,
                                                     const Json& model) {
  if (auto conn = session_store::open_read(rt.home()); conn && *conn) {
    auto active = session::read_active_config(**conn, session_id);
    const Json* current = active ? json::get(active->first, "model") : nullptr;
    if (current && *current == model) {
      auto resolved = providers::resolve(rt.database(), model);
      if (!resolved) return std::unexpected(session::SessionError::invalid(resolved.error().message));
      if (auto prepared = chat_model::check_prepare(*resolved, Json::array(), Json::array()); !prepared)
        return std::unexpected(session::SessionError::invalid(prepared.error().message));
      return {};
    }
  }
  Json params = Json::object({{"sessionId", session_id}, {"model", model}});
  auto configured = session::configure(rt.home(), rt.database(), params);
  if (!configured) return std::unexpected(std::move(configured).error());
  return {};
}

// The chat's session: the one the route is bound to while it takes the chat's model, else the
// one an earlier try made for this message and could not bind (so a message tried again
// leaves no empty session behind), else a new one; or the text the message is refused with.
// The new one's id is kept with the pending message before the session is made, so a run
// that ends before the chat is bound leaves a session the next run takes, never an empty one.
std::expected<std::string, Refusal> chat_session(Runtime& rt, const channels::Store& store, const Route& route,
                                                 const std::string& made, const std::string& message_id) {
  Json model = Json::object({{"providerId", route.provider_id}, {"model", route.model_name}});
  std::string policy = route.approval_policy.empty() ? std::string("never") : route.approval_policy;
  bool bound = route.thread_uuid.size() >= 2 && route.thread_uuid.starts_with("c_");
  for (const std::string* id : {&route.thread_uuid, &made}) {
    if (id == &route.thread_uuid ? !bound : id->empty()) continue;
    auto configured = put_model(rt, *id, model);
    if (configured) return *id;
    const session::SessionError& failed = configured.error();
    if (failed.message() != session::texts::kUnavailable)
      return std::unexpected(Refusal{texts::kChannelModelUnavailable, failed.message(), failed.may_pass()});
  }
  auto choose = [&](bool replace) {
    std::string fresh = "c_" + tovira::platform::crypto::uuid_v4_simple();
    auto chosen =
        channels::delivery::chat_session_for(store, route.connection_id, route.channel_id, message_id, fresh, replace);
    return std::pair(std::move(fresh), std::move(chosen));
  };
  auto [fresh, chosen] = choose(false);
  if (chosen && *chosen != fresh) {
    // An earlier run chose it, and may have made it before it ended; one this run made was
    // looked at above, and is gone.
    bool gone = *chosen == made;
    auto there = session_store::exists(rt.home(), *chosen);
    if (!gone && there && *there) {
      auto configured = put_model(rt, *chosen, model);
      if (configured) return *chosen;
      const session::SessionError& failed = configured.error();
      if (failed.message() != session::texts::kUnavailable)
        return std::unexpected(Refusal{texts::kChannelModelUnavailable, failed.message(), failed.may_pass()});
      gone = true;  // archived since
    }
    // Gone (removed, archived): a new one takes its place; never made: it is made now.
    if (gone) std::tie(fresh, chosen) = choose(true);
  }
  if (!chosen) return std::unexpected(Refusal{texts::kChannelSessionFailed, chosen.error().message, true});
  Json params = Json::object({{"model", model}, {"title", route.title}, {"approvalPolicy", policy}});
  auto started = session::start_with_id(rt.home(), params, *chosen);
  if (!started)
    return std::unexpected(
        Refusal{texts::kChannelSessionFailed, started.error().message(), started.error().may_pass()});
  auto id = json::get_str(*started, "sessionId");
  if (!id) return std::unexpected(Refusal{texts::kChannelSessionFailed, texts::kChannelNoSessionId});
  return std::string(*id);
}

// The files a chat message brought, staged in the session's attachment store until the
// turn claims them; each is named in `text`, a file that could not be kept as such.
struct StagedMedia {
  Json claims = Json::array();
  std::vector<std::string> staged;  // the staged files' ids
};

StagedMedia stage_media(std::optional<attachments::Store>& attachments, const std::string& session_id,
                        channels::InboundMedia& media, std::string& text, const async::CancellationToken& cancel) {
  StagedMedia out;
  for (auto& [name, bytes] : media.files) {
    if (cancel.is_cancelled()) break;
    std::optional<Json> record;
    if (attachments) {
      auto stored = attachments->stage_channel_original(session_id, name, bytes);
      if (stored && json::get_str(*stored, "id")) record = std::move(*stored);
    }
    if (!record) {
      text += fill(texts::kChannelFileFailed, name);
      continue;
    }
    std::string id(*json::get_str(*record, "id"));
    auto stored_name = json::get_str(*record, "name");
    text += fill(texts::kChannelAttachment, {id, stored_name ? *stored_name : std::string_view(name)});
    const Json* token = json::get(*record, "claimToken");
    out.claims.push_back(Json::object({{"id", id}, {"claimToken", token ? *token : Json()}}));
    out.staged.push_back(std::move(id));
  }
  return out;
}

// Whether the session's attachment store holds no file at all.
bool holds_no_file(const attachments::Store& attachments, const std::string& session_id) {
  auto listed = attachments.list(session_id, 0, 1);
  const Json* total = listed ? json::get(*listed, "total") : nullptr;
  auto count = total ? json::as_u64(*total) : std::nullopt;
  return !count || *count == 0;
}

Json turn_params(const std::string& session_id, std::string text, const channels::InboundMedia& media, Json claims,
                 std::string request_id) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["text"] = std::move(text);
  // Copied: a message refused for a cause that may pass keeps what it brought for its next try.
  params["images"] = Json(media.images);
  params["attachmentClaims"] = std::move(claims);
  params["idleOnly"] = true;
  params["requestId"] = std::move(request_id);
  return params;
}

}  // namespace

ChannelAdmission ChannelSide::admit_channel(Runtime rt, const channels::Store& store, Route route, std::string text,
                                            std::string message_id, channels::InboundMedia media,
                                            const async::CancellationToken& cancel, bool resumed, std::string made,
                                            channels::bindings::Seen seen) {
  // Every outcome carries the session made for the message while the chat is not bound to it.
  std::string unbound = made;
  auto skipped = [&unbound] {
    ChannelAdmission a;
    a.made = unbound;
    return a;
  };
  // The message waits; what it brought comes back with it for the next try.
  auto busy = [&media, &unbound](std::string session) {
    ChannelAdmission a;
    a.kind = ChannelAdmission::Kind::Busy;
    a.session_id = std::move(session);
    a.media = std::move(media);
    a.made = unbound;
    return a;
  };
  auto refused = [&media, &unbound](Refusal why) {
    ChannelAdmission a;
    a.kind = ChannelAdmission::Kind::Refused;
    a.message = why.text;
    a.cause = std::move(why.cause);
    a.passing = why.passing;
    a.media = std::move(media);
    a.made = unbound;
    return a;
  };
  auto running = [&rt](const std::string& session_id) {
    std::lock_guard lock(rt.shared_->active_turns_lock);
    return rt.shared_->active_turns.contains(session_id);
  };

  // A chat whose session runs a turn gets no second one beside it: the message waits.
  if (route.thread_uuid.size() >= 2 && route.thread_uuid.starts_with("c_") && running(route.thread_uuid))
    return busy(route.thread_uuid);
  auto session = chat_session(rt, store, route, made, message_id);
  if (!session) return refused(std::move(session).error());
  std::string session_id = std::move(*session);
  if (session_id != route.thread_uuid) unbound = session_id;
  if (cancel.is_cancelled()) return skipped();

  // The channel store's own failures say no more than that it could not be written: each is
  // taken as one that passes (a store held, a disk full, a file moved away for a moment), and
  // the message waits for the store.
  auto attached = store.attach_session(route, session_id, &seen);
  if (!attached) return refused(Refusal{texts::kChannelBindFailed, attached.error().message, true});
  if (!*attached) return skipped();
  if (unbound == session_id) unbound.clear();

  auto request_id =
      delivery_request_id(rt, session_id, route.channel_id + "-" + route.connection_id + "-" + message_id);
  if (!request_id) return refused(Refusal{texts::kChannelBusy, request_id.error().message, true});
  if (request_id->completed && resumed) {
    // Its turn ran to the end, but the run that took the message in ended before the answer
    // reached the chat: that answer goes out now, and the turn never runs a second time.
    auto answer = stored_answer(rt, session_id, *request_id->completed);
    if (!answer) return skipped();
    ChannelAdmission a;
    a.kind = ChannelAdmission::Kind::Answered;
    a.session_id = std::move(session_id);
    a.message = std::move(*answer);
    return a;
  }
  if (request_id->running) return busy(session_id);
  if (!request_id->request_id) return skipped();

  auto [claims, staged] = stage_media(rt.attachments_, session_id, media, text, cancel);
  // A session that never received a file runs its turn without the attachment store.
  if (claims.empty() && rt.attachments_ && holds_no_file(*rt.attachments_, session_id)) rt.attachments_.reset();
  if (cancel.is_cancelled() || store.stopping()) {
    discard_channel_drafts(rt, session_id, staged);
    return skipped();
  }

  Json params = turn_params(session_id, std::move(text), media, std::move(claims), std::move(*request_id->request_id));
  Dispatch d = rt.requests().dispatch_local_request("turn/start", params);
  if (d.pending) {
    ChannelAdmission a;
    a.kind = ChannelAdmission::Kind::Admitted;
    a.session_id = std::move(session_id);
    a.pending = std::move(d.pending);
    return a;
  }
  discard_channel_drafts(rt, session_id, staged);
  const Json* error = d.response ? json::get(*d.response, "error") : nullptr;
  if (!error || !error->is_object()) return skipped();
  // A turn that started between the look at the session and the admission: wait for it.
  if (running(session_id)) return busy(session_id);
  // A store that failed (an internal error) may pass; a refused input will not.
  auto message = json::get_str(*error, "message");
  const Json* code = json::get(*error, "code");
  bool internal = code && json::as_i64(*code) == rpc::code_value(rpc::ErrorCode::Internal);
  return refused(Refusal{texts::kChannelBusy, message ? std::string(*message) : std::string(), internal});
}

namespace {

// What the turn's notifications leave for the reply: its last completed agent message and
// whether it ended with an error.
struct ReplySlot {
  std::mutex lock;
  std::optional<std::string> text;
  bool failed = false;
};

void watch(ReplySlot& slot, const Json& note) {
  auto method = json::get_str(note, "method");
  if (!method) return;
  const Json* params = json::get(note, "params");
  if (!params) return;
  if (*method == "item/completed") {
    const Json* item = json::get(*params, "item");
    if (!item || json::get_str(*item, "kind") != std::string_view("agentMessage")) return;
    auto text = json::get_str(*item, "text");
    std::lock_guard lock(slot.lock);
    slot.text = text ? std::optional<std::string>(*text) : std::nullopt;
  } else if (*method == "turn/completed") {
    const Json* error = json::get(*params, "error");
    if (!error || !error->is_string()) return;
    std::lock_guard lock(slot.lock);
    slot.failed = true;
  }
}

// Stops the session's running turn, the queue lock taken before the active turns as
// everywhere else.
void stop_session(Runtime rt, std::string session_id) {
  auto& shared = shared_state(rt);
  std::lock_guard queue_lock(shared.queue_lock);
  std::lock_guard lock(shared.active_turns_lock);
  if (auto it = shared.active_turns.find(session_id); it != shared.active_turns.end()) it->second.stop_turn();
}

async::Task<void> stop_later(Runtime rt, std::string session_id) {
  co_await rt.executor()->spawn_blocking(&stop_session, rt, std::move(session_id));
}

bool blank(std::string_view text) { return tovira::platform::text::trim(text).empty(); }

// Removes a chat session nothing was bound to or ran in, under the queue lock as every
// removal of a session.
void remove_unbound(Runtime rt, std::string session_id) {
  auto& shared = shared_state(rt);
  std::lock_guard queue(shared.queue_lock);
  auto retire = [&rt](const std::vector<std::string>& ids) { rt.turns().retire_tree(ids); };
  tovira::platform::discard(session_store::delete_tree(rt.home(), session_id, retire));
}

}  // namespace

// Waits until no turn runs in the session: true then, false once `cancel` fires. The turns
// remove their own entries as they end; a short poll needs no hook into every turn's end.
async::Task<bool> wait_for_idle(Runtime rt, std::string session_id, async::CancellationToken cancel) {
  std::chrono::milliseconds delay{25};
  for (;;) {
    {
      std::lock_guard lock(shared_state(rt).active_turns_lock);
      if (!shared_state(rt).active_turns.contains(session_id)) co_return true;
    }
    auto slept = co_await async::select(cancel, async::sleep(delay));
    if (!slept.is_done()) co_return false;
    delay = std::min(delay * 2, std::chrono::milliseconds(400));
  }
}

async::Task<ChannelReply> ChannelSide::channel_reply(const Runtime& rt, const channels::Store& store, Route& route,
                                                     std::string_view text, std::string_view message_id,
                                                     async::CancellationToken cancel, EventSink events,
                                                     channels::InboundMedia media, bool resumed,
                                                     channels::bindings::Seen seen) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  async::Runtime* executor = rt.executor();
  if (!executor) co_return std::unexpected(std::string(texts::kChannelStartFailed));
  ChannelAdmission admission;
  std::size_t retry = 0;
  std::string last_said;  // the last wait's cause, as the log has it
  bool stopped = false;   // cancelled, or a stop asked for, while the message waited
  for (;;) {
    // Once an orderly stop is asked for no turn starts: the message waits for the next run.
    if (store.stopping()) {
      stopped = true;
      break;
    }
    Runtime channel = channel_runtime(rt, route);
    channels::Store store_copy = store;
    admission = co_await executor->spawn_blocking(
        &ChannelSide::admit_channel, std::move(channel), std::move(store_copy), route, std::string(text),
        std::string(message_id), std::move(media), cancel, resumed, std::string(admission.made), seen);
    bool busy = admission.kind == ChannelAdmission::Kind::Busy;
    bool passing = admission.kind == ChannelAdmission::Kind::Refused && admission.passing;
    if (!busy && !passing) break;
    // The received files are staged by the admission that runs the turn; while the session
    // is busy, or the message waits to be tried again, they stay with this message.
    media = std::move(admission.media);
    if (busy) {
      // The runner lives on after a stop while another chat's answer is on its way, and the
      // stop ends the session's turn: the wait ends with the stop, not with that turn.
      async::CancellationToken ended = cancel.child();
      async::CancelRegistration on_stop = store.stop_asked().on_cancel([ended] { ended.cancel(); });
      auto waiting = wait_for_idle(rt, admission.session_id, ended);
      bool idle = co_await std::move(waiting);
      stopped = !idle;
      if (stopped) break;
      continue;
    }
    // A message taken in is never given up for a cause that passes: it waits, however long
    // the disk stays full or the database held, until the cause passes or a stop comes. The
    // log says so when the wait begins and whenever its cause changes.
    std::string said = fill(texts::kChannelRetrying, {admission.message, admission.cause});
    if (said != last_said) tovira::platform::log::line(said);
    last_said = std::move(said);
    auto pausing = channels::delivery::wait_for_store(store, retry++, cancel);
    if (!co_await std::move(pausing)) {
      stopped = cancel.is_cancelled() || store.stopping();
      break;
    }
  }
  // A session made for the message that the chat never got bound to holds nothing: it goes,
  // and the next run makes the chat's session anew.
  if (!admission.made.empty()) co_await executor->spawn_blocking(&remove_unbound, rt, std::move(admission.made));
  // The message stays for the next run, which tries it again.
  if (stopped) co_return std::nullopt;
  if (admission.kind == ChannelAdmission::Kind::Refused) {
    tovira::platform::log::line(fill(texts::kChannelRefused, {admission.message, admission.cause}));
    // The chat is told the message failed; the worker's last error says why.
    channels::Failure failure(std::move(admission.message));
    failure.cause = std::move(admission.cause);
    failure.refused = true;
    co_return std::unexpected(std::move(failure));
  }
  if (admission.kind == ChannelAdmission::Kind::Answered) {
    route.thread_uuid = admission.session_id;
    if (cancel.is_cancelled() || blank(admission.message)) co_return std::nullopt;
    co_return std::move(admission.message);
  }
  if (admission.kind == ChannelAdmission::Kind::Skipped || !admission.pending) co_return std::nullopt;
  route.thread_uuid = admission.session_id;
  // Dropped unrun, the turn gives its reservation up; a stop asked for while it was admitted
  // may have passed over it already.
  if (cancel.is_cancelled() || store.stopping()) co_return std::nullopt;

  auto slot = std::make_shared<ReplySlot>();
  EventSink wrapped = [slot, events](const timeline::Notice& note) {
    if (!note.delta()) watch(*slot, note.json());
    if (events) events(note);
  };
  Runtime stopper = rt;
  std::string session_id = admission.session_id;
  // A cancellation while the turn runs stops it; the run then ends as interrupted.
  async::CancelRegistration on_cancel =
      cancel.on_cancel([executor, stopper, session_id] { executor->spawn(stop_later(stopper, session_id)); });
  async::Task<void> run = run_pending_turn(std::move(*admission.pending), std::move(wrapped));
  co_await std::move(run);
  on_cancel.reset();

  if (cancel.is_cancelled()) co_return std::nullopt;
  std::lock_guard lock(slot->lock);
  if (slot->failed) co_return std::unexpected(std::string(texts::kChannelTurnFailed));
  if (slot->text && !blank(*slot->text)) co_return std::move(*slot->text);
  co_return std::nullopt;
}

namespace {

// Appends the note to the session's records, under the queue lock so no turn starts while
// it is written; false while a turn runs there.
bool append_note(Runtime rt, std::string session_id, std::string text) {
  auto& shared = shared_state(rt);
  std::lock_guard queue_lock(shared.queue_lock);
  {
    std::lock_guard lock(shared.active_turns_lock);
    if (shared.active_turns.contains(session_id)) return false;
  }
  auto conn = turn::submission_db(rt.home());
  if (!conn) return true;
  auto tx = tovira::platform::sqlite::Transaction::begin(*conn, tovira::platform::sqlite::Begin::Immediate);
  if (!tx) return true;
  Json record = Json::object();
  record["ID"] = "note_" + tovira::platform::crypto::uuid_v4_simple();
  record["Role"] = "assistant";
  record["Content"] = std::move(text);
  record["At"] = tovira::platform::time::system_clock().now_ms();
  // Shown to the user with the conversation, never sent to the model.
  record["channelNote"] = true;
  std::string body = json::dump(record);
  int64_t at = tovira::platform::time::system_clock().now_ms();
  auto changed = conn->execute(
      "UPDATE sessions SET messages=json_insert(messages,'$[#]',json(?1)),updated_at=?2 WHERE id=?3 AND "
      "json_valid(messages)",
      body, at, session_id);
  if (!changed || *changed == 0) return true;
  auto kept = conn->prepare("SELECT EXISTS(SELECT 1 FROM transcript WHERE session_id=?1)");
  if (!kept || !kept->bind_all(session_id)) return true;
  auto row = kept->step();
  if (!row || !*row) return true;
  bool transcript = kept->i64(0) != 0;
  kept->reset();
  if (transcript && !conn->execute("INSERT INTO transcript (session_id,message_id,body) VALUES (?,?,?)", session_id,
                                   json::get_str(record, "ID").value_or(""), body))
    return true;
  // The reply was delivered; its note is given up like on every other failure here.
  tovira::platform::discard(tx->commit());
  return true;
}

}  // namespace

async::Task<void> ChannelSide::note_channel_session(const Runtime& rt, std::string session_id, std::string text,
                                                    async::CancellationToken cancel) {
  async::Runtime* executor = rt.executor();
  if (!executor || session_id.empty()) co_return;
  for (;;) {
    auto waiting = wait_for_idle(rt, session_id, cancel);
    if (!co_await std::move(waiting)) co_return;
    bool written = co_await executor->spawn_blocking(&append_note, rt, session_id, text);
    if (written) co_return;
  }
}

namespace {

// The channel runner's agent: this runtime's channel replies and session notes.
class RuntimeAgent final : public channels::Agent {
 public:
  RuntimeAgent(Runtime rt, EventSink events) : rt_(std::move(rt)), events_(std::move(events)) {}

  async::Runtime& executor() const override { return *rt_.executor(); }

  async::Task<channels::Reply> answer(const channels::Store& store, Route& route, channels::Ask ask,
                                      async::CancellationToken cancel) const override {
    EventSink forward = events_;
    if (ask.notify) {
      forward = [events = events_, notify = ask.notify](const timeline::Notice& n) {
        notify(n.json());
        if (events) events(n);
      };
    }
    // Everything the reply reads as views lives in this frame for the whole turn.
    std::string text = std::move(ask.text);
    std::string message_id = std::move(ask.message_id);
    auto replying =
        ChannelSide::channel_reply(rt_, store, route, text, message_id, std::move(cancel), std::move(forward),
                                   std::move(ask.media), ask.resumed, std::move(ask.seen));
    co_return co_await std::move(replying);
  }

  async::Task<void> note(std::string session_id, std::string text, async::CancellationToken cancel) const override {
    auto noting = ChannelSide::note_channel_session(rt_, std::move(session_id), std::move(text), std::move(cancel));
    co_await std::move(noting);
  }

 private:
  Runtime rt_;
  EventSink events_;
};

}  // namespace

std::shared_ptr<const channels::Agent> ChannelSide::channel_agent(Runtime rt, EventSink events) {
  return std::make_shared<RuntimeAgent>(std::move(rt), std::move(events));
}

async::Task<void> ChannelSide::run_desktop_channels(Runtime rt, EventSink events) {
  if (!rt.channels_ || !rt.executor()) co_return;
  auto supervisors = rt.channel_supervisors_;
  if (!supervisors)
    supervisors = std::make_shared<const std::vector<ChannelSupervisor>>(channels::workers::builtin_supervisors());
  std::shared_ptr<const channels::Agent> agent = channel_agent(rt, std::move(events));
  // Each supervisor runs as a task of its own; the runner ends when all of them have.
  std::vector<channels::workers::WorkerTask> running;
  for (const auto& supervisor : *supervisors) {
    async::Task<void> body = supervisor(agent, *rt.channels_);
    running.push_back(channels::workers::spawn_task(*rt.executor(), std::move(body)));
  }
  for (const auto& task : running) co_await task.wait();
}

}  // namespace tovira_app_server::runtime
