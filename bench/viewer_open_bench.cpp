// Opening reconstructions as the viewer opens them, without a window: for each file, the best wall time
// of the repeats of (1) the reader alone, (2) the open job, whose end is when the scene is shown, and
// (3) the patch bitmaps the viewer makes afterwards for a file whose patches carry none, from a cold
// photograph cache (every photograph decoded) and from a warm one (the photographs already held). The pool
// is limited to the given thread count.
//
// Usage: viewer_open_bench THREADS REPEATS FILE...

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/patch/display_bitmaps/display_bitmaps.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/open.hpp"

namespace {

namespace rc = orvane_core::reconstruction;
using Cache = orvane_core::camera::photograph_cache::PhotographCache;

double best_of(int repeats, const std::function<bool()>& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1.0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::shared_ptr<Cache> fresh_cache() {
  return std::make_shared<Cache>(std::uint64_t{1} << 30, vyo_explorer::state::PHOTOGRAPH_PYRAMID_LEVELS);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s THREADS REPEATS FILE...\n", argv[0]);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[1]));
  const int repeats = std::max(1, std::atoi(argv[2]));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  const auto none = orvane_progress::Progress::none();
  for (int a = 3; a < argc; ++a) {
    const std::filesystem::path file = argv[a];
    auto loaded = rc::load(file, none);
    if (!loaded) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), loaded.error().message().c_str());
      return 1;
    }
    const bool needs = loaded->point_set.patch_u_halfvec_xyz && !loaded->point_set.patch_bitmaps_y_x_rgba;
    const double read = best_of(repeats, [&] { return rc::load(file, none).has_value(); });
    const double open = best_of(repeats, [&] {
      auto job = vyo_explorer::state::open::open_job({file});
      auto done = job(none);
      return std::holds_alternative<vyo_explorer::background::Opened>(done);
    });
    std::printf("%s: %zu points, %zu images\n  read %.3f s\n  open job %.3f s\n", file.c_str(),
                loaded->point_count(), loaded->image_count(), read, open);
    if (!needs) continue;
    namespace db = orvane_core::patch::display_bitmaps;
    const double cold = best_of(repeats, [&] {
      auto cache = fresh_cache();
      auto made = db::render_display_patch_bitmaps(*loaded, *cache, none);
      return made && made->has_value();
    });
    auto warm_cache = fresh_cache();
    (void)db::render_display_patch_bitmaps(*loaded, *warm_cache, none);
    const double warm = best_of(repeats, [&] {
      auto made = db::render_display_patch_bitmaps(*loaded, *warm_cache, none);
      return made && made->has_value();
    });
    std::printf("  patch bitmaps %.3f s (photographs decoded), %.3f s (photographs held)\n", cold, warm);
  }
  return 0;
}
