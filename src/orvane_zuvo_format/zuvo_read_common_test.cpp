#include "orvane_zuvo_format/zuvo_read_common.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvane_archive_io/json_reader.hpp"

namespace orvane_zuvo_format::read_common {
namespace {

using orvane_archive_io::JsonValue;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Section documents keep the keys the reader consults, as a generic parse would give them, and
// nothing else; they refuse what a generic parse refuses, with the same message.
TEST(SectionDocument, KeepsTheConsultedKeysOnly) {
  std::string big_list = "[";
  for (int i = 0; i < 40000; ++i) big_list += i == 0 ? "0" : ",0";
  big_list += "]";
  const std::string text = R"( {"image_count":3,"extra":)" + big_list + R"(,"has_thumbnails":false,)" +
                           R"("point_constraint_names":["free","held"],"nested":{"a":{"b":[1,2]}},)" +
                           R"("has_normals":)" + big_list + R"(,"image_count":4} )";
  auto doc = parse_section_document(bytes_of(text));
  ASSERT_TRUE(doc) << doc.error().message();
  auto full = orvane_archive_io::parse_json_value(text);
  ASSERT_TRUE(full);
  ASSERT_TRUE(doc->is_object());
  EXPECT_EQ(doc->as_object().size(), 4u);
  for (const char* key : {"image_count", "has_thumbnails", "point_constraint_names"}) {
    ASSERT_NE(doc->find(key), nullptr) << key;
    EXPECT_EQ(*doc->find(key), *full->find(key)) << key;
  }
  EXPECT_EQ(doc->find("image_count")->as_u64(), 4u);  // a repeated key keeps its last value
  EXPECT_EQ(doc->find("extra"), nullptr);
  EXPECT_EQ(doc->find("nested"), nullptr);
  // A consulted key holding a huge container keeps an empty one of its kind: still no flag.
  EXPECT_EQ(*doc->find("has_normals"), JsonValue::array());
  EXPECT_FALSE(flag_set(*doc, "has_normals"));
  EXPECT_FALSE(thumbnails_expected(*doc));
  EXPECT_TRUE(count_matches(*doc, "image_count", 4));
}

TEST(SectionDocument, NonObjectsHaveNoKeysAndErrorsMatchTheGenericParse) {
  for (std::string_view text : {"[1,2,3]", " 5 ", "\"text\"", "null"}) {
    auto doc = parse_section_document(bytes_of(text));
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->find("image_count"), nullptr);
  }
  for (std::string_view text : {R"({"a":[1,2,]})", R"({"image_count":1,})", R"({"x":1} x)", R"({"x":NaN})",
                                R"([1,2)", R"({"has_normals":{"a":})", "", R"({"a":"\x"})", R"({"a":1 "b":2})"}) {
    auto doc = parse_section_document(bytes_of(text));
    auto full = orvane_archive_io::parse_json_value(text);
    ASSERT_FALSE(full) << text;
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().message(), full.error().message()) << text;
  }
  // Nesting deeper than the reader allows is refused in skipped values too.
  std::string deep = R"({"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto doc = parse_section_document(bytes_of(deep));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), orvane_archive_io::parse_json_value(deep).error().message());
}

}  // namespace
}  // namespace orvane_zuvo_format::read_common
