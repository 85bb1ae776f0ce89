#include "orvane_core/analysis/cluster_census/modularity_groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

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

// The community of every node after the first `steps` merges: a community's id is its smallest member,
// and it absorbs only later ids, so roots come first.
std::vector<std::uint32_t> roots_after(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& merges,
                                       std::size_t steps, std::size_t k) {
  std::vector<std::uint32_t> parent(k);
  for (std::size_t c = 0; c < k; ++c) parent[c] = static_cast<std::uint32_t>(c);
  for (std::size_t s = 0; s < steps; ++s) parent[merges[s].second] = merges[s].first;
  std::vector<std::uint32_t> root(k);
  for (std::size_t c = 0; c < k; ++c) root[c] = parent[c] == c ? static_cast<std::uint32_t>(c) : root[parent[c]];
  return root;
}

ModularityGroups labels_of(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& merges, std::size_t steps,
                           std::size_t k) {
  const std::vector<std::uint32_t> root = roots_after(merges, steps, k);
  std::vector<std::uint32_t> label(k, kNone);
  ModularityGroups out;
  out.labels.resize(k);
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint32_t r = root[c];
    if (label[r] == kNone) label[r] = static_cast<std::uint32_t>(out.n_groups++);
    out.labels[c] = label[r];
  }
  return out;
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
    const std::size_t best_step = run_from(false, modularity(), 0);
    return labels_after(best_step);
  }

  // Merges until one community is left and returns the step of the best partition: `best_step` when
  // none beats `best_q`. `dense` starts with every pair tracked.
  std::size_t run_from(bool dense, double best_q, std::size_t best_step) {
    if (dense)
      for (std::uint32_t c : alive_) best_[c] = dense_best(c);
    else
      for (std::uint32_t c : alive_) best_[c] = adjacent_best(c);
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
    return best_step;
  }

  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& merges() const { return merges_; }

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

  ModularityGroups labels_after(std::size_t steps) const { return labels_of(merges_, steps, k_); }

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


// The same merges from adjacency lists, for integer weights whose total stays exactly representable:
// each community keeps its best adjacent pair as above, a heap of those gives the best of all (stale
// entries are dropped when they surface), and Q is tracked exactly as the integer S · ΣE[c][c] − Σa[c]²,
// so a partition is summed the slow way only when two values compared are too close to tell apart.
class SparseMerger {
 public:
  SparseMerger(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> neighbours,
               std::span<const double> weights)
      : k_(offsets.size() - 1),
        offsets_(offsets),
        neighbours_(neighbours),
        weights_(weights),
        adj_(k_),
        a_(k_, 0.0),
        diag_(k_, 0.0),
        alive_(k_, 1),
        version_(k_, 0),
        best_(k_),
        slot_(k_, kNone) {
    for (std::size_t c = 0; c < k_; ++c) {
      double degree = 0.0;
      adj_[c].reserve(offsets[c + 1] - offsets[c]);
      for (std::size_t e = offsets[c]; e < offsets[c + 1]; ++e) {
        degree += weights[e];
        adj_[c].push_back(Link{neighbours[e], kNone, weights[e], 0.0});
      }
      a_[c] = degree;
    }
    // Each link's twin. With every row in ascending order the links into row d arrive in the order of
    // its own links, so the twin is a running count; otherwise the links into every row d, gathered in
    // one pass, meet d's own map of its row.
    bool ascending = true;
    for (std::size_t c = 0; c < k_ && ascending; ++c)
      for (std::size_t x = 1; x < adj_[c].size(); ++x)
        if (!(adj_[c][x - 1].to < adj_[c][x].to)) {
          ascending = false;
          break;
        }
    if (ascending) {
      std::vector<std::uint32_t> fill(k_, 0);
      for (std::size_t c = 0; c < k_; ++c)
        for (Link& l : adj_[c]) {
          const std::uint32_t y = fill[l.to]++;
          ORVANE_CHECK(y < adj_[l.to].size() && adj_[l.to][y].to == c, "the adjacency lists must be symmetric");
          l.twin = y;
        }
    } else {
      // A symmetric list has as many links into d as out of it, so the offsets bucket them too.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> into(offsets.back());
      std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
      for (std::size_t c = 0; c < k_; ++c)
        for (std::size_t x = 0; x < adj_[c].size(); ++x) {
          const std::uint32_t d = adj_[c][x].to;
          ORVANE_CHECK(fill[d] < offsets[d + 1], "the adjacency lists must be symmetric");
          into[fill[d]++] = {static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(x)};
        }
      for (std::size_t d = 0; d < k_; ++d) {
        for (std::size_t y = 0; y < adj_[d].size(); ++y) slot_[adj_[d][y].to] = static_cast<std::uint32_t>(y);
        for (std::size_t e = offsets[d]; e < offsets[d + 1]; ++e) {
          const auto [c, x] = into[e];
          ORVANE_CHECK(slot_[c] != kNone, "the adjacency lists must be symmetric");
          adj_[c][x].twin = slot_[c];
        }
        for (const Link& l : adj_[d]) slot_[l.to] = kNone;
      }
    }
    s_ = 0.0;
    for (double degree : a_) s_ += degree;
    s2_ = s_ * s_;
    for (std::size_t c = 0; c < k_; ++c)
      for (Link& l : adj_[c]) l.gain = gain_of(static_cast<std::uint32_t>(c), l.to, l.w);
    s_int_ = static_cast<std::int64_t>(s_);
    n_ = 0;
    for (double degree : a_) n_ -= sq(static_cast<std::int64_t>(degree));
    // Any partition's summed Q lies within (K + 4) · 2 · 2^-53 of its exact value (every term is at most
    // 1 in size); eight times that, in units of 1 / S², leaves room for every rounding on the way.
    const long double bound = 8.0L * static_cast<long double>(k_ + 8) * std::numeric_limits<double>::epsilon() *
                              static_cast<long double>(s_) * static_cast<long double>(s_);
    slack_ = static_cast<Int>(2.0L * bound) + 2;
    heap_.reserve(2 * k_);
    for (std::size_t c = 0; c < k_; ++c) {
      best_[c] = adjacent_best(static_cast<std::uint32_t>(c));
      if (best_[c].found()) heap_.push_back(Entry{best_[c], static_cast<std::uint32_t>(c), 0});
    }
    std::make_heap(heap_.begin(), heap_.end(), EntryOrder{});
  }

