#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"

#include <algorithm>
#include <limits>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::analysis::cluster_census {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A pair (lo < hi) with its gain. The merge takes the largest gain and, among equal gains, the pair
// that the (i ascending, j ascending) scan meets last: the largest (lo, hi).
struct Candidate {
  double gain = -std::numeric_limits<double>::infinity();
  std::uint32_t lo = kNone;
  std::uint32_t hi = kNone;

  bool found() const { return lo != kNone; }
};

bool better(const Candidate& a, const Candidate& b) {
  if (!b.found()) return a.found() && !(a.gain != a.gain);
  if (a.gain != b.gain) return a.gain > b.gain;  // a NaN gain never wins
  if (a.lo != b.lo) return a.lo > b.lo;
  return a.hi > b.hi;
}

class Merger {
 public:
  Merger(std::vector<double> weights, std::size_t k) : k_(k), e_(std::move(weights)), a_(k, 0.0), adj_(k) {
    for (std::size_t c = 0; c < k; ++c) {
      double degree = 0.0;
      for (std::size_t d = 0; d < k; ++d) {
        const double w = e_[c * k + d];
        degree += w;
        if (d != c && w != 0.0) adj_[c].push_back(static_cast<std::uint32_t>(d));
      }
      a_[c] = degree;
    }
    s_ = 0.0;
    for (double degree : a_) s_ += degree;
    s2_ = s_ * s_;
    alive_.resize(k);
    for (std::size_t c = 0; c < k; ++c) alive_[c] = static_cast<std::uint32_t>(c);
    best_.assign(k, Candidate{});
  }

  ModularityGroups run() {
    double best_q = modularity();
    std::size_t best_step = 0;
    for (std::uint32_t c : alive_) best_[c] = adjacent_best(c);
    bool dense = false;
    while (alive_.size() >= 2) {
      Candidate pick;
      if (!dense) {
        pick = global_best();
        // Only adjacent pairs are tracked; once none raises modularity a pair without shared weight may
        // win, so every pair is tracked from then on.
        if (!(pick.found() && pick.gain > 0.0)) {
          dense = true;
          for (std::uint32_t c : alive_) best_[c] = dense_best(c);
        }
      }
      if (dense) {
        pick = global_best();
        if (!pick.found()) pick = Candidate{0.0, alive_[0], alive_[1]};
      }
      merge(pick.lo, pick.hi, dense);
      merges_.emplace_back(pick.lo, pick.hi);
      const double q = modularity();
      if (q > best_q) {
        best_q = q;
        best_step = merges_.size();
      }
    }
    return labels_after(best_step);
  }

 private:
  double gain(std::uint32_t c, std::uint32_t d) const {
    return 2.0 * (e_[std::size_t{c} * k_ + d] / s_ - (a_[c] * a_[d]) / s2_);
  }

  static Candidate pair_of(double g, std::uint32_t c, std::uint32_t d) {
    return c < d ? Candidate{g, c, d} : Candidate{g, d, c};
  }

  double modularity() const {
    double q = 0.0;
    for (std::uint32_t c : alive_) q += e_[std::size_t{c} * k_ + c] / s_ - (a_[c] * a_[c]) / s2_;
    return q;
  }

  // The best pair of c with any community it shares weight with.
  Candidate adjacent_best(std::uint32_t c) const {
    Candidate best;
    for (std::uint32_t d : adj_[c]) {
      const Candidate cand = pair_of(gain(c, d), c, d);
      if (better(cand, best)) best = cand;
    }
    return best;
  }

  // The best pair (c, d) over every live d after c.
  Candidate dense_best(std::uint32_t c) const {
    Candidate best;
    const auto from = std::upper_bound(alive_.begin(), alive_.end(), c);
    for (auto it = from; it != alive_.end(); ++it) {
      const Candidate cand{gain(c, *it), c, *it};
      if (better(cand, best)) best = cand;
    }
    return best;
  }

