/*
 * Measures how alike the patches of a reading's views are and merges the views into groups, and
 * also names the refit outcomes and says which are kept. The similarities form a square matrix in
 * which row and column 0 are the queried patch. The grouping reads that matrix with the same view
 * numbering, so the view count passed to it must match the matrix side.
 */
#include "orvane_core/bench/nearby/refit_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::bench::nearby {

std::string_view name_of(RefitOutcome outcome) {
  switch (outcome) {
    case RefitOutcome::Agrees:
      return "agrees";
    case RefitOutcome::Grouped:
      return "grouped";
    case RefitOutcome::Unsplit:
      return "unsplit";
    case RefitOutcome::Stands:
      return "stands";
    case RefitOutcome::Moved:
      return "moved";
    case RefitOutcome::MovedRejected:
      return "moved, rejected";
    case RefitOutcome::OffTheImage:
      return "off the image";
    case RefitOutcome::Failed:
      return "failed";
  }
  return "failed";
}

// Relies on the enumerators' numeric order: Agrees to Moved are 0 to 4 and kept, MovedRejected
// onward are not. A new outcome must be numbered on the right side of that limit.
bool kept(RefitOutcome outcome) { return static_cast<std::uint8_t>(outcome) <= 4; }

std::vector<double> view_similarities(const PatchRead& read, std::size_t distance,
                                      std::span<const std::size_t> columns, bool middle_flat) {
  ORVANE_CHECK(read.samples.has_value(), "the refit's read carries its samples");
  ORVANE_CHECK(distance < read.distances.size(), "the peak is one of the read's distances");
  const PatchSamples& s = *read.samples;
  const auto& mask = s.middle_mask;
  const std::size_t n = columns.size() + 1;
  std::vector<std::vector<double>> vectors(n);
  // Centring and scaling cancel brightness and contrast: 1, 2, 3 becomes about -0.71, 0, 0.71, and
  // so does 12, 14, 16.
  const auto take = [&](const float* values) {
    std::vector<double> v;
    for (std::size_t i = 0; i < kPatchSamples; ++i)
      if (middle_flat || mask[i]) v.push_back(static_cast<double>(values[i]));
    double mean = 0.0;
    for (const double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double norm = 0.0;
    for (double& x : v) {
      x -= mean;
      norm += x * x;
    }
    norm = std::sqrt(norm);
    for (double& x : v) x /= norm;
    return v;
  };
  vectors[0] = take(s.template_values.data());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    ORVANE_CHECK(columns[k] < read.images.size(), "a group image is one of the read's columns");
    // The samples lie in runs of kPatchSamples, one run per distance and image, so the read's
    // index is scaled by the run length.
    vectors[k + 1] = take(s.values.data() + read.index(distance, columns[k]) * kPatchSamples);
  }
  std::vector<double> sim(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      double d = 0.0;
      for (std::size_t i = 0; i < vectors[a].size(); ++i) d += vectors[a][i] * vectors[b][i];
      sim[a * n + b] = d;
    }
  return sim;
}

ViewGroups group_views(std::span<const double> similarities, std::size_t views, double group_cut) {
  ORVANE_CHECK(views > 0 && similarities.size() == views * views, "the similarities are views × views");
  const auto sim = [&](std::size_t a, std::size_t b) { return similarities[a * views + b]; };
  ViewGroups out;
  for (std::size_t v = 0; v < views; ++v) out.groups.push_back({v});
  auto& groups = out.groups;
  // Each pass recomputes the pair means from the single views, so a merged group is judged by all
  // its members. With similarities 0.9 for (0, 1), 0.9 for (0, 2) and 0 for (1, 2), {0, 1} forms
  // first; view 2 then averages 0.45 and stays out at a cut of 0.5.
  while (groups.size() >= 2) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_a = 0, best_b = 0;
    bool found = false;
    for (std::size_t a = 0; a < groups.size(); ++a)
      for (std::size_t b = a + 1; b < groups.size(); ++b) {
        double sum = 0.0;
        for (const std::size_t x : groups[a])
          for (const std::size_t y : groups[b]) sum += sim(x, y);
        const double mean = sum / static_cast<double>(groups[a].size() * groups[b].size());
        // Strict, so the first of equal pairs wins. A NaN mean never compares greater, and if no
        // pair does, found stays false and merging ends.
        if (mean > best) {
          best = mean;
          best_a = a;
          best_b = b;
          found = true;
        }
      }
    if (!found || !(best >= group_cut)) break;
    groups[best_a].insert(groups[best_a].end(), groups[best_b].begin(), groups[best_b].end());
    // best_b is greater than best_a, so erasing it leaves the merged group's index valid.
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (std::find(groups[g].begin(), groups[g].end(), std::size_t{0}) != groups[g].end()) {
      out.query_group = g;
      break;
    }
  for (std::size_t v = 1; v < views; ++v) out.query_middle.push_back(sim(0, v));
  const auto& mine = groups[out.query_group];
  out.left_out = views - mine.size();
  // The view's similarity with itself is left out of both sum and divisor. Alone in its group, it
  // has no partners and group_middle stays unset.
  if (mine.size() > 1) {
    double sum = 0.0;
    for (const std::size_t v : mine)
      if (v != 0) sum += sim(0, v);
    out.group_middle = sum / static_cast<double>(mine.size() - 1);
  }
  return out;
}

}  // namespace orvane_core::bench::nearby
