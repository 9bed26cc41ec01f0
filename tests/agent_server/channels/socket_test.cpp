// The stream transports' WebSocket connect against loopback servers: a real WebSocket echo
// server, and raw servers that answer the handshake wrongly.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/runtime.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace socket = tovira_app_server::channels::socket;
using tcp = net::ip::tcp;

// Accepts one connection on 127.0.0.1 and hands it to `serve` on a thread of its own.
class OneShot {
 public:
  explicit OneShot(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) serve(s);
    });
  }
  ~OneShot() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

std::string read_request(tcp::socket& s) {
  net::streambuf buf;
  boost::system::error_code ec;
  net::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(net::buffers_begin(buf.data()), net::buffers_end(buf.data()));
}

std::string key_of(const std::string& request) {
  auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  at += 19;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A raw server answering the handshake with `answer(key)`.
std::function<void(tcp::socket&)> answering(std::function<std::string(const std::string&)> answer) {
  return [answer](tcp::socket& s) {
    std::string request = read_request(s);
    boost::system::error_code ec;
    net::write(s, net::buffer(answer(key_of(request))), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
}

TEST(ChannelSocketConnect, TalksToAWebSocketServerAtItsPathAndQuery) {
  std::string target;
  OneShot server([&](tcp::socket& s) {
    ws::stream<tcp::socket> peer(std::move(s));
    boost::system::error_code ec;
    peer.set_option(ws::stream_base::decorator([](ws::response_type&) {}));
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
  EXPECT_EQ(target, "/events?token=abc");
}

TEST(ChannelSocketConnect, RefusesOtherSchemesAndReportsAnUnreachableServer) {
  tovira::platform::async::Runtime rt(1, 1);
  for (const char* url : {"https://127.0.0.1:1/x", "ftp://127.0.0.1/x", "not a url"}) {
    auto opened = rt.block_on(socket::connect(url, socket::client()));
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), socket::kBadScheme) << url;
  }
  unsigned short closed = 0;
  {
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
  auto upgrade = [](const std::string& key, const std::string& extra) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           socket::accept_value(key) + "\r\n" + extra + "\r\n";
  };
  const Case cases[] = {
      {"200 instead of 101",
       [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }},
      {"a subprotocol", [&](const std::string& key) { return upgrade(key, "Sec-WebSocket-Protocol: chat\r\n"); }},
      {"a wrong accept",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       }},
  };
  tovira::platform::async::Runtime rt(1, 1);
  for (const auto& c : cases) {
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
    s.read_some(net::buffer(&byte, 1), ec);  // until the client gives up and closes
  });
  tovira::platform::async::Runtime rt(1, 1);
  auto started = std::chrono::steady_clock::now();
  auto opened = rt.block_on(socket::connect(server.url("/"), socket::client()));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), socket::kTimedOut);
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace
