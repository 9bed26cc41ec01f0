// The GTK/WebKit side of the shell. Everything that touches a widget, a view or a WebKit
// request runs on the GTK thread; other threads hand work over with run_on_main.
#include "desktop/shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <cstdlib>

#include "desktop/shell/page_script.hpp"
#include "desktop/shell/window_impl.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_desktop::shell {

namespace {

// The shell's constructor records the id. Until then it is the default id, which matches no
// running thread, so on_main_thread() is false and run_on_main queues its work.
std::thread::id g_main_thread;

// The most a command body may carry over the scheme: anything above the largest cap a
// command enforces is cut at one byte beyond it, so the command still sees "too large".
constexpr std::size_t kBodyReadCap = 26'214'400 + 1;

// Sent with HTML answers. Scripts fall under default-src, so inline ones are refused while inline
// styles are allowed; connect-src names tovira: because the page's upload() fetches over that
// scheme.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: tovira:; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'";

// Starts with the slash that ends the origin, so on_scheme_request keeps that slash when it cuts
// the path out of the URI.
constexpr std::string_view kCommandPrefix = "/__command/";

// Runs one closure queued by run_on_main. The source owns the heap copy made there, so it is
// deleted here after its single run.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace {

// A GTK window that is not resizable takes its child's natural size and ignores
// gtk_window_resize, and a web view's natural size is not the page's (it came up 200 px
// tall). The window stays resizable for GTK, and hints with equal minimum and maximum keep
// the window manager and the user from changing the size.
void fix_size(GtkWindow* window, int width, int height) {
  // Sizes are raised to at least 1, so a width of 0 gives hints of 1 to 1. The resize after the
  // hints brings the window to the size they now demand.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = std::max(1, width);
  hints.min_height = hints.max_height = std::max(1, height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, hints.min_width, hints.min_height);
}

}  // namespace

// The state behind a Shell, handed to the GTK and WebKit callbacks as a bare pointer, so it has to
// outlive them. The windows map holds the shared reference that keeps each WindowImpl valid for
// the signal handlers, which hold it as a bare pointer too. Nothing here is locked.
struct Shell::Impl {
  ShellOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
  CommandHandler commands;
  WindowEventHandler window_events;
  std::function<std::optional<std::string>(Shell&)> setup;
  std::function<void()> exit_requested;
  std::function<void()> quit_action;
  Shell* owner = nullptr;
  bool started = false;
  int exit_code = 0;
  std::optional<std::string> setup_error;

  // Finds the window that owns a view by comparing pointers. A scheme request carries its view but
  // no label, so this is how a command sent by upload() learns its window; a view outside the map
  // gives null.
  std::shared_ptr<WindowImpl> find(WebKitWebView* view) {
    for (auto& [label, w] : windows)
      if (w->view == view) return w;
    return nullptr;
  }
};

// ---- Responder ----------------------------------------------------------------------

struct Responder::State {
  // Either reply and js are set, for a script message, or request is, for a command sent over the
  // scheme. Whoever fills them takes a reference, and the closure in finish gives it back.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  std::atomic<bool> answered{false};

