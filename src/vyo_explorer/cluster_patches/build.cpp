/*
 * Turns the features of a saved reconstruction into a .matches file of clusters with refined
 * patches. ClusterPlan::of copies what is needed out of the scene node, and build works from that
 * plan and the SIFT index: it counts features, clusters them, looks up the members' keypoints,
 * reads the photographs, refines and writes. Features are numbered globally, image after image, so
 * the result of image_starts ties an image and its feature to a row of the index. The per-member
 * arrays share the order of clusters.member_images, and a failed or cancelled step ends the build
 * before the file is written.
 */
#include "vyo_explorer/cluster_patches/build.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <malloc.h>

#include <atomic>
#include <ctime>
#include <variant>

#include "orvane_core/patch/cluster_refine/consistency.hpp"
#include "orvane_core/patch/cluster_refine/refine_cluster_patches.hpp"
#include "orvane_core/reconstruction/minimal.hpp"
#include "orvane_core/reconstruction/photograph_path.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"

namespace vyo_explorer::cluster_patches {

namespace {

namespace cm = orvane_core::features::cluster_match;
namespace cr = orvane_core::patch::cluster_refine;
namespace mf = orvane_matches_format;
using orvane_archive_io::JsonValue;

// Per image, in order: a value, a failure sentence, or nothing when the handle was cancelled.
template <class T>
using PerImage = std::vector<std::variant<std::monostate, T, std::string>>;

// The values in image order, or what the first image that gave none says.
template <class T>
std::expected<std::vector<T>, BuildStop> in_image_order(PerImage<T>& outcomes) {
  std::vector<T> out;
  out.reserve(outcomes.size());
  // The walk stops at the first slot without a value, so if images 7 and 2 both failed, the
  // sentence of image 2 is returned whichever worker finished first. Values are moved out, which
  // leaves outcomes spent.
  for (auto& o : outcomes) {
    if (std::holds_alternative<std::monostate>(o)) return std::unexpected(BuildStop{BuildCancelled{}});
    if (auto* s = std::get_if<std::string>(&o)) return std::unexpected(BuildStop{*s});
    out.push_back(std::move(std::get<T>(o)));
  }
  return out;
}

// Text that does not parse as a hash gives the digest that ImageFacts starts with, so a malformed
// hash in a .sift file does not stop the build.
DigestBytes hash_or_zero(std::string_view text) { return sift_index::parse_hash(text).value_or(DigestBytes{}); }

// cluster_options and matches_data both read these four constants, so the options recorded in the
// file stay those the clustering ran with.
constexpr std::size_t CLUSTER_D = 10;
constexpr double CLUSTER_ALPHA = 0.8;
constexpr std::size_t CLUSTER_MIN_SIZE = 2;
constexpr std::size_t CLUSTER_LEAF_CHECKS = 128;

cm::BackgroundFloorParams cluster_options() {
  cm::BackgroundFloorParams p;
  p.d = CLUSTER_D;
  // The clustering takes a float, while matches_data records the double, so the file shows 0.8 and
  // not the float's 0.800000011920929.
  p.alpha = static_cast<float>(CLUSTER_ALPHA);
  p.min_size = CLUSTER_MIN_SIZE;
  p.num_trees = 8;
  p.split_dim_candidates = 5;
  p.leaf_size = 16;
  p.max_leaf_checks = CLUSTER_LEAF_CHECKS;
  p.seed = 0;
  return p;
}

// matches_data writes min_zncc, max_shift_px, max_member_zncc_self_similarity_radius and
// resolution again as literals. A change to one of them here has to be made there too, or the file
// would describe another refinement than the one that ran.
cr::ClusterRefineOptions refine_options() {
  cr::ClusterRefineOptions o;
  o.window = cr::WindowKind::GaussianDisk;
  o.window_sigma = 0.5;
  o.radius = 6.0;
  o.min_zncc = 0.85;
  o.max_shift_px = 3.0;
  o.max_member_zncc_self_similarity_radius = 2.5;
  o.affine_ftol = 1e-5;
  o.ftol = 1e-4;
  o.stall_tol = 1e-4;
  o.resolution = 25;
  o.max_iters = 120;
  o.stall_iters = 20;
  return o;
}

template <class T>
mf::NdArray<T> nd(std::vector<std::size_t> shape, std::vector<T> values) {
  return mf::NdArray<T>{std::move(shape), std::move(values)};
}

// The same file opened again for the self-join alone, with `threads` query workers and a cache that
// holds every descriptor block and tree chunk; none when the shared cache already does, or when the
// file at the path is no longer the index's.
std::optional<LazyKdForest> whole_file_forest(const LazyKdForest& index, const std::filesystem::path& path,
                                              std::size_t threads) {
  const auto& meta = index.file().metadata();
  // Descriptors are counted at one byte per component: a million features of dimension 128 come to
  // 128,000,000 bytes before the decoded tree chunks are added.
  std::uint64_t bytes = meta.feature_count * meta.dimension;
  for (const auto& tree : meta.trees)
    for (const auto& chunk : tree.chunks) bytes += chunk.decoded_bytes;
  auto limits = sift_index::viewer_limits();
  if (bytes <= limits.cache_bytes) return std::nullopt;
  // The margin is a sixteenth of the total, so 1,600 MB of pieces gets a limit of 1,700 MB.
  limits.cache_bytes = bytes + bytes / 16;  // room for the pieces in flight
  limits.query_workers = threads;
  auto opened = LazyKdForest::open(path, limits);
  // The path is opened afresh, and the file there may have been replaced since the index was
  // loaded. Equal content hashes ensure that the clusters found through this forest name the same
  // features as the shared index, which member_detections reads later.
  if (!opened || opened->file().content_hash().content_xxh128 != index.file().content_hash().content_xxh128)
    return std::nullopt;
  return std::move(*opened);
}

}  // namespace

std::expected<ClusterPlan, std::string> ClusterPlan::of(const scene::SceneNode& node) {
  auto output = cluster_patches_path(node);
  if (!output) return std::unexpected(fmt::format("Save {} first: the index files are written beside the .zuvo file.", node.label));
  const auto& r = node.recon();
  ClusterPlan plan;
  plan.output = std::move(*output);
  // Each pass adds one entry to every per-image vector, with nullopt or zeros for what is missing,
  // so the later steps can use one image number across all of them.
  for (std::uint32_t i = 0; i < r.image_count(); ++i) {
    const auto& image = r.image_table.images[i];
    plan.image_names.push_back(image.name);
    auto sift = r.sift_path_for_image(i);
    std::error_code ec;
    // The error_code overload makes a path that cannot be queried count as absent instead of
    // throwing. The image itself stays in the plan and takes part with zero features.
    if (sift && !std::filesystem::is_regular_file(*sift, ec)) sift.reset();
    plan.sift_paths.push_back(std::move(sift));
    // Only the workspace's own photographs are read: a name that leads out of it names none.
    plan.photographs.push_back(orvane_core::reconstruction::photograph_path_for_image(r, i));
    const auto& cameras = r.image_table.cameras;
    plan.image_sizes.push_back(image.camera_index < cameras.size()
                                   ? std::array{cameras[image.camera_index].width, cameras[image.camera_index].height}
                                   : std::array<std::uint32_t, 2>{0, 0});
  }
  plan.workspace = r.metadata.workspace;
  plan.workspace.absolute_path = r.workspace_dir.string();
  // An empty relative path is stored as "."; when no path can be measured, relative_path keeps the
  // value copied from the reconstruction's metadata.
  if (auto relative = orvane_core::reconstruction::measured_workspace_path(r, plan.output))
    plan.workspace.relative_path = relative->empty() ? std::string(".") : *relative;
  return plan;
}

// Reads only the metadata of the .sift files, in parallel. Each worker writes its own slot of
// outcomes and nothing else that is shared but the atomic counter, so no lock is needed.
std::expected<std::vector<ImageFacts>, BuildStop> image_facts(const ClusterPlan& plan,
                                                              const orvane_progress::Progress& progress) {
  const std::size_t n = plan.image_names.size();
  PerImage<ImageFacts> outcomes(n);
  std::atomic<std::uint64_t> done{0};
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    // Returning here leaves the slot empty, which in_image_order reads as cancelled. One
    // unreadable file does not stop the other workers; its sentence waits in its slot.
    if (progress.is_cancelled()) return;
    ImageFacts facts;
    const auto& size = plan.image_sizes[i];
    if (!plan.sift_paths[i]) {
      facts.width = size[0];
      facts.height = size[1];
    } else {
      const auto& path = *plan.sift_paths[i];
      const auto records = orvane_sift_format::read_sift_metadata(path);
      if (!records) {
        outcomes[i] = fmt::format("Cannot read {}: {}", path.string(), records.error().message());
        return;
      }
      facts.feature_tool = hash_or_zero(records->content_hash.feature_tool_xxh128);
      facts.content = hash_or_zero(records->content_hash.content_xxh128);
      facts.width = records->metadata.image_width;
      facts.height = records->metadata.image_height;
      facts.feature_count = records->metadata.feature_count;
    }
    outcomes[i] = facts;
    progress.count(done.fetch_add(1) + 1, n, "image");
  });
  // Asked before the outcomes are gathered, so a cancelled run reports the cancellation even if
  // some image also left a failure sentence.
  if (progress.is_cancelled()) return std::unexpected(BuildCancelled{});
  return in_image_order(outcomes);
}

