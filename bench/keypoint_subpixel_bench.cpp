// Sub-pixel keypoint refinement on the synthetic textured plane: five cameras, a grid of patches, one view
// of each patch seeded 0.8 px off its true keypoint and refined against the other four at their true
// keypoints. Times the per-view refinement on one thread beside OpenCV's findTransformECC
// (MOTION_TRANSLATION) on the same windows and seeds, prints both errors, then times the fused bitmaps of
// every patch on one thread and on all cores.
//
//   keypoint_subpixel_bench [patches per side] [repeats] [dump file]
//
// With a dump file, every refined keypoint, score and offset is written there in hexadecimal floats, so
// that two builds can be compared bit for bit.

#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#include "orvane_core/patch/keypoint_subpixel/fuse_patch_bitmaps.hpp"
#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_patch_keypoints.hpp"
#include "orvane_core/patch/keypoint_subpixel/refine_view_against_references.hpp"

namespace {

namespace ks = orvane_core::patch::keypoint_subpixel;
namespace ts = orvane_core::patch::test_scene;
using Clock = std::chrono::steady_clock;

// One refinement problem: a patch, the view whose keypoint is perturbed, and the views that anchor
// it. refs and ref_kps run in parallel, so ref_kps[k] is the keypoint in view refs[k], and view
// itself is never in refs. The cases are built once and then only read, so each timed section
// works on identical input.
struct Case {
  orvane_core::patch::cloud::OrientedPatch patch;
  std::uint32_t view = 0;
  ks::Pixel truth{}, seed{};
  std::vector<std::uint32_t> refs;
  std::vector<ks::Pixel> ref_kps;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Errors {
  double mean = 0.0, p90 = 0.0, worst = 0.0;
  std::size_t failed = 0;
};

// Takes the errors by value because sorting reorders them. The statistics cover successes only;
// failures are passed through as a count, and an empty list leaves mean, p90 and worst at zero.
Errors summarise(std::vector<double> e, std::size_t failed) {
  Errors s;
  s.failed = failed;
  if (e.empty()) return s;
  std::sort(e.begin(), e.end());
  for (double x : e) s.mean += x / static_cast<double>(e.size());
  // Needs the sorted order. The index stays below the size for any non-empty list: 64 errors give
  // 64 * 9 / 10 = 57, and a single error gives index 0.
  s.p90 = e[e.size() * 9 / 10];
  s.worst = e.back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 8;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // Opened before any work so that an unwritable path ends the run at once. The file then stays
  // open through the sections below and receives results but no timings, which would differ
  // between runs.
  std::FILE* dump = argc > 3 ? std::fopen(argv[3], "w") : nullptr;
  if (argc > 3 && !dump) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  ts::PlaneSceneOptions o = ks::test_support::subpixel_scene_options();
  o.width = 480;
  o.height = 360;
  o.focal = 360.0;
  o.distance = 12.0;
  const ts::PlaneScene scene(o);
  const auto views = scene.views();

  std::vector<Case> cases;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      // Patches sit at cell centres, so none lies on the edge of the 4 by 3 area. With side 8, a
      // runs from -1.75 to 1.75 and b starts at -1.5 + 3 * 0.5 / 8 = -1.3125.
      const double a = -2.0 + 4.0 * (i + 0.5) / side, b = -1.5 + 3.0 * (j + 0.5) / side;
      Case c;
      c.patch = scene.patch(0.4, a, b);
      // Rotates the perturbed view along the grid so that the cases don't all test the same
      // camera.
      c.view = static_cast<std::uint32_t>((i + j) % 5);
      c.truth = ks::test_support::true_keypoint(scene, c.view, c.patch);
      // The angle grows by 0.7 radians per case, so the seeds are pushed off in varied directions,
      // yet reproducibly and at a constant distance from the truth.
      const double angle = 0.7 * (i * side + j);
      c.seed = {c.truth[0] + 0.8 * std::cos(angle), c.truth[1] + 0.8 * std::sin(angle)};
      for (std::uint32_t v = 0; v < 5; ++v)
        if (v != c.view) {
          // References end up in ascending view order, so refs[0] is view 0, or view 1 when view 0
          // is the perturbed one. The OpenCV section takes its template from that first entry.
          c.refs.push_back(v);
          c.ref_kps.push_back(ks::test_support::true_keypoint(scene, v, c.patch));
        }
      cases.push_back(c);
    }