  // Sends the answer from any thread. The first caller wins the exchange and later answers are
  // dropped, so a handler that has already answered is not disturbed by a second resolve or
  // reject.
  void finish(bool ok, std::string text) {
    if (answered.exchange(true)) return;
    // The pointers move into locals and then into the closure, which does not touch this object.
    // That matters when the closure is queued from the destructor, as it then runs after the State
    // is gone.
    auto* reply_ = reply;
    auto* js_ = js;
    auto* request_ = request;
    reply = nullptr;
    js = nullptr;
    request = nullptr;
    Shell::run_on_main([reply_, js_, request_, ok, text = std::move(text)] {
      if (reply_) {
        // The page wrapper unwraps this envelope: {"ok":value} or {"err":"text"}.
        JSCValue* value = jsc_value_new_string(js_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply_);
        g_object_unref(js_);
      }
      // Here the HTTP status carries the outcome, 200 or 400, and the page's upload() reads it to
      // choose between parsing the text as JSON and throwing it.
      if (request_) {
        // The stream reads after this closure and its text are gone, so it gets a copy of its own,
        // freed with g_free. The extra byte keeps the allocation from being a null pointer when
        // the text is empty.
        auto* copy = static_cast<char*>(g_malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        GInputStream* stream = g_memory_input_stream_new_from_data(copy, static_cast<gssize>(text.size()), g_free);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
        webkit_uri_scheme_response_set_status(response, ok ? 200 : 400, nullptr);
        webkit_uri_scheme_response_set_content_type(response, ok ? "application/json" : "text/plain");
        webkit_uri_scheme_request_finish_with_response(request_, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_object_unref(request_);
      }
    });
  }
  ~State() {
    // Runs when the last holder lets go of the state, so a handler that loses its responder still
    // ends the request.
    if (!answered.load()) finish(false, "command dropped without an answer");
  }
};

// A script message has no status of its own, so the value is wrapped: 5 goes out as {"ok":5},
// which invoke() unwraps. Over the scheme the bare 5 is sent. After a first answer reply is null
// and the bare form is built, but finish discards it.
void Responder::resolve(const Json& value) const {
  if (state_->reply) {
    Json envelope = Json::object();
    envelope["ok"] = value;
    state_->finish(true, tovira::platform::json::dump(envelope));
  } else {
    state_->finish(true, tovira::platform::json::dump(value));
  }
}

// Mirrors resolve: a script message gets the text under "err", which makes invoke() throw it, and
// a scheme request gets it as plain text with status 400.
void Responder::reject(std::string_view text) const {
  if (state_->reply) {
    Json envelope = Json::object();
    envelope["err"] = std::string(text);
    state_->finish(false, tovira::platform::json::dump(envelope));
  } else {
    state_->finish(false, std::string(text));
  }
}

// ---- Window ---------------------------------------------------------------------------

const std::string& Window::label() const { return impl_->label; }

// Empty when the window is gone and also when its view has no address yet.
std::optional<std::string> Window::url() const {
  if (!impl_ || !impl_->alive || !impl_->view) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(impl_->view);
  if (!uri) return std::nullopt;
  return std::string(uri);
}

// The bridge is checked before printing, so that a large payload is not serialised for a window
// that cannot receive it.
void Window::emit(std::string_view event, const Json& payload) const {
  if (!impl_ || !impl_->bridge) return;
  emit_printed(event, tovira::platform::json::dump(payload));
}

// Every event reaches the page through one fixed function that takes the name and the
// printed payload as arguments. A script of its own per event would be a new source for the
// page's JavaScript engine each time, compiled and kept in its code caches until a full
// collection, which over a long session grew the web process by tens of MiB.
constexpr const char* kEventEntry = "var f = window.__TOVIRA_EVENT__; if (f) f(event, JSON.parse(payload));";

// Takes a payload that is already JSON text, since the page runs JSON.parse on it. The views are
// copied and impl_ is captured by value because the closure may run after the caller has returned.
void Window::emit_printed(std::string_view event, std::string_view payload) const {
  if (!impl_ || !impl_->bridge) return;
  Shell::run_on_main([impl = impl_, event = std::string(event), payload = std::string(payload)] {
    // The window can be destroyed between the queuing and the run, so the state is tested again on
    // the GTK thread.
    if (!impl->alive || !impl->view) return;
    // GVariant strings are UTF-8; a payload that is not (it never should be) is mended
    // rather than dropped.
    auto text = [](const std::string& s) {
      // The length is given, so a NUL inside the text fails the check as well and is replaced,
      // instead of cutting the string short.
      if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return g_variant_new_string(s.c_str());
      gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
      GVariant* v = g_variant_new_take_string(valid);
      return v;
    };
    // The keys of this dictionary become the local names that kEventEntry reads, so "event" and
    // "payload" must stay the same in both places.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", text(event));
    g_variant_builder_add(&args, "{sv}", "payload", text(payload));
    // WebKit only reads the arguments and never sinks them: a floating reference handed over
    // would keep every event's printed payload for the rest of the session.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    // No world name is given, so the call runs in the page's own world, where the page script
    // defined __TOVIRA_EVENT__. No callback is given either: whether the event arrived is not
    // reported.
    webkit_web_view_call_async_javascript_function(impl->view, kEventEntry, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
  });
}

// Showing all includes the web view inside, which would otherwise stay hidden in a visible window.
void Window::show() const {
  if (impl_ && impl_->alive) gtk_widget_show_all(impl_->window);
}
// Maps the window without asking for focus. For the overlay, the hints set in create_window keep
// the window manager from focusing it.
void Window::show_inactive() const {
  if (!impl_ || !impl_->alive) return;
  gtk_widget_show_all(impl_->window);
}
bool Window::visible() const { return impl_ && impl_->alive && gtk_widget_get_visible(impl_->window); }
// The destroy signal runs on_destroy before this returns, which clears alive and takes the window
// out of the map. A second call therefore does nothing.
void Window::destroy() const {
  if (impl_ && impl_->alive) gtk_widget_destroy(impl_->window);
}
void Window::hide() const {
  if (impl_ && impl_->alive) gtk_widget_hide(impl_->window);
}
// Covers a window that is minimised, hidden or behind others, each with its own call.
void Window::present() const {
  if (!impl_ || !impl_->alive) return;
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}
void Window::load(std::string_view url) const {
  if (impl_ && impl_->alive) webkit_web_view_load_uri(impl_->view, std::string(url).c_str());
}

// In GTK's logical pixels, unlike the Resized event, which is multiplied by the scale factor. A
// window that is gone gives 0 by 0.
std::pair<int, int> Window::inner_size() const {
  int w = 0, h = 0;
  if (impl_ && impl_->alive) gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
  return {w, h};
}
void Window::set_inner_size(int width, int height) const {
  if (!impl_ || !impl_->alive) return;
  // A fixed window has to move its hints along with its size, since the old equal minimum and
  // maximum would hold it at the old size.
  if (impl_->fixed_size) return fix_size(GTK_WINDOW(impl_->window), width, height);
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, width), std::max(1, height));
}
// Falls back to 1 for a window that is gone, so callers can multiply or divide by it without a
// check.
int Window::scale_factor() const { return impl_ && impl_->alive ? gtk_widget_get_scale_factor(impl_->window) : 1; }
// Also true for a minimised window, despite the name. Without a GdkWindow there is no state to
// read, so GTK's own record of maximising is used.
bool Window::maximized_or_fullscreen() const {
  if (!impl_ || !impl_->alive) return false;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk) return gtk_window_is_maximized(GTK_WINDOW(impl_->window));
  GdkWindowState state = gdk_window_get_state(gdk);
  return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED)) != 0;
}
// Uses the monitor the window is on, then the primary one, and gives nothing when the display
// names neither. The numbers are logical pixels, not scaled like those of Shell::monitors().
std::optional<std::array<int, 4>> Window::work_area() const {
  if (!impl_ || !impl_->alive) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return std::array<int, 4>{area.x, area.y, area.width, area.height};
}
std::pair<int, int> Window::position() const {
  int x = 0, y = 0;
  if (impl_ && impl_->alive) gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  return {x, y};
}
void Window::move(int x, int y) const {
  if (impl_ && impl_->alive) gtk_window_move(GTK_WINDOW(impl_->window), x, y);
}
// How much the window manager's frame adds to the inner size: a frame of 1000 by 640 around 1000
// by 600 gives 0 and 40. Differences below zero are clamped, and a window that is not realized
// gives zeros.
std::pair<int, int> Window::decoration() const {
  if (!impl_ || !impl_->alive) return {0, 0};
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk) return {0, 0};
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  auto [w, h] = inner_size();
  return {std::max(0, frame.width - w), std::max(0, frame.height - h)};
}

