// Which reasoning effort a request sends: the known efforts, the model's declared
// capability and list, and what each wire protocol allows of the extended efforts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model::reasoning {

using Json = nlohmann::ordered_json;

// The effort to send, nothing, or the refusal text. An explicit effort (chosen by the
// user) that the model does not take is refused; a default one is left out instead.
tovira::platform::Result<std::optional<std::string>> wire_effort(const Json& spec, std::string_view effort,
                                                                 bool explicit_choice);

}  // namespace tovira_app_server::chat_model::reasoning
