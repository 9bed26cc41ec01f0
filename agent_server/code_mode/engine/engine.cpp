// One cell's run on SpiderMonkey. A run owns its JSContext for its whole life and runs on
// one thread; a watchdog thread is the only other party and only ever requests the
// interrupt callback, which decides on the run's thread whether to stop.
#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/engine/part.hpp"

#include <memory>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <js/Stack.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <new>
#include <mutex>
#include <optional>
#include <thread>

#include "agent_server/code_mode/engine/detail.hpp"
#include "agent_server/code_mode/engine/prelude.hpp"
#include "agent_server/code_mode/reply.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::code_mode {

using tovira::platform::Result;

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = Result<void>;

void init_engine_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!JS_Init()) tovira::platform::fatal("SpiderMonkey failed to initialise");
    // Helper threads must be gone before static destructors run.
    std::atexit([] { JS_ShutDown(); });
  });
}

// What the native functions, the interrupt callback and the loop share. Only the budget
// deadline is read by the watchdog too, hence atomic.
struct RunState {
  RunParams* params = nullptr;
  Clock::time_point start;
  std::atomic<int64_t> budget_deadline_ns{0};
  std::atomic<bool> out_of_memory{false};
  std::size_t malloc_baseline = 0;

  Clock::time_point budget_deadline() const {
    return Clock::time_point(Clock::duration(budget_deadline_ns.load(std::memory_order_relaxed)));
  }
  void give_back(Clock::duration d) { budget_deadline_ns.fetch_add(d.count(), std::memory_order_relaxed); }

  // Which limit ends the run now, if any, in the order the loop tests them.
  const char* stop_reason() const {
    auto now = Clock::now();
    if (now >= params->hard_deadline) return texts::kHardDeadline;
    if (params->cancel.is_cancelled()) return texts::kStoppedOrTimedOut;
    if (now >= budget_deadline()) return texts::kStoppedOrTimedOut;
    if (out_of_memory.load()) return kOutOfMemory;
    return nullptr;
  }
  bool should_interrupt() const {
    auto now = Clock::now();
    return params->cancel.is_cancelled() || now >= params->hard_deadline || now >= budget_deadline() ||
           out_of_memory.load();
  }
  static constexpr const char* kOutOfMemory = "out of memory";
};

RunState* state_of(JSContext* cx) { return static_cast<RunState*>(JS_GetContextPrivate(cx)); }

bool interrupt_callback(JSContext* cx) { return !state_of(cx)->should_interrupt(); }

using engine_detail::bound_process_memory;
using engine_detail::malloc_in_use;
using engine_detail::private_writable_bytes;

// Promise jobs wait here until the driving loop runs them, one per step.
class JobQueue final : public JS::JobQueue {
 public:
  explicit JobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return front_ >= jobs_.length(); }

  // Runs the oldest job; false when there was none. A job's exception is dropped.
  bool run_one(JSContext* cx) {
    if (empty()) return false;
    JS::RootedObject job(cx, jobs_[front_]);
    jobs_[front_].set(nullptr);
    ++front_;
    if (front_ == jobs_.length()) {
      jobs_.clear();
      front_ = 0;
    } else if (front_ > 4096 && front_ * 2 > jobs_.length()) {
      jobs_.erase(jobs_.begin(), jobs_.begin() + front_);
      front_ = 0;
    }
    JS::RootedValue rval(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval))
      JS_ClearPendingException(cx);
    return true;
  }

 private:
  class Saved final : public SavedJobQueue {};
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return js::MakeUnique<Saved>(); }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
  std::size_t front_ = 0;
};

using engine_detail::display_value;
using engine_detail::json_value;
using engine_detail::new_string;
using engine_detail::to_utf8;
using engine_detail::value_to_utf8;

bool return_string(JSContext* cx, JS::CallArgs& args, std::string_view text) {
  JSString* s = new_string(cx, text);
  if (!s) return false;
  args.rval().setString(s);
  return true;
}

// The failure of an engine call that returned false: its exception, or the limit that
// interrupted it.
std::string take_failure(JSContext* cx, RunState& run) {
  if (JS_IsExceptionPending(cx)) {
    JS::RootedValue exc(cx);
    bool got = JS_GetPendingException(cx, &exc);
    JS_ClearPendingException(cx);
    if (got) return display_value(cx, exc);
    return "uncaught exception";
  }
  if (const char* reason = run.stop_reason()) return reason;
  return "interrupted";
}

