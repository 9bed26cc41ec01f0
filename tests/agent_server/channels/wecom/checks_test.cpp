// Checks of the WeCom transport's pieces: frames, message callbacks, the bot record, stream
// frames, attachment addresses and keys, decryption and file names.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "agent_server/channels/wecom/held.hpp"
#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "platform/base64/base64.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace channel_test {
namespace {

namespace wecom = tovira_app_server::channels::wecom;
namespace wtexts = tovira_app_server::channels::wecom::texts;
namespace url = tovira::platform::url;

// Each unreadable row breaks one rule. The headers must carry a string req_id, cmd must be a
// string when present, errcode must be an integer that fits an int, and a key may not appear
// twice. 4294967296 is 2^32, which a plain cut to 32 bits would turn into 0, the value a frame
// without an errcode has. Unknown keys such as "extra" are tolerated, and an absent cmd reads as
// "".
TEST(WecomFrame, ReadsTheEnvelopeAndRefusesWhatIsNoFrame) {
  struct Case {
    std::string payload;
    bool readable;
    std::string cmd;
    int errcode;
  };
  std::vector<Case> cases = {
      {R"({"cmd":"ping","headers":{"req_id":"p-1"}})", true, "ping", 0},
      {R"({"headers":{"req_id":"a"},"errcode":40000,"errmsg":"no"})", true, "", 40000},
      {R"({"headers":{"req_id":"a"},"extra":{"x":1}})", true, "", 0},
      {R"({"cmd":"aibot_msg_callback"})", false, "", 0},
      {R"({"cmd":"ping","headers":{}})", false, "", 0},
      {R"({"headers":{"req_id":7}})", false, "", 0},
      {R"({"headers":{"req_id":"a"},"errcode":"0"})", false, "", 0},
      {R"({"headers":{"req_id":"a"},"errcode":1.5})", false, "", 0},
      {R"({"headers":{"req_id":"a"},"errcode":4294967296})", false, "", 0},
      {R"({"cmd":"ping","cmd":"ping","headers":{"req_id":"a"}})", false, "", 0},
      {R"({"cmd":3,"headers":{"req_id":"a"}})", false, "", 0},
      {"[1,2]", false, "", 0},
      {"not json", false, "", 0},
  };
  for (const auto& c : cases) {
    auto f = wecom::Frame::read(c.payload);
    ASSERT_EQ(f.has_value(), c.readable) << c.payload;
    // An unreadable payload has no fields to compare, and dereferencing the empty result would be
    // undefined.
    if (!f) continue;
    EXPECT_EQ(f->cmd, c.cmd) << c.payload;
    EXPECT_EQ(f->errcode, c.errcode) << c.payload;
  }
}

TEST(WecomFrame, RequestIdsAndStreamFramesHaveTheirShape) {
  std::string id = wecom::request_id("ping");
  // Four letters of the command and the dash make 5, then 32 hex digits follow. The check is an
  // ASSERT because the loop below cuts at offset 5.
  ASSERT_EQ(id.size(), 5u + 32u);
  EXPECT_TRUE(id.starts_with("ping-"));
  for (char c : id.substr(5)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  // The same command asked twice has to give two different ids.
  EXPECT_NE(id, wecom::request_id("ping"));

  wecom::Inbound m;
  m.request_id = "req-1";
  m.message_id = "msg-1";
  Json frame = wecom::stream_frame(m, "hi", false);
  // Comparing the dumped text fixes the order of the keys as well as their values. The header
  // carries the callback's request id, while the stream is named by the message id; swapping the
  // two would still be valid JSON.
  EXPECT_EQ(tovira::platform::json::dump(frame),
            R"({"cmd":"aibot_respond_msg","headers":{"req_id":"req-1"},"body":{"msgtype":"stream","stream":)"
            R"({"id":"msg-1","content":"hi","finish":false}}})");
  // A character straddling byte 20480 is left out whole.
  std::string long_text = std::string(20479, 'a') + "中" + "tail";
  // The three bytes of "中" would end at byte 20482, past the limit of 20480, so the cut falls back
  // to 20479. The tail is not pulled forward to fill the byte left free.
  std::string content = wecom::stream_frame(m, long_text, true)["body"]["stream"]["content"];
  EXPECT_EQ(content, std::string(20479, 'a'));
}

// The fields are set by position, so a reordering in wecom::Bot would quietly mix them up here.
// "bot-1" is the id that the aibotid of the callbacks below is compared with.
wecom::Bot bot() { return wecom::Bot{"plugin", "conn", "Office", "bot-1", "secret"}; }

// Fills the frame by hand instead of going through Frame::read, so a test can hand Inbound::read a
// request id that is empty or too long. An empty result means the callback is ignored.
std::optional<wecom::Inbound> inbound(Json body, std::string req_id = "req-1") {
  wecom::Frame f;
  f.cmd = "aibot_msg_callback";
  f.req_id = std::move(req_id);
  f.body = std::move(body);
  return wecom::Inbound::read(std::move(f), bot());
}

// The smallest text callback: without chatid it is a one-to-one message, and without aibotid it
// names no bot. Tests add or overwrite keys to reach the other cases.
Json text_body(std::string content) {
  return Json{{"msgid", "msg-1"},
              {"from", {{"userid", "alice"}}},
              {"msgtype", "text"},
              {"text", {{"content", std::move(content)}}}};
}

// Has neither sender nor msgid, so the same object can stand as an item of a mixed message or as a
// quote.
Json image(std::string address) { return Json{{"msgtype", "image"}, {"image", {{"url", std::move(address)}}}}; }

// The host is one that media::allowed accepts, so items with this address become media and not
// refusal texts.
constexpr const char* kImageUrl = "https://wework.qpic.work.weixin.qq.com/img?x=1";

TEST(WecomInbound, ReadsWhoWroteWhereAndWhat) {
  auto direct = inbound(text_body("  hi there  "));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->chat_key, "alice");
  EXPECT_EQ(direct->chat_name, "企业微信 alice");
  EXPECT_EQ(direct->message_id, "msg-1");
  EXPECT_EQ(direct->request_id, "req-1");
  EXPECT_EQ(direct->text, "hi there");

  Json group = text_body("hello");
  // A usable chatid takes the place of the sender as the chat's key, and the name changes to the
  // group form. The blanks around it are trimmed, so " room-1 " and "room-1" are one chat.
  group["chatid"] = " room-1 ";
  group["aibotid"] = "bot-1";
  auto g = inbound(group);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->chat_key, "room-1");
  EXPECT_EQ(g->chat_name, "企业微信群 room-1");

