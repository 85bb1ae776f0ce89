/*
 * Checks the row map of a lineage and its JSON form. The lookup is tried on small hand-worked maps
 * and then on random monotone maps, whose answers are compared with a row list built step by step.
 * The JSON tests pin the exact text written, the freedom of key order when reading, and the error
 * sentences with their columns.
 */
#include "orvane_zuvo_format/zuvo_lineage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace orvane_zuvo_format {
namespace {

using orvane_archive_io::from_json_text;
using orvane_archive_io::to_json_text;

// Builds a map in the monotone form. Both lists must be passed in ascending order, as forward
// searches them without checking.
LineageMap monotone(std::uint32_t rows, std::vector<std::uint32_t> deleted,
                    std::vector<std::uint32_t> created) {
  return LineageMap{MonotoneLineage{rows, std::move(deleted), std::move(created)}};
}

TEST(LineageForward, Cases) {
  const LineageMap dense{DenseLineage{{2, std::nullopt, 0}}};
  EXPECT_EQ(dense.forward(0), 2u);
  EXPECT_EQ(dense.forward(1), std::nullopt);
  // Row 3 is past the end of the three-element table and gives none, just as the stored null at
  // row 1 does.
  EXPECT_EQ(dense.forward(3), std::nullopt);
  EXPECT_EQ(LineageMap{DenseLineage{}}.forward(0), std::nullopt);

  const auto same = monotone(3, {}, {});
  EXPECT_EQ(same.forward(2), 2u);
  EXPECT_EQ(same.forward(3), std::nullopt);

  // Row 2 loses one place to deleted row 1 and gains one from created row 0, going 2, 1, 2. Row 0
  // has nothing deleted below it, so it only moves up to 1.
  const auto m = monotone(5, {1}, {0});
  EXPECT_EQ(m.forward(0), 1u);
  EXPECT_EQ(m.forward(1), std::nullopt);
  EXPECT_EQ(m.forward(2), 2u);
  EXPECT_EQ(m.forward(4), 4u);
  EXPECT_EQ(m.forward(5), std::nullopt);

  // The created row takes position 2, so survivors 0 and 1 stay where they are and survivor 2
  // moves to 3.
  const auto later = monotone(3, {}, {2});
  EXPECT_EQ(later.forward(0), 0u);
  EXPECT_EQ(later.forward(1), 1u);
  EXPECT_EQ(later.forward(2), 3u);
}

// The monotone map against an explicit construction of the new row list.
TEST(LineageForward, MonotoneMatchesExplicitRowList) {
  // The fixed seed gives the same 200 trials on each run, so a trial number in a failure can be
  // found again.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint32_t rows = rng() % 20;
    std::vector<std::uint32_t> deleted;
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (rng() % 3 == 0) deleted.push_back(r);
    }
    const std::uint32_t survivors = rows - static_cast<std::uint32_t>(deleted.size());
    const std::uint32_t total = survivors + rng() % 6;
    // Choose which of the `total` new rows are created.
    std::vector<std::uint32_t> positions(total);
    // Taking a prefix of the shuffled positions picks distinct created rows. They are sorted
    // afterwards because the map needs ascending lists.
    for (std::uint32_t i = 0; i < total; ++i) positions[i] = i;
    std::shuffle(positions.begin(), positions.end(), rng);
    std::vector<std::uint32_t> created(positions.begin(), positions.begin() + (total - survivors));
    std::sort(created.begin(), created.end());
    // New rows in order: created positions hold no ancestor; the others take survivors in order.
    std::vector<std::optional<std::uint32_t>> expected(rows);
    std::uint32_t next_survivor = 0;
    std::vector<std::uint32_t> survivor_rows;
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (!std::binary_search(deleted.begin(), deleted.end(), r)) survivor_rows.push_back(r);
    }
    for (std::uint32_t row = 0; row < total; ++row) {
      if (std::binary_search(created.begin(), created.end(), row)) continue;
      // Deleted rows are not assigned here and keep their initial nullopt, which is the answer
      // expected for them.
      expected[survivor_rows[next_survivor++]] = row;
    }
    const auto map = monotone(rows, deleted, created);
    // Goes two rows past the ancestor's end, so the range check is covered even when rows is 0.
    for (std::uint32_t r = 0; r < rows + 2; ++r) {
      const std::optional<std::uint32_t> want = r < rows ? expected[r] : std::nullopt;
      ASSERT_EQ(map.forward(r), want) << "trial " << trial << " row " << r;
    }
  }
}

