#include "orvane_core_base/numeric/median.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace orvane_core_base::numeric {

namespace {

// A signed key whose integer order is the IEEE 754 total order of the doubles.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values: flip every bit but the sign, so that larger magnitudes sort lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

constexpr std::size_t kFullSortBelow = 32;

// Fixed networks of exchanges without branches for 2 to 8 values, the usual neighbour and shared-image
// counts of the callers (a data-dependent branch per step costs more than the exchanges); index pairs
// (a, b), a < b, applied in order.
struct Network {
  int size;
  int pairs[19][2];
};
constexpr Network kNetworks[] = {
    {0, {}},
    {0, {}},
    {1, {{0, 1}}},
    {3, {{0, 2}, {0, 1}, {1, 2}}},
    {5, {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}}},
    {9, {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}}},
    {12, {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3}, {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}}},
    {16, {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5}, {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5},
          {1, 2}, {3, 4}, {5, 6}}},
    {19, {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4},
          {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}}},
};

// The network's exchanges written out at compile time: constant indexes, so the keys stay in registers.
template <int N, int... K>
inline void apply_network(std::int64_t* keys, std::integer_sequence<int, K...>) {
  const auto exchange = [keys](int a, int b) {
    const std::int64_t lo = std::min(keys[a], keys[b]), hi = std::max(keys[a], keys[b]);
    keys[a] = lo;
    keys[b] = hi;
  };
  (exchange(kNetworks[N].pairs[K][0], kNetworks[N].pairs[K][1]), ...);
}

template <int N>
void sort_by_network(std::int64_t* keys) {
  apply_network<N>(keys, std::make_integer_sequence<int, kNetworks[N].size>{});
}

// A short list sorted on its keys (the transform is its own inverse): up to eight values by a network,
// longer ones by insertion.
void sort_short(std::span<double> values) {
  const std::size_t n = values.size();
  std::int64_t keys[kFullSortBelow];
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i]);
  switch (n) {
    case 2: sort_by_network<2>(keys); break;
    case 3: sort_by_network<3>(keys); break;
    case 4: sort_by_network<4>(keys); break;
    case 5: sort_by_network<5>(keys); break;
    case 6: sort_by_network<6>(keys); break;
    case 7: sort_by_network<7>(keys); break;
    case 8: sort_by_network<8>(keys); break;
    default:
      for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t key = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
        keys[j] = key;
      }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t k = keys[i];
    values[i] = std::bit_cast<double>(k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1));
  }
}

// The same networks on the values themselves: without NaN or −0 the numeric order is the total order,
// and the exchanges are single minimum and maximum instructions.
template <int N, int... K>
inline void apply_network_on_values(double* v, std::integer_sequence<int, K...>) {
  const auto exchange = [v](int a, int b) {
    const double lo = std::min(v[a], v[b]), hi = std::max(v[a], v[b]);
    v[a] = lo;
    v[b] = hi;
  };
  (exchange(kNetworks[N].pairs[K][0], kNetworks[N].pairs[K][1]), ...);
}

template <int N>
double median_by_network(double* v) {
  apply_network_on_values<N>(v, std::make_integer_sequence<int, kNetworks[N].size>{});
  if constexpr (N % 2 == 1)
    return v[N / 2];
  else
    return (v[N / 2 - 1] + v[N / 2]) * 0.5;
}

// Nine to sixteen values by odd–even transposition: n rounds of exchanges of neighbours, still without a
// branch.
template <int N>
double median_by_transposition(double* v) {
  [&]<int... R>(std::integer_sequence<int, R...>) {
    const auto round = [v](int r) {
      for (int a = r % 2; a + 1 < N; a += 2) {
        const double lo = std::min(v[a], v[a + 1]), hi = std::max(v[a], v[a + 1]);
        v[a] = lo;
        v[a + 1] = hi;
      }
    };
    (round(R), ...);
  }(std::make_integer_sequence<int, N>{});
  if constexpr (N % 2 == 1)
    return v[N / 2];
  else
    return (v[N / 2 - 1] + v[N / 2]) * 0.5;
}

}  // namespace

double median_in_place_ordinary(std::span<double> values) {
  switch (values.size()) {
    case 1: return values[0];
    case 2: return median_by_network<2>(values.data());
    case 3: return median_by_network<3>(values.data());
    case 4: return median_by_network<4>(values.data());
    case 5: return median_by_network<5>(values.data());
    case 6: return median_by_network<6>(values.data());
    case 7: return median_by_network<7>(values.data());
    case 8: return median_by_network<8>(values.data());
    case 9: return median_by_transposition<9>(values.data());
    case 10: return median_by_transposition<10>(values.data());
    case 11: return median_by_transposition<11>(values.data());
    case 12: return median_by_transposition<12>(values.data());
    case 13: return median_by_transposition<13>(values.data());
    case 14: return median_by_transposition<14>(values.data());
    case 15: return median_by_transposition<15>(values.data());
    case 16: return median_by_transposition<16>(values.data());
    default: return median_in_place(values);
  }
}

double median_in_place(std::span<double> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = n / 2;
  if (n < kFullSortBelow) {
    sort_short(values);
    if (n % 2 == 1) return values[mid];
    return (values[mid - 1] + values[mid]) * 0.5;
  }
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end(),
                   total_less);
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), total_less);
  return (upper + lower) * 0.5;
}

double median(std::span<const double> values) {
  std::vector<double> copy(values.begin(), values.end());
  return median_in_place(copy);
}

}  // namespace orvane_core_base::numeric