  // A chat id of 513 bytes makes a one-to-one message; a blank msgid gives the request id.
  Json odd = text_body("hello");
  odd["chatid"] = std::string(513, 'c');
  odd["msgid"] = "   ";
  // An empty aibotid counts as not given; a different id would have the callback ignored.
  odd["aibotid"] = "";
  auto o = inbound(odd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->chat_key, "alice");
  EXPECT_EQ(o->message_id, "req-1");

  Json quoted = text_body("mine");
  quoted["quote"] = Json{{"msgtype", "text"}, {"text", {{"content", "theirs"}}}};
  // The quoted text goes on a line of its own behind a marker, after the sender's own words.
  EXPECT_EQ(inbound(quoted)->text, "mine\n（引用）theirs");

  // The voice object holds no transcript. The message is still delivered, with a fixed text in
  // place of the words.
  Json voice{{"from", {{"userid", "alice"}}}, {"msgtype", "voice"}, {"voice", Json::object()}};
  EXPECT_EQ(inbound(voice)->text, wtexts::kNoTranscript);

  Json mixed{{"from", {{"userid", "alice"}}},
             {"msgtype", "mixed"},
             {"mixed",
              {{"msg_item", Json::array({Json{{"msgtype", "text"}, {"text", {{"content", "one"}}}}, image(kImageUrl),
                                         Json{{"msgtype", "file"}, {"file", {{"url", kImageUrl}}}},
                                         Json{{"msgtype", "text"}, {"text", {{"content", "two"}}}}})}}}};
  auto mx = inbound(mixed);
  ASSERT_TRUE(mx);
  // The image leaves a placeholder line in the text and one entry in media. The file item inside
  // the mixed message leaves neither, which is why media has one entry although two items carry an
  // address.
  EXPECT_EQ(mx->text, "one\n[收到企业微信图片]\ntwo");
  ASSERT_EQ(mx->media.size(), 1u);
  EXPECT_TRUE(mx->media[0].image);

