// The answers of fixed adjustments, pinned by a digest of their bits, on one, two, four and eight pool
// threads: the parallel terms are summed in one fixed order, so no thread count may change a bit.

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orvane_core/camera/camera_test_models.hpp"
#include "orvane_core/geometry/bundle_adjust/ba_test_scene.hpp"
#include "orvane_core/geometry/bundle_adjust/bundle_adjust.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using test::CameraModel;
using test::Problem;
using test::Stream;
using namespace orvane_core_base::geometry::vec_ops;

const BaSchedule kRounds[] = {{50, 5}, {12, 2}, {4, 1}};

// A running XXH3 over the bytes of everything an adjustment answers.
class Digest {
 public:
  Digest() { XXH3_64bits_reset(state_); }
  ~Digest() { XXH3_freeState(state_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  template <class T>
  void add(const T& value) {
    XXH3_64bits_update(state_, &value, sizeof value);
  }
  template <class T>
  void add_all(const std::vector<T>& values) {
    add(values.size());
    if (!values.empty()) XXH3_64bits_update(state_, values.data(), values.size() * sizeof(T));
  }
  std::uint64_t value() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_ = XXH3_createState();
};

// One adjustment of a scene: its inputs, refined in place, and the iteration and round counts it reports.
struct Run {
  std::vector<CameraIntrinsics> cams;
  std::vector<std::uint32_t> image_camera;
  std::vector<RotQuaternion> quats;
  std::vector<Vec3> trans, points;
  std::vector<std::uint8_t> inf, prot;
  std::vector<Pixel> uv;
  std::vector<std::uint32_t> obs_img, obs_pt;
  std::optional<PointConstraints> constraints;
  BundleAdjustOptions options;
  std::vector<double> norms;  // the answer's residual norms

  std::uint64_t adjust() {
    std::vector<std::uint64_t> counts;
    auto sink = orvane_progress::CallbackSink([&](orvane_progress::Event e) {
      if (auto* c = std::get_if<orvane_progress::Count>(&e)) {
        counts.push_back(c->done);
        counts.push_back(c->label == "iteration" ? 1 : 2);
      }
    });
    BaCameras bc;
    bc.cameras = cams;
    bc.image_camera = image_camera;
    const BundleAdjustment r = bundle_adjust(
        bc, quats, trans, points, uv, obs_img, obs_pt,
        inf.empty() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(inf), constraints,
        prot.empty() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(prot), options,
        orvane_progress::Progress::create(&sink, nullptr));
    norms = r.residual_norms;
    Digest d;
    d.add_all(quats);
    d.add_all(trans);
    d.add_all(points);
    d.add_all(r.residual_norms);
    d.add_all(r.point_at_infinity);
    for (const CameraIntrinsics& c : r.cameras)
      for (const auto& [name, value] : c.parameters()) d.add(value);
    if (const auto& f = r.free_point_decision) {
      d.add(f->sigma_px.value_or(-1.0));
      d.add(f->observation_count);
      d.add(f->outlier_count);
      d.add(f->decided);
      d.add(f->converged);
      d.add(f->to_finite);
      d.add(f->to_direction);
      d.add(f->unscored);
    }
    d.add_all(counts);
    return d.value();
  }
};

// Noisy pixels with a few outliers and a perturbed start, from the six-view test scene.
Run noisy_scene(std::size_t n_points, std::uint64_t seed) {
  Problem pr(n_points);
  Stream s(seed);
  for (Pixel& px : pr.uv) {
    if (s.uniform(0, 1) < 0.04) {
      px = {s.uniform(0, 1000), s.uniform(0, 800)};
    } else {
      px[0] += s.uniform(-0.7, 0.7);
      px[1] += s.uniform(-0.7, 0.7);
    }
  }
  pr.perturb_points(0.04);
  for (std::size_t i = 1; i < pr.trans.size(); ++i) {
    pr.trans[i] = pr.trans[i] + Vec3{s.uniform(-0.02, 0.02), s.uniform(-0.02, 0.02), s.uniform(-0.02, 0.02)};
    pr.quats[i] = s.rotation(0.002) * pr.quats[i];
  }
  Run r;
  r.cams = pr.cams;
  r.image_camera = pr.image_camera;
  r.quats = pr.quats;
  r.trans = pr.trans;
  r.points = pr.points;
  r.uv = pr.uv;
  r.obs_img = pr.obs_img;
  r.obs_pt = pr.obs_pt;
  r.options.schedule = kRounds;
  return r;
}

// Free points crossing to directions and back, the shared focal released.
Run free_points_released_focal() {
  Run r = noisy_scene(220, 31);
  r.cams[0] = CameraIntrinsics{CameraModel::SimplePinhole{985, 500, 400}, 1000, 800};
  r.options.opt_f = true;
  return r;
}

// Two cameras, held and ranged points, protected observations, no crossing.
Run constrained_two_cameras() {
  Run r = noisy_scene(160, 47);
  r.cams.push_back(CameraIntrinsics{CameraModel::SimplePinhole{1012, 500, 400}, 1000, 800});
  for (std::size_t i = 0; i < r.image_camera.size(); ++i) r.image_camera[i] = static_cast<std::uint32_t>(i % 2);
  r.options.opt_f = true;
  r.options.free_points_cross = false;
  PointConstraints pc = PointConstraints::all_free(r.points.size());
  pc.kinds[3] = pc.kinds[7] = kPointHeld;
  const std::vector<std::uint32_t> refs{0, 2};
  for (std::size_t p : {5u, 11u, 12u}) {
    const Vec3 c0 = r.quats[0].camera_center(r.trans[0]), c2 = r.quats[2].camera_center(r.trans[2]);
    const Vec3 mid = 0.5 * (c0 + c2);
    pc.constrain_distance(p, DistanceReference(refs), 1.01 * orvane_core_base::geometry::norm(r.points[p] - mid));
  }
  pc.constrain_distance(9, std::nullopt, std::numeric_limits<double>::infinity());
  r.constraints = pc;
  r.prot.assign(r.uv.size(), 0);
  for (std::size_t k = 0; k < r.prot.size(); k += 17) r.prot[k] = 1;
  return r;
}

// A spline fisheye whose focal and coefficients are both released: the twelve-wide solve.
Run released_spline() {
  const CameraIntrinsics truth = camera::testing::moderate_cameras()[13];
  Stream s(61);
  Run r;
  r.cams = {CameraIntrinsics{CameraModel::OrvaneFisheye{408, 400, 300, 1.6, {0.0, 0.0, 0.0, 0.0, 0.0}}, 800, 600}};
  for (int i = 0; i < 6; ++i) {
    const double a = 0.2 * (i - 2.5);
    r.quats.push_back(*RotQuaternion::from_axis_angle({0, 1, 0}, a));
    const Vec3 centre{4 * std::sin(-a), 0.1 * i, 4 * std::cos(a)};
    r.trans.push_back(-r.quats.back().rotate_vector(centre));
    r.image_camera.push_back(0);
  }
  for (std::uint32_t p = 0; p < 180; ++p) {
    const Vec3 x{s.uniform(-3, 3), s.uniform(-3, 3), s.uniform(-2, 2)};
    for (std::uint32_t i = 0; i < 6; ++i) {
      const auto px = truth.ray_to_pixel(r.quats[i].rotate_vector(x) + r.trans[i]);
      if (!px) continue;
      r.uv.push_back(Pixel{(*px)[0] + s.uniform(-0.3, 0.3), (*px)[1] + s.uniform(-0.3, 0.3)});
      r.obs_img.push_back(i);
      r.obs_pt.push_back(p);
    }
    r.points.push_back(x + Vec3{s.uniform(-0.03, 0.03), s.uniform(-0.03, 0.03), s.uniform(-0.03, 0.03)});
  }
  r.options.schedule = kRounds;
  r.options.opt_f = true;
  r.options.opt_bspline = true;
  return r;
}

// The answer digest of each case on the given number of pool threads.
std::vector<std::uint64_t> digests_on(int threads) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  tbb::task_arena arena(threads);
  return arena.execute([] {
    return std::vector<std::uint64_t>{free_points_released_focal().adjust(), constrained_two_cameras().adjust(),
                                      released_spline().adjust()};
  });
}

std::string hex(const std::vector<std::uint64_t>& v) {
  std::string out;
  char buf[24];
  for (std::uint64_t x : v) {
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(x));
    out += buf;
  }
  return out;
}

