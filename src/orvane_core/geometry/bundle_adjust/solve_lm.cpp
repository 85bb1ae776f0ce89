#include "orvane_core/geometry/bundle_adjust/solve_lm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_core/camera/distortion/bspline.hpp"
#include "orvane_core/geometry/bundle_adjust/dense_cholesky.hpp"
#include "orvane_core/geometry/bundle_adjust/dense_lu.hpp"
#include "orvane_core/geometry/bundle_adjust/observation_blocks.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core/geometry/bundle_adjust/pool_team.hpp"
#include "orvane_core/geometry/bundle_adjust/schur_tiles.hpp"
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

namespace {

// The focal of the five focal models and k1 of SIMPLE_RADIAL_FISHEYE put into `camera` in place.
void put_lens(CameraIntrinsics& camera, double focal, double k1) {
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
      camera.model.value);
}

// What CameraIntrinsics::with_focal_bspline gives, in place: a trial's camera reuses the storage of
// its coefficients instead of allocating them again.
void put_focal_bspline(CameraIntrinsics& camera, double focal, std::span<const double> coefficients) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CameraModel::SimplePinhole> ||
                      std::is_same_v<T, CameraModel::SimpleRadialFisheye> ||
                      std::is_same_v<T, CameraModel::EquidistantFisheye>) {
          m.f = focal;
        } else if constexpr (std::is_same_v<T, CameraModel::OrvaneFisheye> ||
                             std::is_same_v<T, CameraModel::OrvanePinhole>) {
          m.f = focal;
          if (coefficients.size() == 1)
            m.coefficients.clear();
          else
            m.coefficients.assign(coefficients.begin(), coefficients.end());
        }
      },
      camera.model.value);
}

}  // namespace

// The camera with the lens values a solve owns put in: the focal of the five focal models, k1 of
// SIMPLE_RADIAL_FISHEYE, the coefficients of a released spline.
CameraIntrinsics camera_with_lens(const CameraIntrinsics& camera, double focal, double k1,
                                  const std::vector<double>* spline) {
  if (spline) return camera.with_focal_bspline(focal, *spline);
  CameraIntrinsics out = camera;
  put_lens(out, focal, k1);
  return out;
}

