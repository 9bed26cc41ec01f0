// DingTalk Stream frames: any text read as a frame, its bot-message callback read and turned
// into the agent's message with its session webhook checked, and the gateway's answer with
// the stream address built from it.
#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "platform/json/json.hpp"
#include "tests/fuzz/support/target.hpp"

namespace dingtalk = tovira_app_server::channels::dingtalk;
namespace json = tovira::platform::json;

TOVIRA_FUZZ_TARGET(dingtalk) {
  if (auto frame = dingtalk::Frame::read(input)) {
    (void)frame->header("messageId");
    (void)dingtalk::acknowledgement(200, frame->header("messageId").value_or(""), "OK", "");
    if (auto callback = dingtalk::Callback::read(frame->data)) (void)std::move(*callback).normalize();
  }
  if (auto callback = dingtalk::Callback::read(input)) (void)std::move(*callback).normalize();
  if (auto parsed = json::parse_strict(input)) {
    if (auto gateway = dingtalk::Gateway::read(*parsed)) {
      if (auto endpoint = dingtalk::service_url(gateway->endpoint, "wss"))
        (void)dingtalk::stream_address(*endpoint, gateway->ticket);
    }
  }
}
