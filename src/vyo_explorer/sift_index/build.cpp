/*
 * Builds a SIFT index file from the .sift files of a reconstruction and opens the result.
 * BuildPlan::of copies what is needed out of the node, so build_index works from the plan alone.
 * The build counts features first, sizes the shared arrays from the counts, fills them in
 * parallel, builds the trees over the descriptors, writes everything and reopens the file. Row r
 * of the descriptors, the geometry and the origins describes the same feature throughout.
 * Cancellation and failure both leave through BuildStop.
 */
#include "vyo_explorer/sift_index/build.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "orvane_core/features/kdforest/kdforest.hpp"
#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"

namespace vyo_explorer::sift_index {

namespace {

namespace kf = orvane_core::features::kdforest;
constexpr std::size_t DESCRIPTOR_BYTES = 128;

// Per source, in order: a value, a failure sentence, or nothing when the handle was cancelled.
template <class T>
using Outcomes = std::vector<std::variant<std::monostate, T, std::string>>;

// The first outcome in source order that is not a value decides; none when every file gave one.
template <class T>
std::optional<BuildStop> first_stop(const Outcomes<T>& outcomes) {
  // Walking in source order makes the reported failure independent of which thread finished first:
  // if sources 2 and 5 both fail, source 2 is named.
  for (const auto& o : outcomes) {
    if (std::holds_alternative<std::monostate>(o)) return BuildStop{BuildCancelled{}};
    if (const auto* s = std::get_if<std::string>(&o)) return BuildStop{*s};
  }
  return std::nullopt;
}

}  // namespace

// In binary units: 256 MiB of cache, 64 MiB in flight and per chunk, 384 MiB each for compressed
// data and metadata, 768 MiB for address maps.
orvane_kdf_format::KdfReadLimits viewer_limits() {
  orvane_kdf_format::KdfReadLimits limits;
  limits.cache_bytes = 268'435'456;
  limits.max_in_flight_bytes = 67'108'864;
  limits.max_compressed_bytes = 402'653'184;
  limits.max_metadata_bytes = 402'653'184;
  limits.max_chunk_bytes = 67'108'864;
  limits.max_address_map_bytes = 805'306'368;
  limits.max_leaf_features = 1'048'576;
  limits.query_workers = 1;
  return limits;
}

std::expected<BuildPlan, std::string> BuildPlan::of(const scene::SceneNode& node) {
  auto output = index_path(node);
  if (!output) return std::unexpected(fmt::format("Save {} first: the index files are written beside the .zuvo file.", node.label));
  const auto& r = node.recon();
  BuildPlan plan;
  plan.output = std::move(*output);
  // Sources may skip images while image_names below lists every one, so each source carries its
  // image index to join the two.
  plan.sources = readable_sift_files(r);
  for (const auto& image : r.image_table.images) plan.image_names.push_back(image.name);
  const auto& w = r.metadata.workspace;
  plan.workspace.absolute_path = w.absolute_path;
  plan.workspace.relative_path = w.relative_path;
  plan.workspace.contents = {w.contents.feature_tool, w.contents.feature_type, w.contents.feature_options,
                             w.contents.feature_prefix_dir};
  return plan;
}

std::expected<BuiltSiftIndex, BuildStop> build_index(BuildPlan plan, const orvane_progress::Progress& progress) {
  // The shares add up to 1, with more than half of the bar going to the forest.
  const auto [reading, forest_part, writing] = progress.split<3>({0.0625f, 0.5625f, 0.375f});
  const std::size_t files = plan.sources.size();
  std::vector<std::uint8_t> descriptors;
  std::vector<std::array<float, 6>> geometry;
  std::vector<orvane_kdf_format::FeatureOrigin> origins;
  // Sized by image, not by source. An image without a source keeps its initial zero digest, which
  // staleness_of reads as built without a .sift file.
  std::vector<orvane_archive_io::DigestBytes> tool_hashes(plan.image_names.size()), content_hashes(plan.image_names.size());
  std::uint64_t total = 0;
  {
    auto phase = reading.phase("read descriptors");
    const auto [counting, copying] = phase.child().split<2>({0.125f, 0.875f});
    Outcomes<std::uint32_t> counts(files);
    std::atomic<std::uint64_t> done{0};
    {
      auto count_phase = counting.phase("count features");
      const auto& p = count_phase.child();
      tbb::parallel_for(std::size_t{0}, files, [&](std::size_t i) {
        // Returning here leaves the outcome as monostate, which first_stop turns into a
        // cancellation.
        if (p.is_cancelled()) return;
        const auto& path = plan.sources[i].second;
        const auto records = orvane_sift_format::read_sift_metadata(path);
        if (!records) {
          counts[i] = fmt::format("Cannot read {}: {}", path.string(), records.error().message());
          return;
        }
        counts[i] = records->metadata.feature_count;
        p.count(done.fetch_add(1) + 1, files, "image");
      });
      // Cancellation is tested before failures, so it wins when both happened. Both tests must
      // precede the std::get calls below, which throw on an outcome that holds no count.
      if (p.is_cancelled()) return std::unexpected(BuildCancelled{});
      if (auto stop = first_stop(counts)) return std::unexpected(*stop);
    }
    // Running sums give each file its first row. Counts of 3, 0 and 5 give offsets 0, 3, 3, 8: the
    // second file gets an empty slice and total is 8.
    std::vector<std::size_t> offsets(files + 1, 0);
    for (std::size_t i = 0; i < files; ++i) offsets[i + 1] = offsets[i] + std::get<std::uint32_t>(counts[i]);
    total = offsets[files];
    // Tested before anything is allocated; the largest total let through is 4,294,967,295.
    if (total > 0xffffffffull)
      return std::unexpected(BuildStop{fmt::format("The .sift files hold {} descriptors, more than an index can number.", total)});
    {
      auto copy_phase = copying.phase("read features");
      const auto& p = copy_phase.child();
      // Both arrays take their final size before the slots are cut, because a later reallocation
      // would leave the spans dangling.
      descriptors.assign(total * DESCRIPTOR_BYTES, 0);
      geometry.assign(total, {});
      origins.reserve(total);
      // Origins follow the same order as the offsets. With counts 3, 0 and 5, row 4 is feature 1
      // of the third source, stored under that source's image index.
      for (std::size_t i = 0; i < files; ++i)
        for (std::uint32_t k = 0; k < std::get<std::uint32_t>(counts[i]); ++k)
          origins.push_back({plan.sources[i].first, k});
      std::vector<Slot> slots;
      for (std::size_t i = 0; i < files; ++i)
        slots.push_back({plan.sources[i].second,
                         std::span(descriptors).subspan(offsets[i] * DESCRIPTOR_BYTES, (offsets[i + 1] - offsets[i]) * DESCRIPTOR_BYTES),
                         std::span(geometry).subspan(offsets[i], offsets[i + 1] - offsets[i])});
      Outcomes<Identities> read(files);
      // The counter served the first pass, so it starts again for this one.
      done = 0;
      tbb::parallel_for(std::size_t{0}, files, [&](std::size_t i) {
        if (p.is_cancelled()) return;
        // Slots do not overlap, and each task writes only its own slot and its own outcome, so no
        // lock is needed.
        const Slot& slot = slots[i];
        const std::size_t count = slot.geometry.size();
        auto features = orvane_sift_format::read_sift_features(slot.path);
        if (!features) {
          read[i] = fmt::format("Cannot read {}: {}", slot.path.string(), features.error().message());
          return;
        }
        // The slice was sized from the first pass. A file that has grown since then would spill
        // into its neighbour's rows, and one that has shrunk would leave zero descriptors behind.
        if (features->positions_xy.size() != count) {
          read[i] = fmt::format(
              "{} holds {} features and held {} a moment ago, so it was written while this index was being built. "
              "Build it again.",
              slot.path.string(), features->positions_xy.size(), count);
          return;
        }
        // The copy below trusts the buffer's length, so it has to equal the slice exactly.
        if (features->descriptors.size() != count * DESCRIPTOR_BYTES) {
          read[i] = fmt::format("{} does not hold 128 descriptor bytes for each of its {} features.", slot.path.string(),
                                count);
          return;
        }
        // An image without features has no descriptor buffer: memcpy may not be handed its null pointer.
        std::ranges::copy(features->descriptors, slot.descriptors.begin());
        // A feature beyond the last affine shape keeps its six zeros, position included.
        const std::size_t shaped = std::min(features->affine_shapes.size(), count);
        for (std::size_t k = 0; k < shaped; ++k) {
          const auto& pos = features->positions_xy[k];
          const auto& a = features->affine_shapes[k];
          // Position x and y come first, then the 2 × 2 shape row by row.
          slot.geometry[k] = {pos[0], pos[1], a[0][0], a[0][1], a[1][0], a[1][1]};
        }
        // A hash that does not parse is not a failure: the optional stays empty and the image
        // keeps its zero digest.
        read[i] = Identities{parse_hash(features->content_hash.feature_tool_xxh128),
                             parse_hash(features->content_hash.content_xxh128)};
        p.count(done.fetch_add(1) + 1, files, "image");
      });
      if (p.is_cancelled()) return std::unexpected(BuildCancelled{});
      if (auto stop = first_stop(read)) return std::unexpected(*stop);
      for (std::size_t i = 0; i < files; ++i) {
        const auto& id = std::get<Identities>(read[i]);
        const std::uint32_t image = plan.sources[i].first;
        if (image >= tool_hashes.size()) continue;
        if (id.feature_tool) tool_hashes[image] = *id.feature_tool;
        if (id.content) content_hashes[image] = *id.content;
      }
    }
    if (reading.detail) phase.note("{} descriptors", total);
  }
  // The readers' buffers were freed on the pool's threads, whose heaps keep them resident; handing
  // them back now keeps them from adding to the forest build's peak.
  malloc_trim(0);
  // Also reached with no sources at all, since both passes then run over nothing and find no
  // failure.
  if (total == 0)
    return std::unexpected(BuildStop{std::string("Every .sift file of this reconstruction is empty, so there is nothing to index.")});

  // The trees are built over the corpus, which then moves into the file's record: the corpus is held
  // once, never copied.
  kf::KdForestParams params;  // 4 trees, 5 split candidates, leaves of 16, 128 checks, seed 0
  orvane_kdf_format::KdfForestData data;
  {
    auto phase = forest_part.phase("build forest");
    auto trees = kf::KdForest::build_trees(descriptors, total, DESCRIPTOR_BYTES, params, phase.child());
    // An empty result is reported as a cancellation, the one way this step stops the build.
    if (!trees) return std::unexpected(BuildCancelled{});
    for (auto& tree : *trees) data.trees.push_back({std::move(tree.nodes), std::move(tree.point_ids)});
    phase.child().set_fraction(1.0f);
  }
  data.provenance = kf::kdforest_build_record(params, false);
  data.vectors = std::move(descriptors);
  data.feature_count = total;
  data.dimension = DESCRIPTOR_BYTES;
  {
    auto phase = writing.phase("write index");
    const auto dir = plan.output.parent_path();
    std::error_code ec;
    // A bare file name has no parent directory, and ec then stays clear. A directory that already
    // exists is not an error.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(BuildStop{fmt::format("Cannot create {}: {}", dir.string(), ec.message())});
    orvane_kdf_format::KdfSiftSources sources;
    sources.workspace = plan.workspace;
    sources.image_names = plan.image_names;
    sources.feature_tool_hashes = std::move(tool_hashes);
    sources.sift_content_hashes = std::move(content_hashes);
    sources.origins = std::move(origins);
    sources.geometry = std::move(geometry);
    orvane_kdf_format::KdfWriteOptions options;
    options.descriptor_block_bytes = 2048;
    options.target_chunk_bytes = 1'048'576;
    options.origin_block_rows = 131'072;
    options.compression_level = 3;
    // A rebuild writes to the same path, so an index already there has to be replaceable.
    options.overwrite = true;
    // The writer lets each array go once its section is written, so the trees' chunks are never
    // packed beside the whole corpus.
    auto written = orvane_kdf_format::write_kdf(plan.output, std::move(data), &sources, options, phase.child());
    if (!written) {
      // A write that fails once cancellation was requested counts as cancelled, so no failure
      // sentence is reported for it.
      if (phase.child().is_cancelled()) return std::unexpected(BuildCancelled{});
      return std::unexpected(BuildStop{fmt::format("Cannot write {}: {}", plan.output.string(), written.error().message())});
    }
  }
  data = orvane_kdf_format::KdfForestData{};  // let go before the file is opened
  // The writer's buffers were freed on the pool's threads too; the cluster-patch build that follows
  // should not start on top of them.
  malloc_trim(0);
  // Opening with the viewer's own limits means a file that exceeds them is reported here as a
  // failure of the build.
  auto opened = kf::LazyKdForest::open(plan.output, viewer_limits());
  if (!opened)
    return std::unexpected(BuildStop{
        fmt::format("Wrote {} and then could not open it: {}", plan.output.string(), opened.error().message())});
  BuiltSiftIndex out;
  out.forest = std::make_shared<const kf::LazyKdForest>(std::move(*opened));
  out.path = plan.output;
  // Taken from total because the descriptors vector was moved from before the write.
  out.descriptors = total;
  // Counts every image of the plan, including those that had no .sift file.
  out.images = plan.image_names.size();
  return out;
}

}  // namespace vyo_explorer::sift_index
