// A fake model provider on 127.0.0.1: answers "GET {prefix}/models" the way each wire
// protocol's service does (OpenAI-style "data" with "has_more", Anthropic "data" with
// "limit", Gemini "models" with "pageSize" and "nextPageToken"), pages by the size the
// client asks for, answers scripted errors, and records every request with its headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

struct FakeModel {
  std::string id;
  // Further members of the model's list element (context_length, capabilities, ...).
  tovira::platform::json::Json fields = tovira::platform::json::Json::object();
};

class FakeProvider {
 public:
  FakeProvider();
  explicit FakeProvider(LoopbackHttpServer::Options options);

  // Serves the list of `models` at "{prefix}/models" in the form of `protocol`
  // ("chat-completions", "responses", "anthropic-messages" or "gemini").
  void serve_models(const std::string& prefix, const std::string& protocol, std::vector<FakeModel> models);
  // Answers "{prefix}/models" with this status and body instead.
  void fail_models(const std::string& prefix, int status, std::string body,
                   std::string content_type = "application/json");
  // Answers "{prefix}/models" with a reply of any shape (redirects, cut-off bodies, delays).
  void reply_models(const std::string& prefix, Reply reply);

  // "http://127.0.0.1:PORT{prefix}".
  std::string base_url(std::string_view prefix) const;
  std::vector<RecordedRequest> requests() const;
  LoopbackHttpServer& server() { return server_; }

  // The list body a service of `protocol` gives for one page.
  static std::string page_body(const std::string& protocol, const std::vector<FakeModel>& models, std::size_t offset,
                               std::size_t page_size);

 private:
  LoopbackHttpServer server_;
};

}  // namespace tovira::testing
