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

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace cm = code_mode;
using async::Task;

namespace {

constexpr std::size_t kOutputBuffer = 8388608;
constexpr const char* kInterrupted = common::texts::kInterrupted;
constexpr const char* kDirectCallRefused = "Code Mode 已启用，请通过 exec 中的 tools 调用工具";
constexpr const char* kToolWithdrawn = "此工具在当前会话中已停用";
constexpr const char* kBatchWithdrawn = "并行工具已停用或需要单独调用";
constexpr const char* kCellDied = "Code Mode 执行进程意外终止";

// Reads an exec or wait argument text: one object, no unknown or repeated keys, exact types.
std::optional<json::Json> read_object(const std::string& text, std::initializer_list<std::string_view> known) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto fields = json::Fields::of(*parsed, "struct");
  if (!fields || !fields->deny_unknown(known)) return std::nullopt;
  return std::move(*parsed);
}
bool opt_u64(const json::Json& obj, const char* key, std::optional<uint64_t>& out) {
  const json::Json* v = json::get(obj, key);
  if (!v || v->is_null()) return true;
  auto n = json::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

struct Collected {
  std::string output;
  bool truncated = false;
  std::vector<cm::event::Media> media;
};

enum class Status { Finished, Running, Stopped };

// The scope a child call runs in: its own flags, the parent's context, items naming the parent.
struct ChildRun {
  chat_model::ToolCall call;
  ToolFlags flags;
};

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

cm::Reply child_reply(ToolOutcome out, CodeEvidence& evidence) {
  auto [failed, text] = evidence.record_child(std::move(out));
  if (failed) return std::unexpected(std::move(text));
  return std::move(text);
}

AdapterResult with_evidence(CodeEvidence& evidence, AdapterResult result) {
  evidence.into(result);
  return result;
}

Task<ToolOutcome> run_child(ToolCallScope& scope, const Emitter& emitter, ChildRun& child,
                            async::CancellationToken stop) {
  uint64_t local = 0;
  uint64_t& seq = scope.seq ? *scope.seq : local;
  ToolOutcome out = co_await run_tool(child.call, scope.context, emitter, seq, stop, child.flags, true);
  co_return out;
}

ChildRun make_child(std::string name, std::string arguments) {
  ChildRun child;
  child.call.id = "code_" + tovira::platform::crypto::uuid_v4_simple();
  child.call.name = std::move(name);
  child.call.arguments = std::move(arguments);
  return child;
}

void append_output(Collected& c, const cm::event::Output& o) {
  if (c.truncated) return;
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
  auto a = run_child(scope, emitter, children[0], stop);
  auto b = run_child(scope, emitter, children[1], stop);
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
    if (!executor) return;
    auto fire = [token, deadline]() -> Task<void> {
      co_await async::sleep_until(deadline);
      token.cancel();
    };
    task = executor->spawn(std::move(fire));
  }
  ~DeadlineSignal() { task.abort(); }
};

AdapterResult compose(std::string text, std::optional<std::string> message) {
  namespace ptext = tovira::platform::text;
  if (!message) return AdapterResult::success(std::string(ptext::trim(text)));
  std::string_view trimmed = ptext::trim_end(text);
  if (ptext::trim(trimmed).empty()) return AdapterResult::failure(std::move(*message));
  return AdapterResult::failure(std::string(trimmed) + "\n" + *message);
}