  // Five images, four in the message and one quoted: the fifth is only noted.
  Json many = mixed;
  // The limit of four is shared by the message and its quote. The message's own images are counted
  // first, so the quoted one is the one turned into a note.
  many["mixed"]["msg_item"] = Json::array({image(kImageUrl), image(kImageUrl), image(kImageUrl), image(kImageUrl)});
  many["quote"] = image(kImageUrl);
  auto five = inbound(many);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->media.size(), 4u);
  EXPECT_TRUE(five->text.ends_with("（引用）[超过企业微信单条消息的附件数量上限]")) << five->text;

  // An image from a host not allowed becomes its refusal text; the message still counts.
  auto refused = inbound(
      Json{{"from", {{"userid", "alice"}}}, {"msgtype", "image"}, {"image", {{"url", "https://example.com/a.png"}}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, wtexts::kUntrustedAttachmentUrl);
  EXPECT_TRUE(refused->media.empty());

  // 25000 characters reach the agent as the first 20000.
  std::string wide;
  for (int i = 0; i < 25000; ++i) wide += "字";
  // The cut counts characters and not bytes: each "字" is 3 bytes in UTF-8, so 75000 bytes go in
  // and 60000 come out.
  EXPECT_EQ(inbound(text_body(wide))->text.size(), 20000u * 3);
}

TEST(WecomInbound, IgnoresCallbacksThatAreNotToBeAnswered) {
  Json other = text_body("hi");
  other["aibotid"] = "bot-2";
  Json no_user = text_body("hi");
  no_user["from"] = Json::object();
  Json control_user = text_body("hi");
  // U+0085 is a control character above the ASCII range, two bytes in UTF-8, so a check for bytes
  // below 0x20 would let it through.
  control_user["from"]["userid"] = "al\u0085ice";
  Json video_only{{"from", {{"userid", "alice"}}}, {"msgtype", "video"}};
  EXPECT_FALSE(inbound(other));
  EXPECT_FALSE(inbound(no_user));
  EXPECT_FALSE(inbound(control_user));
  EXPECT_FALSE(inbound(text_body("   ")));
  EXPECT_FALSE(inbound(text_body("hi"), ""));
  // 513 bytes is too long for a request id, as it is for a chat id. There the sender takes its
  // place, but nothing can replace a request id, so the callback is ignored.
  EXPECT_FALSE(inbound(text_body("hi"), std::string(513, 'r')));
  // A video without text or msgid is still a message, unlike a text of blanks.
  EXPECT_TRUE(inbound(video_only));
}

// The host must match in full, so an allowed name followed by more labels is refused. An explicit
// port 443 equals the default and passes; another port, user info or a fragment does not. In the
// myqcloud.com names the region has to be one non-empty label without an underscore:
// "ap-guangzhou" passes, "ap.guangzhou", "ap_gz" and "" do not.
TEST(WecomMedia, OnlyWeComsHttpsHostsAreDownloadAddresses) {
  struct Case {
    std::string address;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"https://wework.qpic.work.weixin.qq.com/a?b=c", true},
      {"https://wework.qpic.work.weixin.qq.com:443/a", true},
      {"http://wework.qpic.work.weixin.qq.com/a", false},
      {"https://wework.qpic.work.weixin.qq.com:8443/a", false},
      {"https://u:p@wework.qpic.work.weixin.qq.com/a", false},
      {"https://wework.qpic.work.weixin.qq.com/a#f", false},
      {"https://work.weixin.qq.com.evil.test/a", false},
      {"https://wxwork-files-1258344706.cos.ap-guangzhou.myqcloud.com/x", true},
      {"https://wxwork-1258344706.cos.ap-guangzhou.myqcloud.com/x", true},
      {"https://wxwork-files-1258344706.cos.ap.guangzhou.myqcloud.com/x", false},
      {"https://wxwork-files-1258344706.cos.ap_gz.myqcloud.com/x", false},
      {"https://wxwork-files-1258344706.cos..myqcloud.com/x", false},
      {"https://other-files-1258344706.cos.ap-guangzhou.myqcloud.com/x", false},
      {"https://wxwork-files-99.cos.ap-guangzhou.myqcloud.com/x", false},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.address);
    // Every address has to parse, so that a refusal in the table comes from allowed() and not from
    // the parser.
    ASSERT_TRUE(parsed) << c.address;
    EXPECT_EQ(wecom::media::allowed(*parsed), c.allowed) << c.address;
  }
}

