// The game reads outside JSON by the text form of its values; these cases pin
// the rules controllers rely on when a service is loose about types.

#include "qv/platform/json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct TextCase {
  const char* json;
  const char* text;
  std::optional<int32_t> asInt;
};

class JsonTextForm : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTextForm, ReadsTextAndWholeNumber) {
  const auto& c = GetParam();
  const Json v = Json::parse(c.json);
  EXPECT_EQ(JsonText(v), c.text) << c.json;
  EXPECT_EQ(JsonInt32(v), c.asInt) << c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextForm,
    ::testing::Values(
        // A number as a string and as a number read the same.
        TextCase{R"("15")", "15", 15}, TextCase{"15", "15", 15}, TextCase{"-7", "-7", -7},
        TextCase{R"("-7")", "-7", -7}, TextCase{R"("+3")", "+3", 3}, TextCase{"15.0", "15", 15},
        // The 32-bit edges, and one past them either way.
        TextCase{"2147483647", "2147483647", 2147483647},
        TextCase{"-2147483648", "-2147483648", std::numeric_limits<int32_t>::min()},
        TextCase{"2147483648", "2147483648", std::nullopt},
        TextCase{R"("-2147483649")", "-2147483649", std::nullopt},
        TextCase{"18446744073709551615", "18446744073709551615", std::nullopt},
        TextCase{R"("99999999999999999999999")", "99999999999999999999999", std::nullopt},
        // Anything that is not a plain whole number fails.
        TextCase{"15.5", "15.5", std::nullopt}, TextCase{R"("15.5")", "15.5", std::nullopt},
        TextCase{R"("")", "", std::nullopt}, TextCase{R"("abc")", "abc", std::nullopt},
        TextCase{R"(" 15")", " 15", std::nullopt}, TextCase{R"("15 ")", "15 ", std::nullopt},
        TextCase{R"("1e3")", "1e3", std::nullopt}, TextCase{R"("-")", "-", std::nullopt},
        TextCase{R"("0x10")", "0x10", std::nullopt},
        // Bools read as the game compares them; null reads as nothing.
        TextCase{"true", "True", std::nullopt}, TextCase{"false", "False", std::nullopt},
        TextCase{"null", "", std::nullopt},
        // Containers never pass for a number.
        TextCase{R"({"a":1})", R"({"a":1})", std::nullopt},
        TextCase{"[15]", "[15]", std::nullopt}));

TEST(JsonAt, FollowsKeysAndIndicesAndIsNullSafe) {
  const Json v = Json::parse(R"({"data":{"android":"1.2","list":[{"id":"a"},{"id":7}]},"n":null})");
  EXPECT_EQ(JsonText(JsonAt(v, "data", "android")), "1.2");
  EXPECT_EQ(JsonInt32(JsonAt(v, "data", "list", 1, "id")), 7);
  EXPECT_EQ(JsonCount(JsonAt(v, "data", "list")), 2u);
  EXPECT_EQ(JsonCount(JsonAt(v, "data")), 2u);
  // Every kind of wrong step yields null, and null stays null to the end.
  EXPECT_TRUE(JsonAt(v, "missing", "android").is_null());
  EXPECT_TRUE(JsonAt(v, "data", "list", 2, "id").is_null());
  EXPECT_TRUE(JsonAt(v, "data", "list", -1).is_null());
  EXPECT_TRUE(JsonAt(v, "data", "android", "x").is_null());  // a key into a string
  EXPECT_TRUE(JsonAt(v, "data", 0).is_null());               // an index into an object
  EXPECT_TRUE(JsonAt(v, "n", "x").is_null());
  EXPECT_EQ(JsonCount(JsonAt(v, "data", "android")), 0u);
  EXPECT_TRUE(JsonHas(v, "n"));
  EXPECT_FALSE(JsonHas(v, "absent"));
}

TEST(JsonParse, OutsideTextNeverThrows) {
  EXPECT_EQ(JsonParse(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2]})"));
  for (const char* bad : {"", "{", "{\"a\":}", "not json", "[1,2", "\xff\xfe"}) {
    EXPECT_TRUE(JsonParse(bad).is_null()) << bad;
  }
  const std::string deep(200, '[');
  EXPECT_TRUE(JsonParse(deep + std::string(200, ']')).is_null());
  EXPECT_FALSE(JsonParse(std::string(10, '[') + std::string(10, ']')).is_null());
}

}  // namespace
}  // namespace qv
