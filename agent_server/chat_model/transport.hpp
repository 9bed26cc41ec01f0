// The model's HTTP client: requests time out 600 seconds after they start (the stream
// included) and redirects are never followed.
#pragma once

#include <chrono>
#include <memory>

namespace tovira_app_server::chat_model {

inline constexpr std::chrono::seconds kModelRequestLimit{600};

class Transport {
 public:
  virtual ~Transport() = default;
};

// Nothing when the client cannot be built.
std::shared_ptr<Transport> make_model_transport();

}  // namespace tovira_app_server::chat_model