// ---- Assets ---------------------------------------------------------------------------

std::optional<std::string> asset_path(std::string_view url) {
  // The slash is part of the comparison, so a host that merely begins with the same letters does
  // not pass as the origin.
  std::string prefix = std::string(kOrigin) + "/";
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  // The query and fragment are cut before decoding, so an escaped mark stays in the name:
  // "a%3Fb.js?v=2" becomes "a%3Fb.js" and then "a?b.js".
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = tovira::platform::url::percent_decode(rest);
  if (path.empty()) path = "index.html";
  // Decoding can produce a NUL from "%00", which is why the test comes after it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Segments "." and ".." never name a packaged file.
  std::size_t start = 0;
  // The bound is inclusive so that an empty last segment ends the walk cleanly. For "a/..", start
  // goes from 0 to 2 and the segment ".." is refused. Working on decoded text catches "%2e%2e"
  // too.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

namespace {

// Answers a request on the spot, without copying: the stream gets no free function, so the bytes
// must stay valid until WebKit has read them. Callers pass string literals or packaged assets.
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string_view bytes,
                  bool html) {
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // WebKit takes the bare media type here; parameters would make it unrecognised.
  webkit_uri_scheme_response_set_content_type(response, std::string(mime.substr(0, mime.find(';'))).c_str());
  // The full type goes into the headers, so "text/html; charset=utf-8" keeps its charset here
  // while the call above got only "text/html".
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  if (html) soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char chunk[65536];
  while (out.size() < kBodyReadCap) {
    // Each read is limited to what is left under the cap, so the result cannot grow past
    // kBodyReadCap. End of stream gives 0 and a failed read gives -1; both end the loop with what
    // has arrived so far.
    gssize n = g_input_stream_read(body, chunk, std::min(sizeof chunk, kBodyReadCap - out.size()), nullptr, nullptr);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return out;
}

// Serves two things under one origin: POSTs below kCommandPrefix become command calls, and GETs
// are looked up among the packaged assets. Assets and errors are answered at once, while a command
// may answer later through its Responder.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  std::string uri = uri_c ? uri_c : "";
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_c ? method_c : "GET";
  std::string prefix = std::string(kOrigin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) {
    finish_bytes(request, 404, "text/plain", "not found", false);
    return;
  }
  std::string_view path_part = std::string_view(uri).substr(prefix.size() - 1);
  if (method == "POST" && path_part.substr(0, kCommandPrefix.size()) == kCommandPrefix) {
    std::string name(path_part.substr(kCommandPrefix.size()));
    name = name.substr(0, name.find_first_of("?#"));
    auto window = shell->find(webkit_uri_scheme_request_get_web_view(request));
    auto state = std::make_shared<Responder::State>();
    // The command may answer after this callback has returned, so the request needs a reference of
    // its own, released in State::finish.
    state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    Responder responder(state);
    if (!window || !window->bridge || !shell->commands) {
      responder.reject("commands are not available in this window");
      return;
    }
    Invocation inv;
    inv.command = name;
    inv.window = Window(window);
    inv.body = read_body(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      // Names are lower-cased because header names ignore case, so handlers must look them up in
      // lower case. When a name repeats, the last value stays.
      soup_message_headers_foreach(
          headers,
          [](const char* key, const char* value, gpointer out) {
            (*static_cast<std::map<std::string, std::string>*>(out))[tovira::platform::text::ascii_lower(key)] = value;
          },
          &inv.headers);
    }
    // False from the handler means that it does not know the command. The invocation has been
    // moved away by then, so the message uses the separate name.
    if (!shell->commands(std::move(inv), responder)) responder.reject("command " + name + " not found");
    return;
  }
  // Reached by any request that is not a command, including a POST to another path.
  if (method != "GET") {
    finish_bytes(request, 405, "text/plain", "method not allowed", false);
    return;
  }
  auto path = asset_path(uri);
  if (!path) {
    finish_bytes(request, 404, "text/plain", "not found", false);
    return;
  }
  for (const Asset& asset : packaged_assets()) {
    // The decoded path must equal a packaged name exactly; the file system is not consulted, so
    // what is not in the list is a 404.
    if (asset.path == *path) {
      finish_bytes(request, 200, asset.mime, asset.bytes, asset.mime.starts_with("text/html"));
      return;
    }
  }
  finish_bytes(request, 404, "text/plain", "not found", false);
}

// Receives what invoke() posts from a bridged page. It returns TRUE on every path, telling WebKit
// that the reply is taken care of, even when the answer comes later from another thread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto state = std::make_shared<Responder::State>();
  // Both references outlive this call and are given back by the closure in State::finish. The
  // context is needed there to create the answer's string value.
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(state);
  // Turns the bare pointer into the shared one that Window needs. Comparing the two also refuses a
  // window whose label now belongs to another.
  auto window = w->shell->windows.count(w->label) ? w->shell->windows.at(w->label) : nullptr;
  if (!window || window.get() != w || !w->bridge || !w->shell->commands) {
    responder.reject("commands are not available in this window");
    return TRUE;
  }
  std::string text;
  // A message that is not a string leaves the text empty, so it ends below as malformed.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  auto parsed = tovira::platform::json::parse(text);
  const Json* command = parsed ? tovira::platform::json::get(*parsed, "command") : nullptr;
  if (!command || !command->is_string()) {
    responder.reject("malformed command invocation");
    return TRUE;
  }
  Invocation inv;
  inv.command = command->get<std::string>();
  inv.window = Window(window);
  // Arguments that are missing or not an object are ignored and the invocation keeps its default
  // ones; the command still runs.
  if (const Json* args = tovira::platform::json::get(*parsed, "args"); args && args->is_object()) inv.args = *args;
  std::string name = inv.command;
  if (!w->shell->commands(std::move(inv), responder)) responder.reject("command " + name + " not found");
  return TRUE;
}

