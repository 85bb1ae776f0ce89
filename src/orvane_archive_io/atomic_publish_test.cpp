/*
 * Runs three writes against one target: the first creates it, the second is refused and the third
 * replaces it. The order matters, since each check relies on the bytes the previous write left.
 */
#include "orvane_archive_io/atomic_publish.hpp"

#include <gtest/gtest.h>

#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::TempDir;

std::expected<int, IoError> write_bytes(OutputFile& f, std::vector<std::uint8_t> bytes) {
  if (auto s = f.write_all(bytes); !s) return std::unexpected(s.error());
  return 1;
}

TEST(AtomicPublish, NoReplaceCreatesButNeverReplaces) {
  TempDir dir;
  const auto target = dir / "out.bin";
  auto first = write_atomically(target, Publish::NoReplace, [](OutputFile& f) { return write_bytes(f, {1, 2}); });
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::file_bytes(target), (std::vector<std::uint8_t>{1, 2}));
  auto second = write_atomically(target, Publish::NoReplace, [](OutputFile& f) { return write_bytes(f, {3}); });
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_destination_exists(second.error()));
  EXPECT_EQ(second.error().message(), "destination already exists: " + target.string());
  EXPECT_EQ(testing::file_bytes(target), (std::vector<std::uint8_t>{1, 2}));
  // The refused write had already filled a temporary, so this shows that its guard deleted it.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"out.bin"}));
  auto replaced = write_atomically(target, Publish::Replace, [](OutputFile& f) { return write_bytes(f, {4}); });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(testing::file_bytes(target), (std::vector<std::uint8_t>{4}));
  // The code alone is not enough: a plain EEXIST lacks the prefix, as when no free temporary name
  // was found.
  EXPECT_FALSE(is_destination_exists(IoError::from_errno(EEXIST)));
}

}  // namespace
}  // namespace orvane_archive_io
