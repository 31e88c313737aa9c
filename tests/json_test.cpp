// The JSON text form: what is read, what is refused, and the exact bytes written.
#include "json/json.h"

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace quorvane::json {
namespace {

using quorvane::testing::read_file;
using quorvane::testing::vector_path;

// Drives read and write from both ends: texts are accepted, refused or given an exact number type,
// and values come out as exact bytes. This helper joins the two and gives the written form of a
// text, so a test can state input and output as a pair. A refused text fails the running test and
// comes back as a marker, so an absent value is not dereferenced. Two tests walk the whole
// external suite, while the others use tables and literals.
std::string rewrite(std::string_view text) {
  auto v = read(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? write(*v) : std::string("<refused>");
}

// The prefix of a file name carries the expected result: y_ must be accepted, n_ must be refused,
// and other names may go either way.
TEST(JsonRead, ExternalSuiteAcceptsEveryValidTextAndRefusesEveryInvalidOne) {
  int accepted = 0, refused = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(vector_path("json-testsuite/test_parsing"))) {
    const std::string name = entry.path().filename();
    const std::string text = read_file(entry.path());
    auto v = read(text);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v.ok()) << name;
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.ok()) << name;
      ++refused;
    } else {
      // Implementation-defined texts: no crash, and what is accepted writes and reads back equal.
      if (v) {
        EXPECT_EQ(*read(write(*v)), *v) << name;
      }
      ++either;
    }
  }
  // Exact totals, 318 files together, keep the test from passing on an empty or incomplete
  // directory.
  EXPECT_EQ(accepted, 95);
  EXPECT_EQ(refused, 188);
  EXPECT_EQ(either, 35);
}

