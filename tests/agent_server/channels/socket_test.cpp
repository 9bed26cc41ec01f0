// The stream transports' WebSocket connect against loopback servers: a real WebSocket echo
// server, and raw servers that answer the handshake wrongly.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/process_memory.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace socket = tovira_app_server::channels::socket;
namespace ssl = net::ssl;
namespace async = tovira::platform::async;
using tcp = net::ip::tcp;

// Accepts one connection on 127.0.0.1 and hands it to `serve` on a thread of its own.
class OneShot {
 public:
  // Port 0 lets the system pick a free port, so servers of several tests never collide. The
  // acceptor listens as soon as it is constructed, so a client that connects before the thread
  // below reaches its accept waits in the backlog instead of being refused.
  explicit OneShot(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Read before the thread starts, so url() is valid once the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    // The thread holds `this`, so the object has to stay where it was built; the test with an
    // optional server builds it in place for that reason. A failed accept skips `serve`.
    thread_ = std::thread([this, serve = std::move(serve)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) serve(s);
    });
  }
  // The join waits for `serve` to return. Whatever a test's `serve` captures by reference must
  // therefore be declared before the server, and a `serve` that reads until the peer goes away
  // returns once the client's connection has closed.
  ~OneShot() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  // The path is appended as given, query included. An empty path leaves the address ending in the
  // port, which later tests cut out of it.
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Reads up to the blank line that ends the HTTP headers. An error is not reported: the caller gets
// whatever arrived before it, possibly an empty string.
std::string read_request(tcp::socket& s) {
  net::streambuf buf;
  boost::system::error_code ec;
  net::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
}

