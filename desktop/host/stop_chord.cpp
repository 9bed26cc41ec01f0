#include "desktop/host/stop_chord.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tovira_desktop::stop_chord {

namespace {

struct Grab {
  Display* display = nullptr;
  KeyCode keycode = 0;
  bool active = false;
  std::function<void()> on_press;
};
Grab g_grab;

constexpr unsigned kChord = ControlMask | Mod1Mask | ShiftMask;
// NumLock and CapsLock must not keep the chord from matching.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress || !g_grab.active) return GDK_FILTER_CONTINUE;
  unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
  if (event->xkey.keycode != g_grab.keycode || state != kChord) return GDK_FILTER_CONTINUE;
  if (g_grab.on_press) g_grab.on_press();
  return GDK_FILTER_REMOVE;
}

}  // namespace

std::expected<void, GrabError> grab(std::function<void()> on_press) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return std::unexpected(GrabError{false, "no X11 display"});
  g_grab.display = gdk_x11_display_get_xdisplay(gdk);
  g_grab.keycode = XKeysymToKeycode(g_grab.display, XK_Escape);
  if (g_grab.keycode == 0) return std::unexpected(GrabError{false, "no key code for Escape"});
  ::Window root = DefaultRootWindow(g_grab.display);
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned extra : kIgnored)
    XGrabKey(g_grab.display, g_grab.keycode, kChord | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(g_grab.display, False);
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned extra : kIgnored) XUngrabKey(g_grab.display, g_grab.keycode, kChord | extra, root);
    XSync(g_grab.display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return std::unexpected(GrabError{true, "Ctrl+Alt+Shift+Escape is held by another program"});
  }
  g_grab.on_press = std::move(on_press);
  g_grab.active = true;
  gdk_window_add_filter(nullptr, filter, nullptr);
  return {};
}

std::optional<std::string> ungrab() {
  if (!g_grab.active) return std::nullopt;
  GdkDisplay* gdk = gdk_display_get_default();
  ::Window root = DefaultRootWindow(g_grab.display);
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned extra : kIgnored) XUngrabKey(g_grab.display, g_grab.keycode, kChord | extra, root);
  XSync(g_grab.display, False);
  int error = gdk_x11_display_error_trap_pop(gdk);
  gdk_window_remove_filter(nullptr, filter, nullptr);
  g_grab.active = false;
  if (error != 0) return std::string("the X server refused to release the chord");
  return std::nullopt;
}

}  // namespace tovira_desktop::stop_chord
