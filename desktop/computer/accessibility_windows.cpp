// The X11 side the accessibility worker reads through: the same discovery, owners, titles
// and frames as the window listing, so both sides clean and compare titles alike.
#include <sys/stat.h>

#include <algorithm>

#include "desktop/computer/accessibility_windows.hpp"
#include "desktop/computer/input.hpp"
#include "desktop/computer/texts.hpp"
#include "desktop/computer/x11.hpp"

namespace tovira_desktop::computer {

using tovira::platform::Result;

namespace {

constexpr const char* kChanged = texts::kWindowChanged;

// Holds one X connection and its atoms for the worker. open() must succeed first: until then the
// methods that need the connection answer with nothing or false.
class X11Windows final : public accessibility::WindowSystem {
 public:
  // Works on local values and stores them only once the window is found among the candidates, so a
  // failed open leaves the members as they were.
  tovira::platform::Result<void> open(uint32_t, uint32_t window_id) override {
    auto conn = connect();
    if (!conn) return tovira::platform::fail(conn.error().message);
    auto atoms = Atoms::load(conn->get());
    if (!atoms) return tovira::platform::fail(texts::kNoAtoms);
    auto list = candidates(conn->get(), conn->root, atoms->stacking, atoms->client_list);
    if (!list) return tovira::platform::fail(list.error().message);
    // An id no longer in the list is reported as a changed window, not as a connection failure.
    if (std::find(list->ids.begin(), list->ids.end(), window_id) == list->ids.end())
      return tovira::platform::fail(kChanged);
    conn_ = std::move(*conn);
    atoms_ = *atoms;
    return {};
  }
  std::optional<std::string> app_name(uint32_t pid, uint32_t uid) override {
    return computer::app_name(pid, uid_t(uid));
  }
  // Needs both a visible frame for this window and pid and a readable title; if either is missing
  // there is no identity, not a partial one.
  std::optional<accessibility::Target> identity(uint32_t pid, uint32_t window_id) override {
    if (!conn_.c) return std::nullopt;
    auto frame = visible_frame(conn_.get(), conn_.root, window_id, pid);
    if (!frame) return std::nullopt;
    auto name = title(conn_.get(), window_id, atoms_.wm_name, atoms_.utf8);
    if (!name) return std::nullopt;
    return accessibility::Target{*name, {frame->x, frame->y, frame->width, frame->height}};
  }
  bool activate_for_text(uint32_t pid, uint32_t window_id) override {
    return conn_.c && input::activate_for_text(conn_.get(), conn_.root, pid, window_id).has_value();
  }
  bool window_has_focus(uint32_t window_id) override {
    if (!conn_.c) return false;
    // The caller gives only the window, so its owner is read afresh from the server for the focus
    // test.
    auto owner = owner_pid(conn_.get(), window_id);
    return owner && input::window_has_focus(conn_.get(), conn_.root, *owner, window_id);
  }

 private:
  Connection conn_;
  Atoms atoms_;
};

}  // namespace

// The window system object lives for this one request, and its connection goes with it. Errors are
// reduced to their message.
Result<std::string> serve_accessibility(uint32_t parent_pid, std::string_view input) {
  X11Windows windows;
  auto served = accessibility::serve_input(parent_pid, input, windows);
  if (!served) return std::unexpected(served.error().message);
  return std::move(*served);
}

}  // namespace tovira_desktop::computer
