#include "tests/support/fake_provider.hpp"

#include <charconv>

namespace tovira::testing {
namespace {

using tovira::platform::json::Json;

// The value of one query parameter ("" when absent).
std::string query_value(const std::string& query, std::string_view name) {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

std::size_t number_or(const std::string& text, std::size_t fallback) {
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : fallback;
}

}  // namespace

FakeProvider::FakeProvider() = default;
FakeProvider::FakeProvider(LoopbackHttpServer::Options options) : server_(options) {}

std::string FakeProvider::page_body(const std::string& protocol, const std::vector<FakeModel>& models,
                                    std::size_t offset, std::size_t page_size) {
  bool gemini = protocol == "gemini";
  Json list = Json::array();
  std::size_t end = std::min(models.size(), offset + page_size);
  for (std::size_t i = offset; i < end; ++i) {
    Json element = Json::object();
    if (gemini)
      element["name"] = "models/" + models[i].id;
    else
      element["id"] = models[i].id;
    if (protocol == "chat-completions" || protocol == "responses") element["object"] = "model";
    for (const auto& [k, v] : models[i].fields.items()) element[k] = v;
    list.push_back(std::move(element));
  }
  bool more = end < models.size();
  Json body = Json::object();
  if (gemini) {
    body["models"] = std::move(list);
    if (more) body["nextPageToken"] = std::to_string(end);
  } else if (protocol == "anthropic-messages") {
    body["data"] = std::move(list);
    body["has_more"] = more;
    body["first_id"] = offset < end ? Json(models[offset].id) : Json();
    body["last_id"] = offset < end ? Json(models[end - 1].id) : Json();
  } else {
    body["object"] = "list";
    body["data"] = std::move(list);
  }
  return tovira::platform::json::dump(body);
}

void FakeProvider::serve_models(const std::string& prefix, const std::string& protocol, std::vector<FakeModel> models) {
  server_.route("GET", prefix + "/models", [protocol, models = std::move(models)](const RecordedRequest& request) {
    // Each service pages by its own parameter and a default page size of its own.
    std::size_t page = models.size();
    std::size_t offset = 0;
    if (protocol == "gemini") {
      page = number_or(query_value(request.query, "pageSize"), 50);
      offset = number_or(query_value(request.query, "pageToken"), 0);
    } else if (protocol == "anthropic-messages") {
      page = number_or(query_value(request.query, "limit"), 20);
    }
    return Reply::json(200, page_body(protocol, models, offset, page));
  });
}

void FakeProvider::fail_models(const std::string& prefix, int status, std::string body, std::string content_type) {
  server_.route("GET", prefix + "/models", [status, body = std::move(body), content_type](const RecordedRequest&) {
    return Reply::text(status, body, content_type);
  });
}

void FakeProvider::reply_models(const std::string& prefix, Reply reply) {
  server_.route("GET", prefix + "/models", [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::string FakeProvider::base_url(std::string_view prefix) const { return server_.url(prefix); }

std::vector<RecordedRequest> FakeProvider::requests() const { return server_.requests(); }

}  // namespace tovira::testing
