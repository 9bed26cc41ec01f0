// Stand-ins for the three web search services on 127.0.0.1 over TLS (the process's test
// CA), each speaking its documented request and reply: Tavily's POST /search (key in the
// JSON body as `api_key`, hits under `results`), SerpAPI's GET /search.json (key, query,
// engine and count in the query string, hits under `organic_results`) and Aliyun IQS's
// POST /search/unified (key as a Bearer token, hits under `pageItems`). A wrong key is
// answered 401 as the services do; "/moved" /search answers a 301 to the Tavily endpoint.
//
//   FakeSearchEngines engines("tvly-key", "serp-key", "iqs-key");
//   ... an engine with base URL engines.base_url() and provider "tavily" ...
//   EXPECT_EQ(engines.requests().at(0).path, "/search");
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

class FakeSearchEngines {
 public:
  FakeSearchEngines(std::string tavily_key, std::string serpapi_key, std::string iqs_key);

  // "https://127.0.0.1:PORT"
  std::string base_url() const { return server_.base_url(); }
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The CA the client must trust.
  static std::filesystem::path ca_file() { return LoopbackHttpServer::ca_file(); }
  // Hits added in front of the generated ones (service-shaped objects), for every reply.
  void extra_hits(std::vector<std::string> hits_json) { extra_ = std::move(hits_json); }
  LoopbackHttpServer& server() { return server_; }

 private:
  std::string tavily_key_, serpapi_key_, iqs_key_;
  std::vector<std::string> extra_;
  LoopbackHttpServer server_;
};

}  // namespace tovira::testing
