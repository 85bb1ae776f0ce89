#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orvane_core_base/numeric/env_switch.hpp"
#include "orvane_core_base/profiling/profiling.hpp"

// Profiling phases, residual audits and the report of the focal-length vote.
namespace orvane_core::geometry::focal_vote::prof {

using orvane_core_base::profiling::Phase;

// Present (any value): wherever a column scan works in single precision it also computes the double
// residuals and records the differences in the audits below.
inline constinit orvane_core_base::numeric::EnvSwitch AUDIT_SWITCH{"ORVANE_FOCAL_VOTE_F32_AUDIT"};
inline bool audit_enabled() { return AUDIT_SWITCH.get(); }

inline constinit Phase TOTAL{"total"};
inline constinit Phase PAIRTABLE{"pair_table"};
inline constinit Phase CORR{"correspondences"};
inline constinit Phase EST_F{"estimate_F"};
inline constinit Phase SCORE_F{"  score_F"};
inline constinit Phase EST_H{"estimate_H"};
inline constinit Phase SCORE_H{"  score_H"};
inline constinit Phase BOUGNOUX{"bougnoux"};
inline constinit Phase ORTHO{"ortho_scan"};
inline constinit Phase SCAN_CAND{"scan_candidates"};
inline constinit Phase RAYS{"ray_rebuild"};
inline constinit Phase EPI_ROWS{"epipolar_rows"};
inline constinit Phase MINSOLVE{"minimal_solve"};
inline constinit Phase EPI_RESID{"epipolar_resid"};
inline constinit Phase EPI_MASK{"epipolar_mask"};
inline constinit Phase EPI_REFIT{"epipolar_refit"};
inline constinit Phase EPI_SVD{"epipolar_svd"};
inline constinit Phase KABSCH{"kabsch"};
inline constinit Phase ROT_RESID{"rotation_resid"};
inline constinit Phase ROT_MASK{"rotation_mask"};
inline constinit Phase ROT_TRIM{"rotation_trim"};
inline constinit Phase H_DLT{"  homography_dlt"};

// The 22 phases in report order, and the 18 leaves whose sum the overhead line subtracts.
std::array<Phase*, 22> all_phases();
std::array<Phase*, 18> leaf_phases();

// A histogram of single-minus-double residual differences: bucket b (0..15) for ⌊−log10 |d|⌋ clamped,
// bucket 16 for exact zeros, and the largest |d|.
class ResidAudit {
public:
  explicit constexpr ResidAudit(const char* name) : name_(name) {}
  ResidAudit(const ResidAudit&) = delete;
  ResidAudit& operator=(const ResidAudit&) = delete;

  static int bucket_of(double d);
  void record(double d);
  void reset();
  // The audit line with its line feed, or "" when nothing was recorded.
  std::string format() const;
  void report(std::FILE* out = stderr) const;

  const char* name() const { return name_; }
  std::uint64_t count(int bucket) const { return counts_[static_cast<std::size_t>(bucket)].load(); }
  double max() const;

private:
  const char* name_;
  std::array<std::atomic<std::uint64_t>, 17> counts_{};
  std::atomic<std::uint64_t> max_bits_{0};
};

inline constinit ResidAudit AUDIT_EPI{"epipolar_resid"};
inline constinit ResidAudit AUDIT_ROT{"rotation_resid"};

// Zeroes every phase and both audits, so that a report describes one vote.
void reset_all();

// The whole report: header, one line per phase, the overhead line, then the two audits.
std::string format_report();
void report(std::FILE* out = stderr);

}  // namespace orvane_core::geometry::focal_vote::prof
