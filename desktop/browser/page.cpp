/*
 * Drives one built-in window for the agent by running request scripts in its page and tracking its
 * loads. Window work is posted to the GTK thread and awaited through one-shot channels. An action
 * notes the load count, sends its request, lets any navigation it caused finish and then reads a
 * fresh snapshot. The count must be noted before the action, since a load is recognised as new
 * only by exceeding that mark.
 */
#include "desktop/browser/page.hpp"

#include <algorithm>

#include "desktop/browser/requests.hpp"
#include "desktop/browser/texts.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::browser {

namespace ab = tovira_app_server::browser;
namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
using shell::Shell;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Runs fn on the GTK thread and resumes with its value, or with nothing if the channel ends
// without an answer. The closure owns fn and shares the sender, so it still runs correctly when
// the waiting task has been dropped.
template <typename T>
async::Task<std::optional<T>> on_main(std::function<T()> fn) {
  auto [sender, receiver] = async::oneshot<T>();
  auto shared = std::make_shared<async::OneshotSender<T>>(std::move(sender));
  Shell::run_on_main([fn = std::move(fn), shared]() { shared->send(fn()); });
  auto answer = co_await receiver.recv();
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// Both tests matter: with mark 3, started 5 and finished 4, a load after the mark has ended but a
// newer one is still running, so the page is not ready yet.
bool finished_after(const Load& load, uint64_t mark) { return load.finished > mark && load.finished >= load.started; }

}  // namespace

// From 2/2 (started/finished), a start gives 3/2 and its finish 3/3; a finish arriving alone at
// 2/2 also gives 3/3. With several starts pending, as in 5/2, one finish jumps to 5/5, because a
// newer load replaces the ones before it.
void advance(Load& load, bool finished) {
  if (!finished) {
    ++load.started;
    return;
  }
  if (load.finished >= load.started) ++load.started;
  load.finished = load.started;
}

async::Task<std::optional<std::string>> Page::address() const {
  // The closure copies shell and label instead of capturing this, as the Page may be gone when it
  // runs. The std::function type is spelled out so that on_main can deduce T.
  std::function<std::optional<std::string>()> read = [shell = shell, label = label]() -> std::optional<std::string> {
    auto window = shell->window(label);
    if (!window) return std::nullopt;
    return window->url();
  };
  auto answer = co_await on_main(std::move(read));
  // An unanswered request and a missing window both come out as nothing.
  co_return answer ? std::move(*answer) : std::nullopt;
}

async::Task<bool> Page::alive() const {
  std::function<bool()> find = [shell = shell, label = label] { return shell->window(label).has_value(); };
  auto answer = co_await on_main(std::move(find));
  co_return answer&&* answer;
}

async::Task<bool> Page::load_address(std::string target) const {
  std::function<bool()> go = [shell = shell, label = label, target = std::move(target)] {
    auto window = shell->window(label);
    if (!window) return false;
    window->load(target);
    return true;
  };
  auto answer = co_await on_main(std::move(go));
  co_return answer&&* answer;
}

// Two channels are used: one tells whether the script was sent at all, the other carries its
// answer, so a refusal is reported at once instead of waiting out the time limit.
async::Task<Result<Json>> Page::evaluate(std::string script) const {
  using Answer = Result<std::string>;
  auto [sender, receiver] = async::oneshot<Answer>();
  auto shared = std::make_shared<async::OneshotSender<Answer>>(std::move(sender));
  // What the GTK thread reports before the answer: 0 sent, 1 unreadable page, 2 refused.
  auto [started_tx, started_rx] = async::oneshot<int>();
  auto started_shared = std::make_shared<async::OneshotSender<int>>(std::move(started_tx));
  Shell::run_on_main(
      [shell = shell, label = label, allowed = allowed, script = std::move(script), shared, started_shared]() {
        // The address is checked in the same GTK task that sends the script, so a navigation made
        // before this task ran cannot carry the script to an address the rule refuses.
        auto window = shell->window(label);
        std::optional<std::string> current = window ? window->url() : std::nullopt;
        auto parsed = current ? url::parse(*current) : url::parse("");
        if (!current || !parsed || !allowed(*parsed)) {
          started_shared->send(1);
          return;
        }
        // Only the first answer counts; the sender is gone after it.
        auto once = std::make_shared<std::shared_ptr<async::OneshotSender<Answer>>>(shared);
        bool sent = window->evaluate(script, [once](Answer answer) {
          if (auto sender = std::exchange(*once, nullptr)) sender->send(std::move(answer));
        });
        started_shared->send(sent ? 0 : 2);
      });
  auto started = co_await started_rx.recv();
  if (!started) co_return failure(texts::kWindowClosed);
  if (*started == 1) co_return failure(texts::kUnreadablePage);
  if (*started == 2) co_return failure(texts::kWindowUnavailable);
  // The limit covers only the script's answer; time spent queued for the GTK thread is not
  // counted.
  auto raced = co_await async::with_deadline(receiver.recv(), async::deadline_after(kEvaluateLimit));
  if (!raced.is_done()) co_return failure(texts::kNoTimelyAnswer);
  auto answer = std::move(raced).value();
  if (!answer) co_return failure(texts::kWindowClosed);
  // A script that threw is a page that could not be read.
  if (!*answer) co_return failure(texts::kCannotReadPage);
  // Checked in bytes before parsing, so an oversized answer is never turned into JSON.
  if ((*answer)->size() > kAnswerLimit) co_return failure(texts::kAnswerTooLong);
  auto value = json::parse(**answer);
  if (!value) co_return failure(texts::kCannotReadPage);
  co_return std::move(*value);
}

