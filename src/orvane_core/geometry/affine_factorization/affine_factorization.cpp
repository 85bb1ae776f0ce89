/*
 * Recovers affine cameras and 3D points from 2D observations, then upgrades the cameras to scaled
 * rotations. The factorization starts from an SVD of the centred observation matrix and alternates
 * least-squares fits of cameras and points, dropping the worst observations in the later rounds.
 * The upgrade reads the resulting cameras and used-image flags, solves for a symmetric 3×3 form
 * that makes each camera's rows orthogonal and equally long, and returns two mirror-related
 * answers. Bad arguments come back as error values, whereas non-finite data turns into NaN that
 * the upgrade rejects.
 */
#include "orvane_core/geometry/affine_factorization/affine_factorization.hpp"

#include <fmt/format.h>

#include <Eigen/Core>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/eigen_instances.hpp"
#include "orvane_core_base/numeric/total_order.hpp"

namespace orvane_core::geometry::affine_factorization {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Least squares A·X = B by the SVD pseudo-inverse that drops only exactly zero singular values; NaN
// when the system is not finite (no decomposition is attempted on it).
Eigen::MatrixXd lstsq(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  // The NaN result has the shape of a normal solution, so callers can index it without a special
  // case.
  if (!a.allFinite() || !b.allFinite()) return Eigen::MatrixXd::Constant(a.cols(), b.cols(), kNaN);
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd s = svd.singularValues();
  Eigen::MatrixXd utb = svd.matrixU().transpose() * b;
  // Only an exact zero is dropped: a tiny singular value is still inverted and can make the
  // solution very large.
  for (Eigen::Index k = 0; k < s.size(); ++k) utb.row(k) *= s(k) != 0.0 ? 1.0 / s(k) : 0.0;
  return svd.matrixV() * utb;
}

}  // namespace

// The meaning of `a`, `b` and `c` depends on `kind`: three array lengths for NotParallel,
// otherwise an index or image count followed by the limit or cluster count, with `c` unused.
std::string FactorizationError::message() const {
  switch (kind) {
    case Kind::NotParallel:
      return fmt::format("obs_clusters ({}), obs_images ({}), and obs_xy ({}) must be parallel arrays", a, b,
                         c);
    case Kind::ClusterOutOfRange:
      return fmt::format("observation cluster index {} is out of range for {} clusters", a, b);
    case Kind::ImageOutOfRange:
      return fmt::format("observation image index {} is out of range for {} images", a, b);
    case Kind::TooLarge: {
      std::uint64_t bytes = 0;
      std::uint64_t nc = 0;
      // Each image and cluster pair takes two doubles, 16 bytes. For 1000 images and 5000 clusters
      // that is 80,000,000 bytes, shown as 76 after the shift by 20. On overflow the largest
      // 64-bit value stands in for the byte count.
      const bool overflow =
          __builtin_mul_overflow(a, b, &nc) || __builtin_mul_overflow(nc, std::uint64_t{16}, &bytes);
      const std::uint64_t mb = (overflow ? std::numeric_limits<std::uint64_t>::max() : bytes) >> 20;
      return fmt::format(
          "num_images × num_clusters ({} × {}) exceeds the dense factorization bound ({}); the mean-filled "
          "2N×C init "
          "matrix would need {} MB — intended inputs are small image groups against a few thousand clusters",
          a, b, DENSE_FACTORIZATION_BOUND, mb);
    }
  }
  return {};
}

// Linear interpolation at position (n − 1)·q of ascending values. For {1, 2, 4, 8} and q = 0.5 the
// position is 1.5, between 2 and 4, and the result is 3.
double quantile_linear(std::span<const double> sorted, double q) {
  ORVANE_CHECK(!sorted.empty(), "quantile_linear needs at least one value");
  const std::size_t n = sorted.size();
  const double h = static_cast<double>(n - 1) * q;
  if (h >= static_cast<double>(n - 1)) return sorted[n - 1];
  const double fl = std::floor(h);
  // A NaN position fails the comparison and takes index 0, since converting NaN to an integer is
  // undefined; `f` then carries the NaN into the result.
  const std::size_t i = fl >= 0.0 ? static_cast<std::size_t>(fl) : 0;
  if (i + 1 >= n) return sorted[n - 1];
  const double f = h - static_cast<double>(i);
  const double a = sorted[i], b = sorted[i + 1];
  // Interpolates from the nearer end, which limits rounding error close to `b`.
  return f >= 0.5 ? b - (1.0 - f) * (b - a) : a + f * (b - a);
}

