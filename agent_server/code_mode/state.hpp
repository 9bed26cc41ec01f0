// The Code Mode state of one session: where its cells run (a worker executable, or
// in-process) and the script store that `store` and `load` reach. Cheap to copy; copies
// share the store. Never written to disk.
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

namespace tovira_app_server::code_mode {

inline constexpr std::size_t kStoreKeyLimit = 256;
inline constexpr std::size_t kStoreValueLimit = 1048576;
inline constexpr std::size_t kStoreKeysLimit = 256;
inline constexpr std::size_t kStoreTotalLimit = 8388608;

class State {
 public:
  static State make(std::optional<std::filesystem::path> worker);

  const std::optional<std::filesystem::path>& worker() const { return worker_; }
  // The clock the cells of this state count their lifetime on; tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::expected<void, std::string> set(const std::string& key, std::string value);
  std::optional<std::string> get(const std::string& key) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::map<std::string, std::string> values;
    std::size_t total = 0;
  };
  std::optional<std::filesystem::path> worker_;
  std::shared_ptr<Store> store_;
};

}  // namespace tovira_app_server::code_mode
