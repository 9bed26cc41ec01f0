// Every caller of the picture decoder, each through its own path (view_image in a turn,
// view_image for a model that takes no images and its vision model, the computer and the
// browser captures in turns, pictures received in WeChat and WeCom chats), given every
// picture built to exhaust a decoder: the caller reports the bound that stopped it, or the
// first frame's preview, in seconds, while the process running them grows by next to
// nothing and stays under a memory limit; sessions go on working afterwards; and an
// interrupt ends a decode within a second, its work with it. A picture attached to a turn
// is handed on as it came, to the model or to the vision model that describes it, under
// the same bounds: the server reads none of its pixels.
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "agent_server/agent_tools/texts.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/channels/wechat/media/receive.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "agent_server/computer/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/process/process.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"
#include "tests/agent_server/browser/host.hpp"
#include "tests/agent_server/computer/host.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/picture_bombs.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/rerun.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/process_group.hpp"

namespace {

namespace json = tovira::platform::json;
namespace texts = tovira_app_server::agent_tools::texts;
namespace tt = tovira::testing;
using Json = json::Json;
using runtime_test::chat_answer;
using tovira::platform::async::CancellationToken;
using tovira::testing::Reply;
using tovira::testing::ScriptedReply;

constexpr const char* kFresh = "TOVIRA_TEST_PICTURES_FRESH";
// What a turn's attached picture reports when the model it was meant for got it unchanged.
constexpr const char* kSentAsItCame = "sent as it came";

// The width and height of a JPEG, as "预览 W×H" the way a preview's note ends.
std::string preview_size(std::string_view jpeg) {
  jpeg_decompress_struct d;
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  std::string out = "预览 " + std::to_string(d.image_width) + "×" + std::to_string(d.image_height);
  jpeg_destroy_decompress(&d);
  return out;
}

// When a caller is to be interrupted: `after` past the start of its decode.
struct Interrupt {
  std::chrono::milliseconds after{-1};
  std::chrono::steady_clock::time_point at{};  // set by the caller when it interrupts
  bool wanted() const { return after.count() >= 0; }
};

struct Caller {
  const char* name;
  // What the caller reported for the picture: the tool result the model read, the chat's
  // preview (as its size) or its failure text.
  std::function<std::string(const std::string& bytes, Interrupt& interrupt)> run;
  // Whether the caller decodes the picture; one that does not hands it on unchanged.
  bool decodes = true;
};

class PictureCallers : public ::testing::Test {
 protected:
  void SetUp() override {
    tovira_app_server::runtime::Runtime with =
        std::move(t.runtime()).builder().with_computer(computer).with_browser(browser);
    t.runtime() = with;
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    Json on = call("plugin/toggle", {{"uuid", tovira_app_server::computer::texts::kPluginUuid}, {"enabled", true}});
    ASSERT_EQ(on["result"]["ok"], true) << on.dump();
    Json eye_provider = call("provider/create", {{"name", "eye"},
                                                 {"type", "openai-compatible"},
                                                 {"baseUrl", eye.base_url() + "/v1"},
                                                 {"apiProtocol", "chat-completions"},
                                                 {"apiKey", "sk-eye"}});
    ASSERT_TRUE(eye_provider.contains("result")) << eye_provider.dump();
    t.runtime().desktop_services().set_desktop_roles(
        Json{{"vision", {{"providerId", eye_provider["result"]["id"]}, {"model", "eye-model"}}}});
    media.route("GET", "/c2c/download", [this](const auto&) { return Reply::text(200, served, "image/gif"); });
    media.route("GET", "/file", [this](const auto&) { return Reply::text(200, served, "image/gif"); });
    tovira::platform::http::ClientOptions options;
    options.extra_ca_file = tt::LoopbackHttpServer::ca_file();
    options.pinned = {{"cdn.wxmedia.test", media.port(), {"127.0.0.1"}}};
    client = *tovira::platform::http::shared_client(options);
    // The group watcher of spawned programs is a child of this process too: it starts with
    // the first program, here, so that every child after it is a decoder.
    auto ran = t.executor_.block_on(tovira::platform::process::run({.program = "/bin/true"}));
    ASSERT_TRUE(ran);
    before = tovira::testing::child_processes();
  }
  // The decoding processes still there.
  std::size_t decoders_left() {
    std::size_t n = 0;
    for (pid_t pid : tovira::testing::child_processes()) n += !before.contains(pid);
    return n;
  }
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  Json call(const std::string& method, const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}})));
    return d.response ? *d.response : Json();
  }

  // A session of its own, on a model server of its own, whose model calls `tool` once.
  std::string tool_turn(const std::string& tool, const std::string& args, const Json& extra, Interrupt& interrupt,
                        const std::function<void(const std::string& session)>& before = {}) {
    // One model server a turn, dropped with the next: each holds threads of its own.
    servers.clear();
    auto& model = *servers.emplace_back(std::make_unique<tt::ScriptedModelServer>());
    model.push(ScriptedReply::sse(tt::tool_stream(tool, args)));
    model.push(ScriptedReply::sse(chat_answer("done")));
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", model.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "bypass"},
        {"workdir", work.path().string()}};
    params.update(extra);
    std::string session = call("session/start", params)["result"]["sessionId"];
    if (before) before(session);
    std::size_t done = t.count("turn/completed"), asked = t.count("approval/request");
    EXPECT_TRUE(t.turn_start(session, "r" + std::to_string(++turns), "look at it").contains("result"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::optional<std::chrono::steady_clock::time_point> called;
    while (t.count("turn/completed") == done && std::chrono::steady_clock::now() < until) {
      for (std::size_t n = t.count("approval/request"); asked < n; ++asked) answer(asked);
      if (!called && tool_started(session)) called = std::chrono::steady_clock::now();
      if (interrupt.wanted() && called && interrupt.at == std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() >= *called + interrupt.after) {
        interrupt.at = std::chrono::steady_clock::now();
        t.send(R"({"jsonrpc":"2.0","id":9,"method":"turn/interrupt","params":{"sessionId":")" + session + R"("}})");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(t.count("turn/completed"), done) << tool << " did not end";
    std::string result;
    for (const auto& e : t.events())
      if (e.value("method", "") == "item/completed" && e["params"]["item"].value("kind", "") == "toolCall" &&
          e["params"].value("sessionId", "") == session)
        result = e["params"]["item"].value("toolResult", "");
    return result;
  }
  // A session of its own whose one turn carries the picture, for a model that reads it or
  // for one that does not, whose vision model then describes it: kSentAsItCame when that
  // model got the picture's bytes unchanged, else the refusal of the turn or what went amiss.
  std::string attached(const std::string& bytes, bool direct) {
    servers.clear();
    auto& model = *servers.emplace_back(std::make_unique<tt::ScriptedModelServer>());
    model.push(ScriptedReply::sse(chat_answer("done")));
    std::size_t described = eye.call_count();
    if (!direct) eye.push(ScriptedReply::sse(chat_answer("A flat picture.")));
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", model.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "bypass"},
        {"workdir", work.path().string()},
        {"modelSeesImages", direct}};
    std::string session = call("session/start", params)["result"]["sessionId"];
    std::string data = tovira::platform::base64::encode(bytes);
    std::size_t done = t.count("turn/completed");
    Json started = t.send(json::dump(Json{{"jsonrpc", "2.0"},
                                          {"id", 7},
                                          {"method", "turn/start"},
                                          {"params",
                                           {{"sessionId", session},
                                            {"requestId", "r" + std::to_string(++turns)},
                                            {"text", "look at it"},
                                            {"images", Json::array({data})}}}}));
    if (started.contains("error")) return started["error"].value("message", "");
    EXPECT_TRUE(t.wait_for("turn/completed", done + 1, 90)) << "the turn did not end";
    auto calls = direct ? model.calls() : eye.calls();
    for (std::size_t i = direct ? 0 : described; i < calls.size(); ++i)
      if (calls[i].request.body.find(data) != std::string::npos) return kSentAsItCame;
    return "the picture did not reach the model";
  }
  bool tool_started(const std::string& session) {
    for (const auto& e : t.events())
      if (e.value("method", "") == "item/started" && e["params"]["item"].value("kind", "") == "toolCall" &&
          e["params"].value("sessionId", "") == session)
        return true;
    return false;
  }
  void answer(std::size_t n) {
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == "approval/request" && seen++ == n)
        t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
            json::dump(Json{{"jsonrpc", "2.0"}, {"id", e["id"]}, {"result", {{"approved", true}}}})));
  }

  // Runs a chat's reception on the runtime while `interrupt` cancels its worker's token, once
  // the picture is being decoded: a decoding process is there, or ten seconds went by, which
  // the download and the start of an in-process decode take at most.
  template <typename Receive>
  void receive_with(Interrupt& interrupt, CancellationToken cancel, Receive receive) {
    std::jthread stopper([&] {
      if (!interrupt.wanted()) return;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (decoders_left() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(interrupt.after);
      interrupt.at = std::chrono::steady_clock::now();
      cancel.cancel();
    });
    receive();
  }

  std::vector<Caller> callers() {
    return {
        {"view_image",
         [this](const std::string& bytes, Interrupt& interrupt) {
           tt::write(work.path() / "picture.bin", bytes);
           return tool_turn("view_image", R"({"path":"picture.bin"})", Json::object(), interrupt);
         }},
        {"view_image with a vision model",
         [this](const std::string& bytes, Interrupt& interrupt) {
           tt::write(work.path() / "picture.bin", bytes);
           eye.push(ScriptedReply::sse(chat_answer("A flat picture.")));
           return tool_turn("view_image", R"({"path":"picture.bin"})", Json{{"modelSeesImages", false}}, interrupt);
         }},
        {"computer capture",
         [this](const std::string& bytes, Interrupt& interrupt) {
           computer->picture = bytes;
           return tool_turn("computer_get_window_state", R"({"pid":4,"window_id":9,"include_screenshot":true})",
                            Json::object(), interrupt);
         }},
        {"browser screenshot",
         [this](const std::string& bytes, Interrupt& interrupt) {
           browser->picture = bytes;
           return tool_turn("browser_screenshot", "{}", Json::object(), interrupt, [this](const std::string& s) {
             std::lock_guard lock(browser->mutex);
             browser->pages[s] = "https://example.com/";
           });
         }},
        {"WeChat picture", [this](const std::string& bytes, Interrupt& interrupt) { return wechat(bytes, interrupt); }},
        {"WeCom picture", [this](const std::string& bytes, Interrupt& interrupt) { return wecom(bytes, interrupt); }},
        {"picture attached to a turn", [this](const std::string& bytes, Interrupt&) { return attached(bytes, true); },
         false},
        {"picture attached to a turn, described by the vision model",
         [this](const std::string& bytes, Interrupt&) { return attached(bytes, false); }, false},
    };
  }

  std::string wechat(const std::string& bytes, Interrupt& interrupt) {
    namespace wechat = tovira_app_server::channels::wechat::media;
    served = bytes;
    CancellationToken cancel;
    std::string text;
    tovira_app_server::channels::InboundMedia got;
    wechat::Receiving with{&t.executor_, client.get(),
                           "https://cdn.wxmedia.test:" + std::to_string(media.port()) + "/c2c", "wxmedia.test", cancel};
    auto item =
        *wechat::MediaItem::parse(Json{{"type", 2}, {"image_item", {{"media", {{"encrypt_query_param", "p"}}}}}}, 2);
    receive_with(interrupt, cancel, [&] { got = t.executor_.block_on(wechat::receive({item}, text, with)); });
    return got.images.empty() ? text : preview_size(*tovira::platform::base64::decode(got.images[0]));
  }

  std::string wecom(const std::string& bytes, Interrupt& interrupt) {
    namespace wecom = tovira_app_server::channels::wecom::media;
    served = bytes;
    CancellationToken cancel;
    tovira_app_server::channels::InboundMedia got;
    tovira::platform::Result<tovira_app_server::channels::wecom::media::Received> done = std::unexpected(std::string());
    wecom::Media m{*tovira::platform::url::parse(media.url("/file")), std::nullopt, true};
    receive_with(interrupt, cancel,
                 [&] { done = t.executor_.block_on(wecom::receive(m, client, t.executor_, cancel, got)); });
    if (!done) return done.error().message;
    return got.images.empty() ? std::string() : preview_size(*tovira::platform::base64::decode(got.images[0]));
  }

  runtime_test::Harness t;
  std::shared_ptr<computer_test::Host> computer = std::make_shared<computer_test::Host>();
  std::shared_ptr<browser_test::Host> browser = std::make_shared<browser_test::Host>();
  tt::ScriptedModelServer eye;
  std::vector<std::unique_ptr<tt::ScriptedModelServer>> servers;
  tovira::platform::fs::TempDir work = *tovira::platform::fs::TempDir::create("tovira-pictures");
  tt::LoopbackHttpServer media{tt::LoopbackHttpServer::Options{.tls = true}};
  std::shared_ptr<tovira::platform::http::Client> client;
  std::string served;
  int turns = 0;
  std::set<pid_t> before;
};

