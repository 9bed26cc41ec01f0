// The shell in this process, on a private X server: what sending events to the page leaves
// behind in the application's own memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/shell.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using tovira_desktop::shell::Invocation;
using tovira_desktop::shell::Responder;
using tovira_desktop::shell::Shell;
using tovira_desktop::shell::ShellOptions;
using tovira_desktop::shell::Window;
using tovira_desktop::shell::WindowConfig;

long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

// A long session sends the page tens of thousands of events; each one's arguments must be
// gone once it is handed to the page, or the application grows with every streamed delta.
TEST(ShellEvents, EventsHandedToThePageLeaveNothingBehind) {
  tovira::testing::TempHome home;
  tovira::testing::Desktop desktop(home.path(), false);
  for (const auto& [name, value] : desktop.env()) setenv(name.c_str(), value.c_str(), 1);

  constexpr int kEvents = 4000;
  const std::string payload = R"({"method":"item/delta","params":{"delta":")" + std::string(1000, 'x') + R"("}})";
  // Before, every event kept its printed arguments: about 1 KiB each here, 4 MiB a burst.
  const long bound = static_cast<long>(payload.size()) * kEvents / 8;
  long base = 0, grown = -1;
  bool started = false;

  ShellOptions options;
  options.application_id = "com.tovira.desktop.shelltest.p" + std::to_string(::getpid());
  Shell shell(options);
  Window main;
  // The calls are answered by the web process later, and GLib keeps the memory of what waited
  // for the answers for the next ones: the heap is read once it settles (or a while has
  // passed), and only after a first burst as large as the measured one.
  std::function<void(int, std::function<void(long)>)> settle = [&](int left, std::function<void(long)> done) {
    long now = heap_in_use();
    Shell::timeout(250, [&, now, left, done] {
      long later = heap_in_use();
      if (later >= now || left == 0)
        done(later);
      else
        settle(left - 1, done);
    });
  };
  auto burst = [&] {
    for (int i = 0; i < kEvents; ++i) main.emit_printed("tovira://agent-event", payload);
  };
  auto run = [&] {
    burst();
    settle(40, [&](long first) {
      base = first;
      burst();
      settle(40, [&](long second) {
        grown = second - base;
        shell.request_exit(0);
      });
    });
  };
  // The page's first command says it runs: the events then reach a live page.
  shell.on_command([&](Invocation, Responder responder) {
    responder.reject("not in this test");
    if (!started) {
      started = true;
      Shell::timeout(200, run);
    }
    return true;
  });
  shell.on_setup([&](Shell& s) -> std::optional<std::string> {
    WindowConfig config;
    config.label = "main";
    config.page = "index.html";
    main = s.create_window(config);
    main.show();
    // Should the page never ask for anything, the events still go to its view.
    Shell::timeout(20000, [&] {
      if (!started) {
        started = true;
        run();
      }
    });
    return std::nullopt;
  });
  char name[] = "test";
  char* argv[] = {name, nullptr};
  ASSERT_EQ(shell.run(1, argv), 0);
  EXPECT_LT(grown, bound) << "heap grew by " << grown << " bytes over " << kEvents << " events";
}

}  // namespace
