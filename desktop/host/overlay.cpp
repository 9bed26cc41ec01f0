// The computer-use overlay's decisions (what to show and where) and its window work.
#include "desktop/host/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "agent_server/computer/desktop.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

using tovira::platform::Result;

namespace tovira_desktop::computer_overlay {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;

namespace {

std::optional<uint32_t> u32(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

const Json* active_of(const Json& status) {
  const Json* active = json::get(status, "active");
  return active && active->is_object() ? active : nullptr;
}

bool finite_rect(const layout::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height) &&
         r.width > 0 && r.height > 0;
}

double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// Halves away from zero, as std::round does.
double whole(double v) { return std::round(v); }

}  // namespace

std::optional<Target> Target::read(const Json& status) {
  const Json* mode = json::get(status, "mode");
  if (!mode || !mode->is_string() || *mode != "ready") return std::nullopt;
  const Json* active = active_of(status);
  if (!active) return std::nullopt;
  const Json* phase = json::get(*active, "phase");
  if (!phase || !phase->is_string() || (*phase != "controlling" && *phase != "observing")) return std::nullopt;
  const Json* session = json::get(*active, "sessionId");
  const Json* turn = json::get(*active, "turnId");
  if (!session || !session->is_string() || !turn || !turn->is_string()) return std::nullopt;
  auto pid = u32(json::get(*active, "pid"));
  auto window = u32(json::get(*active, "windowId"));
  if (!pid || !window) return std::nullopt;
  return Target{session->get<std::string>(), turn->get<std::string>(), *pid, *window};
}

Json View::to_json() const {
  Json v = Json::object();
  v["phase"] = phase;
  v["app"] = app;
  v["pid"] = pid;
  v["window"] = window;
  v["english"] = english;
  return v;
}

namespace layout {

std::optional<Placement> placement(const WindowFrame& frame, const std::vector<Display>& displays) {
  Rect target{frame.x, frame.y, frame.width, frame.height};
  if (!finite_rect(target)) return std::nullopt;
  const Display* chosen = nullptr;
  double best = 0;
  for (const auto& d : displays) {
    if (!finite_rect(d.monitor) || !finite_rect(d.work_area) || !std::isfinite(d.scale) || d.scale <= 0) continue;
    double area = overlap(target.x, target.x + target.width, d.monitor.x, d.monitor.x + d.monitor.width) *
                  overlap(target.y, target.y + target.height, d.monitor.y, d.monitor.y + d.monitor.height);
    // Ties go to the later display.
    if (!chosen || area >= best) chosen = &d, best = area;
  }
  if (!chosen || best <= 0) return std::nullopt;
  const double s = chosen->scale;
  const Rect& wa = chosen->work_area;
  const double m = 8 * s;
  double room = wa.width - 2 * m;
  const double w = std::isnan(room) ? 370 * s : std::min(370 * s, room);
  const double h = 58 * s;
  if (w < 180 * s || 2 * m + h > wa.height) return std::nullopt;
  const double right = target.x + target.width;
  const double x = std::clamp(right - w, wa.x + m, std::max(wa.x + m, wa.x + wa.width - w - m));
  const double above = target.y - h - m;
  const double preferred = above >= wa.y + m ? above : target.y + m;
  const double y = std::clamp(preferred, wa.y + m, std::max(wa.y + m, wa.y + wa.height - h - m));
  return Placement{whole(x), whole(y), whole(w), whole(h)};
}

}  // namespace layout

bool control_allowed(const std::optional<View>& shown, std::string_view action) {
  if (!shown) return false;
  if (shown->phase == "controlling" || shown->phase == "observing") return action == "pause" || action == "stop";
  if (shown->phase == "paused") return action == "resume" || action == "stop";
  return false;
}

bool trusted_overlay(std::string_view url) {
  if (!trusted_application_url(url)) return false;
  std::string_view rest = url.substr(shell::kOrigin.size());
  // The path alone decides; a query or fragment after it does not change the page.
  auto end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, end);
  return path.size() == kPage.size() + 1 && path[0] == '/' && path.substr(1) == kPage;
}

Result<void> verify(const shell::Window& window) {
  if (!window.valid() || window.label() != kLabel) return std::unexpected(std::string(texts::kOverlayOnly));
  auto url = window.url();
  if (!url || !trusted_overlay(*url)) return std::unexpected(std::string(texts::kOverlayOnly));
  return {};
}

