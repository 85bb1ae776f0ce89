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
    R"doc(k (default 32): neighbours looked up per constellation feature; max_leaf_checks (default 512): leaf
budget of each lookup; threshold_px (default 8.0): RANSAC inlier distance in the candidate image's pixels;
iterations (default 200): three-point samples per candidate image; min_correspondences (default 3): fewest
correspondences for an image to be fitted; one_hit_per_image (default True): keep only each feature's
nearest hit per candidate image; same_image_ratio (default 1.0): ratio test within one (feature, image)
cell, 1.0 and above is off; min_inliers (default 8): fewest inliers for a match to be reported; max_scale
(default 4.0): widest scale change of a model, the square root of |det| of its 2 x 2 part; refit (default
"center_weighted"): how the reported affine is refitted, "center_weighted", "least_squares" or "none";
refit_sigma (default 0.5): standard deviation of the centre-weighted fit as a fraction of the
constellation's radius; seed (default 0): base seed, candidate image i draws from seed + i)doc";

// The params dict of the SIFT functions, as the meaning of a Parameters entry.
inline constexpr std::string_view kSiftParams =
    R"doc(dict overriding the SIFT defaults key by key: octave_layers 3, sigma 1.6, blur_radius_factor 2.25,
input_sigma 0.5, double_image True, contrast_threshold 0.0067, edge_threshold 10.0, max_num_features 8192
(None for no cap), orientation_bins 36, peak_ratio 0.8, descriptor_width 4 and descriptor_bins 8 (fixed),
descriptor_magnification 3.0, descriptor_clamp 0.2, gray_formula "0.2126*R + 0.7152*G + 0.0722*B" (for RGB
images); None for all defaults)doc";

inline constexpr std::string_view kSiftParamsRaises =
    R"doc(ValueError "unknown params key '<key>'", "params['<key>'] has the wrong type", or for a value out of
range (a count below 1, a sigma, magnification or clamp that is not positive and finite, a descriptor
geometry other than 4 and 8, a gray_formula that does not parse); ValueError "image must be (H, W, 3)
uint8 RGB or (H, W) uint8 grayscale, got shape [...]"; TypeError if image is not a uint8 array or params
not a dict)doc";

inline constexpr std::string_view kSiftKeypoints =
    R"doc(keypoints are full-resolution pixel centres (the centre of the top-left pixel at (0.5, 0.5)) with a
row-major 2 x 2 affine shape [[a11, a12], [a21, a22]] whose column norms average to the keypoint's size and
whose first column (a11, a21) points along its orientation)doc";

// The arguments shared by the optical-flow entry points.
inline constexpr std::string_view kFlowImages =
    R"doc(img_a: uint8 (H, W) grey image, any layout; img_b: uint8 (H, W) grey image of the same shape)doc";
inline constexpr std::string_view kFlowOptions =
    R"doc(preset (default None): "fast", "default" or "high_quality", None for "default"; use_gpu (default None):
None computes on a GPU when there is one, True requires it, False stays on the CPU)doc";
inline constexpr std::string_view kFlowConvention =
    R"doc(flow row y, column x holds the displacement (u to the right, v down) of the pixel of img_a whose centre
is (x + 0.5, y + 0.5), towards img_b)doc";
inline constexpr std::string_view kFlowRaises =
    R"doc(ValueError "img_a and img_b must have the same shape"; ValueError "Unknown preset '<name>'. Use 'fast',
'default', or 'high_quality'."; RuntimeError "use_gpu=True but no GPU is available"; TypeError for an
image that is not a 2-D uint8 array, a preset that is not a str or a use_gpu that is not a bool)doc";

// Tracks of world rays in the analysis functions, as Parameters entries and their refusals.
inline constexpr std::string_view kRayTracks =
    R"doc(dirs: float64 (T, 3), the unit world direction of each ray; centers: float64 (T, 3), the camera centre
each ray starts from; offsets: int64 (M + 1,), track t owning rays offsets[t] up to offsets[t + 1] (the
first need not be 0 nor the last T))doc";
inline constexpr std::string_view kRayTracksRaises =
    R"doc(ValueError "dirs and centers must have the same length", "<name> must have shape (N, 3), got (N, <w>)",
"offsets must be non-negative, got ...", "offsets must be non-decreasing, got ..." or "offsets[-1] = <o>
exceeds the number of rays <T>"; TypeError for an array of another dtype or number of dimensions)doc";
inline constexpr std::string_view kRayWeights =
    R"doc(weights: float64 (T, 2, 3), one 2 x 3 pixel-noise weight per ray, as observed_rays gives them)doc";
inline constexpr std::string_view kRayWeightsRaises =
    R"doc(ValueError "weights must have shape (T, 2, 3), one 2x3 weight per ray, got (...)")doc";

// The camera arrays of the posed pair matchers, as Parameters entries.
inline constexpr std::string_view kPairCameras =
    R"doc(k1: float64 (3, 3) intrinsic matrix of image 1; k2: that of image 2; r1: float64 (3, 3) world-to-camera
rotation of image 1; r2: that of image 2; t1: float64 (3,) world-to-camera translation of image 1; t2: that
of image 2)doc";
// The geometric filter's four settings of the sweep and polar matchers.
inline constexpr std::string_view kGeometricFilter =
    R"doc(max_angle_diff (default 15.0): degrees a candidate's orientation may differ from the one predicted from
