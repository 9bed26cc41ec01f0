// A real desktop for tests: a private X server (Xvfb), a window manager (openbox) and a
// D-Bus session bus, all started for one test and stopped afterwards; on top of it the
// application itself, either started directly or driven through WebKitWebDriver.
//
//   tovira::testing::TempHome home;
//   tovira::testing::Desktop desktop(home.path());
//   auto page = desktop.drive({"--allow-foreign-navigation"});   // WebDriver session
//   auto answer = page.invoke("desktop_rpc", R"({"method":"initialize","params":{}})");
//
// Everything listens on 127.0.0.1 or a Unix socket only, and the loopback is the program's
// own (private_network.hpp): the driver and the application's automation door, which run
// whatever they are sent, are out of every other local user's reach. The application under
// test is the test build (desktop/tovira-automation), whose "--automation" switch lets the
// driver in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::testing {

using OrderedJson = nlohmann::ordered_json;

// A child process in its own process group, killed with the group when dropped.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit status (-1 on time-out; 128+N for a signal).
  int wait(std::chrono::milliseconds limit);
  void kill_group();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The answer of an in-page command: the JSON value, or the failure text.
struct PageAnswer {
  bool ok = false;
  OrderedJson value;
  std::string error;
};

class WebDriverPage {
 public:
  WebDriverPage(std::string base, std::string session) : base_(std::move(base)), session_(std::move(session)) {}
  ~WebDriverPage();
  WebDriverPage(WebDriverPage&&) = default;
  // Runs an async script; the script calls arguments[arguments.length - 1] with its result.
  OrderedJson execute_async(const std::string& script, const OrderedJson& args = OrderedJson::array());
  OrderedJson execute(const std::string& script, const OrderedJson& args = OrderedJson::array());
  // window.__TOVIRA__.invoke(command, args) from the page.
  PageAnswer invoke(const std::string& command, const OrderedJson& args);
  // window.__TOVIRA__.upload(command, bytes, headers); `size` bytes of value `fill`.
  PageAnswer upload(const std::string& command, std::size_t size, const std::map<std::string, std::string>& headers);
  void navigate(const std::string& url);
  void set_page_load_timeout(std::chrono::milliseconds limit);
  std::string url();
  // Starts collecting an event in window.__collected[event].
  void collect(const std::string& event);
  std::vector<OrderedJson> collected(const std::string& event);
  // Waits until `predicate` on the collected list holds.
  bool wait_collected(const std::string& event, std::size_t count, std::chrono::seconds limit);

 private:
  std::string base_;
  std::string session_;
  bool closed_ = false;
};

class Desktop {
 public:
  // Starts the X server, the window manager (unless told not to) and the session bus for
  // this home; `screen` is the X screen's size, "WIDTHxHEIGHT" (a large monitor for a test
  // of a window larger than the default).
  explicit Desktop(std::filesystem::path home, bool window_manager = true, std::string screen = "1280x800");
  ~Desktop();

  // The environment every child gets: DISPLAY, HOME, DBUS_SESSION_BUS_ADDRESS, PATH.
  std::map<std::string, std::string> env() const;
  // Adds a variable to that environment for the children started after this (a bench that runs
  // one window with an engine setting of its own).
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  std::string display() const { return ":" + std::to_string(display_); }
  const std::filesystem::path& home() const { return home_; }
  // The test build of the application.
  static std::filesystem::path application();
  // The shipped build of the application.
  static std::filesystem::path shipped_application();

  // Starts the application directly (no driver), with these arguments.
  Child launch(const std::vector<std::string>& args, const std::filesystem::path& binary = application());
  // Starts WebKitWebDriver and opens a session on the application with "--automation"
  // and these arguments; waits until the page's bridge is there.
  WebDriverPage drive(const std::vector<std::string>& args = {}, const std::filesystem::path& binary = application());
  // The driver's process group holds the application it started and WebKit's processes.
  pid_t driver_pid() const { return driver_.pid(); }

  // Runs a command on this display (xdotool, import, gdbus); returns its output.
  std::string run(const std::string& command, int* status = nullptr) const;
  // Presses keys with the real X keyboard, as xdotool names them ("Escape", "ctrl+q", "Tab Tab").
  void key(const std::string& names) const { run("xdotool key --clearmodifiers " + names); }
  // Waits until a visible top-level window titled "Tovira" exists (or stops existing).
  bool wait_window(bool visible, std::chrono::seconds limit) const;
  // Asks the window titled "Tovira" to close, as a window manager's close button does
  // (WM_DELETE_WINDOW); false when there is no such window.
  bool request_close() const;
  // Activates an action of the running application over D-Bus ("quit").
  int activate_action(const std::string& action, const std::string& application_id = "com.tovira.desktop.test") const;

 private:
  std::filesystem::path home_;
  int display_ = 0;
  std::string bus_address_;
  std::map<std::string, std::string> extra_env_;
  Child xvfb_;
  Child bus_;
  Child wm_;
  Child driver_;
  std::filesystem::path logs_;
};

}  // namespace tovira::testing
