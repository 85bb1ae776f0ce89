/*
 * Python bindings that build a track centred on one pixel. A sources object is constructed once
 * per capture from a reconstruction, a keypoint index, keypoints and matches, checked against each
 * other by image count, and is then passed to each query. A query turns its Python arguments into
 * core values while it holds the interpreter lock, runs the core cascade through the interruptible
 * helper, and converts the report back into dicts. A failed cascade becomes one exception type,
 * created on first use and shared by the raise path and the module attribute.
 */
#include "orvane_py/bench/track_at_pixel.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_core/bench/track_at_pixel/build_track_at_pixel.hpp"
#include "orvane_core/bench/track_at_pixel/members/forest_images.hpp"
#include "orvane_core/bench/track_at_pixel/neighbourhood/matches_clusters.hpp"
#include "orvane_core/features/kdforest/lazy_kdforest.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/io/matches_file.hpp"
#include "orvane_py/reconstruction/edited.hpp"
#include "orvane_py/spatial/lazy_forest.hpp"

namespace orvane_py::bench::track_at_pixel {

namespace h = orvane_py::helpers;
namespace tap = orvane_core::bench::track_at_pixel;
namespace kdf_core = orvane_core::features::kdforest;

// What the cascade reads beside the reconstruction and the photographs, gathered once per capture.
// Never changes after construction, so any number of threads may query it at once.
struct PyTrackAtPixelSources {
  // One entry per image, in the reconstruction's image order. The constructor refuses a list of
  // another length, so an image index can be used directly here.
  std::vector<kdf_core::ImageKeypoints> keypoints;
  // Optional because the struct is created before the clusters are read. The constructor fills it
  // or throws before handing the object out, which is why readers dereference it without a test.
  std::optional<tap::neighbourhood::MatchesClusters> clusters;
  py::object forest;  // a LazyKdForest, kept alive here

