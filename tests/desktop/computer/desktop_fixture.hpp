// A private desktop with the accessibility bus for the accessibility tests: Xvfb, openbox
// and a session bus (tests/support), applications started with their accessibility bridge
// on, and pyatspi as the oracle that reads what the applications expose.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/desktop/computer/x11_windows.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/temp_home.hpp"

namespace tovira::testing {

class AccessibilityDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<Desktop>(home_.path());
    auto env = desktop_->env();
    ::setenv("DISPLAY", env["DISPLAY"].c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    windows_ = std::make_unique<XlibWindows>();
  }
  void TearDown() override {
    apps_.clear();
    windows_.reset();
    desktop_.reset();
  }

  // Starts an application, with its toolkit's accessibility bridge unless it serves its
  // accessible objects itself, and waits for its titled window.
  std::pair<uint32_t, uint32_t> start(const std::vector<std::string>& argv, bool bridge = true) {
    auto env = desktop_->env();
    if (bridge) env.erase("NO_AT_BRIDGE");
    env["GTK_A11Y"] = "atspi";
    apps_.emplace_back(argv, env, home_.path() / ("app" + std::to_string(apps_.size()) + ".log"));
    uint32_t pid = static_cast<uint32_t>(apps_.back().pid());
    for (int i = 0; i < 200; ++i) {
      auto found = windows_->windows_of(pid);
      if (!found.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return {pid, found.front()};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no window from " << argv.front();
    return {pid, 0};
  }

  // Runs a pyatspi script; `app_pid` is visible to it as PID. Returns its output.
  std::string pyatspi(const std::string& script, uint32_t app_pid) {
    auto path = home_.path() / "oracle.py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::string head =
        "import pyatspi, sys\nPID=" + std::to_string(app_pid) +
        "\ndef app():\n  for a in pyatspi.Registry.getDesktop(0):\n    if a and a.get_process_id()==PID: return a\n"
        "def walk(o, depth=0):\n  yield o\n  if depth < 40:\n    for c in o:\n      if c is not None: yield from "
        "walk(c, depth+1)\n";
    std::fputs(head.c_str(), f);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    return desktop_->run("/usr/bin/python3 " + path.string() + " 2>&1");
  }

  TempHome home_;
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<XlibWindows> windows_;
  std::vector<Child> apps_;
};

}  // namespace tovira::testing
