/*
 * Exercises write_colmap_binary and publish_model through what they leave on disk, and checks it
 * by reading the model back. Each model is built from a small number, the variant, and variant_of
 * recovers that number from a folder, so one integer tells old, new and mixed or unreadable models
 * apart. Killed writers are imitated, not killed: dead_owner supplies the identity of a process
 * that has ended, and interrupted_publish lays out the temporaries and the marker under that
 * identity. Inode numbers show which publish route ran, since an exchange puts another folder
 * under the name while the marker route keeps the folder.
 */
#include "orvane_colmap/colmap_io/model_publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/temporary_name.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_colmap/colmap_io/model_commit.hpp"
#include "orvane_colmap/colmap_io/read.hpp"
#include "orvane_colmap/colmap_io/write.hpp"

namespace orvane_colmap::colmap_io {
namespace {

namespace aio = orvane_archive_io;
namespace fs = std::filesystem;
using aio::testing::file_bytes;
using aio::testing::TempDir;
using aio::testing::write_bytes;

// One camera, two images and `points` points, all depending on `variant` so that every file differs.
struct PublishModel {
  std::vector<ZuvoCamera> cameras;
  std::vector<std::string> names;
  // Both images use the single camera at position 0.
  std::vector<std::uint32_t> camera_indexes{0, 0};
  std::vector<std::array<double, 4>> q;
  std::vector<std::array<double, 3>> t;
  std::vector<std::vector<std::array<double, 2>>> keypoints;
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> colors;
  std::vector<double> errors;
  // Parallel lists with one row per observation: image position, keypoint position, point
  // position.
  std::vector<std::uint32_t> track_images, track_features, track_points;

  explicit PublishModel(int variant, std::size_t points = 3) {
    const double v = variant;
    cameras = {
        ZuvoCamera{"SIMPLE_PINHOLE",
                   640,
                   480,
                   {{"focal_length", 500 + v}, {"principal_point_x", 320}, {"principal_point_y", 240}}}};
    names = {"a" + std::to_string(variant) + ".jpg", "b" + std::to_string(variant) + ".jpg"};
    q = {{{1, 0, 0, 0}}, {{0, v, 0, 0}}};
    t = {{{v, 0, 0}}, {{0, v, 0}}};
    keypoints.assign(2, {});
    // Point p is keypoint p of both images, so its rows are (0, p, p) and (1, p, p); the default
    // three points give six rows.
    for (std::size_t p = 0; p < points; ++p) {
      for (std::uint32_t i = 0; i < 2; ++i) {
        keypoints[i].push_back({double(p), v});
        track_images.push_back(i);
        track_features.push_back(static_cast<std::uint32_t>(p));
        track_points.push_back(static_cast<std::uint32_t>(p));
      }
      positions.push_back({double(p), v, 1});
      colors.push_back({std::uint8_t(variant), 0, 0});
      errors.push_back(v);
    }
  }
  // Callers use this on a temporary PublishModel inside the call itself, which keeps the vectors
  // alive until the write has returned, whether the input copies them or only refers to them.
  ColmapBinaryWriteInput input() const {
    ColmapBinaryWriteInput in;
    in.cameras = cameras;
    in.image_names = names;
    in.camera_indexes = camera_indexes;
    in.quaternions_wxyz = q;
    in.translations_xyz = t;
    in.keypoints_per_image = keypoints;
    in.positions_xyz = positions;
    in.colors_rgb = colors;
    in.reprojection_errors = errors;
    in.track_image_indexes = track_images;
    in.track_feature_indexes = track_features;
    in.track_point3d_indexes = track_points;
    return in;
  }
};

// The variant a read model was written from, or -1 for anything else.
int variant_of(const fs::path& dir) {
  // A failed read gives -1 as well, so a broken folder never passes for a variant.
  const auto r = read_colmap_binary(dir);
  if (!r) return -1;
  for (int v = 0; v < 10; ++v) {
    // The point count comes from the model just read, so models of another size can be recognised
    // too.
    const PublishModel m(v, r->positions_xyz.size());
    if (r->cameras == m.cameras && r->image_names == m.names && r->positions_xyz == m.positions &&
        r->translations_xyz == m.t)
      return v;
  }
  return -1;
}

// The child sends its own identity through the pipe and exits. It is reaped before the return, so
// the identity belongs to a process that is gone and not to a zombie.
aio::TempOwner dead_owner() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Taken inside the child, because the parent's identity would be that of a running writer.
    const aio::TempOwner me = aio::current_temp_owner();
    (void)!::write(fds[1], &me, sizeof(me));
    ::_exit(0);
  }
  ::close(fds[1]);
  aio::TempOwner owner;
  // The parent has closed its write end by now, so a child that ends without writing makes this
  // read return 0 and the check fail instead of hanging.
  EXPECT_EQ(::read(fds[0], &owner, sizeof(owner)), static_cast<ssize_t>(sizeof(owner)));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return owner;
}

