/*
 * Renders one small bitmap per point from the photographs that observe it, within set memory
 * budgets. Photographs are first screened by path, camera and size, then each patch gets a list of
 * slots, one per distinct usable image. If all needed pyramids fit at once, they are kept and
 * fused directly; otherwise the patches are cut into passes, where each photograph yields its
 * shares and is released before the pass's patches are fused. Emptying an entry of paths is how a
 * photograph is ruled out for all later steps. An empty optional means there is nothing to render,
 * while the error value reports cancellation.
 */
#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/checked_size.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::patch::display_bitmaps {

using camera::photograph_cache::Pyramid;
using keypoint_subpixel::KeypointRefineOptions;
using keypoint_subpixel::PatchBitmaps;
using keypoint_subpixel::Pixel;
using keypoint_subpixel::ProjectedImage;
using keypoint_subpixel::SeedGrid;
using keypoint_subpixel::SeedViewShare;
using orvane_core_base::geometry::RigidTransform;
using orvane_core_base::numeric::checked_mul;

namespace {

// One view of one patch: a distinct image of its point's track (first observation first) and the keypoint
// of that observation.
struct Slot {
  std::uint32_t image = 0;
  Pixel keypoint{0.0, 0.0};
};

// What one view's share holds: its core over three channels, its tile, its mask and their bookkeeping.
std::uint64_t share_bytes(const SeedGrid& grid) {
  // At a resolution of 32 there are 1024 cells, so the tile takes 3072 bytes and the one-bit mask
  // 128, beside the core floats and a flat 256 for bookkeeping.
  const std::uint64_t cells = std::uint64_t{grid.resolution} * grid.resolution;
  return 3 * grid.support.cells.size() * sizeof(float) + 3 * cells + cells / 8 + 256;
}

// What a photograph's pyramid of width × height RGB texels takes: level 0 and a third more for the rest.
std::uint64_t pyramid_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

}  // namespace

