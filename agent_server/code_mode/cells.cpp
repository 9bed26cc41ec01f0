#include "agent_server/code_mode/cells.hpp"

#include "agent_server/code_mode/engine/engine.hpp"
#include "agent_server/code_mode/host.hpp"
#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/code_mode/process/supervise.hpp"
#include "agent_server/code_mode/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::code_mode {

namespace async = tovira::platform::async;
using async::Task;
using tovira::platform::Result;

namespace {

constexpr uint64_t kDefaultYieldMs = 30000;
constexpr uint64_t kMaxYieldMs = 60000;
constexpr uint64_t kDefaultTokens = 6000;
constexpr uint64_t kMaxTokens = 6144;

// An in-process cell: the script runs on a blocking thread; each host request goes back to
// the asynchronous runtime and blocks that thread until it is answered, the cell is stopped
// or its time is up.
Reply in_process_request(async::Runtime* runtime, std::shared_ptr<Host> host, CellControl control, Request request) {
  auto body = [host, control, request = std::move(request)]() mutable -> Task<Reply> {
    auto handling = host->handle(std::move(request));
    auto raced = co_await async::select(control.token, std::move(handling), control.expires);
    if (raced.is_cancelled()) co_return Reply(std::unexpected(std::string(texts::kStopped)));
    if (raced.is_timed_out()) co_return Reply(std::unexpected(std::string(texts::kHardDeadline)));
    co_return std::move(raced).value();
  };
  return runtime->block_on(std::move(body));
}

Result<void> run_in_process(async::Runtime* runtime, std::shared_ptr<Host> host, std::string code, std::string summary,
                            std::chrono::milliseconds budget, CellControl control) {
  RunParams params;
  params.source = code;
  params.catalog_json = std::move(summary);
  params.cancel = control.token;
  params.budget = budget;
  params.hard_deadline = control.expires;
  params.host = [runtime, host, control](Request request) {
    return in_process_request(runtime, host, control, std::move(request));
  };
  return execute(std::move(params));
}

Task<void> launch(async::Runtime* runtime, std::shared_ptr<Host> host, std::string code, std::string summary,
                  std::chrono::milliseconds budget, CellControl control, async::Sender<Event> events,
                  async::OneshotSender<std::monostate> ended) {
  auto job =
      runtime->spawn_blocking(&run_in_process, runtime, host, std::move(code), std::move(summary), budget, control);
  auto outcome = co_await std::move(job);
  host.reset();
  auto reporting = control.report(std::move(events), std::move(outcome));
  co_await std::move(reporting);
  (void)ended;
}

Task<void> seeing_out(tovira::platform::process::Child child, async::CancellationToken hurry,
                      std::chrono::milliseconds grace, async::OneshotSender<std::monostate> seen) {
  co_await process::see_out(std::move(child), std::move(hurry), grace);
  (void)seen;
}

Task<void> supervised(async::Runtime* runtime, std::filesystem::path worker,
                      std::optional<tovira::platform::process::Child> started, std::shared_ptr<Host> host,
                      std::string code, std::string summary, std::chrono::milliseconds budget, CellControl control,
                      async::Sender<Event> events, async::OneshotSender<std::monostate> ended,
                      async::CancellationToken hurry, std::chrono::milliseconds grace,
                      async::OneshotSender<std::monostate> seen, std::optional<process::Opening> opening) {
  auto task =
      process::supervise(std::move(worker), std::move(started), std::move(host), std::move(code), std::move(summary),
                         budget, std::move(control), std::move(events), std::move(ended), std::move(opening));
  std::optional<tovira::platform::process::Child> leaving = co_await std::move(task);
  // The cell ends here; the worker's end is seen to apart from it.
  if (leaving) runtime->spawn(seeing_out(std::move(*leaving), std::move(hurry), grace, std::move(seen)));
}

}  // namespace

Task<void> CellControl::report(async::Sender<Event> events, Result<void> outcome) const {
  finished->store(true);
  if (token.is_cancelled()) co_return;
  Event ev(event::Finished{std::move(outcome)});
  auto sending = events.send(std::move(ev));
  // Cancelled first, nobody waits for the end any more.
  tovira::platform::discard(co_await async::select(token, std::move(sending)));
}

Cell::~Cell() {
  if (inner_) inner_->control.token.cancel();
}

void Cell::cancel() {
  inner_->control.token.cancel();
  inner_->events.close();
}

Task<void> Cell::join() {
  if (!inner_) co_return;
  // Sent or dropped, the cell has ended.
  tovira::platform::discard(co_await inner_->ended.recv());
  inner_.reset();
}

Task<void> Cell::stop() {
  if (!inner_) co_return;
  cancel();
  co_await join();
}

Result<std::pair<std::size_t, std::chrono::milliseconds>> limits(std::optional<uint64_t> yield_time_ms,
                                                                 std::optional<uint64_t> max_output_tokens) {
  uint64_t yield = yield_time_ms.value_or(kDefaultYieldMs);
  uint64_t tokens = max_output_tokens.value_or(kDefaultTokens);
  if (yield > kMaxYieldMs || tokens < 1 || tokens > kMaxTokens) return std::unexpected(std::string(texts::kBadLimits));
  return std::pair<std::size_t, std::chrono::milliseconds>(static_cast<std::size_t>(tokens * 4),
                                                           std::chrono::milliseconds(yield));
}

