#include "tests/support/request.hpp"

#include <future>
#include <optional>

#include "agent_server/runtime/serve.hpp"
#include "platform/async/runtime.hpp"

namespace tovira::testing {

namespace rt = tovira_app_server::runtime;

Json answer_frame(const rt::Runtime& runtime, std::string_view frame, tovira::platform::async::Runtime* executor,
                  rt::EventSink events) {
  rt::Dispatch d = runtime.requests().dispatch(tovira_app_server::rpc::decode(frame));
  d.pending.reset();
  if (!d.later) return d.response ? *d.response : Json();
  std::optional<tovira::platform::async::Runtime> own;
  if (!executor) executor = &own.emplace();
  std::promise<Json> replied;
  if (!events) events = [](const auto&) {};
  rt::serve_later(*executor, std::move(*d.later), std::move(events),
                  [&replied](Json envelope) { replied.set_value(std::move(envelope)); });
  return replied.get_future().get();
}

Json request(const rt::Runtime& runtime, std::string_view method, const Json& params,
             tovira::platform::async::Runtime* executor, rt::EventSink events) {
  Json frame = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  return answer_frame(runtime, tovira::platform::json::dump(frame), executor, std::move(events));
}

Json result_or_message(const Json& envelope) {
  if (const Json* error = tovira::platform::json::get(envelope, "error"))
    if (const Json* message = tovira::platform::json::get(*error, "message")) return *message;
  if (const Json* result = tovira::platform::json::get(envelope, "result")) return *result;
  return Json();
}

}  // namespace tovira::testing
