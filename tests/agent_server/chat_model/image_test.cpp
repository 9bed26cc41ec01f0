#include "agent_server/chat_model/image.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace image = cm::image;
namespace texts = cm::texts;
using chat_model_test::b64;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using chat_model_test::png_bytes;

std::string read_error(const std::vector<std::string>& list) {
  auto r = image::read_images(list);
  return r ? std::string("ok:") + std::to_string(r->size()) : r.error().message;
}

TEST(ReadImages, CountsAndSizes) {
  std::string one = b64(png_bytes());
  EXPECT_EQ(read_error({}), "ok:0");
  EXPECT_EQ(read_error({one, one, one, one}), "ok:4");
  EXPECT_EQ(read_error({one, one, one, one, one}), texts::kTooManyImages);
  // The count is refused before any text is looked at.
  EXPECT_EQ(read_error({"!", "!", "!", "!", "!"}), texts::kTooManyImages);

  std::string four_mib = b64(png_bytes(image::kMaxDecoded));
  ASSERT_EQ(four_mib.size(), image::kMaxBase64);
  EXPECT_EQ(read_error({four_mib}), "ok:1");
  EXPECT_EQ(read_error({b64(png_bytes(image::kMaxDecoded + 1))}), texts::kImageTooLarge);
  // Too long a text is refused on its length: invalid Base64 of that length gives the size text.
  EXPECT_EQ(read_error({std::string(image::kMaxBase64 + 1, '!')}), texts::kImageTooLarge);
  EXPECT_EQ(read_error({std::string(image::kMaxBase64, '!')}), texts::kImageBase64);

  EXPECT_EQ(read_error({four_mib, four_mib}), "ok:2");
  EXPECT_EQ(read_error({four_mib, four_mib, b64(png_bytes(8))}), texts::kImagesTotal);
  std::string two_and_half = b64(png_bytes(2621440));
  EXPECT_EQ(read_error({two_and_half, two_and_half, two_and_half, two_and_half}), texts::kImagesTotal);
  std::string two = b64(png_bytes(2097152));
  EXPECT_EQ(read_error({two, two, two, two}), "ok:4");
}

TEST(ReadImages, Base64MustBeCanonical) {
  std::string good = b64(png_bytes(17));
  ASSERT_NE(good.find('='), std::string::npos);
  std::string unpadded = good.substr(0, good.find('='));
  std::string broken = good.substr(0, 8) + "\n" + good.substr(8);
  EXPECT_EQ(read_error({good}), "ok:1");
  EXPECT_EQ(read_error({unpadded}), texts::kImageBase64);
  EXPECT_EQ(read_error({broken}), texts::kImageBase64);
  EXPECT_EQ(read_error({"data:image/png;base64," + good}), texts::kImageBase64);
  std::string url_safe = b64(std::string("\x89PNG\r\n\x1a\n\xfb\xff", 10));
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(read_error({url_safe}), texts::kImageBase64);
  EXPECT_EQ(read_error({b64("BM not a picture")}), texts::kImageFormat);
  EXPECT_EQ(read_error({b64("<svg xmlns='http://www.w3.org/2000/svg'/>")}), texts::kImageFormat);
}

TEST(ReadImages, KeepsTheTextAndTheType) {
  std::string text = b64(chat_model_test::jpeg_bytes());
  auto r = image::read_images(std::vector<std::string>{text});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].data, text);
  EXPECT_EQ((*r)[0].mime, "image/jpeg");
}