namespace {

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

Vec3 normalise(const Vec3& v) { return (1.0 / norm(v)) * v; }

// The ascending distinct values of `ids` (each below n), and each value's position among them in
// `slot` (n entries): marks instead of a sort, as every solve builds them anew.
void distinct_slots(std::size_t n, std::span<const std::uint32_t> ids, std::span<const std::uint32_t> solve_set,
                    std::vector<std::uint32_t>& slots, std::vector<std::uint32_t>& slot) {
  constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
  slot.assign(n, kAbsent);
  for (const std::uint32_t k : solve_set) slot[ids[k]] = 0;
  slots.clear();
  for (std::size_t v = 0; v < n; ++v)
    if (slot[v] != kAbsent) {
      slot[v] = static_cast<std::uint32_t>(slots.size());
      slots.push_back(static_cast<std::uint32_t>(v));
    }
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

// Storage whose elements are left unset when it is sized: every element is written before it is read,
// by the loop that fills it, so the pages are first touched there, on the pool, and not all by the
// calling thread. Elements are plain data, which the allocation itself brings to life.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

// Sizes the empty `v` to n unset elements, asking for huge pages first.
template <class T>
void size_unset(UnsetVector<T>& v, std::size_t n) {
  v.reserve(n);
  orvane_archive_io::advise_huge_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

// Sizes the empty `v` to n unset elements, from `spare`'s storage when it has room (its old contents
// are as unset as fresh ones); a spare too small is let go before anything larger is asked for.
template <class T>
void size_unset_from(UnsetVector<T>* spare, UnsetVector<T>& v, std::size_t n) {
  if (spare && spare->capacity() >= n) {
    v.swap(*spare);
    v.clear();
    v.resize(n);
    return;
  }
  if (spare) UnsetVector<T>().swap(*spare);
  size_unset(v, n);
}

template <std::size_t N>
struct SpareOf {
  std::vector<ObsBlocks<N>> blocks;
  UnsetVector<std::array<Vec3, N>> couplings;
};

}  // namespace

// The largest buffers of a solve, handed on to the next.
struct SolveWorkspace::Storage {
  UnsetVector<double> normal, damped, factor, chunk_sums, row_values;
  UnsetVector<std::uint32_t> row_columns, row_firsts, row_sources;
  UnsetVector<SchurSegment> segments;
  SpareOf<8> n8;
  SpareOf<12> n12;

  template <std::size_t N>
  SpareOf<N>& of() {
    if constexpr (N == 8)
      return n8;
    else
      return n12;
  }
};

SolveWorkspace::SolveWorkspace() : storage_(std::make_unique<Storage>()) {}
SolveWorkspace::~SolveWorkspace() = default;

std::size_t SolveWorkspace::bytes() const {
  const Storage& s = *storage_;
  auto of = [](const auto& v) { return v.capacity() * sizeof(typename std::decay_t<decltype(v)>::value_type); };
  return of(s.normal) + of(s.damped) + of(s.factor) + of(s.chunk_sums) + of(s.row_values) + of(s.row_columns) +
         of(s.row_firsts) + of(s.row_sources) + of(s.segments) + of(s.n8.blocks) + of(s.n8.couplings) +
         of(s.n12.blocks) + of(s.n12.couplings);
}

namespace {

// Items per task of the data-parallel loops.
constexpr std::size_t kObsGrain = 512;
constexpr std::size_t kPointGrain = 128;
// Points whose observations are linearised together: their blocks stay in the cache for their sums.
constexpr std::size_t kLinearisedTogether = 16;
constexpr std::size_t kRowGrain = 16;
constexpr std::size_t kAddRowGrain = 4;
// Pieces of a Schur chunk in a team's back-substitution and in its linearisation: 16 chunks of 4 pieces
// on 15 threads left a 136k-observation adjustment 9 % slower than 8 pieces, whose sums are the same.
constexpr std::size_t kBackParts = 8;
constexpr std::size_t kLinearParts = 8;
// A reduced system narrower than this is cleared and mirrored on the calling thread: a few hundred
// kilobytes are copied faster than the pool is woken.
constexpr std::size_t kPoolColumns = 512;
// With a team awake, passes over the rows of a reduced system from this width go to it.
constexpr std::size_t kTeamColumns = 64;
// The points are cut into at most this many chunks of about equal Schur work; each chunk forms its
// points' terms of U and g_c, and later of the Schur complement and b, whole, into a matrix and vector
// of its own. The cut depends on the problem alone, never on the thread count.
constexpr std::size_t kMaxSchurChunks = 16;
// A chunk's Schur work, in entry updates, is at least this and at least P², so that adding its matrix
// into the reduced system costs little beside forming it.
constexpr std::uint64_t kMinChunkWork = std::uint64_t{1} << 16;
// The chunks' own matrices, together, stay below this many bytes.
constexpr std::size_t kChunkBytes = std::size_t{128} << 20;
// What a band of one thread's share costs beyond its rows' work, in chunk-times: each band reads all of
// its chunk's rows (see schur_bands).
constexpr double kBandReadChunks = 0.15;

// Solve-set positions grouped by key(e), each group in solve-set order.
template <class Key>
void group_positions(std::size_t groups, std::size_t n, const Key& key, std::vector<std::uint32_t>& off,
                     std::vector<std::uint32_t>& idx) {
  off.assign(groups + 1, 0);
  for (std::size_t e = 0; e < n; ++e) ++off[key(e) + 1];
  for (std::size_t g = 0; g < groups; ++g) off[g + 1] += off[g];
  idx.resize(n);
  std::vector<std::uint32_t> next(off.begin(), off.end() - 1);
  for (std::size_t e = 0; e < n; ++e) idx[next[key(e)]++] = static_cast<std::uint32_t>(e);
}

// The solve. Every per-observation and per-point term of an iteration is computed on the pool into a
// slot of its own. The sums into U, g_c, the Schur complement and b run over a fixed cut of the points
// into chunks (from the solve alone, never from the thread count): each chunk sums its points in point
// order, each point's observations in solve-set order, into matrices of its own, and the chunks are
// added in chunk order. The cost's terms are added on the calling thread in solve-set order. The answer
// is the same on any number of threads, one thread included. Buffers are sized in the setup and reused
// by every iteration.
template <std::size_t N>
class Solver {
 public:
  Solver(const SolveState& st, const SolveProblem& pb, const orvane_progress::Progress& progress)
      : st_(st), pb_(pb), progress_(progress), spare_(pb.workspace ? &pb.workspace->storage() : nullptr) {}
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;
  // The large buffers go back to the workspace for the next solve.
  ~Solver() {
    if (!spare_) return;
    spare_->normal.swap(U_);
    spare_->damped.swap(S_);
    spare_->factor.swap(F_);
    spare_->chunk_sums.swap(chunk_s_);
    spare_->row_values.swap(sp_w_);
    spare_->row_columns.swap(sp_col_);
    spare_->row_firsts.swap(sp_first_);
    spare_->row_sources.swap(sp_src_);
    spare_->segments.swap(segs_);
    spare_->template of<N>().blocks.swap(blocks_);
    spare_->template of<N>().couplings.swap(W_);
  }

  bool run();

 private:
  void setup();
  void allocate();
  void materialise(const IterState& s);
  Vec3 origin_at(const DistanceOrigin& o, const IterState& s) const;
  // The cost view of s: its cameras and values, through the placed points where origins are in use.
  // The state's cost view; its lenses' tables read s's cameras, which stay unchanged while it is read.
  CostState cost_state(const IterState& s);
  double total_cost(const IterState& s);
  void freeze_columns();
  void linearise();
  void normal_equations();
  void point_terms(std::size_t j);
  void point_sums(std::size_t o, Mat3& v, Vec3& g) const;
  void point_obs_terms(std::size_t o, Mat3& v, Vec3& g);
  void point_finish(std::size_t j);
  void camera_side_terms(std::size_t o, double* u, double* g);
  void linear_tasks();
  void clear_camera_sums();
  void origin_terms();
  void schur_layout();
  void point_layout(std::size_t j);
  void schur_chunks();
  void schur_point(std::size_t j, double* s, double* b, double* z);
  void prefetch_schur_rows(std::size_t j) const;
  void prefetch_schur_tiles(std::size_t j, const double* s) const;
  void tile_lists();
  void point_lens_rows(std::size_t j);
  void schur_point_tiles(std::size_t j, double* s, double* b, std::uint32_t row_lo = 0,
                         std::uint32_t row_hi = 0xffffffffu);
  void schur_bands();
  void clear_chunk_rows(std::size_t c, double* s, double* b, std::size_t lo, std::size_t hi) const;
  void prefetch_tile_rows(std::size_t j) const;
  void prefetch_tile_tiles(std::size_t j, const double* s) const;
  void clear_chunk(std::size_t c, double* s, double* b) const;
  void add_chunks(double* s, double* b);
  void add_chunk_rows(std::size_t c, double* s, double* b, std::size_t lo, std::size_t hi, double* cs, double* cb,
                      bool clear);
  template <class F>
  void over_chunks(double* s, double* b, const F& body);
  bool trial();
  bool point_inverse(std::size_t j, Mat3& vi, std::array<double, 4>* d2) const;
  void back_substitute(std::size_t j, const std::vector<double>& x);
  void write_back();
  // Whether a pass over the rows of the reduced system goes to the pool: a team's threads are awake
  // and take small ones; otherwise only wide systems pay for waking the pool.
  bool rows_on_pool() const { return PoolTeam::current() ? P_ >= kTeamColumns : P_ >= kPoolColumns; }
  // Points [first, last) of piece q of chunk c cut in `parts` pieces.
  std::pair<std::size_t, std::size_t> chunk_piece(std::size_t c, std::size_t q, std::size_t parts) const {
    const std::size_t first = chunk_first_[c], len = chunk_first_[c + 1] - first;
    return {first + len * q / parts, first + len * (q + 1) / parts};
  }
  std::span<const std::uint32_t> obs_of(std::size_t j) const {
    return {pt_obs_.data() + pt_obs_off_[j], pt_obs_off_[j + 1] - pt_obs_off_[j]};
  }

  const SolveState& st_;
  const SolveProblem& pb_;
  const orvane_progress::Progress& progress_;
  SolveWorkspace::Storage* spare_ = nullptr;
  std::size_t conc_ = 1;
  bool par_ = false;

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
  // Solve-set positions per point slot.
  std::vector<std::uint32_t> pt_obs_off_, pt_obs_;
  IterState cur_, cand_;
  double cost_ = 0.0;
  std::vector<double> terms_;
  std::vector<Vec3> placed_;

  // One iteration's linearisation and normal equations.
  std::vector<LinLens> lens_;
  std::vector<InlineLens> cost_lenses_;
  std::vector<std::pair<Vec3, Vec3>> tangents_;
  std::vector<Mat3> rotm_;
  std::vector<ObsBlocks<N>> blocks_;
  UnsetVector<double> U_;
  std::vector<double> gc_;
  std::vector<Mat3> V_;
  std::vector<Vec3> gj_;
  UnsetVector<std::array<Vec3, N>> W_;
  std::vector<std::vector<std::pair<std::uint32_t, Vec3>>> coupling_;
  std::vector<std::uint8_t> rho_frozen_, translation_observed_;
  bool all_translation_observed_ = true;
  std::vector<std::array<double, 4>> damped2_;
  // The iteration's frozen columns and, per point slot, the coupling rows that reach free columns:
  // sorted by column (stably, so every entry of S receives its terms in the order of the observations),
  // with the runs of consecutive columns as segments. Point j's rows start at row_cap_[j], its
  // segments too; each has room for every row its observations can give.
  std::vector<std::uint8_t> frozen_;
  std::vector<std::uint32_t> row_cap_, sp_len_, seg_len_;
  UnsetVector<std::uint32_t> sp_col_, sp_first_, sp_src_;
  std::vector<std::uint8_t> layout_frozen_;
  bool layout_kept_ = false, layout_reused_ = false;
  // Point j's coupling rows' x, y and z, each in a block of its row room, the three blocks together.
  UnsetVector<double> sp_w_;
  double* w_of(std::size_t j, int axis) {
    return &sp_w_[3 * std::size_t{row_cap_[j]} + axis * std::size_t{row_cap_[j + 1] - row_cap_[j]}];
  }
  UnsetVector<SchurSegment> segs_;
  // With no ranged point the Schur update goes tile by tile from each observation's own rows (kStride
  // doubles in sp_w_, at the observation's place among its point's), and needs neither the sorted rows
  // nor their segments. Per place: the first pose column of the image, and the point's observations
  // ordered by image (local indices); per point up to kLens lens entries an observation, from kLens
  // times its first place on.
  static constexpr std::size_t kLens = N - 6, kStride = obs_row_stride<N>;
  bool tiles_ = false;
  std::vector<std::uint32_t> obs_pose_, img_order_;
  std::vector<SchurLensEntry> lens_rows_;
  std::vector<std::uint32_t> lens_len_;
  // The Schur chunks: chunk k eliminates point slots [chunk_first_[k], chunk_first_[k + 1]). Chunk 0
  // works in S and b themselves, chunk k > 0 in its own matrix and vector (P² and P entries from
  // (k − 1)·P² and (k − 1)·P), which are added into S and b in chunk order. A chunk only reaches the
  // lens rows [lens_lo, lens_hi), up to column reach, and the pose rows of image slot s up to column
  // pose_end_[c·(image slots) + s] (0: none).
  struct ChunkReach {
    std::uint32_t lens_lo = 0, lens_hi = 0, reach = 0;
  };
  std::vector<std::uint32_t> pose_end_;
  // Where chunk c's entries on row r end (at most r: none).
  // While the chunks sum U, a pose row holds only its own image's 6×6 block: the rest of the row stays
  // zero in every chunk's matrix, and adding it would change nothing.
  std::size_t row_end(std::size_t c, std::size_t r) const {
    if (r < L_) return r >= chunk_reach_[c].lens_lo && r < chunk_reach_[c].lens_hi ? chunk_reach_[c].reach : 0;
    const std::size_t s = (r - L_) / 6, end = pose_end_[c * img_slots_.size() + s];
    return summing_u_ && end > 0 ? L_ + 6 * s + 6 : end;
  }
  bool summing_u_ = false;
  std::size_t n_chunks_ = 1;
  // Each chunk's points and matrix stay with one thread from pass to pass.
  tbb::affinity_partitioner chunk_affinity_;
  std::vector<std::uint32_t> chunk_first_;
  // Where the thread count does not divide the chunks, whole chunks would leave threads idle while the
  // last ones run: the elimination then goes by band tasks, each forming the rows [row_lo, row_hi) of one
  // chunk, in the order the team's blocks take them. A band forms its rows from the chunk's points in their
  // order, so the sums are those of the whole chunk. Empty where whole chunks serve.
  struct BandTask {
    std::uint32_t chunk, row_lo, row_hi;
  };
  std::vector<BandTask> band_tasks_;
  // The rows of chunk c cut into `bands` bands of about equal work: bands + 1 bounds from 0 to P.
  std::vector<std::uint32_t> band_bounds(std::size_t c, std::size_t bands) const;
  // A team's linearisation: its tasks (chunk, piece) in the order the team's blocks take them, each
  // chunk's piece count and where its pieces' flags start, which pieces are linearised, whose turn it is
  // to add a chunk's pieces, and the chunk's next piece to add (read and written only by the thread
  // holding the turn).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lin_tasks_;
  std::vector<std::size_t> lin_parts_, piece_off_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> piece_ready_, chunk_turn_;
  std::vector<std::size_t> next_piece_;
  std::vector<ChunkReach> chunk_reach_;
  UnsetVector<double> chunk_s_;
  std::vector<double> chunk_b_;
  // U, S and the chunks' matrices are stored in tiles (lay_); the factorisation works on F_, the
  // trial's system row-major and both triangles.
  TileLayout lay_;
  // One trial's damped system and point inverses.
  UnsetVector<double> S_, F_;
  std::vector<double> b_, b_saved_;
  std::vector<Mat3> vinv_;
  // Per chunk, the z rows of the point being eliminated: x, y, z, each z_width_ long.
  std::size_t z_width_ = 0;
  std::vector<double> z_;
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
  }
  std::vector<std::uint32_t> img_slot_of, pt_slot_of;
  distinct_slots(n_img, pb_.obs_img, pb_.solve_set, img_slots_, img_slot_of);
  distinct_slots(n_pt, pb_.obs_pt, pb_.solve_set, pt_slots_, pt_slot_of);
  const std::size_t ni = img_slots_.size(), np = pt_slots_.size();
  P_ = L_ + 6 * ni;
  lay_ = TileLayout{P_, L_};
  slot_camera_.resize(ni);
  for (std::size_t s = 0; s < ni; ++s) {
    ORVANE_CHECK(pb_.image_camera[img_slots_[s]] < n_cam_, "image_camera must be below the camera count");
    slot_camera_[s] = pb_.image_camera[img_slots_[s]];
  }
  const double s2 = pb_.loss_scale * pb_.loss_scale;
  const double ps = pb_.protected_loss_scale * pb_.loss_scale;
  entries_.reserve(pb_.solve_set.size());
  for (std::size_t e = 0; e < pb_.solve_set.size(); ++e) {
    const std::uint32_t k = pb_.solve_set[e];
    CostEntry ce;
    ce.observation = k;
    ce.image_slot = img_slot_of[pb_.obs_img[k]];
    ce.point_slot = pt_slot_of[pb_.obs_pt[k]];
    ce.camera = slot_camera_[ce.image_slot];
    ce.s2 = (pb_.protected_obs && (*pb_.protected_obs)[k]) ? ps * ps : s2;
    cam_[ce.camera].seen = true;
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
  // Each camera's principal point once, not once per observation.
  std::vector<std::array<double, 2>> principal(n_cam_);
  for (std::size_t c = 0; c < n_cam_; ++c) {
    const auto fp = cur_.cams[c].model.focal_principal();
    principal[c] = {fp.cx, fp.cy};
  }
  // The radii on the pool (hypot is slow), their largest per camera on this thread: a maximum is the
  // same in any order.
  const std::size_t no = entries_.size();
  conc_ = pool_concurrency();
  par_ = conc_ > 1;
  terms_.resize(no);
  for_each_range(par_, no, kObsGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t o = lo; o < hi; ++o) {
      const CostEntry& e = entries_[o];
      const auto& pp = principal[e.camera];
      terms_[o] = std::hypot(pb_.uv[e.observation][0] - pp[0], pb_.uv[e.observation][1] - pp[1]);
    }
  });
  for (std::size_t o = 0; o < no; ++o) {
    const double r = terms_[o];
    if (!std::isnan(r)) cam_[entries_[o].camera].max_radius = std::max(cam_[entries_[o].camera].max_radius, r);
  }
  group_positions(np, no, [&](std::size_t e) { return entries_[e].point_slot; }, pt_obs_off_, pt_obs_);
  allocate();
  cost_ = total_cost(cur_);
}

template <std::size_t N>
void Solver<N>::allocate() {
  const std::size_t np = pt_slots_.size(), ni = img_slots_.size(), no = entries_.size();
  // Room for every row a point's observations can give: N dense ones each, and six per in-solve
  // reference image of a ranged point.
  row_cap_.assign(np + 1, 0);
  for (std::size_t j = 0; j < np; ++j) {
    const std::size_t extra = origins_[j] ? 6 * origins_[j]->slots.size() : 0;
    row_cap_[j + 1] =
        row_cap_[j] + static_cast<std::uint32_t>((N + extra) * (pt_obs_off_[j + 1] - pt_obs_off_[j]));
  }
  const std::size_t cap = row_cap_[np];
  tiles_ = !any_origin_;
  if (!tiles_) {
    size_unset_from(spare_ ? &spare_->row_columns : nullptr, sp_col_, cap);
    size_unset_from(spare_ ? &spare_->row_firsts : nullptr, sp_first_, cap);
    size_unset_from(spare_ ? &spare_->row_sources : nullptr, sp_src_, cap);
    size_unset_from(spare_ ? &spare_->segments : nullptr, segs_, cap);
  }
  // N rows of three an observation either way: obs_row_stride<N> doubles.
  size_unset_from(spare_ ? &spare_->row_values : nullptr, sp_w_, 3 * cap);
  if (tiles_) tile_lists();
  sp_len_.assign(np, 0);
  seg_len_.assign(np, 0);
  schur_chunks();
  terms_.resize(no);
  if (any_origin_) placed_.resize(np);
  lens_.resize(n_cam_);
  tangents_.resize(np);
  rotm_.resize(ni);
  if (spare_ && spare_->template of<N>().blocks.capacity() >= no) {
    // Every linearisation writes each block whole before anything reads it, so the blocks a former
    // solve left behind serve as they are.
    blocks_.swap(spare_->template of<N>().blocks);
    blocks_.resize(no);
  } else {
    if (spare_) std::vector<ObsBlocks<N>>().swap(spare_->template of<N>().blocks);
    // Fresh blocks mapped in on the team before they are written (fresh_pages.hpp).
    blocks_.reserve(no);
    const std::size_t bytes = no * sizeof(ObsBlocks<N>);
    orvane_archive_io::advise_huge_pages(blocks_.data(), bytes);
    for_each_range(par_, orvane_archive_io::page_pieces(bytes), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) orvane_archive_io::populate_piece(blocks_.data(), bytes, k);
    });
    blocks_.resize(no);
  }
  size_unset_from(spare_ ? &spare_->normal : nullptr, U_, lay_.size());
  gc_.assign(P_, 0.0);
  V_.resize(np);
  gj_.resize(np);
  // The tiled update keeps the couplings in its own rows.
  if (!tiles_) size_unset_from(spare_ ? &spare_->template of<N>().couplings : nullptr, W_, no);
  if (any_origin_) coupling_.resize(no);
  rho_frozen_.assign(np, 0);
  translation_observed_.assign(ni, 0);
  if (any_anchor_) damped2_.resize(np);
  frozen_.assign(P_, 0);
  size_unset_from(spare_ ? &spare_->damped : nullptr, S_, lay_.size());
  size_unset_from(spare_ ? &spare_->factor : nullptr, F_, P_ * P_);
  b_.resize(P_);
  b_saved_.resize(P_);
  vinv_.resize(np);
  z_width_ = 0;
  for (std::size_t j = 0; j < np; ++j) z_width_ = std::max<std::size_t>(z_width_, row_cap_[j + 1] - row_cap_[j]);
  z_.resize(3 * z_width_ * n_chunks_);
  linear_tasks();
  chunk_turn_.reset(new std::atomic<std::uint8_t>[n_chunks_]);
  next_piece_.assign(n_chunks_, 0);
  // The candidate's lists take their final sizes once.
  cand_ = cur_;
}