struct Bomb {
  const char* name;
  std::string bytes;
  std::string reported;  // what every caller's report holds: the preview's size or the error
};

std::vector<Bomb> bombs() {
  const std::string scans = tovira::platform::text::fill(texts::kImageCannotOpen, {"JPEG", texts::kImageTooManyScans});
  return {
      {"GIF of 300 frames of 4096×2048", tt::flat_gif(4096, 2048, 4096, 2048, 300), "预览 1568×784"},
      {"GIF of 40 frames of 8192×2929", tt::flat_gif(8192, 2929, 8192, 2929, 40), "预览 1568×561"},
      {"GIF of a 64×64 canvas with one frame of 65535×32767", tt::flat_gif(64, 64, 65535, 32767, 1),
       texts::kImageTooManyPixels},
      {"progressive JPEG of 1,000 scans", tt::repeated_scan_jpeg(4096, 2048, 1000), scans},
      {"progressive JPEG of 10,000 scans", tt::repeated_scan_jpeg(4096, 2048, 10000), scans},
      {"PNG claiming 20000×20000", tt::claimed_png(20000, 20000), texts::kImageTooManyPixels},
      {"WebP claiming 16383×16383", tt::claimed_webp(16383, 16383), texts::kImageTooManyPixels},
      {"plain PNG", tt::plain_png(640, 480), "预览 640×480"},
      {"plain JPEG", tt::plain_jpeg(2000, 1000), "预览 1568×784"},
      {"plain WebP", tt::plain_webp(300, 200), "预览 300×200"},
  };
}

