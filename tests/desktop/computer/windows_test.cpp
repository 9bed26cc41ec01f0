// The windows and capture workers against a real X server: Xvfb with openbox, xlogo and
// xterm as the peers, xwininfo and ImageMagick as the oracles.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "desktop/computer/input.hpp"
#include "desktop/computer/texts.hpp"
#include "desktop/computer/worker.hpp"
#include "platform/json/json.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace texts = tovira_desktop::computer::texts;
using json::Json;
using namespace std::chrono_literals;

const std::string kTovira = std::string(TOVIRA_BINARY_DIR) + "/desktop/tovira";

struct Frame {
  char status = 2;
  std::string payload;
};

class ComputerX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new tovira::testing::TempHome();
    desktop = new tovira::testing::Desktop(home->path());
  }
  static void TearDownTestSuite() {
    delete desktop;
    delete home;
  }
  static inline tovira::testing::TempHome* home = nullptr;
  static inline tovira::testing::Desktop* desktop = nullptr;

  // Starts a peer and waits until its window is mapped; returns its window id.
  // The peer is started with the title `name`, which names it for xdotool.
  std::pair<tovira::testing::Child, uint32_t> peer(std::vector<std::string> argv, const std::string& name) {
    argv.insert(argv.begin() + 1, {"-title", name});
    tovira::testing::Child child(argv, desktop->env(), home->path() / (name + ".log"));
    for (int i = 0; i < 100; ++i) {
      std::string ids = desktop->run("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
      if (!ids.empty()) return {std::move(child), uint32_t(std::stoul(ids))};
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << name << " did not map a window";
    return {std::move(child), 0};
  }
  // Runs the executable as a worker on the test display with `input` on standard input.
  Frame worker(const std::string& args, const std::string& input, const std::string& env = "") {
    auto file = home->path() / "request.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
    std::string out = desktop->run(env + " " + kTovira + " " + args + " < " + file.string());
    Frame f;
    if (!out.empty()) {
      f.status = out[0];
      f.payload = out.substr(1);
    }
    return f;
  }
};

TEST_F(ComputerX11, ListsTheTestWindowsWithOwnersAndFrames) {
  auto [logo, logo_id] = peer({"xlogo", "-geometry", "220x180+40+50"}, "logo");
  auto [term, term_id] = peer({"xterm", "-geometry", "40x10+300+60"}, "term");
  ASSERT_NE(logo_id, 0u);
  Frame list = worker("--tovira-x11-windows-worker 1", "{}");
  ASSERT_EQ(list.status, 0) << list.payload;
  auto v = json::parse(list.payload);
  ASSERT_TRUE(v) << list.payload;
  bool saw_logo = false, saw_term = false;
  for (const auto& row : (*v)["windows"]) {
    if (row["pid"] == logo.pid()) {
      saw_logo = true;
      EXPECT_EQ(row["window_id"], logo_id);
      EXPECT_EQ(row["app"], "xlogo");
      EXPECT_EQ(row["title"], "logo");
      EXPECT_EQ(row["onscreen"], true);
    }
    if (row["pid"] == term.pid()) {
      saw_term = true;
      EXPECT_EQ(row["title"], "term");
    }
  }
  EXPECT_TRUE(saw_logo && saw_term) << list.payload;
  EXPECT_EQ((*v)["truncated"], false);

  // The parent's windows are never listed.
  Frame without = worker("--tovira-x11-windows-worker " + std::to_string(logo.pid()), R"({"app":"XLO"})");
  ASSERT_EQ(without.status, 0);
  EXPECT_EQ(without.payload, R"({"windows":[],"truncated":false})");

  // The frame is the window's inner area, as xwininfo reports it.
  Frame frame = worker("--tovira-x11-windows-worker 1",
                       R"({"pid":)" + std::to_string(logo.pid()) + R"(,"frame":)" + std::to_string(logo_id) + "}");
  ASSERT_EQ(frame.status, 0) << frame.payload;
  std::string info = desktop->run("xwininfo -id " + std::to_string(logo_id));
  std::smatch m;
  int x = 0, y = 0, w = 0, h = 0;
  std::regex ax("Absolute upper-left X:\\s+(-?\\d+)"), ay("Absolute upper-left Y:\\s+(-?\\d+)"), aw("Width:\\s+(\\d+)"),
      ah("Height:\\s+(\\d+)");
  if (std::regex_search(info, m, ax)) x = std::stoi(m[1]);
  if (std::regex_search(info, m, ay)) y = std::stoi(m[1]);
  if (std::regex_search(info, m, aw)) w = std::stoi(m[1]);
  if (std::regex_search(info, m, ah)) h = std::stoi(m[1]);
  EXPECT_EQ(frame.payload, "{\"x\":" + std::to_string(x) + ".0,\"y\":" + std::to_string(y) +
                               ".0,\"width\":" + std::to_string(w) + ".0,\"height\":" + std::to_string(h) + ".0}")
      << info;

  // A window of another process than the one named is not located.
  Frame other = worker("--tovira-x11-windows-worker 1",
                       R"({"pid":)" + std::to_string(term.pid()) + R"(,"frame":)" + std::to_string(logo_id) + "}");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.payload, texts::kNoTarget);
}