  // The starts are boundaries, one more than the clusters: starts 0, 4, 9 describe two clusters, 0
  // to 3 and 4 to 8. The empty case is answered separately because subtracting one from an
  // unsigned zero would wrap to a huge count.
  std::size_t cluster_count() const {
    const auto starts = clusters->cluster_starts();
    return starts.empty() ? 0 : starts.size() - 1;
  }
};

namespace tap_local {

// Positions in the bound argument list. The order must match the names given to bind_args in the
// constructor, or each slot would read another argument.
enum SourcesSlot { kEdited, kForest, kKeypoints, kMatches };

// Checks argument types and counts first and reads the clusters last, so a mismatch is reported
// before that work is done. Every failure leaves as an exception, so a caller gets either a
// complete object or none.
std::unique_ptr<PyTrackAtPixelSources> construct(const py::args& args, const py::kwargs& kwargs) {
  const auto a = h::bind_args("TrackAtPixelSources()",
                              {h::req("edited"), h::req("forest"), h::req("keypoints"), h::req("matches")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEdited], "edited");
  // The shared borrow lasts to the end of the function, since the base reconstruction and its
  // image table are read by reference below.
  h::BorrowFlag::Shared read(edited.borrow);
  const auto& forest = h::with_note("forest", [&]() -> const spatial::kdf::PyLazyKdForest& {
    return h::instance<spatial::kdf::PyLazyKdForest>(a[kForest], "LazyKdForest");
  });
  // The type is tested by hand because reinterpret_borrow, used further down to view this argument
  // as a list, performs no check of its own.
  if (!PyList_Check(a[kKeypoints].ptr()))
    h::with_note("keypoints", [&] { h::raise_not_instance(a[kKeypoints], "list"); });
  const io::PyMatchesFile& matches = h::with_note("matches", [&]() -> io::PyMatchesFile& {
    return h::instance<io::PyMatchesFile>(a[kMatches], "MatchesFile");
  });

  const auto& base = edited.value.base();
  // The names are copied in table order, so position i in this vector is image i. The same order
  // is what the keypoints list and the forest are held to.
  std::vector<std::string> names;
  for (const auto& im : base.image_table.images) names.push_back(im.name);
  const std::size_t n = names.size();

  const py::list list = py::reinterpret_borrow<py::list>(a[kKeypoints]);
  // Equal length is required, not just enough entries: 3 entries for 4 images are refused, and so
  // are 5.
  if (list.size() != n)
    refused(fmt::format("keypoints has {} entries, but the reconstruction has {} images", list.size(), n));
  // An index over another image list would name the wrong photographs, or none.
  if (auto refusal = tap::members::check_forest_images(forest.forest, n)) refused(refusal->reason);

  // Held by a unique_ptr while it is filled, so a bad keypoints item or a clusters refusal further
  // down frees the partial object as the exception passes.
  auto out = std::make_unique<PyTrackAtPixelSources>();
  out->keypoints.reserve(n);
  for (const py::handle item : list) out->keypoints.push_back(nearby::keypoints_item(item));

  {
    // The inner scope ends this borrow as soon as the clusters are built, so the matches object is
    // not held through the rest of the construction.
    h::BorrowFlag::Shared read_matches(matches.borrow);
    auto clusters = tap::neighbourhood::MatchesClusters::create(matches.value, names);
    if (!clusters) refused_error(clusters.error());
    out->clusters = std::move(*clusters);
  }
  // Takes a reference of its own, so the forest outlives the argument tuple it arrived in. Queries
  // later point straight into this object.
  out->forest = py::reinterpret_borrow<py::object>(a[kForest]);
  return out;
}

// ---- the options record ----

void set_option(tap::TrackAtPixelOptions& options, py::handle key, py::handle value) {
  // Writes one Python value into the option its key names. The lookup yields a variant of typed
  // pointers into the given record, so the field's C++ type decides the conversion and the
  // assignment lands in the caller's record. An unknown key is refused before any write.
  const std::string name = h::to_str(key);
  auto field = tap::option_field(options, name);
  if (!field) refused(field.error());
  // The final branch takes every field that is neither bool nor double and reads it as an unsigned
  // count, so a new option type needs a branch of its own here.
  std::visit(
      [&](auto* target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool>)
          *target = h::to_bool(value);
        else if constexpr (std::is_same_v<T, double>)
          *target = h::to_f64(value);
        else
          *target = static_cast<std::size_t>(h::to_u64(value));
      },
      *field);
}

// ---- published values as Python ----

py::object to_python(const tap::Published& value);

// Converts entry by entry into a fresh dict, keeping the published order. Nested dicts come back
// through here, so the constellation rule applies at whatever depth that key appears.
py::dict to_python(const tap::PublishedDict& dict) {
  py::dict out;
  for (const auto& [key, value] : dict) {
    py::object v = to_python(value);
    // The constellation's (image, inliers) pairs are tuples, not the lists the rest of the report uses.
    if (key == "constellation" && py::isinstance<py::dict>(v)) {
      // The cast shares the dict with v instead of copying it, so replacing the images entry below
      // also changes what v holds.
      py::dict inner = v.cast<py::dict>();
      if (inner.contains("images")) {
        py::list pairs;
        // Each pair has already been converted to a Python list, which is what makes the unchecked
        // borrow fit. A pair [3, 17] becomes (3, 17).
        for (const py::handle pair : inner["images"])
          pairs.append(py::tuple(py::reinterpret_borrow<py::list>(pair)));
        inner["images"] = pairs;
      }
    }
    out[py::str(key)] = std::move(v);
  }
  return out;
}

// Picks the Python type from the alternative held, with monostate becoming None. Lists recurse
// through this function, and the alternative left over resolves to the dict overload, which calls
// back here for its values. That mutual recursion is why this one is declared ahead of both.
py::object to_python(const tap::Published& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return py::none();
        else if constexpr (std::is_same_v<T, bool>)
          return py::bool_(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
          return py::int_(v);
        else if constexpr (std::is_same_v<T, double>)
          return py::float_(v);
        else if constexpr (std::is_same_v<T, std::string>)
          return py::str(v);
        else if constexpr (std::is_same_v<T, tap::PublishedList>) {
          py::list out;
          for (const auto& item : v) out.append(to_python(item));
          return out;
        } else
          return to_python(v);
      },
      value.value);
}

