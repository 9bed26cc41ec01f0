// A batch of element steps in a built-in window: every step but the last keeps the
// snapshot's numbering, each waits until its element is ready, the first failure stops
// the run with a report of how far it got, and the run ends with the condition's
// verification or a fresh snapshot.
#include "desktop/browser/extension_texts.hpp"
#include "desktop/browser/page.hpp"
#include "desktop/browser/requests.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::browser {

namespace ab = tovira_app_server::browser;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

// Handed to observe anew for each step, so one slow control takes no time from the next.
constexpr std::chrono::milliseconds kReadyBudget{1200};

// Conditions of other kinds give nullopt, and batch then has no selector to validate before it
// starts.
std::optional<std::string> selector_of(const ab::workflow::Condition& condition) {
  namespace c = ab::workflow::condition;
  if (auto* v = std::get_if<c::Visible>(&condition.kind)) return v->selector;
  if (auto* e = std::get_if<c::Enabled>(&condition.kind)) return e->selector;
  if (auto* t = std::get_if<c::TextContains>(&condition.kind)) return t->selector;
  return std::nullopt;
}

}  // namespace

async::Task<Result<std::string>> Page::batch(std::vector<ab::workflow::Step> steps,
                                             std::optional<ab::workflow::Condition> expect) const {
  uint64_t mark = started();
  if (expect)
    if (auto selector = selector_of(*expect)) {
      // The selector is tried before the first step, so one that is refused ends the batch before
      // any step has been applied.
      Json validate = Json::object();
      validate["kind"] = "validate";
      validate["selector"] = *selector;
      auto valid = co_await apply(std::move(validate));
      if (!valid) co_return std::unexpected(valid.error());
    }
  const std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The last argument is true while more steps follow: three steps get true, true, false.
    Json request = element_request(steps[i].index, steps[i].action, i + 1 < n);
    std::optional<std::string> failed;
    // A load since mark means the page has moved on, and the numbers the steps were given belong
    // to the earlier document, so this step is not applied.
    if (started() != mark) {
      failed = extension::texts::kNavigatedEarly;
    } else {
      Json ready = Json::object();
      ready["kind"] = "ready";
      ready["index"] = steps[i].index;
      auto observed = co_await observe(std::move(ready), kReadyBudget);
      if (!observed) {
        failed = observed.error().message;
      } else if (!*observed) {
        failed = extension::texts::kControlNotReady;
      } else {
        auto applied = co_await apply(std::move(request));
        if (!applied) failed = applied.error().message;
      }
    }
    // If the third step fails (i is 2), the report carries 3 as the failed step and 2 as the
    // number done. When the snapshot cannot be read, an empty string takes its place, so the
    // step's own error still goes out.
    if (failed) {
      auto snapshot = co_await read(ReadMode::Snapshot);
      co_return std::unexpected(fill(extension::texts::kBatchStopped, {std::to_string(i + 1), std::to_string(i),
                                                                       *failed, snapshot ? *snapshot : std::string()}));
    }
  }
  // From here on all n steps have been applied. Errors carry that count, so that a caller does not
  // take them for a failed step and repeat the batch.
  auto done = [&](const std::string& error) {
    return std::unexpected(fill(extension::texts::kBatchUnchecked, {std::to_string(n), error}));
  };
  auto settled = co_await settle(mark);
  if (!settled) co_return done(settled.error().message);
  Result<std::string> final_text;
  if (expect)
    final_text = co_await check(*expect);
  else
    final_text = co_await read(ReadMode::Snapshot);
  if (!final_text) co_return done(final_text.error().message);
  co_return fill(extension::texts::kBatchDone, {std::to_string(n), *final_text});
}

}  // namespace tovira_desktop::browser
