// Requests to the extension: frames, answers, the pending limit, time limits, a peer that
// goes away, the tab list; and attacks on the connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "desktop/browser/extension_texts.hpp"
#include "tests/desktop/browser_extension/support.hpp"

namespace tovira::testing {
namespace {

// Copies the request's id into the response, because the id is what ties an answer to its waiter.
// The response is a copy, so the caller's object stays as it was, and an id already in it would be
// replaced.
void answer(FakeExtension& e, const FrameJson& request, FrameJson response) {
  response["id"] = request["id"];
  e.send(response);
}

// Sends one request per case over a single connection, so a wrong answer in one case could also
// disturb the next. The stray answers go out before the real one, which proves that they neither
// complete nor cancel the pending request.
TEST_F(BridgeTest, RequestsAreFramedAndAnswersRouted) {
  start();
  auto e = authenticated();
  auto peer = *bridge->peer();
  struct Case {
    const char* name;
    std::function<FrameJson(const FrameJson& id)> response;
    ext::Reply want;
  };
  // Success requires ok to be the boolean true: the text "true" and a missing ok both count as
  // refusals, even with a result beside them. A success without a result gives null. The
  // extension's own "no such tab" does not reach the caller, who gets the fixed refusal text
  // instead.
  std::vector<Case> cases = {
      {"ok",
       [](const FrameJson& id) {
         return FrameJson{{"id", id}, {"ok", true}, {"result", {{"url", "https://a/"}}}};
       },
       ext::Json{{"url", "https://a/"}}},
      {"no result",
       [](const FrameJson& id) {
         return FrameJson{{"id", id}, {"ok", true}};
       },
       ext::Json(nullptr)},
      {"refused",
       [](const FrameJson& id) {
         return FrameJson{{"id", id}, {"ok", false}, {"error", "no such tab"}};
       },
       std::unexpected(std::string(ext::texts::kRefused))},
      {"ok as text",
       [](const FrameJson& id) {
         return FrameJson{{"id", id}, {"ok", "true"}, {"result", 1}};
       },
       std::unexpected(std::string(ext::texts::kRefused))},
      {"no ok",
       [](const FrameJson& id) {
         return FrameJson{{"id", id}, {"result", 1}};
       },
       std::unexpected(std::string(ext::texts::kRefused))},
  };
  // Ids start at 1 on a new connection and grow by one with each request sent, so the five cases
  // expect 1 to 5.
  std::uint64_t expected_id = 1;
  for (const auto& c : cases) {
    auto waiting = request(peer, "tabs.get", ext::Json{{"tabId", 7}});
    auto frame = e.next_not_ping();
    ASSERT_TRUE(frame) << c.name;
    // Compared as text, so an extra member or another number form, such as 1.0 for 1, would fail
    // too.
    EXPECT_EQ(frame->dump(), FrameJson({{"id", expected_id}, {"op", "tabs.get"}, {"args", {{"tabId", 7}}}}).dump());
    ++expected_id;
    // Answers that name no pending request change nothing.
    for (FrameJson bad : {FrameJson(-1), FrameJson(1.5), FrameJson("1"), FrameJson(999)})
      e.send(FrameJson{{"id", bad}, {"ok", true}, {"result", "wrong"}});
    // A pong carries no id and must not be taken for the answer either.
    e.send(FrameJson{{"type", "pong"}});
    e.send(c.response((*frame)["id"]));
    auto reply = get(waiting);
    EXPECT_EQ(reply.has_value(), c.want.has_value()) << c.name;
    if (reply && c.want) {
      EXPECT_EQ(*reply, *c.want) << c.name;
    }
    if (!reply && !c.want) {
      EXPECT_EQ(reply.error(), c.want.error()) << c.name;
    }
  }
}

// Fills the sixteen pending places, shows that one more request is refused at once, then frees a
// place and goes on. The ids prove that the refused request was never sent.
TEST_F(BridgeTest, SeventeenthPendingRequestIsBusyAndNeverSent) {
  start();
  auto e = authenticated();
  auto peer = *bridge->peer();
  std::vector<std::future<ext::Reply>> waiting;
  std::vector<FrameJson> frames;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(request(peer, "cdp", ext::Json{{"tabId", i}}));
    // Reading each frame before the next request makes sure that the request is really out and
    // pending, and keeps frames[i] paired with waiting[i].
    auto f = e.next_not_ping();
    ASSERT_TRUE(f);
    frames.push_back(*f);
  }
  auto seventeenth = request(peer, "cdp", ext::Json{{"tabId", 16}});
  // No place is freed during this wait, so the refusal has to come by itself and within 500 ms.
  auto busy = get(seventeenth, 500ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), ext::texts::kBusy);
  // Once one is answered, the next request is sent, with the next id: the busy one took none.
  answer(e, frames[0], FrameJson{{"ok", true}, {"result", 0}});
  // Waiting for this reply comes first: otherwise the next request could overtake the answer and
  // find the sixteen places still taken.
  EXPECT_EQ(*get(waiting[0]), ext::Json(0));
  auto next = request(peer, "cdp", ext::Json{{"tabId", 17}});
  auto f = e.next_not_ping();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["id"], 17);
  // The tabId tells this frame from the refused one, which carried 16.
  EXPECT_EQ((*f)["args"]["tabId"], 17);
  // Answers may come in any order.
  for (int i = 15; i >= 1; --i) answer(e, frames[i], FrameJson{{"ok", true}, {"result", i}});
  // Each result equals the index of its request, so an answer handed to the wrong waiter shows up
  // as a wrong number.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(*get(waiting[i]), ext::Json(i));
}