Result<StartedCell> Cells::start(const ExecArgs& args, const Catalog& catalog, const State& state) {
  namespace text = tovira::platform::text;
  if (text::trim(args.title).empty() || args.title.size() > kTitleCap || text::trim(args.code).empty() ||
      args.code.size() > kCodeCap)
    return std::unexpected(std::string(texts::kBadTitleOrCode));
  if (cells_.size() >= kParkedLimit) return std::unexpected(std::string(texts::kTooManyParked));
  auto bounds = limits(args.yield_time_ms, args.max_output_tokens);
  if (!bounds) return std::unexpected(bounds.error());

  // A worker started ahead gets its script first of all, so it runs while the rest of the
  // cell is set up here and its supervisor is on its way.
  std::optional<tovira::platform::process::Child> started_worker;
  std::optional<process::Opening> opening;
  if (state.worker() && state.spare()) {
    if (auto waiting = state.spare()->take()) {
      started_worker = std::move(waiting->child);
      opening = process::open_cell(*started_worker, args.code, catalog.summary_text(), budget_, waiting->unsent);
    }
  }

  ++next_;
  StartedCell started;
  started.id = "cell_" + std::to_string(next_);
  started.output_limit = bounds->first;
  started.yield_time = bounds->second;

  auto [sender, receiver] = async::channel<Event>(kEventCapacity);
  auto [ended_tx, ended_rx] = async::oneshot<std::monostate>();
  CellControl control;
  control.expires = (state.clock ? state.clock() : now_()) + kCellLifetime;
  std::string summary = catalog.summary_text();
  auto host = std::make_shared<Host>(catalog, state, sender);

  if (!state.worker()) {
    runtime_->spawn(launch(runtime_, std::move(host), args.code, std::move(summary), budget_, control,
                           std::move(sender), std::move(ended_tx)));
  } else {
    // Receivers of workers seen out meanwhile are settled and go.
    std::erase_if(leaving_, [](auto& seen) {
      auto settled = seen.recv_blocking(std::chrono::milliseconds(0));
      return settled.has_value() || settled.error() != async::OneshotError::TimedOut;
    });
    auto [seen_tx, seen_rx] = async::oneshot<std::monostate>();
    leaving_.push_back(std::move(seen_rx));
    runtime_->spawn(supervised(runtime_, *state.worker(), std::move(started_worker), std::move(host), args.code,
                               std::move(summary), budget_, control, std::move(sender), std::move(ended_tx), hurry_,
                               exit_grace_, std::move(seen_tx), std::move(opening)));
    // The next cell most likely has this one's catalog: its worker sets it up while it waits.
    // Only while a next cell can still come: the turn's workers, this cell's and the one
    // waiting included, never outnumber the cells a turn may have.
    if (warmed_ && cells_.size() + 2 <= kParkedLimit)
      state.spare()->warm(*runtime_, false, std::string(catalog.summary_text()));
  }
  started.cell.inner_ = std::make_unique<Cell::Inner>();
  started.cell.inner_->events = std::move(receiver);
  started.cell.inner_->control = control;
  started.cell.inner_->ended = std::move(ended_rx);
  return started;
}

void Cells::warm(const State& state) {
  if (!state.spare()) return;
  warmed_ = state;
  state.spare()->warm(*runtime_, true);
}

std::optional<pid_t> Cells::spare_pid() const {
  if (!warmed_) return std::nullopt;
  return warmed_->spare()->pid();
}

void Cells::insert(std::string id, Cell cell) { cells_.insert_or_assign(std::move(id), std::move(cell)); }

std::optional<Cell> Cells::take(const std::string& id) {
  auto it = cells_.find(id);
  if (it == cells_.end()) return std::nullopt;
  Cell cell = std::move(it->second);
  cells_.erase(it);
  return cell;
}

Task<std::size_t> Cells::finish() {
  // The worker waiting for a next cell waits for the session's next turn instead, whose first
  // cell would otherwise wait for a whole worker start; the state's shelf bounds how many
  // sessions keep one, and the state's close or end kills it.
  if (warmed_) warmed_->spare()->keep(*runtime_);
  warmed_.reset();
  auto taken = std::move(cells_);
  cells_.clear();
  next_ = 0;
  std::size_t unfinished = 0;
  for (auto& [id, cell] : taken) {
    if (!cell.finished()) ++unfinished;
    cell.cancel();
  }
  for (auto& [id, cell] : taken) co_await cell.join();
  // Workers of finished cells that are still ending are killed and reaped now, not left to
  // their grace after the turn.
  hurry_.cancel();
  auto leaving = std::move(leaving_);
  leaving_.clear();
  for (auto& seen : leaving) tovira::platform::discard(co_await seen.recv());  // sent or dropped, the worker is gone
  hurry_ = async::CancellationToken();
  co_return unfinished;
}

}  // namespace tovira_app_server::code_mode
