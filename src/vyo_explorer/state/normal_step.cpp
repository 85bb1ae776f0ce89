/*
 * Answers questions about a normal-estimation step by looking at which alternative its variant
 * holds. The variant's index is the shared key: the names, the background operation and the job
 * request are derived from it, so the order of the alternatives is part of the contract with the
 * job. Piece settings are read from the two layouts that carry them and come out as zero for the
 * photometric step.
 */
#include "vyo_explorer/state/normal_step.hpp"

#include <fmt/format.h>

#include "orvane_core/bench/normal.hpp"
#include "vyo_explorer/state/bench_jobs.hpp"

namespace vyo_explorer::bench {

namespace {

// The record the MCP command log has always printed for a piece layout.
void write_split(std::string& out, std::string_view name, std::size_t pieces, double overlap_percent) {
  // Doubled braces print as single ones, so a GridPlane with 3 pieces and 12.5 overlap gives
  // GridPlane(SplitSettings { pieces: 3, overlap_percent: 12.5 }).
  out += fmt::format("{}(SplitSettings {{ pieces: {}, overlap_percent: {} }})", name, pieces, overlap_percent);
}

}  // namespace

state::bench_jobs::NormalRequest normal_request(const NormalStep& step) {
  return {static_cast<std::uint8_t>(step.index()), static_cast<std::uint32_t>(step.pieces()), step.overlap_percent()};
}

namespace normal_step {
void Photometric::debug_write(std::string& out) const { out += "Photometric"; }
void FiniteDifference::debug_write(std::string& out) const { write_split(out, "FiniteDifference", pieces, overlap_percent); }
void GridPlane::debug_write(std::string& out) const { write_split(out, "GridPlane", pieces, overlap_percent); }
}  // namespace normal_step

void NormalStep::debug_write(std::string& out) const {
  std::visit([&](const auto& m) { m.debug_write(out); }, method);
}

std::string_view NormalStep::wire_name() const {
  // The cases are positions in the variant: 0 Photometric, 1 FiniteDifference, 2 GridPlane.
  // Reordering the alternatives would silently rename the steps.
  switch (index()) {
    case 1: return "finite_difference";
    case 2: return "grid_plane";
    default: return "photometric";
  }
}

std::string_view NormalStep::verb_phrase() const {
  return state::bench_jobs::normal_verb(static_cast<std::uint8_t>(index()));
}

const background::Operation& NormalStep::operation() const {
  switch (index()) {
    case 1: return background::operations::FINITE_DIFFERENCE_NORMAL;
    case 2: return background::operations::GRID_PLANE_NORMAL;
    default: return background::operations::FIT_NORMAL;
  }
}

std::size_t NormalStep::pieces() const {
  return std::visit(
      [](const auto& m) -> std::size_t {
        // The lambda is generic, so the branch not taken is not instantiated; that lets
        // Photometric, which has no such member, compile and yield 0.
        if constexpr (requires { m.pieces; }) {
          return m.pieces;
        } else {
          return 0;
        }
      },
      method);
}

double NormalStep::overlap_percent() const {
  return std::visit(
      [](const auto& m) -> double {
        if constexpr (requires { m.overlap_percent; }) {
          return m.overlap_percent;
        } else {
          return 0.0;
        }
      },
      method);
}

std::string NormalStep::version_label(std::string_view label) const {
  return state::bench_jobs::normal_version_label(normal_request(*this), label);
}

std::optional<orvane_core::bench::normal::NormalError> NormalStep::check() const {
  // The photometric step has no layout to validate, so its zero pieces never reach the options
  // check.
  if (index() == 0) return std::nullopt;
  orvane_core::bench::normal::FiniteDifferenceOptions o;
  o.pieces = pieces();
  // The step holds a percentage and the options a fraction: 25.0 becomes 0.25.
  o.overlap = overlap_percent() / 100.0;
  o.grid_plane = false;
  auto checked = o.check();
  if (checked) return std::nullopt;
  return checked.error();
}

}  // namespace vyo_explorer::bench
