/*
 * Holds the shared wording of the Python docstrings as compile-time text and declares the
 * functions that assemble it. A binding passes its own signature and sections together with pieces
 * from the docs namespace to doc, which joins and rewraps them; a key table that belongs inside
 * another dictionary goes through indented first. Every piece is a view of a string literal, so it
 * stays valid for the whole process and can be used during static initialisation. A piece usually
 * stops without a full stop or newline, so the caller supplies the section header and the
 * separators around it. Leading spaces carry meaning: they mark the lines that doc must not
 * rewrap.
 */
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
// start at the margin, key lines are indented (a key line's own continuation deeper still). A key that
// may be absent says "only when ..." or "only with ..." in its meaning. A dict whose keys are data says
// "dict from <key> to <value>" instead. Text that several callables share (a key table, a convention) lives in `docs` below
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

// The focal vote's dictionary as a key table two spaces in, its vote, column and scan-vote tables nested.
std::string focal_vote_keys();

namespace docs {

// Conventions shared by every callable with poses or pixels.
inline constexpr std::string_view kPoses =
    "poses are world-to-camera (a camera point is R·X + t), quaternions in (w, x, y, z) order, and a canonical "
    "camera looks along −Z";
// The two vertical axes run against each other: y grows upwards in the camera frame while v grows
// downwards in pixels, so a conversion between them has to change the sign. The image-plane point
// (0.1, 0.2) stands for the ray (0.1, 0.2, −1), to the right of and above the axis. The text is
// made of adjacent literals that the compiler joins without adding anything, so each line but the
// last has to end in its own space.
inline constexpr std::string_view kCameraFrame =
    "camera-frame points and rays are canonical: x to the right, y up, the camera looking along −Z, so the "
    "image-plane point (x, y) is the ray (x, y, −1); pixels are full-resolution (u, v), u to the right and v "
    "down, with the centre of the top-left pixel at (0.5, 0.5)";
// The argument refusals every geometry function shares.
inline constexpr std::string_view kArgRaises =
    R"doc(TypeError naming the argument for a value of the wrong type (a camera that is not a CameraIntrinsics
included) or an array of another dtype or number of dimensions, nothing being converted; OverflowError
naming it for an int out of range)doc";
// The camera rule's refusal, before any work, of a camera no computation can use: of a camera of its own,
// and of the first camera an image of a reconstruction is taken through.
inline constexpr std::string_view kUnusableCameraRaises =
    R"doc(ValueError, before any work, for a camera no computation can use: "the camera (<model>) has
<parameter> = <value>; a focal length must be a finite number greater than 0", "...; a camera parameter must be
a finite number" or "...; with it the camera's pixels do not map to finite rays and back")doc";
// This is the form for callables that take a whole reconstruction, where the message has to say
// which camera failed; the form above serves a callable with a single camera and has no index.
// Only the first bad camera met through an image is named, so a caller who repairs it may then be
// told of a second one. The three reasons are the same in both texts, so a change to one wording
// belongs in both.
inline constexpr std::string_view kImageCameraRaises =
    R"doc(ValueError, before any work, for the first camera an image is taken through that no computation can
use: "camera <i> (<model>) has <parameter> = <value>; a focal length must be a finite number greater than 0",
"...; a camera parameter must be a finite number" or "...; with it the camera's pixels do not map to finite
rays and back")doc";
// The end-of-solve storage decision of the free points of a bundle adjustment, two spaces in.
inline constexpr std::string_view kFreePointDecisionKeys =
    R"doc(  "sigma_px": float — the noise level in pixels over the final round's kept observations of finite
      points; None where there were none
  "observation_count": int — the observations that level was measured over
  "outlier_count": int — the observations left out of it
  "decided": bool — whether the test was read (not without a level, nor after a cancellation)
  "converged": bool — whether the final round met its convergence test; the decision is read either way
  "to_finite": int — free points stored as positions although handed in as directions
  "to_direction": int — free points stored as directions although handed in as positions
  "unscored": int — free points the final round kept fewer than two usable observations of; each keeps
      the representation it came in with (or the one its re-estimation gave it))doc";
// The observation columns of the registration functions, as Parameters entries and their refusals.
inline constexpr std::string_view kObservationColumns =
    R"doc(cluster_indexes: uint32 (n_obs,), the cluster id of each observation, nondecreasing; image_indexes:
uint32 (n_obs,), its image id; positions_xy: float64 (n_obs, 2), its keypoint position in full-resolution
pixels; camera: the CameraIntrinsics every image shares)doc";
// One sentence covers several arrays, with <k> standing for the column count that the named array
// needs, 2 for positions_xy for instance. Nondecreasing allows repeats and gaps: ids 0, 0, 1, 3
// pass and 0, 2, 1 is refused. The raw string needs its doc delimiter here, because the quoted
// message ends in a closing parenthesis followed by a quote, which would end an undelimited raw
// literal in the middle of the text.
inline constexpr std::string_view kObservationRaises =
    R"doc(ValueError "cluster_indexes, image_indexes, and positions_xy must share n_obs", "cluster_indexes must be
nondecreasing" or "<name> must have shape (n, <k>), got (n, <c>)" for positions_xy or a point or pose array
of another column count)doc";
// The screens of verify_poses and repair_poses: their options and the five columns they report.
inline constexpr std::string_view kVerifyArrays =
    R"doc(points: float64 (n_clusters, 3), the world point of each cluster id, NaN rows invalid;
quaternions_wxyz: float64 (n_posed, 4), the registered world-to-camera rotations; translations: float64
(n_posed, 3), their translations; posed_indexes: uint32 (n_posed,), their image ids; pair_i: uint32
(n_pairs,), the first image of each covisible pair; pair_j: uint32 (n_pairs,), its second image;
pair_count: uint32 (n_pairs,), the clusters the pair shares; pair_mean_magnitude: float64 (n_pairs,), its
mean keypoint displacement in pixels)doc";
// The thresholds differ in what happens at equality, and the wording keeps that apart. With the
// defaults, a camera with exactly 8 observations of valid points is not flagged for too few, and
// an inlier fraction of exactly 0.30 is not flagged either, since both tests ask for a lower
// value. Screen B does flag a median discrepancy of exactly 3.0 degrees, since its test is at or
// above. Changing "fewer", "lower" or "at or above" changes the documented result for these cases.
inline constexpr std::string_view kVerifyOptions =
    R"doc(resect_min_obs (default 8): screen A flags a camera with fewer observations of valid points;
resect_accept_gate (default 0.30): screen A flags a camera whose re-resection reaches a lower inlier
fraction; max_neighbors (default 4): screen B compares with up to this many lowest-displacement registered
neighbours; min_shared (default 50): clusters a neighbour must share, 0 to 2^32 - 1;
min_pair_correspondences (default 30): correspondences a pair needs for a homography; min_h_inliers
(default 20): homography inliers a measurement needs; min_rotation_measurements (default 2): fewer usable
measurements make screen B abstain; rotation_threshold_deg (default 3.0): screen B flags a median rotation
discrepancy at or above this; seed (default 0): the sampling seed, 0 to 2^64 - 1, the same inputs and seed
giving identical output)doc";
// Rows run parallel to posed_indexes and are not addressed by image id: with posed_indexes 4, 7, 9
// the row for image 7 is row 1. A NaN score means that screen B abstained, which is neither a pass
// nor a flag. NaN compares false with every threshold, so code that applies its own cut to the
// scores has to handle the abstentions separately.
inline constexpr std::string_view kVerifyKeys =
    R"doc(  "resect_flags": bool, (n_posed,) — screen A flagged the camera
  "resect_inlier_fractions": float64, (n_posed,) — screen A's inlier fraction over all the camera's
      observations
  "rotation_flags": bool, (n_posed,) — screen B flagged the camera
  "rotation_scores_deg": float64, (n_posed,) — screen B's median rotation discrepancy in degrees; NaN where
      it abstained
  "flagged": bool, (n_posed,) — the union of both screens)doc";