namespace {

std::optional<Sighting> sighting_of(const Json& status) {
  auto target = Target::read(status);
  if (!target) return std::nullopt;
  const Json& active = *active_of(status);
  Sighting s;
  s.target = *target;
  s.phase = json::get(active, "phase")->get<std::string>();
  const Json* app = json::get(active, "app");
  s.app = app && app->is_string() ? app->get<std::string>() : "";
  s.seen = std::chrono::steady_clock::now();
  return s;
}

bool ready(const Json& status) {
  const Json* mode = json::get(status, "mode");
  return mode && mode->is_string() && *mode == "ready";
}

// The window's frame for a sighted action that has already ended: the runtime answers frames
// only for the action in progress, so the host is asked itself.
async::Task<std::optional<WindowFrame>> ended_action_bounds(tovira_app_server::runtime::Runtime runtime, uint32_t pid,
                                                            uint32_t window) {
  auto desktop = runtime.devices().computer();
  if (!desktop) co_return std::nullopt;
  co_return co_await desktop->window_bounds(pid, window);
}

using FrameAnswer = std::optional<std::optional<WindowFrame>>;  // outer: the answer is in

async::Task<void> look_up_frame(tovira_app_server::runtime::Runtime runtime, Target target, bool live,
                                std::shared_ptr<async::Watch<FrameAnswer>> answer) {
  std::optional<WindowFrame> frame;
  if (live)
    frame = co_await runtime.desktop_services().active_computer_window_bounds(target.pid, target.window_id);
  else
    frame = co_await ended_action_bounds(runtime, target.pid, target.window_id);
  answer->send(FrameAnswer(std::move(frame)));
}

// The frame look-up of the overlay task. A look-up starts a worker process, which on a loaded
// machine (or in an instrumented build) takes longer than a tick: a tick waits for it at most
// 250 ms, and one that is not answered by then goes on (within the worker's own time limit)
// and is taken by a later tick, instead of being given up and started again, which would
// never show the overlay at all on such a machine.
class FrameLookups {
 public:
  explicit FrameLookups(async::Runtime& executor) : executor_(executor) {}
  FrameLookups(const FrameLookups&) = delete;
  FrameLookups& operator=(const FrameLookups&) = delete;
  ~FrameLookups() { drop(); }

  async::Task<std::optional<WindowFrame>> take(tovira_app_server::runtime::Runtime runtime, Target target, bool live) {
    // A look-up under way for the same window serves whether or not its action has ended since.
    if (current_ && current_->target != target) drop();
    if (!current_) {
      auto answer = std::make_shared<async::Watch<FrameAnswer>>(FrameAnswer());
      auto receiver = answer->subscribe();
      auto task = executor_.spawn(look_up_frame(std::move(runtime), target, live, answer));
      current_.emplace(Pending{target, std::move(task), std::move(answer), std::move(receiver)});
    }
    if (!current_->answer->borrow()) {
      // Woken or out of time, the answer is read next.
      tovira::platform::discard(co_await async::with_deadline(current_->receiver.changed(),
                                                              async::deadline_after(std::chrono::milliseconds(250))));
    }
    FrameAnswer answer = current_->answer->borrow();
    if (!answer) co_return std::nullopt;
    // Answered: the next tick asks again, so the overlay follows the window as it moves.
    current_.reset();
    co_return std::move(*answer);
  }

  // A look-up for this target is under way.
  bool pending(const Target& target) const { return current_ && current_->target == target; }