TEST_F(ComputerX11, BadRequestsGetOneFailureFrame) {
  struct Case {
    std::string args, input;
  } cases[] = {
      {"--tovira-x11-windows-worker 0", "{}"},
      {"--tovira-x11-windows-worker -5", "{}"},
      {"--tovira-x11-windows-worker 1 2", "{}"},
      {"--tovira-x11-windows-worker 1", R"({"other":1})"},
      {"--tovira-x11-windows-worker 1", R"({"pid":0})"},
      {"--tovira-x11-windows-worker 1", R"({"pid":2147483648})"},
      {"--tovira-x11-windows-worker 1", R"({"app":"   "})"},
      {"--tovira-x11-windows-worker 1", std::string(R"({"app":")") + std::string(201, 'a') + "\"}"},
  };
  for (const auto& c : cases) {
    Frame f = worker(c.args, c.input);
    EXPECT_EQ(f.status, 1) << c.args << " " << c.input;
    EXPECT_EQ(f.payload, texts::kBadFilters) << c.args << " " << c.input;
  }
  Frame all = worker("--tovira-x11-windows-worker +1", R"({"app":null,"pid":null,"frame":null})");
  EXPECT_EQ(all.status, 0) << all.payload;
  // The accessibility worker reads its request through the AT-SPI side's reader.
  for (const std::string& input : {std::string(24577, ' '), std::string("{\"Nope\":1}")}) {
    Frame f = worker("--tovira-linux-accessibility-worker 1", input);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.payload, texts::kBadAccessibility);
  }
  for (const char* args : {"--tovira-x11-capture-worker 1 2 3", "--tovira-x11-capture-worker 1 1 3 100",
                           "--tovira-x11-capture-worker 1 2 3 2049", "--tovira-x11-capture-worker 1 2 3 4 5"}) {
    Frame f = worker(args, "");
    EXPECT_EQ(f.status, 1) << args;
    EXPECT_EQ(f.payload, texts::kBadCapture) << args;
  }
}

TEST_F(ComputerX11, WaylandAndRemoteDisplaysAreRefused) {
  struct Case {
    std::string env;
    const char* want;
  } cases[] = {
      {"XDG_SESSION_TYPE=Wayland", texts::kWayland},
      {"XDG_SESSION_TYPE= WAYLAND_DISPLAY=", texts::kWayland},
      {"DISPLAY=host:0", texts::kNoDisplay},
      {"DISPLAY=:", texts::kNoDisplay},
      {"DISPLAY=:0.", texts::kNoDisplay},
      {"DISPLAY=:65536", texts::kNoDisplay},
  };
  for (const auto& c : cases) {
    Frame f = worker("--tovira-x11-windows-worker 1", "{}", "env -u XDG_SESSION_TYPE " + c.env);
    EXPECT_EQ(f.status, 1) << c.env;
    EXPECT_EQ(f.payload, c.want) << c.env;
  }
  Frame x11 = worker("--tovira-x11-windows-worker 1", "{}", "env XDG_SESSION_TYPE=X11 WAYLAND_DISPLAY=wayland-0");
  EXPECT_EQ(x11.status, 0) << x11.payload;
}

// The covered-window capture with the window manager alone, and with a compositing manager
// that holds every top-level frame redirected for itself: the capture must read the window's
// own pixels either way, never an empty or stale pixmap.
struct Compositor {
  const char* name;
  std::vector<std::string> argv;  // empty: no compositor
};