TEST(WecomMedia, AttachmentKeysAreBase64Of32Bytes) {
  std::string key(32, 'k');
  std::string padded = tovira::platform::base64::encode(key);
  // 32 bytes encode to 44 characters ending in one "=", so the bare form has 43. Both forms, and
  // blanks around the key, must give the same 32 bytes.
  std::string bare = padded;
  while (bare.ends_with('=')) bare.pop_back();
  for (const std::string& k : {padded, bare, " " + padded + " "}) {
    auto m = wecom::media::Media::read(Json{{"url", kImageUrl}, {"aeskey", k}}, false);
    ASSERT_TRUE(m) << k;
    EXPECT_EQ(m->key, key);
  }
  // A blank key means the attachment is not encrypted; it is not an error.
  auto none = wecom::media::Media::read(Json{{"url", kImageUrl}, {"aeskey", "  "}}, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->key);
  // 24 bytes encode to valid base64, so it is the decoded length that is refused here.
  auto short_key = wecom::media::Media::read(
      Json{{"url", kImageUrl}, {"aeskey", tovira::platform::base64::encode(std::string(24, 'k'))}}, false);
  EXPECT_EQ(short_key.error(), wtexts::kBadAttachmentKey);
  // An address that is no string counts as missing, while a string that does not parse gets an
  // error of its own.
  EXPECT_EQ(wecom::media::Media::read(Json{{"url", 3}}, false).error(), wtexts::kNoAttachmentUrl);
  EXPECT_EQ(wecom::media::Media::read(Json{{"url", "::"}}, false).error(), wtexts::kBadAttachmentUrl);
}

// AES-256-CBC without padding of its own: the plaintext already ends in its padding.
std::string encrypt(const std::string& key, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key's data is passed twice: the IV is the first 16 bytes of the key, and decrypt must
  // derive it the same way.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(key.data()));
  // With padding off, the final step fails unless the plaintext is a multiple of 16 bytes. Callers
  // build it so: 31 + 17, 47 + 1 and 6 + 26 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // One block more than the input, the room EVP asks for in the output buffer. The string is cut
  // to the bytes really written at the end.
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  return out;
}

TEST(WecomMedia, DecryptionAcceptsPaddingUpTo32Bytes) {
  std::string key = "0123456789abcdef0123456789abcdef";
  // 17 padding bytes of value 0x11 are more than one AES block, so a standard 16-byte PKCS#7 check
  // would refuse them. OpenSSL's own unpadding therefore cannot be used for this.
  std::string body = encrypt(key, std::string(31, 'x') + std::string(17, '\x11'));
  ASSERT_EQ(body.size(), 48u);
  ASSERT_TRUE(wecom::media::decrypt(body, key));
  // decrypt works in place: the string that held the ciphertext now holds the plaintext, its
  // padding removed. This is why the inputs here are named variables and not temporaries.
  EXPECT_EQ(body, std::string(31, 'x'));

  // The last byte gives the padding's length; 0 and 33 lie just outside 1 to 32.
  for (char last : {'\0', '\x21'}) {
    std::string bad = encrypt(key, std::string(47, 'x') + last);
    auto r = wecom::media::decrypt(bad, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wtexts::kDecryptFailed);
  }
  std::string uneven(20, 'x');
  EXPECT_EQ(wecom::media::decrypt(uneven, key).error(), wtexts::kCipherLength);
  // Zero is a multiple of 16, yet an empty body is refused with the same error as 20 bytes.
  std::string empty;
  EXPECT_EQ(wecom::media::decrypt(empty, key).error(), wtexts::kCipherLength);
}

