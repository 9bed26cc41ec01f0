/*
 * Routes each computer-use action to whatever carries it out and turns the outcome into JSON,
 * image bytes or one error message. Window lists, window frames, captures and accessibility work
 * go to a worker process, while pointer and keyboard input runs on a thread of this process. A
 * window read that includes the tree is stored in the shared snapshots under its session, and a
 * later element action takes its command from there by token, so the read has to come first. An
 * action that may have taken effect before its worker failed gets a different message from one
 * that failed cleanly.
 */
#include "desktop/computer/desktop.hpp"

#include <unistd.h>

#include <thread>

#include "platform/async/oneshot.hpp"

#include "agent_server/computer/texts.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "desktop/computer/atspi/worker.hpp"
#include "desktop/computer/input.hpp"
#include "desktop/computer/texts.hpp"
#include "desktop/computer/worker.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace cc = tovira_app_server::computer;
using cc::Json;
using tovira::platform::Result;

namespace {

constexpr const char* kBadReply = accessibility::texts::kBadReply;

// The flag and one process id give the worker an argument count of 3, the only count its
// accessibility entry accepts.
std::vector<std::string> accessibility_args() { return {worker::kAccessibilityFlag, std::to_string(::getpid())}; }

// A worker that timed out or ended badly may have acted before it stopped.
bool may_have_run(const std::string& message) { return message == texts::kTimeout || message == texts::kExit; }

// One accessibility request through a worker: the payload, or the failure message.
async::Task<Result<std::string>> exchange(std::filesystem::path program, accessibility::Request request) {
  // Preparation comes before any process starts, so a failure here means nothing was done. The
  // prepared request also brings the limit and output cap that the exchange runs under.
  auto prepared = accessibility::prepare(request);
  if (!prepared) co_return std::unexpected(std::string(accessibility::texts::kCannotPrepare));
  co_return co_await worker::exchange(std::move(program), accessibility_args(), std::move(prepared->input),
                                      prepared->limit, prepared->output_cap);
}

}  // namespace

// The display name itself is dropped; only whether there is one matters here. The constructor is
// private, so std::make_shared could not reach it.
Result<std::shared_ptr<Desktop>> Desktop::create() {
  auto name = display();
  if (!name) return std::unexpected(name.error());
  return std::shared_ptr<Desktop>(new Desktop());
}

