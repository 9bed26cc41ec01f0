#include "agent_server/host_request/requests_impl.hpp"

#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::host_request {

std::string request_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += tovira::platform::crypto::uuid_v4_simple();
  return id;
}

namespace detail {

Json request_frame(const std::string& id, const std::string& method, const Json& params) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return frame;
}

Json cancelled_frame(const std::string& id, const std::string& method) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = "host/requestCancelled";
  frame["params"] = Json::object({{"id", id}, {"method", method}});
  return frame;
}

}  // namespace detail
}  // namespace tovira_app_server::host_request
