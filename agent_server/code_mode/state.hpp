// The Code Mode state of one session: where its cells run (a worker executable, or
// in-process), the script store that `store` and `load` reach and the worker kept started
// for its next cell, also between turns. Cheap to copy; copies share the store and the
// worker. Never written to disk.
#pragma once

#include <cstddef>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "platform/result/result.hpp"

namespace tovira_app_server::code_mode {

namespace process {
class Spare;
class Shelf;
}  // namespace process

inline constexpr std::size_t kStoreKeyLimit = 256;
inline constexpr std::size_t kStoreValueLimit = 1048576;
inline constexpr std::size_t kStoreKeysLimit = 256;
inline constexpr std::size_t kStoreTotalLimit = 8388608;

class State {
 public:
  // `shelf`, shared by the sessions of one runtime, bounds how many of them keep a worker
  // waiting between their turns.
  static State make(std::optional<std::filesystem::path> worker, std::shared_ptr<process::Shelf> shelf = nullptr);

  const std::optional<std::filesystem::path>& worker() const { return worker_; }
  // The session's worker started ahead of its next cell, where cells run in workers.
  process::Spare* spare() const { return spare_.get(); }
  // The clock the cells of this state count their lifetime on; tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  tovira::platform::Result<void> set(const std::string& key, std::string value);
  std::optional<std::string> get(const std::string& key) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::map<std::string, std::string> values;
    std::size_t total = 0;
  };
  std::optional<std::filesystem::path> worker_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<process::Spare> spare_;
};

}  // namespace tovira_app_server::code_mode
