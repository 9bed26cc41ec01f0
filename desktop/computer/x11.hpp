// The X11 side of computer use: the local display (Wayland refused), the atoms, the
// top-level windows in stacking order and the facts every other step relies on: the owning
// process (X-Resource, never the window's own claim), the application (from /proc), the
// title and the on-screen frame. Each caller owns its connection and uses it from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer {

using Json = tovira::platform::json::Json;

// The display name, or why there is none for us.
tovira::platform::Result<std::string> display();

struct Connection {
  std::shared_ptr<xcb_connection_t> c;
  xcb_window_t root = 0;
  xcb_connection_t* get() const { return c.get(); }
};
tovira::platform::Result<Connection> connect();

// Holds the X server for one connection alone: no other client's request (a window mapped,
// raised or moved, the focus taken) is carried out until it is let go. A check and the step
// it guards run inside one, so what was checked is what the step meets. It is held for a
// few round trips only, and never while waiting for another client.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  void release() {
    if (!c_) return;
    xcb_ungrab_server(c_);
    xcb_flush(c_);
    c_ = nullptr;
  }

 private:
  xcb_connection_t* c_;
};

struct Atoms {
  xcb_atom_t stacking = 0, client_list = 0, wm_name = 0, utf8 = 0;
  static std::optional<Atoms> load(xcb_connection_t* c);
};

struct Candidates {
  std::vector<xcb_window_t> ids;  // top-most first
  bool more = false;
};
tovira::platform::Result<Candidates> candidates(xcb_connection_t* c, xcb_window_t root, xcb_atom_t stacking,
                                                xcb_atom_t client_list);

std::optional<uint32_t> owner_pid(xcb_connection_t* c, xcb_window_t window);
std::optional<std::string> app_name(uint32_t pid, uid_t uid);
std::optional<std::string> title(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wm_name, xcb_atom_t utf8);
// The first n characters that are no control characters.
std::string printable_prefix(std::string_view text, std::size_t n);

struct Frame {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
};
std::optional<Frame> visible_frame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t pid);
std::optional<Json> overlay_frame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, uint32_t pid);

struct Filters {
  std::optional<std::string> app;
  std::optional<uint32_t> pid;
  std::optional<uint32_t> frame;
};
// Reads and checks a request text; any failure is the one message.
tovira::platform::Result<Filters> parse_filters(std::string_view text);
// The windows worker's work: the list, or the frame of one window.
tovira::platform::Result<Json> windows(uint32_t parent, const Filters& filters);

}  // namespace tovira_desktop::computer