// Just the last path component is kept, with slash and backslash both taken as separators. The
// percent-encoded filename* wins over a plain filename even where it stands first. A name that is
// "..", holds a line break or runs to 5000 bytes gives none, and the caller falls back to a
// default name.
TEST(WecomMedia, FileNamesComeFromTheContentDisposition) {
  struct Case {
    std::string value;
    std::optional<std::string> name;
  };
  std::vector<Case> cases = {
      {R"(attachment; filename="report.pdf")", "report.pdf"},
      {R"(attachment; filename=plain.txt)", "plain.txt"},
      {R"(attachment; filename="dir/sub\\x.txt")", "x.txt"},
      {R"(attachment; filename="a/b/c.doc")", "c.doc"},
      {R"(attachment; filename="..")", std::nullopt},
      {R"(attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf; filename="x.pdf")", "报告.pdf"},
      {"attachment", std::nullopt},
      {"attachment; filename=\"a\r\nb\"", std::nullopt},
      {"attachment; filename=\"" + std::string(5000, 'a') + "\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wecom::media::filename(c.value), c.name) << c.value;
}

TEST(WecomBot, LoadsBothCredentialsAsStored) {
  Channels d;
  d.enable();
  auto account = d.connection("Office bot", "  bot-1 ");
  // Opens a new read on each call, so it sees what d.sql() wrote in between. A load error fails
  // the test, while an empty optional is the ordinary answer for a connection that makes no bot.
  auto load = [&]() {
    auto read = d.store().begin_read();
    EXPECT_TRUE(read && *read);
    auto bot = wecom::Bot::load(d.store(), (*read)->conn(), account.uuid);
    EXPECT_TRUE(bot) << bot.error();
    return *bot;
  };
  // Without its secret the connection is no bot.
  EXPECT_FALSE(load());
  // A secret of blanks counts as missing, though the blanks around a real one are kept, as " s3 "
  // shows below.
  d.sql("INSERT INTO plugin_configs(plugin_uuid,connection_id,key,value,secret) VALUES ('" + account.plugin_uuid +
        "','" + account.uuid + "','bot_secret','   ',0)");
  EXPECT_FALSE(load());
  d.sql("UPDATE plugin_configs SET value=' s3 ' WHERE key='bot_secret'");
  auto bot = load();
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->bot_id, "  bot-1 ");
  EXPECT_EQ(bot->bot_secret, " s3 ");
  EXPECT_EQ(bot->identity(), "  bot-1 ");
  Json status = bot->status("retrying", 2, "");
  // The whole text is compared, so the names and the order of the keys are fixed too, and an empty
  // lastError is still written out.
  EXPECT_EQ(tovira::platform::json::dump(status),
            R"({"pluginUuid":")" + account.plugin_uuid + R"(","pluginName":"企业微信","channelId":"wecom",)" +
                R"("displayName":"企业微信","connectionId":")" + account.uuid +
                R"(","connectionName":"Office bot","state":"retrying","attempts":2,"lastError":""})");
  // A renamed connection is another bot; a disabled plugin makes none.
  d.sql("UPDATE channel_connections SET name='Renamed' WHERE uuid='" + account.uuid + "'");
  auto renamed = load();
  ASSERT_TRUE(renamed);
  // Equality covers the connection's name as well as the credentials, which are unchanged here.
  EXPECT_FALSE(*renamed == *bot);
  d.disable();
  EXPECT_FALSE(load());
}

