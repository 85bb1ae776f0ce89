#include "orvane_core/analysis/adjacency_surfel_normals/symmetric_eigen3.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "orvane_core_base/numeric/eigen_instances.hpp"

namespace orvane_core::analysis::adjacency_surfel_normals {

namespace {

constexpr double kEps3 = std::numeric_limits<double>::epsilon();

Eigen::Matrix3d full_of(const Symmetric3& m) {
  Eigen::Matrix3d a;
  a << m.a00, m.a10, m.a20, m.a10, m.a11, m.a21, m.a20, m.a21, m.a22;
  return a;
}

Vec3 cross_of3(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Sums of three contiguous entries in the library's order: the first two, then the third.
double squared_norm3(const Vec3& a) { return (a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]; }
double dot_of3(const Vec3& a, const Vec3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

bool finite3(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

double max_abs6(double a, double b, double c, double d, double e, double f) {
  return std::max(std::max(std::max(std::abs(a), std::abs(b)), std::max(std::abs(c), std::abs(d))),
                  std::max(std::abs(e), std::abs(f)));
}

// The kernel of a rank-two symmetric matrix with diagonal t00, t11, t22 and off-diagonal entries m10,
// m20, m21: the longer of the cross products of its column with the largest diagonal entry (the first
// of equals) and the next two columns in turn, normalised; `representative` is that column. Kept in
// registers and chosen by selects: through memory the columns would wait on store forwarding.
void kernel_of3(double t00, double t11, double t22, double m10, double m20, double m21, Vec3& res,
                Vec3& representative) {
  const Vec3 col0{t00, m10, m20}, col1{m10, t11, m21}, col2{m20, m21, t22};
  const double a0 = std::abs(t00), a1 = std::abs(t11), a2 = std::abs(t22);
  const bool one = a1 > a0;
  const bool two = a2 > (one ? a1 : a0);
  const Vec3& rep = two ? col2 : one ? col1 : col0;
  const Vec3& next = two ? col0 : one ? col2 : col1;
  const Vec3& after = two ? col1 : one ? col0 : col2;
  representative = rep;
  const Vec3 c0 = cross_of3(rep, next);
  const double n0 = squared_norm3(c0);
  const Vec3 c1 = cross_of3(rep, after);
  const double n1 = squared_norm3(c1);
  const bool first = n0 > n1;
  const Vec3 c = first ? c0 : c1;
  const double r = std::sqrt(first ? n0 : n1);
  res = {c[0] / r, c[1] / r, c[2] / r};
}

bool library_closed_form(const Symmetric3& m, Vec3& normal) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.computeDirect(full_of(m));
  if (es.info() != Eigen::Success || !es.eigenvectors().allFinite()) return false;
  normal = {es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0)};
  return true;
}

bool library_iterative(const Symmetric3& m, IterativeEigen& out) {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es;
  es.compute(full_of(m));
  if (es.info() != Eigen::Success || !es.eigenvectors().allFinite()) return false;
  out.normal = {es.eigenvectors()(0, 0), es.eigenvectors()(1, 0), es.eigenvectors()(2, 0)};
  out.lambda1 = es.eigenvalues()(1);
  out.lambda2 = es.eigenvalues()(2);
  return true;
}

}  // namespace

bool closed_form_normal(const Symmetric3& a, Vec3& normal) {
  // Shifted to the mean eigenvalue and scaled into [-1, 1]; the library sums a diagonal's three entries
  // as the first plus the sum of the other two.
  const double shift = (a.a00 + (a.a11 + a.a22)) / 3.0;
  double m00 = a.a00 - shift, m11 = a.a11 - shift, m22 = a.a22 - shift, m10 = a.a10, m20 = a.a20, m21 = a.a21;
  const double scale = max_abs6(m00, m10, m20, m11, m21, m22);
  if (!std::isfinite(shift) || !std::isfinite(scale)) return library_closed_form(a, normal);
  if (scale > 0.0) {
    m00 /= scale;
    m10 /= scale;
    m20 /= scale;
    m11 /= scale;
    m21 /= scale;
    m22 /= scale;
  }

  // The roots of the characteristic polynomial, ascending.
  const double s_inv3 = 1.0 / 3.0;
  const double s_sqrt3 = std::sqrt(3.0);
  const double c0 = m00 * m11 * m22 + 2.0 * m10 * m20 * m21 - m00 * m21 * m21 - m11 * m20 * m20 - m22 * m10 * m10;
  const double c1 = m00 * m11 - m10 * m10 + m00 * m22 - m20 * m20 + m11 * m22 - m21 * m21;
  const double c2 = m00 + m11 + m22;
  const double c2_over_3 = c2 * s_inv3;
  double a_over_3 = (c2 * c2_over_3 - c1) * s_inv3;
  a_over_3 = std::max(a_over_3, 0.0);
  const double half_b = 0.5 * (c0 + c2_over_3 * (2.0 * c2_over_3 * c2_over_3 - c1));
  double q = a_over_3 * a_over_3 * a_over_3 - half_b * half_b;
  q = std::max(q, 0.0);
  const double rho = std::sqrt(a_over_3);
  const double theta = std::atan2(std::sqrt(q), half_b) * s_inv3;
  const double cos_theta = std::cos(theta);
  const double sin_theta = std::sin(theta);
  const double e[3] = {c2_over_3 - rho * (cos_theta + s_sqrt3 * sin_theta),
                       c2_over_3 - rho * (cos_theta - s_sqrt3 * sin_theta), c2_over_3 + 2.0 * rho * cos_theta};

  if ((e[2] - e[0]) <= kEps3) {
    normal = {1.0, 0.0, 0.0};
    return true;
  }
  double d0 = e[2] - e[1];
  const double d1 = e[1] - e[0];
  int k = 0, l = 2;
  if (d0 > d1) {
    std::swap(k, l);
    d0 = d1;
  }
  Vec3 vec[3];
  kernel_of3(m00 - e[k], m11 - e[k], m22 - e[k], m10, m20, m21, vec[k], vec[l]);
  if (d0 <= 2 * kEps3 * d1) {
    // The other two eigenvalues are numerically one: the saved column, made orthogonal and unit.
    const double s = dot_of3(vec[k], vec[l]);
    Vec3& v = vec[l];
    v = {v[0] - s * v[0], v[1] - s * v[1], v[2] - s * v[2]};
    const double z = squared_norm3(v);
    if (z > 0.0) {
      const double r = std::sqrt(z);
      v = {v[0] / r, v[1] / r, v[2] / r};
    }
  } else {
    Vec3 unused;
    kernel_of3(m00 - e[l], m11 - e[l], m22 - e[l], m10, m20, m21, vec[l], unused);
  }
  // The middle eigenvector, the normalised cross product of two finite unit vectors, is finite whenever
  // they are, so it is not formed.
  if (!finite3(vec[0]) || !finite3(vec[2])) return false;
  normal = vec[0];
  return true;
}

bool iterative_eigen(const Symmetric3& a, IterativeEigen& out) {
  double scale = max_abs6(a.a00, a.a10, a.a20, a.a11, a.a21, a.a22);
  if (!std::isfinite(scale)) return library_iterative(a, out);
  if (scale == 0.0) scale = 1.0;
  const double m00 = a.a00 / scale, m10 = a.a10 / scale, m20 = a.a20 / scale, m11 = a.a11 / scale,
               m21 = a.a21 / scale, m22 = a.a22 / scale;

  // Tridiagonal form T = Qᵀ·M·Q; Q is column-major, q[col][row].
  double diag[3], sub[2];
  double q[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  diag[0] = m00;
  const double v1norm2 = m20 * m20;
  if (v1norm2 <= std::numeric_limits<double>::min()) {
    diag[1] = m11;
    diag[2] = m22;
    sub[0] = m10;
    sub[1] = m21;
  } else {
    const double beta = std::sqrt(m10 * m10 + v1norm2);
    const double inv_beta = 1.0 / beta;
    const double m01 = m10 * inv_beta;
    const double m02 = m20 * inv_beta;
    const double qq = 2.0 * m01 * m21 + m02 * (m22 - m11);
    diag[1] = m11 + m02 * qq;
    diag[2] = m22 - m02 * qq;
    sub[0] = beta;
    sub[1] = m21 - m01 * qq;
    q[1][1] = m01;
    q[1][2] = m02;
    q[2][1] = m02;
    q[2][2] = -m01;
  }

  // Implicit symmetric QR steps with Wilkinson shifts, deflating from the end.
  constexpr double kConsiderAsZero = std::numeric_limits<double>::min();
  const double precision_inv = 1.0 / kEps3;
  constexpr int kMaxIterations = 30 * 3;
  int end = 2, start = 0, iter = 0;
  while (end > 0) {
    for (int i = start; i < end; ++i) {
      if (std::abs(sub[i]) < kConsiderAsZero) {
        sub[i] = 0.0;
      } else {
        const double scaled_sub = precision_inv * sub[i];
        if (scaled_sub * scaled_sub <= (std::abs(diag[i]) + std::abs(diag[i + 1]))) sub[i] = 0.0;
      }
    }
    while (end > 0 && sub[end - 1] == 0.0) end--;
    if (end <= 0) break;
    iter++;
    if (iter > kMaxIterations) break;
    start = end - 1;
    while (start > 0 && sub[start - 1] != 0) start--;

    const double td = (diag[end - 1] - diag[end]) * 0.5;
    const double e = sub[end - 1];
    double mu = diag[end];
    if (td == 0.0) {
      mu -= std::abs(e);
    } else if (e != 0.0) {
      const double e2 = e * e;
      double h;
      {
        const double x = std::abs(td), y = std::abs(e);
        if (std::isinf(x) || std::isinf(y)) {
          h = std::numeric_limits<double>::infinity();
        } else if (std::isnan(x) || std::isnan(y)) {
          h = std::numeric_limits<double>::quiet_NaN();
        } else {
          const double p = std::max(x, y);
          if (p == 0.0) {
            h = 0.0;
          } else {
            const double qp = std::min(y, x) / p;
            h = p * std::sqrt(1.0 + qp * qp);
          }
        }
      }
      if (e2 == 0.0)
        mu -= e / ((td + (td > 0.0 ? h : -h)) / e);
      else
        mu -= e2 / (td + (td > 0.0 ? h : -h));
    }
    double x = diag[start] - mu;
    double z = sub[start];
    for (int k = start; k < end && z != 0.0; ++k) {
      double c, s;
      if (z == 0.0) {
        c = x < 0.0 ? -1.0 : 1.0;
        s = 0.0;
      } else if (x == 0.0) {
        c = 0.0;
        s = z < 0.0 ? 1.0 : -1.0;
      } else if (std::abs(x) > std::abs(z)) {
        const double t = z / x;
        double u = std::sqrt(1.0 + t * t);
        if (x < 0.0) u = -u;
        c = 1.0 / u;
        s = -t * c;
      } else {
        const double t = x / z;
        double u = std::sqrt(1.0 + t * t);
        if (z < 0.0) u = -u;
        s = -1.0 / u;
        c = -t * s;
      }
      const double sdk = s * diag[k] + c * sub[k];
      const double dkp1 = s * sub[k] + c * diag[k + 1];
      diag[k] = c * (c * diag[k] - s * sub[k]) - s * (c * sub[k] - s * diag[k + 1]);
      diag[k + 1] = s * sdk + c * dkp1;
      sub[k] = c * sdk - s * dkp1;
      if (k > start) sub[k - 1] = c * sub[k - 1] - s * z;
      x = sub[k];
      if (k < end - 1) {
        z = -s * sub[k + 1];
        sub[k + 1] = c * sub[k + 1];
      }
      // Q = Q·G on columns k and k + 1.
      for (int i = 0; i < 3; ++i) {
        const double xi = q[k][i], yi = q[k + 1][i];
        q[k][i] = c * xi + -s * yi;
        q[k + 1][i] = s * xi + c * yi;
      }
    }
  }
  if (iter > kMaxIterations) return false;

  // Eigenvalues ascending, the first smallest winning a tie, their vectors with them.
  for (int i = 0; i < 2; ++i) {
    int k = 0;
    double least = diag[i];
    for (int j = 1; j < 3 - i; ++j)
      if (diag[i + j] < least) {
        least = diag[i + j];
        k = j;
      }
    if (k > 0) {
      std::swap(diag[i], diag[i + k]);
      for (int r = 0; r < 3; ++r) std::swap(q[i][r], q[i + k][r]);
    }
  }
  for (int j = 0; j < 3; ++j)
    if (!std::isfinite(q[j][0]) || !std::isfinite(q[j][1]) || !std::isfinite(q[j][2])) return false;
  out.normal = {q[0][0], q[0][1], q[0][2]};
  out.lambda1 = diag[1] * scale;
  out.lambda2 = diag[2] * scale;
  return true;
}

}  // namespace orvane_core::analysis::adjacency_surfel_normals