TEST(LineageJson, BothFormsWrittenWithTagFirstAndReadInAnyOrder) {
  EXPECT_EQ(to_json_text(monotone(5, {1}, {0})),
            R"({"form":"monotone","source_rows":5,"deleted":[1],"created":[0]})");
  EXPECT_EQ(to_json_text(LineageMap{DenseLineage{{2, std::nullopt, 0}}}),
            R"({"form":"dense","rows":[2,null,0]})");

  // `rows` stands before the tag, so it can be parsed only after the form is known; `extra`
  // belongs to neither form and is skipped.
  auto dense = from_json_text<LineageMap>(R"({"rows":[0],"extra":true,"form":"dense"})");
  ASSERT_TRUE(dense) << dense.error().message();
  EXPECT_EQ(*dense, (LineageMap{DenseLineage{{0}}}));
  auto mono = from_json_text<LineageMap>(R"({"created":[],"deleted":[2],"source_rows":3,"form":"monotone"})");
  ASSERT_TRUE(mono) << mono.error().message();
  EXPECT_EQ(*mono, monotone(3, {2}, {}));

  // The other form's keys are not read, whatever they hold, even repeated.
  auto loose = from_json_text<LineageMap>(R"({"source_rows":"x","rows":[1],"created":{},"created":1,"form":"dense"})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(*loose, (LineageMap{DenseLineage{{1}}}));
  auto loose_mono = from_json_text<LineageMap>(
      R"({"form":"monotone","rows":[-1],"rows":"y","source_rows":2,"deleted":[],"created":[]})");
  ASSERT_TRUE(loose_mono) << loose_mono.error().message();
  EXPECT_EQ(*loose_mono, monotone(2, {}, {}));
}

TEST(LineageJson, Refusals) {
  const auto error_of = [](std::string_view text) {
    auto r = from_json_text<LineageMap>(text);
    return r ? std::string("accepted") : r.error().message();
  };
  EXPECT_NE(error_of(R"({"rows":[]})").find("missing field `form`"), std::string::npos);
  EXPECT_NE(error_of(R"({"form":"Dense","rows":[]})")
                .find("unknown variant `Dense`, expected `monotone` or `dense`"),
            std::string::npos)
      << error_of(R"({"form":"Dense","rows":[]})");
  EXPECT_NE(error_of(R"({"form":"monotone","deleted":[],"created":[]})").find("missing field `source_rows`"),
            std::string::npos);
  EXPECT_NE(error_of(R"({"form":"dense","rows":[-1]})").find("expected u32"), std::string::npos);
  EXPECT_NE(error_of("[]").find("expected internally tagged enum LineageMap"), std::string::npos);
  // Column 32 is the closing quote of the second `rows` key, so the error points at the repeat and
  // not at the end of the object.
  EXPECT_EQ(error_of(R"({"rows":[],"form":"dense","rows":[1]})"), "duplicate field `rows` at line 1 column 32");
  // `source_rows` is passed over as a key of the other form. Column 42 is the closing quote of
  // "x": a value parsed late from its mark still reports its place in the full text.
  EXPECT_EQ(error_of(R"({"form":"dense","source_rows":1,"rows":"x"})"),
            "invalid type: string \"x\", expected a sequence at line 1 column 42");
  auto entry = from_json_text<LineageEntry>("3");
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().message().find("expected struct LineageEntry"), std::string::npos);
}

}  // namespace
}  // namespace orvane_zuvo_format