// The Schur chunks: contiguous runs of point slots of about equal work (a point with r coupling rows
// gives about r²/2 entry updates), from the solve alone; and the rows and columns each chunk can reach
// with every column free, which bound what a chunk's own matrix clears and adds.
template <std::size_t N>
void Solver<N>::schur_chunks() {
  const std::size_t np = pt_slots_.size();
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < np; ++j) {
    const std::uint64_t r = row_cap_[j + 1] - row_cap_[j];
    total += r * (r + 1) / 2;
  }
  const std::uint64_t min_work = std::max<std::uint64_t>(kMinChunkWork, std::uint64_t{P_} * P_);
  const std::size_t by_memory = 1 + kChunkBytes / std::max<std::size_t>(1, P_ * P_ * sizeof(double));
  n_chunks_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(total / min_work, 1, kMaxSchurChunks));
  n_chunks_ = std::max<std::size_t>(1, std::min({n_chunks_, by_memory, np}));
  chunk_first_.assign(n_chunks_ + 1, static_cast<std::uint32_t>(np));
  chunk_first_[0] = 0;
  std::uint64_t acc = 0;
  std::size_t k = 1;
  for (std::size_t j = 0; j < np && k < n_chunks_; ++j) {
    const std::uint64_t r = row_cap_[j + 1] - row_cap_[j];
    acc += r * (r + 1) / 2;
    // Unsigned 128-bit products: the work of a large solve times the chunk count may pass 2⁶⁴.
    while (k < n_chunks_ && static_cast<unsigned __int128>(acc) * n_chunks_ >= static_cast<unsigned __int128>(total) * k)
      chunk_first_[k++] = static_cast<std::uint32_t>(j + 1);
  }
  chunk_reach_.assign(n_chunks_, {});
  const std::size_t ni = img_slots_.size();
  pose_end_.assign(n_chunks_ * ni, 0);
  for (std::size_t c = 0; c < n_chunks_; ++c) {
    ChunkReach& cr = chunk_reach_[c];
    cr.lens_lo = static_cast<std::uint32_t>(L_);
    std::uint32_t* end = &pose_end_[c * ni];
    for (std::size_t j = chunk_first_[c]; j < chunk_first_[c + 1]; ++j) {
      // The point's last column: the last pose column of its last image slot, or of a reference image.
      std::uint32_t last = 0;
      for (const std::uint32_t o : obs_of(j)) {
        const CameraInfo& ci = cam_[entries_[o].camera];
        cr.lens_lo = std::min(cr.lens_lo, static_cast<std::uint32_t>(ci.offset));
        cr.lens_hi = std::max(cr.lens_hi, static_cast<std::uint32_t>(ci.offset + ci.n_spline + 2));
        last = std::max(last, static_cast<std::uint32_t>(L_ + 6 * entries_[o].image_slot + 6));
      }
      if (origins_[j])
        for (const std::uint32_t slot : origins_[j]->slots) last = std::max(last, static_cast<std::uint32_t>(L_ + 6 * slot + 6));
      cr.reach = std::max({cr.reach, cr.lens_hi, last});
      for (const std::uint32_t o : obs_of(j)) end[entries_[o].image_slot] = std::max(end[entries_[o].image_slot], last);
      if (origins_[j])
        for (const std::uint32_t slot : origins_[j]->slots) end[slot] = std::max(end[slot], last);
    }
    cr.lens_lo = std::min(cr.lens_lo, cr.lens_hi);
  }
  if (n_chunks_ > 1) {
    // One matrix per chunk after the first on the pool, one for all of them on one thread.
    const std::size_t mats = par_ ? n_chunks_ - 1 : 1;
    size_unset_from(spare_ ? &spare_->chunk_sums : nullptr, chunk_s_, mats * lay_.size());
    chunk_b_.resize(mats * P_);
    // On one thread the shared matrix is cleared once where any chunk reaches, and again by each
    // chunk's additions; on the pool each chunk clears its own before it sums.
    if (!par_)
      for (std::size_t c = 1; c < n_chunks_; ++c) clear_chunk(c, chunk_s_.data(), chunk_b_.data());
  }
  schur_bands();
}

template <std::size_t N>
void Solver<N>::schur_bands() {
  band_tasks_.clear();
  if (!tiles_ || !par_) return;
  const std::size_t w = conc_, whole = n_chunks_ / w, left = n_chunks_ % w;
  if (left == 0) return;
  auto task = [&](std::size_t c, std::uint32_t lo, std::uint32_t hi) {
    band_tasks_.push_back({static_cast<std::uint32_t>(c), lo, hi});
  };
  // In chunk-times: every chunk whole, every chunk in two bands, or each thread's whole chunks and its band
  // of each chunk left over, cut in as many bands as there are threads. With `kBandReadChunks` so measured,
  // the mix took 4 % off the adjustments on 5 threads and 3 % on 3, and ran 5 % slower on 6 and 7, or with
  // one whole chunk a thread no faster.
  const double whole_span = static_cast<double>((n_chunks_ + w - 1) / w);
  const double two_span = static_cast<double>((2 * n_chunks_ + w - 1) / w) / 2.0;
  const double mixed_span =
      static_cast<double>(whole) + static_cast<double>(left) * (1.0 / static_cast<double>(w) + kBandReadChunks);
  if (whole >= 2 && mixed_span < std::min(whole_span, two_span)) {
    // Each thread's block: its whole chunks, then its band of each chunk left over.
    std::vector<std::vector<std::uint32_t>> cut(left);
    for (std::size_t i = 0; i < left; ++i) cut[i] = band_bounds(w * whole + i, w);
    for (std::size_t t = 0; t < w; ++t) {
      for (std::size_t i = 0; i < whole; ++i) task(t * whole + i, 0, static_cast<std::uint32_t>(P_));
      for (std::size_t i = 0; i < left; ++i) task(w * whole + i, cut[i][t], cut[i][t + 1]);
    }
    return;
  }
  if (two_span >= whole_span) return;
  for (std::size_t c = 0; c < n_chunks_; ++c) {
    const std::vector<std::uint32_t> rows = band_bounds(c, 2);
    task(c, rows[0], rows[1]);
    task(c, rows[1], rows[2]);
  }
}