std::expected<AffineFactorization, FactorizationError> factorize_affine(
    std::span<const std::uint32_t> obs_clusters, std::span<const std::uint32_t> obs_images,
    std::span<const Vec2> obs_xy, std::size_t num_images, std::size_t num_clusters, std::size_t rounds,
    double trim_fraction) {
  using Kind = FactorizationError::Kind;
  // Checked first because the loops below index all three arrays with one counter.
  if (obs_clusters.size() != obs_images.size() || obs_clusters.size() != obs_xy.size())
    return std::unexpected(
        FactorizationError{Kind::NotParallel, obs_clusters.size(), obs_images.size(), obs_xy.size()});
  for (std::uint32_t c : obs_clusters)
    if (c >= num_clusters)
      return std::unexpected(FactorizationError{Kind::ClusterOutOfRange, c, num_clusters, 0});
  for (std::uint32_t i : obs_images)
    if (i >= num_images) return std::unexpected(FactorizationError{Kind::ImageOutOfRange, i, num_images, 0});
  std::uint64_t product = 0;
  // The overflow test has to come before the comparison, or a wrapped product could pass as small.
  if (__builtin_mul_overflow(std::uint64_t{num_images}, std::uint64_t{num_clusters}, &product) ||
      product > DENSE_FACTORIZATION_BOUND)
    return std::unexpected(FactorizationError{Kind::TooLarge, num_images, num_clusters, 0});

  const std::size_t k_obs = obs_xy.size();
  AffineFactorization f;
  f.cameras.assign(num_images, Mat23{});
  f.translations.assign(num_images, Vec2{0.0, 0.0});
  f.points.assign(num_clusters, Vec3{0.0, 0.0, 0.0});
  f.residuals.assign(obs_xy.begin(), obs_xy.end());
  f.keep.assign(k_obs, 1);
  f.used_images.assign(num_images, 0);

  // The mean-filled, row-centred 2N × C matrix. Rows of images and columns of clusters without any
  // observation are zero and change no right singular vector of a non-zero singular value, so only
  // the observed block is formed and decomposed.
  std::vector<Eigen::Index> row_of_image(num_images, -1), col_of_cluster(num_clusters, -1);
  // Inverse of `col_of_cluster`, in order of first appearance: observed clusters 7, 2, 7 give
  // columns 0 and 1 and the list {7, 2}.
  std::vector<std::size_t> cluster_of_col;
  Eigen::Index n_img_rows = 0;
  for (std::size_t k = 0; k < k_obs; ++k) {
    if (row_of_image[obs_images[k]] < 0) row_of_image[obs_images[k]] = n_img_rows++;
    if (col_of_cluster[obs_clusters[k]] < 0) {
      col_of_cluster[obs_clusters[k]] = static_cast<Eigen::Index>(cluster_of_col.size());
      cluster_of_col.push_back(obs_clusters[k]);
    }
  }
  const auto n_cols = static_cast<Eigen::Index>(cluster_of_col.size());
  Eigen::MatrixXd m = Eigen::MatrixXd::Constant(2 * n_img_rows, n_cols, kNaN);
  for (std::size_t k = 0; k < k_obs; ++k) {
    const Eigen::Index r = 2 * row_of_image[obs_images[k]], c = col_of_cluster[obs_clusters[k]];
    // If an image observes a cluster twice, the later observation overwrites the earlier one here,
    // but both take part in the fitting rounds.
    m(r, c) = obs_xy[k][0];
    m(r + 1, c) = obs_xy[k][1];
  }
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    double sum = 0.0;
    std::size_t count = 0;
    for (Eigen::Index c = 0; c < n_cols; ++c)
      if (!std::isnan(m(r, c))) {
        sum += m(r, c);
        ++count;
      }
    const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
    // A gap becomes 0, the row mean after centring, so {2, gap, 4} turns into {−1, 0, 1}. An
    // infinite observation leaves the row non-finite, which is tested next.
    for (Eigen::Index c = 0; c < n_cols; ++c) m(r, c) = std::isnan(m(r, c)) ? 0.0 : m(r, c) - mean;
  }
  if (m.size() > 0) {
    if (m.allFinite()) {
      Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinV);
      // With fewer than three singular values the remaining coordinates stay 0. The singular
      // values themselves are not needed, because the first camera fit absorbs any scale of the
      // axes.
      const Eigen::Index n_sv = std::min<Eigen::Index>(svd.singularValues().size(), 3);
      for (Eigen::Index c = 0; c < n_cols; ++c)
        for (Eigen::Index k = 0; k < n_sv; ++k)
          f.points[cluster_of_col[static_cast<std::size_t>(c)]][static_cast<std::size_t>(k)] =
              svd.matrixV()(c, k);
    } else {
      for (std::size_t cl : cluster_of_col) f.points[cl] = {kNaN, kNaN, kNaN};
    }
  }

  std::vector<std::vector<std::size_t>> of_image(num_images), of_cluster(num_clusters);
  for (std::size_t k = 0; k < k_obs; ++k) {
    of_image[obs_images[k]].push_back(k);
    of_cluster[obs_clusters[k]].push_back(k);
  }
  // Reads `f.keep` at the time of the call, so a mask changed by trimming takes effect in the next
  // round's fits.
  const auto kept_of = [&](const std::vector<std::size_t>& list) {
    std::vector<std::size_t> out;
    for (std::size_t k : list)
      if (f.keep[k]) out.push_back(k);
    return out;
  };

  std::vector<double> norms;
  std::vector<std::uint8_t> next_keep(k_obs);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < num_images; ++i) {
      const auto kept = kept_of(of_image[i]);
      // Each camera row has four unknowns, three coefficients and an offset, so four observations
      // are the minimum. An image with fewer keeps its previous camera, initially zero.
      if (kept.size() < 4) continue;
      Eigen::MatrixXd a(static_cast<Eigen::Index>(kept.size()), 4),
          b(static_cast<Eigen::Index>(kept.size()), 2);
      for (std::size_t r = 0; r < kept.size(); ++r) {
        const Vec3& x = f.points[obs_clusters[kept[r]]];
        const auto ri = static_cast<Eigen::Index>(r);
        a.row(ri) << x[0], x[1], x[2], 1.0;
        b.row(ri) << obs_xy[kept[r]][0], obs_xy[kept[r]][1];
      }
      // Both image coordinates share the design matrix, so one decomposition solves them as two
      // columns; column 0 becomes the first camera row and column 1 the second.
      const Eigen::MatrixXd sol = lstsq(a, b);
      for (std::size_t row = 0; row < 2; ++row) {
        const auto col = static_cast<Eigen::Index>(row);
        f.cameras[i][row] = {sol(0, col), sol(1, col), sol(2, col)};
        f.translations[i][row] = sol(3, col);
      }
    }
    for (std::size_t j = 0; j < num_clusters; ++j) {
      const auto kept = kept_of(of_cluster[j]);
      // Each observation gives two equations for three unknowns, so one is too few and the point
      // keeps its previous value. The fit uses the cameras just updated in this round.
      if (kept.size() < 2) continue;
      Eigen::MatrixXd a(static_cast<Eigen::Index>(2 * kept.size()), 3),
          b(static_cast<Eigen::Index>(2 * kept.size()), 1);
      for (std::size_t r = 0; r < kept.size(); ++r) {
        const std::size_t i = obs_images[kept[r]];
        for (std::size_t row = 0; row < 2; ++row) {
          const auto ri = static_cast<Eigen::Index>(2 * r + row);
          a.row(ri) << f.cameras[i][row][0], f.cameras[i][row][1], f.cameras[i][row][2];
          b(ri, 0) = obs_xy[kept[r]][row] - f.translations[i][row];
        }
      }
      const Eigen::MatrixXd sol = lstsq(a, b);
      f.points[j] = {sol(0, 0), sol(1, 0), sol(2, 0)};
    }
    // Residuals are computed for dropped observations too, so one that fits better later can be
    // taken back by the trimming below.
    for (std::size_t k = 0; k < k_obs; ++k) {
      const std::size_t i = obs_images[k];
      const Vec3& x = f.points[obs_clusters[k]];
      for (std::size_t row = 0; row < 2; ++row) {
        const auto& p = f.cameras[i][row];
        f.residuals[k][row] =
            obs_xy[k][row] - (p[0] * x[0] + p[1] * x[1] + p[2] * x[2] + f.translations[i][row]);
      }
    }
    // Trimming waits for the second half, when the fit has had time to settle: with 5 rounds it
    // runs in rounds 2, 3 and 4.
    if (round >= rounds / 2) {
      norms.clear();
      for (std::size_t k = 0; k < k_obs; ++k)
        if (f.keep[k]) norms.push_back(std::hypot(f.residuals[k][0], f.residuals[k][1]));
      if (!norms.empty()) {
        // NaN norms can occur, and plain < on them is not a valid ordering for std::sort.
        std::sort(norms.begin(), norms.end(),
                  [](double a, double b) { return orvane_core_base::numeric::total_order_less(a, b); });
        // The threshold comes from the kept norms only. For {1, 2, 3, 4, 5} and a trim fraction of
        // 0.2 the position is 3.2 and τ is 4.2, so the observation with norm 5 is dropped. A NaN
        // norm is never below τ.
        const double tau = quantile_linear(norms, 1.0 - trim_fraction);
        std::size_t kept_count = 0;
        for (std::size_t k = 0; k < k_obs; ++k) {
          next_keep[k] = std::hypot(f.residuals[k][0], f.residuals[k][1]) < tau ? 1 : 0;
          kept_count += next_keep[k];
        }
        // A round that would keep nothing (a perfect fit has every norm at τ) leaves the mask as it was.
        if (kept_count > 0) f.keep = next_keep;
      }
    }
  }
  // Uses the final mask with the same minimum of four as the camera fit, since the last trimming
  // may have taken observations away.
  for (std::size_t i = 0; i < num_images; ++i) f.used_images[i] = kept_of(of_image[i]).size() >= 4 ? 1 : 0;
  return f;
}

