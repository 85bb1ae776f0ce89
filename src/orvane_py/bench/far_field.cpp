/*
 * Binds a Python far_field_sweep() that reads the patch at one pixel along its ray and returns a
 * list of readings as dicts. Options start from the core's defaults and are overridden key by key
 * through set_option; the sweep then runs as an interruptible call under a shared borrow of the
 * reconstruction, with views of the images that include grey ones. Each resulting reading goes
 * through reading_dict, whose insertion order is the key order the docstring promises, so the two
 * have to be changed together.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/far_field.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench::far_field {

namespace h = orvane_py::helpers;

namespace far_field_local {

// Both arms are turned into py::object because float_ and none are different types and the
// conditional needs a common one.
py::object optional_float(const std::optional<double>& v) {
  return v ? py::object(py::float_(*v)) : py::object(py::none());
}

// Fits short, fixed groups of numbers such as a position; the values are copied into a new list,
// so nothing in Python points back into the reading.
py::list float_list(std::initializer_list<double> values) {
  py::list out;
  for (double v : values) out.append(py::float_(v));
  return out;
}

// Missing scores stay in place as None, so entry i still belongs to disparity i: {0.9, nothing,
// 0.7} becomes [0.9, None, 0.7], not a list of two.
py::list profile(const std::vector<std::optional<double>>& values) {
  py::list out;
  for (const auto& v : values) out.append(optional_float(v));
  return out;
}

}  // namespace far_field_local

// Sets one option by its Python name. The names here, the defaults in the docstring and the fields
// of FarFieldOptions have to agree; a key that matches no branch ends in unknown_option. When a
// later key of the same dict is refused, earlier ones are already applied, which does no harm in
// far_field_sweep because its options are local to the call.
void set_option(nb::FarFieldOptions& o, std::string_view key, py::handle v) {
  using namespace far_field_local;
  // Each branch converts before it assigns, so a refused value leaves the options as they were.
  if (key == "disparities") o.disparities = h::to_f64_list(v);
  else if (key == "radius_px") o.radius_px = h::to_f64(v);
  else if (key == "wide") o.wide = h::to_f64(v);
  else if (key == "min_whole") o.min_whole = h::to_f64(v);
  else if (key == "min_middle") o.min_middle = h::to_f64(v);
  else if (key == "middle_min_std") o.middle_min_std = h::to_f64(v);
  else if (key == "max_peaks") o.max_peaks = static_cast<std::size_t>(h::to_u64(v));
  else if (key == "min_prominence") o.min_prominence = h::to_f64(v);
  else if (key == "group_cut") o.group_cut = h::to_f64(v);
  else if (key == "group_max") o.group_max = static_cast<std::size_t>(h::to_u64(v));
  else if (key == "refit_px") o.refit_px = h::to_f64(v);
  else if (key == "refit_max_px") o.refit_max_px = h::to_f64(v);
  else if (key == "refit_max_err_px") o.refit_max_err_px = h::to_f64(v);
  else if (key == "refit") o.refit = h::to_bool(v);
  else if (key == "wide_among") {
    // The word is converted and parsed first, and the assignment is reached only if refused did
    // not throw, so an unknown word never gets into the options.
    auto parsed = nb::parse_wide_among(h::to_str(v));
    if (!parsed) refused(parsed.error());
    o.wide_among = *parsed;
  } else {
    nearby::unknown_option(key);
  }
}

// Turns one reading into the dict Python sees. Values that may be absent are handled in two ways:
// a key that does not apply is left out, while a score that could not be computed is present as
// None.
py::dict reading_dict(const nb::FarFieldReading& r) {
  using namespace far_field_local;
  py::list views;
  for (const nb::Sighting& s : r.views) {
    // A row mixes an int image index with float coordinates, which float_list cannot express, so
    // it is built by hand: image 3 at (10.5, 20) gives [3, 10.5, 20.0].
    py::list row;
    row.append(py::int_(s.image));
    row.append(py::float_(s.pixel[0]));
    row.append(py::float_(s.pixel[1]));
    views.append(row);
  }
  py::dict d;
  d["source"] = "farfield";
  d["id"] = py::none();
  d["position"] = float_list({r.position[0], r.position[1], r.position[2]});
  // Serves as the homogeneous coordinate: with 0.0 the three numbers of position are a direction,
  // and code that treats them as a point gets a wrong place.
  d["w"] = py::float_(r.at_infinity ? 0.0 : 1.0);
  d["views"] = views;
  d["query_pixel"] = float_list({r.query_pixel[0], r.query_pixel[1]});
  d["distance_px"] = py::float_(r.distance_px);
  d["n_views"] = py::int_(r.views.size());
  d["max_reproj_px"] = py::float_(r.max_reproj_px);
  d["max_ray_angle_deg"] = py::float_(r.max_ray_angle_deg);
  d["depth"] = py::float_(r.depth);
  // The optional is tested before it is compared, so a reading without a refit counts as not
  // moved.
  const bool moved = r.refit && *r.refit == nb::RefitOutcome::Moved;
  // Exactly one of the two keys is written. A peak at disparity 4 that the refit moved gives
  // "sweep_disparity": 4.0, since the value tells where the sweep found it and not where the
  // reading now lies; with another outcome, or no refit, it is "disparity": 4.0.
  d[moved ? "sweep_disparity" : "disparity"] = py::float_(r.disparity);
  if (r.range_override) d["range_override"] = float_list({(*r.range_override)[0], (*r.range_override)[1]});
  py::dict ff;
  ff["whole"] = py::float_(r.whole);
  ff["middle"] = optional_float(r.middle);
  ff["prominence"] = py::float_(r.prominence);
  ff["peak_rank"] = py::int_(r.peak_rank);
  ff["peaks"] = py::int_(r.peaks);
  ff["middle_flat"] = py::bool_(r.middle_flat);
  ff["middle_std"] = py::float_(r.middle_std);
  ff["images"] = py::int_(r.images);
  ff["parallax_px"] = py::float_(r.parallax_px);
  ff["widest_px"] = py::float_(r.widest_px);
  ff["profile_whole"] = profile(r.profile_whole);
  ff["profile_middle"] = profile(r.profile_middle);
  // The grouping results are split over two dicts: group_middle and left_out go into the nested
  // one, groups and query_middle into the outer one. The outer keys are set here, ahead of
  // "farfield", to keep the documented order.
  if (r.refit_block) {
    const nb::RefitBlock& b = *r.refit_block;
    // None here means the views were grouped but the group has no middle score; a missing key
    // means there was no grouping at all.
    ff["group_middle"] = optional_float(b.group_middle);
    ff["left_out"] = py::int_(b.left_out);
    py::list groups;
    for (const auto& group : b.groups) {
      py::list g;
      for (std::uint32_t image : group) g.append(py::int_(image));
      groups.append(g);
    }
    d["groups"] = groups;
    py::list middle;
    for (double v : b.query_middle) middle.append(py::float_(v));
    d["query_middle"] = middle;
  }
  d["farfield"] = ff;
  if (r.refit) d["refit"] = py::str(std::string(nb::name_of(*r.refit)));
  // Tested apart from refit, so a reading can name an outcome without carrying a distance.
  if (r.refit_px) d["refit_px"] = py::float_(*r.refit_px);
  return d;
}

namespace far_field_local {

// Positions of the bound arguments, which have to follow the order of the bind_args list below.
// They differ from the constellation query's slots, as there is no sources argument here: kImage
// is 2, not 3.
enum Slot { kEdited, kImages, kImage, kPixel, kOptions };

py::object far_field_sweep(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("far_field_sweep()",
                              {h::req("edited"), h::req("images"), h::req("image"), h::req("pixel"),
                               h::kw_opt("options")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  const std::uint32_t image = h::u32_arg(a, kImage);
  const nb::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  nb::FarFieldOptions options;
  // set_option raises on an unknown key by itself, so whenever the callback returns at all the key
  // was taken, and it can report true without a test.
  nearby::apply_options(a[kOptions], options, [](nb::FarFieldOptions& o, std::string_view key, py::handle v) {
    set_option(o, key, v);
    return true;
  });
  // Covers the building of the views as well as the sweep, and being declared first it is released
  // after the views are gone.
  h::BorrowFlag::Shared read(edited.borrow);
  // The final true asks for the grey images the sweep needs; without them the dereference of
  // views.grey below would have nothing to point at. The constellation query passes false and
  // never touches grey.
  const CallViews views(edited.value.base(), a[kImages], true);
  // The lambda captures by reference, so edited, views and options have to stay alive until
  // interruptible returns; as locals and bound arguments of this function they do.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return nb::far_field_sweep(edited.value, views.views, *views.grey, image, pixel, options, progress);
  });
  if (!result) refused_error(result.error());
  // An empty list is a normal answer, a sweep without peaks, and is kept apart from a refusal,
  // which has already raised by now.
  py::list out;
  for (const nb::FarFieldReading& r : result->readings) out.append(reading_dict(r));
  return out;
}

}  // namespace far_field_local

// The reading dictionary's keys, as the docstrings list them; `I` is the indentation of the keys.
#define ORVANE_READING_KEYS_DOC(I)                                                                             \
  I "\"source\": str — \"farfield\"\n"                                                                         \
  I "\"id\": None — a reading has no id\n"                                                                     \
  I "\"position\": list — the reading's point, or its unit direction when w is 0, three floats\n"             \
  I "\"w\": float — 0.0 for a reading at infinity, else 1.0\n"                                                 \
  I "\"views\": list — the sightings as [image, x, y], the queried image's first\n"                           \
  I "\"query_pixel\": list — the sighting in the queried image, two floats\n"                                 \
  I "\"distance_px\": float — from the queried pixel to query_pixel\n"                                        \
  I "\"n_views\": int — the number of sightings\n"                                                            \
  I "\"max_reproj_px\": float — the largest distance between a sighting and the projection of position\n"     \
  I "\"max_ray_angle_deg\": float — the widest angle between two sightings' rays, in degrees\n"               \
  I "\"depth\": float — the depth of position in the queried camera, inf at infinity\n"                       \
  I "\"disparity\": float — only when the refit did not move the reading: the sweep's disparity of the peak\n" \
  I "\"sweep_disparity\": float — only when the refit moved the reading: the sweep's disparity of the peak\n"  \
  I "\"range_override\": list — only when the reading carries one: its nearest and farthest distance\n"       \
  I "\"groups\": list — only when the views were grouped: lists of images, by the ZNCC of their middles\n"    \
  I "\"query_middle\": list — only when the views were grouped: the queried middle's ZNCC with each view\n"   \
  I "\"farfield\": dict — what the reading rests on, a dict with keys, in order:\n"                           \
  I "  \"whole\": float — the ZNCC of the whole patch\n"                                                       \
  I "  \"middle\": float or None — the ZNCC of the patch's middle\n"                                           \
  I "  \"prominence\": float — the peak's height above its bases\n"                                            \
  I "  \"peak_rank\": int — 1 for the highest peak\n"                                                          \
  I "  \"peaks\": int — the peaks of the profile\n"                                                            \
  I "  \"middle_flat\": bool — whether the queried middle is flat\n"                                           \
  I "  \"middle_std\": float — the queried middle's standard deviation\n"                                      \
  I "  \"images\": int — the images that read the peak\n"                                                      \
  I "  \"parallax_px\": float — the reference parallax\n"                                                      \
  I "  \"widest_px\": float — the widest image's parallax\n"                                                   \
  I "  \"profile_whole\": list — the whole score per disparity, float or None\n"                               \
  I "  \"profile_middle\": list — the middle score per disparity, float or None\n"                             \
  I "  \"group_middle\": float or None — only when the views were grouped: the queried group's middle ZNCC\n"  \
  I "  \"left_out\": int — only when the views were grouped: views left out of the queried group\n"            \
  I "\"refit\": str — only when a refit was tried: \"agrees\", \"grouped\", \"unsplit\", \"stands\", "         \
    "\"moved\", \"moved, rejected\", \"off the image\" or \"failed\"\n"                                        \
  I "\"refit_px\": float — only when the reading carries one: where the refit landed\n"

// The list of reading keys is spliced into the docstring by a macro, because only adjacent string
// literals are joined at compile time. Its indentation argument must therefore be a literal such
// as "  ", not a variable, and the macro is undefined again once this function has used it.
void add_far_field_sweep(py::module_& m) {
  using namespace far_field_local;
  h::def_function(m, "far_field_sweep", &far_field_local::far_field_sweep,
     "far_field_sweep(edited, images, image, pixel, *, options=None)\n--\n\n"
     "Read one pixel's patch along its ray from infinity inward in every image the ray lands in, and give "
     "one reading per clear peak of that reading, highest first.\n\n"
     "An empty list means the sweep found no peak. The edited reconstruction is only read; an "
     "ImagePyramidSet keeps the grey images it builds for later calls.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet; image: int, the queried image, 0 to 2^32 - 1; pixel: (x, y), "
     "two numbers; options (default None): dict overriding \"disparities\" (0, 1, 2, 3, 4, 6, 8, 10, 12, 14, "
     "16: a sequence of floats, pixels of the image the pixel moves most in, 0 being infinity), \"radius_px\" "
     "(8.0), \"wide\" (0.5), \"min_whole\" (0.8), \"min_middle\" (0.7), \"middle_min_std\" (8.0), "
     "\"max_peaks\" (3), \"min_prominence\" (0.02), \"group_cut\" (0.9), \"group_max\" (16), \"refit_px\" "
     "(8.0), \"refit_max_px\" (48.0), \"refit_max_err_px\" (2.0), \"wide_among\" (\"matching\" or \"all\") "
     "and \"refit\" (True, a bool).\n"
     "Returns: list of dict, one per reading, each a dict with keys, in order:\n"
     ORVANE_READING_KEYS_DOC("  ")
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"unknown wide_among <word> (expected matching|all)\", "
     "\"image <i> is not one of the reconstruction's <n> images\", \"the pixel (<x>, <y>) is not on the "
     "<w>x<h> photograph\" or the images' refusal; TypeError for an argument or option value of the wrong "
     "type, a str of disparities included; OverflowError for a negative count.");
}

#undef ORVANE_READING_KEYS_DOC

}  // namespace orvane_py::bench::far_field
