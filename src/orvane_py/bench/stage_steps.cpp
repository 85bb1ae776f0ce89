/*
 * Binds three operations on a track: reading it against its photographs, fitting it to them, and
 * moving it between the cluster and the track stage. Each one reads its keywords, takes a shared
 * borrow on the reconstruction, pairs its posed views with image pyramids, runs the core through
 * interruptible and returns a new track with a report dict. The reports nest, a stage report
 * holding a fit report and that one an evaluate report, and the docstring helpers nest the same
 * way, so a key must be changed in both. An optional value that is missing shows up as an absent
 * key, not as None.
 */
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/bench/evaluate.hpp"
#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/stage.hpp"
#include "orvane_progress/progress.hpp"
#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/forms.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/interruptible.hpp"
#include "orvane_py/patches/views.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench {

namespace h = orvane_py::helpers;
namespace core = orvane_core::bench;

namespace stage_steps_local {

// In patch-grid pixels. It is the default for evaluate and fit and the fixed bound for set_stage;
// the docstrings repeat it as 64.0.
constexpr double kMaxSeedOffsetPx = 64.0;
// 256 x 1024 x 1024 bytes, the 256 MiB named in the docstrings.
constexpr std::uint64_t kMaxCacheBytes = 268435456;
// Used by fit and set_stage when the keyword is left out or None; both docstrings repeat it as
// 25.0.
constexpr double kLikelihoodRatioThreshold = 25.0;

// "position", or "direction" for a bearing.
void put_coordinate(py::dict& d, const std::optional<core::Vec3>& coordinate, bool at_infinity) {
  // Writes one key at most, and none without a coordinate. The flag must describe the same
  // coordinate, since nothing here can tell a point from a bearing by its three numbers.
  if (coordinate) d[at_infinity ? "direction" : "position"] = vec3_array(*coordinate);
}

// The optional entries keep their place in the key order whether or not they are present, which is
// why they are tested between the fixed ones and not gathered at the end.
py::dict evaluate_report_dict(const core::EvaluateReport& r) {
  py::dict d;
  d["stage"] = std::string(core::stage_word(r.stage));
  d["measured"] = py::int_(r.measured);
  d["unmeasured"] = py::int_(r.unmeasured);
  d["turned_in"] = py::int_(r.turned_in);
  d["turned_out"] = py::int_(r.turned_out);
  // Tests whether there is a reference, not its value, so observation 0 is still reported as 0.
  if (r.reference) d["reference"] = py::int_(*r.reference);
  d["at_infinity"] = py::bool_(r.at_infinity);
  put_coordinate(d, r.position, r.at_infinity);
  if (r.condition_number) d["condition_number"] = py::float_(*r.condition_number);
  return d;
}

// Unlike the evaluate report, this one has exactly one of "position" and "direction", because its
// coordinate is not optional.
py::dict classification_dict(const core::TrackClassification& c) {
  py::dict d;
  d["at_infinity"] = py::bool_(c.at_infinity);
  // The same field holds the point or the bearing, and at_infinity decides under which key it goes
  // out.
  d[c.at_infinity ? "direction" : "position"] = vec3_array(c.position);
  d["reason"] = std::string(core::reason_word(c.reason));
  d["sigma_px"] = py::float_(c.sigma_px);
  d["threshold"] = py::float_(c.threshold);
  d["bearing_cost"] = py::float_(c.bearing_cost);
  d["depth_score"] = py::float_(c.depth_score);
  d["midpoint_bound"] = py::float_(c.midpoint_bound);
  d["depth_likelihood_ratio"] = py::float_(c.depth_likelihood_ratio);
  // May be NaN, which the docstring gives as the value for a bearing; it is handed on unchanged.
  d["distance"] = py::float_(c.distance);
  d["min_depth"] = py::float_(c.min_depth);
  d["num_views"] = py::int_(c.num_views);
  d["max_pair_angle_deg"] = py::float_(c.max_pair_angle_deg);
  d["text"] = c.to_string();
  return d;
}

// Combines the fit's own counts and placement with two nested dicts. "classification" is there
// only when the core supplied one, while "evaluate" is always written.
py::dict fit_report_dict(const core::FitReport& r) {
  // The first test keeps an absent classification from being dereferenced. Without one the flag is
  // false, so a placement that exists then goes out as "position".
  const bool at_infinity = r.classification && r.classification->at_infinity;
  py::dict d;
  d["placed"] = py::int_(r.placed);
  d["kept_at_seed"] = py::int_(r.kept_at_seed);
  d["at_infinity"] = py::bool_(at_infinity);
  put_coordinate(d, r.placement, at_infinity);
  if (r.condition_number) d["condition_number"] = py::float_(*r.condition_number);
  if (r.classification) d["classification"] = classification_dict(*r.classification);
  d["evaluate"] = evaluate_report_dict(r.evaluate);
  return d;
}

// "fit" and "reference" are tested separately, and a report with neither yields just "from", "to"
// and "changed".
py::dict stage_report_dict(const core::StageReport& r) {
  py::dict d;
  d["from"] = std::string(core::stage_word(r.from));
  d["to"] = std::string(core::stage_word(r.to));
  d["changed"] = py::bool_(r.changed);
  if (r.fit) d["fit"] = fit_report_dict(*r.fit);
  if (r.reference) d["reference"] = py::int_(*r.reference);
  return d;
}

// Matches the exact lower-case words, so "Track" is refused like any other unknown word.
core::StageKind stage_of(const std::string& word) {
  if (word == "cluster") return core::StageKind::Cluster;
  if (word == "track") return core::StageKind::Track;
  // Must raise, as the function has no value to return past this point.
  refused(fmt::format("unknown stage: {} (expected cluster|track)", orvane_archive_io::debug_quoted(word)));
}

// One posed view per image of the reconstruction, each with its photograph's pyramid. The pyramids are
// shared with the set (or owned by this value), so the views stay good with the lock released.
struct PhotographedViews {
  // Members are initialised in the order they are declared, and each one is built from those
  // before it: the pyramids need the poses, and the views need both. Reordering these declarations
  // would use members before they exist.
  patches::PosedViews posed;
  patches::PyramidSet pyramids;
  std::vector<core::ProjectedImage> views;