// The limit on image ids is 2^24, so 16777215 is the largest one accepted. Pairs are unordered:
// (3, 5) and (5, 3) count as the same pair, and giving both is refused as a repeat, just as (3, 3)
// is refused as diagonal. A cluster index has to be below the number of points, because points
// holds one row per cluster id; a cluster without a usable point therefore still needs its row,
// filled with NaN.
inline constexpr std::string_view kVerifyRaises =
    R"doc(ValueError "cluster index <c> out of range for <n> points", "quaternions_wxyz, translations, and
posed_indexes must share n_posed", "image ids must be below 16777216; got <id>", "pair arrays must share one
length: ...", "member image index <id> is out of range for <n> images" or "pair (<i>, <j>) is diagonal or
repeated — pairs must be distinct unordered image pairs")doc";
// The translation-averaging graph and census, shared by average_translations and direction_reading.
inline constexpr std::string_view kTranslationGraph =
    R"doc(edges: int64 (n_edge, 2), the frame indexes i then j of each edge, distinct and below n_frames;
directions: float64 (n_edge, 3), the unit direction from c_i to c_j (a norm off 1 by more than 1e-9 is
refused); weights: float64 (n_edge,), the direction weights)doc";
// The norm check is far tighter than single precision. The direction (0.6, 0.8, 0.001) has a norm
// of about 1.0000005, which is off by 5e-7 and so beyond the 1e-9 allowed. Directions that were
// once stored as float32 can be off by several 1e-8 and need normalising again in float64 before
// they are passed. The frame bound is inclusive: 2048 frames are accepted and 2049 are refused.
inline constexpr std::string_view kTranslationGraphRaises =
    R"doc(ValueError "edges must have shape (n_edge, 2)", "edge index <v> at row <r> is outside n_frames = <n>",
"edge row <r> joins frame <a> to itself", "directions must have shape (n_edge, 3)", "directions must have
one row per edge", "direction row <r> has norm <x>, which is not unit", "<name> must have one entry per
edge" or "n_frames (<n>) exceeds the dense translation-averaging bound (2048); ...")doc";
// The three ratios carry no scale, so they can be compared between graphs of different total
// weight. With eigenvalues 0.001 and 2 as the two smallest and 4 as the largest, lam1_rel is
// 0.00025, lam2_rel is 0.5 and gap is 0.0005, which is also lam1_rel over lam2_rel. Each ratio
// becomes NaN when its divisor is not above 0, so a comparison with a threshold is then false
// whichever way it is written, and needs an explicit NaN test.
inline constexpr std::string_view kCensusKeys =
    R"doc(  "lam_max": float — the largest eigenvalue of the averaging form
  "lam1_rel": float — its smallest eigenvalue over lam_max; NaN when lam_max is not above 0
  "lam2_rel": float — its second smallest eigenvalue over lam_max; NaN likewise
  "gap": float — the smallest eigenvalue over the second smallest; NaN when that is not above 0
  "n_null": int — eigenvalues within the numerical tolerance of zero
  "n_loose": int — frames with more than half their weight in that null space
  "n_free": int — above 0: a colinear path whose spacing the directions leave undetermined
  "read_off_null": bool — the answer was read off the null space (False: from the range solution)
  "n_lengths": int — edges that state a length
  "solved": bool — False when no solve was posed or the graph states no baseline)doc";
// The two-view RANSAC estimators' correspondences and options, less min_inliers whose default differs.
inline constexpr std::string_view kTwoViewPoints =
    R"doc(points1: float64 (N, 2), pixel positions (x, y) in image 1; points2: float64 (N, 2), the corresponding
positions in image 2, row i of both one correspondence)doc";
// The stated ranges are those of an unsigned 32-bit and an unsigned 64-bit integer, so -1 is no
// way to ask for unlimited trials or a random seed. max_iterations is only a cap: the stopping
// rule driven by confidence may end the search earlier. The entries are separated by semicolons
// with none at the end, so a callable that appends min_inliers supplies the separator itself.
inline constexpr std::string_view kTwoViewOptions =
    R"doc(confidence (default 0.999): confidence of the adaptive stopping rule; max_iterations (default 10000): cap
on trials, 0 to 2^32 - 1; seed (default 0): the sampler's seed, 0 to 2^64 - 1, the same inputs and seed
giving identical output)doc";
// The N in the message is printed as a letter and only <c> is filled in: an array of shape (5, 3)
// for points1 gives "points1 must have shape (N, 2), got (N, 3)". The two counts of the mismatch
// message are the row counts, so 5 rows against 4 read "correspondence count mismatch: 5 vs 4".
inline constexpr std::string_view kTwoViewRaises =
    R"doc(ValueError "points1 must have shape (N, 2), got (N, <c>)" (or points2) or "correspondence count
mismatch: <n> vs <m>")doc";
// Because each ray is normalised on reading, its length has no influence: (0, 0, −2) and (0, 0,
// −1) are the same ray. The sign is kept, however, so (0, 0, 2) points the opposite way. This
// differs from dirs in the ray tracks below, which the caller has to hand in as unit vectors.
inline constexpr std::string_view kRayPairs =
    R"doc(rays1: float64 (N, 3), ray directions in camera 1, each normalised on reading; rays2: float64 (N, 3), the
corresponding directions in camera 2, row i of both one correspondence)doc";
// A zero ray has no direction and normalising it would divide by zero, while a NaN or infinite
// component would spread into everything computed from it, so both are refused instead of being
// dropped. Dropping a row would also shift the pairing, since row i of rays1 belongs to row i of
// rays2.
inline constexpr std::string_view kRayPairsRaises =
    R"doc(ValueError "rays1 must have shape (N, 3), got (N, <c>)" (or rays2), "rays1 holds a zero or non-finite
ray" (or rays2) or "correspondence count mismatch: <n> vs <m>")doc";
// The focal vote and intrinsics estimate: their observation sources and the tables of the vote.
inline constexpr std::string_view kVoteSource =
    R"doc(cluster_starts: a MatchesFile (a selection included), which states its own members and image size, or
uint32 (n_clusters + 1,) offsets into the member arrays, opening at 0, nondecreasing and closing at
n_members; member_images (default None): uint32 (n_members,), the image id of each member (array form
only); member_positions (default None): float32 or float64 (n_members, 2), its keypoint position (x, y) in
full-resolution pixels, float64 rounded to float32 (array form only); width (default None): the shared
image width in pixels, 0 to 2^32 - 1 (array form only); height (default None): its height (array form
only); seed (default 0): the seed of the robust estimators and column scans, 0 to 2^64 - 1, the same inputs
and seed giving identical output; epipolar_min_disp_frac (default 0.02): the fraction of the image diagonal
an epipolar pair's mean feature displacement must reach)doc";
// The first argument selects the form, and mixing the two forms is an error in both directions: a
// MatchesFile refuses the observation arrays, and the array form insists on all of them. The
// offsets have one more entry than there are clusters. With 5 members, 0, 2, 5 describes a cluster
// of 2 and one of 3, while 0, 2, 4 is refused with "cluster_starts must close at the member count
// (5), not 4", since the last member would belong to no cluster.
inline constexpr std::string_view kVoteSourceRaises =
    R"doc(ValueError "the MatchesFile form takes no observation arrays: the file states its own members and image