// --- host functions -------------------------------------------------------------------

bool arg_text(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string& out) {
  return value_to_utf8(cx, args.get(i), out);
}

Reply timed_request(RunState& run, Request request, bool gives_back) {
  auto t0 = Clock::now();
  Reply reply = run.params->host(std::move(request));
  if (gives_back) run.give_back(Clock::now() - t0);
  return reply;
}

bool host_invoke(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string name, arguments;
  if (!arg_text(cx, args, 0, name) || !arg_text(cx, args, 1, arguments)) return false;
  if (arguments.size() > kInvokeArgsCap)
    return return_string(cx, args, tool_reply(std::unexpected(std::string(texts::kToolArgsTooLarge))));
  Reply reply = timed_request(run, request::Invoke{std::move(name), std::move(arguments)}, true);
  return return_string(cx, args, tool_reply(reply));
}

bool host_start_batch(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string text;
  if (!arg_text(cx, args, 0, text)) return false;
  if (text.size() > kBatchTextCap) return return_string(cx, args, texts::kBatchArgsTooLarge);
  auto calls = parse_invocations(text);
  if (!calls) return return_string(cx, args, texts::kBatchArgsInvalid);
  Reply reply = timed_request(run, request::InvokeBatch{std::move(*calls)}, true);
  return return_string(cx, args, reply ? std::string() : reply.error().message);
}

bool host_next_batch(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  Reply reply = timed_request(run, request::NextBatchResult{}, false);
  return return_string(cx, args, tool_reply(reply));
}

bool host_output(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string text;
  if (!arg_text(cx, args, 0, text)) return false;
  bool request_yield = JS::ToBoolean(args.get(1));
  // Time spent waiting for the model to read output uses no script time.
  auto t0 = Clock::now();
  Reply reply = send_output(run.params->host, text, request_yield);
  run.give_back(Clock::now() - t0);
  return return_string(cx, args, reply ? std::string() : reply.error().message);
}

bool host_emit_media(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string kind, value;
  if (!arg_text(cx, args, 0, kind) || !arg_text(cx, args, 1, value)) return false;
  if (value.size() > kMediaValueCap) return return_string(cx, args, texts::kMediaTooLarge);
  if (kind != "image" && kind != "generatedImage" && kind != "audio")
    return return_string(cx, args, texts::kUnknownMediaKind);
  Reply reply = timed_request(run, request::Media{std::move(kind), std::move(value)}, true);
  return return_string(cx, args, reply ? std::string() : reply.error().message);
}

bool host_save(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string key, value;
  if (!arg_text(cx, args, 0, key) || !arg_text(cx, args, 1, value)) return false;
  if (key.size() > kStoreKeyCap || value.size() > kStoreValueCap)
    return return_string(cx, args, texts::kStoreKeyOrValueTooLong);
  Reply reply = timed_request(run, request::Store{std::move(key), std::move(value)}, false);
  return return_string(cx, args, reply ? std::string() : reply.error().message);
}

bool host_read(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  std::string key;
  if (!arg_text(cx, args, 0, key)) return false;
  if (key.size() > kStoreKeyCap)
    return return_string(cx, args, load_reply(std::unexpected(std::string(texts::kStoreKeyTooLong))));
  Reply reply = timed_request(run, request::Load{std::move(key)}, false);
  return return_string(cx, args, load_reply(reply));
}

bool host_now(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState& run = *state_of(cx);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.start).count();
  args.rval().setNumber(static_cast<double>(ms));
  return true;
}

// A host function whose own copies (texts, frames) cannot be allocated fails the way the
// engine's allocations do, with its out-of-memory error, instead of ending the process.
template <JSNative F>
bool guarded(JSContext* cx, unsigned argc, JS::Value* vp) {
  try {
    return F(cx, argc, vp);
  } catch (const std::bad_alloc&) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
}

const JSFunctionSpec kHostFunctions[] = {JS_FN("invoke", guarded<host_invoke>, 2, 0),
                                         JS_FN("startBatch", guarded<host_start_batch>, 1, 0),
                                         JS_FN("nextBatch", guarded<host_next_batch>, 0, 0),
                                         JS_FN("output", guarded<host_output>, 2, 0),
                                         JS_FN("emitMedia", guarded<host_emit_media>, 2, 0),
                                         JS_FN("save", guarded<host_save>, 2, 0),
                                         JS_FN("read", guarded<host_read>, 1, 0),
                                         JS_FN("now", guarded<host_now>, 0, 0),
                                         JS_FS_END};

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

