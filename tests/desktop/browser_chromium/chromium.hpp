// A headless Chromium for tests, driven through the DevTools protocol over the pipe pair
// Chromium offers (--remote-debugging-pipe: commands on descriptor 3, answers and events on
// descriptor 4, each message ending with a NUL byte), so no debugging port is opened.
// Every wait is bounded; the browser runs in a process group of its own, which the
// destructor ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovira::testing {

using CdpJson = nlohmann::json;

class Chromium {
 public:
  // The browser found on PATH ("chromium", then "chromium-browser").
  static std::optional<std::filesystem::path> find();
  // Starts it headless on a private profile with the unpacked extension `extension` loaded.
  static std::expected<std::unique_ptr<Chromium>, std::string> launch(const std::filesystem::path& binary,
                                                                      const std::filesystem::path& extension,
                                                                      const std::filesystem::path& profile);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // One command, on the browser or on an attached target's `session`; its result object or
  // the protocol's error message.
  std::expected<CdpJson, std::string> call(const std::string& method, CdpJson params = CdpJson::object(),
                                           const std::string& session = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Opens `url` in a new tab and attaches to it; the session for call() and evaluate().
  std::expected<std::string, std::string> open(const std::string& url);
  // The value of `expression` in the page of `session` (promises awaited).
  std::expected<CdpJson, std::string> evaluate(const std::string& session, const std::string& expression);
  // The targets the browser knows (Target.getTargets).
  std::vector<CdpJson> targets();
  // Where the browser saves downloads.
  const std::filesystem::path& downloads() const { return downloads_; }
  // What the browser wrote to its standard error, for failure messages.
  std::string log_tail() const;

 private:
  Chromium() = default;
  std::optional<CdpJson> read_message(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string pending_;
  int next_id_ = 1;
  std::filesystem::path log_;
  std::filesystem::path downloads_;
};

}  // namespace tovira::testing
