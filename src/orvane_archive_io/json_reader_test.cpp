/*
 * Feeds short JSON texts through the generic parser, the record decoder and a hand-driven reader,
 * then compares the decoded values or the exact error texts, most of them with line and column.
 * The small structs at the top are bound to JSON keys by JsonRecord specializations, which
 * from_json_text looks up by type to match keys, reject repeats and fill in defaults. Syntax cases
 * go through parse_json_value, while type, range and field rules go through the records. The
 * tagged-object test takes a longer path: the object is buffered as a generic value first and
 * decoded from that buffer afterwards. No state is shared between tests, so they can run in any
 * order.
 */
#include "orvane_archive_io/json_reader.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_archive_io/json_record.hpp"
#include "orvane_archive_io/workspace.hpp"

namespace orvane_archive_io {
namespace {

struct Frames {
  std::uint32_t frame_count = 0;
  // Being optional, this may be null or absent without an error, and either way it stays empty.
  std::optional<std::string> label;
};

struct Counts {
  std::uint32_t point_count = 0;
  std::uint32_t infinity_point_count = 0;
  std::uint64_t big = 0;
  std::int32_t offset = 0;
};

}  // namespace

// The unnamed namespace is closed around each specialization because C++ does not allow a template
// to be specialized inside a nested namespace. It must also come before the first from_json_text
// call that uses it.
template <>
struct JsonRecord<Frames> {
  // This text, not the C++ type name, appears in errors as "expected struct FramesMetadata".
  static constexpr std::string_view name = "FramesMetadata";
  static constexpr auto fields = std::tuple{json_field("frame_count", &Frames::frame_count),
                                            json_field("label", &Frames::label)};
};

template <>
struct JsonRecord<Counts> {
  static constexpr std::string_view name = "Counts";
  // Covers the two field modifiers. also_reads accepts a second key for the same member, and
  // or_default lets a key be absent, leaving the member at its initializer. point_count has no
  // default, so one of its two keys must be present.
  static constexpr auto fields = std::tuple{
      json_field("point_count", &Counts::point_count).also_reads("points3d_count"),
      json_field("infinity_point_count", &Counts::infinity_point_count).or_default(),
      json_field("big", &Counts::big).or_default(), json_field("offset", &Counts::offset).or_default()};
};

namespace {

// The message is compared whole, position included, so rewording an error or moving the point
// where it is raised breaks a case.
struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, SyntaxErrorTexts) {
  // Columns count bytes from 1 within the line. A misplaced byte is reported at its own column: in
  // "[1 2]" the 2 is column 4. When input ends early, the column is the number of bytes read on
  // that line, so empty text gives column 0. Errors found only once a token is complete point at
  // its last byte, as with 1e400 at column 5 or the final hex digit of a lone surrogate escape.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"NaN", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"[-Infinity]", "invalid number at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_value(c.text);
    // ASSERT rather than EXPECT, because calling error() on a result that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, NestingLimit) {
  // Exactly kJsonMaxDepth levels must pass. With one more, the error lands on the bracket that
  // opens level 129, hence column 129.
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json_value(ok));
  const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  auto v = parse_json_value(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 129");
  // Skipped values are held to the same limit.
  std::string nested_obj;
  // The record's own object is already level one, so kJsonMaxDepth objects under the undeclared
  // key "x" reach 129 levels.
  for (int i = 0; i < kJsonMaxDepth; ++i) nested_obj += "{\"a\":";
  nested_obj += "1" + std::string(kJsonMaxDepth, '}');
  auto skipped = from_json_text<Frames>("{\"x\":" + nested_obj + ",\"frame_count\":1}");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text, "recursion limit exceeded");
}

TEST(JsonReader, ValuesAndNumbers) {
  // Number edges in one array: -0 becomes a double so its sign survives, 18446744073709551616 is
  // one past the u64 maximum and falls back to a double, and 1e-400 underflows quietly to zero,
  // although 1e400 is refused as out of range. The string joins a surrogate pair into one
  // four-byte UTF-8 character.
  auto v = parse_json_value(" {\"b\":[1,-2,2.5,-0,18446744073709551616,1e-400,\"\\u00e9\\ud83d\\ude00\\/\"],\"a\":null,\"a\":true} ");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->is_object());
  // "b" comes first in the text, so finding "a" at begin() shows that members are not kept in
  // input order.
  EXPECT_EQ(v->as_object().begin()->first, "a");
  EXPECT_EQ(*v->find("a"), JsonValue(true));  // a later repeat replaces in a generic value
  const auto& b = v->find("b")->as_array();
  EXPECT_TRUE(b[0].is_u64());
  EXPECT_TRUE(b[1].is_i64());
  EXPECT_EQ(b[2].as_double(), 2.5);
  EXPECT_TRUE(b[3].is_double());
  EXPECT_TRUE(std::signbit(b[3].as_double()));
  EXPECT_EQ(b[4].as_double(), 18446744073709551616.0);
  EXPECT_EQ(b[5].as_double(), 0.0);
  EXPECT_EQ(b[6].as_string(), "\xc3\xa9\xf0\x9f\x98\x80/");
  // Correct rounding of decimal text.
  auto d = from_json_text<double>("0.30000000000000004");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0.1 + 0.2);
  auto sub = from_json_text<double>("5e-324");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, std::numeric_limits<double>::denorm_min());
}

