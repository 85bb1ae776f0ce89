#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/geometry/bundle_adjust/dense_lu.hpp"
#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"
#include "orvane_core/reconstruction/triangulation/points/verdict_rules.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::geometry::bundle_adjust {

using camera::intrinsics::CameraModel;
using camera::intrinsics::CameraModelKind;
using orvane_core_base::geometry::dot;
using orvane_core_base::geometry::Mat3;
using orvane_core_base::geometry::mul;
using orvane_core_base::geometry::norm;
using orvane_core_base::geometry::transpose;
using namespace orvane_core_base::geometry::vec_ops;

// The camera with the lens values a solve owns put in: the focal of the five focal models, k1 of
// SIMPLE_RADIAL_FISHEYE, the coefficients of a released spline.
CameraIntrinsics camera_with_lens(const CameraIntrinsics& camera, double focal, double k1,
                                  const std::vector<double>* spline) {
  if (spline) return camera.with_focal_bspline(focal, *spline);
  CameraIntrinsics out = camera;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CameraModel::SimplePinhole> ||
                      std::is_same_v<T, CameraModel::EquidistantFisheye> ||
                      std::is_same_v<T, CameraModel::OrvaneFisheye> ||
                      std::is_same_v<T, CameraModel::OrvanePinhole>) {
          m.f = focal;
        } else if constexpr (std::is_same_v<T, CameraModel::SimpleRadialFisheye>) {
          m.f = focal;
          m.k1 = k1;
        }
      },
      out.model.value);
  return out;
}

namespace {

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

Vec3 normalise(const Vec3& v) { return (1.0 / norm(v)) * v; }

std::size_t slot_of(const std::vector<std::uint32_t>& sorted, std::uint32_t value) {
  return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin());
}

// The iterate: everything a trial replaces wholesale.
struct IterState {
  std::vector<double> focal, k1;
  std::vector<std::vector<double>> coeffs;
  std::vector<CameraIntrinsics> cams;
  std::vector<RotQuaternion> rot;
  std::vector<Vec3> trans;
  std::vector<Vec3> values;
  std::vector<double> rho;
};

struct CameraInfo {
  std::size_t n_spline = 0;
  double bound = 0.0;
  bool pinhole = false;
  std::size_t offset = 0;
  bool seen = false;
  double max_radius = 0.0;
};

template <std::size_t N>
class Solver {
 public:
  Solver(const SolveState& st, const SolveProblem& pb, const orvane_progress::Progress& progress)
      : st_(st), pb_(pb), progress_(progress) {}

  bool run();

 private:
  void setup();
  std::vector<Vec3> materialised(const IterState& s) const;
  Vec3 origin_at(const DistanceOrigin& o, const IterState& s) const;
  double total_cost(const IterState& s) const;
  void linearise();
  void normal_equations();
  void schur_layout();
  bool trial(IterState& cand, std::vector<Mat3>& vinv);
  void write_back();

  const SolveState& st_;
  const SolveProblem& pb_;
  const orvane_progress::Progress& progress_;

  std::size_t n_cam_ = 0, L_ = 0, P_ = 0;
  std::vector<CameraInfo> cam_;
  std::vector<std::uint32_t> img_slots_, pt_slots_;
  std::vector<std::uint32_t> slot_camera_;
  std::vector<CostEntry> entries_;
  std::vector<std::uint8_t> direction_, held_, anchored_, ranged_, as_direction_;
  std::vector<double> range_;
  std::vector<Vec3> anchors_;
  bool any_anchor_ = false, any_origin_ = false;
  std::vector<std::optional<DistanceOrigin>> origins_;
  std::vector<std::vector<std::uint32_t>> point_obs_;
  IterState cur_;
  double cost_ = 0.0;

  // One iteration's linearisation and normal equations.
  std::vector<std::pair<Vec3, Vec3>> tangents_;
  std::vector<Mat3> rotm_;
  std::vector<ObsBlocks<N>> blocks_;
  std::vector<double> U_, gc_;
  std::vector<Mat3> V_;
  std::vector<Vec3> gj_;
  std::vector<std::array<Vec3, N>> W_;
  std::vector<std::vector<std::pair<std::uint32_t, Vec3>>> coupling_;
  std::vector<std::uint8_t> rho_frozen_, translation_observed_;
  bool all_translation_observed_ = true;
  std::vector<std::array<double, 4>> damped2_;
  // The iteration's frozen columns and, per point slot, the coupling rows that reach free columns:
  // sorted by column (stably, so every entry of S receives its terms in the order of the observations),
  // with the runs of consecutive columns as segments.
  std::vector<std::uint8_t> frozen_;
  std::vector<std::uint32_t> sp_off_, sp_col_, sp_first_, sp_src_, seg_off_;
  std::vector<std::uint8_t> layout_frozen_;
  bool layout_kept_ = false;
  std::vector<double> sp_wx_, sp_wy_, sp_wz_;
  std::vector<SchurSegment> segs_;
  std::vector<double> zx_, zy_, zz_;
  double lambda_ = 0.001;
  unsigned small_ = 0;
};