template <std::size_t N>
std::vector<std::uint32_t> Solver<N>::band_bounds(std::size_t c, std::size_t bands) const {
  // A pose row's work: each observation of its image against the point's observations from its image on.
  const std::size_t ni = img_slots_.size();
  std::vector<std::uint64_t> work(ni, 0);
  for (std::size_t j = chunk_first_[c]; j < chunk_first_[c + 1]; ++j) {
    const std::size_t first = pt_obs_off_[j], m = pt_obs_off_[j + 1] - first;
    const std::uint32_t* pose = &obs_pose_[first];
    const std::uint32_t* order = &img_order_[first];
    for (std::size_t g = 0; g < m;) {
      std::size_t e = g + 1;
      while (e < m && pose[order[e]] == pose[order[g]]) ++e;
      work[(pose[order[g]] - L_) / 6] += (e - g) * (m - g);
      g = e;
    }
  }
  std::uint64_t total = 0;
  for (const std::uint64_t v : work) total += v;
  std::vector<std::uint32_t> rows(bands + 1, static_cast<std::uint32_t>(P_));
  rows[0] = 0;
  std::uint64_t acc = 0;
  std::size_t k = 1;
  for (std::size_t slot = 0; slot < ni && k < bands; ++slot) {
    acc += work[slot];
    while (k < bands && acc * bands >= total * k) rows[k++] = static_cast<std::uint32_t>(L_ + 6 * (slot + 1));
  }
  return rows;
}

// A team's linearisation tasks. Each of its conc_ threads first works a block of as many tasks as every
// other (pool_team.hpp): a piece of each chunk left over once every thread has as many whole chunks
// (those cut in conc_ pieces), then its whole chunks in kLinearParts pieces, whose terms it adds while
// they are in its cache. Cut evenly instead, on 15 threads and 16 chunks, most chunks' pieces fell to two
// threads, and the second added its terms only after the first had added its own, from the other's cache:
// the terms took nearly as long as linearising.
template <std::size_t N>
void Solver<N>::linear_tasks() {
  const std::size_t w = std::max<std::size_t>(conc_, 1);
  // With more threads than chunks, every chunk in kLinearParts pieces, in chunk order: a chunk's pieces
  // then fall to as few threads as the blocks allow.
  const std::size_t whole = n_chunks_ / w, shared = whole > 0 ? whole * w : n_chunks_;
  lin_parts_.assign(n_chunks_, kLinearParts);
  for (std::size_t c = shared; c < n_chunks_; ++c) lin_parts_[c] = w;
  piece_off_.assign(n_chunks_ + 1, 0);
  for (std::size_t c = 0; c < n_chunks_; ++c) piece_off_[c + 1] = piece_off_[c] + lin_parts_[c];
  lin_tasks_.clear();
  auto whole_chunks = [&](std::size_t first, std::size_t end) {
    for (std::size_t c = first; c < end; ++c)
      for (std::size_t q = 0; q < kLinearParts; ++q)
        lin_tasks_.emplace_back(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(q));
  };
  if (whole == 0) whole_chunks(0, n_chunks_);
  for (std::size_t t = 0; t < w && whole > 0; ++t) {
    for (std::size_t c = shared; c < n_chunks_; ++c)
      lin_tasks_.emplace_back(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(t));
    whole_chunks(t * whole, (t + 1) * whole);
  }
  piece_ready_.reset(new std::atomic<std::uint8_t>[piece_off_[n_chunks_]]);
}

template <std::size_t N>
Vec3 Solver<N>::origin_at(const DistanceOrigin& o, const IterState& s) const {
  Vec3 sum = o.fixed_sum;
  for (std::uint32_t js : o.slots) sum = sum + s.rot[js].camera_center(s.trans[js]);
  return o.weight * sum;
}

// Ranged points placed at O + r·d into placed_; the others copied.
template <std::size_t N>
void Solver<N>::materialise(const IterState& s) {
  for_each_range(par_, s.values.size(), kPointGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j)
      placed_[j] = origins_[j] ? origin_at(*origins_[j], s) + origins_[j]->distance * s.values[j] : s.values[j];
  });
}

template <std::size_t N>
CostState Solver<N>::cost_state(const IterState& s) {
  CostState cs;
  cs.cameras = s.cams;
  cost_lenses_.resize(s.cams.size());
  for (std::size_t c = 0; c < s.cams.size(); ++c) choose_projection(s.cams[c], cost_lenses_[c]);
  cs.lenses = cost_lenses_;
  cs.rotations = s.rot;
  cs.translations = s.trans;
  cs.values = any_origin_ ? std::span<const Vec3>(placed_) : std::span<const Vec3>(s.values);
  cs.direction = direction_;
  if (any_anchor_) {
    cs.anchored = anchored_;
    cs.anchors = anchors_;
    cs.inv_depth = s.rho;
  }
  return cs;
}

template <std::size_t N>
double Solver<N>::total_cost(const IterState& s) {
  if (any_origin_) materialise(s);
  const CostState cs = cost_state(s);
  const std::span<const CostEntry> entries = entries_;
  const std::span<double> terms = terms_;
  for_each_range(par_, entries.size(), kObsGrain, [&](std::size_t lo, std::size_t hi) {
    robust_cost_terms(cs, entries.subspan(lo, hi - lo), pb_.uv, terms.subspan(lo, hi - lo));
  });
  return sum_in_order(terms_);
}

template <std::size_t N>
void Solver<N>::linearise() {
  freeze_columns();
  for (std::size_t c = 0; c < n_cam_; ++c) {
    const auto fp = cur_.cams[c].model.focal_principal();
    LinLens& l = lens_[c];
    l.cx = fp.cx;
    l.cy = fp.cy;
    l.focal = cur_.focal[c];
    l.spline_count = cam_[c].n_spline;
    l.spline_max = cam_[c].bound;
    l.lens_column = cam_[c].offset;
    l.camera = &cur_.cams[c];
    l.analytic_jacobian = analytic_jacobian_model(cur_.cams[c]);
    choose_projection(cur_.cams[c], l.projection);
    l.opt_f = st_.lenses[c].opt_f;
    l.opt_k1 = st_.lenses[c].opt_k1;
    l.opt_bspline = st_.lenses[c].opt_bspline;
    l.pinhole_domain = cam_[c].pinhole;
  }
  LinContext ctx;
  ctx.lenses = lens_;
  ctx.slot_camera = slot_camera_;
  ctx.rotations = cur_.rot;
  for (std::size_t i = 0; i < cur_.rot.size(); ++i) rotm_[i] = cur_.rot[i].to_rotation_matrix();
  ctx.rotation_matrices = rotm_;
  ctx.translations = cur_.trans;
  ctx.values = any_origin_ ? std::span<const Vec3>(placed_) : std::span<const Vec3>(cur_.values);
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
  const std::size_t np = pt_slots_.size();
  // An observation's blocks read only its own point's slot, so each point is linearised whole: its
  // tangent basis and placed value, its observations' blocks, then its sums. Without ranged points each
  // Schur chunk also adds its observations' camera-side terms, point by point, chunk 0 into U and g_c
  // and the others into their own matrices, which are added in chunk order.
  const bool chunked = !any_origin_;
  if (chunked) clear_camera_sums();
  // Points [first, last): a few at a time, their observations' blocks together (four at a time where
  // the processor can), then each point's sums in point order.
  auto points = [&](std::size_t first, std::size_t last, double* u, double* g) {
    for (std::size_t lo = first; lo < last; lo += kLinearisedTogether) {
      const std::size_t hi = std::min(last, lo + kLinearisedTogether);
      for (std::size_t j = lo; j < hi; ++j) {
        tangents_[j] = (as_direction_[j] || anchored_[j])
                           ? reconstruction::triangulation::points::tangent_basis(cur_.values[j])
                           : std::pair<Vec3, Vec3>{Vec3{0, 0, 0}, Vec3{0, 0, 0}};
        if (any_origin_)
          placed_[j] = origins_[j] ? origin_at(*origins_[j], cur_) + origins_[j]->distance * cur_.values[j]
                                   : cur_.values[j];
      }
      // With the tiled update each observation's coupling rows come with its blocks.
      observation_blocks_of<N>(ctx, entries_, {pt_obs_.data() + pt_obs_off_[lo], pt_obs_off_[hi] - pt_obs_off_[lo]},
                               blocks_, tiles_ ? &sp_w_[kStride * pt_obs_off_[lo]] : nullptr, frozen_.data());
      for (std::size_t j = lo; j < hi; ++j) {
        point_terms(j);
        if (u)
          for (const std::uint32_t o : obs_of(j)) camera_side_terms(o, u, g);
      }
    }
  };
  if (!chunked) {
    for_each_range(par_, np, kPointGrain, [&](std::size_t lo, std::size_t hi) { points(lo, hi, nullptr, nullptr); });
    return;
  }
  summing_u_ = true;
  if (par_ && n_chunks_ > 1 && PoolTeam::current()) {
    // A team cuts the chunks in pieces (linear_tasks). A piece's points are linearised by whichever
    // thread takes it; their camera-side terms are added into the chunk's matrix piece after piece, in
    // point order, by whichever thread holds the chunk's turn once the piece before is added: the
    // owner of a chunk's block mostly, right after linearising it, and a thread done early takes over
    // the end of another's chunk. The sums are the ones the chunk would form alone.
    for (std::size_t r = 0; r < piece_off_[n_chunks_]; ++r) piece_ready_[r].store(0, std::memory_order_relaxed);
    for (std::size_t c = 0; c < n_chunks_; ++c) {
      chunk_turn_[c].store(0, std::memory_order_relaxed);
      next_piece_[c] = 0;
    }
    // Adds every piece of chunk c that is ready, in order, while this thread holds the chunk's turn.
    auto add_ready = [&](std::size_t c) {
      double* u = c == 0 ? U_.data() : &chunk_s_[(c - 1) * lay_.size()];
      double* g = c == 0 ? gc_.data() : &chunk_b_[(c - 1) * P_];
      const std::size_t parts = lin_parts_[c];
      const std::atomic<std::uint8_t>* ready = &piece_ready_[piece_off_[c]];
      for (;;) {
        if (chunk_turn_[c].exchange(1, std::memory_order_seq_cst)) return;  // another thread adds
        while (next_piece_[c] < parts && ready[next_piece_[c]].load(std::memory_order_seq_cst)) {
          if (next_piece_[c] == 0 && c > 0) clear_chunk(c, u, g);
          const auto [lo, hi] = chunk_piece(c, next_piece_[c], parts);
          for (std::size_t j = lo; j < hi; ++j)
            for (const std::uint32_t o : obs_of(j)) camera_side_terms(o, u, g);
          ++next_piece_[c];
        }
        chunk_turn_[c].store(0, std::memory_order_seq_cst);
        // A piece made ready while this thread held the turn is added by one of the two of them.
        if (next_piece_[c] == parts || !ready[next_piece_[c]].load(std::memory_order_seq_cst)) return;
      }
    };
    for_each_range(par_, lin_tasks_.size(), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const auto [c, q] = lin_tasks_[r];
        const auto [first, last] = chunk_piece(c, q, lin_parts_[c]);
        points(first, last, nullptr, nullptr);
        piece_ready_[piece_off_[c] + q].store(1, std::memory_order_seq_cst);
        add_ready(c);
      }
    });
    add_chunks(U_.data(), gc_.data());
  } else {
    over_chunks(U_.data(), gc_.data(), [&](std::size_t c, double* u, double* g) {
      points(chunk_first_[c], chunk_first_[c + 1], u, g);
    });
  }
  summing_u_ = false;
}

