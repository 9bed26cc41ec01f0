// The loopback test servers other tests rely on: what they record, how they deliver
// bodies, and what they report about the client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/sse/sse.hpp"
#include "tests/platform/http_server/raw_client.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scripted_model_server.hpp"

namespace tovira::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// The CA file goes in only for TLS; a plain client keeps its default options, so the two kinds of
// client differ in nothing else.
http::Client client_for(bool tls) {
  http::ClientOptions o;
  if (tls) o.extra_ca_file = LoopbackHttpServer::ca_file();
  return http::Client::create(o).value();
}

// The strings and headers are taken by value and moved in, so a caller that still needs its body
// afterwards, as the tests comparing recorded bodies do, passes a copy.
http::Request post(std::string url, std::string body, std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Four requests go through one client, and the indexes into the recorded list below follow the
// order in which they are sent: GET /a, POST /a, /else, /nothing.
TEST(LoopbackServer, RoutesInOrderAndRecordsEverything) {
  LoopbackHttpServer server;
  server.route("GET", "/a", [](const RecordedRequest&) { return Reply::text(200, "first"); });
  // This route matches GET /a as well, so the answer "first" shows that the earlier registration
  // wins; the POST falls through to this one.
  server.route("*", "/a", [](const RecordedRequest&) { return Reply::text(200, "any method"); });
  // The query is held without its question mark: /else?special=1 is seen here as "special=1",
  // which the reply then returns as its body.
  server.route_if([](const RecordedRequest& r) { return r.query.find("special") != std::string::npos; },
                  [](const RecordedRequest& r) { return Reply::text(202, r.query); });
  auto client = client_for(false);
  http::Request get;
  get.url = server.url("/a");
  EXPECT_EQ(client.fetch(get)->body, "first");
  auto p = post(server.url("/a"), "payload", {{"X-One", "1"}, {"Authorization", "Bearer t", true}});
  EXPECT_EQ(client.fetch(p)->body, "any method");
  get.url = server.url("/else?special=1");
  auto special = client.fetch(get);
  EXPECT_EQ(special->status, 202);
  EXPECT_EQ(special->body, "special=1");
  get.url = server.url("/nothing");
  auto missing = client.fetch(get);
  // A request that matches no route gets the built-in 404 and is recorded like the others, which
  // is why four requests are expected below.
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no route");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "payload");
  // The header was sent as X-One and is looked up in lower case, so the recorded request must find
  // names whatever their case.
  EXPECT_EQ(seen[1].header("x-one"), "1");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[2].path, "/else");
  EXPECT_EQ(seen[2].query, "special=1");
  EXPECT_EQ(seen[2].target, "/else?special=1");
  EXPECT_EQ(seen[0].connection, seen[3].connection);  // one kept-alive connection
  // A client can hold its whole reply before the server has noted how the exchange ended, so the
  // endings are waited for before they are read.
  ASSERT_TRUE(server.wait_for_exchanges(4, 5s));
  for (const auto& e : server.exchanges()) EXPECT_EQ(e.ending, Ending::completed);

  // The fallback is set while the server is already serving. The request still points at /nothing,
  // so the same URL that gave 404 must now give 418.
  server.fallback([](const RecordedRequest&) { return Reply::json(418, "{}"); });
  EXPECT_EQ(client.fetch(get)->status, 418);
}