size", "the array form takes cluster_starts, member_images, member_positions, width and height",
"member_positions must have shape (n_members, 2)", "member_images and member_positions must share
n_members", "cluster_starts must have at least one entry and open at 0", "cluster_starts must be
nondecreasing", "cluster_starts must close at the member count (<n>), not <last>", "unknown camera-model
column <name> (expected "pinhole" or "equidistant")", or for a MatchesFile that cannot feed the vote (no
clusters section, no member positions, no images, no image dimensions, images of more than one
resolution); TypeError "the first argument must be a MatchesFile or a (n_clusters + 1,) uint32
cluster_starts array" or "member_positions must be a (n_members, 2) float32 or float64 array")doc";
// Both kinds of scan share one record, so a key that belongs to the other kind is present and None
// instead of missing. sharpness compares the minimum with the typical level of the curve, so a
// smaller value means a more distinct dip: a cost of 0.02 over a median of 0.1 gives 0.2.
// dir_disagreement measures a ratio of focals: scans at 1000 and 1100 px give ln 1.1, about 0.095.
// model_informative includes certification, so it cannot be true for an uncertified vote.
inline constexpr std::string_view kScanVoteKeys =
    R"doc(  "cell": str — "Epipolar" or "Rotation", the scan that made the vote
  "image_a": int — the pair's first image id
  "image_b": int — its second image id
  "focal_px": float — the vote's focal in pixels
  "cost": float — the cost at the minimum (epipolar: singular-value gap; rotation: RMS angular residual)
  "sharpness": float — that cost over the median finite cost of the curve
  "dir_disagreement": float — epipolar: |ln f_b - ln f_a| of the two one-sided scans; None otherwise
  "rotation_dominated": bool — epipolar: the pair's rotation support dominates; always False for rotation
  "rotation_ratio": float — epipolar: rotation support over the epipolar inlier maximum; None otherwise
  "coverage_p90": float — 0.9-quantile of the inliers' radii over the coverage scale
  "n_inliers": int — inliers behind the vote
  "in_fov_band": bool — the image edge lies 50° to 110° off the axis at this focal
  "at_grid_edge": bool — the minimum lies at an end of the focal grid
  "angular_focal_px": float — rotation: the minimum of the angular-residual curve; None otherwise
  "certified": bool — the vote passed its family's certification
  "model_informative": bool — certified with coverage_p90 at least 0.5)doc";
// Focals are compared by their logarithms, so an error by a factor counts the same upwards and
// downwards. Votes of 800, 1000 and 1250 px have a log-median of 1000. Family focals of 1000 and
// 2000 px disagree by ln 2, about 0.693, whichever family gave the larger one. A pool_spread of
// 0.1 means that the upper quartile is about 1.105 times the lower. Several keys turn None on
// their own, so each needs its own test before it is used in arithmetic.
inline constexpr std::string_view kVoteConsensusKeys =
    R"doc(  "focal_px": float — the consensus focal in pixels; None without a consensus
  "family": str — "Epipolar" or "Rotation", the family it rests on; None without a consensus
  "epipolar_focal_px": float — the log-median of the epipolar votes; None without any
  "rotation_focal_px": float — the log-median of the rotation votes; None without any
  "n_epipolar": int — epipolar votes
  "n_rotation": int — rotation votes
  "n_pool": int — votes in the consensus pool
  "pool_spread": float — interquartile range of the pool's log focals
  "family_disagreement": float — |ln epipolar - ln rotation focal|; None unless both exist)doc";
// These are the spreads within each family, whereas pool_spread in the consensus table is taken
// over the votes in the consensus pool. Quartiles at 900 and 1100 px give ln(1100 / 900), about
// 0.20. Since the logarithm turns a scale into an offset, resizing the images changes every focal
// by the same factor and leaves the spread as it is.
inline constexpr std::string_view kVoteSpreadKeys =
    R"doc(  "epipolar_spread": float — interquartile range of the epipolar log focals
  "rotation_spread": float — interquartile range of the rotation log focals)doc";
// This is for callables that deal with pixels alone and need no camera frame. Array indexes and
// pixel positions differ by half a pixel: the sample in column 10 and row 20 has its centre at
// (10.5, 20.5), and an image 640 pixels wide spans x from 0 to 640. Leaving out the half moves
// every position up and to the left. The space before the first closing quote is needed, as the
// two literals are joined directly.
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

// An unknown key is refused and not ignored, so a misspelt setting cannot silently leave the
// default in force. The descriptor geometry is fixed because a 4 by 4 grid of cells with 8
// orientation bins each gives 4 x 4 x 8 = 128 values, the descriptor width that the .sift arrays
// and the descriptor corpus state. Note the split for image: a wrong shape is a ValueError,
// another dtype a TypeError.
inline constexpr std::string_view kSiftParamsRaises =
    R"doc(ValueError "unknown params key '<key>'", "params['<key>'] has the wrong type", or for a value out of
range (a count below 1, a sigma, magnification or clamp that is not positive and finite, a descriptor
geometry other than 4 and 8, a gray_formula that does not parse); ValueError "image must be (H, W, 3)
uint8 RGB or (H, W) uint8 grayscale, got shape [...]"; TypeError if image is not a uint8 array or params
not a dict)doc";

// Size and orientation are not stored separately and have to be read off the matrix by columns,
// not by rows. For [[3, 0], [4, 5]] the first column is (3, 4) with norm 5 and the second is (0,
// 5) with norm 5, so the size is 5 and the orientation points along (3, 4). Reading the matrix in
// column-major order would give (3, 0) instead, a different orientation.
inline constexpr std::string_view kSiftKeypoints =
    R"doc(keypoints are full-resolution pixel centres (the centre of the top-left pixel at (0.5, 0.5)) with a
row-major 2 x 2 affine shape [[a11, a12], [a21, a22]] whose column norms average to the keypoint's size and
whose first column (a11, a21) points along its orientation)doc";

// The arguments shared by the optical-flow entry points.
inline constexpr std::string_view kFlowImages =
    R"doc(img_a: uint8 (H, W) grey image, any layout; img_b: uint8 (H, W) grey image of the same shape)doc";
// use_gpu has three states, and None is not the same as False. None falls back to the CPU when
// there is no GPU, whereas True turns that situation into the RuntimeError listed with the
// refusals, so a caller who depends on the GPU learns that it is missing. For preset, None and
// "default" mean the same.
inline constexpr std::string_view kFlowOptions =
    R"doc(preset (default None): "fast", "default" or "high_quality", None for "default"; use_gpu (default None):
None computes on a GPU when there is one, True requires it, False stays on the CPU)doc";
// The array is indexed row first, but each entry holds the horizontal component first. If the
// entry at row 20, column 10 is (3, −2), the pixel centred at (10.5, 20.5) in img_a is found at
// (13.5, 18.5) in img_b, three pixels to the right and two up. The displacement belongs to the
// pixel grid of img_a, so warping img_b back onto img_a samples img_b at those target positions.
inline constexpr std::string_view kFlowConvention =
    R"doc(flow row y, column x holds the displacement (u to the right, v down) of the pixel of img_a whose centre
