/*
 * Converts a reconstruction whose observations are feature indexes into one that carries pixels,
 * image digests and patch frames itself. Patch frames are computed first, then each image's
 * `.sift` file is read, then each observation's image and feature index are resolved to a pixel
 * and the result is assembled in a copy. The input is never modified, and the copy is returned
 * only after its columns have been validated. Each early return taken while a phase is open
 * cancels that phase first.
 */
#include "orvane_core/edit/embed/embed.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_core/reconstruction/recompute.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::edit {

using orvane_core::reconstruction::decode_xxh128_hex;
using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::SiftFiles;
using orvane_core::reconstruction::tracked_sift_positions;

namespace pc = patch::cloud;

namespace {

// Reads the image's digest from the metadata of its `.sift` file. The length is tested before
// decoding, so a 31-character text fails with the same message as 32 characters that are not hex.
// Failures name the file, or the image when no path inside the workspace exists.
std::expected<DigestBytes, ReconstructionError> image_digest(const ZuvoReconstruction& r, std::uint32_t i) {
  const auto path = r.sift_path_for_image(i);
  if (!path)
    return std::unexpected(
        ReconstructionError::sift_read(r.image_table.images[i].name, "the image name leads out of the workspace"));
  auto records = orvane_sift_format::read_sift_metadata(*path);
  if (!records) return std::unexpected(ReconstructionError::sift_read(*path, records.error().message()));
  const std::string& text = records->metadata.image_file_xxh128;
  const auto digest = text.size() == 32 ? decode_xxh128_hex(text) : std::nullopt;
  if (!digest)
    return std::unexpected(ReconstructionError::sift_read(
        *path, fmt::format("invalid image_file_xxh128 \"{}\" (expected 32 hex chars)", text)));
  return *digest;
}

}  // namespace