// A raw socket is used because an HTTP client would hide the framing, and the framing is what is
// compared here.
TEST(LoopbackServer, PiecesGoOutAsScripted) {
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, "abcdefg");
  // Seven bytes in pieces of three go out as 3, 3 and 1, followed by the zero-length chunk that
  // ends the body.
  reply.chunk_size = 3;
  server.route("GET", "/chunks", [&](const RecordedRequest&) { return reply; });
  Reply single = Reply::text(200, "xyz");
  single.chunk_size = 1;
  // Without chunked framing the length is announced up front, and the one-byte pieces must leave
  // no trace in the bytes on the wire.
  single.chunked = false;
  server.route("GET", "/raw", [&](const RecordedRequest&) { return single; });
  RawClient raw(server.port());
  raw.send("GET /chunks HTTP/1.1\r\nHost: h\r\n\r\n");
  // The connection stays open for the second request, so reading stops at the last chunk's marker
  // and does not wait for the end of the stream.
  auto text = raw.read_until("0\r\n\r\n");
  EXPECT_NE(text.find("Transfer-Encoding: chunked"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n")) << text;
  raw.send("GET /raw HTTP/1.1\r\nHost: h\r\n\r\n");
  text = raw.read_until("xyz");
  EXPECT_NE(text.find("Content-Length: 3"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\nxyz")) << text;
}

TEST(LoopbackServer, DelaysAreRealDelays) {
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, "abcd");
  reply.chunk_size = 1;
  // With one byte per chunk there are three gaps between the four bytes: the last byte is due no
  // sooner than 50 + 3 * 30 = 140 ms after the start.
  reply.chunk_delay = 30ms;
  reply.head_delay = 50ms;
  server.route("GET", "/slow", [&](const RecordedRequest&) { return reply; });
  auto client = client_for(false);
  http::Request get;
  get.url = server.url("/slow");
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  auto began = std::chrono::steady_clock::now();
  // One time per byte: a loaded reader may be handed two delayed chunks in one callback,
  // but no byte can arrive before the server's delays have passed.
  auto r = client.send(get, {nullptr, [&](std::string_view chunk) {
                               for (std::size_t i = 0; i < chunk.size(); ++i)
                                 arrivals.push_back(std::chrono::steady_clock::now());
                               return true;
                             }});
  ASSERT_TRUE(r);
  // This must stop the test on a mismatch, because the lines below index up to the fourth arrival.
  ASSERT_EQ(arrivals.size(), 4u);
  // Only lower bounds are checked, each a little under the scripted time (45 for 50, 130 for 140):
  // a busy machine can make bytes later but not earlier.
  EXPECT_GE(arrivals[0] - began, 45ms);
  EXPECT_GE(arrivals[3] - began, 130ms);
}

TEST(LoopbackServer, ReportsHowEachExchangeEnded) {
  LoopbackHttpServer server;
  server.route("GET", "/cut", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "0123456789");
    // The reply is chunked, so the cut shows as one complete chunk of four bytes with no
    // zero-length chunk after it, followed by the end of the stream.
    r.close_after = 4;
    return r;
  });
  server.route("GET", "/stall", [](const RecordedRequest&) {
    Reply r = Reply::text(200, "0123456789");
    r.stall_after = 6;
    return r;
  });
  server.route("GET", "/silent", [](const RecordedRequest&) {
    Reply r;
    // Not even a status line is sent, so the client has nothing to read and the test can only
    // watch the server's side.
    r.stall_before_head = true;
    return r;
  });
  {
    RawClient raw(server.port());
    raw.send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
    auto all = raw.read_all();
    EXPECT_TRUE(all.ends_with("4\r\n0123\r\n")) << all;
    EXPECT_TRUE(raw.saw_eof());
  }
  // The order of the paths matters: /cut was request 1, so /stall is request 2 and /silent is
  // request 3, and the counts expected in the loop rest on that.
  for (const char* path : {"/stall", "/silent"}) {
    RawClient raw(server.port());
    raw.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    if (std::string(path) == "/stall") {
      // Reading the six bytes before leaving makes sure the stall has been reached, so the count
      // of 6 sent bytes checked later is settled.
      EXPECT_NE(raw.read_until("012345").find("012345"), std::string::npos);
    }
    ASSERT_TRUE(server.wait_for_requests(std::string(path) == "/stall" ? 2 : 3, 5s));
    // The pause gives a wrongly reported close time to show up. This iteration's client is still
    // connected, so the count may only include the one from the iteration before: 0 for /stall, 1
    // for /silent.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.client_closes(), std::string(path) == "/stall" ? 0u : 1u);
  }  // each client leaves while the server holds its response
  // The last client left only when the loop ended, so its close may not have been noticed yet.
  ASSERT_TRUE(server.wait_for_client_closes(2, 5s));
  auto ex = server.exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].request.path, "/cut");
  EXPECT_EQ(ex[0].ending, Ending::server_closed);
  EXPECT_EQ(ex[0].body_bytes_sent, 4u);
  EXPECT_EQ(ex[1].request.path, "/stall");
  EXPECT_EQ(ex[1].ending, Ending::client_closed);
  EXPECT_EQ(ex[1].body_bytes_sent, 6u);
  EXPECT_EQ(ex[2].request.path, "/silent");
  EXPECT_EQ(ex[2].ending, Ending::client_closed);
}

TEST(LoopbackServer, RefusesOversizedRequests) {
  LoopbackHttpServer server({.max_request_bytes = 1000});
  auto client = client_for(false);
  // One byte past the limit is refused with 413, and the client must still be able to read that
  // answer and not just see a broken connection.
  auto r = client.fetch(post(server.url("/up"), std::string(1001, 'x')));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(server.refused_too_large(), 1u);
  // A refused request is counted on its own and never enters the list of recorded requests.
  EXPECT_EQ(server.request_count(), 0u);
  // The limit is inclusive and covers the body alone: 1000 bytes of body plus a request head still
  // reach routing, where the missing route gives 404.
  EXPECT_EQ(client.fetch(post(server.url("/up"), std::string(1000, 'x')))->status, 404);
}