// Accepts the bare origin or the origin followed by a slash, so a longer host name with the same
// start does not match.
bool under_origin(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix || uri == kOrigin;
}

// The kinds of address that may be handed to the system; follow_link drops the rest, such as file:
// addresses.
bool external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

// Opens in the system browser a web or mail link the user followed from a bridged page; where
// nothing could open it, the page is told, so it can say so and offer the address.
void follow_link(WindowImpl* w, WebKitNavigationAction* action) {
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  // Either sign is enough: a gesture covers a script reacting to a click, and the navigation type
  // covers a plain link. Without one of them a page could open browser windows by itself.
  bool user = webkit_navigation_action_is_user_gesture(action) ||
              webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!user || !external_link(uri)) return;
  auto failure = Shell::open_link(uri);
  // A bare pointer is all the signal provides, so the shared one comes from the map. The event
  // says whether no application handles the address or starting one failed.
  auto it = w->shell->windows.find(w->label);
  if (failure && it != w->shell->windows.end())
    Window(it->second)
        .emit(kLinkUnopenedEvent, Json{{"url", uri}, {"unhandled", failure->unhandled}, {"reason", failure->message}});
}

// Returning FALSE leaves the decision to WebKit's default, while TRUE says it was made here, so
// each TRUE must follow a call that settles it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Response decisions are left to WebKit; what follows reads a navigation action, which only the
  // two remaining kinds carry.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri_c = webkit_uri_request_get_uri(req);
  std::string uri = uri_c ? uri_c : "";
  if (!w->bridge) return FALSE;  // browser windows browse freely; they have no bridge
  if (!w->only_page.empty()) {
    // The overlay shows its own page and nothing else, and opens nothing.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == w->only_page) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Only navigation in place passes. A new window is refused even for the application's own
  // address, and follow_link opens nothing for it unless it is a web or mail link.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && under_origin(uri)) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->shell->options.allow_foreign_navigation) return FALSE;
  // The application's windows never leave the application's origin: links the user
  // follows open in the system browser instead.
  follow_link(w, action);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page of the application asks for a window of its own (window.open, a link to a new
// window): none is made; a link the user followed opens in the system browser.
GtkWidget* on_create_from_page(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  follow_link(static_cast<WindowImpl*>(data), action);
  return nullptr;
}

// Returning TRUE stops GTK from destroying the window. The handler can thus refuse the close, for
// instance after hiding the window; with no handler the window closes.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto it = w->shell->windows.find(w->label);
  if (it == w->shell->windows.end() || !w->shell->window_events) return FALSE;
  bool allow = w->shell->window_events(Window(it->second), {WindowEvent::CloseRequested});
  if (allow) return FALSE;
  return TRUE;
}

// Reports the size in device pixels: 800 by 600 at scale 2 is sent as 1600 by 1200. GTK also emits
// this signal for moves, so the same size can be reported again. FALSE lets GTK do its own
// handling.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto it = w->shell->windows.find(w->label);
  if (it == w->shell->windows.end() || !w->shell->window_events) return FALSE;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  int scale = gtk_widget_get_scale_factor(widget);
  w->shell->window_events(Window(it->second), {WindowEvent::Resized, width * scale, height * scale});
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // Cleared before any handler runs, so Window calls made from them leave the dying widget alone.
  w->alive = false;
  if (w->browser && w->browser->destroyed) w->browser->destroyed();
  auto it = w->shell->windows.find(w->label);
  if (it == w->shell->windows.end()) return;
  // The map may hold the last reference, and erase is given the label stored inside the object, so
  // this copy must last until the function ends. The window is still in the map while the
  // Destroyed handler runs.
  auto keep = it->second;
  if (w->shell->window_events) w->shell->window_events(Window(keep), {WindowEvent::Destroyed});
  w->shell->windows.erase(w->label);
}

