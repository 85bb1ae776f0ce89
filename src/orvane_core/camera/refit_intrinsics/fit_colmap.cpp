/*
 * Turns a source camera into a camera of another named model by nonlinear least squares on pixel
 * differences. fit_colmap takes start values from copied_parameters, hands them to a Problem, and
 * then keeps asking Problem::evaluate for the residuals and cost of a candidate parameter vector.
 * evaluate builds a full camera record each time and lets residuals project the sample rays
 * through it. A candidate with no camera or no finite pixel comes back empty, which the iteration
 * works around; only an unknown model name or two unusable starts become errors.
 */
#include "orvane_core/camera/refit_intrinsics/fit_colmap.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "orvane_core/camera/parameter_registry.hpp"

namespace orvane_core::camera::refit_intrinsics {

namespace {

using orvane_zuvo_format::NamedParameters;
using orvane_zuvo_format::ZuvoCamera;

struct Evaluation {
  CameraIntrinsics camera;
  Eigen::VectorXd residuals;
  double cost = 0;
};

// Keeps references to the source and samples and a view of the name, so all three must outlive it.
// Entries of base_ that are not listed in fitted_ stay fixed in every evaluation, which is how the
// principal point is held.
class Problem {
public:
  Problem(const CameraIntrinsics& source, std::string_view name, const Samples& samples, NamedParameters base,
          std::vector<std::string> fitted)
      : source_(source), name_(name), samples_(samples), base_(std::move(base)), fitted_(std::move(fitted)) {}

  std::optional<Evaluation> evaluate(const Eigen::VectorXd& p) const {
    ZuvoCamera record;
    record.model = std::string(name_);
    record.width = source_.width;
    record.height = source_.height;
    record.parameters = base_;
    for (std::size_t j = 0; j < fitted_.size(); ++j)
      record.parameters.insert_or_assign(fitted_[j], p(static_cast<Eigen::Index>(j)));
    // A candidate with a value off the finite numbers has no camera to score.
    for (const auto& entry : record.parameters)
      if (!std::isfinite(entry.second)) return std::nullopt;
    auto camera = CameraIntrinsics::try_from(record);
    if (!camera) return std::nullopt;
    auto r = residuals(samples_, *camera);
    if (!r) return std::nullopt;
    Evaluation e{std::move(*camera), Eigen::Map<const Eigen::VectorXd>(r->data(), static_cast<Eigen::Index>(r->size())), 0};
    e.cost = e.residuals.squaredNorm();
    return e;
  }

  NamedParameters& base() { return base_; }
  const std::vector<std::string>& fitted() const { return fitted_; }

private:
  const CameraIntrinsics& source_;
  std::string_view name_;
  const Samples& samples_;
  NamedParameters base_;
  std::vector<std::string> fitted_;
};

}  // namespace

std::vector<std::pair<std::string, double>> copied_parameters(std::span<const std::string_view> target_names,
                                                              const NamedParameters& source, double fx, double fy) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(target_names.size());
  for (std::string_view name : target_names) {
    double value = 0;
    // A parameter found by name wins over fx and fy. With fx = 500 and fy = 510, a source without
    // focal_length starts a single-focal target at 505.
    if (auto it = source.find(name); it != source.end()) value = it->second;
    else if (name == "focal_length_x") value = fx;
    else if (name == "focal_length_y") value = fy;
    else if (name == "focal_length") value = (fx + fy) / 2;
    out.emplace_back(std::string(name), value);
  }
  return out;
}

std::optional<std::vector<double>> residuals(const Samples& samples, const CameraIntrinsics& camera) {
  const std::size_t n = std::min(samples.rays.size(), samples.source_pixels.size());
  std::vector<double> out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto pixel = camera.ray_to_pixel(samples.rays[i]);
    // One bad ray voids the whole result instead of being skipped. Every returned vector therefore
    // has 2 * n entries in the same order, which the Jacobian differences in fit_colmap rely on.
    if (!pixel || !std::isfinite((*pixel)[0]) || !std::isfinite((*pixel)[1])) return std::nullopt;
    out.push_back((*pixel)[0] - samples.source_pixels[i][0]);
    out.push_back((*pixel)[1] - samples.source_pixels[i][1]);
  }
  return out;
}

