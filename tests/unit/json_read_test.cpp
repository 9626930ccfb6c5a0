/*
 * Checks how JSON text becomes a checked record or a run of values. The table of cases parses each
 * input while noting repeated members, hands both to read_struct with the field list, and compares
 * either the exact error text or the resulting fields. The cursor tests step through an object and
 * an array by hand, where a null, a value and the end must stay distinguishable. The last tests
 * pin the wording used for unexpected values and the paths recorded for repeated members.
 */
#include "core/json_read.hpp"

#include <gtest/gtest.h>

namespace trovalex {
namespace {

// A record of three fields: two required, the last a free-form optional member.
const std::vector<FieldSpec> kFields = {
    {"projectId", true, convert::text},
    {"clipIndex", true, convert::usize},
    {"style", false, nullptr, true},
};

// Exactly one of error and expected is set in each row; the test looks at error first and parses
// expected only when error is null.
struct StructCase {
  const char* name;
  const char* input;
  const char* error;     // expected error, or null
  const char* expected;  // expected fields as JSON, when no error
};

// GoogleTest finds this by argument-dependent lookup and shows the case name when a test fails,
// instead of the raw bytes of the struct.
void PrintTo(const StructCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadStructTest : public ::testing::TestWithParam<StructCase> {};

TEST_P(ReadStructTest, ReadsObjectAndArrayForms) {
  const StructCase& c = GetParam();
  auto parsed = parse_json_noting_repeats(c.input);
  ASSERT_TRUE(parsed) << parsed.message();
  // The parsed value keeps just one of two members with the same name, so a repeat can be detected
  // only through the set passed beside it. The empty string is the path of the root, under which
  // the members are looked up.
  auto result = read_struct("ClipRef", kFields, JsonNode{parsed->value, "", &parsed->repeated_members});
  if (c.error != nullptr) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), c.error);
    return;
  }
  ASSERT_TRUE(result) << result.message();
  // Comparing as JSON values makes the order of members irrelevant.
  EXPECT_EQ(json(*result), json::parse(c.expected));
}

// Arrays are read by position: ["p",3] lacks just the optional third field and passes, ["p"] lacks
// the required clipIndex and reports length 1, and four elements exceed the three fields. Names
// may hold only letters, digits and underscores and must be unique, since they become test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStructTest,
    ::testing::Values(
        StructCase{"object", R"({"projectId":"p1","clipIndex":2,"style":{"a":1},"other":true})", nullptr,
                   R"({"projectId":"p1","clipIndex":2,"style":{"a":1}})"},
        StructCase{"object_null_free_form_is_absent", R"({"projectId":"p","clipIndex":0,"style":null})",
                   nullptr, R"({"projectId":"p","clipIndex":0})"},
        StructCase{"object_missing_field", R"({"clipIndex":0})", "missing field `projectId`", nullptr},
        StructCase{"object_repeated_field", R"({"projectId":"a","projectId":"b","clipIndex":0})",
                   "duplicate field `projectId`", nullptr},
        StructCase{"object_repeated_unknown_key_ignored", R"({"x":1,"x":2,"projectId":"a","clipIndex":0})",
                   nullptr, R"({"projectId":"a","clipIndex":0})"},
        StructCase{"object_wrong_type", R"({"projectId":5,"clipIndex":0})",
                   "invalid type: integer `5`, expected a string", nullptr},
        StructCase{"object_negative_index", R"({"projectId":"p","clipIndex":-1})",
                   "invalid value: integer `-1`, expected usize", nullptr},
        StructCase{"object_float_index", R"({"projectId":"p","clipIndex":1.5})",
                   "invalid type: floating point `1.5`, expected usize", nullptr},
        StructCase{"array_full", R"(["p",3,[1,2]])", nullptr,
                   R"({"projectId":"p","clipIndex":3,"style":[1,2]})"},
        StructCase{"array_short_optional_defaults", R"(["p",3])", nullptr,
                   R"({"projectId":"p","clipIndex":3})"},
        StructCase{"array_null_optional", R"(["p",3,null])", nullptr, R"({"projectId":"p","clipIndex":3})"},
        StructCase{"array_too_short", R"(["p"])", "invalid length 1, expected struct ClipRef with 3 elements",
                   nullptr},
        StructCase{"array_empty", R"([])", "invalid length 0, expected struct ClipRef with 3 elements",
                   nullptr},
        StructCase{"array_too_long", R"(["p",3,null,4])",
                   "invalid length 4, expected fewer elements in array", nullptr},
        StructCase{"array_wrong_type", R"(["p","3"])", "invalid type: string \"3\", expected usize", nullptr},
        StructCase{"string_form", R"("p")", "invalid type: string \"p\", expected struct ClipRef", nullptr},
        StructCase{"null_form", R"(null)", "invalid type: null, expected struct ClipRef", nullptr}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A value can be taken once after each next_key; asking before the first key, or twice for the
// same key, is an error rather than an absent value.
TEST(JsonCursors, MapValueWithoutPendingKeyIsMissing) {
  const json object = {{"a", nullptr}, {"b", {1, 2}}};
  MapCursor cursor(JsonNode{object, "", nullptr});
  auto none = next_map_value_as_json(cursor);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "value is missing");

  ASSERT_EQ(cursor.next_key(), "a");
  auto a = next_map_value_as_json(cursor);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());                  // null reads as absent
  EXPECT_FALSE(next_map_value_as_json(cursor));  // the value was taken already

  ASSERT_EQ(cursor.next_key(), "b");
  auto b = next_map_value_as_json(cursor);
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**b, json({1, 2}));
  EXPECT_FALSE(cursor.next_key());
}

// A null element succeeds with an empty optional, while reading past the end fails, so callers can
// tell the two apart.
TEST(JsonCursors, SeqElementEndNullAndValue) {
  const json array = {nullptr, "x"};
  SeqCursor cursor(JsonNode{array, "", nullptr});
  auto first = next_seq_element_as_json(cursor);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  auto second = next_seq_element_as_json(cursor);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(**second, "x");
  EXPECT_FALSE(next_seq_element_as_json(cursor));
}

// Signed, unsigned and floating numbers are separate kinds in the JSON library: 2.0 keeps its
// decimal part and isn't reported as an integer. Strings appear quoted and escaped.
TEST(DescribeUnexpected, NamesEveryKind) {
  EXPECT_EQ(describe_unexpected(json(nullptr)), "null");
  EXPECT_EQ(describe_unexpected(json(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(json(7u)), "integer `7`");
  EXPECT_EQ(describe_unexpected(json(-7)), "integer `-7`");
  EXPECT_EQ(describe_unexpected(json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_unexpected(json("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe_unexpected(json::array()), "sequence");
  EXPECT_EQ(describe_unexpected(json::object()), "map");
}

TEST(ParseNotingRepeats, RefusesMalformedText) {
  EXPECT_FALSE(parse_json_noting_repeats("{\"a\":"));
  auto nested = parse_json_noting_repeats(R"({"outer":{"k":1,"k":2},"list":[{"z":1,"z":2}]})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->value["outer"]["k"], 2);  // the later value wins
  // Paths start at the root and use the index for array elements, so the repeated z in the first
  // list item is /list/0/z.
  EXPECT_EQ(nested->repeated_members, (std::set<std::string>{"/outer/k", "/list/0/z"}));
}

}  // namespace
}  // namespace trovalex