std::expected<std::vector<std::uint32_t>, std::string> image_starts(std::span<const ImageFacts> facts) {
  std::vector<std::uint32_t> starts;
  starts.reserve(facts.size() + 1);
  // The sum is kept in 64 bits and tested before it is narrowed, so it cannot wrap unnoticed.
  // Counts of 3, 0 and 5 give starts 0, 3, 3, 8: an image without features gets an empty range,
  // and the last entry is the total that build compares with the index.
  std::uint64_t total = 0;
  starts.push_back(0);
  for (const ImageFacts& f : facts) {
    total += f.feature_count;
    if (total >= (std::uint64_t{1} << 32))
      return std::unexpected(std::string("The capture holds more features than a .matches file can name."));
    starts.push_back(static_cast<std::uint32_t>(total));
  }
  return starts;
}

std::expected<Detections, std::string> member_detections(const LazyKdForest& index,
                                                         const std::filesystem::path& index_path,
                                                         const Clusters& clusters,
                                                         std::span<const std::uint32_t> image_starts) {
  const std::size_t m = clusters.member_images.size();
  std::vector<std::uint32_t> rows(m);
  // A member is known by its image and its feature number within that image, while the index wants
  // a global row. With starts 0, 3, 8, feature 2 of image 1 is row 5. The sum fits 32 bits because
  // image_starts refuses larger totals.
  for (std::size_t k = 0; k < m; ++k) rows[k] = image_starts[clusters.member_images[k]] + clusters.member_features[k];
  auto resolved = index.file().resolve_feature_geometry(rows);
  if (!resolved) return std::unexpected(fmt::format("Cannot read {}: {}", index_path.string(), resolved.error().message()));
  // The test above catches a read that failed; this one catches an index that was read but carries
  // no geometry, which needs a rebuild and so gets its own sentence.
  if (!*resolved)
    return std::unexpected(index_path.string() +
                           " holds no keypoint geometry, so the clusters have no detections to refine from. Rebuild the "
                           "index files.");
  Detections out;
  out.positions.resize(2 * m);
  out.affine_shapes.resize(4 * m);
  for (std::size_t k = 0; k < m; ++k) {
    // Each row holds the position in its first two numbers and the 2 × 2 shape in the next four.
    // Member 3 fills positions 6 and 7 and shapes 12 to 15.
    const auto& g = (**resolved)[k];
    out.positions[2 * k] = g[0];
    out.positions[2 * k + 1] = g[1];
    for (int j = 0; j < 4; ++j) out.affine_shapes[4 * k + j] = g[2 + j];
  }
  return out;
}

