// The accessibility side's pure parts: text cleaning, records, the worker request, the
// element snapshots and the bus address check.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "desktop/computer/atspi/dbus.hpp"
#include "desktop/computer/atspi/element_snapshots.hpp"
#include "desktop/computer/atspi/elements.hpp"
#include "desktop/computer/atspi/scope.hpp"
#include "desktop/computer/atspi/texts.hpp"
#include "desktop/computer/atspi/worker.hpp"

namespace acc = tovira_desktop::computer::accessibility;
namespace snaps = tovira_desktop::computer::element_snapshots;
namespace texts = acc::texts;
using acc::Json;

// The second field, n, counts characters that survive cleaning, not bytes: with n = 2, "a\tb"
// loses the tab and still yields "ab", and the four-character title yields its first two
// characters, six bytes of UTF-8. The two functions differ on tab and newline: printable_prefix
// drops both, clipped keeps them. Both drop the carriage return, DEL and U+0085.
TEST(AccessibilityText, CleaningKeepsWhatEachSideKeeps) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string prefix;
    std::string clip;
  } cases[] = {
      {"a\tb", 2, "ab", "a\tb"},
      {"a\r\nb", 10, "ab", "a\nb"},
      {"x\x7f"
       "y",
       10, "xy", "xy"},
      {"\xc2\x85z", 10, "z", "z"},  // U+0085 is a control character
      {"中文标题", 2, "中文", "中文标题"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acc::printable_prefix(c.in, c.n), c.prefix) << c.in;
    EXPECT_EQ(acc::clipped(c.in), c.clip) << c.in;
  }
  EXPECT_EQ(acc::clipped(std::string(600, 'a')).size(), 512u);
  // The 512 limit applies to what is kept, so the 600 dropped carriage returns use none of it.
  // Cutting the input to 512 first would lose the "b" at position 600.
  EXPECT_EQ(acc::clipped(std::string(600, '\r') + "b"), "b");
}

// Turns a character index into a byte offset in UTF-8. In "a中b" the middle character takes three
// bytes, so index 2 is byte 1 + 3 = 4. Index 3, the end of the text, is still valid and gives 5;
// index 4 and negative indexes give no offset.
TEST(AccessibilityText, CharOffsetsCountCharacters) {
  EXPECT_EQ(acc::elements::char_offset("a中b", 0), 0u);
  EXPECT_EQ(acc::elements::char_offset("a中b", 2), 4u);
  EXPECT_EQ(acc::elements::char_offset("a中b", 3), 5u);
  EXPECT_FALSE(acc::elements::char_offset("a中b", 4));
  EXPECT_FALSE(acc::elements::char_offset("a中b", -1));
}

TEST(AccessibilityBus, OnlyLocalSocketsAreJoined) {
  EXPECT_EQ(acc::dbus::unix_only("unix:path=/tmp/x,guid=00"), true);
  EXPECT_EQ(acc::dbus::unix_only("unix:abstract=/tmp/x"), true);
  EXPECT_EQ(acc::dbus::unix_only("tcp:host=127.0.0.1,port=1"), false);
  // A D-Bus address may list alternatives separated by semicolons. One remote entry is enough to
  // turn down the whole list, even when a local one comes first.
  EXPECT_EQ(acc::dbus::unix_only("unix:path=/a;tcp:host=127.0.0.1,port=1"), false);
  EXPECT_FALSE(acc::dbus::unix_only("nonsense"));
  EXPECT_EQ(acc::join("tcp:host=127.0.0.1,port=1").error().text(), texts::kRemoteBus);
  EXPECT_EQ(acc::join("nonce-tcp:host=127.0.0.1,port=1").error().text(), texts::kRemoteBus);
  // A local address that cannot be reached has its own text, so callers can tell a missing bus
  // from a remote one.
  EXPECT_EQ(acc::join("unix:path=/nonexistent/bus").error().text(), texts::kNoBus);
}