image 1; min_tri_angle (default 5.0): degrees between the viewing rays below which the size test is
skipped; size_ratio_min (default 0.8): smallest ratio of the candidate's size to the predicted size;
size_ratio_max (default 1.25): largest such ratio)doc";
// The camera frame the posed matchers take, unlike the canonical one.
inline constexpr std::string_view kPlusZCameras =
    R"doc(k, r and t describe a camera looking along +Z (a pixel is K·(R·X + t), y down, as COLMAP's
cameras): canonical world-to-camera poses, whose cameras look along −Z, go through
geometry.flip_camera_poses_s first; )doc";
inline constexpr std::string_view kMatcherArrayRaises =
    R"doc(TypeError naming the argument for an array of another dtype or number of dimensions, or a number
that does not convert; OverflowError for a negative window_size; ValueError for arrays whose shapes
disagree (a column count, a row count unlike the keypoints', descriptors of another length))doc";
// The descriptor corpus and its offsets, as the cluster functions take them.
inline constexpr std::string_view kDescriptorCorpus =
    R"doc(descriptors: (N, 128) uint8, every image's descriptors concatenated image by image; image_starts:
(n_images + 1,) uint32 offsets into the corpus, image i owning rows image_starts[i] up to
image_starts[i + 1])doc";
inline constexpr std::string_view kClusterBackbone =
    R"doc(tuple (cluster_starts, member_images, member_features) of 1-D uint32 arrays: cluster c owns members
cluster_starts[c] up to cluster_starts[c + 1], each member an image and a feature row within that image)doc";
inline constexpr std::string_view kClusteringRaises =
    R"doc(ValueError "d (background rank) must be at least 1", "descriptor corpus is empty", "corpus has <N>
descriptors; need more than d (<d>) for the floor" or "image_starts must be non-decreasing, start at 0, and end
at N (<N>)"; TypeError "image_starts must be a 1-D uint32 array, got <dtype>", or for an option of the wrong
type)doc";

// The sources mapping of KdForest's constellation methods, as the meaning of a Parameters entry.
inline constexpr std::string_view kConstellationSources =
    R"doc(mapping with "image_indexes" and "image_feature_indexes" (sequences of each corpus feature's image and
in-image feature index), "positions" (float32 (F, 2), each feature's pixel) and "affine_shapes" (float32
(F, 2, 2)), F the corpus size; other keys are ignored)doc";

// The query-specific keywords of both classes' constellation_query.
inline constexpr std::string_view kConstellationQueryParameters =
    R"doc(descriptors (default None): (N, D) uint8 array, the constellation's descriptors; feature_ids (default
None): the constellation's corpus feature ids instead, a sequence of ints (give exactly one of the two);
image_index (default None): the query image's index in the corpus, whose own hits are dropped; center
(default None): the constellation's centre pixel (x, y), which sets the radius of the centre-weighted refit
(without it the refit is unweighted))doc";

inline constexpr std::string_view kConstellationQueryRaises =
    R"doc(ValueError "pass exactly one of descriptors or feature_ids", "positions must be (N, 2), got width <w>"
or "descriptor width <w> does not match the index dim <d>"; TypeError "positions must be an (N, 2) float32
array" or "constellation descriptors must be a uint8 array, got <dtype>")doc";

inline constexpr std::string_view kConstellationAtPixelParameters =
    R"doc(image_index (default None): the query image's index in the corpus, None when the corpus does not hold
it (its own .sift descriptors are then queried))doc";

inline constexpr std::string_view kConstellationAtPixelResult =
    R"doc(dict with keys, in order:
  "feature_rows": uint32, (N,) — the .sift rows within radius of center, the constellation
  "feature_ids": uint32, (N,) — their corpus feature ids, empty when the image is not indexed
  "matches": list, most inliers first, of dict with keys, in order:)doc";

// The counts that verify_kdf and verify_sift_sources return, as a Returns section's text.
inline constexpr std::string_view kKdfVerification =
    R"doc(dict with keys, in order:
  "features": int — features of the corpus
  "trees": int — trees checked
  "chunks": int — tree chunks checked
  "descriptor_blocks": int — descriptor blocks checked
  "geometry_blocks": int — feature-geometry blocks checked
  "origin_blocks": int — origin blocks checked)doc";

// One ranked match of a constellation query, as key lines at the outermost level.
inline constexpr std::string_view kConstellationMatchKeys =
    R"doc(  "image_index": int — the matched image
  "affine": float64, (2, 3) — the affine map from query pixels to that image's pixels, row by row
  "inliers": int — number of inliers
  "correspondences": int — number of correspondences the image was fitted from
  "inlier_correspondences": dict with keys, in order:
    "query_index": uint32, (M,) — the constellation row of each inlier
    "feature_id": uint32, (M,) — the corpus feature it hit
    "position": float32, (M, 2) — the hit's position in the matched image
    "affine_shape": float32, (M, 2, 2) — the hit's affine shape)doc";

inline constexpr std::string_view kConstellationRaises =
    R"doc(ValueError if refit is not one of the three modes, if refit_sigma is not finite and positive with
"center_weighted", or for a core refusal ("invalid query: ..."); TypeError or OverflowError for a
setting of the wrong type or range; OSError, MemoryError or FileNotFoundError for .kdf and .sift read
failures)doc";

}  // namespace docs

}  // namespace orvane_py::helpers
