/*
 * Runs the conversion against real `.sift` files written to a temporary workspace and compares the
 * inlined data with coordinates that can be computed from the feature and image index. Workspace
 * prepares the files and the matching reconstruction, while Recorder and sink_of observe the
 * phases and can request a stop at a chosen one. The tests cover the full conversion, the path
 * where keypoints are already filled in, and the refusals with their exact messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/edit/embed/embed.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"

namespace orvane_core::edit {

using orvane_core::reconstruction::decode_xxh128_hex;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::from_zuvo_data;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::SiftFiles;
namespace {

namespace fs = std::filesystem;
namespace zf = orvane_zuvo_format;
namespace pc = patch::cloud;

// The policies only have to yield valid frames: the tests look at the presence and shape of the
// frame arrays, not at their values.
const pc::NormalPolicy kNormal{pc::NormalPolicyKind::MeanViewing, 12};
const pc::ExtentPolicy kExtent{pc::ExtentKind::Fixed, 0.5, pc::ViewReduce::Median};

// The small scene in a workspace with one `.sift` file per image holding `features` keypoints at
// (10·f, 20·f + image).
struct Workspace {
  orvane_archive_io::testing::TempDir dir;
  ZuvoReconstruction r;
  // The digest text is written unchecked into each file, which lets a test plant a malformed one.
  // Files sit directly in the workspace as image name plus ".sift", and `r` is pointed at that
  // directory.
  explicit Workspace(std::uint32_t features, std::string image_digest = "0123456789abcdef0123456789abcdef") {
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / ".vyo-workspace.json") << "{}";
    r = *from_zuvo_data(zf::testing::small_sift_data());
    r.workspace_dir = ws;
    for (std::uint32_t i = 0; i < r.image_count(); ++i) {
      auto s = orvane_sift_format::testing::sample_data(features, i + 1);
      for (std::uint32_t f = 0; f < features; ++f) {
        // Makes each coordinate pair reveal its origin: feature 3 of image 2 is at (30, 62). x
        // gives the feature and the remainder of y the image, so a lookup in the wrong file or row
        // cannot pass unnoticed.
        s.positions_xy.values[2 * f] = 10.0f * static_cast<float>(f);
        s.positions_xy.values[2 * f + 1] = 20.0f * static_cast<float>(f) + static_cast<float>(i);
      }
      s.metadata.image_file_xxh128 = image_digest;
      // A non-fatal check, since the fatal assertions of GoogleTest return from the function and
      // cannot be used in a constructor.
      EXPECT_TRUE(orvane_sift_format::write_sift(ws / (r.image_table.images[i].name + ".sift"), s, 3).has_value());
    }
  }
};

// `ended` and `notes` grow together, one entry per finished phase, so the same index describes the
// same phase. `cancel` is handed to Progress as its stop flag and is raised when the phase named
// in `cancel_after` ends.
struct Recorder {
  std::vector<std::string> ended, notes;
  std::atomic<bool> cancel{false};
  std::string cancel_after;
};

// The sink keeps a reference to the recorder, which therefore has to outlive it. A phase without a
// note still adds an empty string, keeping the two lists aligned.
auto sink_of(Recorder& rec) {
  return orvane_progress::CallbackSink([&rec](orvane_progress::Event e) {
    if (auto* end = std::get_if<orvane_progress::PhaseEnd>(&e)) {
      rec.ended.emplace_back(end->name);
      rec.notes.emplace_back(end->note ? std::string(*end->note) : std::string());
      if (end->name == rec.cancel_after) rec.cancel = true;
    }
  });
}

TEST(ToEmbeddedPatches, CopiesKeypointsDigestsAndFrames) {
  Workspace w(7);
  // The hashes are filled with visible text first, because otherwise comparing with an empty
  // ContentHash below would not show that a reset took place.
  w.r.content_hash.content_xxh128 = "recorded";
  w.r.content_hash.rigs_xxh128 = "recorded";
  Recorder rec;
  auto sink = sink_of(rec);
  const auto out = to_embedded_patches(w.r, kNormal, kExtent, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto* e = std::get_if<EmbeddedPatches>(&out->point_set.observation_source);
  ASSERT_NE(e, nullptr);
  const auto& sift = std::get<SiftFiles>(w.r.point_set.observation_source);
  ASSERT_EQ(e->keypoints_xy.shape, (std::vector<std::size_t>{7, 2}));
  for (std::size_t row = 0; row < 7; ++row) {
    // The expected pixel is rebuilt from the input's feature and image index, so this checks the
    // row order as well as the lookup.
    const float f = static_cast<float>(sift.feature_indexes[row]);
    const float k = static_cast<float>(w.r.point_set.observations[row].image_index);
    EXPECT_EQ(e->keypoints_xy.values[2 * row], 10.0f * f) << row;
    EXPECT_EQ(e->keypoints_xy.values[2 * row + 1], 20.0f * f + k) << row;
  }
  ASSERT_EQ(e->image_file_hashes.size(), 3u);
  EXPECT_EQ(e->image_file_hashes[2], *decode_xxh128_hex("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(out->metadata.feature_source, "embedded_patches");
  EXPECT_EQ(out->content_hash, zf::ContentHash{});
  EXPECT_EQ(out->point_set.points, w.r.point_set.points);
  EXPECT_EQ(out->point_set.observations, w.r.point_set.observations);
  ASSERT_TRUE(out->point_set.patch_u_halfvec_xyz && out->point_set.patch_v_halfvec_xyz);
  EXPECT_EQ(out->point_set.patch_u_halfvec_xyz->shape, (std::vector<std::size_t>{4, 3}));
  // The input is left as it was.
  EXPECT_TRUE(std::holds_alternative<SiftFiles>(w.r.point_set.observation_source));

  std::vector<std::string> ours;
  // The sink also receives phases reported by the code that the conversion calls, so just its own
  // three are kept, in the order they ended.
  for (std::size_t i = 0; i < rec.ended.size(); ++i)
    if (rec.ended[i] == "patch frames" || rec.ended[i] == "read keypoints" || rec.ended[i] == "assemble")
      ours.push_back(rec.ended[i] + ": " + rec.notes[i]);
  EXPECT_EQ(ours, (std::vector<std::string>{"patch frames: 4 points", "read keypoints: 3 images",
                                            "assemble: 7 observations"}));

  // Converting again is refused.
  const auto again = to_embedded_patches(*out, kNormal, kExtent, orvane_progress::Progress::none());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "to_embedded_patches: reconstruction is already embedded_patches; there is no .sift to copy keypoints from");
}

TEST(ToEmbeddedPatches, FilledKeypointsNeedNoPositions) {
  // One feature per file: too few positions, but the filled-in keypoints are used instead.
  Workspace w(1);
  auto& sift = std::get<SiftFiles>(w.r.point_set.observation_source);
  // Row n holds (n, n), unlike the (0, image) that the single feature in each file would give, so
  // equality shows where the values came from. The files are still needed for their digests.
  sift.keypoints_xy = NdArray<float>({7, 2}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6});
  const auto out = to_embedded_patches(w.r, kNormal, kExtent, orvane_progress::Progress::none());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(std::get<EmbeddedPatches>(out->point_set.observation_source).keypoints_xy, *sift.keypoints_xy);
}

TEST(ToEmbeddedPatches, Refusals) {
  const auto sift_of = [](const Workspace& w, std::uint32_t i) {
    return (w.r.workspace_dir / (w.r.image_table.images[i].name + ".sift")).string();
  };
  {
    // 31 characters, one short of a digest. Images are read in order, so the error names the file
    // of image 0.
    Workspace w(7, "0123456789abcdef0123456789abcde");
    const auto out = to_embedded_patches(w.r, kNormal, kExtent, orvane_progress::Progress::none());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              "failed to read SIFT file '" + sift_of(w, 0) +
                  "': invalid image_file_xxh128 \"0123456789abcdef0123456789abcde\" (expected 32 hex chars)");
  }
  {
    // The files hold exactly max_feature_index + 1 positions of image 0; row 0 is pushed past them.
    Workspace w(7);
    auto& sift = std::get<SiftFiles>(w.r.point_set.observation_source);
    const std::uint32_t k = w.r.point_set.observations[0].image_index;
    const std::uint32_t L = w.r.point_set.max_feature_index[k];
    // Raising the index without rebuilding the derived fields leaves the reader asking for
    // positions 0 to L. That is L + 1 positions, and feature L + 1 lies just past them, which is
    // why the same number appears twice in the expected message.
    sift.feature_indexes[0] = L + 1;  // the derived maximum stays as it was
    const auto out = to_embedded_patches(w.r, kNormal, kExtent, orvane_progress::Progress::none());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(),
              fmt::format("failed to read SIFT file '{}': observation 0 references feature {} of image {}, but only "
                          "{} features were read",
                          sift_of(w, k), L + 1, k, L + 1));
  }
  {
    Workspace w(7);
    Recorder rec;
    // The flag goes up as the frames phase ends. The next poll is at the top of the image loop,
    // after "read keypoints" has opened, so that phase is cancelled and must not be recorded as
    // ended.
    rec.cancel_after = "patch frames";
    auto sink = sink_of(rec);
    const auto out =
        to_embedded_patches(w.r, kNormal, kExtent, orvane_progress::Progress::create(&sink, &rec.cancel));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ReconstructionError::Kind::Cancelled);
    EXPECT_EQ(out.error().message(), ReconstructionError::cancelled().message());
    EXPECT_THAT(rec.ended, ::testing::Not(::testing::Contains("read keypoints")));
  }
}

}  // namespace
}  // namespace orvane_core::edit