TEST(JsonReader, RecordRules) {
  // The column tells how much was consumed. A wrong scalar is read first, so the error sits on its
  // last byte: "x" ends at column 18. A wrong array or object is left unopened, so the error stays
  // on the colon at column 15, or at column 0 when it is the whole document. Integers outside the
  // range are an "invalid value", while anything written or kept as floating point, -0 included,
  // is an "invalid type".
  const ErrorCase cases[] = {
      {"{}", "missing field `frame_count` at line 1 column 2"},
      {"{\"frame_count\":1,\"frame_count\":2}", "duplicate field `frame_count` at line 1 column 30"},
      {"{\"frame_count\":\"x\"}", "invalid type: string \"x\", expected u32 at line 1 column 18"},
      {"{\"frame_count\":\"a\\\"\\n\"}", "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 22"},
      {"{\"frame_count\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {"{\"frame_count\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {"{\"frame_count\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 18"},
      {"{\"frame_count\":1e20}", "invalid type: floating point `1e20`, expected u32 at line 1 column 19"},
      {"{\"frame_count\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 17"},
      {"{\"frame_count\":null}", "invalid type: null, expected u32 at line 1 column 19"},
      {"{\"frame_count\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 19"},
      {"{\"frame_count\":[1]}", "invalid type: sequence, expected u32 at line 1 column 15"},
      {"{\"frame_count\":{}}", "invalid type: map, expected u32 at line 1 column 15"},
      {"{\"frame_count\":1,\"label\":3}", "invalid type: integer `3`, expected a string at line 1 column 26"},
      {"[1]", "invalid type: sequence, expected struct FramesMetadata at line 1 column 0"},
      {"\"s\"", "invalid type: string \"s\", expected struct FramesMetadata at line 1 column 3"},
      {"null", "invalid type: null, expected struct FramesMetadata at line 1 column 4"},
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"frame_count\":1} {}", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto v = from_json_text<Frames>(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, RecordAcceptsAnyOrderSkipsUnknownAndDefaults) {
  auto f = from_json_text<Frames>(" {\"x\":[1,{\"y\":null}],\n \"label\":null, \"frame_count\":3 } ");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->frame_count, 3u);
  EXPECT_FALSE(f->label);

  auto c = from_json_text<Counts>("{\"points3d_count\":5}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->point_count, 5u);
  EXPECT_EQ(c->infinity_point_count, 0u);
  // Both keys fill one member, so using them together counts as a repeat. It is reported under the
  // primary name, at the closing quote of the second key.
  auto both = from_json_text<Counts>("{\"point_count\":5,\"points3d_count\":6}");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "duplicate field `point_count` at line 1 column 33");
  // One past the u64 maximum has already become a double by the time the type is checked, so the
  // complaint is about type. The i32 case below still fits an i64 and is therefore a value error.
  auto wide = from_json_text<Counts>("{\"point_count\":1,\"big\":18446744073709551616}");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text, "invalid type: floating point `1.8446744073709552e19`, expected u64");
  auto neg = from_json_text<Counts>("{\"point_count\":1,\"offset\":-2147483649}");
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text, "invalid value: integer `-2147483649`, expected i32");
  auto ok = from_json_text<Counts>("{\"point_count\":1,\"big\":18446744073709551615,\"offset\":-2147483648}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->big, 18446744073709551615u);
  EXPECT_EQ(ok->offset, INT32_MIN);
}

TEST(JsonReader, VariantsAndArrays) {
  const std::string_view names[] = {"monotone", "dense"};
  JsonReader r("\"Dense\"");
  std::size_t index = 9;
  auto s = read_string_variant(r, names, index);
  ASSERT_FALSE(s);
  // Matching is case-sensitive. Two candidates are joined with "or", while three are listed after
  // "one of".
  EXPECT_EQ(s.error().message(), "unknown variant `Dense`, expected `monotone` or `dense` at line 1 column 7");
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant_text("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");

  auto arr = from_json_text<std::array<double, 3>>("[1,2]");
  ASSERT_FALSE(arr);
  // The length is judged once the closing bracket has been read, hence column 5.
  EXPECT_EQ(arr.error().message(), "invalid length 2, expected an array of length 3 at line 1 column 5");
  auto good = from_json_text<std::array<double, 2>>("[1,2.5]");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[1], 2.5);
}

struct Dense {
  std::vector<std::optional<std::uint32_t>> rows;
};

}  // namespace

