/*
 * Answers questions about X11 windows by reading the properties a window manager and its clients
 * publish. A window counts as known when the root window lists it, and as belonging to a process
 * when its _NET_WM_PID says so. The private helpers turn raw property data into owned C++ values,
 * so Xlib memory does not leave them. The public methods share one display connection, opened in
 * the constructor and closed in the destructor. Activation asks the window manager for the focus
 * and then polls the focus check until it agrees.
 */
#include "tests/desktop/computer/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/computer/atspi/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira::testing {

namespace acc = tovira_desktop::computer::accessibility;
using tovira::platform::fail;

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Reads at most 4096 items of a 32-bit property. A missing property or one of another type gives
// an empty vector, so callers test for emptiness before using the first item.
std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, Atom type) {
  Atom atom = XInternAtom(d, name, False);
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // Xlib hands back format 32 data as an array of unsigned long, even where long is 64 bits wide,
  // so the cast must stay unsigned long and not uint32_t.
  if (XGetWindowProperty(d, w, atom, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
  if (data) XFree(data);
  return out;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME. A length of 256 counts 32-bit
// units, so up to 1024 bytes are read before the text is shortened.
std::optional<std::string> title_of(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string raw;
  if (XGetWindowProperty(d, w, name, 0, 256, False, utf8, &actual, &format, &count, &after, &data) == Success && data &&
      actual == utf8 && format == 8 && count > 0)
    raw.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  // Cleared so that the XFree after the second read cannot release the first buffer again.
  data = nullptr;
  if (raw.empty()) {
    if (XGetWindowProperty(d, w, XA_WM_NAME, 0, 256, False, XA_STRING, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == XA_STRING && format == 8 && count > 0)
      for (unsigned long i = 0; i < count; ++i) {
        // STRING text is Latin-1, so each byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives
        // 0xC3 0xA9.
        unsigned char c = data[i];
        if (c < 0x80)
          raw.push_back(static_cast<char>(c));
        else {
          raw.push_back(static_cast<char>(0xC0 | (c >> 6)));
          raw.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
    if (data) XFree(data);
  }
  std::string kept = acc::printable_prefix(raw, 256);
  // Trimming serves just to detect a blank title; the returned text keeps its outer spaces.
  if (tovira::platform::text::trim(kept).empty()) return std::nullopt;
  return kept;
}

}  // namespace

XlibWindows::XlibWindows() { display_ = XOpenDisplay(nullptr); }
XlibWindows::~XlibWindows() {
  if (display_) XCloseDisplay(dpy(display_));
}

tovira::platform::Result<void> XlibWindows::open(uint32_t, uint32_t window_id) {
  if (!display_) return fail("无法连接 X11 显示");
  Display* d = dpy(display_);
  for (unsigned long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
    if (w == window_id) return {};
  return fail(acc::texts::kWindowChanged);
}

// Needs no display. The owner of /proc/<pid> must be the given user, and the name is the last part
// of the exe link, so /usr/bin/foo gives foo.
std::optional<std::string> XlibWindows::app_name(uint32_t pid, uint32_t uid) {
  struct stat st {};
  std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != uid) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  return exe.filename().string();
}

std::optional<acc::Target> XlibWindows::identity(uint32_t pid, uint32_t window_id) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  XSync(d, False);
  // The window must state this pid as its owner; a window without _NET_WM_PID is refused.
  auto owner = cardinals(d, window_id, "_NET_WM_PID", XA_CARDINAL);
  if (owner.empty() || owner[0] != pid) return std::nullopt;
  XWindowAttributes attr;
  if (!XGetWindowAttributes(d, window_id, &attr)) return std::nullopt;
  // Leaves input-only windows, unmapped ones and those the window manager does not handle, such as
  // menus and tooltips.
  if (attr.c_class != InputOutput || attr.map_state != IsViewable || attr.override_redirect) return std::nullopt;
  if (attr.root != DefaultRootWindow(d) || attr.width == 0 || attr.height == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  // The position in attr is relative to the parent, which may be a window manager's frame, so the
  // window's own origin is translated to root coordinates.
  if (!XTranslateCoordinates(d, window_id, attr.root, 0, 0, &x, &y, &child)) return std::nullopt;
  auto title = title_of(d, window_id);
  if (!title) return std::nullopt;
  return acc::Target{*title, {x, y, attr.width, attr.height}};
}

bool XlibWindows::activate_for_text(uint32_t, uint32_t window_id) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_id;
  ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  // In the EWMH message, 2 marks the request as coming from a pager or similar tool acting for the
  // user.
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
  // Checks before each sleep, so a window already focused returns at once; otherwise 40 waits of
  // 25 ms give up after about a second.
  for (int i = 0; i < 40; ++i) {
    if (window_has_focus(window_id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool XlibWindows::window_has_focus(uint32_t window_id) {
  Display* d = dpy(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus may sit on a child of the window (a toolkit's focus proxy).
  for (Window w = focus; w != 0 && w != PointerRoot;) {
    if (w == window_id) return true;
    Window root, parent;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    if (w == root) return false;
    w = parent;
  }
  return false;
}

std::vector<uint32_t> XlibWindows::windows_of(uint32_t pid) {
  std::vector<uint32_t> out;
  if (!display_) return out;
  Display* d = dpy(display_);
  // Keeps the order of the client list and drops windows whose title is missing or blank.
  for (unsigned long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    auto owner = cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (!owner.empty() && owner[0] == pid && title_of(d, w)) out.push_back(static_cast<uint32_t>(w));
  }
  return out;
}

}  // namespace tovira::testing