std::expected<ZuvoReconstruction, ReconstructionError> to_embedded_patches(const ZuvoReconstruction& r,
                                                                           const pc::NormalPolicy& normal,
                                                                           const pc::ExtentPolicy& extent,
                                                                           const orvane_progress::Progress& progress) {
  // Points into `r`, not into the copy made later, so it stays valid while the copy's source is
  // replaced.
  const auto* sift = std::get_if<SiftFiles>(&r.point_set.observation_source);
  if (sift == nullptr)
    return std::unexpected(ReconstructionError::invalid(
        "to_embedded_patches: reconstruction is already embedded_patches; there is no .sift to copy keypoints from"));
  if (auto refusal = r.image_table.unusable_camera())
    return std::unexpected(ReconstructionError::unusable_camera(std::move(*refusal)));
  const auto parts = progress.split(std::array<float, 3>{0.625f, 0.25f, 0.125f});
  if (!progress.check_cancel()) return std::unexpected(ReconstructionError::cancelled());

  const std::size_t P = r.point_count(), I = r.image_count(), M = r.observation_count();
  std::vector<float> u_xyz, v_xyz;
  {
    // The enclosing block ends this phase before the next one opens; the frame arrays are declared
    // outside it because they are needed at assembly.
    auto phase = parts[0].phase("patch frames");
    auto cloud = pc::PatchCloud::from_reconstruction(r, normal, extent, false, phase.child());
    if (!cloud) {
      std::move(phase).cancel();
      // Cancellation keeps its own error kind, so that a caller can tell a requested stop from a
      // failed frame computation.
      if (cloud.error().kind == pc::PatchCloudError::Kind::Cancelled)
        return std::unexpected(ReconstructionError::cancelled());
      return std::unexpected(ReconstructionError::invalid(
          fmt::format("to_embedded_patches: building patch frames failed: {}", cloud.error().message())));
    }
    phase.note("{} points", P);
    std::tie(u_xyz, v_xyz) = cloud->to_halfvec_arrays(P);
  }

  // Indexed by image, then by feature. The inner lists stay empty when the source already has its
  // keypoints, and are not read in that case.
  std::vector<std::vector<std::array<float, 2>>> positions(I);
  std::vector<DigestBytes> digests(I);
  {
    auto phase = parts[1].phase("read keypoints");
    phase.note("{} images", I);
    for (std::uint32_t i = 0; i < I; ++i) {
      if (!progress.check_cancel()) {
        std::move(phase).cancel();
        return std::unexpected(ReconstructionError::cancelled());
      }
      if (!sift->keypoints_xy) {
        auto read = tracked_sift_positions(r, i);
        if (!read) {
          std::move(phase).cancel();
          return std::unexpected(std::move(read.error()));
        }
        positions[i] = std::move(*read);
      }
      // The digest is read even when keypoints are already filled in, so the `.sift` files must be
      // present either way.
      auto digest = image_digest(r, i);
      if (!digest) {
        std::move(phase).cancel();
        return std::unexpected(std::move(digest.error()));
      }
      digests[i] = *digest;
      phase.child().count(i + 1, I, "image");
    }
  }
  if (!progress.check_cancel()) return std::unexpected(ReconstructionError::cancelled());

  auto phase = parts[2].phase("assemble");
  EmbeddedPatches embedded;
  embedded.image_file_hashes = std::move(digests);
  if (sift->keypoints_xy) {
    embedded.keypoints_xy = *sift->keypoints_xy;
  } else {
    embedded.keypoints_xy = NdArray<float>::zeros({M, 2});
    // Limits cancellation polls and progress updates to about 200 over the loop: 100000 rows give
    // a step of 500. Below 200 rows the division yields 0, and the lower bound of 1 keeps `row %
    // every` from dividing by zero.
    const std::size_t every = std::max<std::size_t>(1, M / 200);
    for (std::size_t row = 0; row < M; ++row) {
      if (row % every == 0) {
        if (!progress.check_cancel()) {
          std::move(phase).cancel();
          return std::unexpected(ReconstructionError::cancelled());
        }
        phase.child().set_fraction(static_cast<float>(row) / static_cast<float>(M));
      }
      const std::uint32_t k = r.point_set.observations[row].image_index;
      const std::uint32_t f = sift->feature_indexes[row];
      // Feature indexes come from the reconstruction and the positions from disk, so the two can
      // disagree. With 7 positions read, indexes 0 to 6 are valid and 7 is refused here, before
      // the unchecked access below.
      if (f >= positions[k].size()) {
        std::move(phase).cancel();
        const auto path = r.sift_path_for_image(k);
        return std::unexpected(ReconstructionError::sift_read(
            path ? *path : std::filesystem::path(r.image_table.images[k].name),
            fmt::format("observation {} references feature {} of image {}, but only {} features were read", row, f,
                        k, positions[k].size())));
      }
      embedded.keypoints_xy.values[2 * row] = positions[k][f][0];
      embedded.keypoints_xy.values[2 * row + 1] = positions[k][f][1];
    }
  }

  ZuvoReconstruction out = r;
  out.point_set.observation_source = std::move(embedded);
  out.point_set.patch_u_halfvec_xyz = NdArray<float>({P, 3}, std::move(u_xyz));
  out.point_set.patch_v_halfvec_xyz = NdArray<float>({P, 3}, std::move(v_xyz));
  out.metadata.feature_source = "embedded_patches";
  // The recorded hash belongs to the input's content, which this copy no longer has.
  out.content_hash = orvane_zuvo_format::ContentHash{};
  out.rebuild_derived_fields();
  // Runs after the columns are replaced and the derived fields rebuilt, so it judges the final
  // state; an inconsistent copy becomes an error instead of a result.
  if (auto invalid = out.validate_observation_columns()) {
    std::move(phase).cancel();
    return std::unexpected(ReconstructionError::invalid(*invalid));
  }
  phase.note("{} observations", M);
  phase.child().set_fraction(1.0f);
  return out;
}

}  // namespace orvane_core::edit