// Gives the automation session the existing main window instead of a new view. It relies on
// create_window having marked that view as controlled by automation.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  auto it = shell->windows.find("main");
  if (it == shell->windows.end()) return nullptr;
  return it->second->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tovira");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// The first activation runs setup, which receives the Shell and can create windows.
void on_activate(GApplication* app, gpointer data) {
  auto* shell = static_cast<Shell::Impl*>(data);
  if (shell->started) {
    // A second start of the application lands here: bring the running window forward.
    auto it = shell->windows.find("main");
    if (it != shell->windows.end()) Window(it->second).present();
    return;
  }
  shell->started = true;
  g_application_hold(app);  // a hidden main window keeps the application running
  if (shell->setup) {
    // A returned text means failure: it is printed and kept, and the application quits with code
    // 1, which run() returns.
    if (auto err = shell->setup(*shell->owner)) {
      std::cerr << "Tovira desktop host setup failed: " << *err << "\n";
      shell->setup_error = err;
      shell->exit_code = 1;
      g_application_quit(app);
    }
  }
}

// A registered quit action replaces the default entirely, so it has to end the application itself
// if it wants that.
void on_quit_activated(GSimpleAction*, GVariant*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->quit_action)
    impl->quit_action();
  else
    impl->owner->request_exit(0);
}

}  // namespace

