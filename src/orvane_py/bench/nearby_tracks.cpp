#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/commit.hpp"
#include "orvane_core/bench/nearby/find.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/far_field.hpp"
#include "orvane_py/bench/layers.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/bench/nearby_tracks.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/dict_keys.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"

namespace orvane_py::bench::nearby_tracks {

namespace h = orvane_py::helpers;
using orvane_archive_io::debug_quoted;

nb::NearbySource matching_source(std::string_view name) {
  if (name == "points" || name == "tracks") return nb::NearbySource::Points;
  if (name == "clusters") return nb::NearbySource::Clusters;
  if (name == "guided") return nb::NearbySource::Guided;
  if (name == "constellation") return nb::NearbySource::Constellation;
  if (name == "farfield" || name == "far_field")
    refused("the far-field sweep is not a matching source; far_field_when runs it");
  refused("unknown anchor source " + debug_quoted(name) +
          " (expected tracks|clusters|guided|constellation|farfield)");
}

py::dict result_dict(const nb::SourceReport& report, const char* source) {
  py::dict d;
  d["source"] = source;
  d["found"] = py::int_(report.found);
  d["seconds"] = py::float_(report.seconds);
  d["range_seconds"] = py::float_(report.range_seconds);
  if (report.skipped) d["skipped"] = py::str(*report.skipped);
  return d;
}

namespace nearby_tracks_local {

std::string core_name(nb::NearbySource source) { return std::string(nb::name_of(source)); }

template <class Parse>
auto word(py::handle v, Parse parse) {
  auto parsed = parse(h::to_str(v));
  if (!parsed) refused(parsed.error());
  return *parsed;
}

std::vector<nb::NearbySource> source_list(py::handle v) {
  std::vector<std::string> names;
  if (PyUnicode_Check(v.ptr())) {
    const std::string text = h::to_str(v);
    std::size_t start = 0;
    for (;;) {
      const std::size_t plus = text.find('+', start);
      names.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  } else {
    names = h::to_str_list(v);
  }
  std::vector<nb::NearbySource> out;
  for (const std::string& name : names)
    if (!name.empty()) out.push_back(matching_source(name));
  return out;
}

void set_top_level(nb::NearbyTrackOptions& o, const std::string& key, py::handle v) {
  if (key == "sources") o.sources = source_list(v);
  else if (key == "stop") o.stop = word(v, nb::parse_stop_rule);
  else if (key == "enough_count") o.enough_count = static_cast<std::size_t>(h::to_u64(v));
  else if (key == "enough_px") o.enough_px = h::to_f64(v);
  else if (key == "far_field_when") o.far_field_when = word(v, nb::parse_far_field_when);
  else nearby::unknown_option(key);
}

bool set_range(nb::RangeOptions& o, std::string_view field, py::handle v) {
  if (field == "tolerance_px") o.tolerance_px = h::to_f64(v);
  else if (field == "max_span") o.max_span = h::to_f64(v);
  else if (field == "far_spread") o.far_spread = h::to_f64(v);
  else return false;
  return true;
}

bool set_tracks(nb::BenchTrackOptions& o, std::string_view field, py::handle v) {
  if (field == "build") o.build = h::to_bool(v);
  else if (field == "radius_px") o.radius_px = h::to_f64(v);
  else return false;
  return true;
}

void set_key(nb::NearbyTrackOptions& o, const std::string& key, py::handle v) {
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) return set_top_level(o, key, v);
  const std::string_view section = std::string_view(key).substr(0, dot);
  const std::string_view field = std::string_view(key).substr(dot + 1);
  bool known = false;
  if (section == "points") known = nearby::set_points_option(o.points, field, v);
  else if (section == "clusters") known = nearby::set_clusters_option(o.clusters, field, v);
  else if (section == "guided") known = nearby::set_guided_option(o.guided, field, v);
  else if (section == "constellation") known = nearby::set_constellation_option(o.constellation, field, v);
  else if (section == "range") known = set_range(o.range, field, v);
  else if (section == "layers") known = layers::set_layer_option(o.layers, field, v);
  else if (section == "tracks") known = set_tracks(o.tracks, field, v);
  else if (section == "far_field") {
    // Every refusal of a far-field key reads as an unknown option, the value's conversion error included.
    try {
      far_field::set_option(o.far_field, field, v);
      known = true;
    } catch (py::error_already_set&) {
    } catch (py::builtin_exception&) {
    }
  }
  if (!known) nearby::unknown_option(key);
}

py::list float_pair(double a, double b) {
  py::list out(2);
  PyList_SET_ITEM(out.ptr(), 0, py::float_(a).release().ptr());
  PyList_SET_ITEM(out.ptr(), 1, py::float_(b).release().ptr());
  return out;
}

template <class T>
py::object optional_int(const std::optional<T>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

py::dict found_dict(const nb::NearbyTrack& t) {
  py::dict d = std::visit(
      [](const auto& anchor) -> py::dict {
        if constexpr (std::is_same_v<std::decay_t<decltype(anchor)>, nb::NearbyCandidate>)
          return nearby::candidate_dict(anchor);
        else
          return far_field::reading_dict(anchor);
      },
      t.anchor);
  d[h::key<"distance">()] = py::float_(t.distance);
  d[h::key<"range">()] = float_pair(t.range[0], t.range[1]);
  d[h::key<"bounded">()] = py::bool_(t.bounded);
  d[h::key<"far">()] = py::bool_(t.far);
  d[h::key<"support">()] = py::int_(t.support);
  d[h::key<"label">()] = t.label ? py::object(py::str(*t.label)) : py::object(py::none());
  d[h::key<"duplicate_of">()] = optional_int(t.duplicate_of);
  return d;
}

// The built tracks, moved out of the result once so that the dicts and the commits share them.
using BuiltTracks = std::vector<orvane_core::bench::SharedTrack>;

BuiltTracks share_built(nb::NearbyTracks& r) {
  BuiltTracks built(r.found.size());
  for (std::size_t i = 0; i < r.found.size(); ++i)
    if (auto& t = r.found[i].track; t && *t)
      built[i] = std::make_shared<const orvane_core::bench::EditableTrack>(std::move(**t));
  return built;
}

py::dict track_entry(const nb::NearbyTracks& r, const BuiltTracks& built, std::size_t index) {
  const nb::NearbyTrack& t = r.found[index];
  const nb::LayerRanking* ranking = nullptr;
  if (t.layer && *t.layer < r.layers.size() && r.layers[*t.layer].ranking) ranking = &*r.layers[*t.layer].ranking;
  py::dict d;
  d[h::key<"label">()] = t.label ? py::object(py::str(*t.label)) : py::object(py::none());
  d[h::key<"source">()] = core_name(t.source());
  d[h::key<"found">()] = py::int_(index);
  d[h::key<"layer">()] = optional_int(t.layer);
  d[h::key<"rank">()] = ranking ? py::object(py::int_(ranking->rank)) : py::object(py::none());
  d[h::key<"confidence">()] = ranking ? py::object(py::float_(ranking->confidence)) : py::object(py::none());
  d[h::key<"pixel">()] = float_pair(t.query_pixel()[0], t.query_pixel()[1]);
  d[h::key<"distance_px">()] = py::float_(t.distance_px());
  d[h::key<"range">()] = float_pair(t.range[0], t.range[1]);
  d[h::key<"n_views">()] = py::int_(t.views().size());
  d[h::key<"point">()] = optional_int(t.point);
  if (built[index]) {
    d[h::key<"track">()] = wrap_track(built[index]);
  } else {
    d[h::key<"track">()] = py::none();
    if (t.track) d[h::key<"error">()] = py::str(t.track->error());
  }
  return d;
}

py::dict result_dictionary(const nb::NearbyTracks& r, const BuiltTracks& built,
                           const nb::NearbyTrackOptions& options, const std::vector<std::size_t>& order) {
  py::list tracks;
  for (std::size_t i : order) tracks.append(track_entry(r, built, i));
  py::list found;
  for (const nb::NearbyTrack& t : r.found) found.append(found_dict(t));
  py::list layers;
  for (const nb::DepthLayer& layer : r.layers) layers.append(layers::layer_dict(layer));
  py::list stages;
  py::list source_records;
  for (const nb::SourceReport& s : r.sources) {
    stages.append(result_dict(s, layers::source_name(s.source)));
    source_records.append(result_dict(s, core_name(s.source).c_str()));
  }
  py::object far = py::none();
  if (r.far_field) {
    const nb::FarFieldReport& f = *r.far_field;
    stages.append(result_dict(f.report, "farfield"));
    py::dict fd;
    fd["trigger"] = py::str(std::string(nb::name_of(f.trigger)));
    fd["found"] = py::int_(f.report.found);
    fd["dropped"] = py::int_(f.dropped);
    fd["seconds"] = py::float_(f.report.seconds);
    fd["range_seconds"] = py::float_(f.report.range_seconds);
    far = fd;
  }
  if (options.layers.evidence && !r.layers.empty()) {
    py::dict e;
    e["source"] = "evidence";
    e["found"] = py::int_(0);
    e["seconds"] = py::float_(r.layers_seconds);
    stages.append(e);
  }
  py::dict report;
  report["sources"] = source_records;
  report["stopped_after"] = r.stopped_after ? py::object(py::str(core_name(*r.stopped_after))) : py::object(py::none());
  report["far_field"] = far;
  report["layers_seconds"] = py::float_(r.layers_seconds);
  report["tracks_seconds"] = py::float_(r.tracks_seconds);
  report["duplicates"] = py::int_(r.duplicates);
  py::dict d;
  d["group_label"] = r.group_label;
  d["tracks"] = tracks;
  d["found"] = found;
  d["layers"] = layers;
  d["stages"] = stages;
  d["report"] = report;
  return d;
}

// Writes every new, built track into a copy of `edited`, in bench order, each commit seeing the ones
// before it; a refused commit marks its entry and the walk goes on.
orvane_core::reconstruction::EditedReconstruction commit_all(
    const orvane_core::reconstruction::EditedReconstruction& edited, const nb::NearbyTracks& r,
    const BuiltTracks& built, const std::vector<std::size_t>& order, py::list tracks) {
  orvane_core::reconstruction::EditedReconstruction working = edited;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const nb::NearbyTrack& t = r.found[order[k]];
    const orvane_core::bench::SharedTrack& track = built[order[k]];
    if (t.point || !track) continue;
    auto committed = orvane_core::bench::commit(working, *track);
    py::dict entry = tracks[k].cast<py::dict>();
    if (!committed) {
      entry["error"] = py::str("commit: " + committed.error().message());
      continue;
    }
    entry["point"] = py::int_(committed->second.point);
    working = std::move(committed->first);
  }
  return working;
}

enum Slot { kEdited, kImages, kSources, kImage, kPixel, kOptions, kLabel, kCommit };

py::object find_nearby_tracks(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("find_nearby_tracks()",
                              {h::req("edited"), h::req("images"), h::req("sources"), h::req("image"),
                               h::req("pixel"), h::kw_opt("options"), h::kw_opt("label"), h::kw_opt("commit")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  const nearby::PyNearbyTrackSources& s = h::with_note("sources", [&]() -> const nearby::PyNearbyTrackSources& {
    return h::instance<nearby::PyNearbyTrackSources>(a[kSources], "NearbyTrackSources");
  });
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  py::dict options_dict;
  if (a.given(kOptions)) options_dict = h::convert_arg(a, kOptions, h::to_dict);
  std::optional<std::string> label;
  if (a.given(kLabel)) label = h::convert_arg(a, kLabel, h::to_str);
  const bool commit = a.present(kCommit) && h::convert_arg(a, kCommit, h::to_bool);

  nb::NearbyTrackOptions options;
  for (const auto& [key, value] : options_dict) set_key(options, h::to_str(key), value);
  options.label = std::move(label);

  // Both borrows last the whole call, the commits included.
  h::BorrowFlag::Shared read(edited.borrow);
  const CallViews views(edited.value.base(), a[kImages], true);
  nb::NearbyInputs inputs;
  if (s.clusters) inputs.clusters = &*s.clusters;
  if (s.has_guided()) inputs.guided = nb::GuidedInput{*s.keypoints, *s.descriptors, s.rays.get()};
  if (s.has_constellation())
    inputs.constellation =
        nb::ConstellationInput{&s.forest.cast<const spatial::kdf::PyLazyKdForest&>().forest, *s.keypoints};
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return nb::find_nearby_tracks(edited.value, views.views, *views.grey, inputs, image, pixel, options,
                                  progress);
  });
  if (!result) refused_error(result.error());
  const std::vector<std::size_t> order = result->bench_order();
  const BuiltTracks built = share_built(*result);
  py::dict d = result_dictionary(*result, built, options, order);
  if (!commit) return d;
  auto next = commit_all(edited.value, *result, built, order, d["tracks"].cast<py::list>());
  return py::make_tuple(reconstruction::wrap_edited(std::move(next)), d);
}

}  // namespace nearby_tracks_local

void add_find_nearby_tracks(py::module_& m) {
  h::def_function(m, "find_nearby_tracks", &nearby_tracks_local::find_nearby_tracks,
     "find_nearby_tracks(edited, images, sources, image, pixel, *, options=None, label=None, commit=False)\n"
     "--\n\n"
     "Find the tracks near one pixel: run the matching sources until enough usable tracks lie near it, sweep "
     "the far field while its distance stays open, group the usable tracks into depth layers, label them and "
     "build one bench track per new find.\n\n"
     "Options are top-level keys (\"sources\": source names joined by \"+\" or a sequence of names, of "
     "tracks or points, clusters, guided and constellation; \"stop\": \"enough\" or \"never\"; "
     "\"enough_count\" (2); \"enough_px\" (20.0); \"far_field_when\": \"needed\", \"always\" or \"never\") and "
     "section keys \"<section>.<field>\": the sections points, clusters, guided and constellation take the "
     "single sources' keys, far_field the keys of far_field_sweep, range tolerance_px (1.0), max_span (3.0) "
     "and far_spread (5.0), layers the keys of depth_layers, tracks build (True) and radius_px (8.0). With "
     "commit, every new, built track is written into a copy of edited, in label order; edited itself is "
     "never changed.\n\n"
     "Parameters: edited: EditedReconstruction, its points, cameras and poses read; images: one HxW[xC] uint8 "
     "array per image of edited, or an ImagePyramidSet; sources: NearbyTrackSources; image: int, the queried "
     "image, 0 to 2^32 - 1; pixel: (x, y), two numbers; options (default None): dict of the keys above; "
     "label (default None): str, the group label every track label starts with, None for the queried "
     "image's stem, an at sign and the pixel; commit (default False): bool, also commit the tracks.\n"
     "Returns: dict, or with commit a tuple (edited, dict) whose edited is the new EditedReconstruction; "
     "the dict with keys, in order:\n"
     "  \"group_label\": str — the label every track label starts with\n"
     "  \"tracks\": list — the usable tracks that are no duplicate, in label order, each a dict with keys, "
     "in order:\n"
     "    \"label\": str or None — the track's label\n"
     "    \"source\": str — \"points\", \"clusters\", \"guided\", \"constellation\" or \"far_field\"\n"
     "    \"found\": int — its index into found\n"
     "    \"layer\": int — its layer's index into layers\n"
     "    \"rank\": int or None — its layer's rank, None without evidence\n"
     "    \"confidence\": float or None — its layer's confidence, None without evidence\n"
     "    \"pixel\": list — where it sits in the queried image, two floats\n"
     "    \"distance_px\": float — from the queried pixel\n"
     "    \"range\": list — its distance range along the pixel's ray, two floats\n"
     "    \"n_views\": int — its sightings\n"
     "    \"point\": int or None — the existing point it is, or with commit the point it became\n"
     "    \"track\": EditableTrack or None — the built track, None when not built\n"
     "    \"error\": str — only when building or committing it failed: why, a commit's starting \"commit: \"\n"
     "  \"found\": list — every track found, a candidate or far-field reading dict with \"distance\", "
     "\"range\", \"bounded\", \"far\", \"support\", \"label\" and \"duplicate_of\" added\n"
     "  \"layers\": list — the depth layers, nearest first, as depth_layers gives them\n"
     "  \"stages\": list — per source, then the far-field sweep and the evidence, dicts of \"source\", "
     "\"found\", \"seconds\", \"range_seconds\" and \"skipped\"\n"
     "  \"report\": dict — how the search went, a dict with keys, in order:\n"
     "    \"sources\": list — the per-source stage records, under their core names\n"
     "    \"stopped_after\": str or None — the source after which the stop rule ended the sources\n"
     "    \"far_field\": dict or None — the sweep's \"trigger\", \"found\", \"dropped\", \"seconds\" and "
     "\"range_seconds\", None when it did not run\n"
     "    \"layers_seconds\": float — the time of the depth layers\n"
     "    \"tracks_seconds\": float — the time of building the tracks\n"
     "    \"duplicates\": int — the built tracks that repeat another\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"unknown stop rule <word> (expected enough|never)\", "
     "\"unknown far-field rule <word> (expected needed|always|never)\", \"unknown anchor source <name> "
     "(expected tracks|clusters|guided|constellation|farfield)\", \"the far-field sweep is not a matching "
     "source; far_field_when runs it\", the label's refusals, \"image <i> is not one of the reconstruction's "
     "<n> images\", \"the pixel (<x>, <y>) is not on the <w>x<h> photograph\" or the images' refusal; "
     "TypeError for an argument or option value of the wrong type; OverflowError for a negative count; "
     "RuntimeError \"Already mutably borrowed\" while edited is being changed.");
}

}  // namespace orvane_py::bench::nearby_tracks