  Candidate global_best() const {
    Candidate best;
    for (std::uint32_t c : alive_)
      if (better(best_[c], best)) best = best_[c];
    return best;
  }

  static bool involves(const Candidate& cand, std::uint32_t i, std::uint32_t j) {
    return cand.lo == i || cand.hi == i || cand.lo == j || cand.hi == j;
  }

  // Community j joins community i (i < j): weights and degrees add, j's row and column go.
  void merge(std::uint32_t i, std::uint32_t j, bool dense) {
    const std::size_t k = k_;
    double* ei = &e_[std::size_t{i} * k];
    const double* ej = &e_[std::size_t{j} * k];
    ei[i] = ei[i] + ej[j] + 2.0 * ei[j];
    std::vector<std::uint32_t> joined;
    joined.reserve(adj_[i].size() + adj_[j].size());
    for (std::uint32_t c : adj_[i])
      if (c != j) joined.push_back(c);
    for (std::uint32_t c : adj_[j]) {
      if (c == i) continue;
      auto& row = adj_[c];
      if (ei[c] == 0.0) {
        // c meets i only through j.
        std::replace(row.begin(), row.end(), j, i);
        joined.push_back(c);
      } else {
        row.erase(std::find(row.begin(), row.end(), j));
      }
      ei[c] = ei[c] + ej[c];
      e_[std::size_t{c} * k + i] = ei[c];
    }
    adj_[i] = std::move(joined);
    adj_[j].clear();
    a_[i] = a_[i] + a_[j];
    alive_.erase(std::lower_bound(alive_.begin(), alive_.end(), j));
    best_[j] = Candidate{};

    if (!dense) {
      best_[i] = adjacent_best(i);
      for (std::uint32_t c : adj_[i]) {
        if (involves(best_[c], i, j)) {
          best_[c] = adjacent_best(c);
        } else {
          const Candidate cand = pair_of(gain(c, i), c, i);
          if (better(cand, best_[c])) best_[c] = cand;
        }
      }
      return;
    }
    best_[i] = dense_best(i);
    for (std::uint32_t c : alive_) {
      if (c >= j) break;
      if (c == i) continue;
      if (involves(best_[c], i, j)) {
        best_[c] = dense_best(c);
      } else if (c < i) {
        const Candidate cand{gain(c, i), c, i};
        if (better(cand, best_[c])) best_[c] = cand;
      }
    }
  }

  ModularityGroups labels_after(std::size_t steps) const {
    std::vector<std::uint32_t> parent(k_);
    for (std::size_t c = 0; c < k_; ++c) parent[c] = static_cast<std::uint32_t>(c);
    for (std::size_t s = 0; s < steps; ++s) parent[merges_[s].second] = merges_[s].first;
    // A community's id is its smallest member, and it absorbs only later ids, so roots come first.
    std::vector<std::uint32_t> root(k_);
    std::vector<std::uint32_t> label(k_, kNone);
    ModularityGroups out;
    out.labels.resize(k_);
    for (std::size_t c = 0; c < k_; ++c) {
      const std::uint32_t r = parent[c] == c ? static_cast<std::uint32_t>(c) : root[parent[c]];
      root[c] = r;
      if (label[r] == kNone) label[r] = static_cast<std::uint32_t>(out.n_groups++);
      out.labels[c] = label[r];
    }
    return out;
  }

  std::size_t k_;
  std::vector<double> e_;
  std::vector<double> a_;
  double s_ = 0.0;
  double s2_ = 0.0;
  std::vector<std::vector<std::uint32_t>> adj_;
  std::vector<std::uint32_t> alive_;
  std::vector<Candidate> best_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merges_;
};

}  // namespace

ModularityGroups modularity_groups(std::vector<double> weights, std::size_t k) {
  ORVANE_CHECK(weights.size() == k * k, "the weight matrix must be k x k");
  if (k == 0) return {};
  return Merger(std::move(weights), k).run();
}

}  // namespace orvane_core::analysis::cluster_census
