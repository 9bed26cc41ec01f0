/* A peer for the input race tests: one managed window, "race-target", that reports every
 * button and key it receives, and a rival that keeps changing the desktop under it every
 * few hundred microseconds:
 *   race_peer popup X Y W H PERIOD_US  an override-redirect window over the target's area,
 *                                      mapped and unmapped by turns;
 *   race_peer thief X Y W H PERIOD_US  a second managed window, "race-thief", elsewhere, that
 *                                      takes the input focus and gives it back by turns.
 *   race_peer hold-ACTION X Y W H DELAY_US
 *                                      for a desktop without a window manager: the peer is its
 *                                      own click-to-focus manager. The target sits in a frame
 *                                      (listed in _NET_CLIENT_LIST, like a managed client), and
 *                                      a second connection holds every press and key in the
 *                                      frame with a synchronous grab. DELAY_US after each held
 *                                      event it does ACTION, then lets the event through
 *                                      (ReplayPointer or ReplayKeyboard) and undoes ACTION:
 *                                        none   nothing;
 *                                        cover  maps an override-redirect popup over the target;
 *                                        move   moves the frame 400 pixels to the right;
 *                                        shrink makes the target 1×1 inside its frame;
 *                                        unmap  unmaps the target inside its frame;
 *                                        focus  gives the focus to a second window, "race-thief".
 *                                      "restored" is printed once ACTION is undone, after the
 *                                      line of the window the event reached.
 * Each event is one line on standard output: "<window> <event>" with window "target", "popup",
 * "thief" or "frame" and event "press", "release", "key" or "keyup". "ready" is printed once the
 * target is mapped. The rival starts toggling at SIGUSR1; at each SIGUSR2 the peer makes a round
 * trip to the server and prints "synced" after every event the server had sent it before then.
 * The peer runs until it is killed. */
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

static xcb_window_t make(xcb_connection_t* c, xcb_screen_t* s, int16_t x, int16_t y, uint16_t w, uint16_t h,
                         uint32_t override, uint32_t pixel, const char* title) {
  xcb_window_t id = xcb_generate_id(c);
  uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  uint32_t values[] = {pixel, override,
                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                           XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, s->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, mask, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, (uint32_t)strlen(title),
                      title);
  xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  if (net_name && utf8)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, net_name, utf8, 8, (uint32_t)strlen(title), title);
  uint32_t pid = (uint32_t)getpid();
  xcb_atom_t net_pid = atom(c, "_NET_WM_PID");
  if (net_pid) xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, net_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  return id;
}

static volatile sig_atomic_t g_toggling = 0;
static void start_toggling(int sig) {
  (void)sig;
  g_toggling = 1;
}
static volatile sig_atomic_t g_syncs = 0;
static void ask_sync(int sig) {
  (void)sig;
  ++g_syncs;
}

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static void sync_with(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL)); }

/* One line for a button or key event of one of the named windows. */
static void report(xcb_generic_event_t* e, const xcb_window_t* windows, const char* const* names, int n) {
  uint8_t type = e->response_type & 0x7f;
  xcb_window_t where = 0;
  const char* what = NULL;
  if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
    where = ((xcb_button_press_event_t*)e)->event;
    what = type == XCB_BUTTON_PRESS ? "press" : "release";
  } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
    where = ((xcb_key_press_event_t*)e)->event;
    what = type == XCB_KEY_PRESS ? "key" : "keyup";
  }
  if (!what) return;
  for (int i = 0; i < n; ++i)
    if (where == windows[i]) printf("%s %s\n", names[i], what);
}