// A bus that takes the connection and never speaks: joining it costs the call limit.
TEST(AccessibilityBus, ASilentBusIsGivenUpOnTime) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/tovira-silent-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string path = std::string(dir) + "/bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept is never called. The kernel completes the client's connect through the listen backlog,
  // so join gets past connecting and then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto began = std::chrono::steady_clock::now();
  auto joined = acc::join("unix:path=" + path);
  auto spent = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(joined.error().text(), texts::kNoBus);
  // The bound covers the whole of join, from connecting to giving up, not one call inside it.
  EXPECT_LT(spent, std::chrono::milliseconds(600));
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(AccessibilityRecords, BindingsTravelUnchanged) {
  acc::Binding b;
  b.bus_id = "0123456789abcdef0123456789abcdef";
  b.root = {":1.5", "/org/a11y/atspi/accessible/1"};
  b.target = {"Title", {1, -2, 300, 400}};
  b.descriptor.node = {":1.5", "/x/2"};
  b.descriptor.fingerprint = {62, {5, 6, 7, 8}, acc::elements::digest("n"), acc::elements::digest("")};
  b.descriptor.baseline = acc::elements::digest("old");
  // The binding goes through text and back, as it would between processes. Comparing the JSON of
  // both sides checks the fields without needing an equality operator on Binding.
  Json j = acc::to_json(b);
  auto back = acc::binding_from(Json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(acc::to_json(*back), j);
  // An unset click is written as an explicit null, yet a record with no click key is read as well.
  // bus_id has no such leniency: without it the record is refused.
  EXPECT_EQ(j["descriptor"]["click"], nullptr);
  Json no_click = j;
  no_click["descriptor"].erase("click");
  EXPECT_TRUE(acc::binding_from(no_click));
  Json missing = j;
  missing.erase("bus_id");
  EXPECT_FALSE(acc::binding_from(missing));
  // A target is read either as an array in field order or as an object, and unknown keys in the
  // object are ignored.
  EXPECT_TRUE(acc::target_from(Json::parse(R"(["t",[1,2,3,4]])")));
  EXPECT_TRUE(acc::target_from(Json::parse(R"({"title":"t","frame":[1,2,3,4],"other":1})")));
}

TEST(AccessibilityRequest, ReadLimitsAndShapes) {
  // The extra text is spliced in right after window_id, so each non-empty fragment has to begin
  // with its own comma.
  auto read = [](const std::string& extra) {
    return acc::read_request(R"({"Read":{"pid":5,"window_id":7)" + extra + "}}");
  };
  // These sit on the edges of the accepted ranges, and the list below steps just outside them:
  // max_elements 1 to 250, max_depth up to 30, timeout_ms 100 to 4000. Unlike a stored target, a
  // request with an unknown key is refused.
  for (std::string ok : {"", R"(,"max_elements":1)", R"(,"max_elements":250)", R"(,"max_depth":30)",
                         R"(,"timeout_ms":100)", R"(,"timeout_ms":4000)", R"(,"query":null)"})
    EXPECT_TRUE(read(ok)) << ok;
  for (std::string bad :
       {R"(,"max_elements":0)", R"(,"max_elements":251)", R"(,"max_depth":0)", R"(,"max_depth":31)",
        R"(,"timeout_ms":99)", R"(,"timeout_ms":4001)", R"(,"include_accessibility_tree":false)", R"(,"extra":1)"})
    EXPECT_EQ(read(bad).error().text(), texts::kBadRead) << bad;
  // The query limit is 200 characters, not bytes: this one is 600 bytes long and passes, while 201
  // ASCII letters fail.
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "字";
  EXPECT_TRUE(read(R"(,"query":")" + chinese + "\""));
  EXPECT_EQ(read(R"(,"query":")" + std::string(201, 'a') + "\"").error().text(), texts::kBadRead);
  // In turn: a bare string, a wrongly cased name, text after the object, and two requests in one
  // object.
  for (std::string bad : {R"("Read")", R"({"read":{"pid":5,"window_id":7}})", R"({"Read":{"pid":5,"window_id":7}} x)",
                          R"({"Read":{"pid":5,"window_id":7},"Apply":{}})"})
    EXPECT_EQ(acc::read_request(bad).error().text(), texts::kBadRead) << bad;
  EXPECT_EQ(acc::read_request(R"({"TypeText":{"target":{"pid":5,"window_id":7},"text":""}})").error().text(),
            texts::kBadText);
  // The raw string leaves \t for the JSON parser, which decodes it to a real tab. Tab is allowed
  // in typed text, carriage return is not. The fields may also come as an array in order.
  EXPECT_TRUE(acc::read_request(R"({"TypeText":[{"pid":5,"window_id":7},"hi\tthere"]})"));
  EXPECT_EQ(acc::read_request(R"({"TypeText":[{"pid":5,"window_id":7},"a\rb"]})").error().text(), texts::kBadText);
  EXPECT_EQ(
      acc::read_request(R"({"TypeText":[{"pid":5,"window_id":7},")" + std::string(10000, 'a') + "\"]}").error().text(),
      texts::kBadText);
  EXPECT_TRUE(acc::read_request(R"({"TypeText":[{"pid":5,"window_id":7},")" + std::string(4096, 'a') + "\"]}"));
  EXPECT_EQ(acc::read_request(R"({"Apply":{"pid":5,"window_id":7,"binding":{},"operation":"Click"}})").error().text(),
            texts::kBadRead);
  EXPECT_EQ(acc::read_request(R"({"Apply":{"pid":5,"window_id":7,"binding":{},"operation":"Press"}})").error().text(),
            texts::kBadRead);
}

