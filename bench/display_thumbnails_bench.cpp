// Display thumbnails of every photograph in a folder, built as the open job builds them (no .sift files,
// so each row is the photograph decoded and area-resized to 128 × 128), on the process-wide pool limited
// to the given thread count. Prints the best wall time of the repeats in seconds.
//
// Usage: display_thumbnails_bench FOLDER THREADS [REPEATS]

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vyo_explorer/document/display_thumbnails.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER THREADS [REPEATS]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path folder = argv[1];
  const int threads = std::max(1, std::atoi(argv[2]));
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  orvane_core::reconstruction::ZuvoReconstruction recon;
  recon.workspace_dir = folder;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".jpg") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) recon.image_table.images.push_back({.name = name});

  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  double best = 1e300;
  std::size_t photographs = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto built = vyo_explorer::display_thumbnails::DisplayThumbnails::build(recon, orvane_progress::Progress::none());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!built) return 1;
    photographs = built->from_photographs;
    best = std::min(best, seconds);
  }
  std::printf("%zu images, %zu from photographs, %d threads: %.4f s\n", names.size(), photographs, threads, best);
  return photographs == names.size() ? 0 : 1;
}