static int hold(const char* action, int16_t x, int16_t y, uint16_t w, uint16_t h, long delay) {
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  xcb_connection_t* wm = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c) || xcb_connection_has_error(wm)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t frame = make(c, s, x, y, w, h, 0, s->black_pixel, "race-frame");
  xcb_window_t target = make(c, s, 0, 0, w, h, 0, s->white_pixel, "race-target");
  xcb_reparent_window(c, target, frame, 0, 0);
  xcb_window_t popup = make(c, s, x, y, w, h, 1, s->black_pixel, "race-popup");
  xcb_window_t thief = make(c, s, (int16_t)(x + w + 40), y, 120, 120, 0, s->black_pixel, "race-thief");
  xcb_map_window(c, target);
  xcb_map_window(c, frame);
  xcb_map_window(c, thief);
  xcb_window_t clients[] = {target, thief};
  xcb_atom_t lists[] = {atom(c, "_NET_CLIENT_LIST"), atom(c, "_NET_CLIENT_LIST_STACKING")};
  for (int i = 0; i < 2; ++i)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, s->root, lists[i], XCB_ATOM_WINDOW, 32, 2, clients);
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
  sync_with(c);
  xcb_grab_button(wm, 0, frame, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
                  XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_ANY, XCB_MOD_MASK_ANY);
  xcb_grab_key(wm, 0, frame, XCB_MOD_MASK_ANY, XCB_GRAB_ANY, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
  sync_with(wm);
  const xcb_window_t windows[] = {target, frame, popup, thief};
  const char* const names[] = {"target", "frame", "popup", "thief"};
  printf("ready\n");
  struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {xcb_get_file_descriptor(wm), POLLIN, 0}};
  for (;;) {
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c))) {
      report(e, windows, names, 4);
      free(e);
    }
    while ((e = xcb_poll_for_event(wm))) {
      uint8_t type = e->response_type & 0x7f;
      free(e);
      if (type != XCB_BUTTON_PRESS && type != XCB_KEY_PRESS) continue;
      usleep((useconds_t)delay);
      uint32_t away[] = {(uint32_t)(x + 400), (uint32_t)y}, back[] = {(uint32_t)x, (uint32_t)y};
      uint32_t tiny[] = {1, 1}, full[] = {w, h};
      if (strcmp(action, "cover") == 0) xcb_map_window(c, popup);
      if (strcmp(action, "move") == 0) xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, away);
      if (strcmp(action, "shrink") == 0)
        xcb_configure_window(c, target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, tiny);
      if (strcmp(action, "unmap") == 0) xcb_unmap_window(c, target);
      if (strcmp(action, "focus") == 0) xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, thief, XCB_CURRENT_TIME);
      sync_with(c);
      xcb_allow_events(wm, type == XCB_BUTTON_PRESS ? XCB_ALLOW_REPLAY_POINTER : XCB_ALLOW_REPLAY_KEYBOARD,
                       XCB_CURRENT_TIME);
      sync_with(wm);
      /* What was held behind the event (its release) goes out with it; then the desktop is
       * put back the way the next input expects to find it. */
      usleep(20000);
      if (strcmp(action, "cover") == 0) xcb_unmap_window(c, popup);
      if (strcmp(action, "move") == 0) xcb_configure_window(c, frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, back);
      if (strcmp(action, "shrink") == 0)
        xcb_configure_window(c, target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, full);
      if (strcmp(action, "unmap") == 0) xcb_map_window(c, target);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
      sync_with(c);
      /* The round trip brought whatever the let-through event reached: it is printed before
       * "restored", so a reader that saw "restored" has seen where the event went. */
      while ((e = xcb_poll_for_event(c))) {
        report(e, windows, names, 4);
        free(e);
      }
      printf("restored\n");
    }
    if (xcb_connection_has_error(c) || xcb_connection_has_error(wm)) return 1;
    poll(fds, 2, 20);
  }
}

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (strncmp(argv[1], "hold-", 5) == 0)
    return hold(argv[1] + 5, (int16_t)atoi(argv[2]), (int16_t)atoi(argv[3]), (uint16_t)atoi(argv[4]),
                (uint16_t)atoi(argv[5]), atol(argv[6]));
  int popup = strcmp(argv[1], "popup") == 0;
  int16_t x = (int16_t)atoi(argv[2]), y = (int16_t)atoi(argv[3]);
  uint16_t w = (uint16_t)atoi(argv[4]), h = (uint16_t)atoi(argv[5]);
  long period = atol(argv[6]);
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  xcb_window_t target = make(c, s, x, y, w, h, 0, s->white_pixel, "race-target");
  xcb_window_t rival = popup ? make(c, s, x, y, w, h, 1, s->black_pixel, "race-popup")
                             : make(c, s, (int16_t)(x + w + 40), y, 120, 120, 0, s->black_pixel, "race-thief");
  xcb_map_window(c, target);
  if (!popup) xcb_map_window(c, rival);
  xcb_flush(c);
  /* Ready once the window manager has shown the target. */
  for (int i = 0; i < 500; ++i) {
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, target), NULL);
    int viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    if (viewable) break;
    usleep(10000);
  }
  if (popup) {
    /* Wherever the window manager framed the target, the popup lies exactly over it. */
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, target, s->root, 0, 0), NULL);
    if (at) {
      uint32_t where[] = {(uint32_t)at->dst_x, (uint32_t)at->dst_y};
      xcb_configure_window(c, rival, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
      free(at);
    }
    /* Without a window manager nobody else would give the target the focus. */
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
  }
  signal(SIGUSR1, start_toggling);
  signal(SIGUSR2, ask_sync);
  const xcb_window_t windows[] = {target, rival};
  const char* const names[] = {"target", popup ? "popup" : "thief"};
  printf("ready\n");

  int on = 0;
  long long next = 0;
  sig_atomic_t synced = 0;
  for (;;) {
    int toggling = g_toggling;
    sig_atomic_t asked = g_syncs;
    /* The reply comes after every event sent before the request: once it is in, they are too. */
    if (asked != synced) sync_with(c);
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c))) {
      report(e, windows, names, 2);
      free(e);
    }
    if (asked != synced) {
      synced = asked;
      printf("synced\n");
    }
    if (xcb_connection_has_error(c)) return 1;
    long long t = now_us();
    if (toggling && t >= next) {
      on = !on;
      if (popup) {
        if (on)
          xcb_map_window(c, rival);
        else
          xcb_unmap_window(c, rival);
      } else {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, on ? rival : target, XCB_CURRENT_TIME);
      }
      xcb_flush(c);
      next = t + period;
    }
    if (toggling) {
      long long wait = next - now_us();
      if (wait > 0) usleep((useconds_t)wait);
    } else {
      struct pollfd fd = {xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }
  xcb_disconnect(c);
  return 0;
}
