// The streamable HTTP transport: every message is a POST to the endpoint; an answer comes
// back as a JSON body or as server-sent events on that POST's response; after the handshake
// a GET opens the stream on which the server sends its own notifications. Redirects are
// never followed and nothing is retried; a 401 ends the session as "authorization
// required", keeping the resource-metadata address the server named.
#include <map>
#include <mutex>
#include <set>

#include "agent_server/mcp/session_state.hpp"
#include "agent_server/mcp/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/http/http.hpp"
#include "platform/sse/sse.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::mcp {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace sse = tovira::platform::sse;
using tovira::platform::Result;

namespace {

constexpr std::chrono::seconds kConnectTimeout{8};
// What one server can make a session open: a few requests of the client in flight at once
// (more wait their turn), one answer to a request of the server at a time, and a few such
// answers a minute. A server's own requests are only pings (the client declares nothing),
// so the rest go unanswered; a server that floods them costs the client nothing more.
constexpr std::size_t kClientRequests = 8;
constexpr std::size_t kAnswersInFlight = 1;
constexpr std::size_t kAnswersPerWindow = 30;
constexpr std::chrono::seconds kAnswerWindow{60};

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool value_ok(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool reserved(const std::string& lower) {
  static const std::set<std::string> names = {
      "host", "accept", "connection", "content-type", "content-length", "transfer-encoding", "last-event-id"};
  return names.count(lower) > 0 || lower.starts_with("mcp-");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The resource_metadata parameter of a WWW-Authenticate challenge, when there is one.
std::optional<std::string> metadata_of(std::string_view challenge) {
  auto at = lower(challenge).find("resource_metadata=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = challenge.substr(at + 18);
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    auto end = rest.find('"');
    return std::string(rest.substr(0, end));
  }
  auto end = rest.find_first_of(", ");
  return std::string(rest.substr(0, end));
}

struct HttpLink {
  std::shared_ptr<http::Client> client;
  std::string url;
  std::vector<http::Header> headers;
  std::mutex mutex;
  std::optional<std::string> session_id;
  bool initialized = false;
  // The transfers still running, each removed as it ends.
  std::map<std::uint64_t, http::Transfer> live;
  std::uint64_t next_transfer = 0;
  std::shared_ptr<std::optional<std::string>> challenge;
  async::Semaphore requests{kClientRequests};
  async::Semaphore answers{kAnswersInFlight};
  // The answers given in the current window, and when it began.
  std::size_t answered = 0;
  std::chrono::steady_clock::time_point window{};

  // Whether the session may answer one more request of the server now.
  std::optional<async::Permit> answer_permit() {
    {
      std::lock_guard lock(mutex);
      auto now = std::chrono::steady_clock::now();
      if (now - window >= kAnswerWindow) {
        window = now;
        answered = 0;
      }
      if (answered >= kAnswersPerWindow) return std::nullopt;
      auto permit = answers.try_acquire();
      if (!permit) return std::nullopt;
      ++answered;
      return permit;
    }
  }
};

// Reads one response: a JSON body (capped), or events, each a message.
struct Reader {
  std::weak_ptr<SessionState> st;
  std::optional<std::uint64_t> id;
  bool events = false;
  bool json_body = false;
  std::string body;
  bool over = false;
  bool answered = false;  // the answer to this POST's request came
  sse::Parser parser{sse::Limits{kMessageCap, kMessageCap}};

  // One message or batch; what this response carries belongs to its own request when it
  // cannot be read well enough to tell.
  void take(std::string_view data) {
    auto s = st.lock();
    // A session dropped for what its server sent reads nothing more of it.
    if (!s || s->token.is_cancelled()) return;
    if (s->receive(data, id)) answered = true;
  }
  bool chunk(std::string_view bytes) {
    if (events) {
      auto fed = parser.feed(bytes, [this](const sse::Event& e) { take(e.data); });
      if (!fed) over = true;
      // Once its answer is in, a request's stream has nothing more for it: ending it frees
      // the connection (and the request's place) even when the server keeps it open.
      return static_cast<bool>(fed) && !answered;
    }
    if (body.size() + bytes.size() > kMessageCap) {
      over = true;
      return false;
    }
    body.append(bytes);
    return true;
  }
};

std::vector<http::Header> request_headers(HttpLink& link, bool post) {
  std::vector<http::Header> h = link.headers;
  h.push_back({"Accept", post ? "application/json, text/event-stream" : "text/event-stream", false});
  if (post) h.push_back({"Content-Type", "application/json", false});
  std::lock_guard lock(link.mutex);
  if (link.session_id) h.push_back({"Mcp-Session-Id", *link.session_id, false});
  if (link.initialized) h.push_back({"MCP-Protocol-Version", kProtocolVersion, false});
  return h;
}

// Starts one transfer; `permit` is held until it ends.
void start_transfer(const std::shared_ptr<HttpLink>& link, const std::shared_ptr<SessionState>& st,
                    http::Request request, std::optional<std::uint64_t> id, async::Permit permit = {}) {
  auto reader = std::make_shared<Reader>();
  reader->st = st;
  reader->id = id;
  http::StreamHandlers handlers;
  handlers.on_head = [reader, link](const http::ResponseHead& head) {
    auto type = lower(head.headers.get("content-type").value_or(""));
    reader->events = type.starts_with("text/event-stream");
    reader->json_body = type.starts_with("application/json");
    if (auto sid = head.headers.get("mcp-session-id")) {
      std::lock_guard lock(link->mutex);
      if (!link->session_id) link->session_id = std::string(*sid);
    }
  };
  handlers.on_chunk = [reader](std::string_view bytes) { return reader->chunk(bytes); };
  std::weak_ptr<SessionState> weak = st;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(link->mutex);
    number = ++link->next_transfer;
    link->live.emplace(number, http::Transfer());
  }
  std::weak_ptr<HttpLink> weak_link = link;
  auto done = [reader, weak, weak_link, number, id, challenge = link->challenge,
               permit = std::move(permit)](http::Expected<http::Response> r) mutable {
    if (auto l = weak_link.lock()) {
      std::lock_guard lock(l->mutex);
      l->live.erase(number);
    }
    permit.release();
    auto s = weak.lock();
    if (!s) return;
    if (!r) {
      if (id) s->fail(*id, RpcError{RpcError::Kind::Transport, r.error().message});
      return;
    }
    if (r->status == 401) {
      std::optional<std::string> metadata;
      if (auto challenge = r->headers.get("www-authenticate")) metadata = metadata_of(*challenge);
      {
        std::lock_guard lock(s->mutex);
        s->auth_required = true;
        s->resource_metadata = metadata;
        if (challenge) *challenge = std::move(metadata);
      }
      if (id) s->fail(*id, RpcError{RpcError::Kind::AuthRequired, "unauthorized"});
      return;
    }
    if (r->status < 200 || r->status >= 300) {
      if (id) s->fail(*id, RpcError{RpcError::Kind::Transport, "HTTP " + std::to_string(r->status)});
      return;
    }
    if (reader->json_body && !reader->body.empty()) reader->take(reader->body);
    // A cut last event carries no answer; the missing answer is failed just below.
    if (reader->events)
      tovira::platform::discard(reader->parser.finish([&](const sse::Event& e) { reader->take(e.data); }));
    // An answer the response did not carry will never come.
    if (id) s->fail(*id, RpcError{RpcError::Kind::Transport, "no answer"});
  };
  auto transfer = link->client->start(std::move(request), std::move(handlers), std::move(done));
  std::lock_guard lock(link->mutex);
  // A transfer that ended at once is gone from the map already.
  if (auto it = link->live.find(number); it != link->live.end()) it->second = std::move(transfer);
}

}  // namespace

async::Task<Result<std::shared_ptr<Session>>> start_http(async::Runtime&, const Server& server, HttpAccess access) {
  auto url = endpoint(server.url);
  if (!url) co_return std::unexpected(url.error());
  auto link = std::make_shared<HttpLink>();
  link->url = url->href();
  link->challenge = access.challenge;
  std::set<std::string> seen;
  for (const auto& [name, value] : server.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char))
      co_return std::unexpected(std::string(texts::kHeaderName));
    std::string low = lower(name);
    if (reserved(low)) co_return std::unexpected(std::string(texts::kHeaderReserved));
    if (!value_ok(value)) co_return std::unexpected(std::string(texts::kHeaderValue));
    if (!seen.insert(low).second) co_return std::unexpected(std::string(texts::kHeaderDuplicate));
    link->headers.push_back({low, value, true});
  }
  if (access.bearer_token) {
    std::string value = "Bearer " + *access.bearer_token;
    if (!value_ok(value)) co_return std::unexpected(std::string(texts::kTokenInvalid));
    std::erase_if(link->headers, [](const http::Header& h) { return h.name == "authorization"; });
    link->headers.push_back({"Authorization", std::move(value), true});
  }
  http::ClientOptions options;
  options.extra_ca_file = access.extra_ca_file;
  auto client = http::shared_client(options);
  if (!client) co_return std::unexpected(std::string(texts::kHttpClient));
  link->client = *client;

  auto st = std::make_shared<SessionState>();
  std::weak_ptr<SessionState> weak = st;
  st->transmit = [link, weak](std::string body, std::optional<std::uint64_t> id) -> async::Task<bool> {
    auto permit = co_await link->requests.acquire();
    auto s = weak.lock();
    if (!s || s->token.is_cancelled()) co_return false;
    http::Request request;
    request.method = "POST";
    request.url = link->url;
    request.headers = request_headers(*link, true);
    request.body = std::move(body);
    request.connect_timeout = kConnectTimeout;
    request.max_redirects = 0;
    request.max_response_bytes = 1ull << 40;  // the reader applies the message cap itself
    start_transfer(link, s, std::move(request), id, std::move(permit));
    co_return true;
  };
  st->reply = [link, weak](std::string body) {
    auto s = weak.lock();
    if (!s) return;
    auto permit = link->answer_permit();
    if (!permit) return;
    http::Request request;
    request.method = "POST";
    request.url = link->url;
    request.headers = request_headers(*link, true);
    request.body = std::move(body);
    request.connect_timeout = kConnectTimeout;
    start_transfer(link, s, std::move(request), std::nullopt, std::move(*permit));
  };
  st->ready = [link, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(link->mutex);
      link->initialized = true;
    }
    // The server's own stream; a server that offers none answers 405 and that is all.
    http::Request request;
    request.method = "GET";
    request.url = link->url;
    request.headers = request_headers(*link, false);
    request.connect_timeout = kConnectTimeout;
    request.max_response_bytes = 1ull << 40;
    start_transfer(link, s, std::move(request), std::nullopt);
  };
  st->cancel_hook = st->token.on_cancel([link, weak] {
    std::map<std::uint64_t, http::Transfer> live;
    {
      std::lock_guard lock(link->mutex);
      live.swap(link->live);
    }
    for (auto& [number, t] : live) t.abort();
    if (auto s = weak.lock()) s->end();
  });
  co_return std::make_shared<Session>(Session::Private{}, st);
}

}  // namespace tovira_app_server::mcp