// Sorted because a directory iterator gives entries in no particular order, and the tests compare
// whole lists.
std::vector<std::string> listing_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed when
// the statement ends.
void put_text(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// The model folder as a writer killed in the marker's publish leaves it: model `old_variant` in place,
// the files of `new_variant` as temporaries of a dead writer, the marker (unless `marker` is false) and
// the first `renamed` temporaries already renamed.
void interrupted_publish(const fs::path& model, const fs::path& scratch, int new_variant, std::size_t renamed,
                         bool marker) {
  // A failed assertion leaves only this helper; the calling test goes on and reports its own
  // failures.
  ASSERT_TRUE(write_colmap_binary(scratch, PublishModel(new_variant).input()));
  const aio::TempOwner gone = dead_owner();
  std::vector<CommitEntry> entries;
  for (std::size_t i = 0; i < kModelFileNames.size(); ++i) {
    const std::string name(kModelFileNames[i]);
    const auto bytes = file_bytes(scratch / name);
    // Size and digest are taken from the very bytes written to the temporary, so the entry matches
    // that file both under its temporary name and after the rename.
    CommitEntry e{name, aio::temporary_file_name(name, gone, i, 7), bytes.size(), aio::xxh128(bytes)};
    write_bytes(model / e.temp, bytes);
    entries.push_back(e);
  }
  if (marker) put_text(model / kCommitMarkerName, format_commit_marker(entries));
  // With `renamed` at 2 the first two files are already the new ones, while the other three are
  // still old and have their new versions beside them.
  for (std::size_t i = 0; i < renamed; ++i) fs::rename(model / entries[i].temp, model / entries[i].name);
}

// The loop covers each point at which the renames can stop: 0 is a kill right after the marker was
// written, 5 a kill after the last rename with the marker still there.
TEST(ColmapModelPublish, AMarkerCutShortReadsAsTheNewModelAndTheNextWriteFinishes) {
  for (std::size_t renamed = 0; renamed <= kModelFileNames.size(); ++renamed) {
    SCOPED_TRACE(renamed);
    TempDir dir;
    const fs::path model = dir / "m";
    ASSERT_TRUE(write_colmap_binary(model, PublishModel(1).input()));
    // The extra file rules out the folder exchange, so the later write has to finish in this same
    // folder, among the leftovers.
    put_text(model / "notes.txt", "mine");
    interrupted_publish(model, dir / "scratch", 2, renamed, true);
    EXPECT_EQ(variant_of(model), 2);
    // The next write (of another model) leaves only the model and the user's file.
    ASSERT_TRUE(write_colmap_binary(model, PublishModel(3).input()));
    EXPECT_EQ(variant_of(model), 3);
    EXPECT_EQ(listing_of(model), (std::vector<std::string>{"cameras.bin", "frames.bin", "images.bin",
                                                           "notes.txt", "points3D.bin", "rigs.bin"}));
  }
}

TEST(ColmapModelPublish, TemporariesWithoutAMarkerOrAStaleMarkerLeaveThePlainModel) {
  TempDir dir;
  const fs::path model = dir / "m";
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(1).input()));
  put_text(model / "notes.txt", "mine");
  // Killed before the marker: the old model stands.
  interrupted_publish(model, dir / "s1", 2, 0, false);
  EXPECT_EQ(variant_of(model), 1);
  // A marker whose contents match neither the files nor their temporaries (the folder was written
  // since, by someone else) is ignored.
  TempDir other;
  // This folder gets a marker and temporaries but no model. Only the marker is copied over, so the
  // temporaries it names do not exist in `model`, and the files of variant 1 do not have its
  // digests.
  interrupted_publish(other.path(), other / "s2", 4, 0, true);
  fs::copy_file(other.path() / kCommitMarkerName, model / kCommitMarkerName);
  EXPECT_EQ(variant_of(model), 1);
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(3).input()));
  EXPECT_EQ(variant_of(model), 3);
  // Five model files and notes.txt: the copied marker and the dead writer's temporaries are gone.
  EXPECT_EQ(listing_of(model).size(), 6u);
}