// The process the decoder ran in limited as a server under a memory limit is: a picture
// decoded here would have to fit in what is left, and whatever failed for want of it would
// fail here. A sanitizer's allocator maps its own reserves as it goes, so that build is
// measured by what it holds instead.
void limit_memory() {
#if !defined(__SANITIZE_ADDRESS__)
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  rlim_t most = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{2} << 30);
  rlimit limit{most, most};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
#endif
}

TEST_F(PictureCallers, EveryCallerBoundsEveryPictureAndTheServerGoesOn) {
  if (!std::getenv(kFresh)) {
    tt::Rerun run("PictureCallers.EveryCallerBoundsEveryPictureAndTheServerGoesOn", {{kFresh, "1"}});
    pid_t pid = run.spawn();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  limit_memory();
  for (const auto& bomb : bombs()) {
    for (const auto& caller : callers()) {
      SCOPED_TRACE(std::string(caller.name) + ", " + bomb.name);
      Interrupt none;
      std::string reported;
      auto started = std::chrono::steady_clock::now();
      long grown = tt::peak_anonymous_growth_kib([&] { reported = caller.run(bomb.bytes, none); });
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_NE(reported.find(caller.decodes ? bomb.reported : kSentAsItCame), std::string::npos) << reported;
      EXPECT_LT(seconds, 20.0);
      EXPECT_LT(grown, 96 * 1024) << "KiB";
      EXPECT_EQ(decoders_left(), 0);
    }
  }
  // The server goes on: another session's turn, and a picture seen as before.
  std::string session = t.start_session();
  t.models.push(ScriptedReply::sse(chat_answer("still here")));
  std::size_t done = t.count("turn/completed");
  ASSERT_TRUE(t.turn_start(session, "after", "hello").contains("result"));
  EXPECT_TRUE(t.wait_for("turn/completed", done + 1, 30));
  EXPECT_EQ(t.models.calls().size(), 1u);
  Interrupt none;
  EXPECT_NE(callers()[0].run(tt::plain_png(64, 48), none).find("PNG，原图 64×48，预览 64×48"), std::string::npos);
}

// Each caller given a picture whose decode takes seconds, interrupted while it decodes: the
// call ends within a second, no decoding process is left, and nothing here goes on working.
TEST_F(PictureCallers, AnInterruptEndsTheDecodeOfEveryCaller) {
  const std::string slow = tt::repeated_scan_jpeg(8192, 2929, 10000);
  for (const auto& caller : callers()) {
    if (!caller.decodes) continue;
    SCOPED_TRACE(caller.name);
    Interrupt interrupt{std::chrono::milliseconds(300)};
    caller.run(slow, interrupt);
    ASSERT_NE(interrupt.at, std::chrono::steady_clock::time_point{});
    double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupt.at).count();
    EXPECT_LT(ended, 1.0);
    for (int i = 0; i < 100 && decoders_left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(decoders_left(), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupt.at).count(), 1.0);
    double cpu = tt::cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(tt::cpu_seconds() - cpu, 0.3);
  }
}

}  // namespace
