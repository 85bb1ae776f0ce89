// The worker bodies of the two pixel jobs and the pure pieces of their landings.

#include "vyo_explorer/bench/pixel_jobs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"
#include "orvane_core/features/kdforest/feature_sources.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace vyo_explorer::bench::track_at_pixel {

namespace tap = orvane_core::bench::track_at_pixel;
namespace kdf = orvane_core::features::kdforest;

std::string refusal_line(const tap::MemberRefusal& refusal) {
  return fmt::format("{} refused at {}: {}", tap::name_of(refusal.member), tap::name_of(refusal.stage), refusal.reason);
}

// Each file adds at most one sentence, the SIFT index first, and one closing sentence says how to
// get the files. With a closed SIFT index, current clusters and a saved node the note is "No SIFT
// index is open, ..." followed by the "Build Index Files" sentence.
std::optional<std::string> index_note(IndexState sift, IndexState clusters, bool saved, std::string_view node_label) {
  std::vector<std::string> sentences;
  auto one = [&](IndexState s, std::string_view file, std::string_view member) {
    if (s.open && !s.stale) return;
    // Being closed takes precedence over being stale, so the stale flag matters only for an open
    // file.
    if (!s.open)
      sentences.push_back(fmt::format("No {} is open, so the {} member had nothing to read.", file, member));
    else
      sentences.push_back(fmt::format("The {} is out of date, so the {} member did not read it.", file, member));
  };
  one(sift, "SIFT index", "constellation");
  one(clusters, "cluster patches file", "clusters");
  // This return must come before the closing sentence is added, or two current files would still
  // yield advice to build or save.
  if (sentences.empty()) return std::nullopt;
  sentences.push_back(saved ? std::string("Build Index Files (the Index Files row in the Scene tree) makes both.")
                            : fmt::format("Save {} first: the index files are written beside the .zuvo file.", node_label));
  return fmt::format("{}", fmt::join(sentences, " "));
}

// Reads the optional sources, then hands whatever could be read to the cascade. An unreadable
// source costs a warning and is left out; it does not end the run. A track and a refusal by the
// members both come back as a TrackAtPixelRun, while cancellation and other errors come back as a
// RunEnd.
std::variant<TrackAtPixelRun, RunEnd> run(std::span<const orvane_core::patch::normal_refine::ProjectedImage> views,
                                          const orvane_core::reconstruction::EditedReconstruction& edited,
                                          const Input& input, const orvane_progress::Progress& progress) {
  std::vector<kdf::ImageKeypoints> keypoints;
  if (input.index) {
    auto phase = progress.phase("read keypoints");
    keypoints.reserve(input.sift_paths.size());
    for (const auto& path : input.sift_paths) {
      auto read = kdf::ImageKeypoints::read(path);
      if (read) {
        keypoints.push_back(std::move(*read));
      } else {
        // The empty entry keeps keypoints in step with sift_paths. Skipping it would shift every
        // later image down by one and pair its keypoints with the wrong photograph.
        keypoints.emplace_back();
        progress.message(true, "{}; that image has no keypoints to query with", read.error().message());
      }
    }
  }
  // Cancellation is looked at between the reads, so a cancelled job does not go on to open the
  // next file.
  if (progress.is_cancelled()) return RunEnd{true, {}};
  std::optional<tap::neighbourhood::MatchesClusters> clusters;
  if (input.cluster_patches) {
    auto phase = progress.phase("read cluster patches");
    auto data = orvane_matches_format::read_matches(*input.cluster_patches);
    if (!data) {
      progress.message(true, "Cannot read the cluster patches {}: {}", input.cluster_patches->string(),
                       data.error().message());
    } else if (auto made = tap::neighbourhood::MatchesClusters::create(*data, input.image_names); !made) {
      progress.message(true, "Cannot read the cluster patches {}: {}", input.cluster_patches->string(),
                       made.error().message());
    } else {
      // Stays empty when there is no path or either step above failed; the cascade then runs
      // without this source.
      clusters = std::move(*made);
    }
  }
  if (progress.is_cancelled()) return RunEnd{true, {}};
  tap::TrackAtPixelSources sources;
  // Forest and keypoints are set together or not at all. An index that came without any .sift
  // paths leaves both unset.
  if (input.index && !keypoints.empty()) {
    sources.forest = input.index.get();
    sources.keypoints = keypoints;
  }
  // Sources keeps a pointer into the local optional, so clusters has to stay alive and unmoved
  // until the build returns.
  if (clusters) sources.clusters = &*clusters;
  auto done = tap::build_track_at_pixel(edited, views, sources, input.image, input.pixel, tap::TrackAtPixelOptions{},
                                        progress);
  // Filled before the result is looked at, because a built track and a refused one both carry
  // these fields on to the landing. The initialisers are positional and must follow the member
  // order of TrackAtPixelRun.
  TrackAtPixelRun out{std::nullopt, {}, input.image_name, input.stem, input.label, input.index_note, input.pixel,
                      input.image};
  if (done) {
    out.built = Built{std::move(done->first), std::move(done->second)};
    return out;
  }
  auto& kind = done.error().kind;
  if (std::holds_alternative<tap::TrackAtPixelError::Cancelled>(kind)) return RunEnd{true, {}};
  // Refusals are a result for the landing to word, so they go back in a run with built left empty.
  // The lines are sent first, since the next statement moves the refusals away.
  if (auto* refused = std::get_if<tap::TrackAtPixelError::Refused>(&kind)) {
    for (const auto& r : refused->refusals) progress.message(false, "{}", refusal_line(r));
    out.refusals = std::move(refused->refusals);
    return out;
  }
  return RunEnd{false, fmt::format("Cannot create a track at ({:.1f}, {:.1f}) in {}: {}", input.pixel[0], input.pixel[1],
                                   input.image_name, done.error().message())};
}

}  // namespace vyo_explorer::bench::track_at_pixel

