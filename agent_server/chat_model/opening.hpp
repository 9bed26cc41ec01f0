// What decides how a model stream is opened, apart from the network itself: whether an
// error body says the provider refuses `stream_options`, which Retry-After text is used,
// and what a Google Cloud token command printed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model {

// The error body (any bytes) names stream_options or include_usage and also refuses it
// ("unsupported", "unrecognized", "extra_forbidden", ...), in any ASCII letter case.
bool rejects_stream_options(std::string_view body);

// The Retry-After header text when it holds only visible ASCII, blanks and tabs.
std::optional<std::string_view> usable_retry_after(std::optional<std::string_view> header);

// The access token printed by `gcloud auth application-default print-access-token`: exit
// status 0, UTF-8, and after trimming 1 to 8192 visible ASCII bytes; else the error text.
tovira::platform::Result<std::string> gcloud_token(int exit_status, std::string_view output);

// Header values that would let a request smuggle another header or end early.
bool header_value_ok(std::string_view value);

}  // namespace tovira_app_server::chat_model