// V_j, g_j and the couplings W_o of point slot j's observations, in solve-set order; then the
// inverse-depth floor of the point.
template <std::size_t N>
void Solver<N>::point_terms(std::size_t j) {
  V_[j] = Mat3{};
  gj_[j] = Vec3{0, 0, 0};
  if (tiles_) {
    // Their coupling rows are in place already.
    for (const std::uint32_t o : obs_of(j)) point_sums(o, V_[j], gj_[j]);
  } else {
    for (const std::uint32_t o : obs_of(j)) point_obs_terms(o, V_[j], gj_[j]);
  }
  point_finish(j);
}

// Observation o's terms of its point's V and g; with the tiled update its coupling rows come with its
// blocks (by axis, pose columns first, a frozen column's rows zero: its coupling is never read, and the
// entries it reaches are overwritten).
template <std::size_t N>
void Solver<N>::point_sums(std::size_t o, Mat3& v, Vec3& g) const {
  const ObsBlocks<N>& b = blocks_[o];
  const auto& r = b.residual;
  for (int x = 0; x < 3; ++x) {
    const auto& px = b.point_block[x];
    g[x] += px[0] * r[0] + px[1] * r[1];
    for (int y = 0; y < 3; ++y) v[x][y] += px[0] * b.point_block[y][0] + px[1] * b.point_block[y][1];
  }
}

// The same and its couplings W_o into W_, for the sorted rows.
template <std::size_t N>
void Solver<N>::point_obs_terms(std::size_t o, Mat3& v, Vec3& g) {
  const ObsBlocks<N>& b = blocks_[o];
  point_sums(o, v, g);
  // A frozen column's step is zero, so its coupling is never read.
  for (std::size_t a = 0; a < N; ++a) {
    if (frozen_[b.columns[a]]) continue;
    for (int x = 0; x < 3; ++x)
      W_[o][a][x] = b.camera[a][0] * b.point_block[x][0] + b.camera[a][1] * b.point_block[x][1];
  }
  if (any_origin_) {
    coupling_[o].clear();
    for (const ExtraColumn& e : b.extras) {
      Vec3 w;
      for (int x = 0; x < 3; ++x) w[x] = e.dx * b.point_block[x][0] + e.dy * b.point_block[x][1];
      coupling_[o].push_back({e.column, w});
    }
  }
}

// Point slot j's inverse-depth floor, and its couplings into the kept layout.
template <std::size_t N>
void Solver<N>::point_finish(std::size_t j) {
  Mat3& v = V_[j];
  Vec3& g = gj_[j];
  rho_frozen_[j] = 0;
  if (any_anchor_ && anchored_[j] && cur_.rho[j] == 0.0 && g[2] >= 0.0) {
    rho_frozen_[j] = 1;
    for (int x = 0; x < 3; ++x) v[2][x] = v[x][2] = 0.0;
    g[2] = 0.0;
    if (tiles_) {
      double* w = &sp_w_[kStride * pt_obs_off_[j]];
      for (std::size_t k = pt_obs_off_[j]; k < pt_obs_off_[j + 1]; ++k, w += kStride)
        std::fill(w + 2 * N, w + 3 * N, 0.0);
    } else {
      for (const std::uint32_t o : obs_of(j))
        for (std::size_t a = 0; a < N; ++a) W_[o][a][2] = 0.0;
    }
  }
  if (layout_reused_ && !tiles_) {
    double *wx = w_of(j, 0), *wy = w_of(j, 1), *wz = w_of(j, 2);
    const std::uint32_t* src = &sp_src_[row_cap_[j]];
    for (std::size_t r = 0; r < sp_len_[j]; ++r) {
      const Vec3& w = W_[src[r] / N][src[r] % N];
      wx[r] = w[0];
      wy[r] = w[1];
      wz[r] = w[2];
    }
  }
}

// Observation o's terms of U's upper triangle and of g_c. A column may repeat among the N (a spline
// coefficient clamped at the domain's end): an entry then takes both orders of the pair, as the plain
// double loop gives them.
template <std::size_t N>
void Solver<N>::camera_side_terms(std::size_t o, double* u, double* g) {
  const ObsBlocks<N>& b = blocks_[o];
  const auto& r = b.residual;
  if constexpr (N == 8) {
    const std::uint32_t pose0 = b.columns[2], l = b.columns[0];
    const std::uint8_t* f = &frozen_[pose0];
    if (!(f[0] | f[1] | f[2] | f[3] | f[4] | f[5])) {
      const unsigned live = (frozen_[l] ? 0u : 1u) | (frozen_[l + 1] ? 0u : 2u);
      camera_terms_update(u, g, lay_, b.camera[0].data(), r.data(), l, live, pose0);
      return;
    }
  } else {
    const std::uint32_t pose0 = b.columns[kLens];
    const std::uint8_t* f = &frozen_[pose0];
    if (!(f[0] | f[1] | f[2] | f[3] | f[4] | f[5])) {
      // The image's tile and g by the eight-column kernel (no lens slot of its own), then each live lens slot
      // in slot order: its g, the lens entries from its column on (both orders of a repeated column, as the
      // column loop below gives them), and its six pose entries, one stretch of the lens band.
      camera_terms_update(u, g, lay_, b.camera[kLens - 2].data(), r.data(), 0, 0u, pose0);
      for (std::size_t a = 0; a < kLens; ++a) {
        const std::size_t col_a = b.columns[a];
        if (frozen_[col_a]) continue;
        const auto& ca = b.camera[a];
        g[col_a] += ca[0] * r[0] + ca[1] * r[1];
        for (std::size_t c = 0; c < kLens; ++c) {
          const std::size_t col_c = b.columns[c];
          if (frozen_[col_c] || col_c < col_a) continue;
          u[lay_.offset(col_a, col_c)] += ca[0] * b.camera[c][0] + ca[1] * b.camera[c][1];
        }
        double* d = u + lay_.offset(col_a, pose0);
        for (std::size_t i = 0; i < 6; ++i) d[i] += ca[0] * b.camera[kLens + i][0] + ca[1] * b.camera[kLens + i][1];
      }
      return;
    }
  }
  std::array<std::size_t, N> live;
  std::size_t n_live = 0;
  for (std::size_t a = 0; a < N; ++a)
    if (!frozen_[b.columns[a]]) live[n_live++] = a;
  const std::size_t pose0 = b.columns[N - 6];
  for (std::size_t ia = 0; ia < n_live; ++ia) {
    const std::size_t a = live[ia];
    const auto& ca = b.camera[a];
    const std::size_t col_a = b.columns[a];
    g[col_a] += ca[0] * r[0] + ca[1] * r[1];
    if (col_a >= L_) {
      // A pose column meets only its own image's pose columns, in that image's diagonal tile.
      // Wraps below zero by pose0, which the column adds back.
      const std::size_t row = lay_.band(pose0) + 6 * (col_a - pose0) - pose0;
      for (std::size_t ic = ia; ic < n_live; ++ic) {
        const std::size_t c = live[ic];
        if (b.columns[c] < col_a) continue;
        u[row + b.columns[c]] += ca[0] * b.camera[c][0] + ca[1] * b.camera[c][1];
      }
      continue;
    }
    for (std::size_t ic = 0; ic < n_live; ++ic) {
      const std::size_t c = live[ic];
      if (b.columns[c] < col_a) continue;
      u[lay_.offset(col_a, b.columns[c])] += ca[0] * b.camera[c][0] + ca[1] * b.camera[c][1];
    }
  }
}

// With ranged points the extra columns reach other images' pose columns: U and g_c are then summed in
// one pass over the observations, in solve-set order.
template <std::size_t N>
void Solver<N>::origin_terms() {
  for (std::size_t o = 0; o < entries_.size(); ++o) {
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
      for (std::size_t ic = 0; ic < n_live; ++ic) {
        const std::size_t c = live[ic];
        if (b.columns[a] <= b.columns[c])
          U_[lay_.offset(b.columns[a], b.columns[c])] += ca[0] * b.camera[c][0] + ca[1] * b.camera[c][1];
      }
    }
    for (const ExtraColumn& e : b.extras) {
      gc_[e.column] += e.dx * r[0] + e.dy * r[1];
      for (std::size_t a = 0; a < N; ++a) {
        const double v = e.dx * b.camera[a][0] + e.dy * b.camera[a][1];
        // Only the upper triangle is stored, and only it is read.
        if (e.column <= b.columns[a]) U_[lay_.offset(e.column, b.columns[a])] += v;
        if (b.columns[a] <= e.column) U_[lay_.offset(b.columns[a], e.column)] += v;
      }
      for (const ExtraColumn& f : b.extras)
        if (f.column <= e.column) U_[lay_.offset(f.column, e.column)] += e.dx * f.dx + e.dy * f.dy;
    }
  }
}

template <std::size_t N>
void Solver<N>::freeze_columns() {
  const std::size_t ni = img_slots_.size();
  std::fill(translation_observed_.begin(), translation_observed_.end(), std::uint8_t{0});
  // Only ones are written, so the flags are the same in any order. A flag already set is only read:
  // every thread storing into the same few lines would pull them from core to core.
  for_each_range(par_ && PoolTeam::current(), entries_.size(), kObsGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t o = lo; o < hi; ++o) {
      const CostEntry& e = entries_[o];
      const std::size_t j = e.point_slot;
      const bool counts = anchored_[j] ? cur_.rho[j] > 0.0 : !direction_[j];
      if (!counts) continue;
      std::atomic_ref<std::uint8_t> flag(translation_observed_[e.image_slot]);
      if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
    }
  });
  all_translation_observed_ = std::all_of(translation_observed_.begin(), translation_observed_.end(),
                                          [](std::uint8_t v) { return v != 0; });
  // Columns frozen whatever U holds: their rows and columns of S and their entries of b are overwritten
  // in every trial, so their sums are never formed. Spline columns are judged by U's diagonal and stay.
  std::fill(frozen_.begin(), frozen_.end(), std::uint8_t{0});
  for (std::size_t c = 0; c < n_cam_; ++c) {
    if (!(cam_[c].seen && st_.lenses[c].opt_f)) frozen_[cam_[c].offset] = 1;
    if (!(cam_[c].seen && st_.lenses[c].opt_k1)) frozen_[cam_[c].offset + 1] = 1;
  }
  if (!all_translation_observed_)
    for (std::size_t s = 0; s < ni; ++s)
      if (!translation_observed_[s])
        for (std::size_t k = 3; k < 6; ++k) frozen_[L_ + 6 * s + k] = 1;
  // With eight columns and no ranged point, an observation's columns stay the same through the solve:
  // while the frozen set does too (no spline columns to judge by U), the kept layout only takes the
  // new values, which each point copies as it is linearised.
  layout_reused_ = N == 8 && !any_origin_ && layout_kept_ && frozen_ == layout_frozen_;
}