// Publishes each refusal to the generic value form first, so the failure path and the successful
// report show refusals in the same shape and in the order given.
py::list refusal_list(const std::vector<tap::MemberRefusal>& refusals) {
  py::list out;
  for (const auto& refusal : refusals) out.append(to_python(tap::publish(refusal)));
  return out;
}

// ---- the exception ----

constexpr const char* kErrorDoc =
    "No track could be built at the pixel. ``stage`` names the step that said so, ``reason`` is the sentence "
    "a "
    "person is shown, and ``diagnostics`` is what was measured on the way.";

// Builds the exception instance by hand instead of throwing a C++ type, because callers read
// attributes from it. Its text is the stage and the reason joined, such as "query: <reason>",
// while the attributes keep the two apart.
[[noreturn]] void raise_error(const tap::TrackAtPixelError& error) {
  const std::string stage(error.stage());
  const std::string reason = error.message();
  const py::handle type = error_type();
  py::object instance = py::reinterpret_borrow<py::object>(type)(fmt::format("{}: {}", stage, reason));
  py::dict diagnostics;
  // Just the refused kind carries a list of member refusals. For other kinds the diagnostics
  // attribute is still set, as an empty dict, so a handler can read it without testing for it.
  if (const auto* refused = std::get_if<tap::TrackAtPixelError::Refused>(&error.kind))
    diagnostics["refusals"] = refusal_list(refused->refusals);
  instance.attr("stage") = py::str(stage);
  instance.attr("reason") = py::str(reason);
  instance.attr("diagnostics") = diagnostics;
  // The Python error must be set before the throw, because error_already_set picks up the pending
  // error when it is constructed.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// ---- the query ----

enum QuerySlot { kQEdited, kImages, kSources, kImage, kPixel, kMembers, kOptions };

// Runs one query in three phases: convert the arguments, run the cascade, convert the result.
// Python objects are handled in the first and last phases, and the middle one works on C++ values
// alone.
py::object build(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("build_track_at_pixel()",
                              {h::req("edited"), h::req("images"), h::req("sources"), h::req("image"),
                               h::req("pixel"), h::kw_opt("members"), h::kw_opt("options")},
                              args, kwargs);
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kQEdited], "edited");
  // Held until the function returns, so the reconstruction stays borrowed for reading during the
  // cascade, when other Python threads can run.
  h::BorrowFlag::Shared read(edited.borrow);
  const py::handle images = a[kImages];
  const PyTrackAtPixelSources& sources = h::with_note("sources", [&]() -> const PyTrackAtPixelSources& {
    return h::instance<PyTrackAtPixelSources>(a[kSources], "TrackAtPixelSources");
  });
  // This step just makes sure the number fits 32 bits. An index beyond the reconstruction's images
  // is reported by the cascade under its query stage.
  const std::uint32_t image = h::u32_arg(a, kImage);
  const tap::neighbourhood::Vec2 pixel = pixel_from(a[kPixel], "pixel");
  std::optional<std::vector<std::string>> members;
  // Leaving the argument out and passing None mean the same thing, the default members. An empty
  // sequence is different: it stays a given value and asks for no member.
  if (a.given(kMembers) && !a[kMembers].is_none())
    members = h::with_note("members", [&] { return h::to_str_list(a[kMembers]); });
  std::optional<py::dict> options;
  if (a.given(kOptions) && !a[kOptions].is_none())
    options = h::with_note("options", [&] { return h::to_dict(a[kOptions]); });

  // Starts from the core defaults, so options that are not named keep their default values. Both
  // arguments have been converted by now, so a wrongly typed members argument is reported before
  // an unknown option key.
  tap::TrackAtPixelOptions record;
  if (options)
    for (const auto& [key, value] : *options) set_option(record, key, value);
  if (members) {
    // The record begins with the default members, so they are cleared before the caller's are
    // added. Without this, asking for "sweep" would append it to the defaults instead of replacing
    // them.
    record.members.clear();
    for (const std::string& name : *members) {
      auto member = tap::parse_cascade_member(name);
      if (!member) refused(member.error());
      // The caller's order is kept and a repeated name is added again, since order is the sequence
      // in which members are tried.
      record.members.push_back(*member);
    }
  }

  // Prepared while the interpreter lock is still held, and kept in a local so the views outlive
  // the cascade that reads them.
  const CallViews views(edited.value.base(), images, false);
  // The sources object holds the forest, and the bound arguments hold the sources, while the lock is down.
  const auto& forest = sources.forest.cast<const spatial::kdf::PyLazyKdForest&>();
  // Holds a pointer to the forest, a span over the keypoints and a pointer to the clusters, with
  // nothing copied, so a query stays cheap however large the capture is. It is valid just as long
  // as the sources object lives.
  const tap::TrackAtPixelSources core_sources{&forest.forest, std::span(sources.keypoints),
                                              &*sources.clusters};
  // The lambda captures by reference, which works because the call returns before those locals go.
  // Code added inside it must not touch Python objects, as the lock is not held there.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return tap::build_track_at_pixel(edited.value, views.views, core_sources, image, pixel, record,
                                     progress);
  });
  // The error comes back as a value and is raised out here, where creating a Python exception is
  // possible again.
  if (!result) raise_error(result.error());
  auto& [track, report] = *result;
  py::dict dict;
  dict["member"] = py::str(std::string(tap::name_of(report.member)));
  dict["query_observation"] = py::int_(report.query_observation);
  dict["refusals"] = refusal_list(report.refusals);
  // The stages are gathered into one published dict and converted together, so the constellation
  // entry sits under its key when the dict conversion looks for it. Converting stages one at a
  // time would leave its pairs as lists.
  tap::PublishedDict steps;
  for (const auto& stage : report.stages) tap::publish_into(steps, stage);
  // Added after the three fixed keys, so the steps follow them in the report. A step published
  // under one of those names would replace that entry.
  for (const auto& [key, value] : to_python(steps)) dict[key] = value;
  return py::make_tuple(wrap_track(std::move(track)), dict);
}

}  // namespace tap_local