namespace vyo_explorer::bench::nearby_tracks {

namespace nb = orvane_core::bench::nearby;
namespace kdf = orvane_core::features::kdforest;
namespace tap = orvane_core::bench::track_at_pixel;
using track_at_pixel::RunEnd;

namespace {

// Two lists in the order of the plan's .sift paths: entry i of both belongs to the same file.
struct NearbyFeatures {
  std::vector<nb::ImageKeypoints> keypoints;
  std::vector<nb::ImageDescriptors> descriptors;
};

// All or nothing: one bad file drops the features of every image. No paths or a missing file gives
// none silently, while files that are there but cannot be read give none with a warning.
std::optional<NearbyFeatures> read_nearby_features(const Plan& plan, const orvane_progress::Progress& progress) {
  if (plan.sift_paths.empty()) return std::nullopt;
  for (const auto& path : plan.sift_paths) {
    // With an error code the check does not throw on a file system error; such a path simply
    // counts as not being a regular file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  }
  auto phase = progress.phase("read .sift files");
  auto read = orvane_sift_format::read_sift_features_parallel(plan.sift_paths);
  if (!read) {
    progress.message(true, "Cannot read the .sift files ({}); guided matching and the constellation source are skipped",
                     read.error());
    return std::nullopt;
  }
  NearbyFeatures out;
  // Keypoints are sized up front and filled by index, descriptors are appended in the same loop.
  // Both end with one entry per file, in file order.
  out.keypoints.resize(read->size());
  out.descriptors.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    auto& f = (*read)[i];
    // Descriptors arrive as one flat byte run, so a length that is no whole number of rows cannot
    // be split. With rows of 128, for example, 300 bytes would leave 44 over.
    if (f.descriptors.size() % nb::kDescriptorBytes != 0) {
      progress.message(true,
                       "Cannot read the .sift files ({}: descriptors come in rows of 128); guided matching and the "
                       "constellation source are skipped",
                       plan.sift_paths[i].string());
      return std::nullopt;
    }
    out.keypoints[i].positions = std::move(f.positions_xy);
    out.keypoints[i].affine_shapes = std::move(f.affine_shapes);
    out.descriptors.emplace_back(std::move(f.descriptors));
  }
  return out;
}

}  // namespace

// Works like the track job above: gather the sources that can be read, check for cancellation
// after each, then search. The features, clusters, rays and grey images are locals that have to
// outlive the search call, as inputs holds pointers to some of them.
std::variant<NearbyTracksRun, RunEnd> run(const Plan& plan, const orvane_core::reconstruction::EditedReconstruction& edited,
                                          std::span<const orvane_core::patch::normal_refine::ProjectedImage> views,
                                          const orvane_progress::Progress& progress) {
  auto features = read_nearby_features(plan, progress);
  if (progress.is_cancelled()) return RunEnd{true, {}};
  std::optional<tap::neighbourhood::MatchesClusters> clusters;
  if (plan.cluster_patches) {
    auto phase = progress.phase("read cluster patches");
    auto data = orvane_matches_format::read_matches(*plan.cluster_patches);
    if (!data) {
      progress.message(true, "Cannot read the cluster patches {}: {}", plan.cluster_patches->string(),
                       data.error().message());
    } else if (auto made = tap::neighbourhood::MatchesClusters::create(*data, plan.image_names); !made) {
      progress.message(true, "Cannot read the cluster patches {}: {}", plan.cluster_patches->string(),
                       made.error().message());
    } else {
      clusters = std::move(*made);
    }
  }
  if (progress.is_cancelled()) return RunEnd{true, {}};
  // Both are sized by the number of views, giving each photograph its own slot.
  nb::KeypointRays rays(views.size());
  nb::GreyImages grey(views.size());
  nb::NearbyInputs inputs;
  if (clusters) inputs.clusters = &*clusters;
  // Guided matching needs just the features, the constellation source needs the index as well.
  // Without features neither is set, even if an index was captured.
  if (features) {
    inputs.guided = nb::GuidedInput{features->keypoints, features->descriptors, &rays};
    if (plan.index) inputs.constellation = nb::ConstellationInput{plan.index.get(), features->keypoints};
  }
  auto found = nb::find_nearby_tracks(edited, views, grey, inputs, plan.image, plan.pixel, plan.options, progress);
  if (!found) {
    if (std::holds_alternative<nb::NearbyTracksError::Cancelled>(found.error().kind)) return RunEnd{true, {}};
    return RunEnd{false, fmt::format("Cannot find nearby tracks at ({:.1f}, {:.1f}) in {}: {}", plan.pixel[0],
                                     plan.pixel[1], plan.label, found.error().message())};
  }
  // The commit flag is not acted on here; it travels with the result for the landing to use.
  return NearbyTracksRun{plan.label, std::move(*found), plan.pixel, plan.commit};
}

// Gathers the records in the order of the given points and hashes them together, then stores the
// indices in that same order. It gives none for an empty list, for a point that edited does not
// have, or when the hash fails, so a partial record is not returned.
std::optional<document::CreatedPoints> created_points(const orvane_core::reconstruction::EditedReconstruction& edited,
                                                      std::span<const std::uint32_t> points) {
  if (points.empty()) return std::nullopt;
  std::vector<orvane_core::reconstruction::PointRecord> records;
  records.reserve(points.size());
  for (const std::uint32_t p : points) {
    const auto view = edited.point(p);
    if (!view) return std::nullopt;
    records.push_back(view->to_record());
  }
  auto hash = edited.point_edit_hash(records);
  if (!hash) return std::nullopt;
  return document::CreatedPoints{std::move(*hash), std::vector<std::uint32_t>(points.begin(), points.end())};
}

// Sorts every landing into one of six counters, then words the nonzero ones in a fixed order. One
// committed track and two that were not built give "1 committed as a new point, 2 that could not
// be built".
std::string landing_parts(std::span<const std::pair<std::size_t, Landing>> landings) {
  std::size_t committed = 0, existing_put = 0, existing_already = 0, uncommitted = 0, refused = 0, off = 0;
  for (const auto& [index, l] : landings) {
    if (const auto* e = std::get_if<landing::Existing>(&l)) {
      // The flag separates a point this landing put on the bench from one the bench held before.
      ++(e->already ? existing_already : existing_put);
    } else if (std::holds_alternative<landing::Committed>(l)) {
      ++committed;
    } else if (const auto* p = std::get_if<landing::Put>(&l)) {
      // A track whose commit refused is still on the bench, so it is counted apart from those that
      // were put there without a commit.
      ++(p->commit_refusal ? refused : uncommitted);
    } else {
      ++off;
    }
  }
  std::vector<std::string> parts;
  // The singular text is a whole phrase, the plural one a suffix that follows the number and so
  // starts with a space. Zero adds nothing.
  auto counted = [&](std::size_t n, std::string_view one, std::string_view many) {
    if (n == 1) parts.emplace_back(one);
    if (n > 1) parts.push_back(fmt::format("{}{}", n, many));
  };
  counted(committed, "1 committed as a new point", " committed as new points");
  counted(existing_put, "1 existing point put on the bench", " existing points put on the bench");
  counted(existing_already, "1 existing point on the bench already", " existing points on the bench already");
  // These three phrases read the same for one and for many, so they need no singular form.
  if (uncommitted > 0) parts.push_back(fmt::format("{} put on the bench uncommitted", uncommitted));
  if (refused > 0) parts.push_back(fmt::format("{} on the bench whose commit refused", refused));
  if (off > 0) parts.push_back(fmt::format("{} that could not be built", off));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string head_sentence(const nb::NearbyTracks& tracks, std::string_view place) {
  // Counts the tracks in bench order, which is the number the sentence calls found.
  const std::size_t n = tracks.bench_order().size();
  const std::size_t layers = tracks.layers.size();
  std::string out = fmt::format("Found {} in {} at {}", n == 1 ? std::string("1 nearby track") : fmt::format("{} nearby tracks", n),
                                layers == 1 ? std::string("1 layer") : fmt::format("{} layers", layers), place);
  // The clause is left out when there is no first layer, when its index is out of range or when
  // the layer has no ranking. A confidence of 0.5 is printed as 50%.
  if (const auto first = tracks.first_layer(); first && *first < tracks.layers.size() && tracks.layers[*first].ranking)
    out += fmt::format(", the first layer at {:.0f}% confidence", tracks.layers[*first].ranking->confidence * 100.0);
  return out;
}

}  // namespace vyo_explorer::bench::nearby_tracks