// U and g_c zeroed before the camera-side terms are summed into them.
template <std::size_t N>
void Solver<N>::clear_camera_sums() {
  // On the calling thread below kPoolColumns even on a team: chunk 0's sums go into U from there.
  for_each_range(par_ && P_ >= kPoolColumns, P_, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    const std::size_t stored = lay_.size();
    std::fill(U_.begin() + static_cast<std::ptrdiff_t>(lo * stored / P_),
              U_.begin() + static_cast<std::ptrdiff_t>(hi * stored / P_), 0.0);
  });
  std::fill(gc_.begin(), gc_.end(), 0.0);
}

template <std::size_t N>
void Solver<N>::normal_equations() {
  if (any_origin_) {
    clear_camera_sums();
    origin_terms();
  }
  // U's strict lower triangle is never read: the trial mirrors its S from the upper one.
  schur_layout();
}

// Point slot j's coupling rows to free columns, sorted by column, with their segments.
template <std::size_t N>
void Solver<N>::point_layout(std::size_t j) {
  struct Row {
    std::uint32_t col;
    std::uint32_t src;  // observation · N + column of the block; unused with ranged points
    Vec3 w;
  };
  // Scratch kept by each thread from one point, and one solve, to the next.
  thread_local std::vector<Row> rows;
  sp_len_[j] = seg_len_[j] = 0;
  if (held_[j]) return;
  // Lens columns first, each class in observation order: often sorted already, and a stable sort
  // of this order is a stable sort of the plain one.
  rows.clear();
  for (int lens_class = 1; lens_class >= 0; --lens_class)
    for (const std::uint32_t o : obs_of(j)) {
      for (std::size_t a = 0; a < N; ++a) {
        const std::uint32_t col = blocks_[o].columns[a];
        if (!frozen_[col] && (col < L_) == (lens_class == 1))
          rows.push_back({col, static_cast<std::uint32_t>(o * N + a), W_[o][a]});
      }
      if (any_origin_)
        for (const auto& [col, w] : coupling_[o])
          if (!frozen_[col] && (col < L_) == (lens_class == 1)) rows.push_back({col, 0, w});
    }
  // A stable insertion sort: nearly sorted input, and no buffer of its own.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r - 1].col <= rows[r].col) continue;
    const Row moving = rows[r];
    std::size_t q = r;
    for (; q > 0 && rows[q - 1].col > moving.col; --q) rows[q] = rows[q - 1];
    rows[q] = moving;
  }
  const std::size_t base = row_cap_[j];
  double *wx = w_of(j, 0), *wy = w_of(j, 1), *wz = w_of(j, 2);
  std::size_t n_seg = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::uint32_t col = rows[r].col;
    // A segment stays inside one tile's columns.
    if (r == 0 || col != rows[r - 1].col + 1 || lay_.starts_group(col))
      segs_[base + n_seg++] = {col, static_cast<std::uint32_t>(r), 0};
    ++segs_[base + n_seg - 1].len;
    sp_first_[base + r] = r > 0 && col == rows[r - 1].col ? sp_first_[base + r - 1] : static_cast<std::uint32_t>(r);
    sp_col_[base + r] = col;
    sp_src_[base + r] = rows[r].src;
    wx[r] = rows[r].w[0];
    wy[r] = rows[r].w[1];
    wz[r] = rows[r].w[2];
  }
  sp_len_[j] = static_cast<std::uint32_t>(rows.size());
  seg_len_[j] = static_cast<std::uint32_t>(n_seg);
}

// Point slot j's share of the Schur complement's upper triangle, into s (P×P, row-major), and of b.
template <std::size_t N>
void Solver<N>::schur_point(std::size_t j, double* s, double* b, double* z) {
  const std::size_t base = row_cap_[j], n = sp_len_[j];
  if (n == 0) return;
  const Mat3& vi = vinv_[j];
  const Vec3 y = mul(vi, gj_[j]);
  const double* wx = &sp_w_[3 * base];
  const std::size_t room = row_cap_[j + 1] - row_cap_[j];
  const double *wy = wx + room, *wz = wy + room;
  double *zx = z, *zy = z + z_width_, *zz = z + 2 * z_width_;
  for (std::size_t r = 0; r < n; ++r) {
    const Vec3 w{wx[r], wy[r], wz[r]};
    b[sp_col_[base + r]] -= dot(w, y);
    // wᵀ·V⁻¹ as a row.
    zx[r] = w[0] * vi[0][0] + w[1] * vi[1][0] + w[2] * vi[2][0];
    zy[r] = w[0] * vi[0][1] + w[1] * vi[1][1] + w[2] * vi[2][1];
    zz[r] = w[0] * vi[0][2] + w[1] * vi[1][2] + w[2] * vi[2][2];
  }
  schur_point_update_tiled(s, lay_, std::span<const std::uint32_t>(&sp_col_[base], n), &sp_first_[base], zx, zy, zz,
                           wx, wy, wz, std::span<const SchurSegment>(&segs_[base], seg_len_[j]));
}

template <std::size_t N>
void Solver<N>::prefetch_schur_rows(std::size_t j) const {
  const std::size_t base = row_cap_[j], n = sp_len_[j];
  if (n == 0) return;
  auto lines = [](const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k);
    __builtin_prefetch(c + bytes - 1);
  };
  const std::size_t room = row_cap_[j + 1] - row_cap_[j];
  lines(&sp_w_[3 * base], n * sizeof(double));
  lines(&sp_w_[3 * base + room], n * sizeof(double));
  lines(&sp_w_[3 * base + 2 * room], n * sizeof(double));
  lines(&sp_col_[base], n * sizeof(std::uint32_t));
  lines(&sp_first_[base], n * sizeof(std::uint32_t));
  lines(&segs_[base], seg_len_[j] * sizeof(SchurSegment));
  lines(&gj_[j], sizeof(Vec3));
  lines(&V_[j], sizeof(Mat3));
}

// The tiles point j's update writes between images (pose rows only: lens rows are few).
// Every tile of S a point's pose groups (ascending) update together, for writing.
void prefetch_pair_tiles(const TileLayout& lay, const std::size_t* groups, std::size_t n_groups, const double* s) {
  for (std::size_t a = 0; a < n_groups; ++a) {
    const double* band = s + lay.band(groups[a]);
    for (std::size_t b = a; b < n_groups; ++b) {
      const double* tile = band + 6 * (groups[b] - groups[a]);
      for (std::size_t k = 0; k < 36; k += 8) __builtin_prefetch(tile + k, 1);
      __builtin_prefetch(tile + 35, 1);
    }
  }
}

template <std::size_t N>
void Solver<N>::prefetch_schur_tiles(std::size_t j, const double* s) const {
  const std::size_t base = row_cap_[j], n_seg = seg_len_[j];
  std::size_t groups[16];
  std::size_t n_groups = 0;
  for (std::size_t h = 0; h < n_seg && n_groups < 16; ++h) {
    const std::size_t d = segs_[base + h].dst;
    if (d < L_) continue;
    const std::size_t g = lay_.group_start(d);
    if (n_groups == 0 || groups[n_groups - 1] != g) groups[n_groups++] = g;
  }
  prefetch_pair_tiles(lay_, groups, n_groups, s);
}

// Chunk c's own matrix and vector cleared where the chunk reaches. An image's band is cleared from its
// diagonal tile on, in one stretch: the tile's lower entries are never formed, so they stay zero.
template <std::size_t N>
void Solver<N>::clear_chunk(std::size_t c, double* s, double* b) const { clear_chunk_rows(c, s, b, 0, P_); }

// clear_chunk's clearing on rows [lo, hi) only.
template <std::size_t N>
void Solver<N>::clear_chunk_rows(std::size_t c, double* s, double* b, std::size_t lo, std::size_t hi) const {
  for (std::size_t r = lo; r < std::min(hi, L_); ++r) {
    const std::size_t end = row_end(c, r);
    if (end <= r) continue;
    lay_.for_row_pieces(r, r, end, [&](std::size_t at, std::size_t, std::size_t len) { std::fill(s + at, s + at + len, 0.0); });
    b[r] = 0.0;
  }
  for (std::size_t ra = std::max(lo, L_); ra < std::min(hi, P_); ra += 6) {
    const std::size_t end = row_end(c, ra);
    if (end <= ra) continue;
    std::fill(s + lay_.band(ra), s + lay_.band(ra) + 6 * (end - ra), 0.0);
    std::fill(b + ra, b + ra + 6, 0.0);
  }
}

// body(c, s_c, b_c) forms chunk c's terms into s_c and b_c for every chunk: chunk 0 into s and b, the
// others into their own matrices and vectors, which are added into s and b in chunk order. On the pool
// the chunks run side by side, each with a matrix of its own; on one thread each chunk's sums are added
// as soon as they are formed, through one matrix: the same additions in the same order, with one
// chunk's matrix to keep in cache instead of all of them. On the pool each chunk clears its matrix
// where it reaches before it sums, and every pass over the chunks (and the back-substitution) shares one
// affinity, so a chunk's points and matrix stay in one core's cache from pass to pass.
template <std::size_t N>
template <class F>
void Solver<N>::over_chunks(double* s, double* b, const F& body) {
  if (!par_) {
    for (std::size_t c = 0; c < n_chunks_; ++c) {
      if (c == 0) {
        body(c, s, b);
        continue;
      }
      body(c, chunk_s_.data(), chunk_b_.data());
      add_chunk_rows(c, s, b, 0, 1 + img_slots_.size(), chunk_s_.data(), chunk_b_.data(), true);
    }
    return;
  }
  for_each_range(
      par_, n_chunks_, 1,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t c = lo; c < hi; ++c) {
          if (c == 0)
            body(c, s, b);
          else {
            clear_chunk(c, &chunk_s_[(c - 1) * lay_.size()], &chunk_b_[(c - 1) * P_]);
            body(c, &chunk_s_[(c - 1) * lay_.size()], &chunk_b_[(c - 1) * P_]);
          }
        }
      },
      chunk_affinity_);
  add_chunks(s, b);
}