TEST(ColmapModelPublish, MarkersOtherThanOursAreNotFollowed) {
  const aio::TempOwner o{1, 2, 3, 4};
  const std::string temp = aio::temporary_file_name("cameras.bin", o, 0, 0);
  const std::string digest(32, 'a');
  const std::string head = "orvane colmap model commit 1\n";
  const std::string good = head + "cameras.bin " + temp + " 12 " + digest + "\n";
  // The well-formed line is accepted first, so that each rejection below can be put down to its
  // one deviation. It also shows that a marker may list fewer than all five files.
  ASSERT_TRUE(parse_commit_marker(good));
  EXPECT_EQ(parse_commit_marker(good)->front().temp, temp);
  for (const std::string& bad : {
           std::string(),
           head,                                                                 // no entry
           good.substr(0, good.size() - 1),                                      // no final newline
           head + "cameras.bin ../" + temp + " 12 " + digest + "\n",             // outside the folder
           head + "cameras.bin images.bin 12 " + digest + "\n",                  // not a temporary
           head + "images.bin " + temp + " 12 " + digest + "\n",                 // another file's temporary
           head + "notes.txt notes.txt.tmp 12 " + digest + "\n",                 // not a model file
           good + "cameras.bin " + temp + " 12 " + digest + "\n",                // twice
           head + "cameras.bin " + temp + " -1 " + digest + "\n",                // size
           head + "cameras.bin " + temp + " 12 " + std::string(32, 'A') + "\n",  // upper-case digest
           head + "cameras.bin  " + temp + " 12 " + digest + "\n",               // two blanks
       })
    EXPECT_FALSE(parse_commit_marker(bad)) << bad;
}