template <std::size_t N>
void Solver<N>::setup() {
  const Constraints& cons = *pb_.constraints;
  n_cam_ = st_.lenses.size();
  const std::size_t n_img = st_.quats.size(), n_pt = st_.points.size(), n_obs = pb_.obs_img.size();
  ORVANE_CHECK(st_.translations.size() == n_img, "translations must have one entry per image");
  ORVANE_CHECK(pb_.image_camera.size() == n_img, "image_camera must have one entry per image");
  ORVANE_CHECK(st_.point_at_infinity.size() == n_pt, "point_at_infinity must have one entry per point");
  ORVANE_CHECK(pb_.obs_pt.size() == n_obs && pb_.uv.size() == n_obs,
               "observation lists must have equal lengths");
  ORVANE_CHECK(cons.kinds.size() == n_pt, "constraints must have one entry per point");
  ORVANE_CHECK(!pb_.anchors || pb_.anchors->size() == n_pt, "anchors must have one entry per point");
  ORVANE_CHECK(!pb_.protected_obs || pb_.protected_obs->size() == n_obs,
               "protected must have one entry per observation");
  cam_.assign(n_cam_, {});
  for (std::size_t c = 0; c < n_cam_; ++c) {
    const Lens& lens = st_.lenses[c];
    CameraInfo& ci = cam_[c];
    if (lens.opt_bspline) {
      ci.n_spline = lens.spline_coefficients.size();
      if (const auto* f = std::get_if<CameraModel::OrvaneFisheye>(&lens.camera->model.value))
        ci.bound = f->theta_max;
      if (const auto* p = std::get_if<CameraModel::OrvanePinhole>(&lens.camera->model.value)) {
        ci.bound = p->rho_max;
        ci.pinhole = true;
      }
    }
    ci.offset = L_;
    L_ += ci.n_spline + 2;
  }
  for (std::uint32_t k : pb_.solve_set) {
    ORVANE_CHECK(k < n_obs, "solve_set must index observations");
    ORVANE_CHECK(pb_.obs_img[k] < n_img, "obs_img must be below the image count");
    ORVANE_CHECK(pb_.obs_pt[k] < n_pt, "obs_pt must be below the point count");
    img_slots_.push_back(pb_.obs_img[k]);
    pt_slots_.push_back(pb_.obs_pt[k]);
  }
  for (auto* v : {&img_slots_, &pt_slots_}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const std::size_t ni = img_slots_.size(), np = pt_slots_.size();
  P_ = L_ + 6 * ni;
  slot_camera_.resize(ni);
  for (std::size_t s = 0; s < ni; ++s) {
    ORVANE_CHECK(pb_.image_camera[img_slots_[s]] < n_cam_, "image_camera must be below the camera count");
    slot_camera_[s] = pb_.image_camera[img_slots_[s]];
  }
  const double s2 = pb_.loss_scale * pb_.loss_scale;
  const double ps = pb_.protected_loss_scale * pb_.loss_scale;
  entries_.reserve(pb_.solve_set.size());
  point_obs_.assign(np, {});
  for (std::size_t e = 0; e < pb_.solve_set.size(); ++e) {
    const std::uint32_t k = pb_.solve_set[e];
    CostEntry ce;
    ce.observation = k;
    ce.image_slot = static_cast<std::uint32_t>(slot_of(img_slots_, pb_.obs_img[k]));
    ce.point_slot = static_cast<std::uint32_t>(slot_of(pt_slots_, pb_.obs_pt[k]));
    ce.camera = slot_camera_[ce.image_slot];
    ce.s2 = (pb_.protected_obs && (*pb_.protected_obs)[k]) ? ps * ps : s2;
    cam_[ce.camera].seen = true;
    point_obs_[ce.point_slot].push_back(static_cast<std::uint32_t>(e));
    entries_.push_back(ce);
  }
  // Point representations.
  direction_.assign(np, 0);
  held_.assign(np, 0);
  anchored_.assign(np, 0);
  ranged_.assign(np, 0);
  as_direction_.assign(np, 0);
  range_.assign(np, 0.0);
  anchors_.assign(np, Vec3{0.0, 0.0, 0.0});
  cur_.values.resize(np);
  for (std::size_t j = 0; j < np; ++j) {
    const std::uint32_t p = pt_slots_[j];
    const Vec3& x = st_.points[p];
    cur_.values[j] = x;
    const bool pai = st_.point_at_infinity[p] != 0;
    if (pb_.anchors && cons.kinds[p] == kPointFree) {
      const Vec3 a = (*pb_.anchors)[p];
      bool ok = finite3(a);
      if (ok && pai) ok = dot(x, x) > 0.0;
      if (ok && !pai) {
        const double d = norm(x - a);
        ok = d > 0.0 && std::isfinite(d);
      }
      if (ok) {
        anchored_[j] = 1;
        anchors_[j] = a;
        any_anchor_ = true;
      }
    }
    direction_[j] = pai && !anchored_[j];
    held_[j] = cons.any_held && cons.kinds[p] == kPointHeld;
    if (cons.any_ranged && cons.kinds[p] == kPointRanged && std::isfinite(cons.distances[p])) {
      ranged_[j] = 1;
      range_[j] = cons.distances[p];
    }
    as_direction_[j] = direction_[j] || ranged_[j];
  }
  cur_.focal.resize(n_cam_);
  cur_.k1.resize(n_cam_);
  cur_.coeffs.resize(n_cam_);
  for (std::size_t c = 0; c < n_cam_; ++c) {
    cur_.focal[c] = st_.lenses[c].focal;
    cur_.k1[c] = st_.lenses[c].k1;
    cur_.coeffs[c] = st_.lenses[c].spline_coefficients;
  }
  cur_.rot.resize(ni);
  cur_.trans.resize(ni);
  for (std::size_t s = 0; s < ni; ++s) {
    cur_.rot[s] = st_.quats[img_slots_[s]];
    cur_.trans[s] = st_.translations[img_slots_[s]];
  }
  // Distance origins from the input poses.
  origins_.assign(np, std::nullopt);
  for (std::size_t j = 0; j < np; ++j) {
    if (!ranged_[j]) continue;
    const std::uint32_t p = pt_slots_[j];
    const auto& refs = cons.references[p];
    ORVANE_CHECK(!refs.empty(), "a ranged point at a finite distance needs reference images");
    DistanceOrigin o;
    for (std::uint32_t img : refs) {
      ORVANE_CHECK(img < n_img, "a reference image must be below the image count");
      const auto it = std::lower_bound(img_slots_.begin(), img_slots_.end(), img);
      if (it != img_slots_.end() && *it == img)
        o.slots.push_back(static_cast<std::uint32_t>(it - img_slots_.begin()));
      else
        o.fixed_sum = o.fixed_sum + st_.quats[img].camera_center(st_.translations[img]);
    }
    o.weight = 1.0 / static_cast<double>(refs.size());
    o.distance = range_[j];
    origins_[j] = std::move(o);
    any_origin_ = true;
  }
  for (std::size_t j = 0; j < np; ++j)
    if (origins_[j]) cur_.values[j] = normalise(cur_.values[j] - origin_at(*origins_[j], cur_));
  if (any_anchor_) {
    cur_.rho.assign(np, 0.0);
    for (std::size_t j = 0; j < np; ++j) {
      if (!anchored_[j]) continue;
      if (st_.point_at_infinity[pt_slots_[j]]) {
        cur_.values[j] = normalise(cur_.values[j]);
      } else {
        const Vec3 d = cur_.values[j] - anchors_[j];
        const double len = norm(d);
        cur_.values[j] = (1.0 / len) * d;
        cur_.rho[j] = 1.0 / len;
      }
    }
  }
  // Working cameras, then the largest observed radius about each principal point.
  cur_.cams.reserve(n_cam_);
  for (std::size_t c = 0; c < n_cam_; ++c) {
    const Lens& lens = st_.lenses[c];
    cur_.cams.push_back(camera_with_lens(*lens.camera, lens.focal, lens.k1,
                                         lens.opt_bspline ? &lens.spline_coefficients : nullptr));
  }
  for (const CostEntry& e : entries_) {
    const auto fp = cur_.cams[e.camera].model.focal_principal();
    const double r = std::hypot(pb_.uv[e.observation][0] - fp.cx, pb_.uv[e.observation][1] - fp.cy);
    if (!std::isnan(r)) cam_[e.camera].max_radius = std::max(cam_[e.camera].max_radius, r);
  }
  cost_ = total_cost(cur_);
}

template <std::size_t N>
Vec3 Solver<N>::origin_at(const DistanceOrigin& o, const IterState& s) const {
  Vec3 sum = o.fixed_sum;
  for (std::uint32_t js : o.slots) sum = sum + s.rot[js].camera_center(s.trans[js]);
  return o.weight * sum;
}

template <std::size_t N>
std::vector<Vec3> Solver<N>::materialised(const IterState& s) const {
  std::vector<Vec3> v = s.values;
  for (std::size_t j = 0; j < v.size(); ++j)
    if (origins_[j]) v[j] = origin_at(*origins_[j], s) + origins_[j]->distance * s.values[j];
  return v;
}

template <std::size_t N>
double Solver<N>::total_cost(const IterState& s) const {
  std::vector<Vec3> placed;
  if (any_origin_) placed = materialised(s);
  CostState cs;
  cs.cameras = s.cams;
  cs.rotations = s.rot;
  cs.translations = s.trans;
  cs.values = any_origin_ ? std::span<const Vec3>(placed) : std::span<const Vec3>(s.values);
  cs.direction = direction_;
  if (any_anchor_) {
    cs.anchored = anchored_;
    cs.anchors = anchors_;
    cs.inv_depth = s.rho;
  }
  return robust_cost(cs, entries_, pb_.uv);
}

template <std::size_t N>
void Solver<N>::linearise() {
  const std::size_t np = pt_slots_.size();
  tangents_.assign(np, {Vec3{0, 0, 0}, Vec3{0, 0, 0}});
  for (std::size_t j = 0; j < np; ++j)
    if (as_direction_[j] || anchored_[j])
      tangents_[j] = reconstruction::triangulation::points::tangent_basis(cur_.values[j]);
  std::vector<Vec3> placed;
  if (any_origin_) placed = materialised(cur_);
  std::vector<LinLens> lens(n_cam_);
  for (std::size_t c = 0; c < n_cam_; ++c) {
    const auto fp = cur_.cams[c].model.focal_principal();
    LinLens& l = lens[c];
    l.cx = fp.cx;
    l.cy = fp.cy;
    l.focal = cur_.focal[c];
    l.spline_count = cam_[c].n_spline;
    l.spline_max = cam_[c].bound;
    l.lens_column = cam_[c].offset;
    l.camera = &cur_.cams[c];
    l.analytic_jacobian = analytic_jacobian_model(cur_.cams[c]);
    l.opt_f = st_.lenses[c].opt_f;
    l.opt_k1 = st_.lenses[c].opt_k1;
    l.opt_bspline = st_.lenses[c].opt_bspline;
    l.pinhole_domain = cam_[c].pinhole;
  }
  LinContext ctx;
  ctx.lenses = lens;
  ctx.slot_camera = slot_camera_;
  ctx.rotations = cur_.rot;
  rotm_.resize(cur_.rot.size());
  for (std::size_t i = 0; i < cur_.rot.size(); ++i) rotm_[i] = cur_.rot[i].to_rotation_matrix();
  ctx.rotation_matrices = rotm_;
  ctx.translations = cur_.trans;
  ctx.values = any_origin_ ? std::span<const Vec3>(placed) : std::span<const Vec3>(cur_.values);
  ctx.tangents = tangents_;
  ctx.direction = direction_;
  ctx.held = held_;
  if (any_origin_) ctx.origins = origins_;
  if (any_anchor_) {
    ctx.anchored = anchored_;
    ctx.anchors = anchors_;
    ctx.inv_depth = cur_.rho;
  }
  ctx.uv = pb_.uv;
  ctx.first_pose_column = L_;
  blocks_.clear();
  blocks_.reserve(entries_.size());
  for (const CostEntry& e : entries_)
    blocks_.push_back(observation_blocks<N>(ctx, e.observation, e.image_slot, e.point_slot, e.s2));
}

template <std::size_t N>
void Solver<N>::normal_equations() {
  const std::size_t np = pt_slots_.size(), no = entries_.size();
  U_.assign(P_ * P_, 0.0);
  gc_.assign(P_, 0.0);
  V_.assign(np, Mat3{});
  gj_.assign(np, Vec3{0, 0, 0});
  W_.resize(no);
  coupling_.assign(any_origin_ ? no : 0, {});
  const std::size_t ni = img_slots_.size();
  translation_observed_.assign(ni, 0);
  for (const CostEntry& e : entries_) {
    const std::size_t j = e.point_slot;
    const bool counts = anchored_[j] ? cur_.rho[j] > 0.0 : !direction_[j];
    if (counts) translation_observed_[e.image_slot] = 1;
  }
  all_translation_observed_ = std::all_of(translation_observed_.begin(), translation_observed_.end(),
                                          [](std::uint8_t v) { return v != 0; });
  // Columns frozen whatever U holds: their rows and columns of S and their entries of b are overwritten
  // in every trial, so their sums are never formed. Spline columns are judged by U's diagonal and stay.
  frozen_.assign(P_, 0);
  for (std::size_t c = 0; c < n_cam_; ++c) {
    if (!(cam_[c].seen && st_.lenses[c].opt_f)) frozen_[cam_[c].offset] = 1;
    if (!(cam_[c].seen && st_.lenses[c].opt_k1)) frozen_[cam_[c].offset + 1] = 1;
  }
  if (!all_translation_observed_)
    for (std::size_t s = 0; s < ni; ++s)
      if (!translation_observed_[s])
        for (std::size_t k = 3; k < 6; ++k) frozen_[L_ + 6 * s + k] = 1;
  // Eight distinct, ascending columns per observation and no extras: U[x][y] and U[y][x] receive the
  // same terms in the same order, so the upper triangle is summed and mirrored.
  const bool mirror_u = N == 8 && !any_origin_;
  for (std::size_t o = 0; o < no; ++o) {
    const ObsBlocks<N>& b = blocks_[o];
    const auto& r = b.residual;
    std::array<std::size_t, N> live;
    std::size_t n_live = 0;
    for (std::size_t a = 0; a < N; ++a)
      if (!frozen_[b.columns[a]]) live[n_live++] = a;
    for (std::size_t ia = 0; ia < n_live; ++ia) {
      const std::size_t a = live[ia];
      const auto& ca = b.camera[a];
      gc_[b.columns[a]] += ca[0] * r[0] + ca[1] * r[1];
      double* row = &U_[b.columns[a] * P_];
      for (std::size_t ic = mirror_u ? ia : 0; ic < n_live; ++ic) {
        const std::size_t c = live[ic];
        row[b.columns[c]] += ca[0] * b.camera[c][0] + ca[1] * b.camera[c][1];
      }
    }
    for (const ExtraColumn& e : b.extras) {
      gc_[e.column] += e.dx * r[0] + e.dy * r[1];
      for (std::size_t a = 0; a < N; ++a) {
        const double v = e.dx * b.camera[a][0] + e.dy * b.camera[a][1];
        U_[e.column * P_ + b.columns[a]] += v;
        U_[b.columns[a] * P_ + e.column] += v;
      }
      for (const ExtraColumn& f : b.extras) U_[f.column * P_ + e.column] += e.dx * f.dx + e.dy * f.dy;
    }
    const std::size_t j = b.point;
    for (int x = 0; x < 3; ++x) {
      const auto& px = b.point_block[x];
      gj_[j][x] += px[0] * r[0] + px[1] * r[1];
      for (int y = 0; y < 3; ++y) V_[j][x][y] += px[0] * b.point_block[y][0] + px[1] * b.point_block[y][1];
    }
    // A frozen column's step is zero, so its coupling is never read.
    for (std::size_t ia = 0; ia < n_live; ++ia) {
      const std::size_t a = live[ia];
      for (int x = 0; x < 3; ++x)
        W_[o][a][x] = b.camera[a][0] * b.point_block[x][0] + b.camera[a][1] * b.point_block[x][1];
    }
    if (any_origin_)
      for (const ExtraColumn& e : b.extras) {
        Vec3 w;
        for (int x = 0; x < 3; ++x) w[x] = e.dx * b.point_block[x][0] + e.dy * b.point_block[x][1];
        coupling_[o].push_back({e.column, w});
      }
  }
  if (mirror_u)
    for (std::size_t x = 0; x < P_; ++x)
      for (std::size_t y = x + 1; y < P_; ++y) U_[y * P_ + x] = U_[x * P_ + y];
  rho_frozen_.assign(np, 0);
  if (any_anchor_)
    for (std::size_t j = 0; j < np; ++j) {
      if (!anchored_[j] || cur_.rho[j] != 0.0 || !(gj_[j][2] >= 0.0)) continue;
      rho_frozen_[j] = 1;
      for (int x = 0; x < 3; ++x) V_[j][2][x] = V_[j][x][2] = 0.0;
      gj_[j][2] = 0.0;
      for (std::uint32_t o : point_obs_[j])
        for (std::size_t a = 0; a < N; ++a) W_[o][a][2] = 0.0;
    }
  schur_layout();
}

template <std::size_t N>
void Solver<N>::schur_layout() {
  const std::size_t np = pt_slots_.size();
  // Spline coefficients no observation touches are frozen too.
  for (std::size_t c = 0; c < n_cam_; ++c)
    for (std::size_t t = 2; t < cam_[c].n_spline + 2; ++t) {
      const std::size_t k = cam_[c].offset + t;
      if (!(cam_[c].seen && U_[k * P_ + k] > 0.0)) frozen_[k] = 1;
    }
  // With eight columns and no ranged point, an observation's columns stay the same through the solve:
  // while the frozen set does too, only the values move into the kept layout.
  const bool reusable = N == 8 && !any_origin_;
  if (reusable && layout_kept_ && frozen_ == layout_frozen_) {
    for (std::size_t e = 0; e < sp_src_.size(); ++e) {
      const Vec3& w = W_[sp_src_[e] / N][sp_src_[e] % N];
      sp_wx_[e] = w[0];
      sp_wy_[e] = w[1];
      sp_wz_[e] = w[2];
    }
    return;
  }
  // A frozen row and column of S are overwritten whole, so their terms are never formed.
  sp_off_.assign(1, 0);
  seg_off_.assign(1, 0);
  sp_col_.clear();
  sp_first_.clear();
  sp_src_.clear();
  sp_wx_.clear();
  sp_wy_.clear();
  sp_wz_.clear();
  segs_.clear();
  struct Row {
    std::uint32_t col;
    std::uint32_t src;  // observation · N + column of the block; unused with ranged points
    Vec3 w;
  };
  std::vector<Row> rows;
  std::size_t widest = 0;
  const std::size_t bound = entries_.size() * N;
  for (auto* v : {&sp_col_, &sp_first_, &sp_src_}) v->reserve(bound);
  for (auto* v : {&sp_wx_, &sp_wy_, &sp_wz_}) v->reserve(bound);
  segs_.reserve(bound);
  for (std::size_t j = 0; j < np; ++j) {
    if (!held_[j]) {
      // Lens columns first, each class in observation order: often sorted already, and a stable sort
      // of this order is a stable sort of the plain one.
      rows.clear();
      for (int lens_class = 1; lens_class >= 0; --lens_class)
        for (std::uint32_t o : point_obs_[j]) {
          for (std::size_t a = 0; a < N; ++a) {
            const std::uint32_t col = blocks_[o].columns[a];
            if (!frozen_[col] && (col < L_) == (lens_class == 1))
              rows.push_back({col, static_cast<std::uint32_t>(o * N + a), W_[o][a]});
          }
          if (any_origin_)
            for (const auto& [col, w] : coupling_[o])
              if (!frozen_[col] && (col < L_) == (lens_class == 1)) rows.push_back({col, 0, w});
        }
      const auto by_column = [](const Row& x, const Row& y) { return x.col < y.col; };
      if (!std::is_sorted(rows.begin(), rows.end(), by_column))
        std::stable_sort(rows.begin(), rows.end(), by_column);
      const std::size_t base = sp_col_.size();
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::uint32_t col = rows[r].col;
        if (r == 0 || col != rows[r - 1].col + 1) segs_.push_back({col, static_cast<std::uint32_t>(r), 0});
        ++segs_.back().len;
        sp_first_.push_back(r > 0 && col == rows[r - 1].col ? sp_first_.back() : static_cast<std::uint32_t>(r));
        sp_col_.push_back(col);
        sp_src_.push_back(rows[r].src);
        sp_wx_.push_back(rows[r].w[0]);
        sp_wy_.push_back(rows[r].w[1]);
        sp_wz_.push_back(rows[r].w[2]);
      }
      widest = std::max(widest, sp_col_.size() - base);
    }
    sp_off_.push_back(static_cast<std::uint32_t>(sp_col_.size()));
    seg_off_.push_back(static_cast<std::uint32_t>(segs_.size()));
  }
  zx_.resize(widest);
  zy_.resize(widest);
  zz_.resize(widest);
  layout_kept_ = reusable;
  layout_frozen_ = frozen_;
}

