// Google Cloud application default credentials for Vertex AI requests: an access token
// printed by `gcloud auth application-default print-access-token`, obtained anew for every
// request. The command runs in its own process group, without the application's secret
// environment variables, and is killed when the wait ends early (time-out or cancel).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "agent_server/chat_model/transport.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model {

Task<tovira::platform::Result<std::string>> gcloud_access_token(std::string program,
                                                                std::chrono::milliseconds limit = kGcloudLimit);

}  // namespace tovira_app_server::chat_model
