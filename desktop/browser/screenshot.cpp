// A picture of a built-in window's visible page: taken only of a loaded web page, and
// refused when the page started another load or moved while the picture was taken.
#include "desktop/browser/page.hpp"
#include "desktop/browser/texts.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"

namespace tovira_desktop::browser {

namespace url = tovira::platform::url;
using shell::Shell;
using tovira::platform::Result;

namespace {

constexpr std::chrono::seconds kCaptureLimit{8};
constexpr std::size_t kMaxImage = 16777216;
// Both limits are needed: 6000 x 4000 is exactly 24,000,000 pixels and passes, while 8192 x 8192
// meets the side limit but has 67,108,864 pixels and is refused.
constexpr uint64_t kMaxSide = 8192, kMaxPixels = 24000000;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Works over two one-shot channels: the first brings back what the main thread found and whether a
// capture began, the second brings the image. The page's load state and address are compared
// before and after, so the picture belongs to the page that was checked.
async::Task<Result<std::string>> Page::screenshot() const {
  using Answer = Result<std::string>;
  // What the GTK thread found before it asked WebKit: the address and the physical size.
  struct Start {
    std::optional<std::string> address;
    uint64_t width = 0, height = 0;
    bool window = false, sent = false;
  };
  auto [sender, receiver] = async::oneshot<Answer>();
  auto shared = std::make_shared<async::OneshotSender<Answer>>(std::move(sender));
  auto [start_tx, start_rx] = async::oneshot<Start>();
  auto start_shared = std::make_shared<async::OneshotSender<Start>>(std::move(start_tx));
  // A copy taken before the capture starts; the checks at the end compare against it.
  Load before = load.borrow();
  auto rule = allowed;
  // Captures copies and not `this`, so the closure does not read the Page's members from the main
  // thread.
  Shell::run_on_main([shell = shell, label = label, shared, start_shared, before, rule] {
    Start start;
    auto window = shell->window(label);
    if (window) {
      start.window = true;
      auto [w, h] = window->inner_size();
      int scale = window->scale_factor();
      // Physical pixels: 1280 wide at scale 2 gives 2560. Clamping comes before the cast because a
      // negative value would turn into a huge unsigned one.
      start.width = uint64_t(std::max(0, w * scale));
      start.height = uint64_t(std::max(0, h * scale));
      start.address = window->url();
      auto parsed = start.address ? url::parse(*start.address) : url::parse("");
      // At least one load must have finished and none may be outstanding: started 3 with finished
      // 2 is still loading.
      bool loaded = before.finished != 0 && before.finished >= before.started;
      bool sized = start.width >= 1 && start.height >= 1 && start.width <= kMaxSide && start.height <= kMaxSide &&
                   start.width * start.height <= kMaxPixels;
      if (start.address && parsed && rule(*parsed) && loaded && sized)
        start.sent = window->snapshot([shared](Answer answer) { shared->send(std::move(answer)); });
    }
    // Sent whether or not a capture began, so the coroutine can tell which condition stopped it.
    start_shared->send(std::move(start));
  });
  auto started = co_await start_rx.recv();
  if (!started || !started->window) co_return failure(texts::kWindowUnavailable);
  uint64_t w = started->width, h = started->height;
  // The order of these checks decides which message is given when several conditions fail.
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) co_return failure(texts::kCaptureSize);
  if (!started->address) co_return failure(texts::kCaptureNoAddress);
  if (!started->sent) {
    auto parsed = url::parse(*started->address);
    bool loaded = before.finished != 0 && before.finished >= before.started;
    if (!parsed || !allowed(*parsed) || !loaded) co_return failure(texts::kCaptureLoading);
    co_return failure(texts::kWindowUnavailable);
  }
  // The limit covers the wait for the image, not the earlier wait for the main thread.
  auto raced = co_await async::with_deadline(receiver.recv(), async::deadline_after(kCaptureLimit));
  if (!raced.is_done()) co_return failure(texts::kCaptureTimeout);
  auto answer = std::move(raced).value();
  if (!answer) co_return failure(texts::kWindowClosed);
  if (!*answer)
    co_return failure((*answer).error() == shell::Window::kSnapshotUnencoded ? texts::kCaptureEncode
                                                                             : texts::kCaptureWebKit);
  auto now = co_await address();
  // The count catches a reload of the same address; the address comparison catches a change that
  // starts no new load.
  if (load.borrow().started != before.started || !now || *now != *started->address)
    co_return failure(texts::kCaptureMoved);
  std::string png = std::move(**answer);
  if (png.empty() || png.size() > kMaxImage) co_return failure(texts::kCaptureBadSize);
  co_return png;
}

}  // namespace tovira_desktop::browser