template <std::size_t N>
bool Solver<N>::trial(IterState& cand, std::vector<Mat3>& vinv) {
  const std::size_t np = pt_slots_.size(), ni = img_slots_.size();
  std::vector<double> S = U_;
  std::vector<double> b = gc_;
  for (std::size_t k = 0; k < P_; ++k)
    S[k * P_ + k] = U_[k * P_ + k] + lambda_ * std::max(U_[k * P_ + k], 1e-12);
  if (any_anchor_) damped2_.assign(np, {1.0, 0.0, 0.0, 1.0});
  for (std::size_t j = 0; j < np; ++j) {
    if (held_[j]) {
      vinv[j] = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
      continue;
    }
    Mat3 d = V_[j];
    d[0][0] += lambda_ * std::max(V_[j][0][0], 1e-12);
    d[1][1] += lambda_ * std::max(V_[j][1][1], 1e-12);
    if (as_direction_[j]) {
      d[2][2] = 1.0;
    } else {
      d[2][2] += lambda_ * std::max(V_[j][2][2], 1e-12);
      if (rho_frozen_[j]) d[2][2] = 1.0;
    }
    if (any_anchor_) damped2_[j] = {d[0][0], d[0][1], d[1][0], d[1][1]};
    const double det = orvane_core_base::geometry::determinant(d);
    if (det == 0.0) return false;
    Mat3 adj;
    adj[0][0] = d[1][1] * d[2][2] - d[1][2] * d[2][1];
    adj[0][1] = d[0][2] * d[2][1] - d[0][1] * d[2][2];
    adj[0][2] = d[0][1] * d[1][2] - d[0][2] * d[1][1];
    adj[1][0] = d[1][2] * d[2][0] - d[1][0] * d[2][2];
    adj[1][1] = d[0][0] * d[2][2] - d[0][2] * d[2][0];
    adj[1][2] = d[0][2] * d[1][0] - d[0][0] * d[1][2];
    adj[2][0] = d[1][0] * d[2][1] - d[1][1] * d[2][0];
    adj[2][1] = d[0][1] * d[2][0] - d[0][0] * d[2][1];
    adj[2][2] = d[0][0] * d[1][1] - d[0][1] * d[1][0];
    for (auto& row : adj)
      for (double& v : row) v /= det;
    vinv[j] = adj;
  }
  // Schur complement, upper triangle: every observation of a point contributes its dense rows and its
  // extra rows.
  for (std::size_t j = 0; j < np; ++j) {
    if (held_[j]) continue;
    const Mat3& vi = vinv[j];
    const Vec3 y = mul(vi, gj_[j]);
    const std::size_t lo = sp_off_[j], n = sp_off_[j + 1] - lo;
    const double *wx = &sp_wx_[lo], *wy = &sp_wy_[lo], *wz = &sp_wz_[lo];
    for (std::size_t r = 0; r < n; ++r) {
      const Vec3 w{wx[r], wy[r], wz[r]};
      b[sp_col_[lo + r]] -= dot(w, y);
      // wᵀ·V⁻¹ as a row.
      zx_[r] = w[0] * vi[0][0] + w[1] * vi[1][0] + w[2] * vi[2][0];
      zy_[r] = w[0] * vi[0][1] + w[1] * vi[1][1] + w[2] * vi[2][1];
      zz_[r] = w[0] * vi[0][2] + w[1] * vi[1][2] + w[2] * vi[2][2];
    }
    schur_point_update(S.data(), P_, std::span<const std::uint32_t>(sp_col_.data() + lo, n),
                       sp_first_.data() + lo, zx_.data(), zy_.data(), zz_.data(), wx, wy, wz,
                       std::span<const SchurSegment>(segs_.data() + seg_off_[j], seg_off_[j + 1] - seg_off_[j]));
  }
  // S is symmetric: its strict lower triangle is the mirror of the upper one.
  for (std::size_t x = 0; x < P_; ++x)
    for (std::size_t y = x + 1; y < P_; ++y) S[y * P_ + x] = S[x * P_ + y];
  auto freeze = [&](std::size_t k) {
    for (std::size_t c = 0; c < P_; ++c) S[k * P_ + c] = S[c * P_ + k] = 0.0;
    S[k * P_ + k] = 1.0;
    b[k] = 0.0;
  };
  for (std::size_t k = 0; k < P_; ++k)
    if (frozen_[k]) freeze(k);
  for (double& v : b) v = -v;
  if (!lu_solve_in_place(S, b, P_)) return false;
  const std::vector<double>& x = b;
  // Lens candidates.
  cand.focal = cur_.focal;
  cand.k1 = cur_.k1;
  cand.coeffs = cur_.coeffs;
  cand.cams = cur_.cams;
  for (std::size_t c = 0; c < n_cam_; ++c) {
    if (!cam_[c].seen) continue;
    const Lens& lens = st_.lenses[c];
    const std::size_t off = cam_[c].offset;
    if (lens.opt_f) {
      cand.focal[c] = cur_.focal[c] + x[off];
      if (!(std::isfinite(cand.focal[c]) && cand.focal[c] > 1e-6)) return false;
    }
    if (lens.opt_k1) {
      const double k1 = cur_.k1[c] + x[off + 1];
      if (!std::isfinite(k1)) return false;
      if (k1 < 0.0) {
        const double theta = 1.0 / std::sqrt(-3.0 * k1);
        if (theta < std::numbers::pi && (2.0 / 3.0) * cand.focal[c] * theta <= cam_[c].max_radius)
          return false;
      }
      cand.k1[c] = k1;
    }
    if (lens.opt_bspline) {
      for (std::size_t t = 0; t < cam_[c].n_spline; ++t) {
        cand.coeffs[c][t] = cur_.coeffs[c][t] + x[off + 2 + t];
        if (!std::isfinite(cand.coeffs[c][t])) return false;
      }
      if (!camera::distortion::bspline::bspline_is_monotone(cand.coeffs[c], cam_[c].bound, cam_[c].bound))
        return false;
    }
  }
  // Poses.
  cand.rot.resize(ni);
  cand.trans.resize(ni);
  for (std::size_t s = 0; s < ni; ++s) {
    const Vec3 h{0.5 * x[L_ + 6 * s], 0.5 * x[L_ + 6 * s + 1], 0.5 * x[L_ + 6 * s + 2]};
    const double h2 = dot(h, h);
    if (h2 <= 0x1p-104) {
      cand.rot[s] = cur_.rot[s];
    } else {
      const double hn = std::sqrt(h2);
      const double sn = std::sin(hn) / hn;
      const auto dq = RotQuaternion::unnormalized(std::cos(hn), sn * h[0], sn * h[1], sn * h[2]);
      cand.rot[s] = dq * cur_.rot[s];
    }
    cand.trans[s] = cur_.trans[s];
    if (translation_observed_[s] || all_translation_observed_)
      cand.trans[s] = cur_.trans[s] + Vec3{x[L_ + 6 * s + 3], x[L_ + 6 * s + 4], x[L_ + 6 * s + 5]};
  }
  // Points by back-substitution.
  cand.values = cur_.values;
  cand.rho = cur_.rho;
  for (std::size_t j = 0; j < np; ++j) {
    if (held_[j]) continue;
    Vec3 rhs = gj_[j];
    for (std::uint32_t o : point_obs_[j]) {
      for (std::size_t a = 0; a < N; ++a)
        if (!frozen_[blocks_[o].columns[a]]) rhs = rhs + x[blocks_[o].columns[a]] * W_[o][a];
      if (any_origin_)
        for (const auto& [k, w] : coupling_[o]) rhs = rhs + x[k] * w;
    }
    Vec3 delta = mul(vinv[j], rhs);
    const auto& [t1, t2] = tangents_[j];
    if (anchored_[j]) {
      double rho = cur_.rho[j] - delta[2];
      if (rho < 0.0) {
        rho = 0.0;
        const auto& m = damped2_[j];
        const double det = m[0] * m[3] - m[1] * m[2];
        if (cur_.rho[j] == 0.0 && det != 0.0) {
          delta[0] = (m[3] * rhs[0] - m[1] * rhs[1]) / det;
          delta[1] = (-m[2] * rhs[0] + m[0] * rhs[1]) / det;
        }
      }
      cand.rho[j] = rho;
      cand.values[j] = normalise(cur_.values[j] - delta[0] * t1 - delta[1] * t2);
    } else if (as_direction_[j]) {
      cand.values[j] = normalise(cur_.values[j] - delta[0] * t1 - delta[1] * t2);
    } else {
      cand.values[j] = cur_.values[j] - delta;
    }
  }
  for (std::size_t c = 0; c < n_cam_; ++c) {
    if (!cam_[c].seen) continue;
    const Lens& lens = st_.lenses[c];
    if (lens.opt_bspline)
      cand.cams[c] = cur_.cams[c].with_focal_bspline(cand.focal[c], cand.coeffs[c]);
    else
      cand.cams[c] = camera_with_lens(cur_.cams[c], cand.focal[c], cand.k1[c], nullptr);
  }
  return true;
}