std::expected<std::vector<ImageU8Pyramid>, BuildStop> read_photographs(const ClusterPlan& plan,
                                                                       const orvane_progress::Progress& progress) {
  // Works slot by slot as image_facts does, but a missing path is a failure here: an image without
  // a .sift file still needs its photograph.
  const std::size_t n = plan.photographs.size();
  PerImage<ImageU8Pyramid> outcomes(n);
  std::atomic<std::uint64_t> done{0};
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (progress.is_cancelled()) return;
    if (!plan.photographs[i]) {
      outcomes[i] = fmt::format(
          "Cannot read the photograph of image {} {}: an empty or absolute name, or one with a \"..\" component, names "
          "no photograph in the workspace.",
          i, sift_index::quoted_literal(plan.image_names[i]));
      return;
    }
    const auto& path = *plan.photographs[i];
    // Read from the file for this build alone, not through the shared photograph cache.
    auto decoded = orvane_core::camera::image::ImageU8::read_rgb(path);
    if (!decoded) {
      outcomes[i] = fmt::format("Cannot read the photograph {}: {}", path.string(), decoded.error().message());
      return;
    }
    // The dimensions are taken first, because into_bytes consumes the decoded image on the next
    // line.
    const std::uint32_t w = decoded->width(), h = decoded->height(), c = decoded->channels();
    std::vector<std::uint8_t> bytes = std::move(*decoded).into_bytes();
    // The refinement samples blue, green, red.
    for (std::size_t p = 0; p + 2 < bytes.size(); p += c) std::swap(bytes[p], bytes[p + 2]);
    orvane_core::camera::image::ImageU8 image(w, h, c, std::move(bytes));
    outcomes[i] = ImageU8Pyramid::from_image(std::move(image), ImageU8Pyramid::full_levels(w, h));
    progress.count(done.fetch_add(1) + 1, n, "image");
  });
  if (progress.is_cancelled()) return std::unexpected(BuildCancelled{});
  return in_image_order(outcomes);
}