bool evaluate(JSContext* cx, std::string_view code, const char* filename, JS::MutableHandleValue out) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(filename, 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, options, source, out);
}

// The final value as output text; nullopt for nothing. `stringify` is the engine's own
// JSON.stringify, captured by the prelude before the script could replace it.
Result<std::optional<std::string>> render(JSContext* cx, RunState& run, JS::HandleValue stringify, JS::HandleValue v) {
  if (v.isUndefined()) return std::nullopt;
  JS::RootedValue text_value(cx);
  if (v.isString()) {
    text_value.set(v);
  } else {
    JS::RootedValueArray<1> args(cx);
    args[0].set(v);
    if (!JS::Call(cx, JS::UndefinedHandleValue, stringify, args, &text_value))
      return std::unexpected(take_failure(cx, run));
    if (!text_value.isString()) return std::nullopt;  // functions and symbols give nothing
  }
  JS::RootedString s(cx, text_value.toString());
  std::string text;
  if (!to_utf8(cx, s, text)) return std::unexpected(take_failure(cx, run));
  return text;
}

// The thread that asks a run to stop at its limits. It can be started ahead of its run (a
// worker does that while it waits for its script) and then watches whichever run is attached;
// with none attached it waits.
class Watchdog {
 public:
  Watchdog() : thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void attach(JSContext* cx, RunState& run) {
    {
      std::lock_guard lock(mutex_);
      cx_ = cx;
      run_ = &run;
      poke_ = true;
    }
    cv_.notify_all();
    registration_ = run.params->cancel.on_cancel([this] { wake(); });
  }
  // After this the thread touches neither the run nor its context.
  void detach() {
    registration_.reset();
    std::lock_guard lock(mutex_);
    cx_ = nullptr;
    run_ = nullptr;
  }

 private:
  void wake() {
    std::lock_guard lock(mutex_);
    poke_ = true;
    cv_.notify_all();
  }
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (run_)
        cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_ || poke_; });
      else
        cv_.wait(lock, [this] { return stop_ || poke_; });
      if (stop_) break;
      poke_ = false;
      if (!run_) continue;
      if (run_->params->malloc_cap > 0 && malloc_in_use() > run_->malloc_baseline + run_->params->malloc_cap)
        run_->out_of_memory.store(true);
      if (run_->should_interrupt()) JS_RequestInterruptCallback(cx_);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool poke_ = false;
  JSContext* cx_ = nullptr;
  RunState* run_ = nullptr;
  tovira::platform::async::CancelRegistration registration_;
  std::thread thread_;
};

// Watches one run on every path out of it.
class Watching {
 public:
  Watching(Watchdog& dog, JSContext* cx, RunState& run) : dog_(dog) { dog_.attach(cx, run); }
  ~Watching() { dog_.detach(); }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

 private:
  Watchdog& dog_;
};

// Set-up step 7 and the part of step 8 that does not depend on the cell: the host object,
// the prelude compiled whole (a worker waiting for its script has the time) and called, and
// its control object. False with the engine's exception pending.
bool make_control(JSContext* cx, JS::MutableHandleObject control) {
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!host || !JS_DefineFunctions(cx, host, kHostFunctions)) return false;
  JS::CompileOptions options(cx);
  options.setFileAndLine("prelude", 1);
  options.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
  std::string_view code = engine_detail::kPrelude;
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedValue prelude(cx);
  if (!JS::Evaluate(cx, options, source, &prelude)) return false;
  JS::RootedValueArray<2> prelude_args(cx);
  prelude_args[0].setObject(*host);
  prelude_args[1].setInt32(kParallelLimit);
  JS::RootedValue made(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, prelude, prelude_args, &made)) return false;
  if (!made.isObject()) {
    JS_ReportErrorASCII(cx, "prelude returned no control object");
    return false;
  }
  control.set(&made.toObject());
  return true;
}