  ModularityGroups run() {
    best_q_ = q_now();
    best_known_ = true;
    best_n_ = n_;
    std::size_t left = k_;
    while (left >= 2) {
      while (!heap_.empty() && !valid(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), EntryOrder{});
        heap_.pop_back();
      }
      if (heap_.empty() || !(heap_.front().pick.gain > 0.0)) return finish_dense();
      const Candidate top = heap_.front().pick;
      merge(top.lo, top.hi);
      --left;
      judge();
    }
    return labels_of(merges_, best_step_, k_);
  }

 private:
  using Int = __int128;

  // Both ends of a pair hold its weight and its current gain; `twin` is the other end's index in the
  // row of `to`.
  struct Link {
    std::uint32_t to;
    std::uint32_t twin;
    double w;
    double gain;
  };

  // A community's best pair as it was at `version`.
  struct Entry {
    Candidate pick;
    std::uint32_t owner, version;
  };

  // Ranks a below b: the heap's front is the pair the merge takes.
  struct EntryOrder {
    bool operator()(const Entry& a, const Entry& b) const { return better(b.pick, a.pick); }
  };

  static Int sq(std::int64_t v) { return static_cast<Int>(v) * v; }

  double gain_of(std::uint32_t c, std::uint32_t d, double w) const { return 2.0 * (w / s_ - (a_[c] * a_[d]) / s2_); }

  static Candidate pair_of(double g, std::uint32_t c, std::uint32_t d) {
    return c < d ? Candidate{g, c, d} : Candidate{g, d, c};
  }

  // Among equal gains the largest pair is c's with its largest neighbour: any pair (c, d > c) outranks
  // every (d < c, c), and within each kind the larger d wins.
  Candidate adjacent_best(std::uint32_t c) const {
    double gain = -std::numeric_limits<double>::infinity();
    std::uint32_t to = kNone;
    for (const Link& l : adj_[c]) {
      if (l.gain > gain || (l.gain == gain && (to == kNone || l.to > to))) {
        gain = l.gain;
        to = l.to;
      }
    }
    if (to == kNone) return Candidate{};
    return pair_of(gain, c, to);
  }

  void set_best(std::uint32_t c, const Candidate& pick) {
    best_[c] = pick;
    ++version_[c];
    if (!pick.found()) return;
    heap_.push_back(Entry{pick, c, version_[c]});
    std::push_heap(heap_.begin(), heap_.end(), EntryOrder{});
  }

  bool valid(const Entry& e) const { return alive_[e.owner] && version_[e.owner] == e.version; }

  static bool involves(const Candidate& cand, std::uint32_t i, std::uint32_t j) {
    return cand.lo == i || cand.hi == i || cand.lo == j || cand.hi == j;
  }

  // Removes link x of row c; the link moved into its place tells its twin.
  void remove_at(std::uint32_t c, std::uint32_t x) {
    auto& row = adj_[c];
    if (x + 1 != row.size()) {
      row[x] = row.back();
      adj_[row[x].to][row[x].twin].twin = x;
    }
    row.pop_back();
  }

  // Community j joins community i (i < j).
  void merge(std::uint32_t i, std::uint32_t j) {
    auto& row_i = adj_[i];
    for (std::size_t x = 0; x < row_i.size(); ++x) slot_[row_i[x].to] = static_cast<std::uint32_t>(x);
    const double eij = slot_[j] != kNone ? row_i[slot_[j]].w : 0.0;
    diag_[i] = diag_[i] + diag_[j] + 2.0 * eij;
    n_ += 2 * (static_cast<Int>(s_int_) * static_cast<std::int64_t>(eij) -
               static_cast<Int>(static_cast<std::int64_t>(a_[i])) * static_cast<std::int64_t>(a_[j]));
    const auto& row_j = adj_[j];
    for (std::size_t x = 0; x < row_j.size(); ++x) {
      const Link l = row_j[x];
      if (l.to == i) continue;
      if (slot_[l.to] != kNone) {
        Link& joined = row_i[slot_[l.to]];
        joined.w = joined.w + l.w;
        adj_[l.to][joined.twin].w = joined.w;
        remove_at(l.to, l.twin);
      } else {
        // c meets i only through j.
        const auto at = static_cast<std::uint32_t>(row_i.size());
        slot_[l.to] = at;
        row_i.push_back(l);
        Link& mirror = adj_[l.to][l.twin];
        mirror.to = i;
        mirror.twin = at;
      }
    }
    const std::uint32_t ij = slot_[j];
    for (const Link& l : row_i) slot_[l.to] = kNone;
    if (ij != kNone) remove_at(i, ij);
    adj_[j].clear();
    adj_[j].shrink_to_fit();
    a_[i] = a_[i] + a_[j];
    alive_[j] = 0;
    ++version_[j];
    merges_.emplace_back(i, j);
    // One pass per neighbour c: the pair's new gain at both ends, then c's best; i's best is found on
    // the way (as adjacent_best would).
    double top = -std::numeric_limits<double>::infinity();
    std::uint32_t top_to = kNone;
    for (Link& l : row_i) {
      const std::uint32_t c = l.to;
      l.gain = gain_of(i, c, l.w);
      adj_[c][l.twin].gain = l.gain;
      if (l.gain > top || (l.gain == top && (top_to == kNone || c > top_to))) {
        top = l.gain;
        top_to = c;
      }
      // c's other pairs rank below its old best, so a new pair with i that outranks the old best is the
      // best; only otherwise, and only when the old best was a pair with i or j, is the row read again.
      const Candidate cand = pair_of(l.gain, c, i);
      if (better(cand, best_[c]))
        set_best(c, cand);
      else if (involves(best_[c], i, j))
        set_best(c, adjacent_best(c));
    }
    set_best(i, top_to == kNone ? Candidate{} : pair_of(top, i, top_to));
  }

  // Whether the partition just reached sums to a Q above the best one's.
  void judge() {
    const Int diff = n_ - best_n_;
    if (diff < -slack_) return;
    if (diff > slack_) {
      best_n_ = n_;
      best_step_ = merges_.size();
      best_known_ = false;
      return;
    }
    if (!best_known_) {
      best_q_ = q_at(best_step_);
      best_known_ = true;
    }
    const double q = q_now();
    if (q > best_q_) {
      best_q_ = q;
      best_n_ = n_;
      best_step_ = merges_.size();
    }
  }

  double q_now() const {
    double q = 0.0;
    for (std::size_t c = 0; c < k_; ++c)
      if (alive_[c]) q += diag_[c] / s_ - (a_[c] * a_[c]) / s2_;
    return q;
  }

  // Q of the partition after the first `steps` merges, summed as at the time.
  double q_at(std::size_t steps) const {
    const std::vector<std::uint32_t> root = roots_after(merges_, steps, k_);
    std::vector<double> inside(k_, 0.0), degree(k_, 0.0);
    for (std::size_t u = 0; u < k_; ++u) {
      double d = 0.0;
      for (std::size_t e = offsets_[u]; e < offsets_[u + 1]; ++e) {
        d += weights_[e];
        if (root[neighbours_[e]] == root[u]) inside[root[u]] += weights_[e];
      }
      degree[root[u]] += d;
    }
    double q = 0.0;
    for (std::size_t c = 0; c < k_; ++c)
      if (root[c] == c) q += inside[c] / s_ - (degree[c] * degree[c]) / s2_;
    return q;
  }

  // No adjacent pair raises Q: the rest runs on the dense matrix of the communities left, as before.
  ModularityGroups finish_dense() {
    std::vector<std::uint32_t> ids;
    for (std::size_t c = 0; c < k_; ++c)
      if (alive_[c]) ids.push_back(static_cast<std::uint32_t>(c));
    const std::size_t m = ids.size();
    if (m >= 2) {
      std::vector<std::uint32_t> at(k_, kNone);
      for (std::size_t p = 0; p < m; ++p) at[ids[p]] = static_cast<std::uint32_t>(p);
      std::vector<double> e(m * m, 0.0);
      for (std::size_t p = 0; p < m; ++p) {
        e[p * m + p] = diag_[ids[p]];
        for (const Link& l : adj_[ids[p]]) e[p * m + at[l.to]] = l.w;
      }
      if (!best_known_) best_q_ = best_step_ == merges_.size() ? q_now() : q_at(best_step_);
      Merger rest(std::move(e), m);
      const std::size_t step = rest.run_from(true, best_q_, 0);
      if (step > 0) best_step_ = merges_.size() + step;
      for (const auto& [lo, hi] : rest.merges()) merges_.emplace_back(ids[lo], ids[hi]);
    }
    return labels_of(merges_, best_step_, k_);
  }

  std::size_t k_;
  std::span<const std::uint32_t> offsets_;
  std::span<const std::uint32_t> neighbours_;
  std::span<const double> weights_;
  std::vector<std::vector<Link>> adj_;
  std::vector<double> a_;
  std::vector<double> diag_;
  std::vector<std::uint8_t> alive_;
  std::vector<std::uint32_t> version_;
  std::vector<Candidate> best_;
  std::vector<std::uint32_t> slot_;
  std::vector<Entry> heap_;
  double s_ = 0.0;
  double s2_ = 0.0;
  std::int64_t s_int_ = 0;
  Int n_ = 0;
  Int slack_ = 0;
  Int best_n_ = 0;
  double best_q_ = 0.0;
  bool best_known_ = false;
  std::size_t best_step_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merges_;
};

