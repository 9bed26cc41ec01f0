// Response bodies delivered as they arrive, in pieces of any size.
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/sse/sse.hpp"
#include "tests/platform/http/fixture.hpp"

namespace tovira::testing::http_client {
namespace {

// The most curl hands a write callback at once (its CURL_MAX_WRITE_SIZE).
constexpr std::size_t kMostPerCallback = 16384;

// What the handlers saw, filled on the client's transfer thread.
struct Seen {
  // Guards all the fields below: the handlers write them on the client's thread while a test may
  // be waiting on its own.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> chunks;
  std::size_t bytes = 0;
  int heads = 0;
  int status_at_head = 0;
  // The byte count at the moment the head came; 0 means no body was delivered ahead of it.
  std::size_t bytes_before_head = 0;

  // Given by position: head handler, then chunk handler. Both capture this, so a Seen must outlive
  // the transfer it watches.
  http::StreamHandlers handlers() {
    return {[this](const http::ResponseHead& h) {
              std::lock_guard lock(mutex);
              ++heads;
              status_at_head = h.status;
              bytes_before_head = bytes;
              cv.notify_all();
            },
            [this](std::string_view chunk) {
              std::lock_guard lock(mutex);
              // Copies the bytes, because joined() reads them after the view's callback has
              // returned.
              chunks.emplace_back(chunk);
              bytes += chunk.size();
              cv.notify_all();
              return true;
            }};
  }
  bool wait_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // Tests for at least n, since one piece may carry the count past it. The predicate also covers
    // bytes that came before the wait began; false means the timeout passed first.
    return cv.wait_for(lock, timeout, [&] { return bytes >= n; });
  }
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string s;
    for (auto& c : chunks) s += c;
    return s;
  }
};

// Turns the completion callback into a future. The promise is shared because it must outlive this
// call and is move-only, which would make a lambda holding it uncopyable. The Transfer that
// client.start returns is dropped, and the request runs on regardless.
std::future<http::Expected<http::Response>> start(http::Client& client, http::Request req, http::StreamHandlers h) {
  auto promise = std::make_shared<std::promise<http::Expected<http::Response>>>();
  auto future = promise->get_future();
  client.start(std::move(req), std::move(h),
               [promise](http::Expected<http::Response> r) { promise->set_value(std::move(r)); });
  return future;
}

TEST(HttpStreaming, ChunksArriveBeforeTheBodyEnds) {
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, pattern(1000));
  // Ten chunks of 10 bytes reach the client, then the 100 byte limit below holds back the other
  // 900.
  reply.chunk_size = 10;
  reply.stall_after = 100;  // then the server holds the rest back
  server.route("GET", "/s", [&](const RecordedRequest&) { return reply; });
  auto client = make_client();
  Seen seen;
  auto req = get(server.url("/s"));
  auto future = start(client, req, seen.handlers());
  ASSERT_TRUE(seen.wait_bytes(100, 10s));
  // Holds because pattern(100) is the start of pattern(1000).
  EXPECT_EQ(seen.joined(), pattern(100));
  EXPECT_EQ(seen.heads, 1);
  EXPECT_EQ(seen.status_at_head, 200);
  EXPECT_EQ(seen.bytes_before_head, 0u);
  // The body has not ended: the server is still holding it, the request still running.
  EXPECT_TRUE(server.exchanges().empty());
  EXPECT_EQ(future.wait_for(50ms), std::future_status::timeout);
  // req was copied into start, yet cancelling this one ends the transfer: copies of a request
  // share their cancel state.
  req.cancel.cancel();
  auto r = future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::ErrorKind::cancelled);
  // An exchange is listed only once it is over, so the client's close is awaited before
  // exchanges() is read.
  ASSERT_TRUE(server.wait_for_client_closes(1, 10s));
  EXPECT_EQ(server.exchanges().at(0).body_bytes_sent, 100u);
}

struct PieceCase {
  const char* name;
  std::size_t size;
  // 0 sends the body in one go, and then chunked has no effect.
  std::size_t chunk_size;
  bool chunked;
  std::chrono::milliseconds delay;
};

class HttpPieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(HttpPieces, StreamedAndCollectedBodiesAreExact) {
  const auto& c = GetParam();
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, pattern(c.size));
  reply.chunk_size = c.chunk_size;
  reply.chunked = c.chunked;
  reply.chunk_delay = c.delay;
  server.route("GET", "/p", [&](const RecordedRequest&) { return reply; });
  auto client = make_client();

  auto collected = client.fetch(get(server.url("/p")));
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->body, reply.body);
  // Both conditions count: whole_large asks for chunked but has chunk size 0, so no
  // Transfer-Encoding header is expected.
  EXPECT_EQ(collected->headers.get("transfer-encoding").has_value(), c.chunked && c.chunk_size > 0);

  Seen seen;
  auto streamed = client.send(get(server.url("/p")), seen.handlers());
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->body, "");  // it went to the handler
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(seen.joined(), reply.body);
  EXPECT_EQ(seen.heads, 1);
  EXPECT_EQ(seen.bytes_before_head, 0u);
  if (c.delay.count() > 0) {
    // Half the chunks sent, as the network may join some: 300 / 7 / 2 is 21 pieces at least. The
    // delay check above also keeps out the rows with chunk size 0, which would divide by zero.
    EXPECT_GE(seen.chunks.size(), c.size / c.chunk_size / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpPieces,
                         ::testing::Values(PieceCase{"one_byte_chunks", 3000, 1, true, 0ms},
                                           PieceCase{"one_byte_raw", 3000, 1, false, 0ms},
                                           PieceCase{"odd_chunks_with_delay", 300, 7, true, 2ms},
                                           PieceCase{"raw_with_delay", 300, 7, false, 2ms},
                                           PieceCase{"large_chunks", 2 * 1024 * 1024, 65536, true, 0ms},
                                           PieceCase{"whole_large", 2 * 1024 * 1024, 0, true, 0ms},
                                           PieceCase{"empty", 0, 0, true, 0ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that drains on its own thread, slower than the server sends, holds the transfer
// while it has a MiB unread: it never has more than that and one piece, the body arrives
// whole, and an idle timeout shorter than the holds does not fire while held. Another
// transfer of the same client goes on meanwhile.
TEST(HttpStreaming, AFullReceiverHoldsTheTransferUntilItHasRoom) {
  constexpr std::size_t kRoom = 1 << 20;
  LoopbackHttpServer server;
  // 24 times kRoom, so it cannot be taken in without the reader draining the queue.
  const std::string body = pattern(24u << 20);
  server.route("GET", "/big", [&](const RecordedRequest&) {
    Reply r = Reply::text(200, body);
    r.chunk_size = 256 * 1024;
    return r;
  });
  server.route("GET", "/small", [](const RecordedRequest&) { return Reply::text(200, "small"); });
  auto client = make_client();
  struct Queue {
    std::mutex mutex;
    std::string unread;
    std::size_t most = 0;
    std::string read;
  };
  auto q = std::make_shared<Queue>();
  http::StreamHandlers h;
  h.on_chunk = [q](std::string_view piece) {
    std::lock_guard lock(q->mutex);
    q->unread.append(piece);
    q->most = std::max(q->most, q->unread.size());
    return true;
  };
  // Asked separately from on_chunk, which accepts every piece. At one byte under kRoom this still
  // says no, so one more piece of up to 16384 bytes can come in; hence the limit kRoom +
  // kMostPerCallback at the end.
  h.full = [q] {
    std::lock_guard lock(q->mutex);
    return q->unread.size() >= kRoom;
  };
  auto req = get(server.url("/big"));
  req.idle_timeout = 300ms;
  std::shared_ptr<http::Transfer> transfer;
  auto promise = std::make_shared<std::promise<http::Expected<http::Response>>>();
  auto future = promise->get_future();
  transfer = std::make_shared<http::Transfer>(client.start(
      std::move(req), h, [promise](http::Expected<http::Response> r) { promise->set_value(std::move(r)); }));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    bool first = true;
    while (reading) {
      // The first hold lasts longer than the idle timeout.
      std::this_thread::sleep_for(first ? 500ms : 5ms);
      first = false;
      {
        std::lock_guard lock(q->mutex);
        q->read += q->unread;
        q->unread.clear();
      }
      // Called with the mutex released, since full takes the same one to look at the emptied
      // queue. It runs on every pass, whether or not the transfer is held.
      transfer->resume();
    }
  });
  auto small = client.fetch(get(server.url("/small")));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body, "small");
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  reading = false;
  // Once the thread is joined and the transfer is done nothing else touches the queue, so the
  // checks below need no lock.
  reader.join();
  auto r = future.get();
  ASSERT_TRUE(r) << r.error().message;
  // Pieces that came after the reader's last pass are still in unread.
  EXPECT_EQ(q->read + q->unread, body);
  EXPECT_LE(q->most, kRoom + kMostPerCallback);
}

TEST(HttpStreaming, HeadComesBeforeAnyBody) {
  LoopbackHttpServer server;
  Reply reply = Reply::text(206, "never sent").header("X-Stage", "head");
  // Stalls before the first body byte, so only the head can arrive.
  reply.stall_after = 0;
  server.route("GET", "/h", [&](const RecordedRequest&) { return reply; });
  auto client = make_client();
  std::promise<http::ResponseHead> head;
  auto req = get(server.url("/h"));
  auto future = start(client, req,
                      {[&](const http::ResponseHead& h) { head.set_value(h); }, [](std::string_view) { return true; }});
  auto h = head.get_future();
  ASSERT_EQ(h.wait_for(10s), std::future_status::ready);
  auto got = h.get();
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.headers.get("x-stage"), "head");
  EXPECT_EQ(got.url, req.url);
  req.cancel.cancel();
  EXPECT_EQ(future.get().error().kind, http::ErrorKind::cancelled);
}

