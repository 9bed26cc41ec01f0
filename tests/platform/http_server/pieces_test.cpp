// The server pieces on the async runtime, driven by a raw TCP client and checked byte
// for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "platform/http_server/http_server.hpp"
#include "tests/platform/http_server/raw_client.hpp"
#include "tests/support/certs/test_ca.hpp"

namespace tovira::testing {
namespace {

namespace async = platform::async;
namespace hs = platform::http_server;
using namespace std::chrono_literals;

// Binds on the runtime's own io_context, with default options taking any free port. Since it has
// to return a Listener, it can't use ASSERT, which needs a void function; on failure it records
// the bind error and aborts, so tests can use the result without checking it.
hs::Listener listen_on(async::Runtime& rt, hs::ListenOptions o = {}) {
  auto l = hs::Listener::bind(rt.io_context().get_executor(), std::move(o));
  if (!l) {
    ADD_FAILURE() << l.error().message;
    std::abort();
  }
  return std::move(*l);
}

// Responses are built outside coroutine bodies: g++ 12 mishandles braced lists there.
hs::Response response(int status, std::string body, hs::Fields headers = {}, bool close = false) {
  hs::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.close = close;
  return r;
}

hs::Fields field(std::string name, std::string value) {
  hs::Fields f;
  f.emplace_back(std::move(name), std::move(value));
  return f;
}

TEST(HttpServerListener, BindsLoopbackPorts) {
  async::Runtime rt(1, 1);
  auto any = listen_on(rt);
  EXPECT_NE(any.port(), 0);
  EXPECT_FALSE(any.tls());
  // The same port again while it is taken: a clear error.
  auto taken = hs::Listener::bind(rt.io_context().get_executor(), {.port = any.port()});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, hs::ErrorKind::io);
  EXPECT_TRUE(taken.error().message.starts_with("cannot listen on 127.0.0.1:" + std::to_string(any.port())))
      << taken.error().message;
  // A given free port.
  auto port = any.port();
  // The port was copied before this close and has to be released first: the bind above failed only
  // because this listener still held it.
  any.close();
  auto again = hs::Listener::bind(rt.io_context().get_executor(), {.port = port});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->port(), port);
}

// An accept with no client waiting must come back with an error when the listener is closed, so
// that a server's accept loop can end.
TEST(HttpServerListener, CloseEndsAPendingAccept) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  std::promise<hs::ErrorKind> kind;
  rt.spawn([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    // An accept that succeeds is recorded as closed, a kind the final check doesn't expect, so an
    // unexpected connection fails the test too.
    kind.set_value(c ? hs::ErrorKind::closed : c.error().kind);
  });
  // Gives the spawned coroutine time to reach accept(), so that the close finds it suspended
  // there.
  std::this_thread::sleep_for(20ms);
  // The close is posted so that it runs on the io_context the accept is waiting on, not on the
  // test's thread alongside it.
  boost::asio::post(rt.io_context(), [&] { listener.close(); });
  auto f = kind.get_future();
  // A bounded wait: get() alone would block for good if the close failed to wake the accept.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), hs::ErrorKind::io);
}