// `ready_control` is the realm's control object when the prelude ran ahead; otherwise this
// run sets it up.
Outcome run_in_realm(JSContext* cx, RunState& run, JobQueue& jobs, JS::HandleObject ready_control, bool catalog_ready) {
  RunParams& params = *run.params;

  JS::RootedObject control_obj(cx, ready_control);
  if (!control_obj && !make_control(cx, &control_obj)) return std::unexpected(take_failure(cx, run));

  // The rest of step 8: the cell's catalog, unless it was set up ahead.
  JS::RootedValue catalog(cx);
  if (!catalog_ready && params.catalog_value) {
    if (!json_value(cx, *params.catalog_value, &catalog)) return std::unexpected(take_failure(cx, run));
  } else if (!catalog_ready) {
    JS::RootedString text(cx, new_string(cx, params.catalog_json));
    if (!text) return std::unexpected(take_failure(cx, run));
    if (!JS_ParseJSON(cx, text, &catalog)) return std::unexpected(take_failure(cx, run));
  }
  JS::RootedValue timer(cx), flush(cx), early_exit(cx), stringify(cx), install(cx);
  if (!JS_GetProperty(cx, control_obj, "timer", &timer) || !JS_GetProperty(cx, control_obj, "flush", &flush) ||
      !JS_GetProperty(cx, control_obj, "earlyExit", &early_exit) ||
      !JS_GetProperty(cx, control_obj, "stringify", &stringify) ||
      !JS_GetProperty(cx, control_obj, "install", &install))
    return std::unexpected(take_failure(cx, run));
  if (!catalog_ready) {
    JS::RootedValueArray<1> install_args(cx);
    install_args[0].set(catalog);
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, install, install_args, &ignored))
      return std::unexpected(take_failure(cx, run));
  }

  std::string wrapped;
  wrapped.reserve(params.source.size() + 64);
  wrapped += "(async function () {\n'use strict';\n";
  wrapped += params.source;
  wrapped += "\n})()";
  JS::RootedValue promise_value(cx);
  if (!evaluate(cx, wrapped, "cell", &promise_value)) return std::unexpected(take_failure(cx, run));
  if (!promise_value.isObject()) return std::unexpected(std::string("cell produced no promise"));
  JS::RootedObject promise(cx, &promise_value.toObject());
  if (!JS::IsPromiseObject(promise)) return std::unexpected(std::string("cell produced no promise"));

  // The driving loop.
  for (;;) {
    auto now = Clock::now();
    if (now >= params.hard_deadline) return std::unexpected(std::string(texts::kHardDeadline));
    if (params.cancel.is_cancelled()) return std::unexpected(std::string(texts::kStoppedOrTimedOut));
    if (now >= run.budget_deadline()) return std::unexpected(std::string(texts::kStoppedOrTimedOut));
    if (run.out_of_memory.load()) return std::unexpected(std::string(RunState::kOutOfMemory));

    JS::PromiseState state = JS::GetPromiseState(promise);
    if (state != JS::PromiseState::Pending) {
      JS::RootedValue ignored(cx);
      if (!JS::Call(cx, JS::UndefinedHandleValue, flush, JS::HandleValueArray::empty(), &ignored))
        return std::unexpected(take_failure(cx, run));
      JS::RootedValue result(cx, JS::GetPromiseResult(promise));
      if (state == JS::PromiseState::Fulfilled) {
        auto rendered = render(cx, run, stringify, result);
        if (!rendered) return std::unexpected(rendered.error());
        if (!*rendered) return {};
        Reply sent = send_output(params.host, **rendered, false);
        if (!sent) return std::unexpected(sent.error());
        return {};
      }
      if (result.isObject() && early_exit.isObject() && &result.toObject() == &early_exit.toObject()) return {};
      return std::unexpected(display_value(cx, result));
    }

    if (jobs.run_one(cx)) continue;

    JS::RootedValue wait(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, timer, JS::HandleValueArray::empty(), &wait))
      return std::unexpected(take_failure(cx, run));
    double ms = wait.isNumber() ? wait.toNumber() : -1;
    if (ms < 0) return std::unexpected(std::string(texts::kPromiseStuck));
    if (ms > 0) {
      double capped = std::min(std::ceil(ms), 10.0);
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(capped)));
      run.give_back(Clock::now() - t0);
    }
  }
}

struct ContextDeleter {
  void operator()(JSContext* cx) const { JS_DestroyContext(cx); }
};
using ContextPtr = std::unique_ptr<JSContext, ContextDeleter>;