// Drives one cell until it finishes, yields, runs out of wait time or is stopped.
Task<AdapterResult> drive(ToolCallScope& scope, CodeContext& code, std::string id, cm::Cell cell,
                          std::size_t output_limit, std::chrono::milliseconds yield_time, bool until_complete) {
  const auto cell_deadline = cell.control().expires;
  const auto wait_deadline = until_complete ? cell_deadline : std::min(cell_deadline, cm::Clock::now() + yield_time);
  Collected c;
  CodeEvidence evidence;
  Status status = Status::Finished;
  std::optional<std::string> message;
  Emitter emitter = child_emitter(scope);
  const cm::Catalog catalog = code.catalog();

  for (bool more = true; more;) {
    auto receiving = cell.events().recv();
    auto raced = co_await async::select(scope.stop, std::move(receiving), wait_deadline);
    if (raced.is_cancelled()) {
      scope.flags.interrupted = true;
      co_await cell.stop();
      co_return with_evidence(evidence, AdapterResult::failure(kInterrupted));
    }
    if (raced.is_timed_out()) {
      if (cm::Clock::now() < cell_deadline) {
        code.with_cells([&](cm::Cells& cells) { cells.insert(id, std::move(cell)); });
        status = Status::Running;
        break;
      }
      // Past the cell's lifetime: an outcome the script already delivered is still
      // reported rather than lost with the cell.
      bool delivered = false;
      for (;;) {
        auto next = cell.events().try_recv();
        if (!next) break;
        if (next->index() == 0) append_output(c, std::get<cm::event::Output>(*next));
        if (next->index() == 5) {
          auto outcome = std::move(std::get<cm::event::Finished>(*next).outcome);
          status = outcome ? Status::Finished : Status::Stopped;
          if (!outcome) message = outcome.error();
          delivered = true;
          break;
        }
      }
      co_await cell.stop();
      if (delivered) break;
      co_return with_evidence(evidence, AdapterResult::failure(cm::texts::kHardDeadline));
    }
    std::optional<cm::Event> ev = std::move(raced).value();
    if (!ev) {
      co_await cell.join();
      status = Status::Stopped;
      message = kCellDied;
      break;
    }
    const std::size_t kind = ev->index();
    if (kind == 0) {
      append_output(c, std::get<cm::event::Output>(*ev));
    } else if (kind == 1) {
      if (until_complete) continue;
      code.with_cells([&](cm::Cells& cells) { cells.insert(id, std::move(cell)); });
      status = Status::Running;
      more = false;
    } else if (kind == 2) {
      // The allowance permits go back to the cell once the item is taken here.
      c.media.push_back(std::move(std::get<cm::event::Media>(*ev)));
      if (until_complete) {
        code.with_cells([&](cm::Cells& cells) { cells.insert(id, std::move(cell)); });
        status = Status::Running;
        more = false;
      }
    } else if (kind == 3) {
      cm::event::Invoke invoke = std::move(std::get<cm::event::Invoke>(*ev));
      if (!catalog.contains(invoke.name)) {
        invoke.reply.send(cm::Reply(std::unexpected(std::string(kToolWithdrawn))));
        continue;
      }
      ChildRun child = make_child(invoke.name, invoke.arguments);
      auto stop = scope.stop.child();
      DeadlineSignal signal(scope.context.executor, stop, cell_deadline);
      ToolOutcome out = co_await run_child(scope, emitter, child, stop);
      cm::Reply reply = child_reply(std::move(out), evidence);
      if (scope.stop.is_cancelled()) {
        scope.flags.interrupted = true;
        co_await cell.stop();
        co_return with_evidence(evidence, AdapterResult::failure(kInterrupted));
      }
      if (cm::Clock::now() >= cell_deadline) {
        co_await cell.stop();
        status = Status::Stopped;
        message = cm::texts::kHardDeadline;
        break;
      }
      invoke.reply.send(std::move(reply));
    } else if (kind == 4) {
      cm::event::InvokeBatch batch = std::move(std::get<cm::event::InvokeBatch>(*ev));
      bool allowed = batch.calls.size() >= 2 && batch.calls.size() <= 4 &&
                     std::all_of(batch.calls.begin(), batch.calls.end(),
                                 [&](const cm::Invocation& i) { return catalog.parallel_read(i.name); });
      if (!allowed) {
        std::vector<cm::Reply> refused(batch.calls.size(), cm::Reply(std::unexpected(std::string(kBatchWithdrawn))));
        batch.reply.send(std::move(refused));
        continue;
      }
      std::vector<ChildRun> children;
      for (auto& call : batch.calls) children.push_back(make_child(call.name, call.arguments));
      auto stop = scope.stop.child();
      DeadlineSignal signal(scope.context.executor, stop, cell_deadline);
      std::vector<ToolOutcome> outs = co_await run_batch(scope, emitter, children, stop);
      std::vector<cm::Reply> replies;
      for (std::size_t i = 0; i < outs.size(); ++i) replies.push_back(child_reply(std::move(outs[i]), evidence));
      if (scope.stop.is_cancelled()) {
        scope.flags.interrupted = true;
        co_await cell.stop();
        co_return with_evidence(evidence, AdapterResult::failure(kInterrupted));
      }
      if (cm::Clock::now() >= cell_deadline) {
        co_await cell.stop();
        status = Status::Stopped;
        message = cm::texts::kHardDeadline;
        break;
      }
      batch.reply.send(std::move(replies));
    } else {
      auto outcome = std::move(std::get<cm::event::Finished>(*ev).outcome);
      co_await cell.join();
      status = outcome ? Status::Finished : Status::Stopped;
      if (!outcome) message = outcome.error();
      more = false;
    }
  }

  // Finishing: the output limit, retained children, media, the running line.
  std::string text;
  if (!c.truncated && c.output.size() <= output_limit) {
    text = std::move(c.output);
  } else {
    std::string_view cut = cut_output(c.output, output_limit);
    text = std::string(cut) + texts::kOutputCut;
    // The store writes to the sessions database: on the blocking pool, raced with the interrupt.
    using Stored = std::expected<std::string, std::string>;
    Stored stored = std::unexpected(std::string());
    if (scope.context.retain) {
      std::function<Stored()> job = [retain = scope.context.retain, whole = std::move(c.output),
                                     complete = !c.truncated]() -> Stored {
        try {
          return retain(whole, complete);
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      };
      auto raced = co_await async::select(scope.stop, on_pool(scope.context.executor, std::move(job)));
      if (!raced.is_done()) {
        scope.flags.interrupted = true;
        co_return with_evidence(evidence, AdapterResult::failure(kInterrupted));
      }
      stored = std::move(raced).value();
    }
    if (stored)
      text += "\nPartial output: output_id=" + *stored + "; retained_complete=" + (c.truncated ? "false" : "true") +
              ". Use read_tool_output with this output_id and offset=0, then follow nextOffset.";
    else
      text += "\nFull output could not be saved. Do not treat this preview as complete.";
  }
  for (const auto& [name, output_id] : evidence.retained)
    if (text.find(output_id) == std::string::npos)
      text += "\nRetained " + name + " output: output_id=" + output_id +
              ". Use read_tool_output to recover omitted content.";
  CodeMediaEnd media = co_await code_media_step(scope, std::move(c.media), evidence, text);
  if (media.kind == CodeMediaEnd::Kind::Interrupted) {
    scope.flags.interrupted = true;
    co_return with_evidence(evidence, AdapterResult::failure(kInterrupted));
  }
  // A media failure replaces the cell's own status message.
  if (media.kind == CodeMediaEnd::Kind::Failed) message = std::move(media.error);
  if (status == Status::Running) text += "\nScript running with cell ID " + id + ". Use wait to continue.";
  co_return with_evidence(evidence, compose(std::move(text), std::move(message)));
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
    auto started = code->with_cells([&](cm::Cells& cells) { return cells.start(exec, catalog, code->state()); });
    if (!started) co_return AdapterResult::failure(started.error());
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
      ok = id && id->is_string() && (!t || t->is_boolean()) && (!u || u->is_boolean()) &&
           opt_u64(*args, "yield_time_ms", yield_ms) && opt_u64(*args, "max_output_tokens", tokens);
      if (ok) {
        cell_id = id->get<std::string>();
        terminate = t && t->get<bool>();
        until_complete = u && u->get<bool>();
      }
    }
    if (!ok) co_return AdapterResult::failure(cm::texts::kInvalidWaitArgs);
    auto bounds = cm::limits(yield_ms, tokens);
    if (!bounds) co_return AdapterResult::failure(bounds.error());
    auto cell = code->with_cells([&](cm::Cells& cells) { return cells.take(cell_id); });
    if (!cell) co_return AdapterResult::failure(cm::texts::kNoSuchCell);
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
  if (name == "tool_search" || name == "tool_describe") {
    if (!scope.context.code) co_return AdapterResult::failure(cm::texts::kNotEnabled);
    auto args = json::parse(scope.call.arguments);
    if (!args) co_return AdapterResult::failure(cm::texts::kInvalidQueryArgs);
    auto answer = scope.context.code->catalog().discover(name, *args);
    if (!answer) co_return AdapterResult::failure(cm::texts::kUnknownQuery);
    if (!*answer) co_return AdapterResult::failure(answer->error());
    co_return AdapterResult::success(std::move(**answer));
  }
  AdapterResult r = co_await run_code(scope);
  co_return r;
}

}  // namespace tovira_app_server::turn