struct MimeCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> mime;
};
class Mime : public ::testing::TestWithParam<MimeCase> {};
TEST_P(Mime, FromFirstBytes) {
  auto m = image::image_mime(GetParam().bytes);
  EXPECT_EQ(m ? std::optional<std::string>(std::string(*m)) : std::nullopt, GetParam().mime);
}
INSTANTIATE_TEST_SUITE_P(Table, Mime,
                         ::testing::Values(MimeCase{"png", png_bytes(8), "image/png"},
                                           MimeCase{"png_short", std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
                                           MimeCase{"x89_not_png", std::string("\x89PNG\r\n\x1a\x0b", 8), std::nullopt},
                                           MimeCase{"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
                                           MimeCase{"gif87", "GIF87a", "image/gif"},
                                           MimeCase{"gif89", "GIF89a", "image/gif"},
                                           MimeCase{"gif88", "GIF88a", std::nullopt},
                                           MimeCase{"webp", "RIFF\0\0\0\0WEBP", std::nullopt},
                                           MimeCase{"webp_full", std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
                                           MimeCase{"wave", std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
                                           MimeCase{"empty", "", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageWire, OnePartPerProtocol) {
  image::Image img{"QUJD", "image/jpeg"};
  EXPECT_EQ(D(img.wire(cm::WireProtocol::ChatCompletions)),
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}})");
  EXPECT_EQ(D(img.wire(cm::WireProtocol::Responses)),
            R"({"type":"input_image","image_url":"data:image/jpeg;base64,QUJD"})");
  EXPECT_EQ(D(img.wire(cm::WireProtocol::AnthropicMessages)),
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}})");
  EXPECT_EQ(D(img.wire(cm::WireProtocol::Gemini)), R"({"inlineData":{"mimeType":"image/jpeg","data":"QUJD"}})");
}

TEST(ToolImageData, TakesRasterDataUrlsOnly) {
  EXPECT_EQ(image::tool_image_data(J(R"({"type":"image","url":"data:image/png;base64,AAAA"})")), "AAAA");
  EXPECT_EQ(image::tool_image_data(J(R"({"type":"generatedImage","url":"data:image/jpg;base64,BB,CC"})")), "BB,CC");
  EXPECT_FALSE(image::tool_image_data(J(R"({"type":"image","url":"data:image/svg+xml;base64,AAAA"})")));
  EXPECT_FALSE(image::tool_image_data(J(R"({"type":"file","url":"data:image/png;base64,AAAA"})")));
  EXPECT_FALSE(image::tool_image_data(J(R"({"type":"image","url":5})")));
}

// A stored tool message whose output carries one picture.
Json tool_message(const std::string& data) {
  Json m = J(R"({"Role":"tool","outputContent":[{"type":"image","url":""}]})");
  m["outputContent"][0]["url"] = "data:image/png;base64," + data;
  return m;
}
Json text_message(const char* role) { return Json{{"Role", role}, {"Content", "x"}}; }

std::vector<std::string> replayed(const std::map<std::size_t, std::vector<image::Image>>& table, std::size_t position) {
  std::vector<std::string> out;
  if (auto it = table.find(position); it != table.end())
    for (const auto& i : it->second) out.push_back(i.data);
  return out;
}

TEST(ReplayToolPreviews, OnlyTheFourMostRecentEachAfterItsRound) {
  std::vector<std::string> shots;
  for (int i = 0; i < 5; ++i) shots.push_back(b64(png_bytes(16 + i)));
  Json messages = Json::array({text_message("user")});
  for (int i = 0; i < 5; ++i) {
    messages.push_back(text_message("assistant"));
    messages.push_back(tool_message(shots[i]));
  }
  messages.push_back(text_message("assistant"));
  auto table = image::replay_tool_previews(messages, J(R"({"apiProtocol":"responses"})"), true);
  // Round i's tool message is at 2 + 2i; its pictures go before the next assistant message.
  EXPECT_TRUE(replayed(table, 3).empty());
  for (int i = 1; i < 5; ++i) EXPECT_EQ(replayed(table, 3 + 2 * i), std::vector<std::string>{shots[i]}) << i;
  EXPECT_TRUE(image::replay_tool_previews(messages, Json::object(), false).empty());
}

TEST(ReplayToolPreviews, OneRunSharesOneInsertionInConversationOrder) {
  std::string a = b64(png_bytes(20)), b = b64(png_bytes(21));
  Json messages = Json::array({text_message("user"), text_message("assistant"), tool_message(a), tool_message(b)});
  auto table = image::replay_tool_previews(messages, Json::object(), true);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(replayed(table, 4), (std::vector<std::string>{a, b}));
}

TEST(ReplayToolPreviews, GeminiSkipsGifsAndLegacyPreviewsCoverTheirRun) {
  std::string png = b64(png_bytes(20)), gif = b64(chat_model_test::gif_bytes(20));
  Json messages = Json::array({text_message("user"), tool_message(png), tool_message(gif)});
  auto gemini = image::replay_tool_previews(messages, J(R"({"apiProtocol":"gemini"})"), true);
  EXPECT_EQ(replayed(gemini, 3), std::vector<std::string>{png});
  auto other = image::replay_tool_previews(messages, Json::object(), true);
  EXPECT_EQ(replayed(other, 3), (std::vector<std::string>{png, gif}));

  std::string legacy_shot = b64(png_bytes(30));
  Json legacy = Json{{"Role", "user"}, {"Content", texts::kLegacyPreviewZh}, {"Images", Json::array({legacy_shot})}};
  Json with_legacy =
      Json::array({text_message("user"), tool_message(png), tool_message(gif), legacy, text_message("assistant")});
  auto covered = image::replay_tool_previews(with_legacy, Json::object(), true);
  ASSERT_EQ(covered.size(), 1u);
  EXPECT_EQ(replayed(covered, 3), std::vector<std::string>{legacy_shot});

  Json archived = tool_message(png);
  archived["contextPreviewsArchived"] = true;
  EXPECT_TRUE(image::replay_tool_previews(Json::array({text_message("user"), archived}), Json::object(), true).empty());
}

TEST(LegacyToolPreview, RecognisesBothForms) {
  EXPECT_TRUE(image::is_legacy_tool_preview(Json{{"Role", "user"}, {"Content", texts::kLegacyPreviewZh}}));
  EXPECT_TRUE(image::is_legacy_tool_preview(
      Json{{"Role", "user"}, {"Content", texts::kLegacyPreviewEn}, {"Shown", {{"Hidden", true}}}}));
  EXPECT_FALSE(image::is_legacy_tool_preview(Json{{"Role", "user"}, {"Content", texts::kLegacyPreviewEn}}));
  EXPECT_FALSE(image::is_legacy_tool_preview(Json{{"Role", "assistant"}, {"Content", texts::kLegacyPreviewZh}}));
}

}  // namespace