  const ks::KeypointRefineOptions options;
  std::vector<double> ours_err;
  std::size_t ours_failed = 0;
  // A start value larger than any real timing, so the first repeat always replaces it.
  double ours_best = 1e300;
  {
    // The limit holds only while this object lives, hence the enclosing block. TBB applies the
    // smallest active limit, so one that outlived its block would also hold the later all-core
    // runs to one thread.
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    for (int r = 0; r < repeats; ++r) {
      std::vector<double> err;
      std::size_t failed = 0;
      const auto t = Clock::now();
      for (const Case& c : cases) {
        const auto out =
            ks::refine_view_against_references(c.patch, views, c.refs, c.ref_kps, c.view, c.seed, options);
        if (out)
          err.push_back(ks::test_support::pixel_distance(*out, c.truth));
        else
          ++failed;
      }
      // The fastest repeat is kept, as it is the least disturbed by other load, while the errors
      // below come from the last repeat.
      ours_best = std::min(ours_best, seconds_since(t));
      ours_err = err;
      ours_failed = failed;
    }
    // The refinement is run again for the dump so that file output stays outside the timed loop.
    // The thread limit is still in force here.
    if (dump)
      for (const Case& c : cases) {
        const auto out =
            ks::refine_view_against_references(c.patch, views, c.refs, c.ref_kps, c.view, c.seed, options);
        if (out)
          std::fprintf(dump, "view %a %a\n", (*out)[0], (*out)[1]);
        else
          std::fprintf(dump, "view none\n");
      }
  }
  // The whole patch refined at once (every view its own tile and solve), per view.
  std::vector<double> patch_err;
  double patch_best = 1e300;
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const std::vector<std::uint32_t> all{0, 1, 2, 3, 4};
    for (int r = 0; r < repeats; ++r) {
      std::vector<double> err;
      const auto t = Clock::now();
      for (const Case& c : cases) {
        // Seeds are indexed by view number, not by position in refs. The four references and the
        // perturbed view together fill all five slots.
        std::vector<std::optional<ks::Pixel>> seeds(5);
        for (std::size_t k = 0; k < c.refs.size(); ++k) seeds[c.refs[k]] = c.ref_kps[k];
        seeds[c.view] = c.seed;
        const auto out = ks::refine_patch_keypoints(c.patch, views, all, seeds, options);
        // The perturbed view is looked up by number instead of assuming its position in the
        // result. If it is absent, no error is recorded, and the case is counted as failed further
        // down.
        for (std::size_t k = 0; k < out.views.size(); ++k)
          if (out.views[k] == c.view)
            err.push_back(ks::test_support::pixel_distance(out.keypoints[k], c.truth));
      }
      patch_best = std::min(patch_best, seconds_since(t));
      patch_err = err;
    }
  }
  // Writes one line per refined view under the given label and does nothing without a dump file.
  // It captures the file pointer by reference, so it must not be called after the file is closed.
  auto dump_refinement = [&](const char* what, const ks::KeypointRefinement& r) {
    if (!dump) return;
    for (std::size_t k = 0; k < r.views.size(); ++k)
      std::fprintf(dump, "%s %u %a %a %a %a\n", what, r.views[k], r.keypoints[k][0], r.keypoints[k][1],
                   r.offsets_px[k], r.scores[k]);
  };
  if (dump) {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const std::vector<std::uint32_t> all{0, 1, 2, 3, 4};
    for (const Case& c : cases) {
      std::vector<std::optional<ks::Pixel>> seeds(5);
      for (std::size_t k = 0; k < c.refs.size(); ++k) seeds[c.refs[k]] = c.ref_kps[k];
      seeds[c.view] = c.seed;
      dump_refinement("patch", ks::refine_patch_keypoints(c.patch, views, all, seeds, options));
    }
  }
  // Failures are derived by subtraction, as the patch loop records an error only when the
  // perturbed view comes back.
  const Errors whole = summarise(patch_err, cases.size() - patch_err.size());
  const Errors ours = summarise(ours_err, ours_failed);
  std::printf("views refined: %zu (seeds 0.8 px off, resolution %u)\n", cases.size(), options.resolution);
  std::printf(
      "ours   refine_view_against_references  %8.3f ms/view  error mean %.4f  p90 %.4f  max %.4f px  failed "
      "%zu\n",
      1e3 * ours_best / cases.size(), ours.mean, ours.p90, ours.worst, ours.failed);
  // Each patch solves five views, so the time is divided by five per case: 64 patches in 0.032 s
  // give 1000 * 0.032 / 320 = 0.1 ms per view.
  std::printf(
      "ours   refine_patch_keypoints (5 views)    %8.3f ms/view  error mean %.4f  p90 %.4f  max %.4f px  "
      "failed %zu\n",
      1e3 * patch_best / (5.0 * cases.size()), whole.mean, whole.p90, whole.worst, whole.failed);

#ifdef ORVANE_BENCH_OPENCV
  // Keeps OpenCV to one thread, to match the limit on the two timings above.
  cv::setNumThreads(1);
  // The template is a window of the first reference around its true keypoint; the warp starts at the seed.
  const int h = 12;
  std::vector<cv::Mat> grey;
  for (std::size_t v = 0; v < scene.size(); ++v) {
    const auto& img = scene.pyramids()[v][0];
    cv::Mat m(static_cast<int>(img.height()), static_cast<int>(img.width()), CV_8UC1);
    for (std::uint32_t y = 0; y < img.height(); ++y)
      for (std::uint32_t x = 0; x < img.width(); ++x) {
        // Pixels are read as tightly packed rows with interleaved channels, of which the first
        // three are used.
        const auto* px = img.bytes().data() + (std::size_t{y} * img.width() + x) * img.channels();
        // Integer luma: the weights sum to 1000 and the added 500 rounds to nearest, so white
        // gives (255000 + 500) / 1000 = 255 and cannot overflow the byte.
        m.at<std::uint8_t>(static_cast<int>(y), static_cast<int>(x)) =
            static_cast<std::uint8_t>((299 * px[0] + 587 * px[1] + 114 * px[2] + 500) / 1000);
      }
    // Declared inside the loop because copying a cv::Mat shares its pixels; a fresh one per view
    // gives each entry of grey its own buffer.
    cv::Mat f;
    m.convertTo(f, CV_32F);
    grey.push_back(f);
  }
  std::vector<double> cv_err;
  std::size_t cv_failed = 0;
  double cv_best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    std::vector<double> err;
    std::size_t failed = 0;
    const auto t = Clock::now();
    for (const Case& c : cases) {
      const ks::Pixel ref = c.ref_kps[0];
      const int fx = static_cast<int>(std::floor(ref[0])), fy = static_cast<int>(std::floor(ref[1]));
      // Keypoints put pixel centres at half-integers, so this is the offset from the centre of the
      // containing pixel, between -0.5 and 0.5. A coordinate of 100.8 gives pixel 100 and offset
      // 0.3.
      const double dx = ref[0] - (fx + 0.5), dy = ref[1] - (fy + 0.5);
      const cv::Rect window(fx - h, fy - h, 2 * h + 1, 2 * h + 1);
      const cv::Mat& src = grey[c.refs[0]];
      // The intersection equals the window only when it lies wholly inside the image. Cropping
      // beyond the border would throw outside the try block below, so such cases are counted as
      // failed first.
      if ((window & cv::Rect(0, 0, src.cols, src.rows)) != window) {
        ++failed;
        continue;
      }
      const cv::Mat templ = src(window);
      // The input is the seed's neighbourhood, with room for the drift, so that OpenCV's gradients cover
      // what ours cover rather than the whole photograph.
      const int m = h + 6, sx = static_cast<int>(std::floor(c.seed[0])) - m,
                sy = static_cast<int>(std::floor(c.seed[1])) - m;
      // A 37 by 37 crop around the seed, leaving 6 px on each side of the 25 by 25 template.
      const cv::Rect around(sx, sy, 2 * m + 1, 2 * m + 1);
      const cv::Mat& target = grey[c.view];
      if ((around & cv::Rect(0, 0, target.cols, target.rows)) != around) {
        ++failed;
        continue;
      }
      const cv::Mat input = target(around);
      // The warp maps template indices to input indices, and the template's keypoint sits at index
      // h + dx. The shift must carry it onto the seed's index in the crop. With dx 0.3, seed 200.3
      // and sx 182, the shift is 200.3 - 0.5 - 12 - 0.3 - 182 = 5.5.
      cv::Mat warp = (cv::Mat_<float>(2, 3) << 1, 0, static_cast<float>(c.seed[0] - 0.5 - h - dx - sx), 0, 1,
                      static_cast<float>(c.seed[1] - 0.5 - h - dy - sy));
      try {
        // Updates warp in place, stopping after 50 iterations or once the correlation gains less
        // than 1e-4. The final 1 is the Gaussian filter size, which means no smoothing.
        cv::findTransformECC(templ, input, warp, cv::MOTION_TRANSLATION,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-4),
                             cv::noArray(), 1);
        // Undoes the starting formula to get image coordinates: a shift of 5.5 gives 5.5 + 12 +
        // 0.3 + 0.5 + 182 = 200.3.
        const ks::Pixel got{warp.at<float>(0, 2) + h + dx + 0.5 + sx,
                            warp.at<float>(1, 2) + h + dy + 0.5 + sy};
        // Reached only when the solve returns normally; OpenCV throws when the correlation fails
        // to converge, and the handler counts that as a failure.
        err.push_back(ks::test_support::pixel_distance(got, c.truth));
      } catch (const cv::Exception&) {
        ++failed;
      }
    }
    cv_best = std::min(cv_best, seconds_since(t));
    cv_err = err;
    cv_failed = failed;
  }
  const Errors cv_e = summarise(cv_err, cv_failed);
  std::printf(
      "opencv findTransformECC (translation)  %8.3f ms/view  error mean %.4f  p90 %.4f  max %.4f px  failed "
      "%zu\n",
      1e3 * cv_best / cases.size(), cv_e.mean, cv_e.p90, cv_e.worst, cv_e.failed);
  // A whole-patch run solves five views where OpenCV solves one per case, hence the division by
  // five.
  std::printf("time ratio ours / opencv: against references %.2f, whole patch %.2f\n", ours_best / cv_best,
              patch_best / 5.0 / cv_best);
