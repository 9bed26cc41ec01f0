#include "desktop/computer/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <xcb/xtest.h>

#include "desktop/computer/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::computer::input {

namespace cc = tovira_app_server::computer;
using namespace std::chrono_literals;
using tovira::platform::Result;

namespace {

constexpr const char* kDispatched =
    "Input dispatched after checking the target window. Read the window again to verify the result before repeating "
    "any "
    "action.";

using Step = Result<void>;
std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
  return {p, &std::free};
}

struct Point {
  int16_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

bool belongs_to_window(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_window_t window,
                       xcb_window_t candidate) {
  if (candidate == 0 || candidate == 1 || candidate == root || owner_pid(c, candidate) != pid) return false;
  for (int i = 0; i < 32 && candidate != 0 && candidate != 1 && candidate != root; ++i) {
    if (candidate == window) return true;
    auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, candidate), nullptr));
    if (!tree) return false;
    candidate = tree->parent;
  }
  return false;
}

bool focus_in(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_window_t window) {
  auto focus = owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return focus && belongs_to_window(c, root, pid, window, focus->focus);
}

// Whether a top-level window's outer rectangle (border included) holds the root point.
bool covers(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t border, int16_t px, int16_t py) {
  return px >= x && py >= y && px < int64_t(x) + w + 2 * border && py < int64_t(y) + h + 2 * border;
}

bool window_covers(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, int16_t px, int16_t py) {
  auto g = owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!g || g->root != root) return true;  // gone: it may have been there
  return covers(g->x, g->y, g->width, g->height, g->border_width, px, py);
}

// Records, from the moment it is made until it is read, whether the desktop changed in a way
// that can send an input somewhere else. For the pointer: a top-level window mapped, unmapped,
// moved, resized, restacked or reparented where the point is; the target's own top-level
// window changed in any way (moved away, the point is no longer its); or the target or a
// window between it and its top-level window moved, resized, restacked, unmapped or
// reparented, which a window manager's frame hides from the root. For the keyboard: the
// focus leaving the window. It is made inside the server grab, so nothing before it counts.
class Watch {
 public:
  Watch(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) : c_(c), root_(root), window_(window) {
    uint32_t sub = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &sub);
    uint32_t own = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &own);
    // The windows from the target up to its top-level window, the child of the root.
    top_ = window_;
    for (int i = 0; i < 32; ++i) {
      auto tree = owned(xcb_query_tree_reply(c_, xcb_query_tree(c_, top_), nullptr));
      if (!tree || tree->parent == XCB_NONE || tree->parent == root_) break;
      top_ = tree->parent;
      uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c_, top_, XCB_CW_EVENT_MASK, &structure);
      between_.push_back(top_);
    }
    // Whatever this connection was sent before the selections is not a change.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (auto* e = xcb_poll_for_event(c_)) free(e);
  }
  ~Watch() {
    uint32_t none = 0;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &none);
    xcb_change_window_attributes(c_, window_, XCB_CW_EVENT_MASK, &none);
    for (xcb_window_t w : between_) xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (auto* e = xcb_poll_for_event(c_)) free(e);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Whether anything that could have moved a pointer event at `p` (or, without a point, a key
  // event) happened since the watch began. A round trip first brings every event the server
  // sent before now.
  bool changed(std::optional<std::pair<int16_t, int16_t>> p) {
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    bool seen = false;
    while (auto* raw = xcb_poll_for_event(c_)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> e(raw, &std::free);
      if (seen) continue;
      uint8_t type = e->response_type & 0x7f;
      if (type == XCB_FOCUS_OUT) {
        auto* f = reinterpret_cast<xcb_focus_out_event_t*>(e.get());
        if (!p && f->event == window_ && f->detail != XCB_NOTIFY_DETAIL_INFERIOR &&
            (f->mode == XCB_NOTIFY_MODE_NORMAL || f->mode == XCB_NOTIFY_MODE_WHILE_GRABBED))
          seen = true;
        continue;
      }
      // What a client sends of its own (a window manager's configure notices to its clients)
      // changes nothing on the server.
      if (!p || (e->response_type & 0x80)) continue;
      auto [px, py] = *p;
      // The structure events all carry the window they were selected on and the window they
      // are about in the same places.
      xcb_window_t event = 0, w = 0;
      switch (type) {
        case XCB_CONFIGURE_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_configure_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          if (event == root_ && w != top_) {
            if (covers(ev->x, ev->y, ev->width, ev->height, ev->border_width, px, py)) seen = true;
            continue;
          }
          break;
        }
        case XCB_MAP_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          break;
        }
        case XCB_UNMAP_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_unmap_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          break;
        }
        case XCB_CIRCULATE_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_circulate_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          break;
        }
        case XCB_REPARENT_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_reparent_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          break;
        }
        case XCB_GRAVITY_NOTIFY: {
          auto* ev = reinterpret_cast<xcb_gravity_notify_event_t*>(e.get());
          event = ev->event, w = ev->window;
          break;
        }
        default: continue;
      }
      // The target's own path to the root changed: where the point lands is no longer known.
      if (w == top_ || w == window_ || std::find(between_.begin(), between_.end(), w) != between_.end()) {
        seen = true;
        continue;
      }
      if (event == root_ && window_covers(c_, root_, w, px, py)) seen = true;
    }
    return seen;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_, window_;
  xcb_window_t top_ = 0;
  std::vector<xcb_window_t> between_;
};

