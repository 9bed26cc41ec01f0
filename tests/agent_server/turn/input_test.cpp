/*
 * Checks the steps that turn a message's raw params into usable input, without a server or
 * database. Input::parse accepts or refuses the params, and its result feeds fingerprint, which
 * identifies the content, and stored_payload, which builds the JSON to keep. device_zone is tested
 * apart from these, as it takes only a zone name and an offset and falls back to the process's TZ
 * setting.
 */
#include "agent_server/turn/input.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent_server/turn/admission.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"

namespace {

namespace turn = tovira_app_server::turn;
namespace json = tovira::platform::json;
using json::Json;

Json J(const std::string& s) { return json::parse(s).value(); }

struct InputCase {
  const char* name;
  std::string params;
  std::string error;  // "" = accepted
};

class InputRead : public ::testing::TestWithParam<InputCase> {};

// A refusal must carry the exact text from the table and the code -32602, whether the JSON has the
// wrong shape or its content is unacceptable.
TEST_P(InputRead, ChecksMembersAndContent) {
  auto r = turn::Input::parse(J(GetParam().params));
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), GetParam().error);
    EXPECT_EQ(r.error().code(), -32602);
  }
}

// Thirty-two hex digits in both letter cases, the accepted stem of an audio name. The table makes
// a 31-digit name with substr(1) and a 33-digit one by adding a 0.
const std::string kHex = "0123456789abcdefABCDEF0123456789";