// Looks for a symmetric Q = G·Gᵀ such that the rows a and b of each used camera satisfy a·Q·aᵀ =
// b·Q·bᵀ and a·Q·bᵀ = 0. These equations are linear in the six distinct entries of Q, taken in the
// order 11, 12, 13, 22, 23, 33. Returns nothing if they do not determine a usable Q.
std::optional<std::pair<MetricHypothesis, MetricHypothesis>> metric_upgrade(const AffineFactorization& f) {
  std::vector<std::size_t> used;
  for (std::size_t i = 0; i < f.used_images.size(); ++i)
    if (f.used_images[i]) used.push_back(i);
  const auto w = static_cast<Eigen::Index>(used.size());
  if (w == 0) return std::nullopt;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(2 * w + 1, 6);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(2 * w + 1);
  for (Eigen::Index k = 0; k < w; ++k) {
    const Mat23& p = f.cameras[used[static_cast<std::size_t>(k)]];
    const double a1 = p[0][0], a2 = p[0][1], a3 = p[0][2], b1 = p[1][0], b2 = p[1][1], b3 = p[1][2];
    // Off-diagonal entries occur twice in the quadratic form, hence the factors of 2.
    a.row(2 * k) << a1 * a1 - b1 * b1, 2 * (a1 * a2 - b1 * b2), 2 * (a1 * a3 - b1 * b3), a2 * a2 - b2 * b2,
        2 * (a2 * a3 - b2 * b3), a3 * a3 - b3 * b3;
    a.row(2 * k + 1) << a1 * b1, a1 * b2 + a2 * b1, a1 * b3 + a3 * b1, a2 * b2, a2 * b3 + a3 * b2, a3 * b3;
    Eigen::Matrix<double, 1, 6> s;
    s << a1 * a1 + b1 * b1, 2 * (a1 * a2 + b1 * b2), 2 * (a1 * a3 + b1 * b3), a2 * a2 + b2 * b2,
        2 * (a2 * a3 + b2 * b3), a3 * a3 + b3 * b3;
    a.row(2 * w) += s;
  }
  a.row(2 * w) /= static_cast<double>(w);
  // The other equations are homogeneous and would accept Q = 0. This last row sets the mean of
  // a·Q·aᵀ + b·Q·bᵀ to 2, so camera scales come out around 1.
  g(2 * w) = 2.0;
  if (!a.allFinite()) return std::nullopt;

  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd s = svd.singularValues();
  // Two images give only 5 rows and so 5 singular values; at least three used images, 7 rows, are
  // needed to fix six unknowns.
  if (s.size() < 6) return std::nullopt;
  double smax = -std::numeric_limits<double>::infinity(), smin = std::numeric_limits<double>::infinity();
  for (Eigen::Index k = 0; k < s.size(); ++k) {
    if (std::isnan(s(k))) continue;
    smax = std::max(smax, s(k));
    smin = std::min(smin, s(k));
  }
  // Nearly dependent equations leave Q undetermined. The strict comparison also rejects the case
  // where the singular values are all zero.
  if (!(smin > 1e-10 * smax)) return std::nullopt;
  Eigen::VectorXd utg = svd.matrixU().transpose() * g;
  for (Eigen::Index k = 0; k < s.size(); ++k) utg(k) = s(k) != 0.0 ? utg(k) / s(k) : 0.0;
  const Eigen::VectorXd q = svd.matrixV() * utg;
  Eigen::Matrix3d qm;
  qm << q(0), q(1), q(2), q(1), q(3), q(4), q(2), q(4), q(5);
  if (!qm.allFinite()) return std::nullopt;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(qm);
  if (eig.info() != Eigen::Success) return std::nullopt;
  // Eigen orders the eigenvalues ascending; the gauge takes them largest first.
  const Eigen::Vector3d values = eig.eigenvalues().reverse();
  // Reversing each row reverses the order of the columns, which keeps every eigenvector paired
  // with its eigenvalue.
  const Eigen::Matrix3d vectors = eig.eigenvectors().rowwise().reverse();
  const double l1 = values(0);
  if (!(l1 > 0.0)) return std::nullopt;
  const double eps = 1e-8 * l1;
  Eigen::Matrix3d gauge;
  // Noise can make the smaller eigenvalues negative, and their square root would be NaN.
  // Eigenvalues 4, 1 and −0.01 give a floor of 4e-8 and column factors 2, 1 and 0.0002, so the
  // gauge stays invertible.
  for (int k = 0; k < 3; ++k) gauge.col(k) = std::sqrt(std::max(values(k), eps)) * vectors.col(k);

  const auto hypothesis = [&](const Eigen::Matrix3d& gm) {
    MetricHypothesis h;
    h.rotations.assign(f.cameras.size(), orvane_core_base::geometry::mat3_identity());
    h.scales.assign(f.cameras.size(), 0.0);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        h.gauge[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = gm(r, c);
    for (std::size_t i : used) {
      const Mat23& p = f.cameras[i];
      const Eigen::RowVector3d r1 = Eigen::RowVector3d(p[0][0], p[0][1], p[0][2]) * gm;
      const Eigen::RowVector3d r2 = Eigen::RowVector3d(p[1][0], p[1][1], p[1][2]) * gm;
      const double sc = (r1.norm() + r2.norm()) / 2.0;
      // Stored before the checks below, so an image skipped there keeps the identity rotation but
      // not the initial zero scale.
      h.scales[i] = sc;
      const Eigen::RowVector3d n = r1.cross(r2);
      const double n2 = n.squaredNorm();
      // Parallel or zero rows have no cross product to complete the rotation; the negated tests
      // also catch NaN.
      if (!(sc > 0.0) || !(n2 > 0.0) || std::isnan(n2)) continue;
      Eigen::Matrix3d mat;
      mat.row(0) = r1 / sc;
      mat.row(1) = r2 / sc;
      mat.row(2) = n / std::sqrt(n2);
      if (!mat.allFinite()) continue;
      Eigen::JacobiSVD<Eigen::Matrix3d> s3(mat, Eigen::ComputeFullU | Eigen::ComputeFullV);
      // U·Vᵀ is the orthogonal matrix closest to `mat`, whose first two rows need not be exactly
      // perpendicular or of unit length.
      Eigen::Matrix3d rot = s3.matrixU() * s3.matrixV().transpose();
      if (rot.determinant() < 0.0)
        rot = s3.matrixU() * Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal() * s3.matrixV().transpose();
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          h.rotations[i][static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = rot(r, c);
    }
    return h;
  };
  Eigen::Matrix3d mirrored = gauge;
  // Flipping one column leaves G·Gᵀ unchanged, so both gauges satisfy the equations equally well
  // and both are returned.
  mirrored.col(2) = -mirrored.col(2);
  return std::make_pair(hypothesis(gauge), hypothesis(mirrored));
}

}  // namespace orvane_core::geometry::affine_factorization