// Set-up steps 1-2: a runtime with its memory and stack limits and the engine's own
// built-in code, the bulk of a start.
Result<ContextPtr> make_context() {
  init_engine_once();
  ContextPtr cx(JS_NewContext(JS::DefaultHeapMaxBytes));
  if (!cx) return std::unexpected(std::string("failed to create the script engine"));
  JS_SetGCParameter(cx.get(), JSGC_MAX_BYTES, kEngineMemoryLimit);
  JS_SetNativeStackQuota(cx.get(), kEngineStackSize);
  // WebAssembly memories live outside the collected heap, past the memory limit.
  JS::ContextOptionsRef(cx.get()).setWasm(false).setAsmJS(false);
  if (!JS::InitSelfHostedCode(cx.get())) return std::unexpected(std::string("failed to initialise the script engine"));
  return cx;
}

// Step 5: the realm's global, with the standard built-ins and nothing else; null on failure,
// with the engine's exception pending.
JSObject* new_global(JSContext* cx) {
  JS::RealmOptions options;
  options.creationOptions().setSharedMemoryAndAtomicsEnabled(false).setStreamsEnabled(false);
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return nullptr;
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return nullptr;
  return global;
}

// A runtime and its realm set up ahead of their run, for the thread that set them up. A
// context belongs to its thread, so another thread's run never takes it. The global's root
// goes before its context.
struct Prepared {
  ContextPtr cx;
  std::unique_ptr<JS::PersistentRootedObject> global;
  // The realm's prelude control object (the prelude ran ahead), or empty.
  std::unique_ptr<JS::PersistentRootedObject> control;
  // The watchdog's thread, already waiting for its run.
  std::unique_ptr<Watchdog> watchdog;
  // The process's private writable memory once all of the above was set up.
  std::optional<std::size_t> held;
  // The summary text whose catalog the realm holds already (prepare_catalog), if any.
  std::optional<std::string> catalog;
};
thread_local Prepared t_prepared;

// Runs once what every cell runs first, on throwaway values: the engine's JSON reader and
// its compiler. A cell then does not meet them cold, which is otherwise much of a trivial
// cell's time. Nothing of it stays reachable.
// A trivial cell's source, wrapped as every cell's is.
constexpr std::string_view kTrivialCell = "(async function () {\n'use strict';\nreturn 1\n})()";

void warm_up(JSContext* cx) {
  static constexpr std::string_view kCatalog = R"([{"name":"t","parallelRead":true,"description":"d"}])";
  JS::RootedString text(cx, new_string(cx, kCatalog));
  JS::RootedValue parsed(cx);
  if (!text || !JS_ParseJSON(cx, text, &parsed)) JS_ClearPendingException(cx);
  JS::CompileOptions options(cx);
  options.setFileAndLine("cell", 1);
  JS::SourceText<mozilla::Utf8Unit> source;
  if (!source.init(cx, kTrivialCell.data(), kTrivialCell.size(), JS::SourceOwnership::Borrowed) ||
      !JS::Compile(cx, options, source))
    JS_ClearPendingException(cx);
}

}  // namespace