// ---- Shell ----------------------------------------------------------------------------

void choose_frame_transport() { ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  // This makes the constructing thread the GTK thread for run_on_main, so construct the Shell on
  // the thread that will call run(), before other threads use it.
  g_main_thread = std::this_thread::get_id();
  impl_->options = std::move(options);
  impl_->owner = this;
}

Shell::~Shell() {
  // Window copies held elsewhere share these objects and can outlive the Shell; with alive
  // cleared, their methods stop reaching for the widgets.
  for (auto& [label, w] : impl_->windows) w->alive = false;
  if (impl_->app) g_object_unref(impl_->app);
}

void Shell::on_command(CommandHandler handler) { impl_->commands = std::move(handler); }
void Shell::on_window_event(WindowEventHandler handler) { impl_->window_events = std::move(handler); }
void Shell::on_setup(std::function<std::optional<std::string>(Shell&)> setup) { impl_->setup = std::move(setup); }
// This handler is told of an exit and cannot stop it, whereas the quit action below decides what
// happens when quitting is requested.
void Shell::on_exit_requested(std::function<void()> handler) { impl_->exit_requested = std::move(handler); }
void Shell::on_quit_action(std::function<void()> handler) { impl_->quit_action = std::move(handler); }

bool Shell::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void Shell::set_page_languages(std::vector<std::string> languages) {
  run_on_main([languages = std::move(languages)] {
    std::vector<const gchar*> list;
    // The list borrows its pointers from the captured strings and ends with a null, as WebKit
    // expects. It is set on the default context, the one run() uses.
    for (const auto& l : languages) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), list.data());
  });
}