struct Target {
  xcb_connection_t* c;
  tovira::platform::async::CancellationToken token;
  uint32_t pid;
  xcb_window_t window, root;
  Frame frame;

  Step check_frame() const {
    if (token.is_cancelled()) return fail(texts::kStopped);
    auto now = visible_frame(c, root, window, pid);
    if (!now || now->x != frame.x || now->y != frame.y || now->width != frame.width || now->height != frame.height)
      return fail(texts::kChanged);
    return {};
  }
  Step focused() const { return focus_in(c, root, pid, window) ? Step{} : fail(texts::kChanged); }

  Result<Point> point(double px, double py) const {
    auto axis = [](double p, uint16_t size, int16_t origin) -> Result<int16_t> {
      if (!(p >= 0 && p < size)) return fail(texts::kOutside);
      double f = std::floor(p) + origin;
      int64_t v = std::isnan(f) ? 0 : int64_t(std::clamp(f, -2147483648.0, 2147483647.0));
      if (v < -32768 || v > 32767) return fail(texts::kOffScreen);
      return int16_t(v);
    };
    auto x = axis(px, frame.width, frame.x);
    if (!x) return std::unexpected(x.error());
    auto y = axis(py, frame.height, frame.y);
    if (!y) return std::unexpected(y.error());
    return Point{*x, *y};
  }