  // Has to run with the interpreter lock held, because it reads a Python object, and under the
  // caller's borrow, because it reads the reconstruction.
  PhotographedViews(const reconstruction::PyEditedReconstruction& edited, py::handle images)
      : posed(patches::PosedViews::from_reconstruction(edited.value.base())),
        pyramids(patches::resolve_pyramids(posed, images)),
        views(patches::projected_images(posed, pyramids)) {}
  // A copied list of views could still refer to the poses and pyramids of the object it came from.
  // Declaring these two also suppresses the implicit moves, so the value stays where it was built.
  PhotographedViews(const PhotographedViews&) = delete;
  PhotographedViews& operator=(const PhotographedViews&) = delete;
};

// An observation in an image with no view: refused here with the core's own sentence, so that no image
// index past the reconstruction's ever reaches a kernel.
template <class Sentence>
void check_observation_images(const core::EditableTrack& track, std::size_t views, Sentence sentence) {
  // Covers every observation, whatever its verdict, and stops at the first bad one. With 5 views,
  // image 4 passes and image 5 is refused. The caller passes in the wording, so one loop serves
  // both fit and evaluate.
  for (const core::Observation& o : track.observations)
    if (o.image >= views) refused(sentence(o.image));
}

// Takes its text from the error type of the fit, so the refusal raised here reads the same as one
// the core would give.
std::string fit_no_view(std::uint32_t image) { return core::FitError::no_view(image).message(); }
// The counterpart for evaluate, whose sentence speaks of an evaluation where the other speaks of a
// fit.
std::string evaluate_no_view(std::uint32_t image) {
  return core::EvaluateError{core::EvaluateError::Kind::NoView, image, 0}.message();
}

// The reading keywords of fit and evaluate, over the core's defaults.
void read_reading_keywords(const h::BoundArgs& a, std::size_t offset_slot, std::size_t bytes_slot,
                           core::EvaluateOptions& o) {
  // Both fields are assigned in either case, so whatever the options held before is replaced: None
  // gives 64.0 and 16 gives 16.0.
  o.max_seed_offset_px = a.given(offset_slot) ? h::f64_arg(a, offset_slot) : kMaxSeedOffsetPx;
  o.max_cache_bytes = a.given(bytes_slot) ? h::convert_arg(a, bytes_slot, h::to_u64) : kMaxCacheBytes;
}

// The slots are parameters because the two callers bind these keywords at different places: sigma
// and ratio are 5 and 6 in fit, but 4 and 5 in set_stage.
void read_fit_keywords(const h::BoundArgs& a, std::size_t sigma_slot, std::size_t ratio_slot,
                       core::FitOptions& o) {
  // Left alone when not given, which the docstrings describe as measuring the reconstruction's
  // noise. The ratio below, by contrast, is always assigned.
  if (a.given(sigma_slot)) o.sigma_px = h::f64_arg(a, sigma_slot);
  o.depth_likelihood_ratio_threshold =
      a.given(ratio_slot) ? h::f64_arg(a, ratio_slot) : kLikelihoodRatioThreshold;
}

// Indexes into evaluate's bind list. The three slot enums share one namespace, hence a separate
// prefix for each.
enum EvaluateSlot { kETrack, kEEdited, kEImages, kEOffset, kEBytes };

// Keywords are read before the borrow and the photographs, so a bad value is reported before any
// pyramids are resolved.
py::object evaluate(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("evaluate()",
                              {h::req("track"), h::req("edited"), h::req("images"),
                               h::kw_opt("max_seed_offset_px"), h::kw_opt("max_cache_bytes")},
                              args, kwargs);
  const PyEditableTrack& track = track_arg(a[kETrack], "track");
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kEEdited], "edited");
  core::EvaluateOptions options;
  read_reading_keywords(a, kEOffset, kEBytes, options);

  // The borrow keeps writers off the reconstruction until the core is done with it.
  h::BorrowFlag::Shared read(edited.borrow);
  // Built after the borrow and before the lock is released, and kept in this frame so that the
  // views last as long as the core's call.
  const PhotographedViews photographed(edited, a[kEImages]);
  const core::SharedTrack evaluated = track.track;
  // Placed ahead of the core call because the check needs the number of views, which is known only
  // once the photographs are resolved.
  check_observation_images(*evaluated, photographed.views.size(), evaluate_no_view);
  // The core receives the edited reconstruction itself, although the views come from its base.
  // Everything captured belongs to this frame or is kept alive by the bound arguments.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return core::evaluate(*evaluated, edited.value, photographed.views, options,
                          progress);
  });
  // Raises on refusal; the lines below dereference the result on that understanding.
  if (!result) refused_error(result.error());
  // The result is a pair, the new track first and the report second. The track is moved into its
  // wrapper, so the result must not be used for it afterwards.
  py::dict d = evaluate_report_dict(result->second);
  return py::make_tuple(wrap_track(std::move(result->first)), d);
}

