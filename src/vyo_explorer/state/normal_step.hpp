#pragma once

// How a bench patch's normal is estimated: photometrically, or from where small pieces of the patch
// land when each is fitted alone (independent pieces, or pieces on one grid plane).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyo_explorer/background/operation.hpp"

namespace orvane_core::bench::normal {
struct NormalError;
}
namespace vyo_explorer::state::bench_jobs {
struct NormalRequest;
}

namespace vyo_explorer::bench {

namespace normal_step {
struct Photometric {
  bool operator==(const Photometric&) const = default;
  void debug_write(std::string& out) const;
};
struct FiniteDifference {
  std::size_t pieces = 2;        // along each patch axis
  double overlap_percent = 0.0;  // of a piece's side
  bool operator==(const FiniteDifference&) const = default;
  void debug_write(std::string& out) const;
};
struct GridPlane {
  std::size_t pieces = 2;
  double overlap_percent = 0.0;
  bool operator==(const GridPlane&) const = default;
  void debug_write(std::string& out) const;
};
}  // namespace normal_step

struct NormalStep {
  std::variant<normal_step::Photometric, normal_step::FiniteDifference, normal_step::GridPlane> method;

  NormalStep() = default;
  NormalStep(normal_step::Photometric m) : method(m) {}
  NormalStep(normal_step::FiniteDifference m) : method(m) {}
  NormalStep(normal_step::GridPlane m) : method(m) {}
  bool operator==(const NormalStep&) const = default;

  // "photometric", "finite_difference" or "grid_plane".
  std::string_view wire_name() const;
  // "fit the normal of", "take the finite-difference normal of" or "take the grid-plane normal of".
  std::string_view verb_phrase() const;
  const background::Operation& operation() const;
  // "Fitted the normal of " + label, or the piece layout's label.
  std::string version_label(std::string_view label) const;
  // A piece count or overlap the finite-difference run would refuse; the photometric fit always passes.
  std::optional<orvane_core::bench::normal::NormalError> check() const;
  // The same run in the job's terms: mode 0, 1 or 2, pieces and overlap.
  std::size_t pieces() const;
  double overlap_percent() const;
  std::size_t index() const { return method.index(); }

  void debug_write(std::string& out) const;
};

// The step as the normal job takes it.
state::bench_jobs::NormalRequest normal_request(const NormalStep& step);

}  // namespace vyo_explorer::bench