// On the GTK thread the function runs before this returns, so a caller must not hold a lock the
// function takes, and it can overtake work queued earlier. From other threads it is queued and
// needs the main loop running.
void Shell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

namespace {
gboolean run_timer(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
// Called by GLib when the source goes away, whether it fired or was cancelled, so the closure is
// freed in both cases and run_timer must not delete it.
void drop_timer(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

// Fires once. The returned id is what cancel_timeout takes.
unsigned Shell::timeout(unsigned ms, std::function<void()> fn) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_timer, new std::function<void()>(std::move(fn)), drop_timer);
}

void Shell::cancel_timeout(unsigned id) {
  if (id == 0) return;
  // A timer that has already fired is no longer found and is passed over quietly, where
  // g_source_remove would log a complaint.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
}

// Call this on the GTK thread once run() has set the context, as setup does. The view is built
// first, then the window around it, and the load starts after the signals and the map entry are in
// place.
Window Shell::create_window(const WindowConfig& config) {
  auto w = std::make_shared<WindowImpl>();
  w->label = config.label;
  w->shell = impl_.get();
  w->bridge = config.bridge;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Only bridged windows get the page script and the message handler. The script goes into the top
  // frame alone and runs at document start, so frames do not receive it and the page's own code
  // finds it ready.
  if (config.bridge) {
    WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // The name must match messageHandlers.tovira in the page script and the detail of the signal
    // below.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tovira", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tovira", G_CALLBACK(on_script_message), w.get());
  }
  // Just the main window is marked, the one on_automation_create_view hands out.
  bool automated = impl_->options.automation && config.label == "main";
  if (config.browser) {
    w->browser = config.browser;
    w->view = browser_view(w.get(), ucm);
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                           ucm, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  }
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Test runs read the page's console from the application's output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->options.automation);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The application's own window draws into one backing store: composited layers give each
  // of its scrolling panes and fixed bars tiles of their own, which at rest held most of the
  // page's memory (about 80 MiB of the web process's 125 MiB), while the page uses nothing
  // that needs them (no WebGL, no 3D transforms). Built-in browser windows show the web and
  // keep WebKit's default.
  if (config.bridge && !config.overlay)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!config.browser) {
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    // The overlay opens nothing, so it gets no handler for new windows.
    if (w->bridge && !config.overlay) g_signal_connect(w->view, "create", G_CALLBACK(on_create_from_page), w.get());
  }

  w->window = impl_->app ? gtk_application_window_new(impl_->app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
  // A page holding "://" is taken as a complete address; otherwise "index.html" becomes the origin
  // followed by "/index.html".
  std::string url =
      config.page.find("://") != std::string::npos ? config.page : std::string(kOrigin) + "/" + config.page;
  if (config.overlay) {
    GtkWindow* gw = GTK_WINDOW(w->window);
    gtk_window_set_decorated(gw, FALSE);
    w->fixed_size = true;
    fix_size(gw, config.width, config.height);
    gtk_window_set_keep_above(gw, TRUE);
    // Together with the focus-on-map hint and the view's can-focus setting, this lets the overlay
    // appear without taking the keyboard from the window in use.
    gtk_window_set_accept_focus(gw, FALSE);
    gtk_window_set_focus_on_map(gw, FALSE);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_stick(gw);
    gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
    // Must be set before the load below, since on_decide_policy lets the overlay go to exactly
    // this address and ignores others.
    w->only_page = url;
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  // This reference keeps the WindowImpl alive for the handlers connected above with a bare
  // pointer; on_destroy removes it.
  impl_->windows[config.label] = w;
  webkit_web_view_load_uri(w->view, url.c_str());
  // Creates the GdkWindow without showing anything, so decoration, work_area and the window state
  // can be read while the window is hidden.
  gtk_widget_realize(w->window);
  return Window(w);
}

std::optional<Window> Shell::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

// Gives positions and sizes in device pixels by multiplying GTK's logical ones with the monitor's
// scale: 1280 by 720 at x 1920 with scale 2 becomes 2560 by 1440 at 3840. Without a display the
// list is empty.
std::vector<Monitor> Shell::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    // Negative sizes are clamped before the cast, as they would otherwise become huge unsigned
    // numbers.
    auto size = [s](int v) { return static_cast<unsigned>(std::max(0, v) * s); };
    out.push_back({g.x * s, g.y * s, size(g.width), size(g.height), wa.x * s, wa.y * s, size(wa.width), size(wa.height),
                   static_cast<double>(s)});
  }
  return out;
}

