// Both index files of a synthetic capture: the SIFT index and then the cluster-patch file over it, with
// their times and the process's peak memory while they are built. The capture (photographs and .sift
// files) is written into the directory given, with the descriptors in corpus order as descriptors.u8 so
// that bench/index_files_bench.py can build its anchor on the same data. Where FLANN's headers were
// found (bench/install_anchors), FLANN's C++ KD-tree index (4 trees) is then built over the same uint8
// descriptors in this process, after our figures are taken. Prints one JSON object.
//
//   index_files_bench <dir> [images 200] [features 20000] [landmarks 500]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "affinity.hpp"
#include "orvane_archive_io/workspace.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "vyo_explorer/cluster_patches/build.hpp"
#include "vyo_explorer/cluster_patches/test_capture.hpp"
#include "vyo_explorer/sift_index/build.hpp"

#ifdef ORVANE_BENCH_HAVE_FLANN
#include <flann/flann.hpp>
#endif

namespace {

namespace fs = std::filesystem;
namespace capture = vyo_explorer::cluster_patches::testing;

// A line of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// Each phase's time and the highest resident size seen while it ran, on standard error, so a slow or
// large step shows itself. A sampler thread reads the resident size every 5 ms.
class PhaseTimes final : public orvane_progress::EventSink {
public:
  PhaseTimes() : sampler_([this] { sample(); }) {}
  ~PhaseTimes() override {
    stop_ = true;
    sampler_.join();
  }
  void operator()(orvane_progress::Event event) override {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<orvane_progress::PhaseStart>(event)) {
      peaks_.push_back(status_bytes("VmRSS"));
    } else if (const auto* end = std::get_if<orvane_progress::PhaseEnd>(&event)) {
      const std::uint64_t peak = peaks_.empty() ? 0 : peaks_.back();
      if (!peaks_.empty()) peaks_.pop_back();
      if (!peaks_.empty()) peaks_.back() = std::max(peaks_.back(), peak);
      if (end->name == "build forest") forest_seconds = std::chrono::duration<double>(end->elapsed).count();
      std::fprintf(stderr, "%*s%.*s: %.3f s, peak RSS %.0f MiB\n", 2 * end->depth, "",
                   static_cast<int>(end->name.size()), end->name.data(),
                   std::chrono::duration<double>(end->elapsed).count(), static_cast<double>(peak) / 1048576.0);
    }
  }
  double forest_seconds = 0;  // the SIFT index's "build forest" phase

private:
  void sample() {
    while (!stop_) {
      const std::uint64_t now = status_bytes("VmRSS");
      {
        std::lock_guard lock(mutex_);
        for (auto& p : peaks_) p = std::max(p, now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::mutex mutex_;
  std::vector<std::uint64_t> peaks_;  // one per open phase, innermost last
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: index_files_bench <dir> [images] [features] [landmarks]\n", stderr);
    return 2;
  }
  const fs::path dir(argv[1]);
  const std::uint32_t images = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::uint32_t features = argc > 3 ? std::atoi(argv[3]) : 20000;
  const std::uint32_t landmarks = argc > 4 ? std::atoi(argv[4]) : 500;
  const capture::CaptureShape shape{.images = images, .landmarks = landmarks, .own = features - landmarks,
                                    .width = 400, .height = 300};
  fs::create_directories(dir);
  std::ofstream(dir / orvane_archive_io::kWorkspaceMarker) << "";
  auto r = capture::write_capture(dir, shape);
  {
    std::ofstream out(dir / "descriptors.u8", std::ios::binary);
    for (std::uint32_t i = 0; i < images; ++i) {
      auto read = orvane_sift_format::read_sift_features(*r.sift_path_for_image(i));
      if (!read) return 1;
      out.write(reinterpret_cast<const char*>(read->descriptors.data()), static_cast<std::streamsize>(read->descriptors.size()));
    }
  }
  const auto node = vyo_explorer::scene::SceneNode::from_path(dir / "capture.zuvo", std::move(r));
  auto sift_plan = vyo_explorer::sift_index::BuildPlan::of(node);
  auto cluster_plan = vyo_explorer::cluster_patches::ClusterPlan::of(node);
  if (!sift_plan || !cluster_plan) return 1;

  // The peak from here on: what the builds add to the process.
  PhaseTimes phase_times;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t baseline = status_bytes("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  auto sift = vyo_explorer::sift_index::build_index(std::move(*sift_plan),
                                                    orvane_progress::Progress::create(&phase_times, nullptr, true));
  const double sift_seconds = seconds_since(t0);
  if (!sift) {
    std::fprintf(stderr, "SIFT index: %s\n", std::get<std::string>(sift.error()).c_str());
    return 1;
  }
  const std::uint64_t sift_peak = status_bytes("VmHWM");
  // The SIFT step at once, since the clustering that follows takes a while.
  std::fprintf(stderr, "SIFT index: %.3f s, peak %llu bytes over a baseline of %llu\n", sift_seconds,
               static_cast<unsigned long long>(sift_peak), static_cast<unsigned long long>(baseline));
  const auto t1 = std::chrono::steady_clock::now();
  auto patches = vyo_explorer::cluster_patches::build(std::move(*cluster_plan), sift->forest, sift->path,
                                                     orvane_progress::Progress::create(&phase_times, nullptr));
  const double cluster_seconds = seconds_since(t1);
  if (!patches) {
    std::fprintf(stderr, "cluster patches: %s\n", std::get<std::string>(patches.error()).c_str());
    return 1;
  }
  const std::uint64_t peak = status_bytes("VmHWM");

  const std::uint64_t total = std::uint64_t{images} * features;
  // The anchor: FLANN's randomized KD-trees over the same uint8 corpus. Its build has no threads of its
  // own, so it runs on one however many this process may use.
  double flann_seconds = -1;
#ifdef ORVANE_BENCH_HAVE_FLANN
  {
    std::vector<unsigned char> corpus(total * 128);
    std::ifstream in(dir / "descriptors.u8", std::ios::binary);
    in.read(reinterpret_cast<char*>(corpus.data()), static_cast<std::streamsize>(corpus.size()));
    if (!in) return 1;
    flann::Matrix<unsigned char> data(corpus.data(), total, 128);
    flann::seed_random(0);
    const auto t2 = std::chrono::steady_clock::now();
    flann::Index<flann::L2<unsigned char>> index(data, flann::KDTreeIndexParams(4));
    index.buildIndex();
    flann_seconds = seconds_since(t2);
    std::fprintf(stderr, "FLANN KD-tree (4 trees, uint8, 1 thread): %.3f s\n", flann_seconds);
  }
#endif
  // Descriptors, their (image, feature) origins and six floats of keypoint geometry each.
  const std::uint64_t corpus = total * (128 + 8 + 24);
  std::uint64_t pyramids = 0;
  for (std::uint32_t w = shape.width, h = shape.height, l = 0;
       l < vyo_explorer::cluster_patches::ImageU8Pyramid::full_levels(shape.width, shape.height) && w >= 1 && h >= 1;
       ++l, w /= 2, h /= 2)
    pyramids += std::uint64_t{w} * h * 3;
  pyramids *= images;
  std::printf(
      "{\"images\": %u, \"features\": %u, \"descriptors\": %llu, \"clusters\": %llu, \"members\": %llu, "
      "\"sift_seconds\": %.3f, \"cluster_seconds\": %.3f, \"baseline_bytes\": %llu, \"sift_peak_bytes\": %llu, "
      "\"peak_bytes\": %llu, \"corpus_bytes\": %llu, \"pyramid_bytes\": %llu, \"threads\": %zu, \"forest_seconds\": %.3f, "
      "\"flann_uint8_seconds\": %s}\n",
      images, features, static_cast<unsigned long long>(total), static_cast<unsigned long long>(patches->clusters),
      static_cast<unsigned long long>(patches->members), sift_seconds, cluster_seconds,
      static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(sift_peak),
      static_cast<unsigned long long>(peak), static_cast<unsigned long long>(corpus),
      static_cast<unsigned long long>(pyramids), orvane_bench::affinity_cpus(), phase_times.forest_seconds,
      flann_seconds < 0 ? "null" : std::to_string(flann_seconds).c_str());
  return 0;
}
