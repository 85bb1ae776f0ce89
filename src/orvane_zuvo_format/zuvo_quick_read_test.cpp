/*
 * Checks the quick reads and the workspace search against real files in a temporary directory.
 * Most cases write a sample with the normal writer, load it as a TestArchive, edit or remove
 * entries, save it under a new name and read that back. The workspace cases need only directories,
 * links and marker files, since the search never opens the `.zuvo` file itself.
 */
#include "orvane_zuvo_format/zuvo_quick_read.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "orvane_zuvo_format/zuvo_read_test_support.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace orvane_zuvo_format {
namespace {

using namespace test_support;
using orvane_archive_io::JsonValue;

TEST(ZuvoQuickRead, MetadataAndContentHashAreWhatTheWriterWrote) {
  TempDir dir;
  SampleOptions o;
  o.rigs = o.lineage = o.world_space_unit = true;
  ZuvoData data = make_sample(o);
  // The expected hash is computed on a separate copy, so that call cannot change the data that is
  // written afterwards.
  ZuvoData copy = data;
  auto expected = content_hash_of(copy, WriteOptions{});
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(write_zuvo(dir / "s.zuvo", data).has_value());

  auto metadata = read_zuvo_metadata(dir / "s.zuvo");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  // The write time comes back from written.json.zst; metadata.json.zst itself never holds it.
  EXPECT_EQ(*metadata, data.metadata);
  EXPECT_FALSE(metadata->timestamp.empty());
  TestArchive a = TestArchive::load(dir / "s.zuvo");
  // Shows that the timestamp found above cannot have come from the metadata entry.
  EXPECT_EQ(a.text("metadata.json.zst").find("timestamp"), std::string::npos);

  auto hash = read_zuvo_content_hash(dir / "s.zuvo");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(*hash, *expected);
  EXPECT_TRUE(hash->rigs_xxh128.has_value());
}

TEST(ZuvoQuickRead, TimestampStaysWithoutWriteRecordAndFailsOnABrokenOne) {
  TempDir dir;
  ZuvoData data = make_sample(SampleOptions{});
  ASSERT_TRUE(write_zuvo(dir / "s.zuvo", data).has_value());
  TestArchive a = TestArchive::load(dir / "s.zuvo");
  a.remove("written.json.zst");
  // With the write record gone, a time stored in the metadata entry itself is the one that must
  // come back.
  a.set_key("metadata.json.zst", "timestamp", JsonValue("2001-02-03T04:05:06+00:00"));
  a.save(dir / "old.zuvo");
  auto kept = read_zuvo_metadata(dir / "old.zuvo");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->timestamp, "2001-02-03T04:05:06+00:00");

  // The record exists again but does not parse. This must be an error, not a silent return to the
  // time in the metadata.
  a.set_text("written.json.zst", "not json");
  a.save(dir / "broken.zuvo");
  auto broken = read_zuvo_metadata(dir / "broken.zuvo");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, ZuvoError::Kind::Json);

  // restore_write_timestamp on an open archive: a failure leaves the metadata alone.
  auto zip = open_zuvo_archive(dir / "broken.zuvo");
  ASSERT_TRUE(zip.has_value());
  ZuvoMetadata md;
  // A recognisable value, so that a partial update would show.
  md.timestamp = "before";
  EXPECT_FALSE(restore_write_timestamp(*zip, md).has_value());
  EXPECT_EQ(md.timestamp, "before");
}

TEST(ZuvoQuickRead, NoVersionTest) {
  TempDir dir;
  ZuvoData data = make_sample(SampleOptions{});
  ASSERT_TRUE(write_zuvo(dir / "s.zuvo", data).has_value());
  TestArchive a = TestArchive::load(dir / "s.zuvo");
  // Only the stored number is changed. The read must hand it back as it stands and leave the
  // decision to the caller.
  a.set_key("metadata.json.zst", "version", JsonValue(12));
  a.save(dir / "v12.zuvo");
  auto metadata = read_zuvo_metadata(dir / "v12.zuvo");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->version, 12u);
  EXPECT_TRUE(read_zuvo_content_hash(dir / "v12.zuvo").has_value());
}

TEST(ZuvoQuickRead, Failures) {
  TempDir dir;
  auto missing = read_zuvo_metadata(dir / "none.zuvo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to open file '" + (dir / "none.zuvo").string() + "': No such file or directory");
  auto missing_hash = read_zuvo_content_hash(dir / "none.zuvo");
  ASSERT_FALSE(missing_hash.has_value());
  EXPECT_EQ(missing_hash.error().kind, ZuvoError::Kind::IoWithPath);

  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // file is opened.
  std::ofstream(dir / "text.zuvo") << "plain text, no archive";
  auto not_zip = read_zuvo_content_hash(dir / "text.zuvo");
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().kind, ZuvoError::Kind::Zip);

  ZuvoData data = make_sample(SampleOptions{});
  ASSERT_TRUE(write_zuvo(dir / "s.zuvo", data).has_value());
  TestArchive a = TestArchive::load(dir / "s.zuvo");
  // Both records are spoiled in one archive. That works because each reader looks up its own entry
  // first, so one fault does not hide the other.
  a.remove("content_hash.json.zst");
  a.set_text("metadata.json.zst", "{}");
  a.save(dir / "t.zuvo");
  auto no_hash = read_zuvo_content_hash(dir / "t.zuvo");
  ASSERT_FALSE(no_hash.has_value());
  EXPECT_EQ(no_hash.error().message(), "ZIP error: specified file not found in archive");
  auto bad_metadata = read_zuvo_metadata(dir / "t.zuvo");
  ASSERT_FALSE(bad_metadata.has_value());
  EXPECT_TRUE(bad_metadata.error().message().starts_with("JSON error: missing field `version`")) << bad_metadata.error().message();
}