async::Task<Result<Json>> Desktop::observe_in(std::string session, Action action) const {
  // Answered ahead of the gate, so this report does not wait behind a running action.
  if (std::holds_alternative<cc::action::CheckPermissions>(action.kind)) {
    Json out = Json::object();
    out["platform"] = "linux";
    out["windowEnumeration"] = "localX11";
    out["accessibility"] = nullptr;
    out["screenRecording"] = nullptr;
    out["windowCapture"] = true;
    out["windowTree"] = true;
    co_return out;
  }
  // The copied pointer keeps the semaphore alive as long as this coroutine does. It is declared
  // before the permit, so the permit is destroyed first.
  auto gate = gate_;
  auto permit = co_await gate->acquire();

  if (auto* list = std::get_if<cc::action::ListWindows>(&action.kind)) {
    auto program = own_executable();
    if (!program) co_return std::unexpected(std::string(texts::kNoWindowsWorker));
    Filters filters{list->filter.app, list->filter.pid, std::nullopt};
    co_return co_await worker::run(std::move(filters), std::move(*program));
  }
  if (auto* state = std::get_if<cc::action::GetWindowState>(&action.kind)) {
    const cc::WindowQuery& q = state->query;
    if (!q.include_accessibility_tree) {
      // A screenshot-only read needs no accessibility: the window's identity and frame.
      auto program = own_executable();
      if (!program) co_return std::unexpected(std::string(texts::kNoWindowsWorker));
      // The same worker call as for a listing, but narrowed by process and window id; its answer
      // becomes the frame unchanged.
      auto frame = co_await worker::run(Filters{std::nullopt, q.pid, q.window_id}, std::move(*program));
      if (!frame) co_return std::unexpected(frame.error());
      Json out = Json::object();
      out["pid"] = q.pid;
      out["window_id"] = q.window_id;
      out["frame"] = std::move(*frame);
      co_return out;
    }
    auto program = own_executable();
    if (!program) co_return std::unexpected(std::string(texts::kNoAccessibilityWorker));
    auto payload = co_await exchange(std::move(*program), accessibility::read_of(q));
    if (!payload) co_return std::unexpected(payload.error());
    auto snapshot = accessibility::read_reply(*payload);
    if (!snapshot) co_return std::unexpected(std::string(kBadReply));
    // Locked only after the last suspension: a std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another one.
    std::lock_guard lock(*snapshots_lock_);
    auto remembered = snapshots_->remember(session, q.pid, q.window_id, std::move(*snapshot));
    if (!remembered) co_return std::unexpected(remembered.error().message);
    co_return std::move(*remembered);
  }
  if (auto* e = std::get_if<cc::action::Element>(&action.kind)) {
    auto program = own_executable();
    if (!program) co_return std::unexpected(std::string(texts::kNoAccessibilityWorker));
    // The last branch takes every remaining operation as a key press. A new operation without a
    // key and modifiers stops compiling there, but one that has both would be sent as keys unless
    // it gets its own branch.
    element_snapshots::ElementOperation op = std::visit(
        [](const auto& o) -> element_snapshots::ElementOperation {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, cc::element::Click>)
            return element_snapshots::Click{};
          else if constexpr (std::is_same_v<T, cc::element::SetValue>)
            return element_snapshots::SetValue{o.value};
          else if constexpr (std::is_same_v<T, cc::element::InsertText>)
            return element_snapshots::InsertText{o.text};
          else
            return element_snapshots::Keys{o.key, o.modifiers};
        },
        e->operation);
    // Declared outside the block so that the command outlives the lock, which must be released
    // before the worker is awaited.
    std::optional<accessibility::Command> command;
    {
      std::lock_guard lock(*snapshots_lock_);
      auto taken = snapshots_->take(session, {e->element_token, e->pid, e->window_id}, op);
      if (!taken) co_return std::unexpected(taken.error().message);
      command = std::move(*taken);
    }
    auto payload = co_await exchange(std::move(*program), accessibility::apply_of(std::move(*command)));
    if (!payload) {
      // The match is on the exact message text. A timeout is wrapped in the notice that the action
      // may have happened; a message with anything added to it would be passed on without that
      // notice.
      if (may_have_run(payload.error().message))
        co_return std::unexpected(tovira::platform::text::fill(texts::kActedMaybe, payload.error().message));
      co_return std::unexpected(payload.error());
    }
    auto value = accessibility::action_reply(*payload);
    if (!value) co_return std::unexpected(std::string(kBadReply));
    co_return std::move(*value);
  }
  // std::get throws on any other kind, so a new kind of action needs its own branch above this
  // line.
  auto& in = std::get<cc::action::Input>(action.kind);
  // Text takes the accessibility route because input::apply refuses it.
  if (auto* text = std::get_if<cc::input::Text>(&in.input)) {
    auto program = own_executable();
    if (!program) co_return std::unexpected(std::string(texts::kNoAccessibilityWorker));
    auto payload =
        co_await exchange(std::move(*program), accessibility::type_text_of({in.pid, in.window_id}, text->text));
    if (!payload) {
      if (may_have_run(payload.error().message))
        co_return std::unexpected(tovira::platform::text::fill(texts::kTypedMaybe, payload.error().message));
      co_return std::unexpected(payload.error());
    }
    auto value = accessibility::action_reply(*payload);
    if (!value) co_return std::unexpected(std::string(kBadReply));
    co_return std::move(*value);
  }
  // Pointer and keyboard input runs on a thread of its own, which holds the gate until the
  // input has ended; a dropped call only tells it to stop.
  tovira::platform::async::CancellationToken token;
  // Runs when the coroutine frame is destroyed, whether by a dropped call or a normal return. In
  // the second case the result has already arrived, so the cancel comes too late to matter.
  struct CancelOnDrop {
    tovira::platform::async::CancellationToken token;
    ~CancelOnDrop() { token.cancel(); }
  } guard{token};
  auto [sender, receiver] = async::oneshot<Result<Json>>();
  // The closure owns copies of the ids and the input, since the action they come from may be
  // destroyed with the coroutine while the detached thread still runs. The permit goes with it and
  // is released when the closure is destroyed, after the result is sent.
  std::thread([permit = std::move(permit), sender = std::move(sender), pid = in.pid, window = in.window_id,
               input = in.input, token]() mutable {
    (void)permit;
    sender.send(input::apply(pid, window, input, token));
  }).detach();
  auto result = co_await receiver.recv();
  // An empty receive means no result was delivered; an error from input::apply arrives inside the
  // result and is returned below.
  if (!result) co_return std::unexpected(std::string(texts::kInputFailed));
  co_return std::move(*result);
}

async::Task<Result<std::string>> Desktop::capture(WindowQuery query) const {
  auto gate = gate_;
  auto permit = co_await gate->acquire();
  auto program = own_executable();
  if (!program) co_return std::unexpected(std::string(texts::kNoCaptureWorker));
  // The order must match what the capture entry reads: parent, target process, window, largest
  // dimension. That entry refuses a dimension outside 1 to 2048.
  std::vector<std::string> args{worker::kCaptureFlag, std::to_string(::getpid()), std::to_string(query.pid),
                                std::to_string(query.window_id), std::to_string(query.max_dimension)};
  auto png = co_await worker::exchange(std::move(*program), std::move(args), std::nullopt, worker::kCaptureLimit,
                                       worker::kCaptureCap);
  if (!png) co_return png;
  // The size test guarantees the eight bytes the comparison needs, so an empty or cut-off reply is
  // refused. Only the PNG signature is checked, not the image behind it.
  if (png->size() <= 7 || png->compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
    co_return std::unexpected(std::string(texts::kBadImage));
  co_return png;
}

// Every failure becomes nullopt, so a caller cannot tell a vanished window from a worker that did
// not run.
async::Task<std::optional<Desktop::WindowFrame>> Desktop::window_bounds(uint32_t pid, uint32_t window_id) const {
  auto program = own_executable();
  if (!program) co_return std::nullopt;
  auto frame = co_await worker::run(Filters{std::nullopt, pid, window_id}, std::move(*program));
  if (!frame) co_return std::nullopt;
  auto read = cc::read_window_frame(*frame);
  if (!read) co_return std::nullopt;
  co_return *read;
}

}  // namespace tovira_desktop::computer