// Totals up to 2^52 keep every E, a and S an exact integer in a double.
constexpr double kExactTotal = 4503599627370496.0;

}  // namespace

ModularityGroups modularity_groups(std::vector<double> weights, std::size_t k) {
  ORVANE_CHECK(weights.size() == k * k, "the weight matrix must be k x k");
  if (k == 0) return {};
  std::vector<std::uint32_t> offsets(k + 1, 0);
  std::vector<std::uint32_t> neighbours;
  std::vector<double> links;
  bool integral = k < kNone;
  double total = 0.0;
  for (std::size_t c = 0; c < k && integral; ++c) {
    for (std::size_t d = 0; d < k; ++d) {
      const double w = weights[c * k + d];
      if (!(w >= 0.0 && w == std::floor(w) && w == weights[d * k + c]) || (c == d && w != 0.0)) {
        integral = false;
        break;
      }
      if (w == 0.0) continue;
      total += w;
      neighbours.push_back(static_cast<std::uint32_t>(d));
      links.push_back(w);
    }
    offsets[c + 1] = static_cast<std::uint32_t>(neighbours.size());
  }
  if (!integral || !(total <= kExactTotal) || total == 0.0 || neighbours.size() >= kNone)
    return Merger(std::move(weights), k).run();
  return SparseMerger(offsets, neighbours, links).run();
}

ModularityGroups modularity_groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> neighbours,
                                   std::span<const double> weights) {
  ORVANE_CHECK(!offsets.empty() && offsets.back() == neighbours.size() && neighbours.size() == weights.size(),
               "adjacency offsets, neighbours and weights must agree");
  const std::size_t k = offsets.size() - 1;
  double total = 0.0;
  for (double w : weights) total += w;
  if (k == 0) return {};
  if (total <= kExactTotal && total > 0.0) return SparseMerger(offsets, neighbours, weights).run();
  std::vector<double> dense(k * k, 0.0);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t e = offsets[c]; e < offsets[c + 1]; ++e) dense[c * k + neighbours[e]] = weights[e];
  return Merger(std::move(dense), k).run();
}

}  // namespace orvane_core::analysis::cluster_census
