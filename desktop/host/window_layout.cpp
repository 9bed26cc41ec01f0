#include "desktop/host/window_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "desktop/host/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::window_layout {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr int kPreviewWidening = 730;
// The first window takes this share of the work area, kept within these bounds.
constexpr double kFirstShareWidth = 0.8;
constexpr double kFirstShareHeight = 0.85;
constexpr double kFirstMinWidth = 800, kFirstMaxWidth = 1440;
constexpr double kFirstMinHeight = 600, kFirstMaxHeight = 1000;
constexpr unsigned kWriteDelayMs = 250;

using tovira::platform::text::fill;

Result<void> write_file(const Path& path, const std::string& text) {
  Path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string(texts::kNoParent));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  for (unsigned char b : tovira::platform::crypto::random_bytes(6)) suffix.push_back(kAlphabet[b % 62]);
  Path tmp = dir / (".tmp" + suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

}  // namespace

std::optional<WindowSize> parse_size(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* w = json::get(*parsed, "width");
  const Json* h = json::get(*parsed, "height");
  if (!w || !h || !w->is_number() || !h->is_number()) return std::nullopt;
  WindowSize size{w->get<double>(), h->get<double>()};
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
    return std::nullopt;
  return size;
}

std::string size_json(const WindowSize& size) {
  Json out = Json::object();
  out["width"] = size.width;
  out["height"] = size.height;
  return json::dump(out);
}

WindowSize first_size(int area_width, int area_height, int decoration_width, int decoration_height) {
  double room_w = std::max(1, area_width - std::max(0, decoration_width));
  double room_h = std::max(1, area_height - std::max(0, decoration_height));
  double w = std::clamp(std::round(area_width * kFirstShareWidth), kFirstMinWidth, kFirstMaxWidth);
  double h = std::clamp(std::round(area_height * kFirstShareHeight), kFirstMinHeight, kFirstMaxHeight);
  return {std::min(w, room_w), std::min(h, room_h)};
}

int fit_x(int x, int left, int width, int outer) {
  int64_t right = static_cast<int64_t>(left) + std::max(0, width - outer);
  right = std::min<int64_t>(right, INT32_MAX);
  return static_cast<int>(std::clamp<int64_t>(x, left, std::max<int64_t>(left, right)));
}

std::optional<double> PreviewLayout::normal_width() const {
  std::lock_guard lock(mutex_);
  if (!widened_) return std::nullopt;
  return widened_->normal_width;
}

Result<void> PreviewLayout::set_open(const shell::Window& window, bool open) {
  std::lock_guard lock(mutex_);
  if (open == widened_.has_value()) return {};
  if (window.maximized_or_fullscreen()) {
    widened_.reset();
    return {};
  }
  auto area = window.work_area();
  if (!area) return {};
  auto [width, height] = window.inner_size();
  auto [x, y] = window.position();
  auto [deco_w, deco_h] = window.decoration();
  (void)deco_h;
  double target = open ? width + kPreviewWidening : widened_->normal_width;
  int capped = std::min(static_cast<int>(std::lround(target)), std::max(0, (*area)[2] - deco_w));
  if (capped == 0 || (open && capped <= width)) return {};
  window.set_inner_size(capped, height);
  int start = x;
  if (!open && widened_->position_saved && widened_->area_left == (*area)[0]) start = widened_->saved_x;
  int nx = fit_x(start, (*area)[0], (*area)[2], capped + deco_w);
  if (nx != x) window.move(nx, y);
  if (open)
    widened_ = Widened{true, x, static_cast<double>(width), (*area)[0]};
  else
    widened_.reset();
  return {};
}

Result<void> WindowSizeStore::restore(const shell::Window& window) const {
  std::optional<WindowSize> size;
  if (std::ifstream in(path_, std::ios::binary); in) {
    std::stringstream buffer;
    buffer << in.rdbuf();
    size = parse_size(buffer.str());
  }
  if (!size) {
    // Nothing saved (the first run, or a file that cannot be used): a size that suits the
    // screen rather than the toolkit's small default.
    auto area = window.work_area();
    if (!area) return {};
    auto [dw, dh] = window.decoration();
    WindowSize first = first_size((*area)[2], (*area)[3], dw, dh);
    window.set_inner_size(static_cast<int>(std::lround(first.width)), static_cast<int>(std::lround(first.height)));
    return {};
  }
  double w = size->width, h = size->height;
  if (auto area = window.work_area()) {
    auto [dw, dh] = window.decoration();
    w = std::min(w, static_cast<double>(std::max(1, (*area)[2] - dw)));
    h = std::min(h, static_cast<double>(std::max(1, (*area)[3] - dh)));
  }
  window.set_inner_size(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
  return {};
}

void WindowSizeStore::resized(const shell::Window& window, int width, int height, const PreviewLayout& preview) {
  if (window.maximized_or_fullscreen()) return;
  double scale = std::max(1, window.scale_factor());
  WindowSize size{width / scale, height / scale};
  if (auto normal = preview.normal_width()) size.width = *normal;
  if (!(size.width > 0) || !(size.height > 0)) return;
  std::lock_guard lock(mutex_);
  pending_ = size;
  if (timer_) shell::Shell::cancel_timeout(timer_);
  timer_ = shell::Shell::timeout(kWriteDelayMs, [this] {
    {
      std::lock_guard inner(mutex_);
      timer_ = 0;
    }
    flush();
  });
}

void WindowSizeStore::flush() {
  std::lock_guard lock(mutex_);
  if (!pending_) return;
  if (auto written = write_file(path_, size_json(*pending_)); !written) {
    std::cerr << fill(texts::kSaveSizeFailed, written.error().message) << std::flush;
    return;
  }
  pending_.reset();
}

}  // namespace tovira_desktop::window_layout
