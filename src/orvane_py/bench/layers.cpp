/*
 * Binds the call that groups anchors near a pixel into depth layers. Anchor dictionaries are read
 * into plain Anchor values, checked against the reconstruction, copied into core candidates and
 * handed to the core with the GIL released; the layers found are then written back as
 * dictionaries. Position ties the stages together: the support list and each layer's anchor
 * indexes count in the caller's own list. Everything that touches Python has to happen before or
 * after the core call, not during it.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/nearby/layers.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/layers.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench::layers {

namespace h = orvane_py::helpers;
using orvane_archive_io::debug_quoted;

namespace {
// Indexed by the numeric value of NearbySource in both directions, so the order must match the
// enumerators. A new source needs its name at the same place here and in the message of
// source_named.
constexpr const char* kSourceNames[] = {"tracks", "clusters", "guided", "constellation", "farfield"};
}

// A value beyond the table gives "tracks" and does not read past its end.
const char* source_name(nb::NearbySource source) {
  const auto i = static_cast<std::size_t>(source);
  return i < std::size(kSourceNames) ? kSourceNames[i] : "tracks";
}

// The inverse of source_name. The match is exact and case-sensitive, so "Tracks" is refused; the
// function ends in refused(), which has to throw because no value is returned after it.
nb::NearbySource source_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSourceNames); ++i)
    if (name == kSourceNames[i]) return static_cast<nb::NearbySource>(i);
  refused("unknown anchor source " + debug_quoted(name) +
          " (expected tracks|clusters|guided|constellation|farfield)");
}

// Reads one dictionary into an Anchor; index serves only to name the anchor in messages. Keys are
// looked up one at a time and the first one missing is refused, while unknown keys are not looked
// at. Image numbers are not compared with the reconstruction here, since it is not at hand;
// depth_layers does that afterwards.
Anchor Anchor::from_dict(std::size_t index, py::handle d) {
  auto item = [&](const char* key) -> py::object {
    PyObject* v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
    if (v == nullptr) {
      // The failed lookup leaves a Python error pending, which must be cleared before a different
      // exception is raised.
      PyErr_Clear();
      refused(fmt::format("anchor {} has no {}", index, debug_quoted(key)));
    }
    // PyObject_GetItem returns a new reference, so it is taken over as it is; borrowing would add
    // a second count and leak the value.
    return py::reinterpret_steal<py::object>(v);
  };
  Anchor a;
  const std::string source = h::to_str(item("source"));
  const py::object views = item("views");
  const std::vector<py::object> rows = h::sequence_of(views);
  const std::string bad_row = fmt::format("anchor {}'s views must be [image, x, y] rows", index);
  for (const py::object& row : rows) {
    const std::vector<double> v = h::to_f64_list(row);
    // The size is tested first so that v[0] exists. The negated comparison also catches NaN, for
    // which every ordering test is false, and the floor test refuses fractions: [2, 10.5, 4] is
    // accepted, [2.5, 10.5, 4] is not.
    if (v.size() != 3 || !(v[0] >= 0.0) || v[0] != std::floor(v[0])) refused(bad_row);
    // Converting a double beyond the 32-bit range is undefined, so a huge or infinite image number
    // is capped at 4294967295. It then fails depth_layers' image check instead of wrapping round
    // to some valid image.
    constexpr double top = std::numeric_limits<std::uint32_t>::max();
    a.views.push_back({static_cast<std::uint32_t>(std::min(v[0], top)), {v[1], v[2]}});
  }
  const std::uint64_t n_views = h::to_u64(item("n_views"));
  // The count is redundant with the rows and is used as a consistency check: n_views 3 with two
  // rows is refused.
  if (n_views != a.views.size())
    refused(fmt::format("anchor {} has n_views {} but {} views", index, n_views, a.views.size()));
  a.source = source_named(source);
  a.distance_px = h::to_f64(item("distance_px"));
  a.max_ray_angle_deg = h::to_f64(item("max_ray_angle_deg"));
  const auto range = h::to_f64_sequence(item("range"), 2);
  a.range = {range[0], range[1]};
  a.bounded = h::to_bool(item("bounded"));
  a.far = h::to_bool(item("far"));
  return a;
}

// Copies the views, so the Anchor stays whole and can be used again.
nb::LayerCandidate Anchor::candidate() const {
  nb::LayerCandidate c;
  c.range = range;
  c.views = views;
  c.distance_px = distance_px;
  c.max_ray_angle_deg = max_ray_angle_deg;
  c.source = source;
  c.bounded = bounded;
  c.far = far;
  return c;
}

// Applies one option and returns false for a name it does not know, leaving the complaint to the
// caller. Each value is converted before it is assigned, so a failed conversion leaves that option
// as it was.
bool set_layer_option(nb::DepthLayerOptions& o, std::string_view name, py::handle v) {
  if (name == "evidence") {
    o.evidence = h::to_bool(v);
  } else if (name == "rank_by") {
    auto parsed = nb::parse_layer_rank(h::to_str(v));
    if (!parsed) refused(parsed.error());
    o.rank_by = *parsed;
  } else if (name == "radius_px") {
    o.radius_px = h::to_f64(v);
  } else if (name == "samples") {
    o.samples = static_cast<std::size_t>(h::to_u64(v));
  } else {
    return false;
  }
  return true;
}

// Insertion order here is the key order the docstring promises.
py::dict layer_dict(const nb::DepthLayer& layer) {
  py::list anchors;
  for (std::size_t i : layer.anchors) anchors.append(py::int_(i));
  py::list range;
  range.append(py::float_(layer.range[0]));
  range.append(py::float_(layer.range[1]));
  py::dict d;
  d["range"] = range;
  d["anchors"] = anchors;
  d["nearest_px"] = py::float_(layer.nearest_px);
  d["views"] = py::int_(layer.views);
  // Without a ranking the dictionary ends after "views"; the evidence, score, key, rank and
  // confidence are left out altogether, not set to None.
  if (!layer.ranking) return d;
  const nb::LayerRanking& r = *layer.ranking;
  const nb::LayerEvidence& e = r.evidence;
  // Sorted by name so that the list does not depend on the order in e.sources: tracks, guided and
  // clusters come out as clusters, guided, tracks.
  std::vector<std::string> names;
  for (nb::NearbySource s : e.sources) names.emplace_back(source_name(s));
  std::sort(names.begin(), names.end());
  py::list sources;
  for (const std::string& name : names) sources.append(py::str(name));
  py::dict ev;
  ev["n_anchors"] = py::int_(e.n_anchors);
  ev["n_independent"] = py::int_(e.n_independent);
  ev["n_images"] = py::int_(e.n_images);
  ev["max_views"] = py::int_(e.max_views);
  ev["max_ray_angle"] = py::float_(e.max_ray_angle);
  ev["nearest_px"] = py::float_(e.nearest_px);
  ev["at_pixel"] = py::bool_(e.at_pixel);
  ev["sources"] = sources;
  ev["support"] = py::float_(e.support);
  ev["photo"] = py::float_(e.photo);
  ev["votes"] = py::int_(e.votes);
  ev["votes_all"] = py::int_(e.votes_all);
  ev["photo_mid"] = py::float_(e.photo_mid);
  ev["photo_both"] = py::float_(e.photo_both);
  d["evidence"] = ev;
  d["score"] = py::float_(r.score);
  d["key"] = py::float_(r.key);
  d["rank"] = py::int_(r.rank);
  d["confidence"] = py::float_(r.confidence);
  return d;
}

namespace layers_local {

// Positions of the bound arguments; the order must follow the list given to bind_args below.
enum Slot { kEdited, kImages, kImage, kPixel, kAnchors, kOptions };

py::object depth_layers(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("depth_layers()",
                              {h::req("edited"), h::req("images"), h::req("image"), h::req("pixel"), h::req("anchors"),
                               h::kw_opt("options")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  // Must pass before the reinterpret_borrow further down, which does no type check of its own.
  // Subclasses of list are accepted, tuples are not.
  if (!PyList_Check(a[kAnchors].ptr()))
    h::with_note("anchors", [&] { h::raise_not_instance(a[kAnchors], "list"); });
  nb::DepthLayerOptions options;
  nearby::apply_options(a[kOptions], options, set_layer_option);
  std::vector<Anchor> anchors;
  const py::list list = py::reinterpret_borrow<py::list>(a[kAnchors]);
  anchors.reserve(list.size());
  // The size is read again on each pass because reading an anchor can run Python code that changes
  // the list; the reserve above is only a hint.
  for (std::size_t i = 0; i < list.size(); ++i) anchors.push_back(Anchor::from_dict(i, list[i]));

  // Taken after the anchors and options are converted, and held across the core call, where other
  // Python threads can run while the reconstruction is being read.
  h::BorrowFlag::Shared read(edited.borrow);
  const auto& base = edited.value.base();
  // An anchor's views naming no image of the reconstruction would be read past the views' end.
  for (std::size_t i = 0; i < anchors.size(); ++i)
    for (const nb::Sighting& s : anchors[i].views)
      if (s.image >= base.image_count())
        refused(fmt::format("anchor {}'s views name image {}, not one of the reconstruction's {} images", i,
                            s.image, base.image_count()));
  // Built after the anchor checks, so a bad anchor is refused before the images are looked at. It
  // has to outlive the core call, which reads its views and grey images by reference.
  const CallViews views(base, a[kImages], true);
  std::vector<nb::LayerCandidate> candidates;
  candidates.reserve(anchors.size());
  // One candidate per anchor in the same order, with none skipped; otherwise the indexes in the
  // result would no longer fit the caller's list.
  for (const Anchor& anchor : anchors) candidates.push_back(anchor.candidate());
  // The lambda works only on C++ values prepared above and must not create, read or release a
  // Python object, since it runs without the GIL. A refusal is returned as a value and raised
  // below, once the GIL is held again.
  auto result = h::without_gil(
      [&] { return nb::depth_layers(views.views, *views.grey, image, pixel, candidates, options); });
  if (!result) refused_error(result.error());
  py::list support;
  // Entry i belongs to anchors[i] as passed in.
  for (std::size_t s : result->support) support.append(py::int_(s));
  py::list layers;
  for (const nb::DepthLayer& layer : result->layers) layers.append(layer_dict(layer));
  py::dict d;
  d["support"] = support;
  d["layers"] = layers;
  return d;
}

}  // namespace layers_local

// The keys in this text are those depth_layers and layer_dict insert, in that order, so a change
// there needs one here.
void add_depth_layers(py::module_& m) {
  h::def_function(m, "depth_layers", &layers_local::depth_layers,
     "depth_layers(edited, images, image, pixel, anchors, *, options=None)\n--\n\n"
     "Group the anchors found near one pixel into depth layers along the pixel's ray, read each layer with "
     "the pixel's own patch, and rank the layers.\n\n"
     "An anchor is a candidate or far-field reading dict with its \"range\", \"bounded\" and \"far\" added, "
     "as distance_range and classify_range give them; other keys are ignored and nothing is written to it.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet; image: int, the queried image, 0 to 2^32 - 1; pixel: (x, y), "
     "two numbers; anchors: list of anchor dicts, each with \"source\", \"views\", \"n_views\", "
     "\"distance_px\", \"max_ray_angle_deg\", \"range\", \"bounded\" and \"far\"; options (default None): "
     "dict overriding \"evidence\" (True), \"rank_by\" (\"evidence\", \"key\" or \"score\"), \"radius_px\" "
     "(8.0) and \"samples\" (5).\n"
     "Returns: dict with keys, in order:\n"
     "  \"support\": list — per anchor, how many other usable anchors support it\n"
     "  \"layers\": list of dict — nearest layer first, each a dict with keys, in order:\n"
     "    \"range\": list — the layer's nearest and farthest distance, two floats\n"
     "    \"anchors\": list — the indexes of its anchors\n"
     "    \"nearest_px\": float — the nearest of its anchors to the pixel\n"
     "    \"views\": int — the most views of an anchor\n"
     "    \"evidence\": dict — only with evidence: a dict with keys, in order:\n"
     "      \"n_anchors\": int — its anchors\n"
     "      \"n_independent\": int — anchors on image sets no other's contains\n"
     "      \"n_images\": int — the images its anchors are seen in\n"
     "      \"max_views\": int — the most views of an anchor\n"
     "      \"max_ray_angle\": float — the widest ray angle of an anchor, in degrees\n"
     "      \"nearest_px\": float — the nearest of its anchors to the pixel\n"
     "      \"at_pixel\": bool — an anchor lies within 1 px of the pixel\n"
     "      \"sources\": list — its anchors' source names, sorted\n"
     "      \"support\": float — the anchors' weighted support\n"
     "      \"photo\": float — the photometric agreement of the pixel's patch across the layer\n"
     "      \"votes\": int — images agreeing by whole and middle ZNCC\n"
     "      \"votes_all\": int — images agreeing by whole ZNCC\n"
     "      \"photo_mid\": float — the agreement of the middle samples\n"
     "      \"photo_both\": float — the agreement of both\n"
     "    \"score\": float — only with evidence: the layer's score\n"
     "    \"key\": float — only with evidence: its ranking key\n"
     "    \"rank\": int — only with evidence: 1 for the best\n"
     "    \"confidence\": float — only with evidence: that the pixel lies on this layer\n"
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"unknown layer rank <word> (expected evidence|score)\", "
     "\"anchor <i> has no <key>\", \"anchor <i>'s views must be [image, x, y] rows\", \"anchor <i> has n_views "
     "<k> but <m> views\", \"unknown anchor source <name> (expected "
     "tracks|clusters|guided|constellation|farfield)\", \"anchor <i>'s views name image <j>, not one of the "
     "reconstruction's <n> images\", \"image <i> is not one of the reconstruction's <n> images\" or the "
     "images' refusal; TypeError for an argument of the wrong type, a tuple of anchors included; OverflowError "
     "for a negative image or samples.");
}

}  // namespace orvane_py::bench::layers