class ComputerX11Capture : public ComputerX11, public ::testing::WithParamInterface<Compositor> {
 protected:
  // Starts the compositor and waits until it has claimed the display's compositing-manager
  // selection window; it redirects the top-level windows right after, so give it a moment.
  std::optional<tovira::testing::Child> start_compositor() {
    if (GetParam().argv.empty()) return std::nullopt;
    tovira::testing::Child cm(GetParam().argv, desktop->env(), home->path() / "compositor.log");
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      desktop->run("xwininfo -root -tree | grep -q '\"" + GetParam().argv[0] + "\"'", &status);
      if (status == 0) {
        std::this_thread::sleep_for(500ms);
        return cm;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << GetParam().name << " did not start";
    return cm;
  }
};

INSTANTIATE_TEST_SUITE_P(Compositors, ComputerX11Capture,
                         ::testing::Values(Compositor{"none", {}}, Compositor{"xcompmgr", {"xcompmgr"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ComputerX11Capture, CaptureOfACoveredWindowMatchesImport) {
  // Stopped (its process group killed) when the test ends, so the next test sees a bare display.
  auto compositor = start_compositor();
  if (!GetParam().argv.empty()) {
    ASSERT_TRUE(compositor && compositor->running()) << GetParam().name;
  }
  const std::string run = GetParam().name;
  auto [logo, logo_id] = peer({"xlogo", "-geometry", "200x160+100+100"}, "xlogo-" + run);
  auto [term, term_id] = peer({"xterm", "-geometry", "60x20+120+120"}, "xterm-" + run);  // covers most of it
  ASSERT_NE(logo_id, 0u);
  auto dir = home->path();
  std::string png = (dir / ("ours-" + run + ".png")).string();
  desktop->run(kTovira + " --tovira-x11-capture-worker 1 " + std::to_string(logo.pid()) + " " +
               std::to_string(logo_id) + " 2048 < /dev/null | tail -c +2 > " + png);
  std::ifstream in(png, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 8u);
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string size = desktop->run("identify -format '%wx%h' " + png);
  EXPECT_EQ(size, "200x160");
  // The covered window's own contents: what import reads once nothing covers it.
  desktop->run("xdotool windowactivate --sync " + std::to_string(logo_id) + " windowraise " + std::to_string(logo_id));
  std::this_thread::sleep_for(300ms);
  std::string theirs = (dir / ("theirs-" + run + ".png")).string();
  desktop->run("import -window " + std::to_string(logo_id) + " " + theirs);
  int status = 0;
  std::string differing = desktop->run("compare -metric AE -fuzz 2% " + png + " " + theirs + " null: 2>&1", &status);
  EXPECT_LE(std::atoi(differing.c_str()), 200) << differing;
  // Uncovered now, the window's pixels are all on the screen when it is redirected, and the
  // capture takes them at once: the same picture.
  std::string visible = (dir / ("visible-" + run + ".png")).string();
  desktop->run(kTovira + " --tovira-x11-capture-worker 1 " + std::to_string(logo.pid()) + " " +
               std::to_string(logo_id) + " 2048 < /dev/null | tail -c +2 > " + visible);
  differing = desktop->run("compare -metric AE -fuzz 2% " + visible + " " + theirs + " null: 2>&1", &status);
  EXPECT_LE(std::atoi(differing.c_str()), 200) << differing;

  // Bounded size: the longer side is the asked dimension.
  std::string small = (dir / ("small-" + run + ".png")).string();
  desktop->run(kTovira + " --tovira-x11-capture-worker 1 " + std::to_string(logo.pid()) + " " +
               std::to_string(logo_id) + " 100 < /dev/null | tail -c +2 > " + small);
  EXPECT_EQ(desktop->run("identify -format '%wx%h' " + small), "100x80");
}

// A bare X server with no window manager: no EWMH list, so the top-level windows come from
// the root's children, and input refuses to guess at activation.
TEST(ComputerWithoutWindowManager, ListsRootChildrenAndRefusesActivation) {
  tovira::testing::TempHome home;
  tovira::testing::Desktop bare(home.path(), /*window_manager=*/false);
  tovira::testing::Child logo({"xlogo", "-title", "bare", "-geometry", "200x150+30+40"}, bare.env(),
                              home.path() / "logo.log");
  std::ofstream(home.path() / "list.json") << "{}";
  std::string listed;
  std::optional<uint32_t> id;
  for (int i = 0; i < 50 && !id; ++i) {
    std::this_thread::sleep_for(100ms);
    listed = bare.run(kTovira + " --tovira-x11-windows-worker 1 < " + (home.path() / "list.json").string());
    if (listed.empty() || listed[0] != 0) continue;
    auto v = json::parse(listed.substr(1));
    if (!v) continue;
    for (const auto& row : (*v)["windows"])
      if (row["pid"] == logo.pid() && row["title"] == "bare") id = uint32_t(json::as_i64(row["window_id"]).value_or(0));
  }
  ASSERT_TRUE(id) << listed;
  const char* before = std::getenv("DISPLAY");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DISPLAY", bare.display().c_str(), 1);
  auto click = tovira_desktop::computer::input::apply(uint32_t(logo.pid()), *id,
                                                      tovira_app_server::computer::input::Click{10, 10, 1, false}, {});
  if (saved)
    ::setenv("DISPLAY", saved->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error(), "X11 窗口管理器未提供前台切换，请先激活目标窗口");

  // Unmanaged, the window keeps its own border: the capture is still the inner frame, the
  // same picture import takes, so a point picked in it is where input is sent.
  std::string ours = (home.path() / "bare.png").string(), theirs = (home.path() / "bare-import.png").string();
  bare.run(kTovira + " --tovira-x11-capture-worker 1 " + std::to_string(logo.pid()) + " " + std::to_string(*id) +
           " 2048 < /dev/null | tail -c +2 > " + ours);
  EXPECT_EQ(bare.run("identify -format '%wx%h' " + ours), "200x150");
  bare.run("import -window " + std::to_string(*id) + " " + theirs);
  std::string differ = bare.run("compare -metric AE -fuzz 2% " + ours + " " + theirs + " null: 2>&1");
  EXPECT_LE(std::atof(differ.c_str()), 200.0) << differ;
}

}  // namespace