// Gives the client's handshake key, or an empty string if the header is absent. The match is
// case-sensitive.
std::string key_of(const std::string& request) {
  auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  // 19 is the length of "Sec-WebSocket-Key: ", space included, so `at` now stands on the first
  // character of the key.
  at += 19;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A raw server answering the handshake with `answer(key)`.
std::function<void(tcp::socket&)> answering(std::function<std::string(const std::string&)> answer) {
  // `answer` is captured by value because the returned function runs on the server's thread, after
  // answering() has returned.
  return [answer](tcp::socket& s) {
    std::string request = read_request(s);
    boost::system::error_code ec;
    net::write(s, net::buffer(answer(key_of(request))), ec);
    // The connection closes soon after this function returns. Holding it open for a moment lets
    // the client judge the answer itself instead of meeting a close right behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
}

TEST(ChannelSocketConnect, TalksToAWebSocketServerAtItsPathAndQuery) {
  std::string target;
  OneShot server([&](tcp::socket& s) {
    ws::stream<tcp::socket> peer(std::move(s));
    boost::system::error_code ec;
    peer.set_option(ws::stream_base::decorator([](ws::response_type&) {}));
    // The request is read as plain HTTP first so that its target can be recorded; accept(req)
    // below then completes the handshake from the request already taken off the socket, which a
    // plain accept() would wait for in vain.
    beast::http::request<beast::http::empty_body> req;
    beast::flat_buffer buf;
    beast::http::read(peer.next_layer(), buf, req, ec);
    target = std::string(req.target());
    peer.accept(req, ec);
    if (ec) return;
    beast::flat_buffer msg;
    peer.read(msg, ec);
    if (ec) return;
    peer.text(true);
    // Sends back the very bytes that were read, so the client's read has to yield what it wrote.
    peer.write(msg.data(), ec);
    peer.close(ws::close_code::normal, ec);
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto opened = rt.block_on(socket::connect(server.url("/events?token=abc"), socket::client()));
  ASSERT_TRUE(opened) << opened.error();
  auto sent = rt.block_on(opened->write("ping"));
  ASSERT_TRUE(sent) << sent.error();
  auto echoed = rt.block_on(opened->read());
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "ping");
  // The server stores the target before it accepts the handshake, so it is set by the time the
  // echo has arrived.
  EXPECT_EQ(target, "/events?token=abc");
}

TEST(ChannelSocketConnect, RefusesOtherSchemesAndReportsAnUnreachableServer) {
  tovira::platform::async::Runtime rt(1, 1);
  // The scheme decides before any connection is tried: the first address names a port as well, yet
  // the error is the scheme's and not kUnreachable. Text that is no URL at all gets the same
  // error.
  for (const char* url : {"https://127.0.0.1:1/x", "ftp://127.0.0.1/x", "not a url"}) {
    auto opened = rt.block_on(socket::connect(url, socket::client()));
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), socket::kBadScheme) << url;
  }
  unsigned short closed = 0;
  {
    // Takes a free port, notes its number and gives it up at the end of the block, so that nothing
    // listens there when the client dials it.
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  auto refused = rt.block_on(socket::connect("ws://127.0.0.1:" + std::to_string(closed) + "/", socket::client()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), socket::kUnreachable);
}

TEST(ChannelSocketConnect, AWrongHandshakeAnswerFailsTheConnect) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
  };
  // Builds a correct upgrade answer for the client's key. `extra` holds whole header lines, each
  // with its own line end; with an empty `extra` the answer would be a valid handshake, so the
  // added header alone makes it wrong.
  auto upgrade = [](const std::string& key, const std::string& extra) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           socket::accept_value(key) + "\r\n" + extra + "\r\n";
  };
  // Each answer is wrong in one respect: the status, a subprotocol the client did not ask for, or
  // the accept value.
  const Case cases[] = {
      {"200 instead of 101",
       [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
      {"a subprotocol", [&](const std::string& key) { return upgrade(key, "Sec-WebSocket-Protocol: chat\r\n"); }},
      {"a wrong accept",
       [](const std::string&) {
         // The accept value is fixed instead of being computed from this connection's key; the
         // status and the other headers are what a correct upgrade has.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       }},
  };
  tovira::platform::async::Runtime rt(1, 1);
  for (const auto& c : cases) {
    // A server takes a single connection, so each case needs its own. The previous one is joined
    // at the end of its round.
    OneShot server(answering(c.answer));
    auto opened = rt.block_on(socket::connect(server.url("/"), socket::client()));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), socket::kHandshakeInvalid) << c.what;
  }
}

TEST(ChannelSocketConnect, AServerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  OneShot server([](tcp::socket& s) {
    read_request(s);
    char byte = 0;
    boost::system::error_code ec;
    // Keeping the connection open matters: returning here would close it, and the client would see
    // an early close instead of running into its time limit.
    s.read_some(net::buffer(&byte, 1), ec);  // until the client gives up and closes
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto started = std::chrono::steady_clock::now();
  auto opened = rt.block_on(socket::connect(server.url("/"), socket::client()));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), socket::kTimedOut);
  // The lower bound shows that the connect really waited instead of failing early for another
  // reason; the upper one leaves a slow machine ten seconds beyond the fifteen.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
}

using Event = socket::Event;
using Written = socket::Socket::Written;
using namespace std::chrono_literals;

// Accepts the WebSocket handshake on a connected socket, as a server does.
std::unique_ptr<ws::stream<tcp::socket>> accepted(tcp::socket& s) {
  // The stream takes the socket over, so `s` is no longer usable in the caller and the connection
  // lives as long as the returned pointer. A failed handshake gives null, which callers check
  // before going on.
  auto peer = std::make_unique<ws::stream<tcp::socket>>(std::move(s));
  boost::system::error_code ec;
  peer->accept(ec);
  if (ec) return nullptr;
  return peer;
}

// Default options except for the connect limit. Five seconds is ample on loopback; a test that
// wants to run into the limit passes a shorter one.
socket::Options loopback(std::chrono::milliseconds limit = 5s) {
  socket::Options options;
  options.connect_limit = limit;
  return options;
}

TEST(ChannelSocketFrames, BinaryTextAndControlFramesArriveAsSentAndAPingIsAnsweredWithItsPayload) {
  std::vector<std::string> pongs;
  std::string received;
  bool binary = false;
  // The server's steps and the client's calls below are in lockstep: binary message, ping, text
  // message, then the client's answer and the close. Changing the order on one side breaks the
  // other.
  OneShot server([&](tcp::socket& s) {
    auto peer = accepted(s);
    if (!peer) return;
    boost::system::error_code ec;
    // Beast calls this from inside a read, so the pongs are collected while the server waits in
    // peer->read() below. Both were sent before the client's binary message and so are recorded by
    // the time that read returns.
    peer->control_callback([&](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) pongs.emplace_back(payload);
    });
    peer->binary(true);
    // The explicit length is needed because the data starts with a NUL byte; built from the bare
    // literal, the string would be empty. The expected value below is built the same way.
    peer->write(net::buffer(std::string("\0\x01bin", 5)), ec);
    peer->ping(ws::ping_data("beat"), ec);
    peer->text(true);
    peer->write(net::buffer(std::string("txt")), ec);
    beast::flat_buffer buffer;
    peer->read(buffer, ec);
    binary = peer->got_binary();
    received = beast::buffers_to_string(buffer.data());
    peer->close(ws::close_code::normal, ec);
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto opened = rt.block_on(socket::connect(server.url("/"), loopback()));
  ASSERT_TRUE(opened) << opened.error();
  Event first = rt.block_on(opened->next());
  EXPECT_EQ(first.kind, Event::Kind::Binary);
  EXPECT_EQ(first.payload, std::string("\0\x01bin", 5));
  Event ping = rt.block_on(opened->next());
  EXPECT_EQ(ping.kind, Event::Kind::Ping);
  EXPECT_EQ(ping.payload, "beat");
  EXPECT_EQ(rt.block_on(opened->flush_pong(ping.payload, 2s, {})), Written::Sent);
  Event text = rt.block_on(opened->next());
  EXPECT_EQ(text.kind, Event::Kind::Text);
  EXPECT_EQ(text.payload, "txt");
  // The length of 2 keeps the trailing NUL, which shows that sending does not treat the payload as
  // a C string.
  EXPECT_EQ(rt.block_on(opened->send(std::string("\x02\0", 2), socket::Socket::Frame::Binary, 2s, {})), Written::Sent);
  Event closed = rt.block_on(opened->next());
  EXPECT_EQ(closed.kind, Event::Kind::Closed);
  // Writing to an ended connection fails at once.
  EXPECT_EQ(rt.block_on(opened->send("late", socket::Socket::Frame::Text, 2s, {})), Written::Failed);
  opened->close();
  // The server fills in `binary`, `received` and `pongs` before it begins its close, so the Closed
  // event seen above means they hold their final values.
  EXPECT_TRUE(binary);
  EXPECT_EQ(received, std::string("\x02\0", 2));
  // The layer's own pong and the flush's, each with the ping's payload.
  EXPECT_EQ(pongs, (std::vector<std::string>{"beat", "beat"}));
}

// A server frame as raw bytes: unmasked, `first` the FIN bit and opcode, the length in its
// shortest form.
std::string frame_head(unsigned char first, std::uint64_t length) {
  std::string head(1, static_cast<char>(first));
  // Lengths up to 125 fit in the second byte itself: 4 becomes the single byte 4. The top bit of
  // that byte is the mask flag, which stays clear in every form here.
  if (length < 126) {
    head.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    // 126 announces a two-byte length, highest byte first: 300 is sent as 126, 1, 44.
    head.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  } else {
    // 127 announces an eight-byte length. A 64 KiB piece already needs it, since 65536 is one more
    // than two bytes can hold: 127, then 0 0 0 0 0 1 0 0.
    head.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return head;
}

// A message over the cap is read through, not held: its event carries only its first bytes
// and says it was too large, and the connection goes on to the next message. One announcing
// more than is read through at all ends the read at once; one that never ends keeps nothing
// but its first bytes while the peer goes on. In no case is more than about the cap held.
TEST(ChannelSocketFrames, AMessageOverTheCapIsReadThroughWithoutBufferingIt) {
  // `ends` and `stepped` choose which of three outcomes is checked: the connection closed, two
  // events, or, with both false, no event within the wait.
  struct Case {
    const char* what;
    std::string bytes;  // sent after the handshake, then the peer waits for the close
    bool ends;          // the read ends the connection
    bool stepped;       // the message over the cap comes as its head, then "next"
  };
  const std::string piece(64 * 1024, 'x');
  // 0x02 opens a binary message without the FIN bit, and the 0x00 frames continue it, also without
  // FIN. With the first piece that makes 41 pieces of 64 KiB.
  std::string unfinished = frame_head(0x02, piece.size()) + piece;
  for (int i = 0; i < 40; ++i) unfinished += frame_head(0x00, piece.size()) + piece;  // 2.6 MiB, never final
  // 0x80 is a continuation with the FIN bit, so this 42nd piece completes the message, and the
  // text frame sent after it starts a new one.
  std::string finished = unfinished + frame_head(0x80, piece.size()) + piece;
  const std::string next = frame_head(0x81, 4) + "next";
  // The head promises 2 GiB but just 1 MiB follows, so a reader that waited for the whole frame
  // would hang; it has to decide from the announced length.
  std::string announced = frame_head(0x82, 2ull << 30) + std::string(1 << 20, 'y');
  // The cap is 1 MiB, so this message of 1048577 bytes is the smallest that exceeds it.
  std::string text_over = frame_head(0x81, (1 << 20) + 1) + std::string((1 << 20) + 1, 'z');
  const Case cases[] = {
      {"a frame announcing 2 GiB", announced, true, false},
      {"one frame a byte over the cap", text_over + next, false, true},
      {"fragments past the cap", finished + next, false, true},
      {"unfinished fragments past the cap", unfinished, false, false},
  };
  tovira::platform::async::Runtime rt(1, 1);
  for (const auto& c : cases) {
    OneShot server([&](tcp::socket& s) {
      auto peer = accepted(s);
      if (!peer) return;
      boost::system::error_code ec;
      net::write(peer->next_layer(), net::buffer(c.bytes), ec);
      // After writing, the peer stays connected until the client closes. A Closed event in the
      // first case is therefore the client's own decision, and the unfinished message stays
      // unfinished instead of being cut off by a close.
      char byte = 0;
      while (!ec) peer->next_layer().read_some(net::buffer(&byte, 1), ec);
    });
    auto opened = rt.block_on(socket::connect(server.url("/"), loopback()));
    ASSERT_TRUE(opened) << opened.error();
    auto started = std::chrono::steady_clock::now();
    std::vector<Event> got;
    // The frames were built before this point, so the growth measured comes from the reading and
    // not from the test data.
    long growth = tovira::testing::peak_anonymous_growth_kib([&] {
      // Two rounds are enough for the longest outcome: the event of the oversized message, then
      // "next".
      for (int i = 0; i < 2; ++i) {
        // The token is a fresh one that nobody cancels, so the wait ends with an event or after
        // one second. Running out of time is the expected result for the unfinished message and
        // leaves `got` empty.
        auto waited = rt.block_on(async::select(async::CancellationToken(), opened->next(), async::deadline_after(1s)));
        if (!waited.is_done()) break;
        got.push_back(std::move(waited.value()));
        if (got.back().kind == Event::Kind::Closed) break;
      }
    });
    if (c.ends) {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0].kind, Event::Kind::Closed) << c.what;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
    } else if (c.stepped) {
      ASSERT_EQ(got.size(), 2u) << c.what;
      EXPECT_TRUE(got[0].too_large) << c.what;
      // The length is exact: even one byte over the cap cuts the payload down to the head, not to
      // the cap.
      EXPECT_EQ(got[0].payload.size(), socket::kTooLargeHead) << c.what;
      EXPECT_EQ(got[1].kind, Event::Kind::Text) << c.what;
      EXPECT_FALSE(got[1].too_large) << c.what;
      EXPECT_EQ(got[1].payload, "next") << c.what;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
    }
    // The growth is in KiB, so the bound is 16 MiB: room for the 1 MiB cap and the buffers around
    // it, and far below the 2 GiB one case announces.
    EXPECT_LT(growth, 16 * 1024) << c.what;
    opened->close();
  }
}

// One message of exactly the cap still arrives whole.
TEST(ChannelSocketFrames, AMessageOfExactlyTheCapArrives) {
  // 1048576 bytes, one fewer than the smallest oversized message above; together the two tests pin
  // the cap as inclusive.
  const std::string payload(1 << 20, 'k');
  OneShot server([&](tcp::socket& s) {
    auto peer = accepted(s);
    if (!peer) return;
    boost::system::error_code ec;
    net::write(peer->next_layer(), net::buffer(frame_head(0x81, payload.size()) + payload), ec);
    // Holds the connection open until the client's close() below makes the read fail.
    char byte = 0;
    while (!ec) peer->next_layer().read_some(net::buffer(&byte, 1), ec);
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto opened = rt.block_on(socket::connect(server.url("/"), loopback()));
  ASSERT_TRUE(opened) << opened.error();
  Event got = rt.block_on(opened->next());
  EXPECT_EQ(got.kind, Event::Kind::Text);
  EXPECT_EQ(got.payload.size(), payload.size());
  opened->close();
}

TEST(ChannelSocketFrames, TheDialedAddressStandsInForTheHostOnlyForConnecting) {
  std::string request;
  OneShot server([&](tcp::socket& s) {
    // Reading the request by hand gives access to its Host header. The handshake is accepted after
    // the values are stored, so a successful connect means that `request` is set.
    beast::http::request<beast::http::empty_body> req;
    beast::flat_buffer buf;
    boost::system::error_code ec;
    beast::http::read(s, buf, req, ec);
    request = std::string(req[beast::http::field::host]) + " " + std::string(req.target());
    ws::stream<tcp::socket> peer(std::move(s));
    peer.accept(req, ec);
    if (!ec) peer.close(ws::close_code::normal, ec);
  });
  std::string port = server.url("").substr(std::string("ws://127.0.0.1:").size());
  tovira::platform::async::Runtime rt(1, 1);
  auto options = loopback();
  // The name in the URL is under .test, which is reserved and does not resolve publicly, so the
  // connect can succeed only by going to this address. The Host header must still carry the name
  // and port from the URL.
  options.dial = "127.0.0.1";
  auto opened = rt.block_on(socket::connect("ws://stream.example.test:" + port + "/connect?ticket=t", options));
  ASSERT_TRUE(opened) << opened.error();
  opened->close();
  EXPECT_EQ(request, "stream.example.test:" + port + " /connect?ticket=t");
}

TEST(ChannelSocketFrames, EachWayOfFailingReportsTheCallersOwnText) {
  // The short limit is what ends the case whose server never answers.
  auto options = loopback(400ms);
  // The texts are given by position, so their order has to match the order of the fields. They all
  // differ, so a failure reported as the wrong kind shows up in the comparison.
  options.failures = {"scheme", "unreachable", "handshake", "unanswered", "timed out"};
  unsigned short closed = 0;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed = a.local_endpoint().port();
  }
  struct Case {
    const char* what;
    std::function<void(tcp::socket&)> serve;  // none: the closed port
    std::string url;
    const char* text;
  };
  // Reads the request and then keeps the connection open without a word, so the client's limit
  // expires. The case before it in the table returns right after the request, which closes the
  // connection and gives the other text.
  auto silent = [](tcp::socket& s) {
    read_request(s);
    char byte = 0;
    boost::system::error_code ec;
    s.read_some(net::buffer(&byte, 1), ec);
  };
  const Case cases[] = {
      {"another scheme", nullptr, "https://127.0.0.1:1/", "scheme"},
      {"a closed port", nullptr, "ws://127.0.0.1:" + std::to_string(closed) + "/", "unreachable"},
      {"200 instead of 101",
       answering([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }), "",
       "handshake"},
      {"no answer before the close", [](tcp::socket& s) { read_request(s); }, "", "unanswered"},
      {"no answer at all", silent, "", "timed out"},
  };
  tovira::platform::async::Runtime rt(1, 1);
  for (const auto& c : cases) {
    // Built only for cases that have a `serve`; the others dial their own URL. Being local to the
    // round, it is joined before the next case starts.
    std::optional<OneShot> server;
    std::string url = c.url;
    if (c.serve) {
      server.emplace(c.serve);
      url = server->url("/");
    }
    auto started = std::chrono::steady_clock::now();
    auto opened = rt.block_on(socket::connect(url, options));
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.text) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
  }
}

TEST(ChannelSocketFrames, APongThatCannotLeaveFailsWithinItsLimit) {
  // The peer pings, then never reads again: the client's writes pile up until the
  // connection is full, and the pong behind them cannot go out.
  std::promise<void> finished;
  // Lets the test release the server once it is done. The server waits at most ten seconds, so an
  // assertion that leaves the test early delays the join but cannot block it for good.
  auto done = finished.get_future();
  OneShot server([&](tcp::socket& s) {
    auto peer = accepted(s);
    if (!peer) return;
    boost::system::error_code ec;
    peer->ping(ws::ping_data("are you there"), ec);
    done.wait_for(10s);
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto opened = rt.block_on(socket::connect(server.url("/"), loopback()));
  ASSERT_TRUE(opened) << opened.error();
  // 32 MiB is meant to be more than the socket buffers of both ends take in while the peer is not
  // reading, so the send cannot finish and fails at its 300 ms limit.
  std::string bulk(32 * 1024 * 1024, 'x');
  EXPECT_EQ(rt.block_on(opened->send(std::move(bulk), socket::Socket::Frame::Binary, 300ms, {})), Written::Failed);
  // The ping was sent before the writes got stuck and can still be read: a send that fails at its
  // limit does not take the reading side down with it.
  Event ping = rt.block_on(opened->next());
  ASSERT_EQ(ping.kind, Event::Kind::Ping);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(opened->flush_pong(ping.payload, 300ms, {})), Written::Failed);
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the flush used its 300 ms trying, with a little slack for the
  // clock, instead of failing at once as a write to an ended connection does.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  // A cancelled flush says so.
  tovira::platform::async::CancellationToken cancel;
  // Cancelled before the call, so the result is Cancelled although the connection is still full
  // and the limit would otherwise give Failed.
  cancel.cancel();
  EXPECT_EQ(rt.block_on(opened->flush_pong(ping.payload, 300ms, cancel)), Written::Cancelled);
  opened->close();
  // Ends the server's wait, so that joining it does not take the full ten seconds.
  finished.set_value();
}

TEST(ChannelSocketFrames, WssChecksTheServersCertificateAndName) {
  const auto& certs = tovira::testing::test_certificates();
  // Makes a server that sets `opened` after both the TLS and the WebSocket handshake have
  // succeeded. The flag is held by reference and must be declared before the server that uses it.
  auto tls_server = [&](bool& opened) {
    return [&](tcp::socket& s) {
      ssl::context context(ssl::context::tls_server);
      context.use_certificate_chain(net::buffer(certs.server_chain_pem));
      context.use_private_key(net::buffer(certs.server_key_pem), ssl::context::pem);
      ws::stream<ssl::stream<tcp::socket>> peer(std::move(s), context);
      boost::system::error_code ec;
      peer.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
      peer.accept(ec);
      if (ec) return;
      opened = true;
      peer.text(true);
      peer.write(net::buffer(std::string("hello over tls")), ec);
      peer.close(ws::close_code::normal, ec);
    };
  };
  // Dialling the loopback server under another name, trusting the test CA.
  auto trusting = [&](const OneShot& server, const std::string& host) {
    // The URL carries the name the certificate is checked against, while `dial` sends the
    // connection to the loopback server whatever that name is.
    std::string port = server.url("").substr(std::string("ws://127.0.0.1:").size());
    auto options = loopback();
    options.dial = "127.0.0.1";
    options.extra_ca_file = certs.ca_file;
    return std::pair{"wss://" + host + ":" + port + "/", options};
  };
  tovira::platform::async::Runtime rt(1, 1);
  {
    bool opened = false;
    OneShot server(tls_server(opened));
    auto [address, options] = trusting(server, "localhost");
    auto conn = rt.block_on(socket::connect(address, options));
    ASSERT_TRUE(conn) << conn.error();
    auto greeting = rt.block_on(conn->read());
    ASSERT_TRUE(greeting) << greeting.error();
    EXPECT_EQ(*greeting, "hello over tls");
    conn->close();
  }
  {
    // Only the system roots: the test CA is not among them.
    bool opened = false;
    OneShot server(tls_server(opened));
    auto options = loopback();
    options.failures.unreachable = "untrusted";
    auto conn = rt.block_on(socket::connect("wss" + server.url("/").substr(2), options));
    ASSERT_FALSE(conn);
    // A rejected certificate is reported with the caller's `unreachable` text, not with the one
    // for a wrong handshake answer.
    EXPECT_EQ(conn.error(), "untrusted");
    EXPECT_FALSE(opened);
  }
  {
    // Trusted, but issued for other names.
    bool opened = false;
    OneShot server(tls_server(opened));
    // The same CA and the same server as in the first block; the host name is the one difference,
    // so the refusal comes from the name check.
    auto [address, options] = trusting(server, "stream.example.test");
    options.failures.unreachable = "wrong name";
    auto conn = rt.block_on(socket::connect(address, options));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "wrong name");
    EXPECT_FALSE(opened);
  }
}

}  // namespace