TEST(BundleAdjustDigest, EveryThreadCountGivesThePinnedBits) {
  // Computed on one thread with the sums of U and of the Schur complement over fixed chunks of points
  // and the reduced system factored by Cholesky; the spline's with its lens rows summed by column. Two, six
  // and fifteen threads do not divide the chunks and eliminate each chunk in two row bands; three take two
  // whole chunks each of the seven and a band of the one left over.
  const std::vector<std::uint64_t> pinned{0x5e8d6e7c2fdfa29e, 0x3b7bbc1bacba3d3e, 0xc162433cabdcc19a};
  for (int threads : {1, 2, 3, 4, 6, 8, 15})
    EXPECT_EQ(hex(digests_on(threads)), hex(pinned)) << threads << " threads";
}

TEST(BundleAdjustDigest, AWorkspaceHandedOnChangesNoBit) {
  // Each adjustment takes the storage the one before left behind, of another size, another width or
  // written by another kind of solve, and must answer as it does with fresh storage.
  const std::vector<std::uint64_t> pinned{0x5e8d6e7c2fdfa29e, 0x3b7bbc1bacba3d3e, 0xc162433cabdcc19a};
  for (int threads : {1, 8}) {
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    tbb::task_arena arena(threads);
    const std::vector<std::uint64_t> got = arena.execute([] {
      SolveWorkspace ws;
      auto with = [&](auto r) {
        r.options.workspace = &ws;
        return r.adjust();
      };
      std::vector<std::uint64_t> out;
      for (int pass = 0; pass < 2; ++pass) {
        out.push_back(with(free_points_released_focal()));
        out.push_back(with(released_spline()));
        out.push_back(with(constrained_two_cameras()));
      }
      return out;
    });
    const std::vector<std::uint64_t> want{pinned[0], pinned[2], pinned[1], pinned[0], pinned[2], pinned[1]};
    EXPECT_EQ(hex(got), hex(want)) << threads << " threads";
  }
}

