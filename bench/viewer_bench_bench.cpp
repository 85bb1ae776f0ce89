// The viewer's .sift keypoint cache: filling an entry with the 2,000 leading features of a 40,000-feature
// file, beside reading the whole file with read_sift. The file is written at run time into a temporary
// directory; every round starts from an empty cache, and both sides read the same file from the page cache.
//
//   viewer_bench_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/sift_cache.hpp"

namespace {

constexpr std::uint32_t FEATURES = 40'000;
constexpr std::size_t WANTED = 2'000;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  orvane_sift_format::testing::TempDir dir;
  // Descriptors and positions of real detections compress poorly: fill them from a fixed random stream.
  auto data = orvane_sift_format::testing::sample_data(FEATURES, 1);
  std::mt19937 random(7);
  for (auto& b : data.descriptors.values) b = static_cast<std::uint8_t>(random() & 0x7f);
  std::uniform_real_distribution<float> coordinate(0.0f, 4000.0f), shape(-3.0f, 3.0f);
  for (auto& v : data.positions_xy.values) v = coordinate(random);
  for (auto& v : data.affine_shapes.values) v = shape(random);
  const std::filesystem::path file = dir.path() / "im0.jpg.sift";
  if (!orvane_sift_format::write_sift(file, data, 3)) {
    std::fputs("could not write the .sift file\n", stderr);
    return 1;
  }
  vyo_explorer::scene::ZuvoReconstruction recon;
  recon.workspace_dir = dir.path();
  recon.image_table.images.push_back(orvane_core::reconstruction::ZuvoImage{"im0.jpg", 0, {1, 0, 0, 0}, {0, 0, 0}});
  const auto quiet = orvane_progress::Progress::none();

  std::vector<double> cached_ms, whole_ms;
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    vyo_explorer::state::SiftCache cache{0, vyo_explorer::state::SeededHash()};
    const auto t0 = Clock::now();
    const auto* entry = vyo_explorer::state::ensure_sift_cached(cache, recon, vyo_explorer::scene::ReconId{1}, 0,
                                                                WANTED, quiet);
    const auto t1 = Clock::now();
    if (entry == nullptr || entry->positions_xy.size() != WANTED) {
      std::fputs("the cache did not fill\n", stderr);
      return 1;
    }
    sink += entry->positions_xy.size();
    const auto t2 = Clock::now();
    const auto all = orvane_sift_format::read_sift(file);
    const auto t3 = Clock::now();
    if (!all) {
      std::fputs("read_sift failed\n", stderr);
      return 1;
    }
    sink += all->positions_xy.values.size();
    cached_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    whole_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const double ours = median(cached_ms), anchor = median(whole_ms);
  std::printf("file: %u features, %.1f MB\n", FEATURES, double(std::filesystem::file_size(file)) / 1e6);
  std::printf("ensure_sift_cached(%zu leading): median %.3f ms over %d rounds\n", WANTED, ours, rounds);
  std::printf("read_sift (all):                  median %.3f ms\n", anchor);
  std::printf("ratio: %.3f (goal <= 0.2)  [%zu]\n", ours / anchor, sink % 10);
  return 0;
}