// Returns a borrowed handle. The static below owns the reference, so callers that need to keep the
// type take their own.
py::handle error_type() {
  // Made once and kept for the life of the process: the interpreter never unloads extension modules.
  static PyObject* type = [] {
    // Deriving from ValueError lets code that catches ValueError also catch a failed cascade.
    PyObject* t = PyErr_NewExceptionWithDoc("orvane.bench.TrackAtPixelError", tap_local::kErrorDoc,
                                            PyExc_ValueError, nullptr);
    // Throwing inside the initializer leaves the static unset, so the next call tries to create
    // the type again.
    if (t == nullptr) throw py::error_already_set();
    return t;
  }();
  return type;
}

// Registers the class before the function that takes it, then publishes the exception type under
// its own name.
void add_track_at_pixel(py::module_& m) {
  using namespace tap_local;
  auto cls = h::make_class<PyTrackAtPixelSources>(
      m, "TrackAtPixelSources",
      "TrackAtPixelSources(edited, forest, keypoints, matches)\n--\n\n"
      "What the track-at-pixel cascade reads beside the reconstruction and the photographs, gathered once "
      "per "
      "capture.\n\n"
      "Only the image count and names of edited are read, and no reference to it is kept, so any version of "
      "the same base reconstruction can be queried with the object. It never changes, so it serves any "
      "number "
      "of queries from any thread.\n\n"
      "Parameters: edited: EditedReconstruction; forest: LazyKdForest, the SIFT index over the "
      "reconstruction's "
      "images in its order; keypoints: list with one tuple (positions, affine_shapes) per image, float32 (N, "
      "2) "
      "and float32 (N, 2, 2); matches: MatchesFile of a cluster-patches file.\n"
      "Returns: a new TrackAtPixelSources.\n"
      "Conventions: pixel positions are full-resolution (x, y), x to the right and y down.\n"
      "Raises: ValueError \"keypoints has <k> entries, but the reconstruction has <n> images\", \"the SIFT "
      "index covers <k> images, but the reconstruction has <n> images\", \"positions must be (N, 2) and "
      "affine_shapes (N, 2, 2) for N=<n>\", the clusters' refusal of a pairs file or of clusters without "
      "member "
      "positions or shapes; TypeError for an argument of the wrong type; IndexError for a keypoints tuple of "
      "fewer than two items.");
  // The docstrings spell out their own signatures, so pybind11's generated ones are switched off.
  // The setting lasts as long as this local lives, so it has to precede the definitions it should
  // affect.
  py::options doc_options;
  doc_options.disable_function_signatures();
  // The factory form of init takes over the unique_ptr that construct returns, and an exception
  // thrown there reaches Python with no object made.
  cls.def(
      py::init([](py::args args, py::kwargs kwargs) { return construct(args, kwargs); }),
      py::doc("__init__(self, edited, forest, keypoints, matches)\n--\n\n"
              "Gather the inputs of the track-at-pixel cascade once per capture.\n\n"
              "Parameters: edited: EditedReconstruction; forest: LazyKdForest; keypoints: list of "
              "(positions, affine_shapes) tuples, one per image; matches: MatchesFile of a cluster-patches "
              "file.\n"
              "Returns: None."));
  h::def_readonly(
      cls, "cluster_count", [](const PyTrackAtPixelSources& s) { return s.cluster_count(); },
      "How many clusters the cluster-patches file holds.\n\nReturns: int.");
  // The image count is read from the keypoints, since construction made their number equal to the
  // reconstruction's images and no reference to the reconstruction is kept.
  cls.def("__repr__", [](const PyTrackAtPixelSources& s) {
    return fmt::format("TrackAtPixelSources({} images, {} clusters)", s.keypoints.size(), s.cluster_count());
  });

  h::def_function(
      m, "build_track_at_pixel", &build,
      "build_track_at_pixel(edited, images, sources, image, pixel, *, members=None, options=None)\n--\n\n"
      "A track-stage track centred on one pixel, from the first cascade member whose track passes the "
      "gates.\n\n"
      "The members are tried in order: \"clusters\" (the cluster-patch clusters near the pixel), "
      "\"transfer\" "
      "(the neighbouring points' matched keypoints), \"sweep\" (a plane through the neighbours) and "
      "\"constellation\" (the SIFT index's constellation query). Every member ends in the same finish: "
      "anchored "
      "fits, a tilt toward the neighbours' normal, the geometry search, cleaning and the gates. The track's "
      "observation in the queried image is the query observation. Deleted points are seen by no member, and "
      "the edited reconstruction is only read. The cascade runs without the interpreter lock.\n\n"
      "Parameters: edited: EditedReconstruction; images: one HxW[xC] uint8 array per image of edited, or an "
      "ImagePyramidSet; sources: TrackAtPixelSources built for this capture; image: int, the queried image, "
      "0 "
      "to 2^32 - 1; pixel: (x, y), two numbers; members (default None): sequence of str, the members to try "
      "in "
      "order, None for \"clusters\", \"transfer\", \"sweep\", \"constellation\"; options (default None): "
      "dict "
      "from \"<section>.<field>\" keys (\"finish.min_in_views\", \"clusters.search_radius_px\", ...) to "
      "their "
      "bool, int or float values.\n"
      "Returns: tuple (EditableTrack, report), the report a dict from \"member\" (str), "
      "\"query_observation\" "
      "(int) and \"refusals\" (list of dict with \"member\", \"stage\", \"reason\" and \"diagnostics\", one "
      "per "
      "member that refused before the winner), then each winning step's key to what it measured.\n"
      "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are "
      "world-to-camera.\n"
      "Raises: TrackAtPixelError (a ValueError) with stage \"query\" for an image not in the reconstruction, "
      "a "
      "pixel off the photograph or a per-image input of the wrong length, or \"cascade\" when every member "
      "refused or none was asked; ValueError \"unknown option <key>\", \"unknown cascade member <name> "
      "(expected clusters|transfer|sweep|constellation)\" or the images' refusal; TypeError for an argument "
      "or "
      "option value of the wrong type; OverflowError for a negative count or image.");

  // The module takes its own reference to the very type the query raises, so an except clause
  // naming this attribute matches.
  h::add_member(m, "TrackAtPixelError", py::reinterpret_borrow<py::object>(error_type()));
}

}  // namespace orvane_py::bench::track_at_pixel
