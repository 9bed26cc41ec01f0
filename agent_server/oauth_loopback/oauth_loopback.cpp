#include "agent_server/oauth_loopback/oauth_loopback.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http_server/admission.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/intake/intake.hpp"
#include "platform/url/url.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::oauth_loopback {

namespace async = tovira::platform::async;
namespace hs = tovira::platform::http_server;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Head {
  std::string_view method;
  std::string_view target;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

// Request line and header lines of an HTTP/1.x request; nothing for anything malformed.
std::optional<Head> parse_head(std::string_view buffer) {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = buffer.substr(0, end + 2);
  Head head;
  std::size_t eol = block.find("\r\n");
  std::string_view line = block.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  for (char c : head.method)
    if (!token_char(c)) return std::nullopt;
  for (unsigned char c : head.target)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  std::size_t pos = eol + 2;
  while (pos < block.size()) {
    std::size_t next = block.find("\r\n", pos);
    std::string_view h = block.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = h.substr(0, colon);
    for (char c : name)
      if (!token_char(c)) return std::nullopt;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    if (head.headers.size() == kMaxHeaders) return std::nullopt;
    head.headers.emplace_back(name, value);
  }
  return head;
}

async::Task<void> write_all(hs::Connection& connection, std::string bytes) {
  // A browser that left before its page loses only the page.
  tovira::platform::discard(co_await connection.write_raw(bytes));
}

// What the connections of one wait_for_callback share. Touched only on the caller's strand.
struct Serving {
  Serving(tovira::platform::url::Url r, std::vector<std::string> a, std::chrono::milliseconds limit, std::string page,
          std::function<bool(const Fields&)> c)
      : redirect(std::move(r)),
        allowed(std::move(a)),
        read_limit(limit),
        invalid_page(std::move(page)),
        claims(std::move(c)) {}
  tovira::platform::url::Url redirect;
  std::vector<std::string> allowed;
  std::chrono::milliseconds read_limit;
  std::string invalid_page;
  std::function<bool(const Fields&)> claims;
  hs::Admission places{kMaxConnections};
  async::CancellationToken claimed;
  std::optional<Callback> callback;
};

async::Task<void> read_one(std::shared_ptr<Serving> serving, hs::Admission::Place place, hs::Connection connection) {
  auto reading = read_fields(connection, serving->redirect, serving->allowed);
  auto read = co_await async::select(place.evicted(), std::move(reading), async::deadline_after(serving->read_limit));
  // Pushed out by a newer connection, or the wait is over: closed without an answer.
  if (read.is_cancelled()) co_return;
  std::optional<Fields> fields;
  if (read.is_done()) fields = std::move(read).value();
  if (fields && !serving->callback && !serving->claimed.is_cancelled() && serving->claims(*fields)) {
    serving->callback.emplace(Callback{std::make_unique<hs::Connection>(std::move(connection)), std::move(*fields)});
    serving->claimed.cancel();
    co_return;
  }
  auto answering = respond(connection, "400 Bad Request", serving->invalid_page);
  // Answered or pushed out by a newcomer, this connection is done.
  tovira::platform::discard(co_await async::select(place.evicted(), std::move(answering)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  return tovira::platform::url::form_decode(query);
}

std::optional<Fields> parse_callback(std::string_view request, const tovira::platform::url::Url& redirect,
                                     const std::vector<std::string>& allowed) {
  auto head = parse_head(request);
  if (!head) return std::nullopt;
  if (head->method != "GET") return std::nullopt;
  std::string expected_host = "127.0.0.1:" + std::to_string(redirect.port_or_default());
  const std::string_view* host = nullptr;
  for (const auto& [name, value] : head->headers) {
    if (!ascii_iequal(name, "Host")) continue;
    if (host) return std::nullopt;  // a second Host header, whatever its value
    host = &value;
  }
  if (!host || *host != expected_host) return std::nullopt;
  std::size_t q = head->target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  if (head->target.substr(0, q) != redirect.pathname()) return std::nullopt;
  std::string_view query = head->target.substr(q + 1);
  if (query.find('#') != std::string_view::npos) return std::nullopt;
  Fields fields;
  for (auto& [name, value] : parse_form(query)) {
    bool wanted = false;
    for (const auto& a : allowed) wanted = wanted || a == name;
    if (!wanted) continue;
    if (!fields.emplace(name, std::move(value)).second) return std::nullopt;
  }
  return fields;
}

async::Task<std::optional<Fields>> read_fields(hs::Connection& connection, const tovira::platform::url::Url& redirect,
                                               const std::vector<std::string>& allowed) {
  std::string buffer;
  tovira::platform::intake::Intake counted(tovira::platform::intake::Bounds{.total = kMaxRequestBytes});
  for (;;) {
    auto got = co_await connection.read_some(kReadChunk);
    if (!got || got->empty()) co_return std::nullopt;
    auto verdict = co_await counted.pass(got->size());
    if (verdict != tovira::platform::intake::Verdict::more) co_return std::nullopt;
    buffer += *got;
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
  }
  co_return parse_callback(buffer, redirect, allowed);
}

async::Task<std::optional<Callback>> wait_for_callback(hs::Listener& listener, tovira::platform::url::Url redirect,
                                                       std::vector<std::string> allowed,
                                                       std::chrono::milliseconds read_limit, std::string invalid_page,
                                                       std::function<bool(const Fields&)> claims) {
  auto serving =
      std::make_shared<Serving>(redirect, std::move(allowed), read_limit, std::move(invalid_page), std::move(claims));
  // However the wait ends (claimed, a failed accept, or stopped from outside), the
  // connections still being read end with it.
  struct Close {
    std::shared_ptr<Serving> serving;
    ~Close() { serving->places.close(); }
  } close{serving};
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepting = listener.accept();
    auto accepted = co_await async::select(serving->claimed, std::move(accepting));
    if (accepted.is_cancelled()) break;
    auto connection = std::move(accepted).value();
    if (!connection) co_return std::nullopt;
    auto place = serving->places.admit();
    if (!place) continue;  // dropping the connection closes it
    // On this strand, as the listener's connections must be.
    boost::asio::co_spawn(executor, read_one(serving, std::move(*place), std::move(*connection)),
                          boost::asio::detached);
  }
  co_return std::move(serving->callback);
}

std::string reply_text(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\n"
         "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

async::Task<void> respond(hs::Connection& connection, std::string_view status, std::string_view body) {
  // Named first: g++ 12 destroys a temporary argument of an awaited call twice.
  std::string bytes = reply_text(status, body);
  auto writing = write_all(connection, std::move(bytes));
  // Written or out of time, the page is all there is to say.
  tovira::platform::discard(
      co_await async::with_deadline(std::move(writing), async::deadline_after(std::chrono::seconds(1))));
}

}  // namespace tovira_app_server::oauth_loopback