TEST(HttpStreaming, ServerCuttingTheBodyIsAnError) {
  for (bool chunked : {true, false}) {
    LoopbackHttpServer server;
    Reply reply = Reply::text(200, pattern(500));
    reply.chunk_size = 50;
    reply.chunked = chunked;
    // Two chunks of 50 bytes and 20 of the third. With chunked coding the body is incomplete for
    // want of the final chunk, otherwise because fewer than the announced 500 bytes came.
    reply.close_after = 120;
    server.route("GET", "/cut", [&](const RecordedRequest&) { return reply; });
    auto client = make_client();
    Seen seen;
    auto r = client.send(get(server.url("/cut")), seen.handlers());
    ASSERT_FALSE(r) << "chunked=" << chunked;
    EXPECT_EQ(r.error().kind, http::ErrorKind::other);
    EXPECT_TRUE(r.error().message.starts_with("request to 127.0.0.1:" + std::to_string(server.port()) + " failed: "))
        << r.error().message;
    // What came before the cut has already gone to the handler; the error does not take it back.
    EXPECT_EQ(seen.joined(), pattern(120));
  }
}

// The model streams end to end: an event stream sent one byte at a time, framed as it comes.
TEST(HttpStreaming, EventStreamOneByteAtATime) {
  std::string body;
  {
    std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/tests/platform/sse/fixtures/anthropic_messages.sse",
                     std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(body.empty());
  LoopbackHttpServer server;
  Reply reply = Reply::text(200, body, "text/event-stream");
  reply.chunk_size = 1;
  server.route("POST", "/v1/messages", [&](const RecordedRequest&) { return reply; });

  auto frame = [](std::string_view whole_or_piece, platform::sse::Parser& p, std::vector<std::string>& out) {
    auto ok = p.feed(whole_or_piece, [&](const platform::sse::Event& e) {
      out.push_back(std::string(e.type) + "|" + std::string(e.data));
    });
    return ok.has_value();
  };
  platform::sse::Parser whole_parser;
  std::vector<std::string> want;
  // The expected events come from the same parser fed the whole body at once, so the test compares
  // the framing, not the content.
  ASSERT_TRUE(frame(body, whole_parser, want));

  auto client = make_client();
  platform::sse::Parser parser;
  std::vector<std::string> got;
  std::size_t calls = 0;
  auto req = get(server.url("/v1/messages"));
  req.method = "POST";
  req.body = R"({"stream":true})";
  // No head handler. The chunk handler returns frame's result, so a parse error is handed back to
  // the client as false.
  auto r = client.send(req, {nullptr, [&](std::string_view piece) {
                               ++calls;
                               return frame(piece, parser, got);
                             }});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 13u);
  EXPECT_GT(calls, 13u);  // it really came in pieces
  for (const auto& e : got) {
    // The first bar is the one frame put between type and data; later ones may belong to the data.
    auto bar = e.find('|');
    EXPECT_TRUE(nlohmann::json::accept(e.substr(bar + 1))) << e;
  }
}

}  // namespace
}  // namespace tovira::testing::http_client