// Sends three requests at once and answers none, so each ends by its own time limit. Starting them
// together lets one clock show that the limit for tabs.create is the longer one.
TEST_F(BridgeTest, RequestTimeLimitsDependOnTheOperation) {
  // The extension below reads nothing while it waits, so the heartbeat must outlast the test.
  auto t = fast_timings();
  t.ping = 5s;
  t.heartbeat = 15s;
  start(t);
  auto e = authenticated();
  auto peer = *bridge->peer();
  // Both bounds are measured from here: the ordinary requests must be over before 1400 ms, and
  // tabs.create must not end before 1500 ms.
  auto started = std::chrono::steady_clock::now();
  auto short_one = request(peer, "tabs.get", ext::Json{{"tabId", 1}});
  // The name begins with "tabs.create" but must get the ordinary limit, so choosing the limit by
  // prefix would fail this test.
  auto lookalike = request(peer, "tabs.createX", ext::Json::object());
  auto long_one = request(peer, "tabs.create", ext::Json{{"url", "https://a/"}, {"owner", "o"}});
  EXPECT_EQ(get(short_one).error(), ext::texts::kTimedOut);
  EXPECT_EQ(get(lookalike).error(), ext::texts::kTimedOut);
  auto short_took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(short_took, 1400ms);
  EXPECT_EQ(long_one.wait_for(200ms), std::future_status::timeout) << "tabs.create waits longer";
  EXPECT_EQ(get(long_one).error(), ext::texts::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

// A waiter must end because its connection ended, not because its time ran out, and the error
// texts tell the two apart. Afterwards the bridge offers no peer and its status names no browser.
TEST_F(BridgeTest, PeerThatDisconnectsMidRequestEndsItsWaiters) {
  start();
  auto e = authenticated();
  auto peer = *bridge->peer();
  auto waiting = request(peer, "tabs.navigate", ext::Json{{"tabId", 1}, {"url", "https://a/"}});
  // The frame is read before the drop, so the request is already with the extension and not still
  // queued.
  ASSERT_TRUE(e.next_not_ping());
  e.drop();
  auto reply = get(waiting);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ext::texts::kReconnected);
  // The waiter's reply and the withdrawal of the peer need not happen at the same moment, so the
  // second is polled for.
  EXPECT_TRUE(eventually([&] { return !bridge->peer().has_value(); }));
  EXPECT_EQ(bridge->peer().error(), ext::texts::kNotConnected);
  EXPECT_EQ(bridge->current_status()["browser"], "");
}

// The calling side against a queue nobody serves: back-pressure and the waiting rules.
TEST_F(BridgeTest, CallingSideFailsFastOnAFullQueueAndReportsDroppedAnswers) {
  // No bridge is started here. The test holds the receiving end itself, so commands stay in the
  // queue until it takes them out.
  auto [sender, queue] = platform::async::channel<ext::RequestCommand>(ext::kQueueCapacity);
  ext::Peer peer;
  peer.requests = sender;
  peer.timings = fast_timings();
  // Long enough that the time limit does not end a waiter before the case that is meant to end it.
  peer.timings.request = 10s;
  std::vector<std::future<ext::Reply>> waiting;
  for (std::size_t i = 0; i < ext::kQueueCapacity; ++i)
    waiting.push_back(request(peer, "tabs.get", ext::Json::object()));
  // The requests run as separate tasks. Without this wait the extra request below could take a
  // place ahead of one of them and would then not be refused.
  ASSERT_TRUE(eventually([&] { return queue.size() == ext::kQueueCapacity; }));
  auto full = request(peer, "tabs.get", ext::Json::object());
  EXPECT_EQ(get(full, 500ms).error(), ext::texts::kBusyOrGone);
  // A command taken and dropped unanswered: its waiter learns the extension is gone.
  {
    // The command is destroyed at the closing brace without an answer, which is what its waiter
    // notices. Taking it also frees one place in the queue.
    auto taken = queue.try_recv();
    ASSERT_TRUE(taken);
  }
  // Kept outside the lambda because the lambda may run several times and the count must carry
  // over. The tasks race for the queue, so it is not known which waiter loses its command, and the
  // loop looks at each one. A future whose value was taken is no longer valid and is not counted
  // twice.
  std::size_t gone = 0;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].valid() && waiting[i].wait_for(0ms) == std::future_status::ready) {
        EXPECT_EQ(waiting[i].get().error(), ext::texts::kGone);
        ++gone;
      }
    }
    return gone == 1;
  }));
  // Cancellation wins over everything else.
  peer.cancel.cancel();
  // The remaining commands still sit in the queue unanswered, so it is the cancellation that ends
  // these waiters. The one collected above is skipped.
  for (auto& w : waiting)
    if (w.valid()) {
      EXPECT_EQ(get(w).error(), ext::texts::kReconnected);
    }
  // One place in the queue is free now, so without the cancellation this request would be queued
  // and would wait.
  auto after = request(peer, "tabs.get", ext::Json::object());
  EXPECT_EQ(get(after, 200ms).error(), ext::texts::kReconnected);
}

