// WeChat media references, their download addresses and keys, the decryption, and capped
// downloads from a loopback HTTPS server that stands in for the media service.
#include "agent_server/channels/wechat/media/media.hpp"

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/media/receive.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent_server/channels/wechat/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace media = tovira_app_server::channels::wechat::media;
namespace texts = tovira_app_server::channels::wechat::texts;
namespace http = tovira::platform::http;
using media::Json;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::Reply;

constexpr std::string_view kDomain = "wxmedia.test";
constexpr std::string_view kBase = "https://cdn.wxmedia.test/c2c";
const std::string kKeyHex = "00112233445566778899aabbccddeeff";

std::string key_bytes() { return *tovira::platform::crypto::unhex(kKeyHex); }

std::string encrypt(std::string_view plain, bool pad = true) {
  std::string out(plain.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string key = key_bytes();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  int n = 0;
  int total = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  total = n;
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return out;
}

media::MediaItem image(Json item) { return *media::MediaItem::parse(Json{{"type", 2}, {"image_item", item}}, 2); }
media::MediaItem file(Json item) { return *media::MediaItem::parse(Json{{"type", 4}, {"file_item", item}}, 4); }

std::string address_error(const media::MediaItem& item) {
  auto address = item.address(kBase, kDomain);
  return address ? "" : address.error().message;
}

TEST(WeChatMedia, ParseRefusesWhatCannotBeRead) {
  EXPECT_FALSE(media::MediaItem::parse(Json{{"type", 2}}, 2));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"image_item", nullptr}}, 2));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"image_item", {{"url", 5}}}}, 2));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"image_item", {{"media", {{"aes_key", true}}}}}}, 2));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"file_item", {{"url", "x"}}}}, 4));  // no file_name
  EXPECT_FALSE(media::MediaItem::parse(Json{{"file_item", {{"file_name", "dir/"}}}}, 4));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"file_item", {{"file_name", "a\x01.txt"}}}}, 4));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"file_item", {{"file_name", std::string(513, 'a')}}}}, 4));
  EXPECT_FALSE(media::MediaItem::parse(Json{{"video_item", Json::object()}}, 5));
  // The positional form must hold exactly its values.
  EXPECT_FALSE(media::MediaItem::parse(Json{{"image_item", Json::array({"https://a.wxmedia.test/x"})}}, 2));
  auto positional = media::MediaItem::parse(
      Json{{"image_item", Json::array({"https://a.wxmedia.test/x", nullptr, nullptr, nullptr})}}, 2);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->item.url, "https://a.wxmedia.test/x");

  auto named = media::MediaItem::parse(Json{{"file_item", {{"file_name", " a/b\\report.pdf "}}}}, 4);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->file_name, "report.pdf");
  EXPECT_EQ(named->kind, media::MediaItem::Kind::File);
}

TEST(WeChatMedia, AddressesAndKeys) {
  const std::string b64_key = tovira::platform::base64::encode(key_bytes());
  const std::string b64_hex = tovira::platform::base64::encode(kKeyHex);
  std::string unpadded = b64_key;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  struct Case {
    const char* name;
    media::MediaItem item;
    std::string error;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"direct url, aeskey ignored", image({{"url", " https://a.wxmedia.test/p.jpg "}, {"aeskey", "zz"}}), "", false},
      {"direct url outside", image({{"url", "https://wxmedia.test/p.jpg"}}), std::string(texts::kForeignAddress),
       false},
      {"no url at all", image(Json::object()), std::string(texts::kNoAddress), false},
      {"file without media", file({{"file_name", "a.txt"}, {"url", "https://a.wxmedia.test/a"}}),
       std::string(texts::kNoAddress), false},
      {"http full_url", image({{"media", {{"full_url", "http://a.wxmedia.test/x"}}}}),
       std::string(texts::kForeignAddress), false},
      {"port 8443", image({{"media", {{"full_url", "https://a.wxmedia.test:8443/x"}}}}),
       std::string(texts::kForeignAddress), false},
      {"port 443", image({{"media", {{"full_url", "https://a.wxmedia.test:443/x?q=1"}}}}), "", false},
      {"user name", image({{"media", {{"full_url", "https://u@a.wxmedia.test/x"}}}}),
       std::string(texts::kForeignAddress), false},
      {"fragment", image({{"media", {{"full_url", "https://a.wxmedia.test/x#f"}}}}),
       std::string(texts::kForeignAddress), false},
      {"unparsable", image({{"media", {{"full_url", "https://"}}}}), std::string(texts::kBadAddress), false},
      {"valid aeskey wins over aes_key",
       image({{"media", {{"full_url", "https://a.wxmedia.test/x"}, {"aes_key", "!"}}}, {"aeskey", kKeyHex}}), "", true},
      {"bad aeskey",
       image({{"media", {{"full_url", "https://a.wxmedia.test/x"}, {"aes_key", b64_key}}}, {"aeskey", "1234"}}),
       std::string(texts::kImageKey), false},
      {"image without any key", image({{"media", {{"full_url", "https://a.wxmedia.test/x"}}}}), "", false},
      {"file without key", file({{"file_name", "a.txt"}, {"media", {{"full_url", "https://a.wxmedia.test/x"}}}}),
       std::string(texts::kFileNoKey), false},
      {"key of 16 bytes", file({{"file_name", "a"}, {"media", {{"encrypt_query_param", "p"}, {"aes_key", b64_key}}}}),
       "", true},
      {"key of 32 hex digits",
       file({{"file_name", "a"}, {"media", {{"encrypt_query_param", "p"}, {"aes_key", b64_hex}}}}), "", true},
      {"unpadded key", file({{"file_name", "a"}, {"media", {{"encrypt_query_param", "p"}, {"aes_key", unpadded}}}}), "",
       true},
      {"24-byte key",
       file({{"file_name", "a"},
             {"media",
              {{"encrypt_query_param", "p"}, {"aes_key", tovira::platform::base64::encode(std::string(24, 'k'))}}}}),
       std::string(texts::kMediaKey), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto address = c.item.address(kBase, kDomain);
    EXPECT_EQ(address ? "" : address.error(), c.error);
    if (address) {
      EXPECT_EQ(address->key.has_value(), c.keyed);
      if (c.keyed) {
        EXPECT_EQ(tovira::platform::crypto::hex(*address->key), kKeyHex);
      }
    }
  }
}

