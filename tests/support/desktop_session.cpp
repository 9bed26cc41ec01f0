#include "tests/support/desktop_session.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_home.hpp"

// Last: Xlib defines macros that clash with ordinary names.
#include <X11/Xlib.h>

extern char** environ;

namespace tovira::testing {

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One WebDriver request; returns the `value` member of the answer.
OrderedJson driver_request(const std::string& method, const std::string& url, const std::string& body,
                           long timeout_seconds = 120) {
  CURL* curl = curl_easy_init();
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  if (method != "GET" && method != "DELETE") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The request is named (with the start of its body): a hung one then says which step hung.
  if (rc != CURLE_OK)
    throw std::runtime_error("webdriver request failed: " + std::string(curl_easy_strerror(rc)) + " (" + method + " " +
                             url + " " + body.substr(0, 200) + ")");
  auto parsed = OrderedJson::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw std::runtime_error("webdriver answer: " + out);
  const OrderedJson& value = parsed["value"];
  if (code >= 400) throw std::runtime_error("webdriver error: " + value.dump());
  return value;
}

}  // namespace

// ---- Child --------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log) {
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env_strings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  int rc = posix_spawnp(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Child::~Child() { kill_group(); }

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_group();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds limit) {
  if (!wait_until([this] { return !running(); }, limit)) return -1;
  return status_.value_or(-1);
}

void Child::kill_group() {
  if (pid_ < 0) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (wait(3s) < 0) {
      ::kill(-pid_, SIGKILL);
      wait(5s);
    }
  } else {
    ::kill(-pid_, SIGKILL);  // whatever the group left behind
  }
  pid_ = -1;
}

// ---- WebDriverPage --------------------------------------------------------------------------

WebDriverPage::~WebDriverPage() {
  if (session_.empty() || closed_) return;
  try {
    driver_request("DELETE", base_ + "/session/" + session_, "", 20);
  } catch (...) {
  }
}

OrderedJson WebDriverPage::execute_async(const std::string& script, const OrderedJson& args) {
  OrderedJson body = {{"script", script}, {"args", args}};
  return driver_request("POST", base_ + "/session/" + session_ + "/execute/async", body.dump());
}

OrderedJson WebDriverPage::execute(const std::string& script, const OrderedJson& args) {
  OrderedJson body = {{"script", script}, {"args", args}};
  return driver_request("POST", base_ + "/session/" + session_ + "/execute/sync", body.dump());
}

PageAnswer WebDriverPage::invoke(const std::string& command, const OrderedJson& args) {
  auto v = execute_async(
      "var done = arguments[arguments.length - 1];"
      "if (!window.__TOVIRA__) { done({ok: false, error: 'no bridge'}); return; }"
      "window.__TOVIRA__.invoke(arguments[0], arguments[1])"
      ".then(function (v) { done({ok: true, value: v === undefined ? null : v}); },"
      "      function (e) { done({ok: false, error: String(e)}); });",
      OrderedJson::array({command, args}));
  PageAnswer a;
  a.ok = v.value("ok", false);
  if (a.ok)
    a.value = v["value"];
  else
    a.error = v.value("error", "");
  return a;
}

PageAnswer WebDriverPage::upload(const std::string& command, std::size_t size,
                                 const std::map<std::string, std::string>& headers) {
  OrderedJson h = OrderedJson::object();
  for (auto& [k, v] : headers) h[k] = v;
  auto v = execute_async(
      "var done = arguments[arguments.length - 1];"
      "var bytes = new Uint8Array(arguments[1]); for (var i = 0; i < bytes.length; i++) bytes[i] = i & 255;"
      "window.__TOVIRA__.upload(arguments[0], bytes, arguments[2])"
      ".then(function (v) { done({ok: true, value: v}); }, function (e) { done({ok: false, error: String(e)}); });",
      OrderedJson::array({command, size, h}));
  PageAnswer a;
  a.ok = v.value("ok", false);
  if (a.ok)
    a.value = v["value"];
  else
    a.error = v.value("error", "");
  return a;
}

void WebDriverPage::navigate(const std::string& url) {
  OrderedJson body = {{"url", url}};
  driver_request("POST", base_ + "/session/" + session_ + "/url", body.dump());
}

void WebDriverPage::set_page_load_timeout(std::chrono::milliseconds limit) {
  OrderedJson body = {{"pageLoad", limit.count()}};
  driver_request("POST", base_ + "/session/" + session_ + "/timeouts", body.dump());
}

std::string WebDriverPage::url() {
  return driver_request("GET", base_ + "/session/" + session_ + "/url", "").get<std::string>();
}

void WebDriverPage::collect(const std::string& event) {
  execute(
      "window.__collected = window.__collected || {};"
      "var name = arguments[0]; window.__collected[name] = window.__collected[name] || [];"
      "window.__TOVIRA__.listen(name, function (p) { window.__collected[name].push(p); });",
      OrderedJson::array({event}));
}

std::vector<OrderedJson> WebDriverPage::collected(const std::string& event) {
  auto v =
      execute("return (window.__collected && window.__collected[arguments[0]]) || [];", OrderedJson::array({event}));
  std::vector<OrderedJson> out;
  for (auto& e : v) out.push_back(e);
  return out;
}

