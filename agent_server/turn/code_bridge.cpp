// The code bridge: the model's exec and wait calls drive one cell each; every tool call a
// script makes while the bridge waits re-enters the dispatcher as a child call, and batches
// of read calls run side by side.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <set>

#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "agent_server/common/texts.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/code_evidence.hpp"
#include "agent_server/turn/code_media.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace cm = code_mode;
using async::Task;
using tovira::platform::Result;

namespace {

// 8 MiB (8 * 1024 * 1024 bytes), the most script output one drive holds in memory.
constexpr std::size_t kOutputBuffer = 8388608;
constexpr const char* kInterrupted = common::texts::kInterrupted;
using texts::kBatchWithdrawn;
using texts::kCellDied;
using texts::kDirectCallRefused;
using texts::kToolWithdrawn;

// Reads an exec or wait argument text: one object, no unknown or repeated keys, exact types.
std::optional<json::Json> read_object(const std::string& text, std::initializer_list<std::string_view> known) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto fields = json::Fields::of(*parsed, "struct");
  if (!fields || !fields->deny_unknown(known)) return std::nullopt;
  return std::move(*parsed);
}
// Absent and null both succeed and leave out untouched, so the default applies later. A value that
// is present but not an unsigned number returns false, which makes the caller reject the whole
// call.
bool opt_u64(const json::Json& obj, const char* key, std::optional<uint64_t>& out) {
  const json::Json* v = json::get(obj, key);
  if (!v || v->is_null()) return true;
  auto n = json::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

struct Collected {
  // Text from Output events in arrival order, up to kOutputBuffer bytes.
  std::string output;
  // Once set it stays set: later output is ignored, and a stored copy is marked as incomplete.
  bool truncated = false;
  std::vector<cm::event::Media> media;
};

// Running means the cell was parked in the registry and can be waited on again. Finished and
// Stopped both mean it is gone; Stopped comes with a message saying why.
enum class Status { Finished, Running, Stopped };

// The scope a child call runs in: its own flags, the parent's context, items naming the parent.
struct ChildRun {
  chat_model::ToolCall call;
  ToolFlags flags;
};

// Wraps the parent's sink so that every frame carrying an item object gets the parent's item id as
// parentId; other frames pass through unchanged. The lambda holds copies of the sink and the id,
// so it does not depend on the scope staying alive.
Emitter child_emitter(const ToolCallScope& scope) {
  std::string parent(json::get_str(scope.item, "id").value_or(""));
  EventSink outer = scope.emitter.sink();
  EventSink sink = [outer, parent](Json frame) {
    if (Json* params = frame.contains("params") ? &frame["params"] : nullptr)
      if (params->contains("item") && (*params)["item"].is_object()) (*params)["item"]["parentId"] = parent;
    if (outer) outer(std::move(frame));
  };
  return Emitter(scope.emitter.session_id(), scope.emitter.turn_id(), std::move(sink));
}

// Records the outcome as evidence first, then turns it into the script's answer: a failed call
// arrives as the error side of the reply, with the recorded text.
cm::Reply child_reply(ToolOutcome out, CodeEvidence& evidence) {
  auto [failed, text] = evidence.record_child(std::move(out));
  if (failed) return std::unexpected(std::move(text));
  return std::move(text);
}

// Every way out of CellDrive::run ends here, so calls the script already made are reported even
// when the cell was interrupted or ran out of time.
AdapterResult with_evidence(CodeEvidence& evidence, AdapterResult result) {
  evidence.into(result);
  return result;
}

Task<ToolOutcome> run_child(ToolCallScope& scope, const Emitter& emitter, ChildRun& child,
                            async::CancellationToken stop) {
  uint64_t local = 0;
  // Child events share the parent's sequence counter when there is one; the local counter only
  // stands in when the scope has none.
  uint64_t& seq = scope.seq ? *scope.seq : local;
  ToolOutcome out = co_await run_tool(child.call, scope.context, emitter, seq, stop, child.flags, true);
  co_return out;
}

// The fresh id keeps two calls of the same tool within one script apart.
ChildRun make_child(std::string name, std::string arguments) {
  ChildRun child;
  child.call.id = "code_" + tovira::platform::crypto::uuid_v4_simple();
  child.call.name = std::move(name);
  child.call.arguments = std::move(arguments);
  return child;
}

void append_output(Collected& c, const cm::event::Output& o) {
  if (c.truncated) return;
  // The buffer never grows past kOutputBuffer, so this cannot wrap below zero. With 8388600 bytes
  // held and a 20-byte piece, room is 8, at most 8 bytes are added and truncated is set.
  std::size_t room = kOutputBuffer - c.output.size();
  std::string_view piece = tovira::platform::text::take_bytes(o.text, room);
  c.output += piece;
  if (piece.size() < o.text.size() || o.truncated) c.truncated = true;
}

// Runs a batch of 2 to 4 child calls side by side on the turn's strand.
Task<std::vector<ToolOutcome>> run_batch(ToolCallScope& scope, const Emitter& emitter, std::vector<ChildRun>& children,
                                         async::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<ToolOutcome> out;
  // Creating the tasks does not start them; the && operator below runs them together and waits for
  // all. Results are pushed in call order, whichever child finishes first, because the replies are
  // matched to calls by position.
  auto a = run_child(scope, emitter, children[0], stop);
  auto b = run_child(scope, emitter, children[1], stop);
  // The number of results is fixed at compile time by the && expression, hence one branch per
  // size. Nothing is checked here: the InvokeBatch handler must already have ensured 2 to 4
  // children, and the last branch takes 4 for granted.
  if (children.size() == 2) {
    auto both = std::move(a) && std::move(b);
    auto [ra, rb] = co_await std::move(both);
    out.push_back(std::move(ra));
    out.push_back(std::move(rb));
  } else if (children.size() == 3) {
    auto c = run_child(scope, emitter, children[2], stop);
    auto all = std::move(a) && std::move(b) && std::move(c);
    auto [ra, rb, rc] = co_await std::move(all);
    out.push_back(std::move(ra));
    out.push_back(std::move(rb));
    out.push_back(std::move(rc));
  } else {
    auto c = run_child(scope, emitter, children[2], stop);
    auto d = run_child(scope, emitter, children[3], stop);
    auto all = std::move(a) && std::move(b) && std::move(c) && std::move(d);
    auto [ra, rb, rc, rd] = co_await std::move(all);
    out.push_back(std::move(ra));
    out.push_back(std::move(rb));
    out.push_back(std::move(rc));
    out.push_back(std::move(rd));
  }
  co_return out;
}

// Fires a child's interrupt signal when the cell's lifetime runs out, so the child winds
// down on its own and is still recorded, instead of being abandoned mid-way.
struct DeadlineSignal {
  async::TaskHandle task;
  DeadlineSignal(async::Runtime* executor, async::CancellationToken token, cm::Clock::time_point deadline) {
    // Without an executor there is nowhere to run the timer, so the child is left without a
    // deadline signal.
    if (!executor) return;
    auto fire = [token, deadline]() -> Task<void> {
      co_await async::sleep_until(deadline);
      token.cancel();
    };
    task = executor->spawn(std::move(fire));
  }
  // Ends the timer together with the child call, so a child that returns early does not leave a
  // sleeper waiting for the cell's deadline.
  ~DeadlineSignal() { task.abort(); }
};

// The presence of a message decides between success and failure. Output "a\n" with message "m"
// gives the failure "a\nm"; output of only whitespace gives the message alone.
AdapterResult compose(std::string text, std::optional<std::string> message) {
  namespace ptext = tovira::platform::text;
  if (!message) return AdapterResult::success(std::string(ptext::trim(text)));
  std::string_view trimmed = ptext::trim_end(text);
  if (ptext::trim(trimmed).empty()) return AdapterResult::failure(std::move(*message));
  return AdapterResult::failure(std::string(trimmed) + "\n" + *message);
}

// One drive of a cell until it finishes, yields, runs out of wait time or is stopped: the
// output, media and evidence it collects and how it ended. Each event the cell sends is
// taken by the handler of its kind.
class CellDrive {
 public:
  CellDrive(ToolCallScope& scope, CodeContext& code, std::string id, cm::Cell cell, bool until_complete)
      : scope_(scope),
        code_(code),
        id_(std::move(id)),
        cell_(std::move(cell)),
        until_complete_(until_complete),
        cell_deadline_(cell_.control().expires),
        emitter_(child_emitter(scope)),
        catalog_(code.catalog()) {}

  Task<AdapterResult> run(std::size_t output_limit, std::chrono::milliseconds yield_time) {
    // A drive that waits for completion may use the cell's whole lifetime. Otherwise the yield
    // time applies, capped by the lifetime: 10 s of yield with 4 s left waits 4 s.
    const auto wait_deadline =
        until_complete_ ? cell_deadline_ : std::min(cell_deadline_, cm::Clock::now() + yield_time);
    for (;;) {
      auto receiving = cell_.events().recv();
      auto raced = co_await async::select(scope_.stop, std::move(receiving), wait_deadline);
      if (raced.is_cancelled()) {
        co_await interrupt();
        co_return interrupted();
      }
      if (raced.is_timed_out()) {
        // Only the wait time ran out, not the cell's life, so the cell is parked alive and the
        // output so far is returned.
        if (cm::Clock::now() < cell_deadline_) {
          park();
          break;
        }
        // A Finished event already in the queue wins over the deadline and goes through the normal
        // finish.
        if (co_await delivered_before_stop()) break;
        co_return with_evidence(evidence_, AdapterResult::failure(cm::texts::kHardDeadline));
      }
      std::optional<cm::Event> ev = std::move(raced).value();
      // The channel closed without a Finished event, so the script ended without an outcome. What
      // it printed before that is still returned along with the message.
      if (!ev) {
        co_await cell_.join();
        status_ = Status::Stopped;
        message_ = kCellDied;
        break;
      }
      // The handlers take the event by reference and may move out of it; ev is not read again
      // afterwards.
      Step step = co_await std::visit([this](auto& event) { return on(event); }, *ev);
      if (step == Step::Interrupted) co_return interrupted();
      if (step == Step::End) break;
    }
    co_return co_await finish(output_limit);
  }

 private:
  // Next keeps receiving. End leaves the loop for finish, with status_ already set by the handler.
  // Interrupted skips finish altogether, the cell having been stopped by then.
  enum class Step { Next, End, Interrupted };

  Task<Step> on(cm::event::Output& output) {
    append_output(collected_, output);
    co_return Step::Next;
  }

  Task<Step> on(cm::event::Yield&) {
    // A caller waiting for completion does not want to be handed back at each yield, so the event
    // is ignored.
    if (until_complete_) co_return Step::Next;
    park();
    co_return Step::End;
  }

  Task<Step> on(cm::event::Media& media) {
    // The allowance permits go back to the cell once the item is taken here.
    collected_.media.push_back(std::move(media));
    // The opposite of a yield: a drive waiting for completion ends at the first media item and
    // parks the cell, while an ordinary one collects the item and goes on.
    if (!until_complete_) co_return Step::Next;
    park();
    co_return Step::End;
  }

  Task<Step> on(cm::event::Invoke& event) {
    cm::event::Invoke invoke = std::move(event);
    // The script gets an error it can handle and the cell goes on; an unknown tool does not end
    // the drive.
    if (!catalog_.contains(invoke.name)) {
      invoke.reply.send(cm::Reply(std::unexpected(std::string(kToolWithdrawn))));
      co_return Step::Next;
    }
    ChildRun child = make_child(invoke.name, invoke.arguments);
    // A token of its own lets the deadline cancel just this child. Cancelling scope_.stop instead
    // would make after_children take a timeout for a user's interrupt.
    auto stop = scope_.stop.child();
    DeadlineSignal signal(scope_.context.executor, stop, cell_deadline_);
    ToolOutcome out = co_await run_child(scope_, emitter_, child, stop);
    // Recorded before after_children runs, so a call that did its work is still in the evidence
    // when the cell is stopped and the reply is never sent.
    cm::Reply reply = child_reply(std::move(out), evidence_);
    Step step = co_await after_children();
    if (step == Step::Next) invoke.reply.send(std::move(reply));
    co_return step;
  }

  Task<Step> on(cm::event::InvokeBatch& event) {
    cm::event::InvokeBatch batch = std::move(event);
    // The size bounds are also what run_batch relies on. One call that is not a parallel read
    // refuses the whole batch, with one error per call so the script still gets as many replies as
    // it made calls.
    bool allowed = batch.calls.size() >= 2 && batch.calls.size() <= 4 &&
                   std::all_of(batch.calls.begin(), batch.calls.end(),
                               [&](const cm::Invocation& i) { return catalog_.parallel_read(i.name); });
    if (!allowed) {
      std::vector<cm::Reply> refused(batch.calls.size(), cm::Reply(std::unexpected(std::string(kBatchWithdrawn))));
      batch.reply.send(std::move(refused));
      co_return Step::Next;
    }
    // Filled completely before run_batch starts, because the running children hold references into
    // this vector.
    std::vector<ChildRun> children;
    for (auto& call : batch.calls) children.push_back(make_child(call.name, call.arguments));
    auto stop = scope_.stop.child();
    DeadlineSignal signal(scope_.context.executor, stop, cell_deadline_);
    std::vector<ToolOutcome> outs = co_await run_batch(scope_, emitter_, children, stop);
    std::vector<cm::Reply> replies;
    for (std::size_t i = 0; i < outs.size(); ++i) replies.push_back(child_reply(std::move(outs[i]), evidence_));
    Step step = co_await after_children();
    if (step == Step::Next) batch.reply.send(std::move(replies));
    co_return step;
  }

  Task<Step> on(cm::event::Finished& finished) {
    auto outcome = std::move(finished.outcome);
    // Waits for the cell to end before its outcome is taken over; unlike a yield, nothing goes
    // back into the registry.
    co_await cell_.join();
    end_with(std::move(outcome));
    co_return Step::End;
  }

  // After a script's tool calls came back: an interrupt stops the cell, and so does a
  // lifetime that ran out meanwhile; otherwise the answers go to the script.
  Task<Step> after_children() {
    // Checked before the deadline, so when both have happened the turn is reported as interrupted.
    if (scope_.stop.is_cancelled()) co_return co_await interrupt();
    if (cm::Clock::now() >= cell_deadline_) {
      co_await cell_.stop();
      status_ = Status::Stopped;
      message_ = cm::texts::kHardDeadline;
      co_return Step::End;
    }
    co_return Step::Next;
  }

  // Past the cell's lifetime: an outcome the script already delivered is still reported
  // rather than lost with the cell. Whether there was one; the cell is stopped either way.
  Task<bool> delivered_before_stop() {
    bool delivered = false;
    // Takes only what is already queued, without waiting, and keeps output in order up to the
    // finish. Events other than output and the finish are not acted on here.
    while (auto next = cell_.events().try_recv()) {
      if (auto* output = std::get_if<cm::event::Output>(&*next)) append_output(collected_, *output);
      if (auto* finished = std::get_if<cm::event::Finished>(&*next)) {
        end_with(std::move(finished->outcome));
        delivered = true;
        break;
      }
    }
    co_await cell_.stop();
    co_return delivered;
  }

  // message_ is set only on failure; compose reads its absence as success.
  void end_with(Result<void> outcome) {
    status_ = outcome ? Status::Finished : Status::Stopped;
    if (!outcome) message_ = outcome.error().message;
  }

  // The cell goes back into the registry, still running, for a later wait.
  void park() {
    // The cell is moved out of this drive, so nothing may use cell_ after parking. The id is
    // copied because finish still needs it for the running line.
    code_.with_cells([&](cm::Cells& cells) { cells.insert(id_, std::move(cell_)); });
    status_ = Status::Running;
  }

  Task<Step> interrupt() {
    // Raised on the parent call's flags, so the interrupt is visible beyond this drive. The cell
    // is stopped rather than parked, so a later wait cannot resume it.
    scope_.flags.interrupted = true;
    co_await cell_.stop();
    co_return Step::Interrupted;
  }

  // Carries only the fixed message and the evidence; output collected so far is left out.
  AdapterResult interrupted() { return with_evidence(evidence_, AdapterResult::failure(kInterrupted)); }

  // The collected output within the limit. A longer one is cut, and stored whole where the
  // turn keeps tool outputs; none when the turn was interrupted while storing it.
  Task<std::optional<std::string>> output_text(std::size_t output_limit) {
    // Output that fits the limit but was truncated on the way in still takes the longer path, so
    // the reader is told it is incomplete.
    if (!collected_.truncated && collected_.output.size() <= output_limit) co_return std::move(collected_.output);
    std::string_view cut = cut_output(collected_.output, output_limit);
    // Copies the preview now, because cut is a view into the output that is moved into the job
    // below.
    std::string text = std::string(cut) + texts::kOutputCut;
    // The store writes to the sessions database: on the blocking pool, raced with the interrupt.
    using Stored = Result<std::string>;
    // Starts as an error, so a context that keeps no outputs ends in the "could not be saved"
    // text.
    Stored stored = std::unexpected(std::string());
    if (scope_.context.retain) {
      // The job owns the text and the flag, since it runs on another thread and may outlast this
      // coroutine after an interrupt.
      std::function<Stored()> job = [retain = scope_.context.retain, whole = std::move(collected_.output),
                                     complete = !collected_.truncated]() -> Stored {
        // An exception from the store becomes a failed save, so the call still returns its
        // preview.
        try {
          return retain(whole, complete);
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      };
      auto raced = co_await async::select(scope_.stop, on_pool(scope_.context.executor, std::move(job)));
      if (!raced.is_done()) co_return std::nullopt;
      stored = std::move(raced).value();
    }
    if (stored)
      text += "\nPartial output: output_id=" + *stored +
              "; retained_complete=" + (collected_.truncated ? "false" : "true") +
              ". Use read_tool_output with this output_id and offset=0, then follow nextOffset.";
    else
      text += "\nFull output could not be saved. Do not treat this preview as complete.";
    co_return text;
  }

  // Finishing: the output limit, retained children, media, the running line.
  Task<AdapterResult> finish(std::size_t output_limit) {
    std::optional<std::string> output = co_await output_text(output_limit);
    if (!output) {
      scope_.flags.interrupted = true;
      co_return interrupted();
    }
    std::string text = std::move(*output);
    // Points the model to child outputs that were stored separately, unless the script's own text
    // already mentions the id.
    for (const auto& [name, output_id] : evidence_.retained)
      if (text.find(output_id) == std::string::npos)
        text += "\nRetained " + name + " output: output_id=" + output_id +
                ". Use read_tool_output to recover omitted content.";
    CodeMediaEnd media = co_await code_media_step(scope_, std::move(collected_.media), evidence_, text);
    if (media.kind == CodeMediaEnd::Kind::Interrupted) {
      scope_.flags.interrupted = true;
      co_return interrupted();
    }
    // A media failure replaces the cell's own status message.
    if (media.kind == CodeMediaEnd::Kind::Failed) message_ = std::move(media.error);
    // Added after the output limit was applied, so the cell id needed for the next wait cannot be
    // cut off.
    if (status_ == Status::Running) text += "\nScript running with cell ID " + id_ + ". Use wait to continue.";
    // A running cell without a message counts as success; status_ itself does not decide this.
    co_return with_evidence(evidence_, compose(std::move(text), std::move(message_)));
  }

  ToolCallScope& scope_;
  CodeContext& code_;
  std::string id_;
  cm::Cell cell_;
  bool until_complete_;
  // Initialised from cell_, so it must stay declared after it.
  cm::Clock::time_point cell_deadline_;
  Emitter emitter_;
  // A snapshot taken when the drive starts: a catalog set meanwhile takes effect at the next wait,
  // where a script may find a tool withdrawn that it could call before.
  const cm::Catalog catalog_;
  Collected collected_;
  CodeEvidence evidence_;
  Status status_ = Status::Finished;
  std::optional<std::string> message_;
};

Task<AdapterResult> drive(ToolCallScope& scope, CodeContext& code, std::string id, cm::Cell cell,
                          std::size_t output_limit, std::chrono::milliseconds yield_time, bool until_complete) {
  // Lives in this coroutine's frame, which keeps the object valid while its handlers are
  // suspended.
  CellDrive one(scope, code, std::move(id), std::move(cell), until_complete);
  AdapterResult result = co_await one.run(output_limit, yield_time);
  co_return result;
}

Task<AdapterResult> run_code(ToolCallScope& scope) {
  CodeContext* code = scope.context.code.get();
  if (!code) co_return AdapterResult::failure(cm::texts::kNotEnabled);
  const std::string& name = scope.call.name;
  if (name == "exec") {
    auto args = read_object(scope.call.arguments, {"title", "code", "yield_time_ms", "max_output_tokens"});
    cm::ExecArgs exec;
    bool ok = args.has_value();
    if (ok) {
      // Types are checked before any get, which would throw on a value of the wrong type.
      auto title = json::get(*args, "title");
      auto source = json::get(*args, "code");
      ok = title && title->is_string() && source && source->is_string() &&
           opt_u64(*args, "yield_time_ms", exec.yield_time_ms) &&
           opt_u64(*args, "max_output_tokens", exec.max_output_tokens);
      if (ok) {
        exec.title = title->get<std::string>();
        exec.code = source->get<std::string>();
      }
    }
    if (!ok) co_return AdapterResult::failure(cm::texts::kInvalidExecArgs);
    const cm::Catalog catalog = code->catalog();
    // The started cell is handed to the drive rather than left in the registry; it gets there only
    // when it is parked.
    auto started = code->with_cells([&](cm::Cells& cells) { return cells.start(exec, catalog, code->state()); });
    if (!started) co_return AdapterResult::failure(started.error().message);
    AdapterResult r = co_await drive(scope, *code, started->id, std::move(started->cell), started->output_limit,
                                     started->yield_time, false);
    co_return r;
  }
  if (name == "wait") {
    auto args = read_object(scope.call.arguments,
                            {"cell_id", "yield_time_ms", "max_output_tokens", "terminate", "until_complete"});
    std::optional<uint64_t> yield_ms, tokens;
    bool ok = args.has_value();
    std::string cell_id;
    bool terminate = false, until_complete = false;
    if (ok) {
      const Json* id = json::get(*args, "cell_id");
      const Json* t = json::get(*args, "terminate");
      const Json* u = json::get(*args, "until_complete");
      // An explicit null for terminate or until_complete is refused because it is not a boolean,
      // unlike the two numbers, where null means absent.
      ok = id && id->is_string() && (!t || t->is_boolean()) && (!u || u->is_boolean()) &&
           opt_u64(*args, "yield_time_ms", yield_ms) && opt_u64(*args, "max_output_tokens", tokens);
      if (ok) {
        cell_id = id->get<std::string>();
        terminate = t && t->get<bool>();
        until_complete = u && u->get<bool>();
      }
    }
    if (!ok) co_return AdapterResult::failure(cm::texts::kInvalidWaitArgs);
    // Checked before the cell is taken, so a call with bad limits leaves the cell in the registry
    // for another try.
    auto bounds = cm::limits(yield_ms, tokens);
    if (!bounds) co_return AdapterResult::failure(bounds.error().message);
    // Taking the cell out gives this call sole ownership while it drives it.
    auto cell = code->with_cells([&](cm::Cells& cells) { return cells.take(cell_id); });
    if (!cell) co_return AdapterResult::failure(cm::texts::kNoSuchCell);
    // Stops the cell without a drive, so the answer is the fixed text and any output still queued
    // is not collected.
    if (terminate) {
      co_await cell->stop();
      co_return AdapterResult::success(cm::texts::kScriptStopped);
    }
    AdapterResult r =
        co_await drive(scope, *code, cell_id, std::move(*cell), bounds->first, bounds->second, until_complete);
    co_return r;
  }
  co_return AdapterResult::failure(kDirectCallRefused);
}

}  // namespace

void CodeContext::set_catalog(code_mode::Catalog catalog) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(catalog);
  // Done under the same lock as the assignment, so with two callers the spare is offered the
  // catalogs in the order they were stored.
  if (state_.worker() && state_.spare()) state_.spare()->offer_catalog(catalog_.summary_text());
}