// The chunks' own matrices and vectors added into the upper triangle of s and into b, in chunk order,
// each row on one task. They are only read here: each chunk clears its own before its next sums, on
// its own thread, so that no other core writes the lines it is about to fill.
template <std::size_t N>
void Solver<N>::add_chunks(double* s, double* b) {
  if (n_chunks_ < 2) return;
  // Rows are shorter down the triangle: small ranges of them keep the pool's shares even.
  // U's few entries per row are added faster than the pool is woken.
  // A team's threads are awake: its ranges of rows cost little to hand out.
  const bool pool =
      PoolTeam::current() ? P_ >= kTeamColumns : !summing_u_ && P_ * P_ * (n_chunks_ - 1) >= kPoolColumns * kPoolColumns;
  for_each_range(par_ && pool, 1 + img_slots_.size(), 1,
                 [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = 1; c < n_chunks_; ++c)
      add_chunk_rows(c, s, b, lo, hi, &chunk_s_[(c - 1) * lay_.size()], &chunk_b_[(c - 1) * P_], false);
  });
}

// Bands [lo, hi) of chunk c's matrix and vector (cs, cb) added into s and b, and cleared if asked: band
// 0 is the lens rows, band 1 + i the rows of image slot i. An image's band is added from its diagonal
// tile on in one stretch (its tiles lie side by side), the tile's lower entries, zero, with it.
template <std::size_t N>
void Solver<N>::add_chunk_rows(std::size_t c, double* s, double* b, std::size_t lo, std::size_t hi, double* cs,
                               double* cb, bool clear) {
  auto add = [clear](double* dst, double* src, std::size_t len) {
    if (clear) {
      for (std::size_t x = 0; x < len; ++x) {
        dst[x] += src[x];
        src[x] = 0.0;
      }
    } else {
      for (std::size_t x = 0; x < len; ++x) dst[x] += src[x];
    }
  };
  for (std::size_t q = lo; q < hi; ++q) {
    if (q == 0) {
      for (std::size_t r = 0; r < L_; ++r) {
        const std::size_t end = row_end(c, r);
        if (end <= r) continue;
        lay_.for_row_pieces(r, r, end, [&](std::size_t at, std::size_t, std::size_t len) { add(s + at, cs + at, len); });
        b[r] += cb[r];
        if (clear) cb[r] = 0.0;
      }
      continue;
    }
    const std::size_t ra = L_ + 6 * (q - 1);
    const std::size_t end = row_end(c, ra);
    if (end <= ra) continue;
    const std::size_t at = lay_.band(ra);
    add(s + at, cs + at, 6 * (end - ra));
    for (std::size_t r = ra; r < ra + 6; ++r) {
      b[r] += cb[r];
      if (clear) cb[r] = 0.0;
    }
  }
}

// The tiled update's lists that follow from the solve alone: each observation's image column, and
// each point's observations by image, stably.
template <std::size_t N>
void Solver<N>::tile_lists() {
  const std::size_t np = pt_slots_.size(), no = entries_.size();
  obs_pose_.resize(no);
  img_order_.resize(no);
  lens_rows_.resize(kLens * no);
  lens_len_.assign(np, 0);
  for_each_range(par_, np, kPointGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      const std::size_t first = pt_obs_off_[j], m = pt_obs_off_[j + 1] - first;
      std::uint32_t* pose = &obs_pose_[first];
      std::uint32_t* order = &img_order_[first];
      for (std::size_t k = 0; k < m; ++k) {
        pose[k] = static_cast<std::uint32_t>(L_ + 6 * entries_[pt_obs_[first + k]].image_slot);
        // A stable insertion by image.
        std::size_t q = k;
        for (; q > 0 && pose[order[q - 1]] > pose[k]; --q) order[q] = order[q - 1];
        order[q] = static_cast<std::uint32_t>(k);
      }
    }
  });
}

// Point slot j's lens entries that take part, stably by column: each observation's lens columns in
// its block's order (focal, k1, then the spline coefficients its radius reaches).
template <std::size_t N>
void Solver<N>::point_lens_rows(std::size_t j) {
  SchurLensEntry* out = &lens_rows_[kLens * pt_obs_off_[j]];
  std::size_t n = 0;
  if (!held_[j]) {
    std::uint32_t k = 0;
    if constexpr (N == 8) {
      for (const std::uint32_t o : obs_of(j)) {
        for (std::uint32_t a = 0; a < kLens; ++a) {
          const std::uint32_t col = blocks_[o].columns[a];
          if (frozen_[col]) continue;
          const SchurLensEntry e{col, k, a};
          std::size_t q = n++;
          for (; q > 0 && out[q - 1].column > e.column; --q) out[q] = out[q - 1];
          out[q] = e;
        }
        ++k;
      }
    } else {
      // A spline's entries span a few columns: counted into place, stably, where an insertion would move
      // every later observation's focal past all the coefficients before it.
      thread_local std::vector<SchurLensEntry> in;
      in.clear();
      std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
      for (const std::uint32_t o : obs_of(j)) {
        for (std::uint32_t a = 0; a < kLens; ++a) {
          const std::uint32_t col = blocks_[o].columns[a];
          if (frozen_[col]) continue;
          in.push_back({col, k, a});
          lo = std::min(lo, col);
          hi = std::max(hi, col);
        }
        ++k;
      }
      n = in.size();
      constexpr std::uint32_t kSpan = 64;
      if (n > 0 && hi - lo < kSpan) {
        std::uint32_t at[kSpan + 1] = {};
        for (const SchurLensEntry& e : in) ++at[e.column - lo + 1];
        for (std::uint32_t c = 0; c < hi - lo; ++c) at[c + 1] += at[c];
        for (const SchurLensEntry& e : in) out[at[e.column - lo]++] = e;
      } else {
        for (std::size_t r = 0; r < n; ++r) {
          std::size_t q = r;
          for (; q > 0 && out[q - 1].column > in[r].column; --q) out[q] = out[q - 1];
          out[q] = in[r];
        }
      }
    }
  }
  lens_len_[j] = static_cast<std::uint32_t>(n);
}

// Point slot j's share of the Schur complement and of b, tile by tile from its observations' rows.
template <std::size_t N>
void Solver<N>::schur_point_tiles(std::size_t j, double* s, double* b, std::uint32_t row_lo, std::uint32_t row_hi) {
  if (held_[j]) return;
  const Mat3& vi = vinv_[j];
  const Vec3 y = mul(vi, gj_[j]);
  const std::size_t first = pt_obs_off_[j];
  SchurPointRows rows;
  rows.w = &sp_w_[kStride * first];
  rows.pose = &obs_pose_[first];
  rows.by_image = &img_order_[first];
  rows.count = pt_obs_off_[j + 1] - first;
  rows.lens = {&lens_rows_[kLens * first], lens_len_[j]};
  rows.row_lo = row_lo;
  rows.row_hi = row_hi;
  schur_point_update_rows<N>(s, b, lay_, rows, vi[0].data(), y.data());
}

template <std::size_t N>
void Solver<N>::prefetch_tile_rows(std::size_t j) const {
  const std::size_t first = pt_obs_off_[j], m = pt_obs_off_[j + 1] - first;
  if (m == 0) return;
  auto lines = [](const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k);
    __builtin_prefetch(c + bytes - 1);
  };
  lines(&sp_w_[kStride * first], m * kStride * sizeof(double));
  lines(&obs_pose_[first], m * sizeof(std::uint32_t));
  lines(&img_order_[first], m * sizeof(std::uint32_t));
  lines(&lens_rows_[kLens * first], kLens * m * sizeof(SchurLensEntry));
  lines(&gj_[j], sizeof(Vec3));
  lines(&V_[j], sizeof(Mat3));
}

// The pose tiles point j's update writes (lens rows are few).
template <std::size_t N>
void Solver<N>::prefetch_tile_tiles(std::size_t j, const double* s) const {
  const std::size_t first = pt_obs_off_[j], m = pt_obs_off_[j + 1] - first;
  const std::uint32_t* pose = &obs_pose_[first];
  const std::uint32_t* order = &img_order_[first];
  std::size_t groups[16];
  std::size_t n_groups = 0;
  for (std::size_t k = 0; k < m && n_groups < 16; ++k) {
    const std::size_t g = pose[order[k]];
    if (n_groups == 0 || groups[n_groups - 1] != g) groups[n_groups++] = g;
  }
  prefetch_pair_tiles(lay_, groups, n_groups, s);
}

template <std::size_t N>
void Solver<N>::schur_layout() {
  const std::size_t np = pt_slots_.size();
  // Spline coefficients no observation touches are frozen too.
  for (std::size_t c = 0; c < n_cam_; ++c)
    for (std::size_t t = 2; t < cam_[c].n_spline + 2; ++t) {
      const std::size_t k = cam_[c].offset + t;
      if (!(cam_[c].seen && U_[lay_.offset(k, k)] > 0.0)) frozen_[k] = 1;
    }
  if (layout_reused_) return;
  const bool reusable = N == 8 && !any_origin_;
  if (tiles_) {
    for_each_range(par_, np, kPointGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) point_lens_rows(j);
    });
    layout_kept_ = true;
    layout_frozen_ = frozen_;
    return;
  }
  // A frozen row and column of S are overwritten whole, so their terms are never formed.
  for_each_range(par_, np, kPointGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) point_layout(j);
  });
  layout_kept_ = reusable;
  layout_frozen_ = frozen_;
}