TEST(BundleAdjustDigest, AdjustmentsThatBringNoWorkspaceTakeAFormerOnesAndChangeNoBit) {
  // Without a workspace of its own an adjustment takes the storage of one finished before it: here of
  // another size, another width and another kind of solve, in both orders.
  const std::vector<std::uint64_t> pinned{0x5e8d6e7c2fdfa29e, 0x3b7bbc1bacba3d3e, 0xc162433cabdcc19a};
  std::vector<std::uint64_t> got;
  for (int pass = 0; pass < 2; ++pass) {
    got.push_back(released_spline().adjust());
    got.push_back(free_points_released_focal().adjust());
    got.push_back(constrained_two_cameras().adjust());
    got.push_back(free_points_released_focal().adjust());
    got.push_back(released_spline().adjust());
  }
  const std::vector<std::uint64_t> want{pinned[2], pinned[0], pinned[1], pinned[0], pinned[2],
                                        pinned[2], pinned[0], pinned[1], pinned[0], pinned[2]};
  EXPECT_EQ(hex(got), hex(want));
}

// The soft-L1 total at a 1-pixel scale of an answer's measurable residual norms.
double cost_of(Run r) {
  r.adjust();
  double sum = 0.0;
  for (const double v : r.norms)
    if (std::isfinite(v)) sum += 2.0 * (std::sqrt(1.0 + v * v) - 1.0);
  return sum;
}

TEST(BundleAdjustDigest, SumsOverFixedChunksKeepTheCostOfThePointOrderSums) {
  // The same cases' costs when every entry took its terms in solve-set and point order and the reduced
  // system was factored by LU: a different order of the same sums moves the answer by rounding only.
  const double before[] = {0x1.63e1141f312e2p+15, 0x1.4e1da4ff0050fp+15, 0x1.6dc528c973316p+5};
  const double costs[] = {cost_of(free_points_released_focal()), cost_of(constrained_two_cameras()),
                          cost_of(released_spline())};
  for (std::size_t k = 0; k < 3; ++k) {
    const double cost = costs[k];
    EXPECT_NEAR(cost, before[k], 1e-9 * before[k]) << "case " << k;
  }
}

// Two SIMPLE_RADIAL_FISHEYE cameras with k1 released, alone or with the focal: the entries between
// lens columns, which the pool forms per observation and adds per camera, for each live pair.
Run released_k1(bool opt_f) {
  Run r = noisy_scene(200, 53);
  r.cams = {CameraIntrinsics{CameraModel::SimpleRadialFisheye{1000, 500, 400, 0.01}, 1000, 800},
            CameraIntrinsics{CameraModel::SimpleRadialFisheye{990, 500, 400, -0.01}, 1000, 800}};
  for (std::size_t i = 0; i < r.image_camera.size(); ++i) r.image_camera[i] = static_cast<std::uint32_t>(i % 2);
  r.options.opt_f = opt_f;
  r.options.opt_k1 = true;
  return r;
}

TEST(BundleAdjustDigest, ReleasedK1GivesOneThreadsBitsOnAnyThreadCount) {
  for (const bool opt_f : {true, false}) {
    std::uint64_t first = 0;
    for (int threads : {1, 2, 3, 4, 8, 15}) {
      tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
      tbb::task_arena arena(threads);
      const std::uint64_t d = arena.execute([&] { return released_k1(opt_f).adjust(); });
      if (threads == 1) first = d;
      EXPECT_EQ(d, first) << threads << " threads, opt_f " << opt_f;
    }
  }
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