is (x + 0.5, y + 0.5), towards img_b)doc";
// The exception type tells the kind of mistake: two good images of different size give a
// ValueError, while a colour image, which has three dimensions, gives a TypeError. The integer 1
// is no bool and is refused for use_gpu as well. The preset names within the quoted message stand
// in single quotes, which keeps them apart from the double quotes that this text puts around whole
// messages.
inline constexpr std::string_view kFlowRaises =
    R"doc(ValueError "img_a and img_b must have the same shape"; ValueError "Unknown preset '<name>'. Use 'fast',
'default', or 'high_quality'."; RuntimeError "use_gpu=True but no GPU is available"; TypeError for an
image that is not a 2-D uint8 array, a preset that is not a str or a use_gpu that is not a bool)doc";

// The reprojection-noise measurement of a reconstruction, as key lines at the outermost level: C cameras.
inline constexpr std::string_view kReprojectionNoiseKeys =
    R"doc(  "sigma_px": float — the RMS per-axis residual in pixels over the counted observations, None when none
      counts
  "observation_count": int — observations counted
  "outlier_count": int — observations left out as outliers
  "per_camera_sigma_px": float64, (C,) — the same per camera, NaN for a camera without counted observations
  "per_camera_observation_count": int64, (C,) — counted observations per camera)doc";

// The point-and-bearing fit of M tracks, as key lines at the outermost level.
inline constexpr std::string_view kPointFitKeys =
    R"doc(  "fitted": bool, (M,) — whether the track was fitted
  "bearing": float64, (M, 3) — the fitted unit bearing
  "bearing_cost": float64, (M,) — cost of the bearing model
  "anchor": float64, (M, 3) — anchor of the point model
  "direction": float64, (M, 3) — unit direction of the point model from the anchor
  "inverse_depth": float64, (M,) — inverse depth along that direction
  "point": float64, (M, 3) — anchor + direction / inverse_depth, NaN when the inverse depth is not positive
  "point_cost": float64, (M,) — cost of the point model
  "depth_likelihood_ratio": float64, (M,) — bearing_cost minus point_cost, floored at 0
  "in_front_of_all_cameras": bool, (M,) — the fitted point lies in front of every camera
  "num_views": int64, (M,) — usable rays of the track)doc";

// Tracks of world rays in the analysis functions, as Parameters entries and their refusals.
inline constexpr std::string_view kRayTracks =
    R"doc(dirs: float64 (T, 3), the unit world direction of each ray; centers: float64 (T, 3), the camera centre
each ray starts from; offsets: int64 (M + 1,), track t owning rays offsets[t] up to offsets[t + 1] (the
first need not be 0 nor the last T))doc";
// The offsets are signed 64-bit integers, so unlike the uint32 offsets used elsewhere they can be
// negative and need a check of their own. With 12 rays, the offsets 2, 5, 5, 9 are accepted: track
// 0 owns rays 2 to 4, track 1 is empty, track 2 owns rays 5 to 8, and the remaining rays belong to
// no track. A last offset of 12 is still within bounds, since it is an exclusive end, and 13 is
// refused.
inline constexpr std::string_view kRayTracksRaises =
    R"doc(ValueError "dirs and centers must have the same length", "<name> must have shape (N, 3), got (N, <w>)",
"offsets must be non-negative, got ...", "offsets must be non-decreasing, got ..." or "offsets[-1] = <o>
exceeds the number of rays <T>"; TypeError for an array of another dtype or number of dimensions)doc";
// Rows follow dirs and centers, one for each of the T rays, including rays that no track owns; the
// weights are not packed per track. Each 2 x 3 matrix takes a vector of three components to two
// numbers, so the axis order matters: the second axis has length 2 and the last one length 3.
inline constexpr std::string_view kRayWeights =
    R"doc(weights: float64 (T, 2, 3), one 2 x 3 pixel-noise weight per ray, as observed_rays gives them)doc";
// T here is the ray count given by dirs, so for 12 rays the one accepted shape is (12, 2, 3). An
// array of transposed weights, (12, 3, 2), holds just as many numbers but is refused, since
// reading it as it lies would mix up the components without any visible sign.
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
// The split between the exceptions follows the stage at which an argument fails: its type or dtype
// first, then the range of the integer, then the agreement between arrays. A negative window_size
// therefore gives an OverflowError where a caller might expect a ValueError. Code that wants to
// catch every bad argument has to list all three types, because OverflowError derives from
// ArithmeticError and not from ValueError.
inline constexpr std::string_view kMatcherArrayRaises =
    R"doc(TypeError naming the argument for an array of another dtype or number of dimensions, or a number
that does not convert; OverflowError for a negative window_size; ValueError for arrays whose shapes
disagree (a column count, a row count unlike the keypoints', descriptors of another length))doc";
// The descriptor corpus and its offsets, as the cluster functions take them.
inline constexpr std::string_view kDescriptorCorpus =
    R"doc(descriptors: (N, 128) uint8, every image's descriptors concatenated image by image; image_starts:
(n_images + 1,) uint32 offsets into the corpus, image i owning rows image_starts[i] up to
image_starts[i + 1])doc";
// member_features counts within the image, not within the concatenated corpus, so the image's
// start has to be added to reach a descriptor. With image_starts 0, 100, 250, a member with image
// 1 and feature 7 is corpus row 107. The offsets are half-open: cluster_starts 0, 3, 5 gives
// cluster 0 the members 0 to 2 and cluster 1 the members 3 and 4, and the length of cluster_starts
// is one more than the number of clusters.
inline constexpr std::string_view kClusterBackbone =
    R"doc(tuple (cluster_starts, member_images, member_features) of 1-D uint32 arrays: cluster c owns members
cluster_starts[c] up to cluster_starts[c + 1], each member an image and a feature row within that image)doc";
// The corpus has to be strictly larger than d: with d = 10, ten descriptors are refused and eleven
// are accepted. An empty corpus has its own message, which is clearer than a complaint about d.
// For image_starts, equal neighbours are allowed and describe an image without descriptors: 0,
// 100, 100, 250 fits a corpus of 250 with nothing in image 1. An int64 array, the usual NumPy
// default for integers, is refused and has to be converted to uint32.
inline constexpr std::string_view kClusteringRaises =
    R"doc(ValueError "d (background rank) must be at least 1", "descriptor corpus is empty", "corpus has <N>
descriptors; need more than d (<d>) for the floor" or "image_starts must be non-decreasing, start at 0, and end
at N (<N>)"; TypeError "image_starts must be a 1-D uint32 array, got <dtype>", or for an option of the wrong
type)doc";

// The rigs and frames of a reconstruction or COLMAP model, as key lines at the outermost level (nest them
// with `indented`).
inline constexpr std::string_view kRigFrameKeys =
    R"doc(  "rigs_metadata": dict — "rig_count", "sensor_count" and "rigs", one dict per rig ("name",
      "sensor_count", "sensor_offset", "ref_sensor_name", "sensor_names")
  "sensor_camera_indexes": uint32, (S,) — each sensor's camera
  "sensor_quaternions_wxyz": float64, (S, 4) — each sensor's sensor-from-rig rotation
  "sensor_translations_xyz": float64, (S, 3) — each sensor's sensor-from-rig translation
  "frames_metadata": dict — "frame_count", F
  "rig_indexes": uint32, (F,) — each frame's rig
  "image_sensor_indexes": uint32, (N,) — each image's sensor
  "image_frame_indexes": uint32, (N,) — each image's frame)doc";