// Feeds the tab list good and bad entries and checks what is left, how it is cleaned up and where
// the list is cut. A reply that is not a list must give an error, not an empty list.
TEST_F(BridgeTest, VisibleTabsKeepOnlyUsablePages) {
  start();
  auto e = authenticated();
  auto peer = *bridge->peer();
  // Too long and with a line break inside, so a single title checks both the cut to 300 characters
  // and the removal of the break.
  std::string long_title(400, 'x');
  long_title[10] = '\n';
  // Of these nine entries, tabs 1 and 6 survive. The others fall out for a scheme that is not web,
  // a user name and password in the address, an overlong address, a negative, fractional or
  // missing tabId, and the host tovira.localhost, which is recognised even with its trailing dot.
  FrameJson tabs = FrameJson::array({
      {{"tabId", 1}, {"url", "https://example.com/a"}, {"title", long_title}, {"active", true}},
      {{"tabId", 2}, {"url", "chrome://settings"}, {"title", "settings"}},
      {{"tabId", 3}, {"url", "https://user:pw@example.com/"}, {"title", "creds"}},
      {{"tabId", 4}, {"url", "https://example.com/" + std::string(2100, 'a')}},
      {{"tabId", -1}, {"url", "https://example.com/"}},
      {{"tabId", 2.5}, {"url", "https://example.com/"}},
      {{"url", "https://example.com/"}},
      {{"tabId", 5}, {"url", "http://tovira.localhost./app"}},
      {{"tabId", 6}, {"url", "HTTP://Example.ORG"}, {"title", 12}},
  });
  // Together with tabs 1 and 6 this makes 72 usable entries, more than the list may hold.
  for (int i = 0; i < 70; ++i)
    tabs.push_back({{"tabId", 100 + i}, {"url", "https://example.net/" + std::to_string(i)}});
  std::promise<ext::Reply> promise;
  auto future = promise.get_future();
  // The task refers to peer and promise on this stack, so both must live until the value is set.
  rt.spawn([&peer, &promise]() -> platform::async::Task<void> { promise.set_value(co_await peer.visible_tabs()); });
  auto frame = e.next_not_ping();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["op"], "tabs.list");
  EXPECT_EQ((*frame)["args"], FrameJson::object());
  answer(e, *frame, FrameJson{{"ok", true}, {"result", tabs}});
  auto listed = get(future);
  ASSERT_TRUE(listed) << listed.error();
  // Tabs 1 and 6 plus the first 62 of the 70 added ones, that is tabIds 100 to 161.
  ASSERT_EQ(listed->size(), 64u);
  EXPECT_EQ((*listed)[0]["title"].get<std::string>().size(), 300u);
  EXPECT_EQ((*listed)[0]["title"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ((*listed)[0]["active"], true);
  // A title that is not text becomes empty, a missing active becomes false, and the address is
  // normalised: scheme and host in lower case, with a slash as its path.
  EXPECT_EQ((*listed)[1].dump(), R"({"tabId":6,"title":"","url":"http://example.org/","active":false})");
  // The order of the extension's list is kept after filtering.
  EXPECT_EQ((*listed)[2]["tabId"], 100);

  // A list that is no array.
  std::promise<ext::Reply> second;
  auto second_future = second.get_future();
  rt.spawn([&peer, &second]() -> platform::async::Task<void> { second.set_value(co_await peer.visible_tabs()); });
  frame = e.next_not_ping();
  ASSERT_TRUE(frame);
  answer(e, *frame, FrameJson{{"ok", true}, {"result", FrameJson::object()}});
  EXPECT_EQ(get(second_future).error(), ext::texts::kNoTabList);
}

// Each block uses a connection of its own and sees it closed by the bridge. The last line connects
// once more to show that the listener outlived them.
TEST_F(BridgeTest, OversizedFramesDeepJsonAndBinaryEndTheConnection) {
  start();
  {
    auto e = authenticated();
    // One byte more than 32 MiB. The wait below is longer because that much data has to be sent
    // first.
    e.send_text(std::string(32u * 1024u * 1024u + 1u, ' '));
    e.wait_closed(10s);
    EXPECT_TRUE(eventually([&] { return !bridge->peer().has_value(); }));
  }
  {
    auto e = authenticated();
    e.send_binary("\x01\x02");
    e.wait_closed();
    EXPECT_TRUE(eventually([&] { return !bridge->peer().has_value(); }));
  }
  {
    // This connection has not authenticated: the test takes the bridge's first message and replies
    // with 200,000 nested arrays. A parser that recurses without a depth limit could run out of
    // stack here, so the expected outcome is an orderly close with code 4007.
    auto e = connect();
    ASSERT_TRUE(e.next());
    e.send_text(std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_EQ(e.wait_closed().code, 4007);
  }
  // Still serving.
  auto ok = authenticated();
}

// Holds 128 idle connections open, half made with connect() and half bare TCP sockets, and then
// expects the extension to authenticate and get a request answered as usual.
TEST_F(BridgeTest, ManyIdleConnectionsDoNotKeepTheExtensionOut) {
  start();
  std::vector<FakeExtension> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect());
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> raw;
  for (int i = 0; i < 64; ++i) {
    raw.emplace_back(ioc);
    // These sockets finish the TCP connection and send no bytes at all, so they stop at an earlier
    // stage than those from connect().
    raw.back().connect({boost::asio::ip::address_v4::loopback(), port});
  }
  auto e = authenticated();
  auto peer = *bridge->peer();
  auto waiting = request(peer, "tabs.get", ext::Json{{"tabId", 1}});
  auto frame = e.next_not_ping();
  ASSERT_TRUE(frame);
  answer(e, *frame, FrameJson{{"ok", true}, {"result", 1}});
  EXPECT_EQ(*get(waiting), ext::Json(1));
  // The bridge itself ends the connections that never authenticated, while the authenticated one
  // above has already done its work.
  for (auto& i : idle) EXPECT_EQ(i.wait_closed(3s).code, 4007);
}

}  // namespace
}  // namespace tovira::testing