TEST(AccessibilityRequest, HostSideLimitsAndReplies) {
  acc::WindowQuery q;
  q.pid = 5;
  q.window_id = 7;
  auto exchange = acc::prepare(acc::read_of(q));
  ASSERT_TRUE(exchange);
  // The host's limit has to outlast the timeout_ms of 1500 sent in the request; 3700 ms leaves the
  // worker 2200 ms beyond it.
  EXPECT_EQ(exchange->limit, std::chrono::milliseconds(3700));
  // An exact string match, so a changed default or a different key order fails here too.
  EXPECT_EQ(exchange->input,
            R"({"Read":{"pid":5,"window_id":7,"query":null,"max_elements":120,"max_depth":15,"timeout_ms":1500,)"
            R"("include_screenshot":false,"include_accessibility_tree":true,"max_dimension":1280}})");
  EXPECT_EQ(acc::prepare(acc::type_text_of({5, 7}, "x"))->limit, std::chrono::seconds(7));
  // The same reply is too little for a read, which also needs bindings, but enough for an action.
  EXPECT_EQ(acc::read_reply(R"({"state":{}})").error().text(), texts::kBadReply);
  EXPECT_TRUE(acc::action_reply(R"({"state":{}})"));
  EXPECT_TRUE(acc::read_reply(R"({"state":{},"bindings":[]})"));
}

namespace {

// Time stands still until a test adds to now. The snapshots read it through a lambda that captures
// the clock by reference, so ages are exact and no test sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

// Each pair is an element index and whether the element is editable: {2, false} can only be
// clicked, {4, true} can only have its value set. The binding {"b": index} shows later which
// element a token led to.
acc::Snapshot sample(std::initializer_list<std::pair<uint64_t, bool>> bound) {
  acc::Snapshot s;
  s.state = Json{{"pid", 5}, {"elements", Json::array()}};
  for (uint64_t i = 1; i <= 5; ++i) s.state["elements"].push_back(Json{{"element_index", i}});
  s.state["elements"].push_back(Json{{"element_index", 3.0}});
  for (auto [index, edit] : bound) s.bindings.push_back(acc::Bound{index, !edit, edit, Json{{"b", index}}});
  return s;
}

}  // namespace