// The depth statistics of a reconstruction, as key lines at the outermost level: B buckets.
inline constexpr std::string_view kDepthStatisticsKeys =
    R"doc(  "num_histogram_buckets": int — B
  "images": list of dict — per image "histogram_min_z", "histogram_max_z" and "observed" ("count",
      "infinity_count", "min_z", "max_z", "median_z", "mean_z"; None for a non-finite depth))doc";

// The reconstruction dictionary of read_zuvo and write_zuvo in two parts, the depth statistics' and the rigs'
// key tables nested between and after them: N images, P points, M observations, C cameras, B
// depth-histogram buckets. Every key is present; an absent column is None.
inline constexpr std::string_view kZuvoDictKeys =
    R"doc(  "workspace_dir": str — the workspace the reader found for the file, None without one
  "metadata": dict — the top-level metadata record as JSON (version, operation, tool, tool_version,
      tool_options, workspace, timestamp, image_count, point_count, infinity_point_count,
      observation_count, camera_count, rig_count, sensor_count, frame_count, world_space_unit,
      feature_source, lineage); empty ones are left out
  "content_hash": dict — section digests and "content_xxh128", 32 hexadecimal digits each
  "cameras": list of CameraIntrinsics — C cameras
  "depth_statistics": dict with keys, in order:
)doc";
// This continues the table after the nested depth statistics, and its last line again opens a
// nested dictionary. It therefore ends in a newline, so that the rig table can follow directly,
// moved in by two spaces to read as its contents. The observation columns share their rows, and
// the counts divide them by point: point_indexes 0, 0, 1, 1, 1 goes with observation_counts 2, 3,
// which add up to M = 5. A point with w = 0 is a direction and must not be divided by w.
inline constexpr std::string_view kZuvoDictKeysTail =
    R"doc(  "image_names": list of str — N names
  "feature_tool_hashes": list of bytes — 16 bytes per image, None when not carried
  "sift_content_hashes": list of bytes — 16 bytes per image, None when not carried
  "image_file_hashes": list of bytes — 16 bytes per image, None when not carried
  "camera_indexes": uint32, (N,) — each image's camera
  "quaternions_wxyz": float64, (N, 4) — each image's world-to-camera rotation
  "translations_xyz": float64, (N, 3) — each image's world-to-camera translation
  "positions_xyzw": float64, (P, 4) — homogeneous points, w = 0 for a point at infinity
  "colors_rgb": uint8, (P, 3) — point colours
  "reprojection_errors": float32, (P,) — each point's error in pixels
  "normals_xyz": float32, (P, 3) — point normals, None without
  "normal_confidence": uint8, (P,) — a rating of each normal, None without
  "point_constraints": uint8, (P,) — constraint code, named by POINT_CONSTRAINT_NAMES, None without
  "constraint_distances": float64, (P,) — None with point_constraints
  "constraint_reference_images": uint32, (P,) — an image per point, None with point_constraints
  "patch_u_halfvec_xyz": float32, (P, 3) — first half-axis of each patch frame, None without
  "patch_v_halfvec_xyz": float32, (P, 3) — second half-axis, None with the first
  "patch_bitmaps_y_x_rgba": uint8, (P, R, R, 4) — one RGBA bitmap per point, None without
  "image_indexes": uint32, (M,) — each observation's image
  "feature_indexes": uint32, (M,) — each observation's row in its image's .sift file, None without
  "keypoints_xy": float32, (M, 2) — each observation's pixel, None without
  "observation_confidence": uint8, (M,) — None without
  "point_indexes": uint32, (M,) — each observation's point; a point's observations are contiguous
  "observation_counts": uint32, (P,) — observations per point
  "observed_depth_histogram_counts": uint32, (N, B) — per-image histogram of observed depths
  "thumbnails_y_x_rgb": uint8, (N, T, T, 3) — one RGB thumbnail per image, None without
  "rig_frame_data": dict with keys, in order:
)doc";
// The letters are explained here once for the outer table and for the nested rig table, which uses
// S and F. Since every key is present, testing with "in" says nothing about whether a column
// exists; the value has to be compared with None. That goes for rig_frame_data too, which has to
// be tested before any of its own keys is read. The lines start at the margin, so doc treats them
// as prose and wraps them.
inline constexpr std::string_view kZuvoDictNote =
    R"doc(N images, P points, M observations, C cameras, B histogram buckets, S rig sensors, F frames. Every key is
present and a column the file lacks is None; rig_frame_data is None for a file without rigs and frames.)doc";

// The top-level metadata record of a .zuvo file as JSON, as key lines at the outermost level.
inline constexpr std::string_view kZuvoMetadataKeys =
    R"doc(  "version": int — the format version, 11 for a file written now
  "operation": str — the operation that wrote the file
  "tool": str — the program that wrote it
  "tool_version": str — its version
  "tool_options": dict — its options, as JSON
  "workspace": dict — "absolute_path", "relative_path" and "contents" (the workspace's feature tool,
      type, options and feature directory)
  "timestamp": str — the time of the last write, RFC 3339 local time, only when recorded
  "image_count": int — N
  "point_count": int — P
  "infinity_point_count": int — points with w = 0
  "observation_count": int — M
  "camera_count": int — C
  "rig_count": int — only when the file has rigs
  "sensor_count": int — only when the file has rigs
  "frame_count": int — only when the file has rigs
  "world_space_unit": str — the unit of world lengths, only when set
  "feature_source": str — "sift_files" (observations name .sift rows) or "embedded_patches"
  "lineage": list of dict — the ancestors this file was derived from ("hash", "kind", "map"), only when
      there are any)doc";

// How read_zuvo hands back a file of an old version.
inline constexpr std::string_view kZuvoStoredConvention =
    R"doc(nothing is converted: a file of format version 4 or older comes back with its stored poses and points
in COLMAP's convention (cameras looking along +Z) and its stored metadata version)doc";

// A missing file and a damaged one share the exception type, so only the sentence tells them
// apart; a caller who wants to create a file that does not exist yet should test for it beforehand
// instead of taking every OSError for absence. The quoted sentences are examples, as "such as"
// says, and not a complete list.
inline constexpr std::string_view kZuvoReadRaises =
    R"doc(OSError with the reader's sentence for a missing, unreadable or malformed file (such as "Failed to open
file ...", "ZIP error: ...", an unsupported version or a count that disagrees with the metadata); TypeError
for a path that is neither a str nor path-like)doc";

// The refusals of the reconstruction dictionary on the way in, before anything is written.
inline constexpr std::string_view kZuvoConvertRaises =
    R"doc(KeyError naming a missing required key; TypeError "cameras must be a list", "cameras list must contain
CameraIntrinsics objects", "Can't extract `str` to `Vec`" (image_names given as one str), "rig_frame_data
must be a dict" or "'<key>' must be a 1D uint32 array, got ndarray with dtype int64" and the like for an
array of another dtype or number of dimensions; ValueError with the decoder's message for a metadata,
depth-statistics or rig record that does not decode, "Element at index <i> has length <n>, expected 16" for
a digest, "'<key>' must have shape (P, 3), got shape [...]" for a patch half-axis or
"'patch_bitmaps_y_x_rgba' must have shape (P, R, R, 4), got shape [...]")doc";