// Three writes to one folder: model files only, then with a project.ini, then through a symbolic
// link.
TEST(ColmapModelPublish, AModelOnlyFolderIsExchangedKeepingItsModeAndAFolderWithOtherFilesIsNot) {
  TempDir dir;
  const fs::path model = dir / "m";
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(1).input()));
  // A mode set by hand, so that a staging folder left with its default mode would be noticed after
  // the exchange.
  ASSERT_EQ(::chmod(model.c_str(), 0750), 0);
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(model.c_str(), &before), 0);
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(2).input()));
  ASSERT_EQ(::stat(model.c_str(), &after), 0);
  // Another inode under the same name means the folder itself was exchanged, not its files
  // rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_EQ(variant_of(model), 2);
  // Neither the staging folder nor the old model's folder remains beside the model.
  EXPECT_EQ(listing_of(dir.path()), std::vector<std::string>{"m"});

  put_text(model / "project.ini", "[General]\n");
  ASSERT_EQ(::stat(model.c_str(), &before), 0);
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(3).input()));
  ASSERT_EQ(::stat(model.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(variant_of(model), 3);
  EXPECT_EQ(listing_of(model).size(), 6u);
  EXPECT_EQ(listing_of(dir.path()), std::vector<std::string>{"m"});

  // Through a link the folder it names is written; the link stays a link.
  fs::create_symlink(model, dir / "link");
  // Without project.ini the folder holds only model files again. An exchange on the link's own
  // name would move the link away and put a folder there, which the is_symlink check would catch.
  std::filesystem::remove(model / "project.ini");
  ASSERT_TRUE(write_colmap_binary(dir / "link", PublishModel(4).input()));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(variant_of(model), 4);
  EXPECT_EQ(listing_of(dir.path()), (std::vector<std::string>{"link", "m"}));
}

TEST(ColmapModelPublish, AFileThatComesInWhileStagingTurnsTheExchangeIntoAMarkerPublish) {
  TempDir dir;
  const fs::path model = dir / "m";
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(1).input()));
  ASSERT_TRUE(write_colmap_binary(dir / "scratch", PublishModel(2).input()));
  struct stat before {};
  ASSERT_EQ(::stat(model.c_str(), &before), 0);
  // The folder holds only model files when publish_model starts, and late.txt appears while the
  // first file is being filled. A decision made only at the start would exchange the folder and
  // carry the user's file off with the old model.
  const auto published = publish_model(model, [&](std::size_t index, BinaryWriter& out) {
    if (index == 0) put_text(model / "late.txt", "mine");
    const auto bytes = file_bytes(dir / "scratch" / std::string(kModelFileNames[index]));
    return out.write_bytes(bytes.data(), bytes.size());
  });
  ASSERT_TRUE(published);
  struct stat after {};
  ASSERT_EQ(::stat(model.c_str(), &after), 0);
  // The same inode shows that the files were published inside the folder.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(variant_of(model), 2);
  EXPECT_EQ(listing_of(model), (std::vector<std::string>{"cameras.bin", "frames.bin", "images.bin",
                                                         "late.txt", "points3D.bin", "rigs.bin"}));
  EXPECT_EQ(listing_of(dir.path()), (std::vector<std::string>{"m", "scratch"}));
}

TEST(ColmapModelPublish, StagingFoldersOfKilledWritersAreRetiredAndOthersKept) {
  TempDir dir;
  const fs::path model = dir / "m";
  ASSERT_TRUE(write_colmap_binary(model, PublishModel(1).input()));
  const aio::TempOwner gone = dead_owner();
  // Killed while staging: a part of the new model.
  const fs::path staged = dir / aio::temporary_file_name("m", gone, 1, 0);
  fs::create_directory(staged);
  // Holds nothing but a model file name, so there is nothing to rescue and the whole folder may
  // go.
  put_text(staged / "cameras.bin", "partial");
  // Killed after the exchange: the old model, and a file someone put into the model folder just before.
  const fs::path retired = dir / aio::temporary_file_name("m", gone, 2, 0);
  fs::create_directory(retired);
  for (const std::string_view name : kModelFileNames) put_text(retired / name, "old");
  // Not a model file, so it has to be moved back into the model folder before this one is removed.
  put_text(retired / "keep.txt", "mine");
  // A writer that still runs (this process).
  const fs::path running = dir / aio::temporary_file_name("m", aio::current_temp_owner(), 1u << 30, 0);
  // The name has the same form as the two above; only the owner, which is still running, protects
  // it from removal.
  fs::create_directory(running);
  put_text(running / "cameras.bin", "in progress");

  ASSERT_TRUE(write_colmap_binary(model, PublishModel(2).input()));
  EXPECT_EQ(variant_of(model), 2);
  // Both folders of the dead writer are gone, the running writer's folder stays, and its content
  // is checked below.
  EXPECT_EQ(listing_of(dir.path()), (std::vector<std::string>{"m", running.filename().string()}));
  std::ifstream kept(model / "keep.txt");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "mine");
  EXPECT_EQ(listing_of(running), std::vector<std::string>{"cameras.bin"});
}

}  // namespace
}  // namespace orvane_colmap::colmap_io