TEST(LoopbackServer, StoppingWithAStalledClientIsPrompt) {
  // The clock starts before the server is made, so the two seconds cover its start, the request
  // and its destruction at the end of the block.
  auto began = std::chrono::steady_clock::now();
  {
    LoopbackHttpServer server;
    server.route("GET", "/silent", [](const RecordedRequest&) {
      Reply r;
      r.stall_before_head = true;
      return r;
    });
    RawClient raw(server.port());
    raw.send("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
    // Without this wait the server could be destroyed before it had seen the request, and no
    // stalled response would be involved.
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

// A handler still running when the server stops outlasts the stop's wait: the connection's
// coroutine is left suspended and is destroyed with the server, and its way out must find
// the server's state still there (a sanitizer build sees the difference).
TEST(LoopbackServer, StoppingWhileAHandlerStillRunsLeavesNothingBehind) {
  LoopbackHttpServer::Options options;
  // Much shorter than the handler's 300 ms sleep, so the stop gives up waiting while the handler
  // is still running.
  options.stop_wait = 50ms;
  // Declared outside the server's block because the handler writes to it late, while the server is
  // being destroyed.
  std::atomic<bool> handled{false};
  // The client outlives the server and never reads, so the reply's write is still under way.
  std::optional<RawClient> raw;
  {
    LoopbackHttpServer server(options);
    server.route("GET", "/slow", [&handled](const RecordedRequest&) {
      std::this_thread::sleep_for(300ms);
      handled = true;
      Reply r;
      // 32 MiB is meant to be far more than the socket buffers take, so with a client that never
      // reads, the write cannot finish.
      r.body = std::string(32 * 1024 * 1024, 'x');
      return r;
    });
    raw.emplace(server.port());
    raw->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(server.wait_for_requests(1, 5s));
  }
  // The handler sets this after its sleep, so finding it true here shows that destroying the
  // server did not return before the handler had got that far.
  EXPECT_TRUE(handled);
}

// --- ScriptedModelServer ----------------------------------------------------------------

struct ProtocolCase {
  WireProtocol protocol;
  const char* fixture;
  // Compared with the recorded body as exact text, so spacing and key order count.
  std::string request_body;
  // The Gemini case has no model in its body; there the name travels in the URL path, and the
  // recorded call must still report it.
  const char* model;
};

TEST(ScriptedModels, ServesEachProtocolFromItsFixtureInOrder) {
  const std::vector<ProtocolCase> cases = {
      {WireProtocol::openai_chat, "platform/sse/fixtures/openai_chat.sse", R"({"model":"gpt-4o-mini","stream":true})",
       "gpt-4o-mini"},
      {WireProtocol::openai_responses, "platform/sse/fixtures/openai_responses.sse",
       R"({"model":"gpt-4.1","stream":true})", "gpt-4.1"},
      {WireProtocol::anthropic_messages, "platform/sse/fixtures/anthropic_messages.sse",
       R"({"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true})", "claude-sonnet-4-5"},
      {WireProtocol::gemini, "platform/sse/fixtures/gemini.sse", R"({"contents":[]})", "gemini-2.5-flash"},
  };
  // The whole exchange runs once in the clear and once over TLS, with a fresh server and script
  // for each round.
  for (bool tls : {false, true}) {
    ScriptedModelServer models({.tls = tls});
    // The replies are queued in the order of the cases and each is tied to its protocol, so a
    // request arriving out of turn would be answered with an error and noted as a problem.
    for (const auto& c : cases) models.push(ScriptedReply::stream(c.fixture, 7).expecting(c.protocol));
    EXPECT_EQ(models.remaining(), 4u);
    auto client = client_for(tls);
    for (const auto& c : cases) {
      const char* prefix = c.protocol == WireProtocol::gemini ? "/v1beta" : "/v1";
      auto req = post(models.url(c.protocol, prefix, c.model), c.request_body,
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test", true}});
      std::string body;
      platform::sse::Parser parser;
      std::size_t events = 0;
      auto r =
          client.send(req, {nullptr, [&](std::string_view piece) {
                              body += piece;
                              // A parse error makes the callback return false, so a fixture that
                              // the parser rejects does not pass unnoticed.
                              return parser.feed(piece, [&](const platform::sse::Event&) { ++events; }).has_value();
                            }});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->headers.get("content-type"), "text/event-stream");
      // The pieces joined together must be the fixture's exact bytes, however they were split on
      // the way.
      EXPECT_EQ(body, ScriptedModelServer::read_fixture(c.fixture)) << protocol_name(c.protocol);
      EXPECT_GT(events, 3u);
    }
    EXPECT_EQ(models.remaining(), 0u);
    auto calls = models.calls();
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].protocol, cases[i].protocol);
      EXPECT_EQ(calls[i].model(), cases[i].model);
      EXPECT_EQ(calls[i].request.body, cases[i].request_body);
      EXPECT_EQ(calls[i].request.header("authorization"), "Bearer sk-test");
    }
    // The fourth case is Gemini: the URL helper puts the model and the streaming method into the
    // path and asks for server-sent events through the query.
    EXPECT_EQ(calls[3].request.query, "alt=sse");
    EXPECT_EQ(calls[3].request.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
    // Keys in the order the client sent them.
    EXPECT_EQ(calls[2].json().dump(), cases[2].request_body);
    EXPECT_TRUE(models.problems().empty());
  }
}

