// The model's HTTP client (the process's shared client for its configuration, so every
// turn reuses the connections of the ones before) and the settings a request needs beyond the model record: every
// request times out 600 seconds after it starts (the stream included) and redirects are
// never followed. Tests replace the settings (a test CA, a fake gcloud, a loopback sign-in
// service) when they build a model's transport.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/chat_model/chatgpt_access.hpp"
#include "platform/async/task.hpp"

namespace tovira::platform::http {
class Client;
}
namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::chat_model {

template <typename T>
using Task = tovira::platform::async::Task<T>;

inline constexpr std::chrono::seconds kModelRequestLimit{600};
inline constexpr std::chrono::seconds kGcloudLimit{15};

struct TransportOptions {
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds request_limit = kModelRequestLimit;
  // Looked up on the search path unless it names a path.
  std::string gcloud_program = "gcloud";
  ChatgptSettings chatgpt;
  // Where the blocking part of a ChatGPT token (the accounts lock, SQLite, the refresh)
  // runs: the runtime's blocking pool (or the one the model is given, set_blocking_pool).
  tovira::platform::async::Runtime* runtime = nullptr;
};

class Transport {
 public:
  // Nothing when the client cannot be built.
  static std::shared_ptr<Transport> create(TransportOptions options = {});
  ~Transport();

  tovira::platform::http::Client& client() { return *client_; }
  const TransportOptions& options() const { return options_; }

 private:
  Transport(std::shared_ptr<tovira::platform::http::Client> client, TransportOptions options);
  std::shared_ptr<tovira::platform::http::Client> client_;
  TransportOptions options_;
};

std::shared_ptr<Transport> make_model_transport();

}  // namespace tovira_app_server::chat_model