void CodeContext::rouse_worker() const {
  if (state_.worker() && state_.spare()) state_.spare()->rouse();
}

Task<std::size_t> CodeContext::finish() {
  // The turn is ending: nothing else touches the registry any more.
  std::size_t left = co_await cells_.finish();
  co_return left;
}

// Names the tools that may run side by side. A name missing from the set is answered false, so a
// new read tool has to be added here to qualify; view_image qualifies only when images is true.
bool parallel_code_read(std::string_view name, bool images) {
  static const std::set<std::string_view> reads = {
      "list_dir",      "get_goal",        "read_file",       "web_search",      "load_skill",
      "read_office",   "read_thread",     "current_time",    "search_files",    "list_threads",
      "schedule_list", "read_skill_file", "read_attachment", "read_tool_output"};
  if (reads.count(name)) return true;
  if (name == "view_image") return images;
  return false;
}

Task<AdapterResult> code_adapter(ToolCallScope& scope) {
  const std::string& name = scope.call.name;
  // These two are answered straight from the catalog without a cell; everything else goes to
  // run_code, which refuses names other than exec and wait.
  if (name == "tool_search" || name == "tool_describe") {
    if (!scope.context.code) co_return AdapterResult::failure(cm::texts::kNotEnabled);
    auto args = json::parse(scope.call.arguments);
    if (!args) co_return AdapterResult::failure(cm::texts::kInvalidQueryArgs);
    auto answer = scope.context.code->catalog().discover(name, *args);
    // Two layers: an empty answer means the query was not recognised, while a present one may
    // still hold an error with its own message.
    if (!answer) co_return AdapterResult::failure(cm::texts::kUnknownQuery);
    if (!*answer) co_return AdapterResult::failure(answer->error().message);
    co_return AdapterResult::success(std::move(**answer));
  }
  AdapterResult r = co_await run_code(scope);
  co_return r;
}

}  // namespace tovira_app_server::turn