// Calls are kept by reference to the server's own record of each request: every body stays
// whole and readable, a list taken earlier keeps its copies, and later requests add to it.
TEST(ScriptedModels, RecordedCallsStayReadableAsMoreArrive) {
  ScriptedModelServer models;
  auto client = client_for(false);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < 3; ++i) {
    // The bodies are just over 1, 2 and 3 MiB, filled with a, b and c, so a mix-up or a truncation
    // between records would show.
    std::string body = R"({"model":"m)" + std::to_string(i) + R"(","messages":[")" +
                       std::string((i + 1) * 1024 * 1024, static_cast<char>('a' + i)) + R"("]})";
    bodies.push_back(body);
    models.push(ScriptedReply::sse("data: [DONE]\n\n"));
    auto r = client.send(post(models.url(WireProtocol::openai_chat), body), {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  // This list is taken before two more requests arrive and is compared again after them.
  auto first = models.calls();
  ASSERT_EQ(first.size(), 3u);
  models.push(ScriptedReply::sse("data: [DONE]\n\n"));
  ASSERT_TRUE(client.send(post(models.url(WireProtocol::openai_responses), R"({"model":"last"})"), {}));
  // Not a model endpoint: a problem, not a call.
  ASSERT_TRUE(client.send(post(models.base_url() + "/v1/elsewhere", "{}"), {}));
  auto all = models.calls();
  // Five requests were sent by now; the one to /v1/elsewhere is left out of the calls and counted
  // under problems.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(models.call_count(), 4u);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The comparison is made inside EXPECT_TRUE so that a failure prints the index and not
    // megabytes of text.
    EXPECT_TRUE(first[i].request.body == bodies[i]) << i;
    EXPECT_TRUE(all[i].request.body == bodies[i]) << i;
    EXPECT_EQ(all[i].model(), "m" + std::to_string(i));
    EXPECT_EQ(all[i].request.path, "/v1/chat/completions");
  }
  EXPECT_EQ(all[3].protocol, WireProtocol::openai_responses);
  EXPECT_EQ(all[3].json()["model"], "last");
  EXPECT_EQ(models.problems().size(), 1u);
}

// Bodies forgotten: every request is still answered in order and recorded with everything
// but its body, and bodies recorded before are kept.
TEST(ScriptedModels, ForgottenBodiesLeaveTheRestOfEachRecord) {
  ScriptedModelServer models;
  auto client = client_for(false);
  models.push(ScriptedReply::sse("data: first\n\n"));
  ASSERT_TRUE(client.send(post(models.url(WireProtocol::openai_chat), R"({"model":"kept"})"), {}));
  // This takes effect for later requests only; the first call keeps its body and can still report
  // its model from it.
  models.forget_bodies();
  for (std::size_t i = 0; i < 2; ++i) {
    std::string reply = "data: " + std::to_string(i) + "\n\n";
    models.push(ScriptedReply::sse(reply));
    std::string got;
    // The body is 2 MiB of plain x and not JSON, so answering and recording the request must not
    // depend on parsing it.
    auto r = client.send(post(models.url(WireProtocol::openai_responses), std::string(2 * 1024 * 1024, 'x'),
                              {{"X-Turn", std::to_string(i)}}),
                         {nullptr, [&](std::string_view piece) {
                            got += piece;
                            return true;
                          }});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(got, reply);
  }
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request.body, R"({"model":"kept"})");
  EXPECT_EQ(calls[0].model(), "kept");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i].protocol, WireProtocol::openai_responses);
    EXPECT_EQ(calls[i].request.path, "/v1/responses");
    // Turns are numbered from 0 but follow the kept call, so calls[1] carries turn 0 and calls[2]
    // carries turn 1.
    EXPECT_EQ(calls[i].request.header("x-turn"), std::to_string(i - 1));
    EXPECT_TRUE(calls[i].request.body.empty());
  }
  // The underlying HTTP server's own record is checked too: the bodies must be gone there as well,
  // not only from the list of calls.
  auto requests = models.http().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"model":"kept"})");
  EXPECT_TRUE(requests[2].body.empty());
  EXPECT_TRUE(models.problems().empty());
}