template <std::size_t N>
void Solver<N>::write_back() {
  std::vector<Vec3> placed = any_origin_ ? materialised(cur_) : cur_.values;
  for (std::size_t s = 0; s < img_slots_.size(); ++s) {
    st_.quats[img_slots_[s]] = cur_.rot[s];
    st_.translations[img_slots_[s]] = cur_.trans[s];
  }
  for (std::size_t j = 0; j < pt_slots_.size(); ++j) {
    if (held_[j]) continue;
    const std::uint32_t p = pt_slots_[j];
    if (anchored_[j]) {
      const double rho = cur_.rho[j];
      const Vec3 x = anchors_[j] + (1.0 / rho) * cur_.values[j];
      const bool inf = std::isinf(x[0]) || std::isinf(x[1]) || std::isinf(x[2]);
      if (rho <= 0.0 || inf) {
        st_.points[p] = cur_.values[j];
        st_.point_at_infinity[p] = 1;
      } else {
        st_.points[p] = x;
        st_.point_at_infinity[p] = 0;
      }
    } else {
      st_.points[p] = placed[j];
    }
  }
  for (std::size_t c = 0; c < n_cam_; ++c) {
    st_.lenses[c].focal = cur_.focal[c];
    st_.lenses[c].k1 = cur_.k1[c];
    st_.lenses[c].spline_coefficients = cur_.coeffs[c];
  }
}