// Returns a copy that shares ownership, so a caller can destroy windows while walking it even
// though on_destroy changes the map.
std::vector<Window> Shell::windows() const {
  std::vector<Window> out;
  for (auto& [label, w] : impl_->windows) out.emplace_back(w);
  return out;
}

// The handler runs first, while the application is still up. The code is stored before quitting
// because run() returns it once the main loop has ended.
void Shell::request_exit(int code) {
  if (impl_->exit_requested) impl_->exit_requested();
  impl_->exit_code = code;
  if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

int Shell::run(int argc, char** argv) {
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  impl_->context = webkit_web_context_get_default();
  // The application's windows show its own packaged page, served from memory, and never go
  // back or forward: the memory and page caches of a web browser would only hold memory.
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before the main loop starts, and so before setup creates a view that loads from the
  // scheme. The Impl pointer has no destroy function, as the Shell keeps owning it.
  webkit_web_context_register_uri_scheme(impl_->context, std::string(kScheme).c_str(), on_scheme_request, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  // Marks the scheme as secure, so its pages are not treated as insecure content, and the next
  // call lets it take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  if (impl_->options.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_activated), impl_.get());
  g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(quit));
  // The action map holds its own reference to the action.
  g_object_unref(quit);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate), impl_.get());
  // GApplication would read our own flags as its own: hand it only the program name.
  char* args[] = {argv[0], nullptr};
  (void)argc;
  // Blocks until the application quits. GLib's own failure status takes precedence over the stored
  // exit code.
  int status = g_application_run(G_APPLICATION(impl_->app), 1, args);
  if (status != 0) return status;
  // Windows go before the application object so their handlers see a live shell.
  std::vector<GtkWidget*> widgets;
  // The widgets are collected first because each destruction runs on_destroy, which erases from
  // the map and would break a loop over it.
  for (auto& [label, w] : impl_->windows)
    if (w->alive) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  return impl_->exit_code;
}

}  // namespace tovira_desktop::shell
