#include "desktop/browser/desktop.hpp"

#include <utility>

#include "desktop/browser/texts.hpp"

namespace tovira_desktop::browser {

struct DesktopBrowser::State {
  std::atomic<bool> windows_enabled{false};
};

DesktopBrowser::DesktopBrowser() : state_(std::make_shared<State>()) {}
DesktopBrowser::~DesktopBrowser() = default;

std::shared_ptr<DesktopBrowser> DesktopBrowser::create() {
  return std::shared_ptr<DesktopBrowser>(new DesktopBrowser());
}

void DesktopBrowser::set_extension(std::shared_ptr<ExtensionPath> extension) {
  std::lock_guard lock(extension_mutex_);
  extension_ = std::move(extension);
}

std::shared_ptr<ExtensionPath> DesktopBrowser::extension() const {
  std::lock_guard lock(extension_mutex_);
  return extension_;
}

void DesktopBrowser::configure(bool windows_enabled) { state_->windows_enabled.store(windows_enabled); }

bool DesktopBrowser::enabled() const { return state_->windows_enabled.load() || extension_selected(); }

bool DesktopBrowser::extension_selected() const {
  auto path = extension();
  return path && path->selected();
}

tovira::platform::async::Task<Outcome<std::string>> DesktopBrowser::action(std::string session, Action action) const {
  // The extension, when paired, serves every action, navigation and downloads included.
  if (auto path = extension(); path && path->selected())
    co_return co_await path->action(std::move(session), std::move(action), counter_);
  if (!state_->windows_enabled.load()) co_return std::unexpected(std::string(texts::kDisabled));
  co_return std::unexpected(std::string(texts::kNoPage));
}

tovira::platform::async::Task<Outcome<std::string>> DesktopBrowser::capture(std::string session) const {
  if (auto path = extension(); path && path->selected()) co_return co_await path->capture(std::move(session));
  if (!state_->windows_enabled.load()) co_return std::unexpected(std::string(texts::kDisabled));
  co_return std::unexpected(std::string(texts::kNoPage));
}

void DesktopBrowser::close(std::string session) const {
  if (auto path = extension()) path->close(session);
}

}  // namespace tovira_desktop::browser