// Members of the wrong type give "invalid params", while well-formed but unusable content gets a
// message for the user. Null is refused for sessionId, text and idleOnly but accepted for
// audioPaths and mode. Blank text is fine once an image or audio file comes with it, and an empty
// images list doesn't count as one. 4294967296 is 2^32, one more than 32 unsigned bits can hold.
// The three audio names are all invalid, yet the count message wins, so the number is checked
// before the names.
INSTANTIATE_TEST_SUITE_P(
    Table, InputRead,
    ::testing::Values(
        InputCase{"not_object", "[]", "invalid params"}, InputCase{"no_session", R"({"text":"hi"})", "invalid params"},
        InputCase{"null_session", R"({"sessionId":null,"text":"hi"})", "invalid params"},
        InputCase{"empty_session", R"({"sessionId":"","text":"hi"})", "需要会话 ID 和消息正文、图片或音频"},
        InputCase{"blank_text", R"({"sessionId":"s","text":"   "})", "需要会话 ID 和消息正文、图片或音频"},
        InputCase{"blank_text_empty_images", R"({"sessionId":"s","text":" ","images":[]})",
                  "需要会话 ID 和消息正文、图片或音频"},
        InputCase{"blank_text_with_image", R"({"sessionId":"s","text":" ","images":["x"]})", ""},
        InputCase{"text_absent_with_audio", R"({"sessionId":"s","audioPaths":[")" + kHex + R"(.webm"]})", ""},
        InputCase{"null_text", R"({"sessionId":"s","text":null})", "invalid params"},
        InputCase{"number_text", R"({"sessionId":"s","text":5})", "invalid params"},
        InputCase{"null_idle", R"({"sessionId":"s","text":"a","idleOnly":null})", "invalid params"},
        InputCase{"string_idle", R"({"sessionId":"s","text":"a","idleOnly":"yes"})", "invalid params"},
        InputCase{"image_not_string", R"({"sessionId":"s","text":"a","images":[1]})", "invalid params"},
        InputCase{"claim_without_token", R"({"sessionId":"s","text":"a","attachmentClaims":[{"id":"x"}]})",
                  "invalid params"},
        InputCase{"bad_reference", R"({"sessionId":"s","text":"a","references":[{"title":"t"}]})", "invalid params"},
        InputCase{"offset_too_big", R"({"sessionId":"s","text":"a","utcOffsetMinutes":4294967296})", "invalid params"},
        InputCase{"three_audio", R"({"sessionId":"s","text":"a","audioPaths":["bad","bad","bad"]})",
                  "每条消息最多支持 2 个音频附件"},
        InputCase{"upper_ext", R"({"sessionId":"s","text":"a","audioPaths":[")" + kHex + R"(.WEBM"]})",
                  "音频附件标识无效"},
        InputCase{"short_name", R"({"sessionId":"s","text":"a","audioPaths":[")" + kHex.substr(1) + R"(.wav"]})",
                  "音频附件标识无效"},
        InputCase{"long_name", R"({"sessionId":"s","text":"a","audioPaths":[")" + kHex + R"(0.wav"]})",
                  "音频附件标识无效"},
        InputCase{"null_audio", R"({"sessionId":"s","text":"a","audioPaths":null,"mode":null})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputRead, KeepsTextUntrimmedAndCleansReferences) {
  std::string refs = "[";
  for (int i = 0; i < 20; ++i)
    refs += std::string(i ? "," : "") + R"({"id":"s_)" + std::to_string(i) + R"(","title":"T"})";
  refs += R"(,{"id":"s_own"}])";
  auto in = turn::Input::parse(J(R"({"sessionId":"s_own","text":"  hi  ","references":)" + refs + "}")).value();
  EXPECT_EQ(in.text, "  hi  ");
  // Twenty-one references are sent and the list is cut to sixteen, starting with the first one
  // sent.
  ASSERT_EQ(in.references.size(), 16u);
  EXPECT_EQ(in.references.front().id, "s_0");
}

TEST(DeviceZone, NameThenOffsetThenLocal) {
  // Tokyo is nine hours ahead of UTC, so a result of 9 * 3600 below means that neither the name
  // nor the offset was used. The setting stays in force for later tests in this process.
  setenv("TZ", "Asia/Tokyo", 1);
  // "Local" is not taken as a zone name, so the offset decides: 480 minutes is 8 * 3600 seconds.
  // In the next check a known name wins over the same offset.
  EXPECT_EQ(turn::device_zone(std::string("Local"), 480).offset_at(0), 8 * 3600);
  EXPECT_EQ(turn::device_zone(std::string("Europe/Paris"), 480).name(), "Europe/Paris");
  EXPECT_EQ(turn::device_zone(std::string("Nowhere/Unknown"), std::nullopt).offset_at(0), 9 * 3600);
  // An offset of 900 minutes, fifteen hours, is not accepted and the local zone is used. Zero is a
  // real offset and must not be mistaken for a missing one.
  EXPECT_EQ(turn::device_zone(std::nullopt, 900).offset_at(0), 9 * 3600);
  EXPECT_EQ(turn::device_zone(std::nullopt, 0).offset_at(0), 0);
  // A name of 129 characters is passed over like an unknown one, leaving -300 minutes, or five
  // hours behind UTC.
  EXPECT_EQ(turn::device_zone(std::string(129, 'a'), -300).offset_at(0), -5 * 3600);
}

TEST(Fingerprint, FiveFormsChosenByContent) {
  auto parse = [](const std::string& s) { return turn::Input::parse(J(s)).value(); };
  // Plain text is hashed on its own: the digits are the SHA-256 of the three bytes abc. An empty
  // images list must give the same value, or a client that starts sending the empty member would
  // have its resends treated as different input.
  EXPECT_EQ(turn::fingerprint(parse(R"({"sessionId":"s","text":"abc"})")),
            "kesh-text:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(turn::fingerprint(parse(R"({"sessionId":"s","text":"abc","images":[]})")),
            turn::fingerprint(parse(R"({"sessionId":"s","text":"abc"})")));
  EXPECT_EQ(turn::fingerprint(parse(R"({"sessionId":"s","text":"abc","images":["i"]})")).substr(0, 12), "kesh-images:");
  // a and b differ only in the claim token, which is left out of the digest, so a resend with a
  // fresh token still counts as the same message. c lacks the image and must differ.
  auto a = turn::fingerprint(
      parse(R"({"sessionId":"s","text":"x","images":["i"],"attachmentClaims":[{"id":"c","claimToken":"1"}]})"));
  auto b = turn::fingerprint(
      parse(R"({"sessionId":"s","text":"x","images":["i"],"attachmentClaims":[{"id":"c","claimToken":"2"}]})"));
  auto c = turn::fingerprint(parse(R"({"sessionId":"s","text":"x","attachmentClaims":[{"id":"c","claimToken":"2"}]})"));
  EXPECT_EQ(a.substr(0, 17), "kesh-attachments:");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The digested form escapes control characters and keeps non-ASCII bytes as they are.
  std::string expected_bytes = "[\"a\\n\\u0001é\",[],[],[{\"id\":\"s_2\",\"title\":\"T\"}],[]]";
  EXPECT_EQ(
      turn::fingerprint(parse("{\"sessionId\":\"s\",\"text\":\"a\\n\\u0001é\",\"references\":[[\"s_2\",\"T\"]]}")),
      "kesh-references:" + tovira::platform::crypto::sha256_hex(expected_bytes));
}

TEST(StoredPayload, FillsRequestIdCleansReferencesDropsClaims) {
  // The reference arrives with capitalised keys and stray spaces. It is stored with lower-case
  // keys, trimmed, and with the inner run of spaces reduced to one: " a  b " becomes "a b".
  Json params = J(
      R"({"sessionId":"s","text":"x","references":[{"ID":" s_9 ","Title":" a  b "}],"attachmentClaims":[],"extra":1})");
  auto in = turn::Input::parse(params).value();
  // Unknown members such as extra are kept and members stay in the order sent, with requestId
  // added at the end. The attachmentClaims member is dropped, so claim tokens don't reach the
  // stored payload.
  EXPECT_EQ(json::dump(turn::stored_payload(params, in, "r-1")),
            R"({"sessionId":"s","text":"x","references":[{"id":"s_9","title":"a b"}],"extra":1,"requestId":"r-1"})");
}

}  // namespace