#else
  std::printf("opencv: not found at configure time; bench/install_opencv_anchor installs it\n");
#endif

  // The cloud driver over the same patches and seeds, one thread and all (ORVANE_PROFILE=1 prints its
  // phases).
  {
    orvane_core::patch::cloud::PatchCloud cloud;
    std::vector<std::vector<std::uint32_t>> sets;
    std::vector<std::vector<std::optional<ks::Pixel>>> starts;
    for (const Case& c : cases) {
      cloud.patches.push_back(c.patch);
      // The size is read before the push, so the indexes run 0, 1, 2 and match the patch
      // positions.
      cloud.point_indexes.push_back(static_cast<std::uint32_t>(cloud.point_indexes.size()));
      sets.push_back({0, 1, 2, 3, 4});
      std::vector<std::optional<ks::Pixel>> seeds(5);
      for (std::size_t k = 0; k < c.refs.size(); ++k) seeds[c.refs[k]] = c.ref_kps[k];
      seeds[c.view] = c.seed;
      starts.push_back(seeds);
    }
    // Returns the fastest time with the last repeat's result. The thread limit ends with each
    // call, so the one-thread run does not restrict the all-core run after it.
    auto run = [&](std::size_t threads) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      double best = 1e300;
      std::vector<ks::KeypointRefinement> out;
      for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        out = ks::refine_patch_cloud_keypoints(cloud, views, sets, starts, options);
        best = std::min(best, seconds_since(t));
      }
      return std::pair{best, out};
    };
    const auto [one_s, one_r] = run(1);
    for (const auto& r : one_r) dump_refinement("cloud", r);
    const std::size_t cores = static_cast<std::size_t>(tbb::info::default_concurrency());
    const auto [all_s, all_r] = run(cores);
    // Besides the speed-up, this checks that the result does not depend on the thread count, by
    // comparing both runs with ==.
    std::printf(
        "refine_patch_cloud_keypoints %zu patches: 1 thread %.3f s, %zu threads %.3f s (%.1fx), same: %s\n",
        cloud.patches.size(), one_s, cores, all_s, one_s / all_s, one_r == all_r ? "yes" : "NO");
  }

  // Fused bitmaps of every patch from all five views at the true keypoints.
  const auto recon = ks::test_support::scene_reconstruction(scene, static_cast<std::size_t>(side * side * 4));
  const auto cloud = orvane_core::patch::cloud::PatchCloud::from_stored_frames(recon);
  // Wraps each view in an optional, as the fusion call takes slots; here every slot is filled.
  std::vector<std::optional<ks::ProjectedImage>> slots(views.begin(), views.end());
  auto time_fuse = [&](std::size_t threads) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    double best = 1e300;
    ks::PatchBitmaps last;
    for (int r = 0; r < repeats; ++r) {
      const auto t = Clock::now();
      // Each repeat overwrites the previous bitmaps, so only the last set is returned for the
      // comparison and the dump.
      last = ks::fuse_patch_cloud_bitmaps(*cloud, recon, slots, options, nullptr,
                                          orvane_progress::Progress::none())
                 .value();
      best = std::min(best, seconds_since(t));
    }
    return std::pair{best, last};
  };
  const auto [one_s, one_b] = time_fuse(1);
  const std::size_t cores = static_cast<std::size_t>(tbb::info::default_concurrency());
  const auto [all_s, all_b] = time_fuse(cores);
  std::printf(
      "fuse_patch_cloud_bitmaps %zu patches: 1 thread %.3f s, %zu threads %.3f s (%.1fx), same bytes: %s\n",
      cloud->patches.size(), one_s, cores, all_s, one_s / all_s, one_b == all_b ? "yes" : "NO");
  if (dump) {
    std::fprintf(dump, "fused %zu %u\n", one_b.points, one_b.resolution);
    // Writes the one-thread bitmaps as two hex digits per byte, breaking the line after every 64
    // bytes.
    for (std::size_t i = 0; i < one_b.bytes.size(); ++i)
      std::fprintf(dump, "%02x%s", one_b.bytes[i], i % 64 == 63 ? "\n" : "");
    std::fclose(dump);
  }
  return 0;
}