// The download of an attachment from a loopback HTTPS server under the test CA: the
// address checks are those of the message, so the test hands the download its address
// directly.
TEST(WecomMedia, AnAttachmentIsDownloadedOverHttpsUnderItsCapWithoutFollowingRedirects) {
  using tovira::testing::LoopbackHttpServer;
  using tovira::testing::Reply;
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The limit is inclusive: a body of exactly this size is added, one byte more is refused.
  const std::size_t cap = wtexts::kMaxDownloadBytes;
  struct Case {
    const char* what;
    Reply reply;
    bool keyed = false;
    std::string error;  // empty: the file is added
    std::pair<std::string, std::string> file = {};
  };
  Reply named = Reply::text(200, "quarterly numbers", "application/octet-stream");
  named.header("Content-Disposition", "attachment; filename=\"report.txt\"");
  // 6 bytes of text and 26 bytes of value 0x1a (26) make 32, two AES blocks. The reply has no
  // Content-Disposition, so the file gets the default name.
  Reply secret = Reply::text(200, encrypt(key, "secret" + std::string(26, '\x1a')), "application/octet-stream");
  Reply over = Reply::text(200, std::string(cap + 1, 'x'), "application/octet-stream");
  Reply over_chunked = over;
  // Sent in chunks of 1 MiB without a total length, so the excess can be noticed only while the
  // body is being read.
  over_chunked.chunk_size = 1 << 20;
  Reply at_cap = Reply::text(200, std::string(cap, 'y'), "application/octet-stream");
  Reply moved = Reply::text(302, "");
  moved.header("Location", "/elsewhere");
  Reply cut = Reply::text(200, std::string(4096, 'z'), "application/octet-stream");
  // The status is 200 and the headers are whole, but the connection closes after 100 of 4096
  // bytes. What did arrive must not be passed on as a file.
  cut.close_after = 100;
  const Case cases[] = {
      {"a named file", named, false, "", {"report.txt", "quarterly numbers"}},
      {"an encrypted file", secret, true, "", {std::string(wtexts::kDefaultFileName), "secret"}},
      {"exactly the cap", at_cap, false, "", {std::string(wtexts::kDefaultFileName), std::string(cap, 'y')}},
      {"one byte over the cap", over, false, std::string(wtexts::kTooLarge)},
      {"over the cap without a length", over_chunked, false, std::string(wtexts::kTooLarge)},
      {"a redirect", moved, false, "企业微信附件下载返回 HTTP 302"},
      {"a failing status", Reply::text(500, "down"), false, "企业微信附件下载返回 HTTP 500"},
      {"a body cut off", cut, false, std::string(wtexts::kReadFailed)},
  };
  tovira::platform::http::ClientOptions options;
  // The server's certificate is signed by the test CA, so without this the TLS handshake would
  // fail.
  options.extra_ca_file = LoopbackHttpServer::ca_file();
  auto client = tovira::platform::http::shared_client(options);
  ASSERT_TRUE(client);
  tovira::platform::async::Runtime rt(1, 1);
  for (const auto& c : cases) {
    // A new server for each case, so that the request count at the end belongs to this case alone.
    LoopbackHttpServer server(LoopbackHttpServer::Options{.tls = true});
    server.route("GET", "/file", [&](const tovira::testing::RecordedRequest&) { return c.reply; });
    // Answers 200, so that following the redirect would end in a successful download and fail the
    // case, not look like one more error.
    server.route("GET", "/elsewhere", [](const tovira::testing::RecordedRequest&) { return Reply::text(200, "no"); });
    auto address = url::parse(server.url("/file"));
    ASSERT_TRUE(address);
    // Built directly and not with Media::read; the loopback address is not among the allowed
    // hosts.
    wecom::media::Media m{*address, c.keyed ? std::optional<std::string>(key) : std::nullopt, false};
    tovira_app_server::channels::InboundMedia into;
    auto got = rt.block_on(wecom::media::receive(m, *client, rt, tovira::platform::async::CancellationToken(), into));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, wecom::media::Received::Added) << c.what;
      ASSERT_EQ(into.files.size(), 1u) << c.what;
      EXPECT_EQ(into.files[0].first, c.file.first) << c.what;
      // Compared inside EXPECT_TRUE so that a mismatch does not print a body as large as the cap.
      EXPECT_TRUE(into.files[0].second == c.file.second) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      EXPECT_TRUE(into.files.empty()) << c.what;
    }
    // One request in every case: the redirect is not followed and a failed download is not tried
    // again.
    EXPECT_EQ(server.request_count(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace channel_test

namespace channel_test {
namespace {

// text_bytes sets the size of the text, which lets a test steer the weight of an entry byte by
// byte.
wecom::Inbound held_message(std::string chat, std::string id, std::size_t text_bytes = 1) {
  wecom::Inbound m;
  m.chat_key = std::move(chat);
  m.message_id = id;
  m.request_id = "req-" + id;
  m.text = std::string(text_bytes, 'x');
  return m;
}

// What is held for another try is bounded in count, in a chat's share, in bytes and in time,
// and offered in order, a chat's later callbacks behind its earlier one that stays.
TEST(WecomHeld, KeepsWithinItsBoundsAndOffersInOrder) {
  using Clock = wecom::Held::Clock;
  // One instant serves every keep() and expire() below, so ages are exact and no test has to
  // sleep.
  auto now = Clock::now();
  wecom::Held::Limits limits{.count = 4, .per_chat = 2, .bytes = 4096, .age = std::chrono::milliseconds(1000)};
  {
    wecom::Held held(limits);
    EXPECT_TRUE(held.keep(held_message("a", "1"), now));
    EXPECT_TRUE(held.keep(held_message("a", "2"), now));
    // Two of four places are taken at this point, so it is the chat's share that refuses, not the
    // count.
    EXPECT_FALSE(held.keep(held_message("a", "3"), now));  // the chat's share
    EXPECT_TRUE(held.keep(held_message("b", "4"), now));
    EXPECT_TRUE(held.keep(held_message("c", "5"), now));
    // Chat "d" holds nothing yet, but "1", "2", "4" and "5" fill all four places. A refused
    // message leaves no trace: holds("d") stays false.
    EXPECT_FALSE(held.keep(held_message("d", "6"), now));  // the count
    EXPECT_TRUE(held.holds("a"));
    EXPECT_FALSE(held.holds("d"));
    // "a" stays waiting: its second one is not offered; the others are taken in order.
    std::vector<std::string> offered;
    // Returning true takes the entry out; false leaves it and passes over the rest of its chat for
    // this round. "1" stays, so "2" is not offered, while "4" and "5" leave, and two entries
    // remain.
    held.offer([&](wecom::Held::Entry& e, bool&) {
      offered.push_back(e.message.message_id);
      return e.message.chat_key != "a";
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"1", "4", "5"}));
    EXPECT_EQ(held.size(), 2u);
    // A failed store ends the round.
    offered.clear();
    held.offer([&](wecom::Held::Entry& e, bool& stop) {
      offered.push_back(e.message.message_id);
      stop = true;
      return false;
    });
    // An entry that was declined keeps its place, so "1" comes first again in the next round.
    EXPECT_EQ(offered, (std::vector<std::string>{"1"}));
    EXPECT_EQ(held.expire(now + std::chrono::milliseconds(999)).size(), 0u);
    // An entry expires on reaching the age of 1000 ms, not after it: nothing goes at 999. expire()
    // hands back what it removes, so the caller can still deal with those messages.
    EXPECT_EQ(held.expire(now + std::chrono::milliseconds(1000)).size(), 2u);
    EXPECT_TRUE(held.empty());
  }
  {
    wecom::Held held(limits);
    std::size_t one = wecom::Held::weight(held_message("a", "1", 1000));
    ASSERT_LT(one, 4096u);
    EXPECT_TRUE(held.keep(held_message("a", "1", 1000), now));
    // The text alone is one byte more than the 4096 - one bytes left, so it is refused whatever
    // else an entry weighs. The refusal uses up no bytes, and the next message of 1000 fits.
    EXPECT_FALSE(held.keep(held_message("b", "2", 4096 - one + 1), now));  // the bytes
    EXPECT_TRUE(held.keep(held_message("b", "3", 1000), now));
    // Takes both entries. The last message is sized to weigh 8 bytes less than the whole limit, so
    // it fits only if the bytes of both were given back.
    held.offer([](wecom::Held::Entry&, bool&) { return true; });
    EXPECT_TRUE(held.empty());
    // What left gave its bytes back.
    EXPECT_TRUE(held.keep(held_message("c", "4", 4096 - wecom::Held::weight(held_message("c", "4", 0)) - 8), now));
  }
}

}  // namespace
}  // namespace channel_test