// Point slot j's step from the reduced system's solution x, into the candidate.
template <std::size_t N>
void Solver<N>::back_substitute(std::size_t j, const std::vector<double>& x) {
  IterState& cand = cand_;
  Vec3 rhs = gj_[j];
  if (tiles_) {
    // The rows by axis, pose columns first: each column's terms in the order of the block's columns.
    const double* w = &sp_w_[kStride * pt_obs_off_[j]];
    for (const std::uint32_t o : obs_of(j)) {
      const auto& cols = blocks_[o].columns;
      const std::uint8_t* f = &frozen_[cols[kLens]];
      if (!(f[0] | f[1] | f[2] | f[3] | f[4] | f[5])) {
        // The pose columns' products side by side, then every term added in the columns' order.
        const double* xp = &x[cols[kLens]];
        double px[6], py[6], pz[6];
        for (std::size_t i = 0; i < 6; ++i) {
          px[i] = xp[i] * w[i];
          py[i] = xp[i] * w[N + i];
          pz[i] = xp[i] * w[2 * N + i];
        }
        for (std::size_t a = 0; a < kLens; ++a)
          if (!frozen_[cols[a]]) rhs = rhs + x[cols[a]] * Vec3{w[6 + a], w[N + 6 + a], w[2 * N + 6 + a]};
        for (std::size_t i = 0; i < 6; ++i) rhs = Vec3{rhs[0] + px[i], rhs[1] + py[i], rhs[2] + pz[i]};
      } else {
        for (std::size_t a = 0; a < N; ++a) {
          const std::size_t col = cols[a], at = a < kLens ? 6 + a : a - kLens;
          if (!frozen_[col]) rhs = rhs + x[col] * Vec3{w[at], w[N + at], w[2 * N + at]};
        }
      }
      w += kStride;
    }
  } else {
    for (const std::uint32_t o : obs_of(j)) {
      for (std::size_t a = 0; a < N; ++a)
        if (!frozen_[blocks_[o].columns[a]]) rhs = rhs + x[blocks_[o].columns[a]] * W_[o][a];
      if (any_origin_)
        for (const auto& [k, w] : coupling_[o]) rhs = rhs + x[k] * w;
    }
  }
  Vec3 delta = mul(vinv_[j], rhs);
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

// Point slot j's damped block inverted into vi, and its damped 2×2 leading block into d2 if asked;
// false if the block is exactly singular.
template <std::size_t N>
bool Solver<N>::point_inverse(std::size_t j, Mat3& vi, std::array<double, 4>* d2) const {
  if (held_[j]) {
    vi = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    if (d2) *d2 = {1.0, 0.0, 0.0, 1.0};
    return true;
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
  if (d2) *d2 = {d[0][0], d[0][1], d[1][0], d[1][1]};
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
  vi = adj;
  return true;
}

template <std::size_t N>
bool Solver<N>::trial() {
  const std::size_t np = pt_slots_.size(), ni = img_slots_.size();
  IterState& cand = cand_;
  std::copy(gc_.begin(), gc_.end(), b_.begin());
  // The damped copy of U, in P stretches, then its diagonal.
  const std::size_t stored = lay_.size();
  for_each_range(par_ && rows_on_pool(), P_, kRowGrain, [&](std::size_t lo, std::size_t hi) {
    std::copy(U_.begin() + static_cast<std::ptrdiff_t>(lo * stored / P_),
              U_.begin() + static_cast<std::ptrdiff_t>(hi * stored / P_),
              S_.begin() + static_cast<std::ptrdiff_t>(lo * stored / P_));
  });
  for (std::size_t k = 0; k < P_; ++k) {
    const std::size_t kk = lay_.offset(k, k);
    S_[kk] = U_[kk] + lambda_ * std::max(U_[kk], 1e-12);
  }
  // Each chunk inverts its points' damped blocks and eliminates them in point order, chunk 0 into the
  // upper triangle of S and into b, the others into matrices of their own, which are added in chunk
  // order. Any exactly singular point block fails the trial.
  std::atomic<bool> singular{false};
  if (!band_tasks_.empty()) {
    // The point inverses first, which every band of a chunk reads; on the pool each chunk's band clears
    // its own rows before it sums, so a failed trial leaves nothing to add.
    for_each_range(par_, np, kPointGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j)
        if (!point_inverse(j, vinv_[j], any_anchor_ ? &damped2_[j] : nullptr))
          singular.store(true, std::memory_order_relaxed);
    });
    if (singular.load()) return false;
    for_each_range(par_, band_tasks_.size(), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t t = lo; t < hi; ++t) {
        const std::size_t c = band_tasks_[t].chunk;
        const std::uint32_t row_lo = band_tasks_[t].row_lo, row_hi = band_tasks_[t].row_hi;
        if (row_lo >= row_hi) continue;
        double* s = c == 0 ? S_.data() : &chunk_s_[(c - 1) * lay_.size()];
        double* b = c == 0 ? b_.data() : &chunk_b_[(c - 1) * P_];
        if (c > 0) clear_chunk_rows(c, s, b, row_lo, row_hi);
        const std::size_t last = chunk_first_[c + 1];
        for (std::size_t j = chunk_first_[c]; j < last; ++j) {
          if (j + 2 < last) prefetch_tile_rows(j + 2);
          if (j + 1 < last) prefetch_tile_tiles(j + 1, s);
          schur_point_tiles(j, s, b, row_lo, row_hi);
        }
      }
    });
    add_chunks(S_.data(), b_.data());
  } else {
    // The chunks' matrices are added, and so cleared, even when the trial fails.
    over_chunks(S_.data(), b_.data(), [&](std::size_t c, double* s, double* b) {
      double* z = &z_[3 * z_width_ * c];
      const std::size_t last = chunk_first_[c + 1];
      for (std::size_t j = chunk_first_[c]; j < last; ++j) {
        // The rows of the point after next and the tiles of the next one are fetched while this one is
        // eliminated: each point's rows are read once, and its tiles lie anywhere in the matrix.
        if (tiles_) {
          if (j + 2 < last) prefetch_tile_rows(j + 2);
          if (j + 1 < last) prefetch_tile_tiles(j + 1, s);
        } else {
          if (j + 2 < last) prefetch_schur_rows(j + 2);
          if (j + 1 < last) prefetch_schur_tiles(j + 1, s);
        }
        if (!point_inverse(j, vinv_[j], any_anchor_ ? &damped2_[j] : nullptr)) {
          singular.store(true, std::memory_order_relaxed);
          continue;
        }
        if (tiles_)
          schur_point_tiles(j, s, b);
        else
          schur_point(j, s, b, z);
      }
    });
  }
  if (singular.load()) return false;
  // S row-major into F: its upper triangle as formed, which is all the Cholesky reads; the strict lower
  // triangle (the mirror) is filled only when it fails and the LU needs the whole matrix.
  auto fill = [&](bool mirror) {
    for_each_range(par_ && rows_on_pool(), P_, kRowGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t y = lo; y < hi; ++y) {
        double* row = &F_[y * P_];
        if (mirror)
          for (std::size_t x = 0; x < y; ++x) row[x] = S_[lay_.offset(x, y)];
        lay_.for_row_pieces(y, y, P_, [&](std::size_t at, std::size_t first, std::size_t len) {
          std::copy(S_.begin() + static_cast<std::ptrdiff_t>(at),
                    S_.begin() + static_cast<std::ptrdiff_t>(at + len), row + first);
        });
      }
    });
    for (std::size_t k = 0; k < P_; ++k) {
      if (!frozen_[k]) continue;
      for (std::size_t c = 0; c < P_; ++c) F_[k * P_ + c] = F_[c * P_ + k] = 0.0;
      F_[k * P_ + k] = 1.0;
    }
  };
  fill(false);
  for (std::size_t k = 0; k < P_; ++k)
    if (frozen_[k]) b_[k] = 0.0;
  for (double& v : b_) v = -v;
  std::copy(b_.begin(), b_.end(), b_saved_.begin());
  if (!cholesky_solve_in_place(F_.data(), b_.data(), P_, par_)) {
    fill(true);
    std::copy(b_saved_.begin(), b_saved_.end(), b_.begin());
    if (!lu_solve_blocked(F_.data(), b_.data(), P_, par_)) return false;
  }
  const std::vector<double>& x = b_;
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
  for (std::size_t c = 0; c < n_cam_; ++c) {
    if (!cam_[c].seen) continue;
    const Lens& lens = st_.lenses[c];
    // cand.cams[c] is the working camera here; the candidate values go into it in place.
    if (lens.opt_bspline)
      put_focal_bspline(cand.cams[c], cand.focal[c], cand.coeffs[c]);
    else
      put_lens(cand.cams[c], cand.focal[c], cand.k1[c]);
  }
  // Points by back-substitution, each followed by the cost terms of its observations at the candidate.
  cand.values.resize(np);
  cand.rho.resize(cur_.rho.size());
  const CostState cs = cost_state(cand);
  auto points = [&](std::size_t first, std::size_t last) {
    for (std::size_t lo = first; lo < last; lo += kLinearisedTogether) {
      const std::size_t hi = std::min(last, lo + kLinearisedTogether);
      for (std::size_t j = lo; j < hi; ++j) {
        if (any_anchor_) cand.rho[j] = cur_.rho[j];
        if (held_[j]) {
          cand.values[j] = cur_.values[j];
        } else {
          back_substitute(j, x);
        }
        if (any_origin_)
          placed_[j] = origins_[j] ? origin_at(*origins_[j], cand) + origins_[j]->distance * cand.values[j]
                                   : cand.values[j];
      }
      if (par_)
        robust_cost_terms_of(cs, entries_, {pt_obs_.data() + pt_obs_off_[lo], pt_obs_off_[hi] - pt_obs_off_[lo]},
                             pb_.uv, terms_);
    }
  };
  // By the Schur chunks, each on the thread that has just eliminated its points, while they give every
  // thread one; by plain ranges of points otherwise. A team cuts each chunk in kBackParts pieces, which
  // its threads take up in chunk order, so that a thread done early takes over the end of another's.
  if (par_ && n_chunks_ >= conc_ && PoolTeam::current())
    for_each_range(par_, n_chunks_ * kBackParts, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t r = lo; r < hi; ++r) {
        const auto [first, last] = chunk_piece(r / kBackParts, r % kBackParts, kBackParts);
        points(first, last);
      }
    });
  else if (par_ && n_chunks_ >= conc_)
    for_each_range(
        par_, n_chunks_, 1,
        [&](std::size_t lo, std::size_t hi) {
          for (std::size_t c = lo; c < hi; ++c) points(chunk_first_[c], chunk_first_[c + 1]);
        },
        chunk_affinity_);
  else
    for_each_range(par_, np, kPointGrain, points);
  // One thread reads the observations in their own order instead.
  if (!par_) robust_cost_terms(cs, entries_, pb_.uv, terms_);
  return true;
}

template <std::size_t N>
void Solver<N>::write_back() {
  if (any_origin_) materialise(cur_);
  const std::vector<Vec3>& placed = any_origin_ ? placed_ : cur_.values;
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
  // The solve's loops, short and with serial work between them, go to a team that stays awake.
  PoolTeamScope team;
  setup();
  bool converged = false;
  std::size_t iteration = 0;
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
        if (!trial()) {
          lambda_ *= 4.0;
          continue;
        }
        const double c = sum_in_order(terms_);
        if (c < cost_) {
          const double rel = (cost_ - c) / std::max(cost_, 1e-300);
          lambda_ = std::max(lambda_ * 0.5, 1e-12);
          if (rel < 1e-8) {
            if (++small_ >= 2) lambda_ = std::numeric_limits<double>::infinity();
          } else {
            small_ = 0;
          }
          std::swap(cur_, cand_);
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