std::expected<Refined, BuildCancelled> refine(std::span<const ImageU8Pyramid> pyramids,
                                              std::span<const ImageFacts> facts, const Clusters& clusters,
                                              const Detections& detections, const orvane_progress::Progress& progress) {
  const std::size_t n = facts.size();
  // cluster_starts has one entry more than there are clusters, so it must hold at least one; on an
  // empty vector the subtraction would wrap around to a huge count.
  const std::size_t c_count = clusters.cluster_starts.size() - 1;
  const std::size_t m = clusters.member_images.size();
  // Per image, every feature's row zero but the members' own.
  std::vector<std::vector<float>> positions(n), shapes(n);
  // The rows are sized by the feature count and not by the members, so that the refinement can
  // look a member up under its feature number within the image.
  for (std::size_t i = 0; i < n; ++i) {
    positions[i].assign(2 * std::size_t{facts[i].feature_count}, 0.0f);
    shapes[i].assign(4 * std::size_t{facts[i].feature_count}, 0.0f);
  }
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint32_t image = clusters.member_images[k], feature = clusters.member_features[k];
    // Members whose image or feature number lies outside the facts are passed over, which keeps
    // the copies below within the vectors.
    if (image >= n || feature >= facts[image].feature_count) continue;
    std::copy_n(detections.positions.begin() + 2 * k, 2, positions[image].begin() + 2 * std::size_t{feature});
    std::copy_n(detections.affine_shapes.begin() + 4 * k, 4, shapes[image].begin() + 4 * std::size_t{feature});
  }
  std::vector<cr::FeatureGeometry> features(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t rows = facts[i].feature_count;
    // Raw pointers into positions and shapes are handed over here, so both are filled beforehand
    // and must not be resized while the batches run.
    features[i] = {cr::F32Rows2::contiguous(positions[i].data(), rows, 2),
                   cr::F32Rows3::contiguous(shapes[i].data(), rows, 2, 2)};
  }

  Refined out;
  out.reference_members.assign(c_count, cr::NO_REFERENCE);
  out.member_status.assign(m, static_cast<std::uint8_t>(cr::MemberStatus::NotEvaluated));
  out.member_zncc.assign(m, 0.0f);
  out.member_shift_px.assign(m, 0.0f);
  out.member_positions.assign(2 * m, 0.0);
  out.member_affine_shapes.assign(4 * m, 0.0);
  // The statuses are kept twice: as enum values for the consistency step after the loop, and as
  // bytes in out.member_status for the file.
  std::vector<cr::MemberStatus> statuses(m, cr::MemberStatus::NotEvaluated);
  const cr::ClusterRefineOptions options = refine_options();
  const auto& starts = clusters.cluster_starts;
  for (std::size_t first = 0; first < c_count; first += REFINE_BATCH) {
    if (progress.is_cancelled()) return std::unexpected(BuildCancelled{});
    const std::size_t last = std::min(first + REFINE_BATCH, c_count);
    const std::uint32_t begin = starts[first], end = starts[last];
    // The spans below begin at the batch's first member, so its starts have to count from zero as
    // well: 500, 503, 507 become 0, 3, 7. The range runs one past last to include the end of the
    // batch's final cluster.
    std::vector<std::uint32_t> local(starts.begin() + first, starts.begin() + last + 1);
    for (auto& s : local) s -= begin;
    const std::span<const std::uint32_t> images(clusters.member_images.data() + begin, end - begin);
    const std::span<const std::uint32_t> feats(clusters.member_features.data() + begin, end - begin);
    cr::ClusterRefineResult r = cr::refine_cluster_patches(pyramids, features, local, images, feats, options);
    for (std::size_t c = first; c < last; ++c) {
      const std::uint32_t ref = r.reference_members[c - first];
      // The reference comes back as a member number within the batch, so begin is added: 4 in a
      // batch that starts at member 500 is member 504. NO_REFERENCE is a marker, not a number, and
      // must pass unshifted.
      out.reference_members[c] = ref == cr::NO_REFERENCE ? ref : ref + begin;
    }
    for (std::size_t k = 0; k < end - begin; ++k) {
      statuses[begin + k] = r.member_status[k];
      out.member_status[begin + k] = static_cast<std::uint8_t>(r.member_status[k]);
      out.member_zncc[begin + k] = r.member_zncc[k];
      out.member_shift_px[begin + k] = r.member_shift_px[k];
    }
    std::copy(r.member_positions.begin(), r.member_positions.end(), out.member_positions.begin() + 2 * begin);
    std::copy(r.member_affine_shapes.begin(), r.member_affine_shapes.end(), out.member_affine_shapes.begin() + 4 * begin);
    progress.count(last, c_count, "cluster");
  }
  // Runs once after the last batch, since it takes the starts, references and shapes of the whole
  // set, with references already in global member numbers.
  out.member_consistency_residual = cr::warp_consistency_residuals(
      starts, clusters.member_images, statuses, out.reference_members,
      cr::F64Rows3::contiguous(out.member_affine_shapes.data(), m, 2, 2), n);
  return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the microseconds are never negative and fit
  // six digits: a quarter second before the epoch gives second -1 and 750000 microseconds.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto micros = duration_cast<microseconds>(when - seconds).count();
  const std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  long offset = 0;
  if (localtime_r(&t, &local) != nullptr) {
    offset = local.tm_gmtoff;
  } else {
    gmtime_r(&t, &local);
  }
  const char sign = offset < 0 ? '-' : '+';
  // The sign is split off before dividing so that hours and minutes both come out positive: an
  // offset of -12600 seconds prints as -03:30.
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, sign, magnitude / 3600,
                     (magnitude % 3600) / 60);
}