// The matches dictionary of read_matches, write_matches and read_colmap_db_matches: N images, K pairs,
// T matches, C clusters, M members, I inliers.
inline constexpr std::string_view kMatchesDictKeys =
    R"doc(  "metadata": dict — the metadata record as JSON (version, matching_method, matching_tool,
      matching_tool_version, matching_options, workspace, timestamp, image_count, the section counts,
      has_two_view_geometries, has_clusters, has_cluster_patches)
  "content_hash": dict — section digests and "content_xxh128", 32 hexadecimal digits each
  "image_names": list of str — N names
  "feature_tool_hashes": list of bytes — 16 bytes per image
  "sift_content_hashes": list of bytes — 16 bytes per image
  "feature_counts": uint32, (N,) — features per image
  "image_dims": uint32, (N, 2) — width and height, only when the file stores them
  "image_index_pairs": uint32, (K, 2) — only with the pairwise backbone
  "match_counts": uint32, (K,) — matches per pair, only with the pairwise backbone
  "match_feature_indexes": uint32, (T, 2) — feature rows, grouped by pair, only with the pairwise backbone
  "match_descriptor_distances": float32, (T,) — only with the pairwise backbone
  "has_clusters": bool — whether the clusters section follows
  "cluster_starts": uint32, (C + 1,) — member offsets of each cluster, only when has_clusters
  "member_images": uint32, (M,) — only when has_clusters
  "member_features": uint32, (M,) — only when has_clusters
  "member_positions": float32, (M, 2) — member pixels, only when has_clusters and stored
  "member_affine_shapes": float32, (M, 2, 2) — only when has_clusters and stored
  "matcher_options": dict — the clustering options as JSON, only when has_clusters
  "has_cluster_patches": bool — whether the cluster-patches section follows
  "reference_members": uint32, (C,) — only when has_cluster_patches
  "member_status": uint8, (M,) — member status codes, only when has_cluster_patches
  "member_zncc": float32, (M,) — only when has_cluster_patches
  "member_shift_px": float32, (M,) — only when has_cluster_patches
  "member_consistency_residual": float32, (M,) — only when has_cluster_patches
  "refine_options": dict — the refinement options as JSON, only when has_cluster_patches
  "has_two_view_geometries": bool — whether the two-view geometries follow
  "tvg_metadata": dict — "image_pair_count", "inlier_count", "verification_tool",
      "verification_options", only when has_two_view_geometries
  "config_types": list of str — configuration names, only when has_two_view_geometries
  "config_indexes": uint8, (K,) — each pair's index into config_types, only when has_two_view_geometries
  "inlier_counts": uint32, (K,) — only when has_two_view_geometries
  "inlier_feature_indexes": uint32, (I, 2) — only when has_two_view_geometries
  "f_matrices": float64, (K, 3, 3) — only when has_two_view_geometries
  "e_matrices": float64, (K, 3, 3) — only when has_two_view_geometries
  "h_matrices": float64, (K, 3, 3) — only when has_two_view_geometries
  "quaternions_wxyz": float64, (K, 4) — each pair's relative rotation, only when has_two_view_geometries
  "translations_xyz": float64, (K, 3) — its relative translation, only when has_two_view_geometries)doc";

// The rule is the opposite of the .zuvo dictionary: indexing cluster_starts in a file without
// clusters raises a KeyError instead of giving None. The flags has_clusters, has_cluster_patches
// and has_two_view_geometries are present in every case and are the right thing to test first.
// Positions and affine shapes need a further test of their own, because a clusters section may
// come without them.
inline constexpr std::string_view kMatchesDictNote =
    R"doc(N images, K pairs, T matches, C clusters, M members, I inliers. A key whose condition does not hold is
missing, not None; the has_ flags say which sections the file holds.)doc";

// The top-level metadata record of a .matches file as JSON, as key lines at the outermost level.
inline constexpr std::string_view kMatchesMetadataKeys =
    R"doc(  "version": int — the format version, 6 for a file written now
  "matching_method": str — the matching method
  "matching_tool": str — the program that matched
  "matching_tool_version": str — its version
  "matching_options": dict — its options, keys sorted; a cluster selection adds "cluster_selection"
  "workspace": dict — "absolute_path", "relative_path" and "contents" (the workspace's feature tool,
      type, options and feature directory)
  "timestamp": str — the time of writing
  "image_count": int — N
  "image_pair_count": int — K, only with the pairwise backbone
  "match_count": int — T, only with the pairwise backbone
  "cluster_count": int — C, only with clusters
  "cluster_member_count": int — M, only with clusters
  "has_two_view_geometries": bool — whether the file holds two-view geometries
  "has_clusters": bool — whether it holds the cluster backbone
  "has_cluster_patches": bool — whether it holds the cluster-patches section)doc";

// Poses from files before version 2 arrive already converted, so a caller must not convert them a
// second time. This differs from the .zuvo reader, which hands back the stored convention of an
// old file. The direction of a relative pose is left open on purpose: whether it maps the first
// camera of the pair to the second or the other way round depends on the program that wrote the
// file, and has to be known before poses are chained.
inline constexpr std::string_view kMatchesConventions =
    R"doc(member pixels are full-resolution (x, y), x to the right and y down, with the centre of the top-left
pixel at (0.5, 0.5); the two-view relative poses are rotations (w, x, y, z) and translations between
canonical cameras looking along −Z (those of a file before version 2 are converted on reading), in the
direction their producer chose)doc";

// The sentences start with another prefix than those of the .zuvo and .sift readers, which is why
// each format has its own text. Python's open also takes an integer file descriptor; here an
// integer is neither a str nor path-like and gives the TypeError.
inline constexpr std::string_view kMatchesReadRaises =
    R"doc(OSError with the reader's sentence for a missing, unreadable or malformed file ("I/O error: ...", "ZIP
error: ...", "Invalid format: ..."); TypeError for a path that is neither a str nor path-like)doc";

// The refusals of MatchesFile's section accessors.
inline constexpr std::string_view kNoClustersRaises =
    R"doc(ValueError "no clusters/ section — this file stores the pairwise backbone")doc";
// This is separate from the refusal above because a file can hold clusters without patches, so an
// accessor may pass the first test and still fail this one. The accessors of the class raise,
// whereas the dictionary form of the same file simply lacks the keys.
inline constexpr std::string_view kNoPatchesRaises =
    R"doc(ValueError "no cluster_patches/ section in this file")doc";
// The message has two parts, a fixed opening and one of three reasons, so a test can match the
// opening alone. Every image is measured against the first one: if that is 4000x3000 and a later
// image b.jpg is 1920x1080, the reason reads "b.jpg is 1920x1080, not the 4000x3000 of the first
// image". The first of the two closing parentheses at the end belongs to the text; the second ends
// the raw string.
inline constexpr std::string_view kSharedDimsRaises =
    R"doc(ValueError "this file states no single image resolution: " followed by the reason ("this .matches
file names no images", "this .matches file stores no image dimensions" or "<name> is <w>x<h>, not the
<w0>x<h0> of the first image"))doc";
// These are the meanings of the values in member_status. Zero is the reference member and no
// failure, so testing a status for truth does not separate good members from bad ones: both 0 and
// 1 have to be accepted. The rejections are not a contiguous range either, as 6 was placed after
// two codes of another kind, so a test like "2 or 3" misses it. The numbers are stored in files,
// so a new status needs a new number.
inline constexpr std::string_view kMemberStatusCodes =
    R"doc(0 reference, 1 kept, 2 rejected_low_zncc, 3 rejected_shift, 4 duplicate_image, 5 not_evaluated,
6 rejected_unlocalizable)doc";

