// A real HTTP/1.1 server on 127.0.0.1 for tests, plain or TLS (with the process's test
// CA), on a thread of its own. Routes map requests to Replies; every request is recorded;
// a reply can come whole or in pieces of any size with delays, stall, or be cut off, and
// the server reports when a client closed the connection before the body was complete.
//
//   LoopbackHttpServer server;
//   server.route("GET", "/v1/thing", [](const RecordedRequest&) { return Reply::text(200, "hi"); });
//   client.fetch({.url = server.url("/v1/thing")});
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer k");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovira::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path plus "?query"
  std::string path;
  std::string query;
  HeaderList headers;
  std::string body;
  std::size_t connection = 0;                      // which accepted connection carried it (1, 2, ...)
  std::chrono::steady_clock::time_point received;  // once read whole
  // The first value of the named header (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;

  // How the body goes out. chunk_size 0 with nothing else set: all at once with a
  // Content-Length. Otherwise in pieces of chunk_size bytes (all remaining when 0), as
  // HTTP chunks or, with chunked = false, as raw writes under a Content-Length.
  std::size_t chunk_size = 0;
  bool chunked = true;
  std::chrono::milliseconds chunk_delay{0};  // before every piece but the first
  std::chrono::milliseconds head_delay{0};   // before the status line
  // Never answer: hold the connection until the client closes it.
  bool stall_before_head = false;
  // After this many body bytes: stop sending and hold the connection open until the
  // client closes it.
  std::optional<std::size_t> stall_after;
  // After this many body bytes: close the connection without finishing the body.
  std::optional<std::size_t> close_after;
  // A long poll: asked every 2 ms while `head_delay` runs; a reply it gives goes out at once
  // in place of this one (the handler's thread is never held meanwhile).
  std::function<std::optional<Reply>()> wake;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// How the server's side of one request ended.
enum class Ending {
  completed,      // the whole response went out
  client_closed,  // the client closed the connection before the response was complete
  server_closed,  // close_after cut it off as scripted
  stopped,        // the server was stopped while it was in progress
};

struct Exchange {
  RecordedRequest request;
  Ending ending = Ending::completed;
  std::size_t body_bytes_sent = 0;
};

class LoopbackHttpServer {
 public:
  struct Options {
    bool tls = false;
    // Present the certificate of the second, unrelated test CA instead of the first.
    bool other_ca = false;
    std::size_t max_request_bytes = 16 * 1024 * 1024;
    // How long stopping waits for the connections to end before it leaves the rest.
    std::chrono::milliseconds stop_wait{5000};
  };

  LoopbackHttpServer();
  explicit LoopbackHttpServer(Options options);
  // Stops the server: closes the listener and every connection, then joins its thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Routes are tried in the order added; the first match answers. Handlers run on the
  // server's thread and must be quick. method "*" matches any method.
  void route(std::string method, std::string path, Handler handler);
  void route_if(std::function<bool(const RecordedRequest&)> match, Handler handler);
  // Answers what no route matched (default: 404 "no route").
  void fallback(Handler handler);

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const;
  // The CA a client must trust for the TLS server.
  static std::filesystem::path ca_file();

  // Whether requests are recorded with their bodies (the default). Off, a body lives only
  // while its handler runs and records keep everything else: for benches whose requests run
  // to megabytes and are never read back, where keeping each one made the server fault in
  // fresh pages for every body instead of reusing the last one's.
  void keep_bodies(bool keep);

  // Requests as read, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Requests whose response has ended, with how it ended, in the order they ended.
  std::vector<Exchange> exchanges() const;
  bool wait_for_exchanges(std::size_t count, std::chrono::milliseconds timeout) const;
  // Exchanges that ended with Ending::client_closed.
  std::size_t client_closes() const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t connections_accepted() const;
  // Requests refused for passing max_request_bytes (answered 413).
  std::size_t refused_too_large() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovira::testing
