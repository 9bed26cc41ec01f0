// Parsing against node's WHATWG URL: cases.json holds what node's `URL` gives for every
// input in gen_cases.js (regenerate with
// `node tests/platform/url/gen_cases.js > tests/platform/url/cases.json`).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/url/url.hpp"

namespace url = tovira::platform::url;

namespace {

nlohmann::json load_cases() {
  std::ifstream in(std::string(TOVIRA_SOURCE_DIR) + "/tests/platform/url/cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

std::string describe(const nlohmann::json& c) {
  std::string s = "input " + nlohmann::json(c["input"]).dump();
  if (c.contains("base")) s += " base " + c["base"].dump();
  return s;
}

void check_case(const nlohmann::json& c) {
  SCOPED_TRACE(describe(c));
  const std::string input = c["input"];
  tovira::platform::Result<url::Url> got = [&]() -> tovira::platform::Result<url::Url> {
    if (!c.contains("base")) return url::parse(input);
    auto base = url::parse(c["base"].get<std::string>());
    if (!base) return std::unexpected(base.error());
    return url::join(*base, input);
  }();
  const std::string expect = c["expect"];
  if (expect == "fail") {
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->href();
    EXPECT_TRUE(got.error().text().starts_with("invalid URL: ")) << got.error().text();
    return;
  }
  if (expect == "unsupported") {
    ASSERT_FALSE(got.has_value()) << "parsed as " << got->href();
    EXPECT_EQ(got.error().text(), url::kErrUnsupportedScheme);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const url::Url& u = *got;
  EXPECT_EQ(u.href(), c["href"].get<std::string>());
  EXPECT_EQ(u.origin(), c["origin"].get<std::string>());
  EXPECT_EQ(u.scheme() + ":", c["protocol"].get<std::string>());
  EXPECT_EQ(u.username(), c["username"].get<std::string>());
  EXPECT_EQ(u.password(), c["password"].get<std::string>());
  EXPECT_EQ(u.host_port(), c["host"].get<std::string>());
  EXPECT_EQ(u.hostname(), c["hostname"].get<std::string>());
  EXPECT_EQ(u.port() ? std::to_string(*u.port()) : "", c["port"].get<std::string>());
  EXPECT_EQ(u.pathname(), c["pathname"].get<std::string>());
  EXPECT_EQ(u.search(), c["search"].get<std::string>());
  EXPECT_EQ(u.hash(), c["hash"].get<std::string>());
  // A serialised URL parses back to the same URL.
  auto again = url::parse(u.href());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, u);
}

}  // namespace

TEST(UrlOracle, AgreesWithNodeOnEveryCase) {
  const auto cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_GT(cases.size(), 150u);
  for (const auto& c : cases) check_case(c);
}
