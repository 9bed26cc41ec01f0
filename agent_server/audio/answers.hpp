// What the speech and transcription services share in reading a provider's answer.
#pragma once

#include "agent_server/audio/audio.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::audio {

// The provider's JSON answer, at most the answer cap; an error object or a non-empty
// "code" is the provider refusing.
tovira::platform::async::Task<tovira::platform::Result<tovira::platform::json::Json>> json_response(
    tovira::platform::http::Client& client, tovira::platform::http::Request request);

// The address of an OpenAI-style audio operation ("/audio/speech", "/audio/transcriptions")
// from the service's configured address, which may already name an operation.
std::string openai_operation_url(const tovira::platform::url::Url& url, std::string_view operation);

// The "parts" of a Gemini answer's first candidate, which must have finished with "STOP".
tovira::platform::Result<const tovira::platform::json::Json*> gemini_parts(const tovira::platform::json::Json& answer);

}  // namespace tovira_app_server::audio