TEST(WeChatMedia, EndpointQueryIsFormEncoded) {
  auto item = image({{"media", {{"encrypt_query_param", " a b+c&d "}}}});
  auto address = item.address(kBase, kDomain);
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(address->url.href(), "https://cdn.wxmedia.test/c2c/download?encrypted_query_param=a+b%2Bc%26d");
  // The endpoint itself is not held to the media host rule; a base that does not give a
  // URL is.
  EXPECT_EQ(address_error(image({{"media", {{"encrypt_query_param", "p"}}}})), "");
  EXPECT_EQ(item.address("not a url", kDomain).error(), texts::kBadAddress);
}

TEST(WeChatMedia, Decrypt) {
  std::string key = key_bytes();
  media::Key k;
  std::copy(key.begin(), key.end(), k.begin());
  std::string body = encrypt("hello world");
  ASSERT_TRUE(media::decrypt(body, k));
  EXPECT_EQ(body, "hello world");

  std::string seventeen(17, 'x');
  EXPECT_EQ(media::decrypt(seventeen, k).error(), texts::kCipherLength);
  std::string empty;
  EXPECT_EQ(media::decrypt(empty, k).error(), texts::kCipherLength);
  for (char last : {'\0', '\x11'}) {
    std::string block(15, 'a');
    block.push_back(last);
    std::string cipher = encrypt(block, false);
    EXPECT_EQ(media::decrypt(cipher, k).error(), texts::kDecrypt);
  }
}

struct WeChatMediaServer : ::testing::Test {
  LoopbackHttpServer server{LoopbackHttpServer::Options{.tls = true}};
  tovira::platform::async::Runtime rt{2, 2};
  std::unique_ptr<http::Client> client;

  void SetUp() override {
    http::ClientOptions options;
    options.extra_ca_file = LoopbackHttpServer::ca_file();
    options.pinned = {{"cdn.wxmedia.test", server.port(), {"127.0.0.1"}}};
    client = std::make_unique<http::Client>(std::move(*http::Client::create(options)));
  }
  std::string base() const { return "https://cdn.wxmedia.test:" + std::to_string(server.port()) + "/c2c"; }
  tovira::platform::Result<std::string> get(const media::MediaItem& item) {
    // The test server listens on its own port, so the media rule's default-port check is
    // met through the endpoint form, which names the base as given.
    return rt.block_on(media::download(item, *client, base(), std::string(kDomain)));
  }
  media::MediaItem keyed_file() {
    return file(
        {{"file_name", "a.bin"},
         {"media", {{"encrypt_query_param", "p"}, {"aes_key", tovira::platform::base64::encode(key_bytes())}}}});
  }
};

TEST_F(WeChatMediaServer, DownloadsAndDecrypts) {
  std::string plain(100'000, 'z');
  server.route("GET", "/c2c/download", [&](const auto& r) {
    EXPECT_EQ(r.query, "encrypted_query_param=p");
    return Reply::text(200, encrypt(plain), "application/octet-stream");
  });
  auto got = get(keyed_file());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, plain);
}