TEST(HttpServerConnection, ReadsRequestsAndWritesResponsesOnOneConnection) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  // The kernel completes the connect and queues what is sent before accept() runs, so one thread
  // can play the client first and then serve it in block_on. Most tests below rely on this order.
  RawClient client(listener.port());
  ASSERT_TRUE(client.connected());
  // Two requests in one write: the second must wait in the buffer for the second read.
  client.send(
      "POST /a/b?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nX-Thing: v\r\nx-thing: w\r\nContent-Length: 5\r\n\r\nhello"
      "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  // Failures inside the coroutine just leave the vector short, because ASSERT can't return from a
  // coroutine; the size check after block_on reports them.
  auto got = rt.block_on([&]() -> async::Task<std::vector<hs::Request>> {
    std::vector<hs::Request> out;
    auto c = co_await listener.accept();
    if (!c) co_return out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await c->read_request();
      if (!r) break;
      out.push_back(*r);
      // The index makes the two replies differ in status, body and header: 201, done0 and X-R: 0,
      // then 202, done1 and X-R: 1. Swapped or merged replies would show.
      co_await c->write(response(201 + i, "done" + std::to_string(i), field("X-R", std::to_string(i))));
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  // The target stays as it was sent. Path and query are its two sides without the question mark,
  // and %20 is left undecoded.
  EXPECT_EQ(got[0].target, "/a/b?x=1&y=%20");
  EXPECT_EQ(got[0].path, "/a/b");
  EXPECT_EQ(got[0].query, "x=1&y=%20");
  EXPECT_EQ(got[0].body, "hello");
  // Lookup ignores case and gives the first of the repeated fields. Both are kept, so the count
  // below is four: Host, X-Thing, x-thing and Content-Length.
  EXPECT_EQ(got[0].header("X-THING"), "v");
  EXPECT_EQ(got[0].headers.size(), 4u);
  EXPECT_TRUE(got[0].keep_alive);
  EXPECT_EQ(got[1].path, "/second");
  EXPECT_EQ(got[1].query, "");
  // The whole reply is compared, so a header added by the server would fail here. read_until keeps
  // whatever follows the marker in its buffer, which is where the second reply may already be.
  EXPECT_EQ(client.read_until("done0"), "HTTP/1.1 201 Created\r\nX-R: 0\r\nContent-Length: 5\r\n\r\ndone0");
  EXPECT_EQ(client.read_until("done1"), "HTTP/1.1 202 Accepted\r\nX-R: 1\r\nContent-Length: 5\r\n\r\ndone1");
}

// One input that read_request must refuse, with the kind of error it must give.
struct ReadCase {
  const char* name;
  std::string bytes;
  // When true, the client hangs up right after sending; the server still receives the bytes sent,
  // then the end of the stream.
  bool close_after_send;
  // The limit handed to read_request. It bounds the body only: the header, chunk line and trailer
  // cases pass 1 MiB here and must still be refused.
  std::size_t cap;
  hs::ErrorKind kind;
};

class HttpServerRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HttpServerRead, Failures) {
  const auto& c = GetParam();
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  // Nothing in this test reads until block_on below, and send() returns only once the kernel has
  // taken every byte, so a case's bytes have to fit in the socket buffers.
  client.send(c.bytes);
  if (c.close_after_send) client.close();
  auto r = rt.block_on([&]() -> async::Task<hs::Expected<hs::Request>> {
    auto conn = co_await listener.accept();
    // A failed accept is passed on as the result, so it shows up as a wrong kind with its message
    // rather than as a crash.
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->read_request(c.cap);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
}

// Eighty fields of 1,008 or 1,009 bytes, 80,737 bytes with the request line, Host and blank line.
// No single field is large; it is the total that passes the header cap. The trailer case reuses
// the part from X-F0 on.
std::string big_headers() {
  std::string s = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 80; ++i) s += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return s + "\r\n";
}

// The body cap counts decoded bytes over the whole body. With a cap of 50, a Content-Length of 51
// is one byte too many; the chunked case sends two chunks of hex 20, or 32 bytes each, so the
// first fits and the second brings the sum to 64. The lambda at the end turns each name into part
// of the test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerRead,
    ::testing::Values(
        ReadCase{"closed_before_request", "", true, 1024, hs::ErrorKind::closed},
        ReadCase{"closed_mid_request", "GET / HTTP/1.1\r\nHost:", true, 1024, hs::ErrorKind::closed},
        ReadCase{"body_over_cap", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 51\r\n\r\n" + std::string(51, 'b'),
                 false, 50, hs::ErrorKind::too_large},
        ReadCase{"chunked_body_over_cap",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
                     "\r\n20\r\n" + std::string(32, 'c') + "\r\n0\r\n\r\n",
                 false, 50, hs::ErrorKind::too_large},
        ReadCase{"headers_over_cap", big_headers(), false, 1024 * 1024, hs::ErrorKind::too_large},
        // A chunk's size line and the trailer fields are held to the header cap.
        ReadCase{"chunk_line_over_cap",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" + std::string(70 * 1024, 'e'),
                 false, 1024 * 1024, hs::ErrorKind::too_large},
        ReadCase{"trailers_over_cap",
                 "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
                     big_headers().substr(big_headers().find("X-F0")),
                 false, 1024 * 1024, hs::ErrorKind::too_large},
        ReadCase{"garbage", "NOT HTTP AT ALL\r\n\r\n", false, 1024, hs::ErrorKind::bad_request},
        ReadCase{"bad_content_length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", false, 1024,
                 hs::ErrorKind::bad_request}),
    [](const auto& info) { return std::string(info.param.name); });

// A large body is read with more room than a header gets; that room must not carry over to
// the next request on the connection, whose header is still held to the cap.
TEST(HttpServerConnection, ALargeBodyThenAHeaderOverTheCapOnOneConnection) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  std::string body(300 * 1024, 'b');
  // Body and second header go out back to back, so the server may already hold part of that header
  // when it finishes the body.
  client.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
              big_headers());
  auto got = rt.block_on([&]() -> async::Task<std::pair<std::size_t, hs::Expected<hs::Request>>> {
    auto c = co_await listener.accept();
    if (!c) co_return std::make_pair(std::size_t{0}, hs::Expected<hs::Request>(std::unexpected(c.error())));
    auto first = co_await c->read_request(1024 * 1024);
    std::size_t size = first ? first->body.size() : 0;
    co_return std::make_pair(size, co_await c->read_request(1024 * 1024));
  });
  // The full size proves that the first request was read, so the error below belongs to the second
  // one.
  EXPECT_EQ(got.first, body.size());
  ASSERT_FALSE(got.second);
  EXPECT_EQ(got.second.error().kind, hs::ErrorKind::too_large);
}