namespace tovira::testing {
namespace {

// Idle local connections beyond the cap never lock the extension out: each newcomer pushes
// out the oldest connection that has not proven itself, while a proven one stays.
TEST_F(BridgeTest, IdleConnectionsBeyondTheCapNeverLockTheExtensionOut) {
  auto t = fast_timings();
  t.handshake = 10s;  // as long as the real one: the idle ones would hold their places
  t.first_message = 10s;
  // The stand-in extension answers pings only while it reads: on a loaded machine opening
  // the idle connections outlasts a short heartbeat, which would end it for that alone.
  t.ping = 10s;
  t.heartbeat = 30s;
  start(t);
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> idle;
  // The pause gives the bridge time to accept the new sockets, since connect() can return before
  // the listener has taken them.
  auto open_idle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      idle.emplace_back(ioc);
      idle.back().connect({boost::asio::ip::address_v4::loopback(), port});
    }
    std::this_thread::sleep_for(100ms);
  };
  // With 44 more than the cap, the places are already taken when the extension arrives.
  open_idle(static_cast<int>(t.max_connections) + 44);
  auto started = std::chrono::steady_clock::now();
  auto e = authenticated();
  // Well under the 10 s handshake limit, so the extension cannot have got in by waiting for idle
  // connections to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // More idle ones after it: the proven extension keeps its place and keeps working.
  open_idle(static_cast<int>(t.max_connections) + 44);
  // Checked before use so that a failure prints the reason why there is no peer.
  auto proven = bridge->peer();
  ASSERT_TRUE(proven) << "the proven extension was pushed out: " << proven.error();
  auto peer = *bridge->peer();
  auto waiting = request(peer, "tabs.get", ext::Json{{"tabId", 1}});
  auto frame = e.next_not_ping();
  ASSERT_TRUE(frame);
  answer(e, *frame, FrameJson{{"ok", true}, {"result", 1}});
  EXPECT_EQ(*get(waiting), ext::Json(1));
}

}  // namespace
}  // namespace tovira::testing