enum FitSlot { kFTrack, kFEdited, kFImages, kFOffset, kFBytes, kFSigma, kFRatio };

// Runs the same steps as evaluate, with two differences: the options also carry the noise and the
// likelihood-ratio bar, and the report holds a whole evaluate report within it.
py::object fit(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args(
      "fit()",
      {h::req("track"), h::req("edited"), h::req("images"), h::kw_opt("max_seed_offset_px"),
       h::kw_opt("max_cache_bytes"), h::kw_opt("sigma_px"), h::kw_opt("depth_likelihood_ratio_threshold")},
      args, kwargs);
  const PyEditableTrack& track = track_arg(a[kFTrack], "track");
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kFEdited], "edited");
  core::FitOptions options;
  // Fills the evaluation options nested in the fit's, so these two keywords mean the same in fit
  // as in evaluate.
  read_reading_keywords(a, kFOffset, kFBytes, options.evaluation);
  read_fit_keywords(a, kFSigma, kFRatio, options);

  h::BorrowFlag::Shared read(edited.borrow);
  const PhotographedViews photographed(edited, a[kFImages]);
  const core::SharedTrack fitted = track.track;
  check_observation_images(*fitted, photographed.views.size(), fit_no_view);
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return core::fit(*fitted, edited.value, photographed.views, options, progress);
  });
  if (!result) refused_error(result.error());
  py::dict d = fit_report_dict(result->second);
  return py::make_tuple(wrap_track(std::move(result->first)), d);
}