TEST_F(WeChatMediaServer, RefusalsAndCaps) {
  std::string reply_kind;
  server.route("GET", "/c2c/download", [&](const auto&) {
    if (reply_kind == "404") return Reply::text(404, "gone");
    if (reply_kind == "declared") {
      // 30 MiB announced, then nothing: refused from the head alone.
      Reply r = Reply::text(200, std::string(30u * 1024 * 1024, 'x'));
      r.chunk_size = 1 << 20;
      r.chunked = false;
      r.stall_after = 0;
      return r;
    }
    if (reply_kind == "streamed") {
      Reply r = Reply::text(200, std::string(media::kMaxMediaBytes + 17, 'x'));
      r.chunk_size = 1 << 20;
      return r;
    }
    if (reply_kind == "cut") {
      Reply r = Reply::text(200, std::string(4096, 'x'));
      r.chunk_size = 1024;
      r.chunked = false;
      r.close_after = 1024;
      return r;
    }
    return Reply::text(200, "");
  });
  struct Case {
    std::string kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404", tovira::platform::text::fill(texts::kDownloadHttp, "404")},
      {"declared", std::string(texts::kMediaTooLarge)},
      {"streamed", std::string(texts::kMediaTooLarge)},
      {"cut", std::string(texts::kMediaRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    reply_kind = c.kind;
    auto started = std::chrono::steady_clock::now();
    auto got = get(keyed_file());
    EXPECT_EQ(got ? "" : got.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // An unencrypted empty body is no image.
  reply_kind = "empty";
  auto empty = get(image({{"media", {{"encrypt_query_param", "p"}}}}));
  EXPECT_EQ(empty ? "" : empty.error(), texts::kMediaSize);
}

TEST_F(WeChatMediaServer, NoServerIsADownloadFailure) {
  auto item = image({{"media", {{"encrypt_query_param", "p"}}}});
  auto got = rt.block_on(media::download(item, *client, "https://cdn.wxmedia.test:1/c2c", std::string(kDomain)));
  EXPECT_EQ(got ? "" : got.error(), texts::kDownload);
}

}  // namespace

namespace {

TEST_F(WeChatMediaServer, ReceivingPreviewsImagesKeepsFilesAndNotesFailures) {
  // A real PNG (the sign-in's QR image) stands for a photo.
  auto data_url = tovira_app_server::channels::wechat::qr_image("https://example.test/photo");
  ASSERT_TRUE(data_url);
  auto png = *tovira::platform::base64::decode(data_url->substr(22));
  server.route("GET", "/c2c/download", [&](const tovira::testing::RecordedRequest& r) {
    if (r.query == "encrypted_query_param=img") return Reply::text(200, png, "image/png");
    if (r.query == "encrypted_query_param=doc") return Reply::text(200, encrypt("%PDF-1.4 body"), "application/pdf");
    return Reply::text(404, "gone");
  });
  std::vector<media::MediaItem> items = {
      image({{"media", {{"encrypt_query_param", "img"}}}}),
      file({{"file_name", "a/report.pdf"},
            {"media", {{"encrypt_query_param", "doc"}, {"aes_key", tovira::platform::base64::encode(key_bytes())}}}}),
      file({{"file_name", "lost.txt"},
            {"media", {{"encrypt_query_param", "lost"}, {"aes_key", tovira::platform::base64::encode(key_bytes())}}}}),
  };
  std::string text = "look";
  media::Receiving with{&rt, client.get(), base(), std::string(kDomain), {}};
  auto got = rt.block_on(media::receive(items, text, with));
  ASSERT_EQ(got.images.size(), 1u);
  auto jpeg = tovira::platform::base64::decode(got.images[0]);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].first, "report.pdf");
  EXPECT_EQ(got.files[0].second, "%PDF-1.4 body");
  EXPECT_EQ(text, "look" + tovira::platform::text::fill(
                               texts::kMediaFailed,
                               {texts::kFile, tovira::platform::text::fill(texts::kDownloadHttp, "404")}));

  // A worker that is stopping fetches nothing and notes nothing.
  tovira::platform::async::CancellationToken stopped;
  stopped.cancel();
  std::string untouched = "x";
  media::Receiving stopping{&rt, client.get(), base(), std::string(kDomain), stopped};
  auto none = rt.block_on(media::receive(items, untouched, stopping));
  EXPECT_TRUE(none.images.empty() && none.files.empty());
  EXPECT_EQ(untouched, "x");
}

TEST_F(WeChatMediaServer, NotAnImageKeepsTheViewersText) {
  server.route("GET", "/c2c/download", [](const auto&) { return Reply::text(200, "%PDF-1.4 not a picture"); });
  std::string text;
  media::Receiving with{&rt, client.get(), base(), std::string(kDomain), {}};
  auto got = rt.block_on(media::receive({image({{"media", {{"encrypt_query_param", "p"}}}})}, text, with));
  EXPECT_TRUE(got.images.empty());
  EXPECT_TRUE(text.starts_with("\n[无法接收微信图片：")) << text;
}

}  // namespace
