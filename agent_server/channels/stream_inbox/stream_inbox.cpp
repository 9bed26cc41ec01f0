#include "agent_server/channels/stream_inbox/stream_inbox.hpp"

#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::channels::stream_inbox {

std::string digest(std::string_view bytes) {
  auto sum = tovira::platform::crypto::sha256(bytes);
  return tovira::platform::base64::encode_url(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()),
                                              false);
}

}  // namespace tovira_app_server::channels::stream_inbox