std::expected<CameraIntrinsics, RefitError> fit_colmap(const CameraIntrinsics& source, std::string_view name,
                                                       const Samples& samples) {
  const auto model = intrinsics::registry::fixed_arity_model_by_name(name);
  if (!model) return std::unexpected(RefitError::UnknownTarget{std::string(name)});
  const ZuvoCamera source_record = intrinsics::registry::zuvo_camera_from(source);
  const auto k = source.model.focal_principal();

  NamedParameters base;
  for (auto& [n, v] : copied_parameters(model->parameter_names, source_record.parameters, k.fx, k.fy))
    base.insert_or_assign(std::move(n), v);
  std::vector<std::string> fitted;
  for (std::string_view n : model->parameter_names)
    if (n != "principal_point_x" && n != "principal_point_y") fitted.emplace_back(n);
  Problem problem(source, model->name, samples, std::move(base), fitted);

  const auto count = static_cast<Eigen::Index>(fitted.size());
  Eigen::VectorXd p(count);
  for (Eigen::Index j = 0; j < count; ++j) p(j) = problem.base().at(fitted[static_cast<std::size_t>(j)]);

  std::optional<Evaluation> current = problem.evaluate(p);
  if (!current) {
    // Start again from the source's focal lengths alone.
    for (Eigen::Index j = 0; j < count; ++j) {
      const std::string& n = fitted[static_cast<std::size_t>(j)];
      if (n.compare(0, 12, "focal_length") == 0) continue;
      p(j) = 0;
      problem.base().insert_or_assign(n, 0.0);
    }
    current = problem.evaluate(p);
    if (!current) return std::unexpected(RefitError::Degenerate{degenerate::kNoStartPixel});
  }

  const double m = static_cast<double>(current->residuals.size());
  double lambda = 1e-3;
  int iterations = 0;
  bool done = false;
  while (!done) {
    // Stops at a root-mean-square residual of 1e-12 px: 200 residuals give a threshold of 2e-22.
    // With no samples both sides are 0 and the start camera is returned.
    if (current->cost <= m * 1e-24) break;
    if (lambda >= 1e16) break;
    ++iterations;
    Eigen::MatrixXd jac(current->residuals.size(), count);
    for (Eigen::Index j = 0; j < count; ++j) {
      // The step grows with the parameter but never drops below 1e-6: a focal length of 800 moves
      // by 8e-4, a coefficient of 0.01 by 1e-6.
      const double h = std::max(std::abs(p(j)), 1.0) * 1e-6;
      Eigen::VectorXd plus = p, minus = p;
      plus(j) += h;
      minus(j) -= h;
      const auto rp = problem.evaluate(plus);
      const auto rm = problem.evaluate(minus);
      // When one side has no camera, a one-sided difference stands in. With neither side the
      // column is zero, so this parameter's gradient is zero and the step leaves it unmoved.
      if (rp && rm) jac.col(j) = (rp->residuals - rm->residuals) / (2 * h);
      else if (rp) jac.col(j) = (rp->residuals - current->residuals) / h;
      else if (rm) jac.col(j) = (current->residuals - rm->residuals) / h;
      else jac.col(j).setZero();
    }
    const Eigen::MatrixXd a = jac.transpose() * jac;
    const Eigen::VectorXd g = jac.transpose() * current->residuals;
    while (true) {
      Eigen::MatrixXd damped = a;
      for (Eigen::Index j = 0; j < count; ++j) {
        // Scaling by the diagonal damps large focal lengths and small coefficients in proportion.
        // The 1e-12 floor keeps a zero column from producing a zero pivot, which would fail the
        // factorization at any lambda.
        const double d = a(j, j) > 1e-12 ? a(j, j) : 1e-12;
        damped(j, j) += lambda * d;
      }
      Eigen::LLT<Eigen::MatrixXd> llt(damped);
      std::optional<Evaluation> trial;
      Eigen::VectorXd p_new;
      if (llt.info() == Eigen::Success) {
        const Eigen::VectorXd delta = llt.solve(-g);
        p_new = p + delta;
        trial = problem.evaluate(p_new);
      }
      if (trial && trial->cost < current->cost) {
        const double old_cost = current->cost, new_cost = trial->cost;
        p = p_new;
        current = std::move(trial);
        lambda = std::max(lambda / 10, 1e-12);
        if ((old_cost - new_cost) / old_cost <= 1e-12 || iterations >= 200) done = true;
        break;
      }
      // p has not moved, so a and g still hold and only the damping changes. A failed
      // factorization, an empty trial and a cost that did not drop all end up here; from 1e-3,
      // about nineteen rejections in a row end the fit with the best camera so far.
      lambda *= 10;
      if (lambda >= 1e16) {
        done = true;
        break;
      }
    }
  }
  return std::move(current->camera);
}

}  // namespace orvane_core::camera::refit_intrinsics
