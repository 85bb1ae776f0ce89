/*
 * Exercises add_image_to_tracks on a synthetic plane seen by five cameras: image 0's observations
 * are left out of a reconstruction, the operation puts them back, and the result is held against a
 * reconstruction that kept them. scene() and removed() build these inputs once and hand them out
 * as const, so a test that needs a damaged or altered reconstruction edits its own copy. Some
 * tests run the whole operation and read both the new reconstruction and the candidate reports.
 * Others call separate, insert_observations, the statistics and the refusal counting directly on
 * small hand-made inputs whose results can be worked out on paper.
 */
#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks_test_support.hpp"
#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"

namespace orvane_core::edit::add_image_to_tracks {

using orvane_core::reconstruction::EmbeddedPatches;
using orvane_core::reconstruction::SiftFiles;
namespace {

namespace ts = orvane_core::patch::test_scene;
using testing::photographs_of;
using testing::plane_grid;
using testing::plane_reconstruction;

constexpr double kInf = std::numeric_limits<double>::infinity();

ts::PlaneSceneOptions scene_options() {
  ts::PlaneSceneOptions o;
  o.cameras = 5;
  o.width = 160;
  o.height = 120;
  o.focal = 140.0;
  o.distance = 4.0;
  o.tilt_deg = 20.0;
  o.frequency = 2.0;
  return o;
}

// The local static is built on the first call and reused by later ones, so the tests share one
// scene whatever order they run in.
const ts::PlaneScene& scene() {
  static const ts::PlaneScene s(scene_options());
  return s;
}

// Image 0's observations removed from a 5 × 5 grid of points seen by all five cameras.
struct Removed {
  // Must stay the first member: default member initializers run in declaration order, and both
  // reconstructions below read the grid.
  std::vector<std::array<double, 2>> grid = plane_grid(5, 0.8);
  ZuvoReconstruction full = plane_reconstruction(scene(), grid, 0.15);
  // The trailing 0 names the image whose observations are left out. Points and their indexes match
  // those of `full`, so a point index means the same in both.
  ZuvoReconstruction without = plane_reconstruction(scene(), grid, 0.15, 0);
  std::vector<const camera::image::ImageU8Pyramid*> photos = photographs_of(scene());
};

const Removed& removed() {
  static const Removed r;
  return r;
}

// Scans the point's rows, from its offset to the next point's, for the image. Keypoints are stored
// flat with two floats per row, so row 7 sits at values 14 and 15. The source must hold embedded
// patches; std::get throws for any other kind.
std::array<double, 2> keypoint_of(const ZuvoReconstruction& r, std::uint32_t image, std::uint32_t point) {
  const auto& kp = std::get<EmbeddedPatches>(r.point_set.observation_source).keypoints_xy.values;
  for (std::size_t row = r.point_set.observation_offsets[point];
       row < r.point_set.observation_offsets[point + 1]; ++row)
    if (r.point_set.observations[row].image_index == image) return {kp[2 * row], kp[2 * row + 1]};
  // NaN marks an image that does not observe the point. It fails both `< 0.5` and equality, so a
  // missing observation can never pass as a matching one.
  return {kNaN, kNaN};
}

TEST(AddImageToTracks, DeletedImageComesBackNearItsTrueKeypoints) {
  const auto& f = removed();
  auto result = add_image_to_tracks(f.without, 0, f.photos, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& [next, report] = *result;
  EXPECT_EQ(report.candidates.size(), f.grid.size());
  EXPECT_EQ(report.observations_before, f.without.observation_count());
  EXPECT_EQ(report.observations_after, f.without.observation_count() + report.accepted);
  EXPECT_EQ(next.observation_count(), report.observations_after);
  EXPECT_EQ(next.metadata.observation_count, report.observations_after);
  EXPECT_TRUE(report.pooled_bar.has_value());

  std::size_t close = 0;
  for (const auto& c : report.candidates) {
    if (c.refusal) continue;
    // The reconstruction that never lost image 0 supplies the reference position, and the new one
    // is read back from the written columns rather than from the report.
    const auto truth = keypoint_of(f.full, 0, c.point);
    const auto got = keypoint_of(next, 0, c.point);
    if (std::hypot(got[0] - truth[0], got[1] - truth[1]) < 0.5) ++close;
  }
  // Integer division: 25 points give 75 / 4 = 18 as the least number that must come back. This
  // also stops the next check from passing trivially with nothing accepted.
  EXPECT_GE(report.accepted, f.grid.size() * 3 / 4);
  // Nine tenths without fractions: with 20 accepted, 200 − 20 = 180 is the bar, so at least 18 of
  // them must lie within half a pixel.
  EXPECT_GE(close * 10, report.accepted * 9);

  // Tracks stay sorted by image, counts match, confidences are at least 1, nothing else moved.
  const auto& ps = next.point_set;
  for (std::uint32_t p = 0; p < next.point_count(); ++p) {
    const auto track = next.observations_for_point(p);
    EXPECT_EQ(track.size(), ps.observation_counts[p]);
    // Strictly less, so this rules out a second observation by the same image as well as a wrong
    // order.
    for (std::size_t j = 1; j < track.size(); ++j) EXPECT_LT(track[j - 1].image_index, track[j].image_index);
  }
  for (std::uint8_t c : *ps.observation_confidence) EXPECT_GE(c, 1);
  EXPECT_EQ(ps.points, f.without.point_set.points);
  EXPECT_EQ(ps.patch_u_halfvec_xyz, f.without.point_set.patch_u_halfvec_xyz);
  EXPECT_EQ(next.image_table.images, f.without.image_table.images);
  // The observations that were there keep their keypoints.
  for (std::uint32_t p = 0; p < next.point_count(); ++p) {
    // Since keypoint_of gives NaN for a missing row and NaN equals nothing, this also proves that
    // images 1 to 4 still observe the point.
    for (std::uint32_t i = 1; i < 5; ++i) EXPECT_EQ(keypoint_of(next, i, p), keypoint_of(f.without, i, p));
  }
}

TEST(AddImageToTracks, ReportsPhasesCountsAndItsSentence) {
  const auto& f = removed();
  std::mutex lock;
  std::vector<std::string> phases, messages;
  std::vector<std::uint64_t> counts;
  orvane_progress::CallbackSink sink([&](orvane_progress::Event e) {
    // The callback may be entered from several worker threads at once, and the vectors it appends
    // to have no protection of their own.
    std::lock_guard guard(lock);
    if (const auto* p = std::get_if<orvane_progress::PhaseStart>(&e)) phases.emplace_back(p->name);
    if (const auto* m = std::get_if<orvane_progress::Message>(&e)) messages.emplace_back(m->text);
    if (const auto* c = std::get_if<orvane_progress::Count>(&e)) {
      EXPECT_EQ(c->label, "points");
      EXPECT_EQ(c->total, std::optional<std::uint64_t>(25));
      counts.push_back(c->done);
    }
  });
  auto result =
      add_image_to_tracks(f.without, 0, f.photos, {}, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(phases, (std::vector<std::string>{"measure candidates", "write back"}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], fmt::format("{} of 25 candidate points added to image 0", result->second.accepted));
  // Counts may arrive out of order when candidates finish on different threads, so only the set of
  // values is fixed: 1 to 25, each once.
  std::sort(counts.begin(), counts.end());
  std::vector<std::uint64_t> every(25);
  std::iota(every.begin(), every.end(), 1);
  EXPECT_EQ(counts, every);  // 25 candidates: a count after each
}

TEST(AddImageToTracks, StoredBitmapsServeAsTheTemplate) {
  const auto& f = removed();
  const auto none = orvane_progress::Progress::none();
  AddImageToTracksOptions stored;
  stored.template_ = PatchTemplate::StoredBitmap;
  // Without bitmaps the templates are rendered as usual.
  auto plain = add_image_to_tracks(f.without, 0, f.photos, {}, none);
  auto fallback = add_image_to_tracks(f.without, 0, f.photos, stored, none);
  ASSERT_TRUE(plain && fallback);
  // Equal keypoints candidate by candidate show that asking for stored bitmaps changes nothing
  // when there are none. Two absent keypoints compare equal too.
  for (std::size_t i = 0; i < plain->second.candidates.size(); ++i)
    EXPECT_EQ(plain->second.candidates[i].keypoint, fallback->second.candidates[i].keypoint);

  // Bitmaps fused at 16 × 16 from the four observing views: the grid follows the bitmaps, and the image
  // still comes back where it belongs.
  auto r = f.without;
  const auto views = scene().views();
  patch::keypoint_subpixel::KeypointRefineOptions fuse;
  // Has to agree with the 16 × 16 × 4 shape given to the array below: each point then contributes
  // 1024 bytes, 25600 for the 25 points.
  fuse.resolution = 16;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t p = 0; p < r.point_count(); ++p) {
    const auto x = r.point_set.points[p].position_xyzw;
    const auto patch = scene().patch(0.15, f.grid[p][0], f.grid[p][1]);
    // Ties grid entry p to point p before the patch built from the grid is used for that point. If
    // the two orders differed, bitmaps would be attached to the wrong points.
    ASSERT_NEAR(patch.center[0], x[0], 1e-9);
    std::vector<std::uint32_t> images{1, 2, 3, 4};
    std::vector<patch::keypoint_subpixel::Pixel> kps;
    // Pushed in the order of `images`, so that entry i of one list belongs to entry i of the
    // other.
    for (std::uint32_t i : images) kps.push_back(keypoint_of(r, i, p));
    const auto bitmap = patch::keypoint_subpixel::fuse_patch_bitmap(patch, views, images, kps, fuse);
    ASSERT_TRUE(bitmap);
    bytes.insert(bytes.end(), bitmap->begin(), bitmap->end());
  }
  // The bytes were appended in ascending point order, which is what makes the first dimension a
  // point index.
  r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<const NdArray<std::uint8_t>>(
      std::vector<std::size_t>{r.point_count(), 16, 16, 4}, bytes);
  auto result = add_image_to_tracks(r, 0, f.photos, stored, none);
  ASSERT_TRUE(result);
  std::size_t close = 0;
  for (const auto& c : result->second.candidates) {
    if (c.refusal) continue;
    const auto truth = keypoint_of(f.full, 0, c.point);
    // Dereferencing the keypoint is fine here because refused candidates were skipped above, and
    // an accepted one has been given a position.
    if (std::hypot((*c.keypoint)[0] - truth[0], (*c.keypoint)[1] - truth[1]) < 0.5) ++close;
  }
  EXPECT_GE(result->second.accepted, f.grid.size() * 3 / 4);
  EXPECT_GE(close * 10, result->second.accepted * 9);
  // A different grid gives a different measurement.
  EXPECT_NE(result->second.candidates[0].peak_zncc, plain->second.candidates[0].peak_zncc);
}

TEST(AddImageToTracks, OneThreadAndAllThreadsAgree) {
  const auto& f = removed();
  AddImageToTracksOptions o;
  auto all = add_image_to_tracks(f.without, 0, f.photos, o, orvane_progress::Progress::none());
  // Declared outside the block so that the result outlives the thread limit, which ends when
  // `single` is destroyed.
  decltype(all) one;
  {
    // Caps TBB at one thread for as long as this object lives; the run above had no such cap.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = add_image_to_tracks(f.without, 0, f.photos, o, orvane_progress::Progress::none());
  }
  ASSERT_TRUE(all && one);
  EXPECT_EQ(all->first.point_set.observations, one->first.point_set.observations);
  const auto& ka = std::get<EmbeddedPatches>(all->first.point_set.observation_source).keypoints_xy;
  const auto& kb = std::get<EmbeddedPatches>(one->first.point_set.observation_source).keypoints_xy;
  EXPECT_EQ(ka, kb);
  ASSERT_EQ(all->second.candidates.size(), one->second.candidates.size());
  for (std::size_t i = 0; i < all->second.candidates.size(); ++i) {
    const auto& a = all->second.candidates[i];
    const auto& b = one->second.candidates[i];
    EXPECT_EQ(a.refusal, b.refusal);
    EXPECT_EQ(a.keypoint, b.keypoint);
    // Exact comparison of doubles, with no tolerance: the measured values may not depend on how
    // the work was split, not even in the last bit.
    EXPECT_EQ(a.pair_zncc, b.pair_zncc);
  }
}

TEST(AddImageToTracks, NothingAcceptedKeepsTheCounts) {
  const auto& f = removed();
  AddImageToTracksOptions o;
  // A normalised correlation cannot exceed 1, so a floor of 1.5 turns away even a perfect match.
  o.min_zncc = 1.5;  // no ZNCC reaches it
  auto result = add_image_to_tracks(f.without, 0, f.photos, o, orvane_progress::Progress::none());
  ASSERT_TRUE(result);
  const auto& [next, report] = *result;
  EXPECT_EQ(report.accepted, 0u);
  EXPECT_EQ(report.observations_after, report.observations_before);
  EXPECT_EQ(next.point_set.observations, f.without.point_set.observations);
  EXPECT_EQ(next.point_set.observation_source, f.without.point_set.observation_source);
  EXPECT_EQ(next.point_set.observation_confidence, f.without.point_set.observation_confidence);
  const auto counts = report.refusal_counts();
  ASSERT_FALSE(counts.empty());
  std::size_t total = 0;
  for (const auto& [r, n] : counts) total += n;
  // With nothing accepted, each candidate carries exactly one refusal, so the tallies must add up
  // to the number of candidates.
  EXPECT_EQ(total, report.candidates.size());
  // Counts are listed by first occurrence, so the first candidate was stopped by the floor. It is
  // tested ahead of the bar, which such a candidate might have met.
  EXPECT_EQ(counts[0].first, Refusal::BelowFloor);
}

TEST(AddImageToTracks, RefusalsOfTheWholeCallInCheckOrder) {
  const auto& f = removed();
  const auto base = f.without;
  auto no_pose = base;
  // One non-finite component is enough for the image to count as unposed; the all-zero quaternion
  // below, which describes no rotation, has the same effect.
  no_pose.image_table.images[0].translation_xyz[1] = kNaN;
  auto zero_quaternion = base;
  zero_quaternion.image_table.images[0].quaternion_wxyz = {0.0, 0.0, 0.0, 0.0};
  auto sift = base;
  sift.point_set.observation_source = SiftFiles{};
  auto no_frames = base;
  no_frames.point_set.patch_v_halfvec_xyz.reset();
  auto missing = f.photos;
  missing[0] = nullptr;
  const std::vector<const camera::image::ImageU8Pyramid*> four(f.photos.begin(), f.photos.begin() + 4);
  // Set before any call starts, so a call that reaches its cancellation check has to stop there.
  std::atomic<bool> stop{true};
  const auto stopped = orvane_progress::Progress::create(nullptr, &stop);
  const auto none = orvane_progress::Progress::none();

  struct Case {
    const ZuvoReconstruction* r;
    std::size_t image;
    // A span owns nothing: the photograph vectors above must outlive the table of cases.
    std::span<const camera::image::ImageU8Pyramid* const> photos;
    const orvane_progress::Progress* progress;
    std::string message;
  };
  // Most rows carry several faults at once, and the expected message shows which check comes
  // first. The second row has a bad index, too few photographs and no pose, and must report the
  // index. The third drops the bad index and must report the photographs. Cancellation comes last:
  // with the stop flag set, the rows with SIFT observations or without patch frames still name
  // their own fault.
  const std::vector<Case> cases{
      {&base, 5, f.photos, &none, "image 5 is not one of this reconstruction's 5 images"},
      {&no_pose, 5, four, &none, "image 5 is not one of this reconstruction's 5 images"},
      {&no_pose, 0, four, &none, "4 images were supplied and the reconstruction has 5"},
      {&no_pose, 0, missing, &none, "image 0 has no pose to project into"},
      {&zero_quaternion, 0, f.photos, &none, "image 0 has no pose to project into"},
      {&sift, 0, missing, &none, "image 0's own photograph was not supplied"},
      {&sift, 0, f.photos, &stopped,
       "this reconstruction's observations are .sift feature indexes, and an added observation has no "
       "feature to "
       "name; convert it to embedded patches first"},
      {&no_frames, 0, f.photos, &stopped,
       "adding an image to tracks needs a patch frame per point, and this reconstruction carries none"},
      {&base, 0, f.photos, &stopped, "the call was cancelled before it had an answer"},
  };
  for (const auto& c : cases) {
    auto result = add_image_to_tracks(*c.r, c.image, c.photos, {}, *c.progress);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // More photographs than images are fine.
  auto extra = f.photos;
  // The reconstruction has five images, so this sixth, null entry belongs to none of them and must
  // be ignored, not reported as missing.
  extra.push_back(nullptr);
  EXPECT_TRUE(add_image_to_tracks(base, 0, extra, {}, none).has_value());
}

TEST(AddImageToTracks, GeometricRefusalsAndReferences) {
  // Point 0 has no patch, point 1 lies behind image 0, point 2 has an empty track, point 3 is seen edge-on,
  // point 4 is turned 80° about its v axis so that images 1 to 4 still see its front and image 0 its back,
  // and point 5 lies at infinity with only image 1 photographed besides the target.
  const auto& s = scene();
  auto r =
      plane_reconstruction(s, {{0, 0}, {0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}, {0.0, 0.0}, {0.0, 0.3}}, 0.15, 0);
  auto& ps = r.point_set;
  auto set_row = [](NdArray<float>& a, std::size_t p, std::array<double, 3> v) {
    for (int k = 0; k < 3; ++k) a.values[3 * p + k] = static_cast<float>(v[k]);
  };
  // A half vector of length zero spans no patch, which leaves the point without a usable frame.
  set_row(*ps.patch_u_halfvec_xyz, 0, {0, 0, 0});
  const auto c0 = s.camera_center(0);
  {  // behind image 0: mirror the point through its camera centre
    auto& x = ps.points[1].position_xyzw;
    // 2c − x keeps the point on the same line through the camera centre but on its far side, so
    // its depth changes sign.
    for (int k = 0; k < 3; ++k) x[k] = 2 * c0[k] - x[k];
  }
  // Emptied track of point 2.
  std::vector<TrackObservation> obs;
  // Keypoints and confidences are parallel to the observations, so dropping rows means rebuilding
  // all three together: two floats and one byte for each row kept.
  std::vector<float> kps;
  const auto& old = std::get<EmbeddedPatches>(ps.observation_source).keypoints_xy.values;
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    if (ps.observations[row].point_index == 2) continue;
    obs.push_back(ps.observations[row]);
    kps.push_back(old[2 * row]);
    kps.push_back(old[2 * row + 1]);
  }
  ps.observation_counts[2] = 0;
  ps.observations = obs;
  std::get<EmbeddedPatches>(ps.observation_source).keypoints_xy = NdArray<float>({obs.size(), 2}, kps);
  ps.observation_confidence = std::vector<std::uint8_t>(obs.size(), 200);
  {  // edge-on: the patch plane holds the line of sight of image 0
    const auto x = ps.points[3].position_xyzw;
    const orvane_core_base::geometry::Vec3 d{x[0] - c0[0], x[1] - c0[1], x[2] - c0[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // With u along the line of sight and v along the plane's normal, the patch contains the
    // viewing ray. Its own normal is then perpendicular to that ray, and the cosine between them
    // is zero.
    set_row(*ps.patch_u_halfvec_xyz, 3, {0.15 * d[0] / n, 0.15 * d[1] / n, 0.15 * d[2] / n});
    set_row(*ps.patch_v_halfvec_xyz, 3, {0.15 * s.normal()[0], 0.15 * s.normal()[1], 0.15 * s.normal()[2]});
  }
  {
    const double c = std::cos(80.0 * std::numbers::pi / 180.0),
                 sn = std::sin(80.0 * std::numbers::pi / 180.0);
    std::array<double, 3> u{};
    // Turning u by 80° in the plane of u and the normal gives about 0.174 u + 0.985 n. Its length
    // stays 0.15, so the patch changes direction but not size.
    for (int k = 0; k < 3; ++k) u[k] = 0.15 * (c * s.u_axis()[k] + sn * s.normal()[k]);
    set_row(*ps.patch_u_halfvec_xyz, 4, u);
  }
  {  // a direction towards point 5 from image 0's centre
    auto& x = ps.points[5].position_xyzw;
    const orvane_core_base::geometry::Vec3 d{x[0] - c0[0], x[1] - c0[1], x[2] - c0[2]};
    const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A last coordinate of 0 makes the position a pure direction. Because it is taken from image
    // 0's centre, the point still projects to the same pixel there; only its distance is gone.
    x = {d[0] / n, d[1] / n, d[2] / n, 0.0};
  }
  r.rebuild_derived_fields();

  auto photos = photographs_of(s);
  // The entries become null but the list keeps its five places, since a shorter list would be
  // refused before any point was measured.
  photos[2] = photos[3] = photos[4] = nullptr;  // references without photographs are left out
  auto result = add_image_to_tracks(r, 0, photos, {}, orvane_progress::Progress::none());
  ASSERT_TRUE(result) << result.error().message();
  const auto& c = result->second.candidates;
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].refusal, Refusal::NoPatch);
  // The patch is checked before anything is projected, so the report holds no projection. Point 2
  // below fails only at the reference check, after its projection was recorded.
  EXPECT_FALSE(c[0].projection);
  EXPECT_EQ(c[1].refusal, Refusal::NotInFrame);
  EXPECT_EQ(c[2].refusal, Refusal::TooFewReferences);
  EXPECT_TRUE(c[2].projection);
  // Points 3 and 4 have at most one photographed reference as well, yet they get their geometric
  // refusals: viewing angle and facing are settled before references are counted.
  EXPECT_EQ(c[3].refusal, Refusal::Grazing);
  EXPECT_EQ(c[4].refusal, Refusal::BackFacing);
  // At infinity: never grazing nor back-facing; one photographed reference makes no consensus.
  EXPECT_EQ(c[5].refusal, Refusal::TooFewReferences);
  // The one photographed reference is not listed either: the field names members of a consensus,
  // and none was formed.
  EXPECT_TRUE(c[5].references.empty());
  EXPECT_TRUE(std::isnan(c[5].zncc));
  EXPECT_EQ(result->second.accepted, 0u);

  // Facing off: point 4 goes on to the photometric steps.
  AddImageToTracksOptions o;
  o.require_facing = false;
  // All photographs are restored so that point 4 is not held back by missing references once the
  // facing check is off.
  photos = photographs_of(s);
  auto lax = add_image_to_tracks(r, 0, photos, o, orvane_progress::Progress::none());
  ASSERT_TRUE(lax);
  EXPECT_NE(lax->second.candidates[4].refusal, Refusal::BackFacing);
  EXPECT_TRUE(lax->second.candidates[4].projection);
}

TEST(AddImageToTracks, SeparationKeepsTheBetterOfCrowdedKeypoints) {
  // Existing keypoint of image 2 at (10, 10); candidates at (10.5, 10) near it, and a pair 0.4 px apart far
  // away, the second one scoring higher; a refused candidate is not looked at.
  const std::vector<TrackObservation> observations{{1, 0}, {2, 0}, {2, 1}};
  const std::vector<float> keypoints{50, 50, 10, 10, 300, 300};
  auto make = [](std::uint32_t point, double x, double y, double zncc, std::optional<Refusal> refusal = {}) {
    CandidateReport c;
    c.point = point;
    c.keypoint = std::array<double, 2>{x, y};
    c.zncc = zncc;
    c.refusal = refusal;
    return c;
  };
  // Taken by descending score: point 5 is already refused and is passed over, though it scores
  // highest and would otherwise block point 4, 0.2 px away. Point 2 falls to the existing keypoint
  // 0.5 px from it. Points 4, 6 and 7 tie at 0.8, keep their listed order and all stay. Point 3
  // comes last, 0.4 px from point 4, and is refused.
  std::vector<CandidateReport> c{make(2, 10.5, 10, 0.9),   make(3, 100, 100, 0.7),
                                 make(4, 100.4, 100, 0.8), make(5, 100.2, 100, 0.99, Refusal::BelowBar),
                                 make(6, 101.5, 100, 0.8), make(7, 51, 50, 0.8)};
  separate(observations, 2, keypoints, c, 1.0);
  EXPECT_EQ(c[0].refusal, Refusal::SharedKeypoint);
  EXPECT_EQ(c[1].refusal, Refusal::SharedKeypoint);
  EXPECT_FALSE(c[2].refusal);
  EXPECT_EQ(c[3].refusal, Refusal::BelowBar);
  EXPECT_FALSE(c[4].refusal);  // 1.1 px from the kept one
  EXPECT_FALSE(c[5].refusal);  // near a keypoint of another image only
  // A separation of 0 keeps everything.
  std::vector<CandidateReport> d{make(2, 10, 10, 0.9)};
  // The test is strictly "closer than", and no distance is below 0, so even a candidate exactly on
  // an existing keypoint survives.
  separate(observations, 2, keypoints, d, 0.0);
  EXPECT_FALSE(d[0].refusal);
}

TEST(AddImageToTracks, InsertionPlacesObservationsByImage) {
  const auto& f = removed();
  // Point 1 gains image 0 in front, point 3 image 0 too; confidences from ZNCCs 0.5, NaN.
  const std::vector<ObservationInsert> inserts{{1, {12.5, 13.5}, 0.5}, {3, {20, 21}, kNaN}};
  const auto next = insert_observations(f.without, 0, inserts);
  // The copy's contents differ from the input's, so it must not keep the old hash; it carries the
  // default one.
  EXPECT_TRUE(next.content_hash == orvane_zuvo_format::ContentHash{});
  const auto t1 = next.observations_for_point(1);
  ASSERT_EQ(t1.size(), 5u);
  EXPECT_EQ(t1[0].image_index, 0u);
  EXPECT_EQ(keypoint_of(next, 0, 1), (std::array<double, 2>{12.5, 13.5}));
  // Image 0 sorts ahead of the others, so the inserted observation is the first row of its track
  // and the track's offset points straight at it.
  const auto row1 = next.point_set.observation_offsets[1];
  const auto row3 = next.point_set.observation_offsets[3];
  // 255 · 0.5 = 127.5, which rounds to 128. The NaN score of point 3 has no such product and ends
  // at the minimum of 1.
  EXPECT_EQ((*next.point_set.observation_confidence)[row1], 128);
  EXPECT_EQ((*next.point_set.observation_confidence)[row3], 1);
  EXPECT_EQ(next.point_set.observation_counts[1], 5u);
  EXPECT_EQ(next.point_set.observation_counts[2], 4u);
  EXPECT_EQ(next.observation_count(), f.without.observation_count() + 2);
  // An empty result means the validator found nothing to object to, so the offsets, counts and
  // parallel columns still fit together after rows were shifted.
  EXPECT_FALSE(next.validate_observation_columns().has_value());

  // Into the middle of a track: image 2 between 1 and 3.
  const auto& full = f.full;
  auto minus2 = plane_reconstruction(scene(), f.grid, 0.15, 2);
  const auto back = insert_observations(minus2, 2, std::vector<ObservationInsert>{{0, {1, 2}, 0.9}});
  const auto t0 = back.observations_for_point(0);
  ASSERT_EQ(t0.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(t0[i].image_index, i);
  // Point 1 got no insert, so it still lacks image 2 and has one observation fewer than in the
  // full reconstruction.
  EXPECT_EQ(back.observations_for_point(1).size(), full.observations_for_point(1).size() - 1);
}

TEST(AddImageToTracks, Statistics) {
  const std::vector<double> v{0.9, 0.8, kNaN, 0.7, kInf, 0.6};
  // NaN and infinity are dropped first, leaving 0.6, 0.7, 0.8 and 0.9. With an even count the
  // median is the mean of the middle two, 0.75.
  EXPECT_DOUBLE_EQ(BasisStatistic::min().bar(v), 0.6);
  EXPECT_DOUBLE_EQ(BasisStatistic::fraction_of_median(0.5).bar(v), 0.5 * 0.75);
  // median 0.75, |v − m| = 0.15, 0.05, 0.05, 0.15 → MAD 0.1.
  EXPECT_NEAR(BasisStatistic::median_minus_mad(2.0).bar(v), 0.75 - 2.0 * 1.4826 * 0.1, 1e-12);
  EXPECT_TRUE(std::isnan(BasisStatistic::min().bar(std::vector<double>{kNaN, kInf})));

  const std::vector<double> p{0.2, kNaN, 0.6};
  EXPECT_EQ(pair_value(PairStatistic::Min, p), 0.2);
  EXPECT_EQ(pair_value(PairStatistic::Max, p), 0.6);
  // Unlike Min and Max, the mean does not skip NaN: one unmeasured pair makes the whole value NaN.
  EXPECT_TRUE(std::isnan(pair_value(PairStatistic::Mean, p)));
  EXPECT_DOUBLE_EQ(pair_value(PairStatistic::Mean, std::vector<double>{0.2, 0.6}), 0.4);
  EXPECT_EQ(pair_value(PairStatistic::Min, {}), kInf);
  EXPECT_EQ(pair_value(PairStatistic::Max, {}), -kInf);
  EXPECT_TRUE(std::isnan(pair_value(PairStatistic::Mean, {})));
}

TEST(AddImageToTracks, RefusalNamesAndCountsInFirstAppearanceOrder) {
  const std::vector<std::string> names{"no_patch",           "not_in_frame",  "grazing",   "back_facing",
                                       "too_few_references", "unlocalizable", "no_peak",   "peak_at_edge",
                                       "unscorable",         "below_floor",   "below_bar", "too_far",
                                       "shared_keypoint"};
  // Casting the index ties each name to its enumerator's numeric code, so inserting or reordering
  // enumerators without updating this list fails here.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(name_of(static_cast<Refusal>(i)), names[i]);
  AddImageToTracksReport report;
  // The empty entry stands for an added observation and must not be counted. TooFar appears first
  // and last, so its two occurrences have to merge at its first place.
  for (auto r : {std::optional(Refusal::TooFar), std::optional<Refusal>{}, std::optional(Refusal::Grazing),
                 std::optional(Refusal::TooFar)}) {
    CandidateReport c;
    c.refusal = r;
    report.candidates.push_back(c);
  }
  const auto counts = report.refusal_counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], std::pair(Refusal::TooFar, std::size_t{2}));
  EXPECT_EQ(counts[1], std::pair(Refusal::Grazing, std::size_t{1}));
}

TEST(AddImageToTracks, RulesAndGates) {
  const auto& f = removed();
  const auto none = orvane_progress::Progress::none();
  // "fixed" with a floor of 0 accepts every scored candidate with a ZNCC of at least 0 before the gates.
  AddImageToTracksOptions fixed;
  fixed.rule = Fixed{};
  fixed.min_zncc = 0.0;
  fixed.position_gate = position_gate::Off{};
  fixed.min_keypoint_separation_px = 0.0;
  // A limit of 0 switches off the refusal for poorly localisable patches, as the loop below
  // confirms, so that it cannot hide candidates from the rule.
  fixed.localize.max_member_zncc_self_similarity_radius = 0.0;
  auto a = add_image_to_tracks(f.without, 0, f.photos, fixed, none);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->second.pooled_bar);
  EXPECT_FALSE(a->second.position_bound_px);
  for (const auto& c : a->second.candidates) {
    EXPECT_NE(c.refusal, Refusal::Unlocalizable);
    EXPECT_NE(c.refusal, Refusal::BelowFloor);
    if (!c.refusal) {
      EXPECT_GE(c.zncc, 0.0);
      // Under Fixed the bar is min_zncc itself, here 0, and no pooled bar is reported.
      EXPECT_EQ(c.bar, 0.0);
      EXPECT_EQ(c.judged, c.zncc);
    }
  }
  // A tight max_px bound refuses whatever lies beyond it, and reports the bound.
  AddImageToTracksOptions tight;
  tight.position_gate = position_gate::MaxPx{0.05};
  auto b = add_image_to_tracks(f.without, 0, f.photos, tight, none);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second.position_bound_px, 0.05);
  for (const auto& c : b->second.candidates) {
    if (!c.refusal) {
      // An offset left at NaN would fail this comparison, so it also shows that accepted
      // candidates had their offset measured.
      EXPECT_LE(c.offset_px, 0.05);
    }
  }
  // "track_basis" with three or more references judges the ZNCC against the track's own statistic.
  AddImageToTracksOptions track;
  track.rule = TrackBasis{BasisStatistic::min(), 0.9, PairStatistic::Mean};
  auto t = add_image_to_tracks(f.without, 0, f.photos, track, none);
  ASSERT_TRUE(t);
  for (const auto& c : t->second.candidates) {
    // Keeps the accepted candidates and those refused at the bar or the position gate, since these
    // have been judged. Candidates refused before that may have no bar to compare.
    if (c.refusal && *c.refusal != Refusal::BelowBar && *c.refusal != Refusal::TooFar) continue;
    // With fewer than three references the rule would use pair_factor and pair_statistic instead,
    // and the two expectations below would not apply.
    ASSERT_GE(c.references.size(), 3u);
    EXPECT_EQ(c.judged, c.zncc);
    // Recomputes the bar from the leave-one-out scores in the report, so the reported values are
    // enough to retrace the decision.
    EXPECT_EQ(c.bar, BasisStatistic::min().bar(c.reference_loo_zncc));
  }
}

}  // namespace
}  // namespace orvane_core::edit::add_image_to_tracks