  Step hit(Point p) const {
    xcb_window_t current = root;
    for (int i = 0; i < 32; ++i) {
      auto r =
          owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, root, current, p.x, p.y), nullptr));
      if (!r) return fail(texts::kFailed);
      if (!r->same_screen) return fail(texts::kCovered);
      if (r->child == 0) return belongs_to_window(c, root, pid, window, current) ? Step{} : fail(texts::kCovered);
      current = r->child;
    }
    return fail(texts::kCovered);
  }

  Step send(uint8_t type, uint8_t detail, std::optional<Point> at = std::nullopt) const {
    auto cookie = xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, at ? root : XCB_NONE, at ? at->x : 0,
                                              at ? at->y : 0, 0);
    auto err = owned(xcb_request_check(c, cookie));
    if (err) return fail(texts::kFailed);
    return {};
  }

  // Where this call last put the pointer. Between two steps (the clicks of a double click, the
  // steps of a drag) the server is not held, and a pointer found elsewhere is the user's hand.
  mutable std::optional<Point> placed;

  Step move_pointer(Point p) const {
    if (placed) {
      auto q = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
      if (!q) return fail(texts::kFailed);
      if (!q->same_screen || q->root_x != placed->x || q->root_y != placed->y) return fail(texts::kMoved);
    }
    if (auto s = check_frame(); !s) return s;
    if (auto s = focused(); !s) return s;
    if (auto s = hit(p); !s) return s;
    if (auto s = send(XCB_MOTION_NOTIFY, 0, p); !s) return s;
    if (auto s = check_frame(); !s) return s;
    if (auto s = focused(); !s) return s;
    auto q = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (!q) return fail(texts::kFailed);
    if (!q->same_screen || q->root_x != p.x || q->root_y != p.y) return fail(texts::kMoved);
    placed = p;
    return hit(p);
  }

  bool button_down(uint8_t number) const {
    auto q = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    return q && (q->mask & uint16_t(XCB_BUTTON_MASK_1 << (number - 1)));
  }

  // Our own release reaches the pointer's state only when the server has taken it from its
  // input queue, and while a window manager holds the pointer in a synchronous grab (click
  // to focus) it waits there until the manager lets the press through. Until then the
  // button still reads as pressed, and the next input would take our own click for a button
  // the user holds. So the input that let a button go waits, bounded, until the server
  // reads it as released. A button someone else holds stays held: the wait ends at its
  // bound, and the next input's check refuses it as before.
  bool settle_release(uint8_t number, std::chrono::milliseconds bound = 500ms) const {
    const uint16_t mask = uint16_t(XCB_BUTTON_MASK_1 << (number - 1));
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      auto q = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
      if (!q) return false;
      if (!(q->mask & mask)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  Step mouse_released() const {
    auto q = owned(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (!q) return fail(texts::kFailed);
    uint16_t buttons =
        XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
    if (q->mask & buttons) return fail(texts::kButtonHeld);
    return {};
  }

  Step activate() const {
    if (auto s = check_frame(); !s) return s;
    if (focus_in(c, root, pid, window)) return {};
    const char* name = "_NET_ACTIVE_WINDOW";
    auto atom = owned(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr));
    if (!atom) return fail(texts::kFailed);
    if (atom->atom == 0) return fail(texts::kNoActivation);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom->atom;
    ev.data.data32[0] = 1;
    auto err = owned(xcb_request_check(
        c, xcb_send_event_checked(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                  reinterpret_cast<const char*>(&ev))));
    if (err) return fail(texts::kFailed);
    auto deadline = std::chrono::steady_clock::now() + 650ms;
    while (std::chrono::steady_clock::now() < deadline && !token.is_cancelled()) {
      if (focus_in(c, root, pid, window)) return check_frame();
      std::this_thread::sleep_for(15ms);
    }
    return fail(texts::kNotActivated);
  }
};

Step button(const Target& t, uint8_t number, int count, double px, double py) {
  auto p = t.point(px, py);
  if (!p) return std::unexpected(p.error());
  if (auto s = t.activate(); !s) return s;
  if (auto s = t.mouse_released(); !s) return s;
  Step result;
  for (int i = 0; i < count && result; ++i) {
    ServerGrab grab(t.c);
    if (result = t.move_pointer(*p); !result) break;
    if (result = t.check_frame(); !result) break;
    if (result = t.send(XCB_BUTTON_PRESS, number); !result) break;
    // A delivered press is always followed by its release.
    result = t.send(XCB_BUTTON_RELEASE, number);
    // Both were carried out inside the grab, where nothing could come between the check
    // and the click, unless a synchronous grab of another client holds them back.
    if (!t.button_down(number)) continue;
    Watch watch(t.c, t.root, t.window);
    grab.release();
    // The click goes out once the holder lets it through; until it has, and if the desktop
    // changed under the point meanwhile, it may have reached another window.
    bool through = t.settle_release(number, 2000ms);
    if (result && (!through || watch.changed(std::pair{p->x, p->y}))) result = fail(texts::kMayHaveMissed);
  }
  return result;
}

Step drag(const Target& t, cc::Point from, cc::Point to) {
  auto f = t.point(from.x, from.y);
  if (!f) return std::unexpected(f.error());
  auto d = t.point(to.x, to.y);
  if (!d) return std::unexpected(d.error());
  if (*f == *d) return fail(texts::kSamePoint);
  if (auto s = t.activate(); !s) return s;
  if (auto s = t.mouse_released(); !s) return s;
  // The press goes out inside a server grab, like a click's. A window manager that takes
  // presses first lets it through later, and nothing tells when, so the drag watches the
  // start point until its button is let go: a change there meanwhile means the press may
  // have reached another window.
  std::optional<Watch> watch;
  {
    ServerGrab grab(t.c);
    if (auto s = t.hit(*d); !s) return s;
    if (auto s = t.move_pointer(*f); !s) return s;
    if (auto s = t.send(XCB_BUTTON_PRESS, 1); !s) return s;
    watch.emplace(t.c, t.root, t.window);
  }
  Step steps;
  for (int i = 1; i <= 16 && steps; ++i) {
    std::this_thread::sleep_for(12ms);
    Point p{int16_t(f->x + (d->x - f->x) * i / 16), int16_t(f->y + (d->y - f->y) * i / 16)};
    steps = t.move_pointer(p);
  }
  Step released = t.send(XCB_BUTTON_RELEASE, 1);
  bool through = t.settle_release(1, 2000ms);
  // That the press may have gone elsewhere says more than how the steps went.
  if (!through || watch->changed(std::pair{f->x, f->y})) return fail(texts::kMayHaveMissed);
  Step first = steps ? released : steps;
  if (!first) return std::unexpected(tovira::platform::text::fill(texts::kDragPartly, first.error().message));
  return {};
}

std::optional<uint32_t> key_sym(std::string_view k) {
  if (k.size() == 1 && ((k[0] >= '0' && k[0] <= '9') || (k[0] >= 'a' && k[0] <= 'z'))) return uint32_t(k[0]);
  static const std::pair<const char*, uint32_t> kNames[] = {
      {"up", 0xFF52},        {"arrowup", 0xFF52}, {"down", 0xFF54},       {"arrowdown", 0xFF54}, {"left", 0xFF51},
      {"arrowleft", 0xFF51}, {"right", 0xFF53},   {"arrowright", 0xFF53}, {"home", 0xFF50},      {"end", 0xFF57},
      {"pageup", 0xFF55},    {"page_up", 0xFF55}, {"pagedown", 0xFF56},   {"page_down", 0xFF56}, {"tab", 0xFF09},
      {"enter", 0xFF0D},     {"return", 0xFF0D},  {"esc", 0xFF1B},        {"escape", 0xFF1B},    {"backspace", 0xFF08},
      {"delete", 0xFFFF},    {"space", 0x20}};
  for (auto& [n, s] : kNames)
    if (k == n) return s;
  return std::nullopt;
}

std::optional<uint32_t> modifier_sym(std::string_view m) {
  if (m == "ctrl") return 0xFFE3;
  if (m == "shift") return 0xFFE1;
  if (m == "alt") return 0xFFE9;
  if (m == "cmd") return 0xFFEB;
  return std::nullopt;
}

Step press_key(const Target& t, const std::string& key, const std::vector<std::string>& modifiers) {
  const xcb_setup_t* setup = xcb_get_setup(t.c);
  uint8_t min = setup->min_keycode, max = setup->max_keycode;
  auto map =
      owned(xcb_get_keyboard_mapping_reply(t.c, xcb_get_keyboard_mapping(t.c, min, uint8_t(max - min + 1)), nullptr));
  if (!map) return fail(texts::kFailed);
  int per = map->keysyms_per_keycode;
  if (per == 0) return fail(texts::kNoMapping);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  auto keycode = [&](uint32_t sym) -> std::optional<uint8_t> {
    for (int k = min; k <= max; ++k)
      if (syms[(k - min) * per] == sym) return uint8_t(k);
    return std::nullopt;
  };
  std::vector<uint8_t> codes;
  for (const auto& m : modifiers) {
    auto sym = modifier_sym(m);
    if (!sym) return fail(texts::kBadModifier);
    auto code = keycode(*sym);
    if (!code) return fail(texts::kNoKeycode);
    codes.push_back(*code);
  }
  auto sym = key_sym(key);
  if (!sym) return fail(texts::kBadKeyName);
  auto code = keycode(*sym);
  if (!code) return fail(texts::kNoKeycode);
  codes.push_back(*code);

  if (auto s = t.activate(); !s) return s;
  // From the focus check to the last release nothing else happens on the server, so every
  // key goes to the window whose focus was checked.
  ServerGrab grab(t.c);
  if (auto s = t.check_frame(); !s) return s;
  if (auto s = t.focused(); !s) return s;
  auto keys_down = [&](const std::vector<uint8_t>& which) -> std::optional<bool> {
    auto keymap = owned(xcb_query_keymap_reply(t.c, xcb_query_keymap(t.c), nullptr));
    if (!keymap) return std::nullopt;
    for (int k = 0; k < 256; ++k)
      if ((keymap->keys[k / 8] >> (k % 8)) & 1)
        if (which.empty() || std::find(which.begin(), which.end(), uint8_t(k)) != which.end()) return true;
    return false;
  };
  auto held = keys_down({});
  if (!held) return fail(texts::kFailed);
  if (*held) return fail(texts::kKeyHeld);
  std::vector<uint8_t> pressed;
  Step result;
  for (uint8_t k : codes) {
    if (result = t.check_frame(); !result) break;
    if (result = t.focused(); !result) break;
    if (result = t.send(XCB_KEY_PRESS, k); !result) break;
    pressed.push_back(k);
  }
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    Step released = t.send(XCB_KEY_RELEASE, *it);
    if (result && !released) result = released;
  }
  if (pressed.empty() || keys_down(pressed) != true) return result;
  // A synchronous keyboard grab of another client holds the keys back: they go to whatever
  // has the focus when it lets them through.
  Watch watch(t.c, t.root, t.window);
  grab.release();
  bool through = false;
  for (auto deadline = std::chrono::steady_clock::now() + 2000ms;
       !through && std::chrono::steady_clock::now() < deadline;) {
    through = keys_down(pressed) == false;
    if (!through) std::this_thread::sleep_for(1ms);
  }
  if (result && (!through || watch.changed(std::nullopt))) result = fail(texts::kMayHaveMissed);
  return result;
}

}  // namespace

