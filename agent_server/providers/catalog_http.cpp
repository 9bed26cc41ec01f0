// The model-list fetcher over the program's HTTP client.
#include "agent_server/providers/catalog.hpp"
#include "platform/http/http.hpp"

namespace tovira_app_server::providers::catalog {

namespace http = tovira::platform::http;

Fetcher http_fetcher(std::optional<std::filesystem::path> extra_ca) {
  // The fetcher owns its copy of the CA path, so it can outlive the call that built it. Each fetch
  // asks for the shared client anew, and a client that can't be had is reported before any request
  // is built.
  return [extra_ca = std::move(extra_ca)](const HttpGet& get,
                                          std::size_t max_body) -> std::expected<Fetched, FetchFailure> {
    http::ClientOptions options;
    options.extra_ca_file = extra_ca;
    auto client = http::shared_client(options);
    if (!client) return std::unexpected(FetchFailure::NoClient);

    http::Request request;
    request.method = "GET";
    request.url = get.url;
    for (const auto& h : get.headers) request.headers.push_back({h.name, h.value, h.secret});
    request.total_timeout = get.total_timeout;
    request.max_redirects = 0;  // a redirect is an answer of its own, never followed
    request.max_response_bytes = max_body;

    // The handlers write into these locals by reference, which relies on send being done with them
    // when it returns.
    int status = 0;
    bool head_seen = false;
    bool too_large = false;
    std::string body;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      head_seen = true;
      status = head.status;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      if (status != 200) return false;  // only a 200 body is ever read
      // Checked before appending, so the body never grows past max_body. With a limit of 10 and 6
      // bytes held, a chunk of 4 is taken and a chunk of 5 ends the transfer.
      if (body.size() + chunk.size() > max_body) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto sent = (*client)->send(std::move(request), std::move(handlers));
    if (sent) return Fetched{sent->status, std::move(body)};
    if (too_large || sent.error().kind == http::ErrorKind::too_large) return std::unexpected(FetchFailure::TooLarge);
    // Refusing the chunk of a non-200 answer makes send fail although the answer is known. A 404
    // with a body comes out here and one without a body through the success return above, both as
    // status 404 with an empty body.
    if (head_seen && status != 200) return Fetched{status, std::string()};
    if (head_seen) return std::unexpected(FetchFailure::BodyUnreadable);
    return std::unexpected(FetchFailure::NotSent);
  };
}

}  // namespace tovira_app_server::providers::catalog