 private:
  struct Pending {
    Target target;
    async::TaskHandle task;
    std::shared_ptr<async::Watch<FrameAnswer>> answer;
    async::WatchReceiver<FrameAnswer> receiver;
  };
  void drop() {
    if (current_) current_->task.abort();  // ends its worker
    current_.reset();
  }
  async::Runtime& executor_;
  std::optional<Pending> current_;
};

std::chrono::steady_clock::time_point linger_from(const Sighting& s) {
  return s.shown ? std::max(s.seen, *s.shown) : s.seen;
}

async::Task<std::optional<Presentation>> presentation(const tovira_app_server::runtime::Runtime& runtime,
                                                      const std::optional<Presentation>& previous, Controls& controls,
                                                      FrameLookups& frames) {
  Json status = runtime.desktop_services().computer_status();
  const Json* mode = json::get(status, "mode");
  if (mode && mode->is_string() && *mode == "paused") {
    if (!previous) co_return std::nullopt;
    Presentation p = *previous;
    p.view.phase = "paused";
    co_return p;
  }
  std::optional<Sighting> sighted;
  if (auto now = sighting_of(status)) {
    std::lock_guard lock(controls.lock);
    if (controls.sighting && controls.sighting->target == now->target) now->shown = controls.sighting->shown;
    controls.sighting = now;
    sighted = std::move(now);
  } else if (ready(status)) {
    // Nothing in progress: an action seen a moment ago is still shown, and one that has not
    // come on screen yet is still waited for.
    std::lock_guard lock(controls.lock);
    auto now = std::chrono::steady_clock::now();
    const auto& s = controls.sighting;
    if (s &&
        (now - linger_from(*s) < kLinger || (!s->shown && (frames.pending(s->target) || now - s->seen < kShowWait))))
      sighted = s;
  }
  if (!sighted) co_return std::nullopt;
  const Target& target = sighted->target;
  bool live = Target::read(status) == target;
  std::optional<WindowFrame> frame;
  if (!live && previous && previous->target == target)
    frame = previous->frame;
  else
    frame = co_await frames.take(runtime, target, live);
  // A frame that did not come in time (a loaded machine) leaves the overlay where it was for
  // the same action, rather than hiding it for a tick: a pause in that tick would otherwise
  // keep it hidden, and the user without its controls, for as long as the pause lasts.
  if (!frame && previous && previous->target == target) frame = previous->frame;
  if (!frame) co_return std::nullopt;
  Json again = runtime.desktop_services().computer_status();
  auto second = Target::read(again);
  // Another action began while the frame was fetched: the next tick follows it.
  if (second && *second != target) co_return std::nullopt;
  if (!second && !ready(again)) co_return std::nullopt;
  View view;
  if (second) {
    const Json& active = *active_of(again);
    view.phase = json::get(active, "phase")->get<std::string>() == "controlling" ? "controlling" : "observing";
    const Json* app = json::get(active, "app");
    view.app = app && app->is_string() ? app->get<std::string>() : "";
  } else {
    view.phase = sighted->phase == "controlling" ? "controlling" : "observing";
    view.app = sighted->app;
  }
  view.pid = target.pid;
  view.window = target.window_id;
  view.english = runtime.desktop_services().desktop_english();
  co_return Presentation{target, std::move(view), *frame, !second};
}

std::vector<layout::Display> displays() {
  std::vector<layout::Display> out;
  for (const auto& m : shell::Shell::monitors())
    out.push_back({{double(m.x), double(m.y), double(m.width), double(m.height)},
                   {double(m.work_x), double(m.work_y), double(m.work_width), double(m.work_height)},
                   m.scale});
  return out;
}

int saturate_int(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(
      std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

void hide(DesktopHost& host) {
  {
    std::lock_guard lock(host.overlay_controls->lock);
    host.overlay_controls->placement.reset();
    host.overlay_controls->view.reset();
  }
  auto overlay = host.shell->window(kLabel);
  if (!overlay || !overlay->visible()) return;
  overlay->hide();
  overlay->emit(kEvent, Json(nullptr));
}

// GTK thread.
void present(DesktopHost& host, const std::optional<Presentation>& p) {
  if (!host.shell->window("main") || host.quitting.load()) return;
  bool show = false;
  if (p) {
    Json status = host.runtime.desktop_services().computer_status();
    if (p->view.phase == "paused") {
      const Json* mode = json::get(status, "mode");
      show = mode && mode->is_string() && *mode == "paused";
    } else {
      auto now = Target::read(status);
      // A lingering action stays up until another one begins or computer use stops.
      show = now ? *now == p->target : p->lingering && ready(status);
    }
  }
  std::optional<layout::Placement> place;
  if (show) place = layout::placement(p->frame, displays());
  if (!place) return hide(host);
  auto overlay = host.shell->window(kLabel);
  if (!overlay) return;
  bool geometry_changed = false, view_changed = false;
  {
    std::lock_guard lock(host.overlay_controls->lock);
    auto& c = *host.overlay_controls;
    geometry_changed = !c.placement || !(*c.placement == *place);
    view_changed = !c.view || !(*c.view == p->view);
    c.placement = place;
    c.view = p->view;
  }
  if (geometry_changed) {
    // The shell places windows in logical pixels; the placement is physical.
    double scale = std::max(1, overlay->scale_factor());
    overlay->set_inner_size(saturate_int(std::max(0.0, place->width) / scale),
                            saturate_int(std::max(0.0, place->height) / scale));
    overlay->move(saturate_int(place->x / scale), saturate_int(place->y / scale));
  }
  if (view_changed) overlay->emit(kEvent, p->view.to_json());
  if (!overlay->visible()) overlay->show_inactive();
  // The moment an ended action stays up for begins when the user can see it.
  std::lock_guard lock(host.overlay_controls->lock);
  auto& s = host.overlay_controls->sighting;
  if (s && s->target == p->target && !s->shown) s->shown = std::chrono::steady_clock::now();
}

shell::Window build(DesktopHost& host) {
  shell::WindowConfig config;
  config.label = std::string(kLabel);
  config.title = std::string(kTitle);
  config.page = std::string(kPage);
  config.width = 370;
  config.height = 58;
  config.overlay = true;
  return host.shell->create_window(config);
}

}  // namespace

void note_status(Controls& controls, const Json& status) {
  auto now = sighting_of(status);
  if (!now) return;
  {
    std::lock_guard lock(controls.lock);
    if (controls.sighting && controls.sighting->target == now->target) now->shown = controls.sighting->shown;
    controls.sighting = std::move(now);
  }
  controls.sightings.modify([](uint64_t& n) { ++n; });
}

async::Task<void> run(DesktopHost& host) {
  auto runtime = host.runtime;
  auto controls = host.overlay_controls;
  auto woken = controls->sightings.subscribe();
  std::optional<Presentation> previous;
  FrameLookups frames(*host.executor);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  while (!host.quitting.load() && !ended->load()) {
    auto next = co_await presentation(runtime, previous, *controls, frames);
    if (next || previous) {
      shell::Shell::run_on_main([&host, next, ended] {
        if (ended->load()) return;
        if (host.quitting.load() || !host.shell->window("main")) {
          ended->store(true);
          return;
        }
        if (next && !host.shell->window(kLabel)) build(host);
        present(host, next);
      });
    } else {
      shell::Shell::run_on_main([&host, ended] {
        if (host.quitting.load() || !host.shell->window("main")) ended->store(true);
      });
    }
    previous = std::move(next);
    // The next tick, or at once when an action is sighted in between.
    auto woke = co_await async::with_deadline(woken.changed(), async::deadline_after(std::chrono::milliseconds(250)));
    if (woke.is_done() && !std::move(woke).value()) co_await async::sleep(std::chrono::milliseconds(250));
  }
}

void destroy(DesktopHost& host) {
  if (auto overlay = host.shell->window(kLabel)) overlay->destroy();
}

void overlay_status(DesktopHost& host, const shell::Invocation& inv, shell::Responder responder) {
  if (auto ok = verify(inv.window); !ok) return responder.reject(ok.error().message);
  std::optional<View> view;
  {
    std::lock_guard lock(host.overlay_controls->lock);
    view = host.overlay_controls->view;
  }
  responder.resolve(view ? view->to_json() : Json(nullptr));
}

void overlay_control(DesktopHost& host, const shell::Invocation& inv, shell::Responder responder) {
  if (auto ok = verify(inv.window); !ok) return responder.reject(ok.error().message);
  const Json* action = json::get(inv.args, "action");
  if (!action || !action->is_string())
    return responder.reject("invalid args `action` for command `desktop_overlay_control`: expected a string");
  std::string word = action->get<std::string>();
  bool allowed = false;
  {
    std::lock_guard lock(host.overlay_controls->lock);
    allowed = control_allowed(host.overlay_controls->view, word);
  }
  if (!allowed) return responder.reject(texts::kOverlayRefused);
  apply_desktop_control(host, word, responder);
}

}  // namespace tovira_desktop::computer_overlay