template <std::size_t N>
bool Solver<N>::run() {
  setup();
  bool converged = false;
  std::size_t iteration = 0;
  std::vector<Mat3> vinv(pt_slots_.size());
  IterState cand;
  while (pb_.max_iters > 0) {
    if (progress_.is_cancelled()) break;
    progress_.count(iteration, pb_.max_iters, "iteration");
    {
      auto phase = progress_.detail_phase("linearise");
      linearise();
    }
    {
      auto phase = progress_.detail_phase("normal equations");
      normal_equations();
    }
    bool stop = false;
    {
      auto phase = progress_.detail_phase("damping ladder");
      ++iteration;
      bool accepted = false;
      for (int t = 0; t < 12; ++t) {
        if (!trial(cand, vinv)) {
          lambda_ *= 4.0;
          continue;
        }
        const double c = total_cost(cand);
        if (c < cost_) {
          const double rel = (cost_ - c) / std::max(cost_, 1e-300);
          lambda_ = std::max(lambda_ * 0.5, 1e-12);
          if (rel < 1e-8) {
            if (++small_ >= 2) lambda_ = std::numeric_limits<double>::infinity();
          } else {
            small_ = 0;
          }
          std::swap(cur_, cand);
          cost_ = c;
          accepted = true;
          break;
        }
        lambda_ *= 4.0;
        if (lambda_ > 1e12) {
          stop = true;
          break;
        }
      }
      if (!accepted && !stop) stop = true;
    }
    if (stop || std::isinf(lambda_)) {
      converged = true;
      break;
    }
    if (iteration == pb_.max_iters) break;
  }
  write_back();
  return converged;
}

}  // namespace

template <std::size_t N>
bool solve_lm(const SolveState& state, const SolveProblem& problem,
              const orvane_progress::Progress& progress) {
  ORVANE_CHECK(problem.constraints != nullptr, "solve_lm needs constraints");
  Solver<N> solver(state, problem, progress);
  return solver.run();
}

template bool solve_lm<8>(const SolveState&, const SolveProblem&, const orvane_progress::Progress&);
template bool solve_lm<12>(const SolveState&, const SolveProblem&, const orvane_progress::Progress&);

}  // namespace orvane_core::geometry::bundle_adjust
