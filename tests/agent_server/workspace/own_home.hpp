// A home directory of the test's own, with the XDG folders left to their defaults below it.
#pragma once

#include <optional>
#include <string>

#include "tests/support/env_guard.hpp"

namespace workspace_test {

using tovira::testing::EnvGuard;

struct OwnHome {
  explicit OwnHome(const std::string& home)
      : home_("HOME", home),
        config_("XDG_CONFIG_HOME", std::nullopt),
        data_("XDG_DATA_HOME", std::nullopt),
        runtime_("XDG_RUNTIME_DIR", home + "/run"),
        zdot_("ZDOTDIR", std::nullopt) {}
  EnvGuard home_, config_, data_, runtime_, zdot_;
};

}  // namespace workspace_test
