// The loopback callback reader and the browser reply, on real sockets.
#include "agent_server/oauth_loopback/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http_server/http_server.hpp"
#include "platform/url/url.hpp"

namespace {

namespace ol = tovira_app_server::oauth_loopback;
namespace hs = tovira::platform::http_server;
namespace async = tovira::platform::async;
namespace url = tovira::platform::url;

// Only these names are taken from the query; others are dropped from the result.
const std::vector<std::string> kAllowed{"state", "code"};

url::Url redirect_for(int port) {
  return url::parse("http://127.0.0.1:" + std::to_string(port) + "/auth/callback").value();
}

// Each header in extra must bring its own line end, because the last "\r\n" added here closes the
// header block.
std::string get(std::string_view target, std::string_view host, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(extra) + "\r\n";
}

// Works on text alone, without a socket; the port just has to agree with the Host header in the
// requests.
std::optional<ol::Fields> parse(const std::string& request) {
  return ol::parse_callback(request, redirect_for(4567), kAllowed);
}

TEST(ParseCallback, Table) {
  const std::string host = "127.0.0.1:4567";
  // An empty want means the request is no callback at all. An empty set of fields is different: a
  // valid callback that carries none of the allowed names.
  struct Case {
    std::string request;
    std::optional<ol::Fields> want;
  };
  const ol::Fields ab{{"state", "a"}, {"code", "b"}};
  // The method and path must match exactly, while the header's name may be in any case. Host must
  // appear once and include the port. A "?" is required, even with nothing behind it. A raw "#" is
  // refused, but "%23" decodes to one. A repeated allowed name is refused even with equal values,
  // whereas repeats of other names are ignored. "a%2Bb+c" becomes "a+b c", since the plus is read
  // as a space before the escape is decoded.
  std::vector<Case> cases = {
      {get("/auth/callback?state=a&code=b", host), ab},
      {"GET /auth/callback?state=a&code=b HTTP/1.1\r\nhost: " + host + "\r\n\r\n", ab},
      {"GET /auth/callback?state=a&code=b HTTP/1.0\r\nHOST: " + host + "\r\n\r\n", ab},
      {"POST /auth/callback?state=a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {"HEAD /auth/callback?state=a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {"get /auth/callback?state=a HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {"GET /auth/callback?state=a HTTP/1.1\r\n\r\n", std::nullopt},
      {get("/auth/callback?state=a", "localhost:4567"), std::nullopt},
      {get("/auth/callback?state=a", "127.0.0.1"), std::nullopt},
      {get("/auth/callback?state=a", host, "Host: " + host + "\r\n"), std::nullopt},
      {get("/auth/callback", host), std::nullopt},
      {get("/auth/callback?", host), ol::Fields{}},
      {get("/auth/callback/?state=a", host), std::nullopt},
      {get("/auth/Callback?state=a", host), std::nullopt},
      {get("/auth/callback?state=a#x", host), std::nullopt},
      {get("/auth/callback?state=a%23x", host), ol::Fields{{"state", "a#x"}}},
      {get("/auth/callback?state=a&state=a", host), std::nullopt},
      {get("/auth/callback?other=1&other=2&state=a", host), ol::Fields{{"state", "a"}}},
      {get("/auth/callback?code=a%2Bb+c", host), ol::Fields{{"code", "a+b c"}}},
      {get("/auth/callback?&&state=a&", host), ol::Fields{{"state", "a"}}},
      {"GARBAGE\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.request), c.want) << c.request;
}

TEST(ParseCallback, AtMostThirtyTwoHeaders) {
  std::string extra;
  // 31 extra headers and the Host line make 32, the most that is accepted; one more makes 33.
  for (int i = 0; i < 31; ++i) extra += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(parse(get("/auth/callback?state=a", "127.0.0.1:4567", extra)));
  extra += "X-last: v\r\n";
  EXPECT_FALSE(parse(get("/auth/callback?state=a", "127.0.0.1:4567", extra)));
}

TEST(ReplyText, ExactBytes) {
  EXPECT_EQ(ol::reply_text("200 OK", "eighteen ascii chr"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
            "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'\r\nReferrer-Policy: no-referrer\r\n"
            "Connection: close\r\n\r\neighteen ascii chr");
  // The length counts bytes, not characters: two characters of three UTF-8 bytes each give 6.
  EXPECT_NE(ol::reply_text("400 Bad Request", "中文").find("Content-Length: 6\r\n"), std::string::npos);
}

// A raw client on 127.0.0.1 for the socket tests.
int dial(int port) {
  // The caller owns the descriptor and closes it. The connection completes as soon as the kernel
  // queues it, before the listener accepts, so a test can dial many times ahead of the server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// The fields are empty both when accepting failed and when the request was no callback.
struct Served {
  std::optional<ol::Fields> fields;
  std::chrono::milliseconds respond_took{0};
};

// Accepts one connection, reads its callback and answers it.
async::Task<Served> serve_one(hs::Listener& listener, url::Url redirect, std::string body) {
  Served out;
  auto c = co_await listener.accept();
  if (!c) co_return out;
  out.fields = co_await ol::read_fields(*c, redirect, kAllowed);
  // The clock starts after the request was read, so only the reply is measured.
  auto start = std::chrono::steady_clock::now();
  co_await ol::respond(*c, "200 OK", body);
  out.respond_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return out;
}

struct SocketTest : ::testing::Test {
  async::Runtime rt{1};
  std::optional<hs::Listener> listener;
  void SetUp() override {
    // Binding needs an executor, which is obtained inside a coroutine on the runtime. That is also
    // why the listener is an optional filled in later.
    listener.emplace(rt.block_on([&]() -> async::Task<hs::Listener> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return hs::Listener::bind(ex).value();
    }));
  }
  void TearDown() override {
    // The listener is closed on the runtime it was bound to, while that is still running.
    rt.block_on([&]() -> async::Task<void> {
      listener.reset();
      co_return;
    });
  }
  int port() const { return listener->port(); }
};

TEST_F(SocketTest, OneBytePiecesAndTheReply) {
  std::string request = get("/auth/callback?state=a&code=b", "127.0.0.1:" + std::to_string(port()));
  std::string reply;
  std::thread client([&] {
    int fd = dial(port());
    // One byte per write with a pause in between forces the reader to put the header block
    // together from many pieces.
    for (char ch : request) {
      ASSERT_EQ(::write(fd, &ch, 1), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  Served s = rt.block_on(serve_one(*listener, redirect_for(port()), "done"));
  // Joining first makes reply complete and readable from this thread.
  client.join();
  EXPECT_EQ(s.fields, (ol::Fields{{"state", "a"}, {"code", "b"}}));
  EXPECT_EQ(reply, ol::reply_text("200 OK", "done"));
}

TEST_F(SocketTest, HeaderBlockSizeCap) {
  // The cap of 16 KiB is inclusive: 16384 bytes pass and 16385 don't.
  for (std::size_t total : {std::size_t(16384), std::size_t(16385)}) {
    std::string start =
        "GET /auth/callback?state=a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nX-Pad: ";
    // The 4 stands for the closing "\r\n\r\n", so the request comes out at exactly the wanted
    // size, as the assertion below confirms.
    std::string request = start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), total);
    std::thread client([&] {
      int fd = dial(port());
      (void)::write(fd, request.data(), request.size());
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    Served s = rt.block_on(serve_one(*listener, redirect_for(port()), "x"));
    client.join();
    EXPECT_EQ(s.fields.has_value(), total == 16384) << total;
  }
}

TEST_F(SocketTest, PeerThatNeverReadsDoesNotHoldTheReply) {
  std::string request = get("/auth/callback?state=a", "127.0.0.1:" + std::to_string(port()));
  // Set by the client thread and closed here after the join. The socket stays open during the
  // reply, so the server sees a peer that is alive but doesn't read.
  int fd = -1;
  std::thread client([&] {
    fd = dial(port());
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)::write(fd, request.data(), request.size());
  });
  // 32 MiB is far more than the socket buffers take, so the sending has to stall.
  Served s = rt.block_on(serve_one(*listener, redirect_for(port()), std::string(32 * 1024 * 1024, 'z')));
  client.join();
  ::close(fd);
  EXPECT_TRUE(s.fields);
  EXPECT_LT(s.respond_took, std::chrono::milliseconds(3000));
  // The lower bound shows that the reply really was held up and given some time; the upper bound
  // above shows that it was then abandoned.
  EXPECT_GE(s.respond_took, std::chrono::milliseconds(900));
}

// Reads what the peer sends until it closes; the bytes read.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// However many idle, slow or stray local connections come first, the browser's callback is
// read at once beside them; the strays are answered as invalid, the rest closed unanswered
// once the callback is claimed.
TEST_F(SocketTest, IdleSlowAndStrayConnectionsNeverHoldBackTheCallback) {
  struct Case {
    const char* name;
    int idle;   // connected, saying nothing
    int slow;   // sending a byte now and then, never finishing
    int stray;  // a whole request that is not the callback
  };
  const Case cases[] = {
      {"40 idle connections", 40, 0, 0},
      {"300 idle connections", 300, 0, 0},
      {"40 slow ones and 5 strays", 0, 40, 5},
      {"idle, slow and strays together", 30, 30, 10},
  };
  const std::string host = "127.0.0.1:" + std::to_string(port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<int> quiet;
    // The idle sockets come first and the slow ones after them; the dripping thread relies on this
    // order for its indices.
    for (int i = 0; i < k.idle + k.slow; ++i) quiet.push_back(dial(port()));
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
      // A row of "G" never forms a complete request. The limit of 100 rounds at 50 ms ends the
      // thread after about five seconds even if the flag stays set.
      for (int round = 0; dripping && round < 100; ++round) {
        for (int i = k.idle; i < k.idle + k.slow; ++i) (void)!::write(quiet[i], "G", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Sized in advance, so the browser thread only fills existing elements; they are read after it
    // was joined.
    std::vector<std::string> stray_replies(k.stray);
    std::string reply;
    std::chrono::steady_clock::time_point sent;
    std::thread browser([&] {
      // Strays first, each one read to its end, then the browser's own callback.
      for (int i = 0; i < k.stray; ++i) {
        int fd = dial(port());
        std::string r = get("/favicon.ico", host);
        (void)!::write(fd, r.data(), r.size());
        stray_replies[i] = drain(fd);
        ::close(fd);
      }
      int fd = dial(port());
      // Taken once connected and just before sending, so the time checked below covers the
      // server's handling of this callback.
      sent = std::chrono::steady_clock::now();
      std::string r = get("/auth/callback?state=good&code=c1", host);
      (void)!::write(fd, r.data(), r.size());
      reply = drain(fd);
      ::close(fd);
    });
    auto claimed_at = rt.block_on([&]() -> async::Task<std::chrono::steady_clock::time_point> {
      // Decides which callback ends the wait. Here it is the one with the expected state.
      auto claims = [](const ol::Fields& f) { return f.contains("state") && f.at("state") == "good"; };
      auto waiting = ol::wait_for_callback(*listener, redirect_for(port()), kAllowed, std::chrono::milliseconds(3000),
                                           "Invalid sign-in callback.", claims);
      auto callback = co_await std::move(waiting);
      auto at = std::chrono::steady_clock::now();
      // EXPECT and a plain if are used because ASSERT contains a return statement, which a
      // coroutine doesn't allow.
      EXPECT_TRUE(callback);
      if (callback) {
        EXPECT_EQ(callback->fields, (ol::Fields{{"state", "good"}, {"code", "c1"}}));
        // The claimed connection is handed over unanswered, and the caller sends the reply on it.
        co_await ol::respond(*callback->connection, "200 OK", "done");
      }
      co_return at;
    }());
    // After this join, sent, reply and the stray replies can be read without a race. Only then is
    // the dripping stopped.
    browser.join();
    dripping = false;
    drip.join();
    EXPECT_LT(claimed_at - sent, std::chrono::milliseconds(1000));
    EXPECT_EQ(reply, ol::reply_text("200 OK", "done"));
    for (const auto& r : stray_replies) EXPECT_EQ(r, ol::reply_text("400 Bad Request", "Invalid sign-in callback."));
    // The connections that never finished a request are closed without an answer.
    for (int fd : quiet) {
      // Keeps a connection that was left open from blocking the test: the read fails after two
      // seconds with another errno, and the check below reports it.
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char c;
      ssize_t n = ::read(fd, &c, 1);
      // Both ways of closing count. A socket closed with unread bytes, such as the dripped ones,
      // is reset, while an idle one simply ends.
      EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
      ::close(fd);
    }
  }
}

// The wait ends when it is stopped from outside, and so does every connection it reads.
TEST_F(SocketTest, StoppingTheWaitClosesEveryConnection) {
  std::vector<int> quiet;
  for (int i = 0; i < 5; ++i) quiet.push_back(dial(port()));
  auto started = std::chrono::steady_clock::now();
  rt.block_on([&]() -> async::Task<void> {
    // The claim accepts anything but is never reached, since none of these connections sends a
    // request. The wait's own limit of 30 seconds is far longer than the deadline of 300 ms, so an
    // early end can only come from being stopped.
    auto waiting = ol::wait_for_callback(*listener, redirect_for(port()), kAllowed, std::chrono::milliseconds(30000),
                                         "x", [](const ol::Fields&) { return true; });
    auto stopped =
        co_await async::with_deadline(std::move(waiting), async::deadline_after(std::chrono::milliseconds(300)));
    // Stopped while it waited for a connection: it ends as a wait that got none.
    EXPECT_TRUE(!stopped.is_done() || !stopped.value());
  }());
  // Leaves ample room above the 300 ms and stays well below the 30 seconds of the wait itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (int fd : quiet) {
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    // The connections were dialled before the wait began and never wrote a byte, so their end is
    // seen here as a close or a reset.
    ssize_t n = ::read(fd, &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
    ::close(fd);
  }
}

}  // namespace