// The stage is a required argument at slot 3, which is the slot of the seed offset in the other
// two functions, so slot numbers cannot be shared between them.
enum StageSlot { kSTrack, kSEdited, kSImages, kSStage, kSSigma, kSRatio };

// Takes neither the seed offset nor the cache budget as a keyword, and sets both from the
// constants instead.
py::object set_stage(py::args args, py::kwargs kwargs) {
  const auto a = h::bind_args("set_stage()",
                              {h::req("track"), h::req("edited"), h::req("images"), h::req("stage"),
                               h::kw_opt("sigma_px"), h::kw_opt("depth_likelihood_ratio_threshold")},
                              args, kwargs);
  const PyEditableTrack& track = track_arg(a[kSTrack], "track");
  const reconstruction::PyEditedReconstruction& edited = edited_arg(a[kSEdited], "edited");
  const std::string word = h::convert_arg(a, kSStage, h::to_str);
  core::FitOptions options;
  read_fit_keywords(a, kSSigma, kSRatio, options);
  // Before the photographs are touched.
  const core::StageKind stage = stage_of(word);
  // The upgrade's fit always reads with the reading's own bounds.
  options.evaluation.max_seed_offset_px = kMaxSeedOffsetPx;
  options.evaluation.max_cache_bytes = kMaxCacheBytes;

  h::BorrowFlag::Shared read(edited.borrow);
  // Built whichever way the track moves, so the images must be valid even for a downgrade, which
  // reads no photograph, or for a track already at the stage.
  const PhotographedViews photographed(edited, a[kSImages]);
  const core::SharedTrack staged = track.track;
  // The direction is not worked out here: the core gets the wanted stage and says in its report
  // what changed.
  auto result = h::interruptible([&](const orvane_progress::Progress& progress) {
    return core::set_stage(*staged, edited.value, photographed.views, stage, options,
                           progress);
  });
  if (!result) refused_error(result.error());
  py::dict d = stage_report_dict(result->second);
  return py::make_tuple(wrap_track(std::move(result->first)), d);
}

// The reading report's keys, at the indentation `pad` of its own key lines.
std::string reading_keys(const std::string& pad) {
  // Must list the keys of evaluate_report_dict by the same names and in the same order. The one
  // argument is reused as {0} on each line, and a literal brace added to this text would have to
  // be doubled.
  return fmt::format(
      "{0}\"stage\": str — \"cluster\" or \"track\", the stage read at\n"
      "{0}\"measured\": int — observations that got a reading\n"
      "{0}\"unmeasured\": int — observations left without a reading, each with its reason\n"
      "{0}\"turned_in\": int — verdicts the repaint turned in\n"
      "{0}\"turned_out\": int — verdicts the repaint turned out\n"
      "{0}\"reference\": int — the reference observation the cluster kernel picked, only when it picked one\n"
      "{0}\"at_infinity\": bool — whether the track is a bearing\n"
      "{0}\"position\": float64, (3,) — the track's point, only when the track stage holds a finite one\n"
      "{0}\"direction\": float64, (3,) — the track's unit bearing, only when the track stage holds one at "
      "infinity\n"
      "{0}\"condition_number\": float — the conditioning of the track's position, only when the track stage "
      "holds one\n",
      pad);
}

