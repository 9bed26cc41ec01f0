// A system tray on a test desktop's session bus (the status-notifier watcher of
// tests/support/fake_tray.py), for the window's behaviour with and without a tray.
//
//   tovira::testing::FakeTray tray(desktop);       // before the application starts
//   ASSERT_TRUE(tray.wait_registered(20s));        // the application's icon is in the tray
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/desktop_session.hpp"

namespace tovira::testing {

class FakeTray {
 public:
  explicit FakeTray(const Desktop& desktop)
      : log_(desktop.home() / "tray.log"),
        child_({"/usr/bin/python3", std::string(TOVIRA_SOURCE_DIR) + "/tests/support/fake_tray.py", log_.string()},
               desktop.env(), desktop.home() / "tray.err") {
    for (int i = 0; i < 300 && !std::filesystem::exists(log_.string() + ".ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool ready() const { return std::filesystem::exists(log_.string() + ".ready"); }
  // Waits until an item has registered with the tray.
  bool wait_registered(std::chrono::seconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(log_);
      if (!std::string(std::istreambuf_iterator<char>(in), {}).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::filesystem::path log_;
  Child child_;
};

}  // namespace tovira::testing