mf::MatchesData matches_data(const ClusterPlan& plan, const LazyKdForest& index, const std::filesystem::path& index_path,
                             std::span<const ImageFacts> facts, const Clusters& clusters, const Detections& detections,
                             const Refined& refined) {
  const std::size_t n = facts.size();
  const std::size_t c_count = clusters.cluster_starts.size() - 1;
  const std::size_t m = clusters.member_images.size();
  JsonValue::Object options;
  options["alpha"] = JsonValue(CLUSTER_ALPHA);
  options["d"] = JsonValue(std::uint64_t{CLUSTER_D});
  options["index"] = JsonValue(index_path.has_filename() ? index_path.filename().string() : std::string());
  // read_facts looks this key up again, and staleness compares its value with the open index to
  // tell whether the file was made from it. Renaming the key would make new files look as if they
  // recorded no index.
  options["index_content_xxh128"] = JsonValue(index.file().content_hash().content_xxh128);
  options["max_leaf_checks"] = JsonValue(std::uint64_t{CLUSTER_LEAF_CHECKS});
  options["min_size"] = JsonValue(std::uint64_t{CLUSTER_MIN_SIZE});
  options["mode"] = JsonValue("background-floor");

  mf::MatchesData data;
  auto& meta = data.metadata;
  meta.version = 6;
  meta.matching_method = "cluster";
  meta.matching_tool = "orvane";
  meta.matching_tool_version = "0.3.0";
  // Copied and not moved, because the cluster section below stores the same options again.
  meta.matching_options = options;
  meta.workspace = plan.workspace;
  meta.timestamp = local_timestamp(std::chrono::system_clock::now());
  meta.image_count = static_cast<std::uint32_t>(n);
  meta.cluster_count = static_cast<std::uint32_t>(c_count);
  meta.cluster_member_count = static_cast<std::uint32_t>(m);
  meta.has_two_view_geometries = false;
  meta.has_clusters = true;
  meta.has_cluster_patches = true;

  data.image_names = plan.image_names;
  std::vector<std::uint32_t> dims;
  for (const ImageFacts& f : facts) {
    data.feature_counts.push_back(f.feature_count);
    data.feature_tool_hashes.push_back(f.feature_tool);
    data.sift_content_hashes.push_back(f.content);
    dims.push_back(f.width);
    dims.push_back(f.height);
  }
  data.image_dims = nd<std::uint32_t>({n, 2}, std::move(dims));

  mf::ClustersData section;
  section.matcher_options = JsonValue(options);
  section.cluster_starts = clusters.cluster_starts;
  section.member_images = clusters.member_images;
  section.member_features = clusters.member_features;
  // A member the refinement placed carries where it went; every other keeps its detection.
  std::vector<float> positions(detections.positions), shapes(detections.affine_shapes);
  for (std::size_t k = 0; k < m; ++k) {
    // Codes 0 to 3 take the refined position and shape, and 4 or more keep the detection already
    // copied in. The test rests on the numeric order of cr::MemberStatus, which refine casts into
    // these bytes, so reordering that enum would change which members are overwritten.
    if (refined.member_status[k] >= 4) continue;
    for (int j = 0; j < 2; ++j) positions[2 * k + j] = static_cast<float>(refined.member_positions[2 * k + j]);
    for (int j = 0; j < 4; ++j) shapes[4 * k + j] = static_cast<float>(refined.member_affine_shapes[4 * k + j]);
  }
  section.member_positions = nd<float>({m, 2}, std::move(positions));
  section.member_affine_shapes = nd<float>({m, 2, 2}, std::move(shapes));
  data.clusters = std::move(section);

  mf::ClusterPatchData patches;
  JsonValue::Object refine;
  refine["max_member_zncc_self_similarity_radius"] = JsonValue(2.5);
  refine["max_shift_px"] = JsonValue(3.0);
  refine["min_zncc"] = JsonValue(0.85);
  refine["patch_size"] = JsonValue(12.0);
  refine["resolution"] = JsonValue(std::uint64_t{25});
  patches.refine_options = JsonValue(std::move(refine));
  patches.reference_members = refined.reference_members;
  patches.member_status = refined.member_status;
  patches.member_zncc = refined.member_zncc;
  patches.member_shift_px = refined.member_shift_px;
  patches.member_consistency_residual = refined.member_consistency_residual;
  data.cluster_patches = std::move(patches);
  return data;
}