namespace engine_detail {

void prepare_engine() {
  if (t_prepared.cx) return;
  // A failure is left for the run to meet again and report as its outcome.
  auto cx = make_context();
  if (!cx) return;
  JSObject* global = new_global(cx->get());
  if (!global) return;
  {
    // The prelude's set-up is most of a run's; what it leaves waits for the cell's catalog.
    // A realm where it failed part-way is not used: the run starts over in a fresh one.
    JSAutoRealm realm(cx->get(), global);
    JS::RootedObject control(cx->get());
    if (!make_control(cx->get(), &control)) {
      JS_ClearPendingException(cx->get());
    } else {
      t_prepared.global = std::make_unique<JS::PersistentRootedObject>(cx->get(), global);
      t_prepared.control = std::make_unique<JS::PersistentRootedObject>(cx->get(), control);
    }
    warm_up(cx->get());
  }
  t_prepared.cx = std::move(*cx);
  t_prepared.watchdog = std::make_unique<Watchdog>();
  t_prepared.held = private_writable_bytes();
}

void rouse_engine() {
  if (!t_prepared.cx || !t_prepared.global) return;
  JSContext* cx = t_prepared.cx.get();
  JSAutoRealm realm(cx, t_prepared.global->get());
  warm_up(cx);
  // The compiled script is also run: an async function that returns at once settles its
  // promise with no reaction, so no job is queued.
  JS::RootedValue ignored(cx);
  if (!evaluate(cx, kTrivialCell, "cell", &ignored)) JS_ClearPendingException(cx);
}

void prepare_catalog(std::string summary_json) {
  if (!t_prepared.cx || !t_prepared.control || t_prepared.catalog) return;
  JSContext* cx = t_prepared.cx.get();
  JSAutoRealm realm(cx, t_prepared.global->get());
  JS::RootedObject control(cx, t_prepared.control->get());
  JS::RootedString text(cx, new_string(cx, summary_json));
  JS::RootedValue catalog(cx), install(cx), ignored(cx);
  bool installed = text && JS_ParseJSON(cx, text, &catalog) && JS_GetProperty(cx, control, "install", &install);
  if (installed) {
    JS::RootedValueArray<1> args(cx);
    args[0].set(catalog);
    installed = JS::Call(cx, JS::UndefinedHandleValue, install, args, &ignored);
  }
  if (!installed) {
    // The realm may hold part of a catalog now: the run starts over in a fresh one, where
    // its own install meets the same failure and reports it.
    JS_ClearPendingException(cx);
    t_prepared.control.reset();
    t_prepared.global.reset();
    return;
  }
  t_prepared.catalog = std::move(summary_json);
  t_prepared.held = private_writable_bytes();
}

Outcome execute(RunParams params) {
  RunState run;
  run.params = &params;

  Prepared prepared = std::move(t_prepared);
  t_prepared = Prepared();
  ContextPtr owned = std::move(prepared.cx);
  if (!owned) {
    auto made = make_context();
    if (!made) return std::unexpected(made.error());
    owned = std::move(*made);
  }
  JSContext* cx = owned.get();

  // Steps 3-4: the budget and the interrupt handler.
  if (params.malloc_cap > 0) run.malloc_baseline = malloc_in_use();
  run.start = Clock::now();
  run.budget_deadline_ns.store((run.start + params.budget).time_since_epoch().count());
  JS_SetContextPrivate(cx, &run);
  if (!JS_AddInterruptCallback(cx, interrupt_callback))
    return std::unexpected(std::string("failed to install the interrupt handler"));

  Outcome outcome;
  {
    JobQueue jobs(cx);
    JS::SetJobQueue(cx, &jobs);
    {
      // Step 5: a realm with the standard built-ins and nothing else, set up ahead or now.
      // A realm whose catalog was set up ahead serves only a run of that same catalog.
      const bool catalog_ready = prepared.catalog && !params.catalog_value && *prepared.catalog == params.catalog_json;
      if (prepared.catalog && !catalog_ready) {
        prepared.global.reset();
        prepared.control.reset();
      }
      JS::RootedObject global(cx, prepared.global ? prepared.global->get() : new_global(cx));
      JS::RootedObject ready_control(cx, prepared.control ? prepared.control->get() : nullptr);
      prepared.global.reset();
      prepared.control.reset();
      if (!global) {
        outcome = std::unexpected(take_failure(cx, run));
      } else {
        JSAutoRealm realm(cx, global);
        if (!prepared.watchdog) prepared.watchdog = std::make_unique<Watchdog>();
        {
          Watching watching(*prepared.watchdog, cx, run);
          Result<void> bounded;
          if (params.process_headroom > 0) bounded = bound_process_memory(params.process_headroom, prepared.held);
          if (!bounded) {
            outcome = std::unexpected(std::string("failed to bound the worker's memory: ") + bounded.error().message);
          } else {
            try {
              outcome = run_in_realm(cx, run, jobs, ready_control, catalog_ready);
            } catch (const std::bad_alloc&) {
              // A copy of the engine's own (the final value's text) that did not fit.
              JS_ClearPendingException(cx);
              outcome = std::unexpected(std::string(RunState::kOutOfMemory));
            }
          }
        }
      }
    }
    JS::SetJobQueue(cx, nullptr);
  }
  if (params.process_ends) {
    // Neither the runtime nor the idle watchdog is taken down: the process ends next.
    tovira::platform::discard(owned.release());
    tovira::platform::discard(prepared.watchdog.release());
  }
  return outcome;
}

}  // namespace engine_detail

}  // namespace tovira_app_server::code_mode