// A request header of exactly `total` bytes, its blank line included: fields of 1,000
// bytes and one that makes up the rest.
std::string header_of(std::size_t total) {
  std::string s = "GET /sized HTTP/1.1\r\nHost: h\r\n";
  const std::string last_prefix = "X-Last: ";
  // A filler line takes 1,007 bytes plus the digits of its number, less than the 1,100 reserved,
  // so the last field has room left after the loop. For a total of 5,000, the 30 bytes at the
  // start and four lines of 1,008 make 4,062, and the loop stops.
  for (int i = 0; s.size() + 1100 + last_prefix.size() + 4 < total; ++i) {
    s += "X-F" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  s += last_prefix;
  // The 4 stands for the two line ends added next. In the same example, 4,070 bytes with the
  // prefix leave a value of 926. A total under 42 would make this unsigned subtraction wrap
  // around.
  s += std::string(total - s.size() - 4, 'l');
  s += "\r\n\r\n";
  return s;
}

// One header size around the cap, sent either alone or behind a first request with a body.
struct CapCase {
  const char* name;
  std::size_t body_before;  // bytes of body in a request sent ahead on the same connection
  std::size_t header_bytes;
  bool accepted;
};

class HttpServerHeaderCap : public ::testing::TestWithParam<CapCase> {};

// The header cap holds to the byte however much the connection has read ahead: alone, and
// after a large body that left the buffer with room to spare.
TEST_P(HttpServerHeaderCap, HoldsToTheByte) {
  const auto& c = GetParam();
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  std::string bytes;
  // Empty when no request goes ahead, which matches the empty first result, so one comparison
  // further down covers both kinds of case.
  std::string body(c.body_before, 'b');
  if (c.body_before > 0) {
    bytes = "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string header = header_of(c.header_bytes);
  // Checks the helper itself: if it were off by one, the cases on either side of the cap would
  // prove nothing.
  ASSERT_EQ(header.size(), c.header_bytes);
  bytes += header;
  client.send(bytes);
  auto got = rt.block_on([&]() -> async::Task<std::pair<std::string, hs::Expected<hs::Request>>> {
    auto conn = co_await listener.accept();
    if (!conn) co_return std::make_pair(std::string(), hs::Expected<hs::Request>(std::unexpected(conn.error())));
    std::string first;
    if (c.body_before > 0) {
      auto r = co_await conn->read_request(1024 * 1024);
      if (r) first = std::move(r->body);
    }
    co_return std::make_pair(std::move(first), co_await conn->read_request(1024 * 1024));
  });
  EXPECT_EQ(got.first, body);
  if (c.accepted) {
    ASSERT_TRUE(got.second) << got.second.error().message;
    EXPECT_EQ(got.second->path, "/sized");
    // The value runs from after the 8 bytes of its prefix to the 4 bytes of line ends, so its
    // length shows that no byte of a header at the limit was dropped.
    EXPECT_EQ(got.second->header("X-Last")->size(), c.header_bytes - header.find("X-Last: ") - 8 - 4);
  } else {
    ASSERT_FALSE(got.second);
    EXPECT_EQ(got.second.error().kind, hs::ErrorKind::too_large) << got.second.error().message;
  }
}

// The cap is inclusive: a header of exactly kMaxRequestHeaderBytes is accepted and one more byte
// is refused. The 700 KiB cases repeat the three sizes after a large read, and the 10-byte body
// checks the refusal after a small one.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpServerHeaderCap,
    ::testing::Values(CapCase{"alone_just_under", 0, hs::kMaxRequestHeaderBytes - 1, true},
                      CapCase{"alone_at_the_cap", 0, hs::kMaxRequestHeaderBytes, true},
                      CapCase{"alone_just_over", 0, hs::kMaxRequestHeaderBytes + 1, false},
                      CapCase{"after_large_body_just_under", 700 * 1024, hs::kMaxRequestHeaderBytes - 1, true},
                      CapCase{"after_large_body_at_the_cap", 700 * 1024, hs::kMaxRequestHeaderBytes, true},
                      CapCase{"after_large_body_just_over", 700 * 1024, hs::kMaxRequestHeaderBytes + 1, false},
                      CapCase{"after_small_body_just_over", 10, hs::kMaxRequestHeaderBytes + 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A large body and the request pipelined behind it in one write: each request gets its own
// bytes, whether the second has a body (sent at once or trickled in) or none.
TEST(HttpServerConnection, ARequestPipelinedBehindALargeBody) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  std::string first_body;
  // Numbered pieces make the content differ from place to place, so lost, repeated or shifted
  // bytes break the comparison, which a run of one letter could hide. The body ends a little over
  // 2 MiB, hence the Content-Length taken from its size.
  for (int i = 0; first_body.size() < 2 * 1024 * 1024; ++i) first_body += "piece " + std::to_string(i) + ";";
  std::string second_body = "{\"second\":true}";
  std::string chunked_body(100 * 1024, 'c');
  std::string bytes =
      "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(first_body.size()) + "\r\n\r\n" +
      first_body + "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(second_body.size()) +
      "\r\n\r\n" + second_body + "POST /three HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::string> tail;
  // Splits the 102,400 bytes into chunks of 70,000 and 32,400, whose size lines are 11170 and 7e90
  // in hex; substr shortens the last piece by itself.
  for (std::size_t at = 0; at < chunked_body.size(); at += 70000) {
    auto piece = chunked_body.substr(at, 70000);
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    tail.push_back(size_line + piece + "\r\n");
  }
  // The last chunk, a trailer field and the next request travel in one write. The trailer has to
  // be consumed with the third request, or the fourth would start in the wrong place.
  tail.push_back("0\r\nX-Trailer: t\r\n\r\nGET /four HTTP/1.1\r\nHost: h\r\n\r\n");
  client.send(bytes);
  // Sends from a second thread because block_on occupies this one. The pauses spread out the
  // chunks, so the server has to go on reading in the middle of a body.
  std::thread trickle([&] {
    for (const auto& t : tail) {
      std::this_thread::sleep_for(5ms);
      client.send(t);
    }
  });
  auto got = rt.block_on([&]() -> async::Task<std::vector<hs::Request>> {
    std::vector<hs::Request> out;
    auto c = co_await listener.accept();
    if (!c) co_return out;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await c->read_request(4 * 1024 * 1024);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    co_return out;
  });
  // Joined before the first ASSERT: an early return with the thread still joinable would end the
  // whole program.
  trickle.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "/one");
  // Compared inside EXPECT_TRUE so that a failure prints the size received, not two bodies of 2
  // MiB.
  EXPECT_TRUE(got[0].body == first_body) << got[0].body.size();
  EXPECT_EQ(got[1].path, "/two");
  EXPECT_EQ(got[1].body, second_body);
  EXPECT_EQ(got[2].path, "/three");
  EXPECT_TRUE(got[2].body == chunked_body) << got[2].body.size();
  EXPECT_EQ(got[3].path, "/four");
  EXPECT_EQ(got[3].body, "");
}

// HTTP/1.1 keeps a connection unless told to close, while HTTP/1.0 closes unless told to keep it,
// so the second request needs no Connection header.
TEST(HttpServerConnection, ConnectionCloseAndHttp10EndTheConnection) {
  for (const char* request : {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    async::Runtime rt(1, 1);
    auto listener = listen_on(rt);
    RawClient client(listener.port());
    client.send(request);
    auto keep = rt.block_on([&]() -> async::Task<bool> {
      auto c = co_await listener.accept();
      auto r = co_await c->read_request();
      // The response leaves its own close flag false, so the Connection: close expected below
      // comes from the request alone.
      co_await c->write(response(200, "bye"));
      co_return r->keep_alive;
    });
    EXPECT_FALSE(keep);
    auto all = client.read_all();
    EXPECT_TRUE(all.ends_with("\r\n\r\nbye")) << all;
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
    // read_all also returns when its timeout passes; this tells a real end of the stream from a
    // server that merely went quiet.
    EXPECT_TRUE(client.saw_eof());
  }
}

TEST(HttpServerStreaming, ChunkedAndFixedLengthBodies) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  client.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  rt.block_on([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    co_await c->read_request();
    // With no length given, the body goes out chunked. The later call passes 5 and gets a
    // Content-Length with plain bytes instead.
    auto w = co_await c->start_body(200, field("Content-Type", "text/event-stream"));
    co_await w->write("abc");
    co_await w->write("");  // nothing: an empty chunk would end the body
    co_await w->write(std::string(17, 'z'));
    // Writes the closing zero chunk. Without it the client couldn't tell where this body ends and
    // the next response begins.
    co_await w->finish();
    co_await c->read_request();
    auto f = co_await c->start_body(203, hs::Fields{}, 5);
    co_await f->write("ab");
    co_await f->write("cde");
    co_await f->finish();
  });
  // Chunk sizes are in hex, so the 17 letters are announced as 11. The empty write leaves no trace
  // between the two chunks.
  EXPECT_EQ(client.read_until("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n11\r\nzzzzzzzzzzzzzzzzz\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_until("abcde"), "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 5\r\n\r\nabcde");
}

TEST(HttpServerStreaming, StallSeesThePeerCloseAndEarlyCloseCutsTheBody) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  std::promise<void> first_piece_sent;
  std::promise<std::pair<bool, bool>> seen;  // peer_closed before, after
  rt.spawn([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    co_await c->read_request();
    auto w = co_await c->start_body(200, hs::Fields{});
    co_await w->write("first");
    // Sampled before the promise is set. The client waits for that promise before it goes away, so
    // this reading can't race with its close.
    bool before = c->peer_closed();
    first_piece_sent.set_value();
    // No more is written while waiting, so the peer's departure has to be noticed without the help
    // of a failing write.
    bool closed = co_await c->wait_peer_closed(10s);
    seen.set_value({before, closed});
  });
  {
    RawClient client(listener.port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    first_piece_sent.get_future().wait();
    EXPECT_NE(client.read_until("first").find("5\r\nfirst"), std::string::npos);
  }  // the client goes away mid-body
  auto s = seen.get_future();
  ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
  auto [before, after] = s.get();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);

  RawClient client(listener.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  rt.block_on([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    co_await c->read_request();
    // Promises 100 bytes, but only the 7 of the first write are sent before the close, and
    // finish() is left out on purpose.
    auto w = co_await c->start_body(200, hs::Fields{}, 100);
    co_await w->write("partial");
    c->close();
    // After close() a write must report failure through its result; the client's check below
    // confirms that none of these bytes arrived.
    auto late = co_await w->write("more");
    EXPECT_FALSE(late);
    EXPECT_FALSE(c->is_open());
  });
  auto all = client.read_all();
  EXPECT_TRUE(all.ends_with("\r\n\r\npartial")) << all;
  EXPECT_TRUE(client.saw_eof());
}

TEST(HttpServerStreaming, RawBytes) {
  async::Runtime rt(1, 1);
  auto listener = listen_on(rt);
  RawClient client(listener.port());
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  rt.block_on([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    co_await c->read_request();
    co_await c->write_raw("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort");
    c->close();
  });
  // The length of 99 doesn't match the 5 bytes of body, yet the text arrives unchanged: write_raw
  // neither checks nor completes what it is given.
  EXPECT_EQ(client.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort");
}

TEST(HttpServerTls, ServesTheHttpClientWithTheTestCa) {
  async::Runtime rt(1, 1);
  const auto& certs = test_certificates();
  auto listener = listen_on(rt, {.tls = hs::TlsConfig{certs.server_chain_pem, certs.server_key_pem}});
  EXPECT_TRUE(listener.tls());
  // Spawned rather than run with block_on, because fetch() below blocks this thread while it waits
  // for the reply.
  rt.spawn([&]() -> async::Task<void> {
    auto c = co_await listener.accept();
    auto r = co_await c->read_request();
    co_await c->write(response(200, "secure " + r->path));
  });
  // The test CA is handed to the client explicitly, as the server's chain leads to it and not to a
  // public root.
  auto client = platform::http::Client::create({.extra_ca_file = certs.ca_file}).value();
  platform::http::Request req;
  req.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/hello";
  auto r = client.fetch(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "secure /hello");
}

// Unusable PEM text is refused when binding, before any client connects, and under its own kind,
// apart from the io given for a port already taken.
TEST(HttpServerTls, BadKeyMaterialIsRefused) {
  async::Runtime rt(1, 1);
  auto l = hs::Listener::bind(rt.io_context().get_executor(), {.tls = hs::TlsConfig{"junk", "junk"}});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, hs::ErrorKind::tls);
}

TEST(HttpServerReason, Phrases) {
  EXPECT_EQ(hs::reason(200), "OK");
  EXPECT_EQ(hs::reason(404), "Not Found");
  EXPECT_EQ(hs::reason(429), "Too Many Requests");
  // A code without a known phrase gives an empty string, whether it lies in a valid class, like
  // 299, or outside the range of status codes, like 42.
  EXPECT_EQ(hs::reason(299), "");
  EXPECT_EQ(hs::reason(42), "");
}

}  // namespace
}  // namespace tovira::testing