template <>
struct JsonRecord<Dense> {
  static constexpr std::string_view name = "Dense";
  static constexpr auto fields = std::tuple{json_field("rows", &Dense::rows)};
};

namespace {

TEST(JsonReader, InternallyTaggedObjects) {
  const std::string_view forms[] = {"monotone", "dense"};
  // Reads in two steps: read_tagged_object buffers the whole object and resolves the tag to its
  // index in forms, then decode_buffered builds the record from the buffer. The reader is passed
  // again because it supplies the position for errors.
  auto read = [&](std::string_view text) -> std::expected<Dense, JsonError> {
    JsonReader r(text);
    std::size_t index = 0;
    JsonValue object;
    if (auto s = read_tagged_object(r, "form", forms, "internally tagged enum LineageMap", index, object); !s) {
      return std::unexpected(s.error());
    }
    // Index starts at 0, so a 1 here proves that the tag lookup set it to the slot of "dense".
    EXPECT_EQ(index, 1u);
    return decode_buffered<Dense>(r, object);
  };
  // The tag comes last here, which works only because the members before it are buffered.
  auto ok = read("{\"rows\":[2,null,0],\"form\":\"dense\"}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->rows, (std::vector<std::optional<std::uint32_t>>{2u, std::nullopt, 0u}));
  // Apart from the "[]" case, which fails before anything is consumed, errors point at the
  // object's closing brace, since it has been read in full by then. The bad -1 ends at column 26
  // but is reported at column 28.
  const ErrorCase cases[] = {
      {"{\"rows\":[]}", "missing field `form` at line 1 column 11"},
      {"{\"form\":\"Dense\"}", "unknown variant `Dense`, expected `monotone` or `dense` at line 1 column 16"},
      {"{\"form\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {"[]", "invalid type: sequence, expected internally tagged enum LineageMap at line 1 column 0"},
      {"{\"form\":\"dense\",\"rows\":[-1]}", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {"{\"form\":\"dense\"}", "missing field `rows` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
  }
}

TEST(JsonReader, WorkspaceRecord) {
  WorkspaceMetadata w;
  w.absolute_path = "/data/ws";
  w.relative_path = ".";
  w.contents.feature_tool = "orvane";
  w.contents.feature_type = "sift";
  w.contents.feature_options = JsonValue::object();
  // Inserted as z then a, but expected in the text as a then z: free-form options are written in
  // key order, while record fields follow a fixed order.
  w.contents.feature_options["z"] = JsonValue(1);
  w.contents.feature_options["a"] = JsonValue(0.5);
  w.contents.feature_prefix_dir = "features";
  const std::string text = to_json_text(w);
  EXPECT_EQ(text,
            "{\"absolute_path\":\"/data/ws\",\"relative_path\":\".\",\"contents\":{\"feature_tool\":\"orvane\","
            "\"feature_type\":\"sift\",\"feature_options\":{\"a\":0.5,\"z\":1},\"feature_prefix_dir\":\"features\"}}");
  auto back = from_json_text<WorkspaceMetadata>(text);
  ASSERT_TRUE(back);
  // Equality covers the options too, so the 1 stored from an int must equal the 1 read back from
  // text.
  EXPECT_EQ(*back, w);

  // The null options value is not what gets reported; the absent key after it is.
  auto missing = from_json_text<WorkspaceMetadata>(
      "{\"absolute_path\":\"\",\"relative_path\":\"\",\"contents\":{\"feature_tool\":\"t\",\"feature_type\":\"s\","
      "\"feature_options\":null}}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `feature_prefix_dir`");
  auto wrong = from_json_text<WorkspaceMetadata>("{\"absolute_path\":\"\",\"relative_path\":\"\",\"contents\":5}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "invalid type: integer `5`, expected struct WorkspaceContents");
  auto not_object = from_json_text<WorkspaceMetadata>("[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text, "invalid type: sequence, expected struct WorkspaceMetadata");
}

}  // namespace
}  // namespace orvane_archive_io