async::Task<Result<std::string>> Page::read(ReadMode mode) const {
  Json request = Json::object();
  if (mode == ReadMode::Extract) {
    request["kind"] = "extract";
  } else {
    // Claims a whole block in one atomic step: if the counter stands at 65, this snapshot gets 65
    // to 128 and the next starts at 129, even when reads overlap.
    uint64_t first = counter->fetch_add(kSnapshotBlock);
    request["kind"] = "snapshot";
    request["first"] = first;
    request["limit"] = kSnapshotBlock;
  }
  auto answer = co_await evaluate(request_script(request));
  if (!answer) co_return std::unexpected(answer.error());
  auto current = co_await address();
  if (!current) co_return failure(texts::kNoAddress);
  auto parsed = url::parse(*current);
  auto reported = json::get_str(*answer, "url");
  // The address the script reported must equal the window's address now, character for character;
  // otherwise the page moved between the two and its text would be credited to the wrong address.
  if (!parsed || !allowed(*parsed) || !reported || *reported != *current) co_return failure(texts::kPageChanged);
  co_return format_snapshot(std::move(*answer), *parsed);
}

// An error from the script wins over ok. An ok that is missing, false or not a boolean counts as
// unconfirmed, so the action may have happened all the same.
async::Task<Result<void>> Page::apply(Json request) const {
  auto answer = co_await evaluate(request_script(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (auto error = json::get_str(*answer, "error")) co_return std::unexpected(std::string(*error));
  const Json* ok = json::get(*answer, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) co_return Result<void>{};
  co_return failure(texts::kUnconfirmed);
}

// Polls until the script reports a match or an error, or the budget ends. The deadline is fixed
// once, so page loads and slow answers use up the same budget.
async::Task<Result<std::optional<std::string>>> Page::observe(Json request, std::chrono::milliseconds budget) const {
  auto deadline = async::deadline_after(budget);
  std::string script = request_script(request);
  for (;;) {
    Load now = load.borrow();
    uint64_t mark = now.started;
    // While a load is running the script is not sent; the loop only waits for the next poll.
    if (now.finished >= mark) {
      auto raced = co_await async::with_deadline(evaluate(script), deadline);
      if (!raced.is_done()) co_return std::optional<std::string>();
      auto answer = std::move(raced).value();
      if (!answer) {
        // A page that navigated meanwhile is looked at again once it has loaded.
        if (started() == mark) co_return std::unexpected(answer.error());
      } else if (auto error = json::get_str(*answer, "error")) {
        co_return std::unexpected(std::string(*error));
      } else if (auto match = json::get_str(*answer, "match")) {
        co_return std::optional<std::string>(std::string(tovira::platform::text::take_chars(*match, kMatchChars)));
      }
    }
    auto remaining = deadline - async::Clock::now();
    if (remaining <= async::Clock::duration::zero()) co_return std::optional<std::string>();
    // Sleeps no longer than the time left: with 30 ms remaining it waits 30 ms, not the full 100.
    co_await async::sleep(std::min<async::Clock::duration>(remaining, kObservePoll));
  }
}

// Running out of time is not an error here: the snapshot is still read and the verdict is formed
// from an empty match.
async::Task<Result<std::string>> Page::check(ab::workflow::Condition condition) const {
  auto observed = co_await observe(condition_request(condition), condition.timeout);
  if (!observed) co_return std::unexpected(observed.error());
  auto snapshot = co_await read(ReadMode::Snapshot);
  if (!snapshot) co_return snapshot;
  co_return verification_result(std::move(*observed), *snapshot);
}

async::Task<Result<void>> Page::wait_loaded(uint64_t mark) const {
  // Works on a copy of the receiver, because marking a value as seen changes it and this method is
  // const. Marking before waiting means a change that lands in between still wakes the loop.
  auto receiver = load;
  auto deadline = async::deadline_after(kLoadWait);
  for (;;) {
    if (finished_after(receiver.borrow_and_mark(), mark)) co_return Result<void>{};
    auto raced = co_await async::with_deadline(receiver.changed(), deadline);
    if (!raced.is_done()) co_return failure(texts::kLoadTimeout);
    bool open = std::move(raced).value();
    if (!open) co_return failure(texts::kWindowClosed);
  }
}

async::Task<Result<std::string>> Page::after_navigation(uint64_t mark) const {
  auto loaded = co_await wait_loaded(mark);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return co_await read(ReadMode::Snapshot);
}

// Gives the action 300 ms to start a load. If none starts, the page counts as settled; if one
// does, waiting for it runs under the longer load limit of its own.
async::Task<Result<void>> Page::settle(uint64_t mark) const {
  auto receiver = load;
  auto deadline = async::deadline_after(kSettleWait);
  for (;;) {
    if (receiver.borrow_and_mark().started > mark) co_return co_await wait_loaded(mark);
    auto raced = co_await async::with_deadline(receiver.changed(), deadline);
    if (!raced.is_done()) co_return Result<void>{};
    bool open = std::move(raced).value();
    if (!open) co_return failure(texts::kWindowClosed);
  }
}

async::Task<Result<std::string>> Page::perform(Json request) const {
  // Taken before the action: with started at 3, a click that navigates makes it 4, and settle sees
  // 4 > 3. Taken afterwards, the mark could already be 4 and the new load would be missed.
  uint64_t mark = started();
  auto applied = co_await apply(std::move(request));
  if (!applied) co_return std::unexpected(applied.error());
  auto settled = co_await settle(mark);
  if (!settled) co_return std::unexpected(settled.error());
  co_return co_await read(ReadMode::Snapshot);
}

async::Task<Result<std::string>> Page::control(uint64_t index, ab::ElementAction action) const {
  co_return co_await perform(element_request(index, action, false));
}

}  // namespace tovira_desktop::browser