bool window_has_focus(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_window_t window) {
  return focus_in(c, root, pid, window);
}

Result<void> activate_for_text(xcb_connection_t* c, xcb_window_t root, uint32_t pid, xcb_window_t window) {
  auto frame = visible_frame(c, root, window, pid);
  if (!frame) return fail(texts::kChanged);
  Target t{c, tovira::platform::async::CancellationToken(), pid, window, root, *frame};
  return t.activate();
}

Result<Json> apply(uint32_t pid, uint32_t window, const cc::WindowInput& in,
                   tovira::platform::async::CancellationToken token) {
  if (token.is_cancelled()) return fail(texts::kStopped);
  if (pid == 0 || window == 0 || pid == uint32_t(::getpid())) return fail(texts::kBadTarget);
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  xcb_connection_t* c = conn->get();
  auto atoms = Atoms::load(c);
  if (!atoms) return fail(texts::kNoAtoms);
  auto list = candidates(c, conn->root, atoms->stacking, atoms->client_list);
  if (!list) return std::unexpected(list.error());
  if (std::find(list->ids.begin(), list->ids.end(), window) == list->ids.end()) return fail(texts::kNotOurs);
  struct stat st;
  if (::stat("/proc/self", &st) != 0) return fail(texts::kNoUser);
  if (!app_name(pid, st.st_uid)) return fail(texts::kNotOurs);
  auto frame = visible_frame(c, conn->root, window, pid);
  if (!frame) return fail(texts::kInvisible);
  auto version = owned(xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2) return fail(texts::kNoXtest);
  Target t{c, std::move(token), pid, window, conn->root, *frame};
  Step done = std::visit(
      [&](const auto& i) -> Step {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, cc::input::Click>) {
          if (i.count != 1 && i.count != 2) return fail(texts::kBadCount);
          return button(t, i.right ? 3 : 1, i.count, i.x, i.y);
        } else if constexpr (std::is_same_v<T, cc::input::Scroll>) {
          if (i.amount < 1 || i.amount > 20) return fail(texts::kBadAmount);
          return button(t, uint8_t(4 + int(i.direction)), i.amount, i.x, i.y);
        } else if constexpr (std::is_same_v<T, cc::input::Key>) {
          return press_key(t, i.key, i.modifiers);
        } else if constexpr (std::is_same_v<T, cc::input::Drag>) {
          return drag(t, i.from, i.to);
        } else {
          return fail(texts::kNoText);
        }
      },
      in);
  if (!done) return std::unexpected(done.error());
  Json out = Json::object();
  out["pid"] = pid;
  out["window_id"] = window;
  out["dispatched"] = true;
  out["verified"] = false;
  out["message"] = kDispatched;
  return out;
}

}  // namespace tovira_desktop::computer::input
