#pragma once

// A node's version history: a linear list of versions with a cursor on the shown one, beside the
// never-shortened record of every transition with its point map, so that point indexes can be
// translated between any two versions ever held.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/bench/bench.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"

namespace vyo_explorer::document {

using orvane_core::bench::Bench;
using orvane_core::reconstruction::EditedReconstruction;
using orvane_core::reconstruction::PointMap;
using orvane_core::reconstruction::ZuvoReconstruction;
using orvane_core_base::geometry::Se3Transform;
using SharedBench = std::shared_ptr<const Bench>;

// A version number unique for the process; shown as "v" and the number.
struct VersionSerial {
  std::uint64_t value = 0;

  std::string text() const;
  auto operator<=>(const VersionSerial&) const = default;
};

// Process-wide, so that serials stay unique across every history.
inline std::atomic<std::uint64_t> NEXT_VERSION_SERIAL{0};
VersionSerial next_version_serial();

// The budget of the versions a history keeps held: 2^32 bytes.
inline constexpr std::uint64_t HISTORY_BUDGET_BYTES = std::uint64_t{1} << 32;
// What a changed bench track costs per observation in the estimate.
inline constexpr std::uint64_t BENCH_OBSERVATION_BYTES = 2888;

struct Version {
  std::string label;
  std::optional<EditedReconstruction> edited;  // absent once released
  SharedBench bench;
  VersionSerial serial;
  std::chrono::system_clock::time_point created_at;
  Se3Transform transform;
  VersionSerial recon_serial;  // the version whose reconstruction content this one carries
  std::uint64_t bytes = 0;     // estimate of what it holds beyond its predecessor

  bool released() const { return !edited.has_value(); }
};

// The points one edit created: their edit hash and their indexes in creation order.
struct CreatedPoints {
  std::string hash;
  std::vector<std::uint32_t> indices;
};

struct Step {
  std::optional<CreatedPoints> created;
  PointMap map;
  VersionSerial to;
  VersionSerial from;
};

// Where following a point ended: its index in the target, or the serial at which it stopped existing.
using Followed = std::expected<std::uint32_t, VersionSerial>;

struct History {
  std::vector<Version> versions;  // oldest first; never empty
  std::vector<Step> steps;        // push order; never shortened
  std::size_t cursor = 0;
  VersionSerial saved;

  // One version of the reconstruction with an empty bench and the identity transform; saved there.
  static History create(ZuvoReconstruction reconstruction, std::string label);

  // The general push: absent `edited` keeps the current reconstruction, absent `transform` the current
  // transform. Drops the redo tail, appends the version and its step, then keeps the budget.
  VersionSerial push_pair(std::optional<EditedReconstruction> edited, SharedBench bench,
                          std::optional<Se3Transform> transform, PointMap map, std::string label,
                          std::optional<CreatedPoints> created);
  // A push of a new reconstruction that keeps the current bench and transform.
  VersionSerial push_creating(EditedReconstruction edited, PointMap map, std::string label,
                              std::optional<CreatedPoints> created);
  // One version toward `target`; nothing (cursor unchanged) at the target, at an end, or when the
  // neighbour is released. Gives the serials (from, to).
  std::optional<std::pair<VersionSerial, VersionSerial>> step_towards(std::size_t target);
  // Stores a bench in the current version without a new version.
  void replace_current_bench(SharedBench bench);
  // Every held version over `from` that added no points now stands over `to`, a copy of it that only
  // gained display columns, with no new version and no step; gives how many did.
  std::size_t rebase(const std::shared_ptr<const ZuvoReconstruction>& from,
                     const std::shared_ptr<const ZuvoReconstruction>& to);

  const Version& current_version() const;
  // The current reconstruction; a released current version is a broken contract.
  const EditedReconstruction& current() const;
  // The serial, its parent, grandparent ... up to a serial no step leads to.
  std::vector<VersionSerial> ancestry(VersionSerial serial) const;
  // Point `index` of `from` in `to`, up through inverse maps to the common ancestor and down through
  // forward maps.
  Followed follow(VersionSerial from, VersionSerial to, std::uint32_t index) const;
  // Every version ever held, discarded redo tails included, ascending.
  std::vector<VersionSerial> all_serials() const;

  // The step that leads to `serial`, or null for the first version.
  const Step* step_to(VersionSerial serial) const;
  // The position of `serial` in `versions`, or nothing when it is no longer listed.
  std::optional<std::size_t> index_of(VersionSerial serial) const;
  // The sum of the estimates of the held versions.
  std::uint64_t held_bytes() const;
};

// The memory estimate of one edited reconstruction from element counts, counting only what it does not
// share with `previous`.
std::uint64_t value_bytes(const EditedReconstruction& edited, const EditedReconstruction* previous);
// The estimate of the bench tracks of `bench` that are new or changed against `previous`.
std::uint64_t bench_bytes(const Bench& bench, const Bench* previous);

}  // namespace vyo_explorer::document

template <>
struct fmt::formatter<vyo_explorer::document::VersionSerial> : fmt::formatter<std::string_view> {
  auto format(const vyo_explorer::document::VersionSerial& s, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "v{}", s.value);
  }
};