std::expected<std::optional<PatchBitmaps>, orvane_progress::Cancelled> render_display_patch_bitmaps(
    const reconstruction::ZuvoReconstruction& reconstruction,
    camera::photograph_cache::PhotographCache& cache, const orvane_progress::Progress& progress,
    RenderNotes* notes, const RenderLimits& limits) {
  const auto* keypoints = reconstruction::inline_keypoints(reconstruction.point_set.observation_source);
  if (keypoints == nullptr) return std::optional<PatchBitmaps>();
  const auto cloud = cloud::PatchCloud::from_stored_frames(reconstruction);
  if (!cloud) return std::optional<PatchBitmaps>();
  const auto parts = progress.split(std::array<float, 2>{1.0f, 3.0f});
  const std::size_t images = reconstruction.image_count(), points = reconstruction.point_count();
  const auto& table = reconstruction.image_table;
  const auto& obs = reconstruction.point_set.observations;
  const auto& offsets = reconstruction.point_set.observation_offsets;
  // These checks come before any indexing: the offsets need one entry more than the points, and
  // each observation owns two keypoint values.
  ORVANE_CHECK(offsets.size() == points + 1 && offsets.back() <= obs.size() &&
                   keypoints->values.size() >= 2 * obs.size(),
               "render_display_patch_bitmaps: the observation columns do not match the points");
  ORVANE_CHECK(cloud->point_indexes.size() == cloud->patches.size(),
               "point_indexes must be parallel to the cloud");
  // The point indexes later select both a range of offsets and the output row to write, so one
  // beyond the points would read and write out of bounds.
  for (std::uint32_t p : cloud->point_indexes)
    ORVANE_CHECK(p < points, "render_display_patch_bitmaps: a patch's point index lies beyond the points");

  // The phase sits in an optional so that it can be ended by reset before the fuse phase opens.
  std::optional<orvane_progress::Phase> reading(parts[0].phase("decode photographs"));
  // The photographs that may serve, with the memory each will take; a photograph whose header already
  // tells another size than its camera's is never decoded.
  std::vector<std::optional<std::filesystem::path>> paths(images);
  std::vector<std::uint64_t> weights(images, 0);
  for (std::size_t i = 0; i < images; ++i) {
    auto path = reconstruction::photograph_path_for_image(reconstruction, static_cast<std::uint32_t>(i));
    const std::uint32_t cam = table.images[i].camera_index;
    if (!path || cam >= table.cameras.size()) continue;
    const auto& camera = table.cameras[cam];
    // An unreadable header does not rule the photograph out; its size is tested again once it is
    // decoded.
    if (const auto size = camera::codecs::image_dimensions(*path); size) {
      if (size->width != camera.width || size->height != camera.height) {
        if (notes)
          notes->wrong_size.push_back(
              {std::move(*path), size->width, size->height, camera.width, camera.height});
        continue;
      }
    }
    // Three bytes a pixel and a third more for the smaller levels make four: a 4000 × 3000
    // photograph weighs 48,000,000 bytes.
    weights[i] = pyramid_bytes(camera.width, camera.height);
    paths[i] = std::move(*path);
  }

  // Each patch's views among the images that may serve.
  std::vector<Slot> slots;
  // The slots of patch c run from slot_offsets[c] up to slot_offsets[c + 1]. The leading 0 makes
  // this hold for the first patch, and a patch without views repeats the previous offset.
  std::vector<std::size_t> slot_offsets{0};
  const std::size_t n = cloud->patches.size();
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint32_t p = cloud->point_indexes[c];
    const std::size_t first = slots.size();
    for (std::size_t o = offsets[p]; o < offsets[p + 1]; ++o) {
      const std::uint32_t image = obs[o].image_index;
      if (image >= images || !paths[image]) continue;
      // The search starts at this patch's first slot, so the same image may serve other patches. A
      // track seeing images 4, 7, 4 yields slots for 4 and 7, with the keypoint of the first
      // sighting of 4.
      if (std::any_of(slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end(),
                      [&](const Slot& s) { return s.image == image; }))
        continue;
      slots.push_back({image,
                       {static_cast<double>(keypoints->values[2 * o]),
                        static_cast<double>(keypoints->values[2 * o + 1])}});
    }
    slot_offsets.push_back(slots.size());
  }

  // When every photograph the patches see fits the photograph budget, they are read together and each
  // patch is fused straight from them. Otherwise: passes over runs of patches whose shares fit their
  // budget, each reading the photographs its patches see a group within the photograph budget at a time,
  // and fusing its patches before the next pass begins.
  const KeypointRefineOptions options{};
  const SeedGrid grid(options);
  const std::uint64_t per_share = share_bytes(grid);
  std::uint64_t seen_bytes = 0;
  {
    // Each photograph is weighed once however many slots use it, since its pyramid is shared.
    std::vector<char> seen(images, 0);
    for (const Slot& s : slots)
      if (!seen[s.image]) {
        seen[s.image] = 1;
        seen_bytes += weights[s.image];
      }
  }
  const bool at_once = seen_bytes <= limits.photographs_bytes;
  std::vector<std::size_t> pass_starts{0};
  for (std::size_t c = 0, held = 0; c < n && !at_once; ++c) {
    const std::uint64_t bytes = (slot_offsets[c + 1] - slot_offsets[c]) * per_share;
    // The first condition gives each pass at least one patch, even one that exceeds the budget by
    // itself. With a budget of 100 and patches of 60, 50, 120 and 10, the passes start at 0, 1, 2
    // and 3.
    if (c > pass_starts.back() && held + bytes > limits.shares_bytes) {
      pass_starts.push_back(c);
      held = 0;
    }
    held += bytes;
  }
  // The closing entry makes pass k the range from pass_starts[k] to pass_starts[k + 1]. Read at
  // once, or with no patches, this leaves a single pass.
  pass_starts.push_back(n);
  const std::size_t passes = pass_starts.size() - 1;
  std::uint64_t planned_reads = 0;
  {
    // The value passes is no valid pass number, so an image's first sighting always counts. An
    // image seen in three passes is planned as three reads.
    std::vector<std::size_t> last_pass(images, passes);
    for (std::size_t pass = 0; pass < passes; ++pass)
      for (std::size_t s = slot_offsets[pass_starts[pass]]; s < slot_offsets[pass_starts[pass + 1]]; ++s)
        if (last_pass[slots[s].image] != pass) {
          last_pass[slots[s].image] = pass;
          ++planned_reads;
        }
  }

  std::vector<RigidTransform> poses(images);
  for (std::size_t i = 0; i < images; ++i)
    if (paths[i])
      poses[i] = RigidTransform::from_wxyz_translation(table.images[i].quaternion_wxyz,
                                                       table.images[i].translation_xyz);
  const std::uint32_t resolution = grid.resolution;
  const std::size_t row_bytes =
      checked_mul(checked_mul(resolution, resolution, "patch bitmaps"), 4, "patch bitmaps");
  PatchBitmaps out;
  // Rows belong to points, not patches, so a point without a rendered patch keeps its zero bytes.
  out.points = points;
  out.resolution = resolution;
  // Read at once, the fuse makes its own.
  if (!at_once) out.bytes.assign(checked_mul(points, row_bytes, "patch bitmaps"), 0);

  std::vector<char> served(images, 0);
  // These hold the pyramids and their views by image index until the fuse is done; in the
  // pass-by-pass case they stay empty.
  std::vector<Pyramid> kept(at_once ? images : 0);
  std::vector<std::optional<ProjectedImage>> views(at_once ? images : 0);
  std::size_t reused = 0, reads = 0;
  // Weak pointers count the pyramids still in memory without keeping them there.
  std::vector<std::weak_ptr<const camera::image::ImageU8Pyramid>> alive;
  std::optional<orvane_progress::Phase> fusing;
  std::size_t fused = 0;
  // Progress is reported about a hundred times: 2500 patches give a step of 25. The floor of 1
  // avoids a modulo by zero when there are fewer than 100.
  const std::size_t step = std::max<std::size_t>(n / 100, 1);
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::size_t begin = pass_starts[pass], end = pass_starts[pass + 1];
    const std::size_t first_slot = slot_offsets[begin];
    // Shares live for one pass only and are indexed from the pass's first slot, which is why
    // first_slot is subtracted at each access.
    std::vector<std::optional<SeedViewShare>> shares(slot_offsets[end] - first_slot);
    std::vector<std::vector<std::size_t>> seen_by(images);  // per image, the pass's slots that view it
    for (std::size_t c = begin; c < end; ++c)
      for (std::size_t s = slot_offsets[c]; s < slot_offsets[c + 1]; ++s)
        seen_by[slots[s].image].push_back(s);
    // This maps a slot back to its patch: if the pass starts at slot 10, and patch 5 has slots 10
    // and 11 and patch 6 has slot 12, owners is {5, 5, 6}.
    std::vector<std::size_t> owners(shares.size());
    for (std::size_t c = begin; c < end; ++c)
      for (std::size_t s = slot_offsets[c]; s < slot_offsets[c + 1]; ++s) owners[s - first_slot] = c;

    std::vector<std::uint32_t> wanted;
    // The path is tested again because an earlier pass may have cleared it after a failed decode
    // or a wrong size.
    for (std::size_t i = 0; i < images; ++i)
      if (paths[i] && !seen_by[i].empty()) wanted.push_back(static_cast<std::uint32_t>(i));
    for (std::size_t g = 0; g < wanted.size();) {
      if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
      // A group of photographs decoded together on the pool: as many as the budget holds, at least one.
      std::size_t h = g + 1;
      // With a budget of 100 and weights of 60, 30 and 20, the first group takes 60 and 30 and the
      // next takes 20. A photograph heavier than the budget goes alone.
      for (std::uint64_t bytes = weights[wanted[g]];
           h < wanted.size() && bytes + weights[wanted[h]] <= limits.photographs_bytes; ++h)
        bytes += weights[wanted[h]];
      std::vector<std::filesystem::path> group;
      for (std::size_t k = g; k < h; ++k) group.push_back(*paths[wanted[k]]);
      auto got = cache.get_many(group, orvane_progress::Progress::none());
      if (!got) return std::unexpected(got.error());
      // Only the first pass counts reuse, as a later pass may find photographs that this very call
      // decoded.
      if (pass == 0) reused += got->reused;
      for (const Pyramid& pyramid : got->pyramids)
        if (pyramid) alive.emplace_back(pyramid);
      // The count is taken while got still holds the group, so it includes these pyramids as well
      // as earlier ones not yet released.
      std::erase_if(alive, [](const auto& w) { return w.expired(); });
      if (notes) notes->most_photographs_alive = std::max(notes->most_photographs_alive, alive.size());
      for (std::size_t k = g; k < h; ++k) {
        const std::uint32_t i = wanted[k];
        Pyramid& pyramid = got->pyramids[k - g];
        const auto& camera = table.cameras[table.images[i].camera_index];
        if (pyramid && pyramid->size() > 0 &&
            ((*pyramid)[0].width() != camera.width || (*pyramid)[0].height() != camera.height)) {
          // Its header did not tell: only its pixels show that it cannot serve.
          if (notes)
            notes->wrong_size.push_back({*paths[i], static_cast<std::uint32_t>((*pyramid)[0].width()),
                                         static_cast<std::uint32_t>((*pyramid)[0].height()), camera.width,
                                         camera.height});
          pyramid.reset();
        }
        if (!pyramid || pyramid->size() == 0) {
          paths[i].reset();  // not read again by a later pass
          continue;
        }
        served[i] = 1;
        if (at_once) {
          // The pyramid is moved first, which leaves the local pointer empty, so the view must be
          // built from kept[i].
          kept[i] = std::move(pyramid);
          views[i].emplace(ProjectedImage{camera, poses[i], *kept[i]});
          continue;
        }
        const ProjectedImage view{camera, poses[i], *pyramid};
        const auto& mine = seen_by[i];
        // Each slot occurs once in seen_by, so every task writes its own element of shares and no
        // lock is needed. The call returns only when all tasks are done, so the pyramid can be
        // released right after it.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, mine.size(), 1),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            const orvane_core_base::numeric::PoolTaskMark mark;
                            for (std::size_t j = range.begin(); j != range.end(); ++j) {
                              // Skipped slots leave their shares empty, which does no harm because
                              // the function returns on cancellation before fusing them.
                              if (progress.is_cancelled()) continue;
                              const std::size_t s = mine[j];
                              shares[s - first_slot] = keypoint_subpixel::seed_view_share(
                                  cloud->patches[owners[s - first_slot]], view, slots[s].keypoint, 0, grid,
                                  options);
                            }
                          });
        // Releasing here, not at the end of the group, drops this hold on the memory as soon as
        // the photograph's shares are made.
        pyramid.reset();
      }
      reads += h - g;
      reading->child().count(reads, planned_reads, "photographs");
      g = h;
    }
    if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});

    // Only the last pass ends the reading phase and opens the fuse phase. Earlier passes fuse
    // without reporting, so the first count shown may already include their patches.
    if (pass + 1 == passes) {
      const std::size_t available = static_cast<std::size_t>(std::count(served.begin(), served.end(), 1));
      if (reused > 0)
        reading->note("{} of {} read, {} reused from the cache", available, images, reused);
      else
        reading->note("{} of {} read", available, images);
      reading.reset();
      // No photograph served in any pass, so there is no bitmap to give, and the zeroed buffer is
      // not returned as if it were a result.
      if (available == 0) return std::optional<PatchBitmaps>();
      fusing.emplace(parts[1].phase("fuse"));
      // This path uses whole views by image and never fills shares, so it must return before the
      // share-based fuse below.
      if (at_once) {
        auto bitmaps = keypoint_subpixel::fuse_patch_cloud_bitmaps(*cloud, reconstruction, views, options,
                                                                   nullptr, fusing->child());
        if (!bitmaps) return std::unexpected(bitmaps.error());
        fusing->note("{} patches at {} px", n, bitmaps->resolution);
        if (notes) notes->passes = 1;
        return std::optional<PatchBitmaps>(std::move(*bitmaps));
      }
    }
    std::vector<std::optional<std::vector<std::uint8_t>>> produced(end - begin);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const orvane_core_base::numeric::PoolTaskMark mark;
                        std::vector<SeedViewShare> views;
                        for (std::size_t c = range.begin(); c != range.end(); ++c) {
                          if (progress.is_cancelled()) continue;
                          views.clear();
                          // Views are gathered in slot order, first observation first, skipping
                          // slots that gave no share. Moving them out is fine because each slot
                          // belongs to one patch and is read once.
                          for (std::size_t s = slot_offsets[c]; s < slot_offsets[c + 1]; ++s)
                            if (auto& share = shares[s - first_slot]) views.push_back(std::move(*share));
                          produced[c - begin] = keypoint_subpixel::fuse_seed_shares(views, grid, options);
                        }
                      });
    if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
    // Rows are copied serially after the parallel loop, so two patches naming the same point
    // cannot race; the later one wins. The size test keeps the copy within the bitmap, and a patch
    // without a full-sized one leaves its row zero.
    for (std::size_t c = begin; c < end; ++c) {
      const auto& bitmap = produced[c - begin];
      if (bitmap && bitmap->size() == row_bytes)
        std::memcpy(out.bytes.data() + static_cast<std::size_t>(cloud->point_indexes[c]) * row_bytes,
                    bitmap->data(), row_bytes);
      ++fused;
      // fused runs on across passes, so it reaches n exactly at the last patch, and the second
      // test reports that one even when n is no multiple of step.
      if (fusing && (fused % step == 0 || fused == n)) fusing->child().count(fused, n, "patches");
    }
  }
  if (fusing) fusing->note("{} patches at {} px", n, resolution);
  if (notes) notes->passes = passes;
  return std::optional<PatchBitmaps>(std::move(out));
}

}  // namespace orvane_core::patch::display_bitmaps
