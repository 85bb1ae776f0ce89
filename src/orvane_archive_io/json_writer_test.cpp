/*
 * Pins the exact JSON text of numbers, strings, containers and records, and the messages given for
 * values that have no readable text. Expected strings are compared byte for byte, so a change in
 * spacing, key order or number form fails here. Several tests also send the text back through
 * from_json_text, to show that what is written can be read again. Sample, with its JsonRecord
 * specialization, is the record type used to test field order and omission.
 */
#include "orvane_archive_io/json_writer.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_archive_io/json_record.hpp"

namespace orvane_archive_io {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

// The cases sit on both sides of each switch of form: 1e15 stays positional and 1e16 does not,
// 0.00001 stays and 0.000001 does not. 9007199254740993 is 2^53 + 1, which no double holds, so the
// literal itself rounds to the even neighbour ending in 2.
TEST(JsonWriter, DoubleForms) {
  const NumberCase cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.000001, "1e-6"},
      {0.00000025, "2.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {999999999999999.9, "999999999999999.9"}, {9007199254740993.0, "9007199254740992.0"},
      {0.000012345, "0.000012345"},
      {1e-5 * 0.99, "9.9e-6"},
      {1e300, "1e+300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_text(c.value), c.text) << c.text;
  }
}

// Exact equality is intended: a text one digit too short could read back as a neighbouring double.
TEST(JsonWriter, DoubleTextReadsBackExactly) {
  const double values[] = {0.1, 1e-300, std::numeric_limits<double>::max(), 2.0 / 3.0, 6.02214076e23, 1e-7, 4.35e15};
  for (double v : values) {
    const std::string text = json_number_text(v);
    auto back = from_json_text<double>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  // The zero byte is appended as a counted string because a literal converted to std::string would
  // end at it. The slash, 0x7f and the two-byte character must come out unchanged.
  append_json_string(out, std::string("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f") + "\xc3\xa9" + std::string(1, '\0'));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
}

TEST(JsonWriter, CompactContainersAndGenericKeyOrder) {
  EXPECT_EQ(to_json_text(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]");
  EXPECT_EQ(to_json_text(std::vector<std::string>{}), "[]");
  JsonValue v = JsonValue::object();
  v["b"] = JsonValue(1);
  v["a"] = JsonValue(JsonValue::Array{JsonValue(nullptr), JsonValue(true), JsonValue(-3), JsonValue(2.0), JsonValue("x y")});
  v["B"] = JsonValue::object();
  // Byte order puts "B" (0x42) before "a" (0x61), whatever the order of insertion.
  EXPECT_EQ(json_value_text(v), "{\"B\":{},\"a\":[null,true,-3,2.0,\"x y\"],\"b\":1}");
  EXPECT_EQ(to_json_text(std::map<std::string, double>{{"fy", 2.0}, {"fx", 1.0}}), "{\"fx\":1.0,\"fy\":2.0}");
  EXPECT_EQ(json_value_text(JsonValue(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  EXPECT_EQ(json_value_text(JsonValue(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

// Declared with z before a, so sorted output would be noticed. The two optionals differ: an absent
// m is written as null, an absent gone is left out.
struct Sample {
  std::uint32_t z = 0;
  std::string a;
  std::optional<double> m;
  std::optional<std::uint32_t> gone;
  std::string note;
};

}  // namespace

// A specialization has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed before it and reopened after it.
template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      json_field("z", &Sample::z), json_field("a", &Sample::a), json_field("m", &Sample::m),
      json_field("gone", &Sample::gone).omit_when(json_omit_absent<std::uint32_t>),
      json_field("note", &Sample::note).or_default().omit_when(json_omit_empty<std::string>)};
};

namespace {

TEST(JsonWriter, RecordKeysInDeclaredOrderWithOmissions) {
  Sample s;
  s.z = 7;
  s.a = "q";
  s.m = std::nan("");
  // gone is absent and note is empty, so both keys disappear, while the NaN in m keeps its key and
  // becomes null.
  EXPECT_EQ(to_json_text(s), "{\"z\":7,\"a\":\"q\",\"m\":null}");
  s.m.reset();
  s.gone = 3;
  s.note = "n";
  EXPECT_EQ(to_json_text(s), "{\"z\":7,\"a\":\"q\",\"m\":null,\"gone\":3,\"note\":\"n\"}");
  // A NaN in an optional number is written as null and reads back as absent.
  s.m = std::nan("");
  auto back = from_json_text<Sample>(to_json_text(s));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->m.has_value());
  EXPECT_EQ(back->gone, 3u);
}

TEST(JsonWriter, CheckRefusesNonFiniteRequiredNumbers) {
  EXPECT_TRUE(check_json(1.0));
  // A plain double cannot be read back from null, so here infinity is an error, unlike in an
  // optional or a generic value.
  auto bad = check_json(std::vector<double>{1.0, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "element 1: non-finite number has no JSON form");
  auto map_bad = to_json_text_checked(std::map<std::string, double>{{"k1", std::nan("")}});
  ASSERT_FALSE(map_bad);
  EXPECT_EQ(map_bad.error().message(), "field `k1`: non-finite number has no JSON form");
  // Text the reader would refuse as not UTF-8.
  auto bad_text = check_json(std::vector<std::string>{"ok", "caf\xe9"});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "element 1: string is not valid UTF-8");
  JsonValue options = JsonValue::object();
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids even though the byte
  // pattern looks well formed.
  options["k"] = JsonValue(JsonValue::Array{JsonValue("\xed\xa0\x80")});
  options["nan"] = JsonValue(std::nan(""));  // a generic value reads null back
  auto bad_value = check_json(options);
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message(), "field `k`: element 0: string is not valid UTF-8");
  // Two-byte and four-byte characters must both be accepted.
  EXPECT_TRUE(check_json(std::string("caf\xc3\xa9 \xf0\x9f\x98\x80")));
  // Optional numbers may be non-finite: null reads back as absent.
  EXPECT_TRUE(check_json(std::optional<double>(std::nan(""))));
}

}  // namespace
}  // namespace orvane_archive_io