// Describes fit_report_dict and, one level deeper, classification_dict, so a key changed in either
// has to be changed here as well.
std::string fit_keys(const std::string& pad) {
  // Each level adds two spaces. Within set_stage the fit keys start at four, so the classification
  // and evaluate keys below them start at six.
  const std::string inner = pad + "  ";
  // The finished evaluate text goes in as an argument, so formatting does not scan it for braces a
  // second time.
  return fmt::format(
      "{0}\"placed\": int — observations the kernels moved\n"
      "{0}\"kept_at_seed\": int — observations that would have walked past the track's max_shift_px, left at "
      "their seeds\n"
      "{0}\"at_infinity\": bool — the classification's verdict, False when there is none (cluster stage)\n"
      "{0}\"position\": float64, (3,) — the fitted point, only when the fit placed a finite one\n"
      "{0}\"direction\": float64, (3,) — the fitted bearing, only when the fit placed one at infinity\n"
      "{0}\"condition_number\": float — the conditioning of the fitted position, only when the fit gave one\n"
      "{0}\"classification\": dict — the point-or-bearing test, only when a track-stage fit ran; a dict with "
      "keys, in order:\n"
      "{1}\"at_infinity\": bool — True for a bearing\n"
      "{1}\"position\": float64, (3,) — the classified point, only when it is finite\n"
      "{1}\"direction\": float64, (3,) — the unit bearing, only when at_infinity is True\n"
      "{1}\"reason\": str — \"score_cleared\", \"midpoint_bound_cleared\", \"bearing_cost_below_threshold\", "
      "\"score_below_threshold\", \"held_point_kept\", \"no_usable_point\", \"bearing_behind_camera\" or "
      "\"left_unusable\"\n"
      "{1}\"sigma_px\": float — the pixel noise the rays were weighted by\n"
      "{1}\"threshold\": float — the likelihood-ratio bar\n"
      "{1}\"bearing_cost\": float — the cost of the rays as one bearing\n"
      "{1}\"depth_score\": float — the evidence for a finite depth\n"
      "{1}\"midpoint_bound\": float — the bound from the rays' midpoints\n"
      "{1}\"depth_likelihood_ratio\": float — the point fit's likelihood ratio, NaN when it gave none\n"
      "{1}\"distance\": float — from the centroid of the observing cameras, NaN for a bearing\n"
      "{1}\"min_depth\": float — the reconstruction's least point depth\n"
      "{1}\"num_views\": int — the rays tested\n"
      "{1}\"max_pair_angle_deg\": float — the widest angle between two rays\n"
      "{1}\"text\": str — the classification as a sentence\n"
      "{0}\"evaluate\": dict — the reading of the fit's result, as evaluate returns it; a dict with keys, in "
      "order:\n"
      "{2}",
      pad, inner, reading_keys(inner));
}

// The text is assembled on the first call and kept in a static, so the reference returned here,
// and a C string taken from it, stay valid until the program ends. A local string would leave the
// registration with a dangling pointer if it were kept.
const std::string& evaluate_doc() {
  static const std::string doc =
      "evaluate(track, edited, images, *, max_seed_offset_px=None, max_cache_bytes=None)\n--\n\n"
      "Read every observation of a track at its stage where it stands and let the bars repaint the unpinned "
      "verdicts.\n\n"
      "Nothing but the readings and the verdicts moves; a repaint that changes a track-stage track's in set "
      "marks the returned track repainted. The track passed in is not changed.\n\n"
      "Parameters: track: EditableTrack, at either stage; edited: EditedReconstruction, whose base cameras "
      "and image poses are read; images: one HxW[xC] uint8 array per image of edited, built into pyramids on "
      "every call, or an ImagePyramidSet built for its images and reused as it is; max_seed_offset_px "
      "(default None): how far in patch-grid pixels a seed may sit from the projection and still be read, "
      "None for 64.0; max_cache_bytes (default None): int, the bytes one round's tiles may take, None for "
      "268435456 (256 MiB).\n"
      "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n" +
      reading_keys("  ") +
      "Conventions: poses are world-to-camera; pixels are full-resolution (x, y), x to the right and y "
      "down.\n"
      "Raises: ValueError \"image <i> has no decoded view with a pose in this evaluation\" for an "
      "observation in "
      "an image the reconstruction lacks, the budget sentence \"this round's tiles would take <size> and the "
      "budget is <size>; ...\", the missing-frame sentence, or the images' refusal; TypeError for an "
      "argument "
      "of the wrong type, images that are neither a list of arrays nor an ImagePyramidSet, or an unexpected "
      "keyword; OverflowError for a negative max_cache_bytes.";
  return doc;
}