// A rig sensor's pose, as the conventions of the functions with rigs state it.
inline constexpr std::string_view kSensorPoses =
    R"doc(a sensor's pose is sensor-from-rig: a point p of the rig's frame lies at R·p + t in the sensor's camera
frame, a canonical camera frame looking along −Z, with quaternions in (w, x, y, z) order)doc";

// The .camrig rig dictionary: its two JSON records, then its columns (S sensors).
inline constexpr std::string_view kCamrigRecordKeys =
    R"doc(  "metadata": dict — "version" (2), "name", "sensor_count", "camera_count", "rig_type" and
      "rig_attributes"
  "content_hash": dict — "metadata_xxh128" and "content_xxh128", 32 hexadecimal digits each)doc";
// Some columns have other types than their namesakes in the .zuvo dictionary: cameras are plain
// dicts and not CameraIntrinsics objects, and camera_indexes is a list of int and not a uint32
// array. Sensors may share a camera, so the number of cameras can be lower than S: three sensors
// with camera_indexes 0, 0, 1 use two cameras. The other columns run parallel to the sensors.
inline constexpr std::string_view kCamrigColumnKeys =
    R"doc(  "cameras": list of dict — one per camera: "model" (str), "width" and "height" (int), "parameters"
      (dict from parameter name to float)
  "sensor_image_patterns": list of str — one image-path pattern per sensor, empty for a geometry-only rig
  "camera_indexes": list of int — S entries, each sensor's camera
  "quaternions_wxyz": float64, (S, 4) — each sensor's sensor-from-rig rotation
  "translations_xyz": float64, (S, 3) — each sensor's sensor-from-rig translation)doc";

// The grammar of the .camrig image-path patterns, as a paragraph.
inline constexpr std::string_view kCamrigPatternGrammar =
    R"doc(A pattern is a relative path of bytes with "/" as its only separator: at most one frame field ("%d" or
"%04d", one or more digits) stands for the frame number, "*" for any bytes within a segment, "**" for whole
segments and "%%" for "%".)doc";

// The COLMAP model dictionary of read_colmap_binary: N images, P points, M observations. The key table of
// rig_frame_data (kRigFrameKeys) follows it.
inline constexpr std::string_view kColmapModelKeys =
    R"doc(  "cameras": list of CameraIntrinsics — one per camera of cameras.bin, in file order
  "image_names": list of str — N names, ascending
  "camera_indexes": uint32, (N,) — each image's camera
  "quaternions_wxyz": float64, (N, 4) — each image's world-to-camera rotation, as images.bin stores it
  "translations_xyz": float64, (N, 3) — each image's world-to-camera translation
  "keypoints_per_image": list of float64 — N arrays (K, 3): x, y and the observed point's row as a float,
      -1.0 for a keypoint without a point
  "positions_xyz": float64, (P, 3) — point positions
  "colors_rgb": uint8, (P, 3) — point colours
  "reprojection_errors": float32, (P,) — each point's mean reprojection error in pixels
  "track_image_indexes": uint32, (M,) — each observation's image
  "track_feature_indexes": uint32, (M,) — each observation's keypoint row in its image
  "track_point3d_indexes": uint32, (M,) — each observation's point, non-decreasing
  "observation_counts": uint32, (P,) — observations per point
  "rig_frame_data": dict or None — only when the model has rigs.bin and frames.bin; None when every rig
      is trivial, else a dict with keys, in order:
)doc";

// Poses, points and sensor poses need different conversions, and they have to be converted
// together. The canonical convention turns the world as well as the camera axes, so converting the
// poses alone would leave the points in the old world frame and they would no longer project to
// their keypoints. Keypoints need no conversion, since pixels are counted the same way in both
// conventions.
inline constexpr std::string_view kColmapConventions =
    R"doc(poses and points cross unchanged in COLMAP's convention: world-to-camera (a camera point is R·X + t),
quaternions in (w, x, y, z) order, cameras looking along +Z, sensor poses sensor-from-rig between such
frames; to the canonical convention, whose world frame is rotated too, geometry.poses_colmap_to_canonical
converts the poses, geometry.world_rotate_w the points and geometry.relative_poses_conjugate_s the sensor
poses, and poses_canonical_to_colmap with world_rotate_w_inverse go back; keypoints are pixels (x, y) with the centre of the top-left pixel at (0.5, 0.5))doc";

// The point record dictionary of EditedReconstruction, as point writes it (n observations).
inline constexpr std::string_view kPointRecordKeys =
    R"doc(  "position": float64, (3,) — x, y, z
  "w": float — 1.0 for a finite point, 0.0 for a point at infinity
  "color": uint8, (3,) — red, green, blue
  "error": float — the reprojection error in pixels
  "normal": float32, (3,) — the normal
  "image_indexes": uint32, (n,) — each observation's image
  "feature_indexes": uint32, (n,) — each observation's .sift row, only when the observations carry them
  "keypoints_xy": float32, (n, 2) — each observation's pixel, only when the observations carry them
  "observation_confidence": uint8, (n,) — only when the observations carry it
  "patch_u_halfvec": float32, (3,) — first half-axis of the patch frame, only when the point has one
  "patch_v_halfvec": float32, (3,) — second half-axis, only when the point has one
  "patch_bitmap": uint8, (R, R, 4) — the RGBA patch bitmap, only when the point has one
  "normal_confidence": int — 0 to 255, only when the base carries normal confidences
  "constraint": tuple — (code, distance, reference image), only when the base carries constraints)doc";
// How the edits read a record, as the end of a Parameters entry.
inline constexpr std::string_view kPointRecordInput =
    R"doc("position" (3 numbers) and "image_indexes" (at least one image below image_count) required,
"w" (1.0), "color" ((0, 0, 0); 3 ints or 3 bytes), "error" (0.0) and "normal" ((0, 0, 0)) optional, and
exactly the optional columns that columns flags, a missing key and None alike meaning absent; other keys
are ignored)doc";
// The optional columns have to match the base exactly, in both directions: a record with a column
// that the base lacks is refused, and so is one without a column that the base carries, because
// either would leave the column with a gap or nowhere to go. Image indexes start at 0, so with 5
// images index 4 is the last one accepted. As a refused edit leaves the object unchanged, the
// caller can correct the record and try again.
inline constexpr std::string_view kPointRecordRaises =
    R"doc(ValueError "point record needs a '<key>'", "'<key>' must hold <k> values, and holds <n>", "'<key>'
holds <n> rows and 'image_indexes' holds <m>", "a point record carries no observations", "observation <i>
names image <j>, past the <n> images of the base", "the record carries '<column>' and the base does not",
"the base carries '<column>' and the record does not", "patch bitmap is (...), and the base's bitmaps are
(...)", "constraint <c> is not defined" or "constraint measures its distance from image <j>, which the base
does not hold"; TypeError or OverflowError for a value of the wrong type or range; the object is unchanged
then)doc";
// The columns flags of EditedReconstruction, as key lines at the outermost level.
inline constexpr std::string_view kRecordColumnKeys =
    R"doc(  "feature_indexes": bool — the observations name .sift rows (feature source "sift_files")
  "keypoints_xy": bool — the observations carry their pixels
  "observation_confidence": bool — a confidence byte per observation
  "patch_frames": bool — the patch half-vectors u and v per point
  "patch_bitmaps": bool — a patch bitmap per point
  "normal_confidence": bool — a normal-confidence byte per point
  "point_constraints": bool — the constraint code, distance and reference image per point)doc";