std::expected<BuiltClusterPatches, BuildStop> build(ClusterPlan plan, std::shared_ptr<const LazyKdForest> index,
                                                    const std::filesystem::path& index_path,
                                                    const orvane_progress::Progress& progress) {
  // The weights add up to 1 and follow the order of the phases, from counting features to writing.
  // Clustering gets half of the bar and the refinement three eighths.
  const auto parts = progress.split<5>({0.015625f, 0.5f, 0.0625f, 0.375f, 0.046875f});
  std::vector<ImageFacts> facts;
  {
    auto phase = parts[0].phase("count features");
    auto got = image_facts(plan, phase.child());
    if (!got) return std::unexpected(got.error());
    facts = std::move(*got);
  }
  auto starts = image_starts(facts);
  if (!starts) return std::unexpected(BuildStop{starts.error()});
  const std::uint64_t total = starts->back();
  // The starts divide the index's rows among the images, so a differing total would attribute rows
  // to the wrong image or run past the end. Comparing the totals catches this before the long join
  // starts.
  if (total != index->feature_count())
    return std::unexpected(BuildStop{fmt::format(
        "{} holds {} descriptors and the .sift files hold {}, so it is not an index of these features. Rebuild the "
        "index files.",
        index_path.string(), index->feature_count(), total)});
  Clusters clusters;
  {
    auto phase = parts[1].phase("cluster features");
    // The viewer's index answers on one query thread through a cache smaller than a large corpus; the
    // self-join reaches every piece of the file, so it runs on as many threads as the pool has, over
    // a cache that holds the whole file when the shared one cannot (else it keeps decoding the same
    // pieces again), and over the shared index itself when no such forest can be had.
    const std::size_t threads = std::max<std::size_t>(
        1, std::min<std::size_t>(tbb::this_task_arena::max_concurrency(),
                                 tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)));
    // wide owns the forest while joined only refers to it or to the shared index, so wide is
    // declared outside the branches and has to live until the clustering returns.
    std::optional<LazyKdForest> wide;
    if (auto whole = whole_file_forest(*index, index_path, threads)) {
      wide = std::move(*whole);
    } else if (auto shared = index->with_query_workers(threads)) {
      wide = std::move(*shared);
    }
    const LazyKdForest& joined = wide ? *wide : *index;
    auto found = cm::background_floor_clusters_lazy(joined, *starts, cluster_options(), phase.child());
    if (!found) {
      // A cancellation may arrive as an error of the index reader or show only on the progress
      // handle. Both are tested, so that stopping the build is not reported as a clustering
      // failure.
      const auto* kdf = std::get_if<orvane_kdf_format::KdfError>(&found.error().error);
      if ((kdf != nullptr && kdf->kind == orvane_kdf_format::KdfError::Kind::Cancelled) || phase.child().is_cancelled()) {
        return std::unexpected(BuildCancelled{});
      }
      return std::unexpected(BuildStop{"Cannot cluster the features: " + found.error().message()});
    }
    clusters = std::move(*found);
    phase.note("{} clusters", clusters.cluster_starts.size() - 1);
  }
  // The join decoded the whole file into a cache; the refinement needs none of it, and holding it
  // beside the pyramids would double the build's peak. Searches load what they reach again.
  index->file().cache().release_unpinned();
  // Freed blocks can stay in the allocator's heap, so glibc is asked to return them to the system
  // before the pyramids are allocated.
  malloc_trim(0);
  auto detections = member_detections(*index, index_path, clusters, *starts);
  if (!detections) return std::unexpected(BuildStop{detections.error()});
  std::vector<ImageU8Pyramid> pyramids;
  {
    auto phase = parts[2].phase("read photographs");
    auto read = read_photographs(plan, phase.child());
    if (!read) return std::unexpected(read.error());
    pyramids = std::move(*read);
  }
  std::optional<Refined> refined;
  {
    auto phase = parts[3].phase("refine patches");
    auto done = refine(pyramids, facts, clusters, *detections, phase.child());
    if (!done) return std::unexpected(BuildCancelled{});
    refined = std::move(*done);
  }
  // Swapping with an empty temporary releases the storage, which clear() would keep as capacity.
  std::vector<ImageU8Pyramid>().swap(pyramids);  // held only as long as the refinement needs them
  const orvane_matches_format::MatchesData data = matches_data(plan, *index, index_path, facts, clusters, *detections, *refined);
  {
    auto phase = parts[4].phase("write cluster patches");
    auto written = orvane_matches_format::write_matches(plan.output, data, 3);
    if (!written)
      return std::unexpected(BuildStop{fmt::format("Cannot write {}: {}", plan.output.string(), written.error().message())});
    // write_matches is given no progress handle, so the bar is moved to its end by hand once the
    // file is written.
    phase.child().set_fraction(1.0f);
  }
  BuiltClusterPatches out;
  out.path = plan.output;
  out.clusters = clusters.cluster_starts.size() - 1;
  out.members = clusters.member_images.size();
  return out;
}

}  // namespace vyo_explorer::cluster_patches
