#pragma once

// Every docstring of the submodules has one layout, so that help() reads the same everywhere and
// tests/python/test_docstrings.py can check it:
//
//   name(signature)            the text signature, then "--" and an empty line
//   --
//
//   One-line summary.
//
//   Parameters: name (default X): meaning; name: meaning; ...
//   Returns: what comes back. A dict as "dict with keys, in order:", then one line per key,
//     "key": dtype, shape — meaning          (a nested dict indents its keys two more spaces)
//   Conventions: poses and pixels, where the callable has them
//   Raises: ValueError if ...; OSError if ...
//
// Each section opens a line with its header and runs to the next header or an empty line; wrapped lines
// start at the margin, key lines are indented. A dict whose keys are data says "dict from <key> to
// <value>" instead. Text that several callables share (a key table, a convention) lives in `docs` below
// and is joined in with `doc`.

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane_py::helpers {

// The pieces joined into one docstring that lives as long as the process (the interpreter keeps the
// pointer of a native method's docstring, not a copy), with the prose of its sections wrapped again at
// 100 columns; the signature, the summary line and indented lines stay as written.
const char* doc(std::initializer_list<std::string_view> pieces);

// `table` with `spaces` more leading spaces on every non-empty line, to nest a shared key table.
std::string indented(std::string_view table, int spaces);

namespace docs {

// Conventions shared by every callable with poses or pixels.
inline constexpr std::string_view kPoses =
    "poses are world-to-camera (a camera point is R·X + t), quaternions in (w, x, y, z) order, and a canonical "
    "camera looks along −Z";
inline constexpr std::string_view kPixels =
    "pixels are full-resolution (x, y), x to the right and y down, with the centre of the top-left pixel at "
    "(0.5, 0.5)";

// The twelve search settings of the constellation methods of KdForest and LazyKdForest, as Parameters
// entries.
inline constexpr std::string_view kConstellationSettings =
    R"(k (default 32): neighbours looked up per constellation feature; max_leaf_checks (default 512): leaf
budget of each lookup; threshold_px (default 8.0): RANSAC inlier distance in the candidate image's pixels;
iterations (default 200): three-point samples per candidate image; min_correspondences (default 3): fewest
correspondences for an image to be fitted; one_hit_per_image (default True): keep only each feature's
nearest hit per candidate image; same_image_ratio (default 1.0): ratio test within one (feature, image)
cell, 1.0 and above is off; min_inliers (default 8): fewest inliers for a match to be reported; max_scale
(default 4.0): widest scale change of a model, the square root of |det| of its 2 x 2 part; refit (default
"center_weighted"): how the reported affine is refitted, "center_weighted", "least_squares" or "none";
refit_sigma (default 0.5): standard deviation of the centre-weighted fit as a fraction of the
constellation's radius; seed (default 0): base seed, candidate image i draws from seed + i)";

// The sources mapping of KdForest's constellation methods, as the meaning of a Parameters entry.
inline constexpr std::string_view kConstellationSources =
    R"(mapping with "image_indexes" and "image_feature_indexes" (sequences of each corpus feature's image and
in-image feature index), "positions" (float32 (F, 2), each feature's pixel) and "affine_shapes" (float32
(F, 2, 2)), F the corpus size; other keys are ignored)";

// The query-specific keywords of both classes' constellation_query.
inline constexpr std::string_view kConstellationQueryParameters =
    R"(descriptors (default None): (N, D) uint8 array, the constellation's descriptors; feature_ids (default
None): the constellation's corpus feature ids instead, a sequence of ints (give exactly one of the two);
image_index (default None): the query image's index in the corpus, whose own hits are dropped; center
(default None): the constellation's centre pixel (x, y), which sets the radius of the centre-weighted refit
(without it the refit is unweighted))";

inline constexpr std::string_view kConstellationQueryRaises =
    R"(ValueError "pass exactly one of descriptors or feature_ids", "positions must be (N, 2), got width <w>"
or "descriptor width <w> does not match the index dim <d>"; TypeError "positions must be an (N, 2) float32
array" or "constellation descriptors must be a uint8 array, got <dtype>")";

inline constexpr std::string_view kConstellationAtPixelParameters =
    R"(image_index (default None): the query image's index in the corpus, None when the corpus does not hold
it (its own .sift descriptors are then queried))";

inline constexpr std::string_view kConstellationAtPixelResult =
    R"(dict with keys, in order:
  "feature_rows": uint32, (N,) — the .sift rows within radius of center, the constellation
  "feature_ids": uint32, (N,) — their corpus feature ids, empty when the image is not indexed
  "matches": list, most inliers first, of dict with keys, in order:)";

// The counts that verify_kdf and verify_sift_sources return, as a Returns section's text.
inline constexpr std::string_view kKdfVerification =
    R"(dict with keys, in order:
  "features": int — features of the corpus
  "trees": int — trees checked
  "chunks": int — tree chunks checked
  "descriptor_blocks": int — descriptor blocks checked
  "geometry_blocks": int — feature-geometry blocks checked
  "origin_blocks": int — origin blocks checked)";

// One ranked match of a constellation query, as key lines at the outermost level.
inline constexpr std::string_view kConstellationMatchKeys =
    R"(  "image_index": int — the matched image
  "affine": float64, (2, 3) — the affine map from query pixels to that image's pixels, row by row
  "inliers": int — number of inliers
  "correspondences": int — number of correspondences the image was fitted from
  "inlier_correspondences": dict with keys, in order:
    "query_index": uint32, (M,) — the constellation row of each inlier
    "feature_id": uint32, (M,) — the corpus feature it hit
    "position": float32, (M, 2) — the hit's position in the matched image
    "affine_shape": float32, (M, 2, 2) — the hit's affine shape)";

inline constexpr std::string_view kConstellationRaises =
    R"(ValueError if refit is not one of the three modes, if refit_sigma is not finite and positive with
"center_weighted", or for a core refusal ("invalid query: ..."); TypeError or OverflowError for a
setting of the wrong type or range; OSError, MemoryError or FileNotFoundError for .kdf and .sift read
failures)";

}  // namespace docs

}  // namespace orvane_py::helpers