// The feature dictionary of the .sift functions, N features: its three JSON records, then its arrays.
inline constexpr std::string_view kSiftRecordKeys =
    R"doc(  "feature_tool_metadata": dict — "feature_tool", "feature_type", "feature_options"
  "metadata": dict — "version", "image_name", "image_file_xxh128", "image_file_size", "image_width",
      "image_height", "feature_count"
  "content_hash": dict — "metadata_xxh128", "feature_tool_xxh128", "content_xxh128", 32 hexadecimal
      digits each)doc";
// The first three arrays share their rows, so any filtering or sorting has to be applied to all of
// them alike. The thumbnail does not depend on N; it has a fixed size and is indexed by y, then x,
// then channel. Libraries that expect BGR need the last axis reversed.
inline constexpr std::string_view kSiftArrayKeys =
    R"doc(  "positions_xy": float32, (N, 2) — keypoint positions in full-resolution pixels
  "affine_shapes": float32, (N, 2, 2) — keypoint affine shapes
  "descriptors": uint8, (N, 128) — one descriptor per keypoint
  "thumbnail_y_x_rgb": uint8, (128, 128, 3) — the image thumbnail, rows first, RGB)doc";
// A digest that does not match is reported as an OSError like any other read failure, so damaged
// contents and a missing file differ only in the sentence. The type alone therefore does not tell
// whether trying again could help.
inline constexpr std::string_view kSiftReadRaises =
    R"doc(OSError with the reader's sentence for a missing, unreadable or malformed file (such as "Failed to open
file ...", "Invalid format: ...", "Shape mismatch: ..." or "Hash verification failed: ..."); TypeError for a
path that is neither a str nor path-like)doc";
// The refusals of the feature dictionary on the way into a file.
inline constexpr std::string_view kSiftConvertRaises =
    R"doc(KeyError naming a missing key; TypeError "'<key>' must be a 2D uint8 array, got ndarray with dtype
int32" and the like for an array of another dtype or number of dimensions; ValueError with the decoder's
message for a record that does not decode ("missing field `version` ..."), or the json module's TypeError
for one it cannot serialise)doc";
// The example shows a mistake that passes the conversion and is caught only by the writer: a
// float32 array of shape (30, 1) has the right dtype and two dimensions, but holds one coordinate
// per feature instead of two. It therefore surfaces as an OSError and not as a ValueError. An
// existing file at the target path keeps its earlier contents in that case.
inline constexpr std::string_view kSiftWriteRaises =
    R"doc(OSError with the writer's sentence for a refused or failed write, such as "Shape mismatch: positions_xy
shape [30, 1] != [30, 2]", which leaves the target as it was)doc";

// Problems are returned and not raised, so the result has to be unpacked. A tuple of two elements
// is true in Python whatever it holds, which means that testing the returned value directly would
// accept an invalid file; the test belongs on the first element. The two parts always agree:
// (True, []) or (False, [...]) with at least one sentence.
inline constexpr std::string_view kVerdict =
    R"doc(tuple (is_valid, error_messages): a bool, True exactly when the list of str is empty, one sentence
per problem found)doc";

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

// Giving both descriptors and feature_ids is refused just like giving neither, since with both it
// would be unclear which one defines the constellation. Positions in float64, the default dtype of
// NumPy, give a TypeError and need converting to float32 first. The descriptor width has to equal
// the dimension the index was built with, because distances between vectors of different length
// have no meaning.
inline constexpr std::string_view kConstellationQueryRaises =
    R"doc(ValueError "pass exactly one of descriptors or feature_ids", "positions must be (N, 2), got width <w>"
or "descriptor width <w> does not match the index dim <d>"; TypeError "positions must be an (N, 2) float32
array" or "constellation descriptors must be a uint8 array, got <dtype>")doc";

// None changes the source of the query and not merely the filtering. With an index, the
// constellation can be addressed by its features in the corpus; without one, the descriptors are
// read from the image's own .sift file. An image that is in the corpus but is queried with None is
// treated as foreign, so its own features can come back among the matches.
inline constexpr std::string_view kConstellationAtPixelParameters =
    R"doc(image_index (default None): the query image's index in the corpus, None when the corpus does not hold
it (its own .sift descriptors are then queried))doc";

// The text stops at an open list header, so the keys of one match have to follow it, two spaces
// deeper than they stand in their own table: "image_index" then starts at column four and the
// nested "query_index" at column six. The query_index of an inlier counts within the
// constellation, so a value of 3 refers to feature_rows[3] and is not itself a .sift row.
// feature_ids can be empty while feature_rows is not, so its length has to be checked before the
// two are paired.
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

// refit_sigma is checked only in the mode that uses it, so a value of 0 is refused with
// "center_weighted" and is no reason for a refusal with "none". The read failures are listed
// because a query can itself read from .kdf and .sift files. FileNotFoundError derives from
// OSError, so a handler for it has to come before a handler for OSError or it is never reached;
// MemoryError derives from neither and needs its own.
inline constexpr std::string_view kConstellationRaises =
    R"doc(ValueError if refit is not one of the three modes, if refit_sigma is not finite and positive with
"center_weighted", or for a core refusal ("invalid query: ..."); TypeError or OverflowError for a
setting of the wrong type or range; OSError, MemoryError or FileNotFoundError for .kdf and .sift read
failures)doc";

// An outermost keypoint of a camera, as key lines at the outermost level.
inline constexpr std::string_view kReachKeys =
    R"doc(  "radius_px": float — its distance from the principal point in pixels
  "theta_deg": float — the incidence angle the camera model gives its pixel, degrees
  "image": int — the image it was found in
  "xy": tuple of two floats — its pixel (x, y))doc";

// The per-target report of an image resection, two spaces in.
inline constexpr std::string_view kResectTargetKeys =
    R"doc(  "image_index": int — the target's image index
  "image_name": str — its stored name
  "source": str — "tracks", or "tracks_and_clusters" with cluster patches
  "rotation_only": bool — the target took the rotation-only path
  "correspondences": int — all its pairs, track pairs plus cluster pairs
  "track_correspondences": int — its track pairs, bearings included
  "bearing_correspondences": int — its track pairs with points at infinity
  "cluster_correspondences": int — its cluster pairs
  "inliers": int — inliers among all pairs
  "track_inliers": int — inliers among the track pairs
  "bearing_inliers": int — track inliers with points at infinity
  "cluster_inliers": int — inliers among the cluster pairs
  "clusters_considered": int — clusters with a kept member in the image
  "clusters_skipped": int — clusters set aside by the member rules
  "clusters_untracked": int — clusters seen by two or more non-target posed images but by fewer than two
      with tracks
  "clusters_failed": int — clusters that did not triangulate
  "clusters_inconsistent": int — clusters that triangulated with a member farther than
      max_cluster_residual_px from the reprojection
  "inlier_fraction": float — the estimate's inlier fraction
  "accepted": bool — the new pose was taken
  "refused": bool — not accepted
  "refusal": str — the reason for the refusal; None when there is none
  "rotation_deg": float — the rotation in degrees between the stored and the new pose
  "translation": float — the length of the move from the stored pose, in the reconstruction's units
  "translation_scene": float — that length in units of scene_scale; None when the scale is undefined
  "scene_scale": float — the source's median camera-to-structure distance; None when undefined
  "held_out_points": int — this target's share of the held-out points
  "retriangulated": int — its share of the re-triangulated points
  "removed_points": int — its share of the removed points)doc";

}  // namespace docs

}  // namespace orvane_py::helpers