bool WebDriverPage::wait_collected(const std::string& event, std::size_t count, std::chrono::seconds limit) {
  return wait_until([&] { return collected(event).size() >= count; }, limit);
}

// ---- Desktop ----------------------------------------------------------------------------------

Desktop::Desktop(std::filesystem::path home, bool window_manager, std::string screen) : home_(std::move(home)) {
  logs_ = home_ / "desktop-logs";
  std::filesystem::create_directories(logs_);
  // Parallel tests race for display numbers: a server that loses the race exits at once,
  // and the next number is tried.
  display_ = 200 + static_cast<int>(::getpid() % 600);
  for (int attempt = 0;; ++attempt, ++display_) {
    if (attempt == 50) throw std::runtime_error("Xvfb did not start");
    if (std::filesystem::exists("/tmp/.X" + std::to_string(display_) + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)))
      continue;
    xvfb_ = Child({"Xvfb", display(), "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"},
                  {{"PATH", "/usr/bin:/bin"}}, logs_ / "xvfb.log");
    bool up = wait_until(
        [&] { return !xvfb_.running() || std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)); },
        10s);
    std::this_thread::sleep_for(200ms);
    if (up && xvfb_.running()) break;
    xvfb_.kill_group();
  }
  std::filesystem::path bus = home_ / "bus";
  bus_address_ = "unix:path=" + bus.string();
  bus_ = Child({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_address_}, env(),
               logs_ / "dbus.log");
  if (!wait_until([&] { return std::filesystem::exists(bus); }, 10s)) throw std::runtime_error("dbus did not start");
  if (!window_manager) return;
  wm_ = Child({"openbox", "--sm-disable"}, env(), logs_ / "openbox.log");
  std::this_thread::sleep_for(300ms);
}

Desktop::~Desktop() {
  driver_.kill_group();
  wm_.kill_group();
  bus_.kill_group();
  xvfb_.kill_group();
}

std::map<std::string, std::string> Desktop::env() const {
  std::map<std::string, std::string> e = {
      {"DISPLAY", display()}, {"HOME", home_.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TOVIRA_TEST", "1"},   {"NO_AT_BRIDGE", "1"},    {"GDK_BACKEND", "x11"},
  };
  if (!bus_address_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  // A sanitized build's application reads its suppressions and unwinding from these, as the
  // test program does; without them its exit-time leak check runs with the defaults.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) e[name] = value;
  for (const auto& [name, value] : extra_env_) e[name] = value;
  return e;
}

std::filesystem::path Desktop::application() {
  return std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira-automation";
}
std::filesystem::path Desktop::shipped_application() {
  return std::filesystem::path(TOVIRA_BINARY_DIR) / "desktop" / "tovira";
}

Child Desktop::launch(const std::vector<std::string>& args, const std::filesystem::path& binary) {
  std::vector<std::string> argv = {binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, env(), logs_ / "application.log");
}

WebDriverPage Desktop::drive(const std::vector<std::string>& args, const std::filesystem::path& binary) {
  int port = free_port();
  driver_ =
      Child({"WebKitWebDriver", "--port=" + std::to_string(port), "--host=127.0.0.1"}, env(), logs_ / "webdriver.log");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (!wait_until(
          [&] {
            try {
              driver_request("GET", base + "/status", "", 2);
              return true;
            } catch (...) {
              return false;
            }
          },
          15s))
    throw std::runtime_error("WebKitWebDriver did not start");
  OrderedJson app_args = OrderedJson::array({"--automation"});
  for (auto& a : args) app_args.push_back(a);
  OrderedJson caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", app_args}}}}}}}};
  auto value = driver_request("POST", base + "/session", caps.dump());
  WebDriverPage page(base, value["sessionId"].get<std::string>());
  // The packaged page sets data-ready once its script has run.
  if (!wait_until(
          [&] {
            try {
              return page.execute("return !!window.__TOVIRA__ && document.readyState === 'complete';").get<bool>();
            } catch (...) {
              return false;
            }
          },
          20s))
    throw std::runtime_error("the page did not load");
  return page;
}

std::string Desktop::run(const std::string& command, int* status) const {
  std::string prefix;
  for (auto& [k, v] : env()) prefix += k + "='" + v + "' ";
  return run_command("env -i " + prefix + command, status);
}

bool Desktop::wait_window(bool visible, std::chrono::seconds limit) const {
  return wait_until(
      [&] {
        int status = 0;
        std::string out = run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null", &status);
        bool found = !out.empty();
        return found == visible;
      },
      limit);
}

bool Desktop::request_close() const {
  std::string id = run("xdotool search --onlyvisible --name '^Tovira$' 2>/dev/null | head -1");
  if (id.empty()) return false;
  Display* dpy = XOpenDisplay(display().c_str());
  if (!dpy) return false;
  ::Window w = static_cast<::Window>(std::stoul(id));
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return true;
}

int Desktop::activate_action(const std::string& action, const std::string& application_id) const {
  std::string path = "/" + application_id;
  for (char& c : path)
    if (c == '.') c = '/';
  int status = 0;
  run("gdbus call --session --dest " + application_id + " --object-path " + path +
          " --method org.gtk.Actions.Activate " + action + " '[]' '{}' >/dev/null",
      &status);
  return status;
}

}  // namespace tovira::testing
