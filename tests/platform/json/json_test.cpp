#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace json = tovira::platform::json;

TEST(JsonParse, KeepsKeyOrderAndReplacesDuplicateInPlace) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"b":3,"a":2})");
}