// Three replies are queued and used up in order by three requests to the same URL: an error, a
// stall and a cut.
TEST(ScriptedModels, ErrorRepliesStallsAndCuts) {
  ScriptedModelServer models;
  models.push(ScriptedReply::error(429, R"({"error":{"message":"rate limited"}})").header("Retry-After", "3"));
  auto stalled = ScriptedReply::sse("data: {\"a\":1}\n\ndata: {\"a\":2}\n\n");
  // The first event is exactly 15 bytes, 13 of text and 2 line ends, so the stall begins on the
  // boundary between the events.
  stalled.stall_after = 15;
  models.push(stalled);
  auto cut = ScriptedReply::sse("data: {\"a\":1}\n\ndata: {\"a\":2}\n\n", 1);
  // 20 bytes are the first event plus the five bytes "data:" of the second, so the body breaks off
  // inside an event.
  cut.close_after = 20;
  models.push(cut);
  auto client = client_for(false);
  auto url = models.url(WireProtocol::openai_chat);

  auto limited = client.fetch(post(url, "{}"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->headers.get("retry-after"), "3");
  EXPECT_EQ(limited->headers.get("content-type"), "application/json");
  EXPECT_EQ(limited->body, R"({"error":{"message":"rate limited"}})");

  auto req = post(url, "{}");
  // The server will send nothing more, so this idle limit is what ends the request.
  req.idle_timeout = 200ms;
  std::string got;
  auto r = client.send(req, {nullptr, [&](std::string_view b) {
                               got += b;
                               return true;
                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::timeout);
  // What arrived before the timeout has already been handed to the callback, although the request
  // as a whole fails.
  EXPECT_EQ(got, "data: {\"a\":1}\n\n");
  EXPECT_TRUE(models.http().wait_for_client_closes(1, 5s));

  auto c = client.fetch(post(url, "{}"));
  ASSERT_FALSE(c);
  // A body that breaks off is an error of a different kind from a timeout, so callers can tell the
  // two apart.
  EXPECT_EQ(c.error().kind, http::ErrorKind::other);
  EXPECT_TRUE(models.problems().empty());
}

TEST(ScriptedModels, UnexpectedRequestsAreProblems) {
  ScriptedModelServer models;
  models.push(ScriptedReply::sse("data: {}\n\n").expecting(WireProtocol::anthropic_messages));
  auto client = client_for(false);
  // The mismatched request uses up the only reply: the next one, which has the right protocol,
  // finds none left.
  auto wrong = client.fetch(post(models.url(WireProtocol::openai_responses), "{}"));
  EXPECT_EQ(wrong->status, 500);
  auto none_left = client.fetch(post(models.url(WireProtocol::anthropic_messages), "{}"));
  EXPECT_EQ(none_left->status, 500);
  EXPECT_EQ(nlohmann::json::parse(none_left->body)["error"]["message"], "no scripted reply left");
  auto unknown = client.fetch(post(models.base_url() + "/v1/embeddings", "{}"));
  EXPECT_EQ(unknown->status, 404);
  http::Request get;
  get.url = models.url(WireProtocol::openai_chat);
  EXPECT_EQ(client.fetch(get)->status, 405);
  EXPECT_EQ(models.problems(),
            (std::vector<std::string>{
                "POST /v1/responses: the scripted reply is for anthropic_messages, not openai_responses",
                "POST /v1/messages: no scripted reply left",
                "POST /v1/embeddings: no model endpoint at this path",
                "GET /v1/chat/completions: model endpoints take POST",
            }));
  // The two requests answered with 500 reached a model endpoint by POST and count as calls; those
  // answered with 404 and 405 do not.
  EXPECT_EQ(models.call_count(), 2u);
}

}  // namespace
}  // namespace tovira::testing