TEST(JsonRead, ImplementationDefinedTextsHaveFixedOutcomes) {
  // Decisions for texts that RFC 8259 leaves open: UTF-8 only, no byte order mark,
  // lone surrogate escapes and numbers that overflow a double are refused, while
  // integers too big for 64 bits and very small exponents become floats.
  const struct {
    const char* file;
    bool accepted;
  } cases[] = {
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_invalid_utf-8.json", false},
      {"i_string_lone_second_surrogate.json", false},
      {"i_number_huge_exp.json", false},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_double_huge_neg_exp.json", true},
      {"i_structure_500_nested_arrays.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(read_file(vector_path(std::string("json-testsuite/test_parsing/") + c.file))).ok(), c.accepted)
        << c.file;
  }
}

TEST(JsonRead, RefusalsSayNotJsonWithTheReasonAsCause) {
  for (const char* text :
       {"", "not json", "{\"a\":1}x", "{\"op\":\"ticket\"} {\"op\":\"ticket\"}", "\xEF\xBB\xBF{}", "[1,]"}) {
    auto v = read(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().text, "not JSON");
    // Stops the test on a mismatch, because the next line indexes the first cause.
    ASSERT_EQ(v.error().causes.size(), 1u);
    EXPECT_FALSE(v.error().causes[0].empty());
  }
}

TEST(JsonRead, WhitespaceAroundTheValueIsAllowed) {
  EXPECT_EQ(rewrite(" \t\r\n{\"a\":1}  \n"), "{\"a\":1}");
  EXPECT_FALSE(read("{\"a\":1}  \nx").ok());
  // The explicit length keeps the NUL as a third byte; without it the string would end at "{}" and
  // be valid. A NUL after the value counts as trailing text, not as whitespace.
  EXPECT_FALSE(read(std::string("{}\0", 3)).ok());
}

TEST(JsonRead, NestingIsLimitedTo127Levels) {
  // nested(3, '[', ']') gives "[[[]]]", so depth is the number of brackets open at the innermost
  // point.
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_TRUE(read(nested(127, '[', ']')).ok());
  EXPECT_FALSE(read(nested(128, '[', ']')).ok());
  std::string objects;
  // Builds 127 open objects around the scalar 1, which adds no level itself. One array around them
  // makes 128, which shows that arrays and objects share a single count.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(read(objects).ok());
  EXPECT_FALSE(read("[" + objects + "]").ok());
  // Deep input is refused without recursion.
  EXPECT_FALSE(read(std::string(1'000'000, '[')).ok());
  // Offsets start at zero: the 128th bracket, the first one too deep, is byte 127.
  EXPECT_EQ(read(nested(128, '[', ']')).error().causes[0], "nesting deeper than 127 levels at byte 127");
}

// A number without fraction or exponent stays an integer while it fits: unsigned up to 2^64-1,
// signed down to -2^63. One step past either end it becomes a float and loses digits. A fraction
// or exponent makes a float even of a whole number, so 1e2 is written as 100.0 and reads back as a
// float.
TEST(JsonRead, NumbersKeepTheirForm) {
  const struct {
    const char* text;
    Value::value_t type;
    const char* written;
  } cases[] = {
      {"1", Value::value_t::number_unsigned, "1"},
      {"0", Value::value_t::number_unsigned, "0"},
      {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Value::value_t::number_integer, "-1"},
      {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
      {"1.0", Value::value_t::number_float, "1.0"},
      {"1e2", Value::value_t::number_float, "100.0"},
      {"-0.0", Value::value_t::number_float, "-0.0"},
      {"0.1", Value::value_t::number_float, "0.1"},
      {"1700000000.0", Value::value_t::number_float, "1700000000.0"},
      {"1700000000.25", Value::value_t::number_float, "1700000000.25"},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(write(*v), c.written) << c.text;
  }
}

// The rows pin where the layout switches: 1e15 is still written out in full and 1e16 takes an
// exponent, while 0.00001 stays plain and 0.000001 becomes 1e-6. Whole values in plain layout keep
// ".0", which marks them as floats.
TEST(JsonWrite, FloatsAreShortestRoundTripWithAFixedLayout) {
  const struct {
    double value;
    const char* written;
  } cases[] = {
      {25.0, "25.0"},
      {1700000000.0, "1700000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.value)), c.written);
    // Infinity and NaN have no JSON number form and are written as null, so those rows have no
    // double to read back.
    if (std::string(c.written) != "null") {
      auto back = read(c.written);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->get<double>(), c.value) << c.written;
    }
  }
}

// Order goes by unsigned bytes, not by alphabet: B (0x42), a (0x61), y (0x79), then é, whose first
// byte is 0xC3. A comparison of signed chars would put é first.
TEST(JsonWrite, MembersComeOutInByteOrderAtEveryDepthWithoutWhitespace) {
  EXPECT_EQ(rewrite("{\"b\":1,\"a\":[true,null]}"), "{\"a\":[true,null],\"b\":1}");
  EXPECT_EQ(rewrite("{ \"z\" : { \"y\":1, \"B\":2, \"\xC3\xA9\":3, \"a\":4 } , \"A\" : [ ] }"),
            "{\"A\":[],\"z\":{\"B\":2,\"a\":4,\"y\":1,\"\xC3\xA9\":3}}");
}

// A repeated name is no reason to refuse the text; one member is left, holding 3.
TEST(JsonRead, ALaterDuplicateMemberReplacesTheEarlier) {
  EXPECT_EQ(rewrite("{\"a\":1,\"b\":2,\"a\":3}"), "{\"a\":3,\"b\":2}");
}

TEST(JsonWrite, StringsEscapeOnlyWhatMustBeEscaped) {
  // Built byte by byte because the first character is NUL, which would end a C string literal at
  // once.
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(write(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");
  EXPECT_EQ(write(Value("tab\tand\x01")), "\"tab\\tand\\u0001\"");
  // Quote and backslash gain a backslash, while the slash, 0x7f and multi-byte characters pass
  // through as they are.
  EXPECT_EQ(write(Value("q\"b\\s/\x7f\xC3\xA9\xF0\x9F\x98\x80")), "\"q\\\"b\\\\s/\x7f\xC3\xA9\xF0\x9F\x98\x80\"");
  // Escapes in the input are decoded, then written in the one form.
  EXPECT_EQ(rewrite("\"\\u00e9\\/\\u001F\\ud83d\\ude00\""), "\"\xC3\xA9/\\u001f\xF0\x9F\x98\x80\"");
}

TEST(JsonRead, EveryRunOfAStringIsCheckedAroundItsEscapes) {
  // A record text inside a poll answer: escapes between runs of plain and multi-byte text.
  const std::string text = "{\"body\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"n\":1}\n";
  auto v = read(write(Value(text)));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get<std::string>(), text);
  std::string written;
  // Both ways of writing a string must agree to the byte.
  write_string(written, text);
  EXPECT_EQ(written, write(Value(text)));
  for (const char* bad : {"\"a\\n\xC3\"", "\"\\\"\xED\xA0\x80\\\"\"", "\"\\u0041\xFF\"", "\"ok\\t\x01\""}) {
    EXPECT_FALSE(read(bad).ok()) << bad;
  }
}

TEST(JsonWrite, ReadingWhatWasWrittenGivesTheSameValue) {
  for (const auto& entry : std::filesystem::directory_iterator(vector_path("json-testsuite/test_parsing"))) {
    auto v = read(read_file(entry.path()));
    if (!v) continue;
    const std::string once = write(*v);
    auto again = read(once);
    ASSERT_TRUE(again.ok()) << entry.path();
    // Comparing bytes is stricter than comparing numbers: -0.0 equals 0.0 as a double but is
    // written differently.
    EXPECT_EQ(write(*again), once) << entry.path();
  }
}

}  // namespace
}  // namespace quorvane::json