const std::string& fit_doc() {
  static const std::string doc =
      "fit(track, edited, images, *, max_seed_offset_px=None, max_cache_bytes=None, sigma_px=None, "
      "depth_likelihood_ratio_threshold=None)\n--\n\n"
      "Move a track to where its photographs put it, and read the result.\n\n"
      "At the track stage the patch is localised into every view and refined to sub-pixel, the in keypoints "
      "re-triangulated, point or bearing decided afresh, the frame placed and the bitmap fused; at the "
      "cluster "
      "stage the fit is the cluster refinement. The closing reading gives the returned track its "
      "measurements "
      "and the report its \"evaluate\" entry. The track passed in is not changed.\n\n"
      "Parameters: track: EditableTrack, at either stage; edited: EditedReconstruction, whose base cameras "
      "and image poses are read; images: one HxW[xC] uint8 array per image of edited, or an ImagePyramidSet "
      "built for its images; max_seed_offset_px (default None): None for 64.0; max_cache_bytes (default "
      "None): int, None for 268435456 (256 MiB); sigma_px (default None): the per-axis pixel noise of the "
      "rays, None to measure the reconstruction's reprojection noise; depth_likelihood_ratio_threshold "
      "(default None): the bar of the point-or-bearing test, None for 25.0.\n"
      "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n" +
      fit_keys("  ") +
      "Conventions: poses are world-to-camera; pixels are full-resolution (x, y), x to the right and y "
      "down.\n"
      "Raises: ValueError \"image <i> has no decoded view with a pose in this fit\" for an observation in an "
      "image the reconstruction lacks, \"<n> observations are in, and the track stage needs two or more\", "
      "the budget sentence, or another of the fit's or the images' refusals; TypeError for an argument of "
      "the "
      "wrong type; OverflowError for a negative max_cache_bytes.";
  return doc;
}

// Wraps the fit keys at a deeper indentation between its own "fit" and "reference" entries,
// following the order in stage_report_dict.
const std::string& set_stage_doc() {
  static const std::string doc =
      "set_stage(track, edited, images, stage, *, sigma_px=None, "
      "depth_likelihood_ratio_threshold=None)\n--\n\n"
      "Move a track between the cluster and the track stage.\n\n"
      "Up, the in observations' cluster positions are triangulated, a patch framed there from one in "
      "observation's shape, and the track-stage fit run over it. Down, which reads no photograph, the in "
      "observation with the largest projected patch becomes the reference and every observation is seeded "
      "again at its keypoint. A track already at the stage comes back unchanged. The track passed in is not "
      "changed.\n\n"
      "Parameters: track: EditableTrack; edited: EditedReconstruction, whose base cameras and image poses "
      "are "
      "read; images: one HxW[xC] uint8 array per image of edited, or an ImagePyramidSet built for its "
      "images; "
      "stage: str, \"cluster\" or \"track\", checked before the images; sigma_px (default None): the upgrade "
      "fit's pixel noise, None to measure the reconstruction's; depth_likelihood_ratio_threshold (default "
      "None): None for 25.0.\n"
      "Returns: tuple (track, report): the new EditableTrack and a dict with keys, in order:\n"
      "  \"from\": str — the stage before, \"cluster\" or \"track\"\n"
      "  \"to\": str — the stage now\n"
      "  \"changed\": bool — False when the track was already at that stage\n"
      "  \"fit\": dict — the upgrade's fit report, as fit returns it, only when an upgrade ran; a dict with "
      "keys, in order:\n" +
      fit_keys("    ") +
      "  \"reference\": int — the observation the downgrade made the reference, only when a downgrade ran\n"
      "Conventions: poses are world-to-camera; pixels are full-resolution (x, y), x to the right and y "
      "down.\n"
      "Raises: ValueError \"unknown stage: \"<word>\" (expected cluster|track)\", any of fit's sentences "
      "from "
      "the upgrade, the downgrade's \"the track carries no position, so its frame stands nowhere\" and its "
      "frame and seed sentences, or the images' refusal; TypeError for an argument of the wrong type.";
  return doc;
}

}  // namespace stage_steps_local

// Hands over C strings that point into the static docstrings, so the doc functions must go on
// returning references to long-lived strings.
void add_stage_steps(py::module_& m) {
  namespace l = stage_steps_local;
  h::def_function(m, "evaluate", &l::evaluate, l::evaluate_doc().c_str());
  h::def_function(m, "fit", &l::fit, l::fit_doc().c_str());
  h::def_function(m, "set_stage", &l::set_stage, l::set_stage_doc().c_str());
}

}  // namespace orvane_py::bench