// ---- workspace ----

ZuvoMetadata with_paths(std::string relative, std::string absolute) {
  // Fills in just the two recorded paths; an empty string makes the search skip that attempt.
  ZuvoMetadata md;
  md.workspace.relative_path = std::move(relative);
  md.workspace.absolute_path = std::move(absolute);
  return md;
}

// Creates an empty file, which is enough for a marker because its content is not read by the
// search.
void touch(const fs::path& p) { std::ofstream(p) << ""; }

TEST(ZuvoWorkspace, RelativePathGivesTheCanonicalDirectory) {
  TempDir dir;
  fs::create_directories(dir / "ws/recon");
  touch(dir / "ws/.vyo-workspace.json");
  // The file's directory is reached through a link. Its `..` must be taken from the link's target
  // ws/recon, giving ws and not the directory that holds the link.
  fs::create_symlink(dir / "ws/recon", dir / "link");
  auto found = resolve_workspace_dir(dir / "link/s.zuvo", with_paths("..", ""));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, dir / "ws");

  // Now ws and ws/recon both hold a marker, and the recorded "." must pick the file's own
  // directory.
  touch(dir / "ws/recon/.vyo-workspace.json");
  auto here = resolve_workspace_dir(dir / "ws/recon/s.zuvo", with_paths(".", ""));
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(*here, dir / "ws/recon");
}

TEST(ZuvoWorkspace, AbsolutePathIsReturnedAsRecorded) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "elsewhere/recon");
  fs::create_directories(dir / "elsewhere/nomarker");
  touch(dir / "ws/.vyo-workspace.json");
  // The dots are put in on purpose: a result that had been made canonical would lose them and fail
  // the string comparison below.
  const std::string recorded = (dir / "elsewhere/../ws/.").string();
  // The relative path leads to elsewhere/nomarker, which exists but has no marker, so the search
  // must go on to the absolute path.
  auto found = resolve_workspace_dir(dir / "elsewhere/recon/s.zuvo", with_paths("../nomarker", recorded));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->string(), recorded);
}

TEST(ZuvoWorkspace, UpwardSearchFindsTheNearestMarker) {
  TempDir dir;
  fs::create_directories(dir / "ws/a/b");
  touch(dir / "ws/.vyo-workspace.json");
  // b and a hold no marker, so the walk has to climb two levels to reach ws.
  auto found = resolve_workspace_dir(dir / "ws/a/b/s.zuvo", with_paths("", ""));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir / "ws");

  // A bare file name starts the search at the current directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "ws/a/b");
  auto bare = resolve_workspace_dir("s.zuvo", with_paths("", ""));
  // The current directory belongs to the whole process. It is put back before the assertions,
  // because a failed ASSERT returns at once and would leave later tests in a directory of this
  // one.
  fs::current_path(cwd);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, dir / "ws");
}

TEST(ZuvoWorkspace, DanglingMarkerLinkDoesNotCountAndTheFailureSaysWhatWasTried) {
  TempDir dir;
  fs::create_directories(dir / "ws/recon");
  // The link has the right name but its target does not exist, so following it fails and the
  // marker counts as absent.
  fs::create_symlink(dir / "gone", dir / "ws/.vyo-workspace.json");
  const fs::path file = dir / "ws/recon/s.zuvo";
  auto found = resolve_workspace_dir(file, with_paths("", ""));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(),
            "Invalid format: Could not resolve workspace directory for " + file.string() +
                ". Tried:\n1. Relative path from .zuvo: not specified\n2. Absolute path: not specified\n3. Searching "
                "upward from .zuvo file: no workspace found");

  // `..` does lead to ws, where the marker is still the dangling link, so both recorded paths fail
  // and must appear in the message.
  auto named = resolve_workspace_dir(file, with_paths("..", "/nowhere"));
  ASSERT_FALSE(named.has_value());
  EXPECT_NE(named.error().message().find("1. Relative path from .zuvo: ..\n2. Absolute path: /nowhere\n"),
            std::string::npos);
}

TEST(ZuvoQuickRead, FramesEntryTest) {
  EXPECT_TRUE(is_frames_entry_name("frames/metadata.json.zst"));
  EXPECT_FALSE(is_frames_entry_name("frames"));
  EXPECT_FALSE(is_frames_entry_name("Frames/metadata.json.zst"));
  EXPECT_FALSE(is_frames_entry_name("rigs/frames/x"));

  TempDir dir;
  TestArchive a;
  // Near misses only: a name without the slash and one with a capital letter. Neither may count as
  // part of the section.
  a.set_text("frames", "x");
  a.set_text("Frames/metadata.json.zst", "{}");
  a.save(dir / "a.zip");
  auto zip = orvane_archive_io::ZipReader::open(dir / "a.zip");
  ASSERT_TRUE(zip.has_value());
  EXPECT_FALSE(has_frames_entry(*zip));
  a.set_text("frames/metadata.json.zst", "{}");
  a.save(dir / "b.zip");
  auto zip_b = orvane_archive_io::ZipReader::open(dir / "b.zip");
  ASSERT_TRUE(zip_b.has_value());
  EXPECT_TRUE(has_frames_entry(*zip_b));
}

}  // namespace
}  // namespace orvane_zuvo_format
