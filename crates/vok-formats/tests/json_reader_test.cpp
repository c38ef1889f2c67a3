// The JSON reader's limits and the float arrays it reads and writes.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vok_formats/graph_file.hpp"
#include "json_reader.hpp"

namespace vok_formats::tests {

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each text goes through parse_json under the name f.json and the whole message is compared, so
// the wording, the place and the cut of long tokens are all pinned. A change to the message format
// has to be made here too.
TEST(JsonReader, RefusesWhatTheParserMustNotSeeWithThePlaceAndAShortMessage) {
  // The text is a std::string and not a C string because some cases carry a NUL byte in the
  // middle, which would end a C string early.
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // empty: accepted
  };
  // Texts with a NUL give their length explicitly. In the NUL then garbage case the object takes 8
  // bytes, the NUL is byte 9 and seven letters follow, 16 in all. Columns count from 1: with 64
  // levels allowed, the 65th bracket is refused at column 65. In a JSON pointer a slash in a key
  // becomes ~1 and a tilde ~0, so k/~ is reported as k~1~0. A cut token keeps 40 characters, and
  // for a string its opening quote is one of them, which leaves 39 letters.
  const std::vector<Case> cases = {
      {"deepest allowed", nested(kMaxJsonDepth), ""},
      {"one level deeper", nested(kMaxJsonDepth + 1),
       "f.json: line 1, column 65: arrays and objects nested deeper than 64 levels"},
      {"100,000 levels", nested(100000), "f.json: line 1, column 65: arrays and objects nested deeper than 64 levels"},
      {"brackets in strings do not count", "[\"" + std::string(200, '[') + "\\\"[\"]", ""},
      {"NUL then garbage", std::string("{\"a\": 1}\0garbage", 16), "f.json: line 1, column 9: unexpected NUL byte"},
      {"trailing bytes", "{\"a\": 1} x",
       "f.json: line 1, column 10: syntax error while parsing value - invalid literal; last read: '1} x'; "
       "expected end of input"},
      {"NUL after a backslash", std::string("[\"\\\0\"]", 5), "f.json: line 1, column 4: unexpected NUL byte"},
      {"trailing white space", "{\"a\": 1}\n \t\n", ""},
      {"duplicate key at the top", "{\"a\": 1, \"b\": 2, \"a\": 3}", "f.json: /a: duplicate key \"a\""},
      {"duplicate key deep inside", "{\"t\": [{\"x\": 1}, {\"n\": 1, \"k/~\": 2, \"k/~\": 3}]}",
       "f.json: /t/1/k~1~0: duplicate key \"k/~\""},
      {"equal keys in different objects", "[{\"a\": 1}, {\"a\": 2}]", ""},
      // A number beyond the double range: the pointer it would have and where it begins.
      {"number beyond a double at the top", "  1e400", "f.json: top level: line 1, column 3: number 1e400 out of range"},
      {"number beyond a double in an array", "[1,\n -1e400]",
       "f.json: /1: line 2, column 2: number -1e400 out of range"},
      {"number beyond a double under a key", "{\"t\": [{\"x\": 1}, {\"a/b\": 1E+999}]}",
       "f.json: /t/1/a~1b: line 1, column 26: number 1E+999 out of range"},
      {"a long number is cut", "[" + std::string(400, '9') + "]",
       "f.json: /0: line 1, column 2: number " + std::string(40, '9') + "... out of range"},
      {"largest double", "[1.7976931348623157e308]", ""},
      {"a long last token is cut", "[\"" + std::string(1000, 'a') + "\" x]",
       "f.json: line 1, column 1005: syntax error while parsing array - invalid literal; last read: '\"" +
           std::string(39, 'a') + "...'; expected ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FormatResult<nlohmann::json> parsed = parse_json("f.json", c.text);
    if (c.message.empty()) {
      // The streamed error() is evaluated only when the expectation fails. That matters because a
      // result that holds a value has no error to read.
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    } else {
      // This has to be an ASSERT: the next line reads error(), which exists only on a refused
      // result. One text wrongly accepted therefore ends the whole table.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

TEST(JsonReader, KeepsTheDocumentAndReadsMinusZeroAsMinusZeroPointZero) {
  const FormatResult<nlohmann::json> parsed =
      parse_json("f.json", R"({"a": [1, -2, 2.5, "s", true, null, {"b": {}}], "z": -0, "y": -0.0})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // The expected value is parsed by the library directly, so the comparison shows that the
  // reader's own checks do not alter an ordinary document. The minus zeros are kept out of this
  // array because equality cannot tell them from zero.
  EXPECT_EQ(parsed->at("a"), nlohmann::json::parse(R"([1, -2, 2.5, "s", true, null, {"b": {}}])"));
  for (const char* key : {"z", "y"}) {
    SCOPED_TRACE(key);
    // An integer zero has no sign, so -0 keeps its minus only if it is stored as a float. The type
    // is checked first because get<double>() would also convert an integer, and signbit is needed
    // because -0.0 == 0.0 is true.
    ASSERT_TRUE(parsed->at(key).is_number_float());
    EXPECT_TRUE(std::signbit(parsed->at(key).get<double>()));
  }
}

// Excerpts go into error messages. Containers are shown by their type name alone, scalars as JSON
// text, and long strings are cut with the dots placed after the closing quote.
TEST(JsonReader, ExcerptsAreShortAndCutBetweenCharacters) {
  EXPECT_EQ(excerpt(nlohmann::json::array({1, 2, 3})), "array");
  EXPECT_EQ(excerpt(nlohmann::json::object()), "object");
  EXPECT_EQ(excerpt(nlohmann::json(1.5)), "1.5");
  EXPECT_EQ(excerpt(nlohmann::json("short")), "\"short\"");
  std::string euros;
  // The euro sign takes three bytes in UTF-8, so this string has 100 characters in 300 bytes. The
  // limit counts characters: the expected excerpt holds 3 * kExcerptCharacters bytes, and no
  // character is split.
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(quoted_excerpt(euros), "\"" + euros.substr(0, 3 * kExcerptCharacters) + "\"...");
  EXPECT_EQ(quoted_excerpt("a\nb"), "\"a\\u000ab\"");
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal, and lets a NaN match itself, which
// == never does.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The decimal text must be rounded straight to a float. Going through a double rounds twice, and
// the cases near a halfway point give a different float, or an overflow, when that happens.
TEST(FloatArrays, EveryNumberRoundsOnceToTheNearestFloat) {
  struct Case {
    const char* text;
    float value;
  };
  // The neighbour of 1 is 1 + 2^-23, so the halfway point is 1 + 2^-24, which is
  // 1.000000059604644775390625 exactly.
  const float above_one = std::nextafter(1.0F, 2.0F);
  // Ties go to the even neighbour. 16777217 is 2^24 + 1, midway between 16777216 and 16777218, and
  // becomes 16777216. The smallest denormal is about 1.4e-45, so 1e-45 is more than half of it and
  // rounds up, while 1e-50 is far below half and becomes zero.
  const std::vector<Case> cases = {
      {"3.4028235e+38", FLT_MAX},           // the shortest form of the largest float
      {"-3.4028235e+38", -FLT_MAX},
      // Just under the halfway point between the largest float and 2^128, whose nearest
      // double is that halfway point: rounding the double would overflow.
      {"3.4028235677973366e+38", FLT_MAX},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"1.4e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-50", 0.0F},
      {"-0", -0.0F},
      {"-0.0", -0.0F},
      {"0", 0.0F},
      {"0.1", 0.1F},
      {"16777217", 16777216.0F},
      // Halfway between 1 and the next float, and a little above: the nearest double is
      // the halfway point itself, whose own rounding would give 1.
      {"1.0000000596046447753906251", above_one},
      {"1.0000000596046447753906250", 1.0F},
  };
  // The same numbers as a flat array and inside an object of named arrays.
  const auto read_both = [](const std::string& number) {
    // Both entry points must agree, so each number is read twice: the first result is from the
    // flat array, the second from the object. Failures are put in the list as well, which lets the
    // refusal loop below use the same helper.
    std::vector<FormatResult<std::vector<float>>> results;
    results.push_back(parse_float_array("f.json", "[" + number + "]"));
    const FormatResult<std::map<std::string, std::vector<float>>> named =
        parse_named_float_arrays("f.json", "{\"x\": [" + number + "]}");
    if (named) {
      results.emplace_back(named->at("x"));
    } else {
      // The error is wrapped again because the two results have different value types: a map on
      // one side, a single vector on the other.
      results.push_back(std::unexpected(named.error()));
    }
    return results;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const FormatResult<std::vector<float>>& values : read_both(c.text)) {
      ASSERT_TRUE(values.has_value()) << values.error().message;
      ASSERT_EQ(values->size(), 1U);
      // The bits are compared so that "-0" and "-0.0" must come back with their sign.
      EXPECT_EQ(bits(values->front()), bits(c.value));
    }
  }
  // The first text is just above the halfway point between the largest float and 2^128, one digit
  // away from the accepted 3.4028235677973366e+38. The other two fit a double easily but not a
  // float.
  for (const char* text : {"3.4028235677973367e+38", "1e39", "-1e39"}) {
    SCOPED_TRACE(text);
    for (const FormatResult<std::vector<float>>& values : read_both(text)) {
      ASSERT_FALSE(values.has_value());
      // The two forms report different places, such as /0 and /x/0, so only the phrase they share
      // is looked for.
      EXPECT_NE(values.error().message.find("out of range for a 32-bit float"), std::string::npos);
    }
  }
}

// Named arrays keep the reader's limits and its message format: the line and column of a
// syntax error, the JSON pointer of a value, short excerpts of long names and tokens.
TEST(NamedFloatArrays, RefusesWithThePlaceAndAShortMessage) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  // The name is far longer than a message may be. It serves as a key, as a value and as an
  // unterminated string, so a message that copied it whole would fail at once.
  const std::string long_name(100000, 'A');
  // In the too deep case the object is level 1 and its six leading characters come before the
  // brackets, so the 64th bracket is level 65 and stands at column 6 + 64 = 70. In the long token
  // case 11 characters precede the 100,000 letters, and the input ends at column 100,012.
  const std::vector<Case> cases = {
      {"duplicate key", "{\"x\": [1], \"x\": [2]}", "in.json: /x: duplicate key \"x\""},
      {"too deep", "{\"x\": " + nested(kMaxJsonDepth) + "}",
       "in.json: line 1, column 70: arrays and objects nested deeper than 64 levels"},
      {"not an object", "[1, 2]", "in.json: top level: expected an object mapping names to arrays of numbers, got array"},
      {"not an array", "{\"x\": 1}", "in.json: /x: expected an array of numbers, got number"},
      {"not a number", "{\"x\": [1, true]}", "in.json: /x/1: expected a number, got boolean"},
      {"not a number or name", "{\"x\": [1, \"one\"]}",
       "in.json: /x/1: expected a number, \"NaN\", \"-NaN\", \"Infinity\" or \"-Infinity\", got \"one\""},
      {"out of range", "{\"x\": [1e39]}", "in.json: /x/0: number 1e+39 out of range for a 32-bit float"},
      {"long name", "{\"" + long_name + "\": [\"" + long_name + "\"]}",
       "in.json: /" + std::string(40, 'A') + ".../0: expected a number, \"NaN\", \"-NaN\", \"Infinity\" or "
       "\"-Infinity\", got \"" + std::string(40, 'A') + "\"..."},
      {"long token", "{\"x\": [1, \"" + long_name,
       "in.json: line 1, column 100012: syntax error while parsing value - invalid string: missing closing "
       "quote; last read: '\"" + std::string(39, 'A') + "...'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FormatResult<std::map<std::string, std::vector<float>>> read = parse_named_float_arrays("in.json", c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_LT(read.error().message.size(), 300U);
  }
  // The accepted counterpart of the table: the largest float is in range, infinity is spelled as a
  // string, and an empty array stays as an entry of its own instead of being dropped.
  const FormatResult<std::map<std::string, std::vector<float>>> read =
      parse_named_float_arrays("in.json", R"({"x": [-0, 3.4028235e+38, "-Infinity"], "y": []})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), 2U);
  EXPECT_EQ(bits(read->at("x").at(0)), bits(-0.0F));
  EXPECT_EQ(read->at("x").at(1), FLT_MAX);
  EXPECT_EQ(read->at("x").at(2), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(read->at("y").empty());
}

// Named arrays as vokc run reads them: flat or with their shape, whole numbers kept
// exactly beside their floats; a shape that disagrees with the values is refused.
TEST(NamedArrays, KeepShapesAndWholeNumbersExactly) {
  // Array a mixes whole numbers written as 1 and as 3.0, b holds a fraction, c reaches the largest
  // 64-bit integer, d is one above it, and e names its fields in the other order.
  const FormatResult<std::map<std::string, NumberArray>> read = parse_named_arrays(
      "in.json", R"({"a": {"shape": [2, 2], "values": [1, -2, 3.0, 16777217]}, "b": [0.5, 1],
                     "c": [9223372036854775807, -0], "d": [9223372036854775808], "e": {"values": [], "shape": [0]}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const NumberArray& a = read->at("a");
  EXPECT_EQ(a.shape, (vok_compiler::Shape{2, 2}));
  EXPECT_EQ(a.values, (std::vector<float>{1.0F, -2.0F, 3.0F, 16777216.0F}));
  // 3.0 counts as a whole number, and 16777217 survives here although its float beside it was
  // rounded to 16777216.
  EXPECT_EQ(a.integers, (std::vector<std::int64_t>{1, -2, 3, 16777217}));
  EXPECT_FALSE(read->at("b").shape.has_value());
  // One fraction is enough to leave the integers empty for the whole array. Empty integers
  // therefore mean that the floats are the only record of the values.
  EXPECT_TRUE(read->at("b").integers.empty());
  // As an integer, -0 is plain 0; its sign can live only in the float.
  EXPECT_EQ(read->at("c").integers, (std::vector<std::int64_t>{INT64_MAX, 0}));
  // 9223372036854775808 is 2^63, one more than INT64_MAX, so it has no exact 64-bit signed form.
  EXPECT_TRUE(read->at("d").integers.empty());
  EXPECT_EQ(read->at("e").shape, (vok_compiler::Shape{0}));

  struct Case {
    std::string text;
    std::string message;
  };
  // A shape holds the product of its dimensions, so [2, 3] needs 6 values and two are refused. An
  // array given as an object must have both fields and no other.
  const std::vector<Case> cases = {
      {R"({"x": {"shape": [2, 3], "values": [1, 2]}})", "in.json: /x/shape: the shape holds 6 values, \"values\" has 2"},
      {R"({"x": {"shape": [2], "values": [1, 2], "dtype": "f4"}})",
       "in.json: /x/dtype: unknown field (an array with its shape has \"shape\" and \"values\")"},
      {R"({"x": {"values": [1, 2]}})", "in.json: /x: missing field \"shape\""},
      {R"({"x": {"shape": [-2], "values": []}})", "in.json: /x/shape/0: expected a non-negative integer, got -2"},
      {R"({"x": {"shape": [1], "values": [true]}})", "in.json: /x/values/0: expected a number, got boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FormatResult<std::map<std::string, NumberArray>> refused = parse_named_arrays("in.json", c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(FloatArrays, WhatIsWrittenReadsBackToTheSameBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The values cover both ends of the range, both zeros and both infinities. The last NaN is
  // computed because its sign depends on the processor, and the writer has to keep whichever sign
  // results.
  const std::vector<float> values = {FLT_MAX, -FLT_MAX, std::numeric_limits<float>::denorm_min(), FLT_MIN,
                                     -0.0F, 0.0F, 0.1F, 1e38F, std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), nan, std::copysign(nan, -1.0F),
                                     // a NaN as arithmetic makes it
                                     std::numeric_limits<float>::infinity() - std::numeric_limits<float>::infinity()};
  std::ostringstream text;
  write_float_array(text, values);
  EXPECT_NE(text.str().find("\"-NaN\""), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"Infinity\""), std::string::npos) << text.str();
  // Valid JSON for any other reader too.
  EXPECT_TRUE(nlohmann::json::accept(text.str()));
  const FormatResult<std::vector<float>> read = parse_float_array("f.json", text.str());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->size(), values.size());
  // The text spells only the sign of a NaN, so equal bits also mean that the reader builds the
  // same quiet NaN that went in.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bits((*read)[i]), bits(values[i])) << i;

  // The spellings are exact: lowercase "nan" is refused, and the message lists the four accepted
  // strings.
  const FormatResult<std::vector<float>> wrong = parse_float_array("f.json", "[1, \"nan\"]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "f.json: /1: expected a number, \"NaN\", \"-NaN\", \"Infinity\" or \"-Infinity\", got \"nan\"");
}

}  // namespace

}  // namespace vok_formats::tests
