#include "tests/support/fake_search_engines.hpp"

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

namespace tovira::testing {

namespace {

using Json = nlohmann::ordered_json;

std::string query_value(std::string_view query, std::string_view name) {
  for (auto& [n, value] : tovira::platform::url::form_decode(query))
    if (n == name) return std::move(value);
  return "";
}

}  // namespace

FakeSearchEngines::FakeSearchEngines(std::string tavily_key, std::string serpapi_key, std::string iqs_key)
    : tavily_key_(std::move(tavily_key)),
      serpapi_key_(std::move(serpapi_key)),
      iqs_key_(std::move(iqs_key)),
      server_(LoopbackHttpServer::Options{.tls = true}) {
  auto hits = [this](int count, const std::string& query, const char* link, const char* text) {
    Json list = Json::array();
    for (const auto& extra : extra_) list.push_back(Json::parse(extra));
    for (int i = 1; i <= count; ++i)
      list.push_back({{"title", "Result " + std::to_string(i) + " for " + query},
                      {link, "https://example.org/" + std::to_string(i)},
                      {text, "About " + query + " (" + std::to_string(i) + ")"},
                      {"score", 1.0 / i}});
    return list;
  };
  server_.route("POST", "/search", [this, hits](const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("api_key", "") != tavily_key_)
      return Reply::json(401, R"({"detail":{"error":"Unauthorized: missing or invalid API key."}})");
    std::string query = body.value("query", "");
    Json reply = {{"query", query},
                  {"answer", nullptr},
                  {"images", Json::array()},
                  {"results", hits(body.value("max_results", 5), query, "url", "content")},
                  {"response_time", 0.42}};
    return Reply::json(200, reply.dump());
  });
  server_.route("GET", "/search.json", [this, hits](const RecordedRequest& r) {
    if (query_value(r.query, "api_key") != serpapi_key_)
      return Reply::json(
          401, R"({"error":"Invalid API key. Your API key should be here: https://serpapi.com/manage-api-key"})");
    std::string query = query_value(r.query, "q");
    int num = std::atoi(query_value(r.query, "num").c_str());
    Json reply = {{"search_metadata", {{"id", "fake"}, {"status", "Success"}}},
                  {"search_parameters", {{"engine", query_value(r.query, "engine")}, {"q", query}}},
                  {"organic_results", hits(num, query, "link", "snippet")}};
    return Reply::json(200, reply.dump());
  });
  server_.route("POST", "/search/unified", [this, hits](const RecordedRequest& r) {
    if (r.header("authorization") != "Bearer " + iqs_key_)
      return Reply::json(401, R"({"errorCode":"InvalidAccessKeyId","errorMessage":"invalid api key"})");
    Json body = Json::parse(r.body, nullptr, false);
    std::string query = body.value("query", "");
    int count =
        body.is_object() && body.contains("advancedParams") ? body["advancedParams"].value("numResults", 10) : 10;
    Json reply = {{"requestId", "35E5608A-A737-2038-384D-D9D34C6BFD9E"},
                  {"pageItems", hits(count, query, "link", "mainText")},
                  {"searchInformation", {{"searchTime", 120}}}};
    return Reply::json(200, reply.dump());
  });
  server_.route("*", "/moved/search", [this](const RecordedRequest&) {
    return Reply::json(301, "{}").header("Location", server_.url("/search"));
  });
}

}  // namespace tovira::testing