TEST(ElementSnapshots, TokensWorkOnceInTheirSessionAndWindow) {
  FakeClock clock;
  int counter = 0;
  snaps::Snapshots s([&] { return clock.now; },
                     [&](std::size_t n) -> std::optional<std::string> { return std::string(n, char(++counter)); });
  // A plain read keeps nothing.
  auto plain = s.remember("", 5, 7, sample({{2, false}}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("snapshot_id"));
  EXPECT_EQ(s.size(), 0u);

  auto state = s.remember("s1", 5, 7, sample({{2, false}, {4, true}}));
  ASSERT_TRUE(state);
  std::string id = (*state)["snapshot_id"];
  // The fake source returns n copies of a byte that grows by one per call, so ids never repeat
  // within a test. The first id is sixteen bytes of 0x01 in hex, which also shows that the plain
  // read above drew no id.
  EXPECT_EQ(id, "01010101010101010101010101010101");
  EXPECT_EQ((*state)["elements"][1]["element_token"], id + ":2");
  EXPECT_EQ((*state)["elements"][1]["can_click"], true);
  EXPECT_EQ((*state)["elements"][3]["can_set_value"], true);
  EXPECT_FALSE((*state)["elements"][5].contains("element_token"));  // 3.0 is no index

  auto take = [&](const std::string& session, const std::string& token, snaps::ElementOperation op,
                  uint32_t window = 7) {
    return s.take(session, snaps::ElementTarget{token, 5, window}, op);
  };
  // Neither a wrong session nor a wrong window uses the snapshot up: the right caller still
  // succeeds just below.
  EXPECT_EQ(take("s2", id + ":2", snaps::Click{}).error().text(), texts::kStaleToken);
  EXPECT_EQ(take("s1", id + ":2", snaps::Click{}, 8).error().text(), texts::kStaleToken);
  auto command = take("s1", id + ":+2", snaps::Click{});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->binding, (Json{{"b", 2}}));
  EXPECT_EQ(acc::to_json(*command).dump(), R"({"pid":5,"window_id":7,"binding":{"b":2},"operation":"Click"})");
  // Used once: the whole snapshot is gone.
  EXPECT_EQ(take("s1", id + ":4", snaps::SetValue{"x"}).error().text(), texts::kStaleToken);

  for (std::string bad : {":-1", ":", ":2:", "", ": 2"}) {
    // Each malformed token gets a fresh snapshot, so the refusal comes from the token's form and
    // not from an earlier use.
    auto again = s.remember("s1", 5, 7, sample({{2, false}}));
    std::string fresh = (*again)["snapshot_id"];
    std::string token = bad.empty() ? fresh : fresh + bad;
    EXPECT_EQ(take("s1", token, snaps::Click{}).error().text(), texts::kStaleToken) << bad;
  }
  // Here the token itself is good, so the error is kUnsupported and not kStaleToken: element 4 was
  // bound for setting a value, which covers neither a click nor inserting text.
  auto edit = s.remember("s1", 5, 7, sample({{4, true}}));
  EXPECT_EQ(take("s1", std::string((*edit)["snapshot_id"]) + ":4", snaps::Click{}).error().text(), texts::kUnsupported);
  auto typed = s.remember("s1", 5, 7, sample({{4, true}}));
  EXPECT_EQ(take("s1", std::string((*typed)["snapshot_id"]) + ":4", snaps::InsertText{"x"}).error().text(),
            texts::kUnsupported);
}

TEST(ElementSnapshots, AgeAndCountBoundTheMemory) {
  FakeClock clock;
  int counter = 0;
  snaps::Snapshots s([&] { return clock.now; },
                     [&](std::size_t n) -> std::optional<std::string> { return std::string(n, char(++counter)); });
  auto first = s.remember("s1", 5, 7, sample({{1, false}}));
  std::string id = (*first)["snapshot_id"];
  // The age limit excludes its end: a token works at 119 seconds and is stale at exactly 120.
  clock.now += std::chrono::seconds(119);
  EXPECT_TRUE(s.take("s1", {id + ":1", 5, 7}, snaps::Click{}));
  auto second = s.remember("s1", 5, 7, sample({{1, false}}));
  clock.now += std::chrono::seconds(120);
  EXPECT_EQ(s.take("s1", {std::string((*second)["snapshot_id"]) + ":1", 5, 7}, snaps::Click{}).error().text(),
            texts::kStaleToken);
  std::vector<std::string> ids;
  // Thirteen sessions against room for twelve. The clock does not move in the loop, so s0 is
  // dropped for being the first in, not for its age.
  for (int i = 0; i < 13; ++i)
    ids.push_back((*s.remember("s" + std::to_string(i), 5, 7, sample({{1, false}})))["snapshot_id"]);
  EXPECT_EQ(s.size(), 12u);
  EXPECT_FALSE(s.take("s0", {ids[0] + ":1", 5, 7}, snaps::Click{}));
  EXPECT_TRUE(s.take("s12", {ids[12] + ":1", 5, 7}, snaps::Click{}));
  // A read that binds nothing still retires the session's older tokens.
  ASSERT_TRUE(s.remember("s11", 5, 7, sample({})));
  EXPECT_FALSE(s.take("s11", {ids[11] + ":1", 5, 7}, snaps::Click{}));
  // When the id source fails, remember reports an error instead of returning a state without
  // tokens.
  snaps::Snapshots broken([&] { return clock.now; }, [](std::size_t) { return std::optional<std::string>(); });
  EXPECT_EQ(broken.remember("s1", 5, 7, sample({{1, false}})).error().text(), texts::kNoSnapshotId);
}
