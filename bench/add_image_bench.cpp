// Adding an image to tracks on the synthetic textured plane: 30 cameras around the plane, about 10⁵ points
// on it, each observed at its exact projection by four random images other than image 0, which observes
// nothing. Times add_image_to_tracks of image 0 (every point a candidate), and beside it the OpenCV anchor
// on the same in-frame candidates: cv::matchTemplate (TM_CCOEFF_NORMED) of a window of the point's first
// observing image around its keypoint over the search window around the projection in image 0, then
// cv::findTransformECC (translation) from the peak. Both run on the same number of threads; the keypoint
// error is the distance from the true projection.
//
//   add_image_bench [points per side (316)] [threads (4)]
//   ADD_IMAGE_BENCH_NO_SUBPIXEL=1 add_image_bench ...   (the same without the sub-pixel refinement)
//   ADD_IMAGE_BENCH_DUMP=file add_image_bench ...       (writes every candidate's report and the added
//                                                        observations, to compare builds byte for byte)

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks.hpp"
#include "orvane_core/edit/add_image_to_tracks/add_image_to_tracks_test_support.hpp"
#include "orvane_core_base/numeric/splitmix64.hpp"

namespace {

namespace ai = orvane_core::edit::add_image_to_tracks;
namespace ts = orvane_core::patch::test_scene;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Errors {
  double mean = 0.0, median = 0.0, p90 = 0.0;
  std::size_t count = 0;
};

Errors summarise(std::vector<double> e) {
  Errors s;
  s.count = e.size();
  if (e.empty()) return s;
  std::sort(e.begin(), e.end());
  for (double x : e) s.mean += x / static_cast<double>(e.size());
  s.median = e[e.size() / 2];
  s.p90 = e[e.size() * 9 / 10];
  return s;
}

// Bit patterns, not decimal text, so that any difference in any value shows.
struct Dump {
  std::FILE* f;
  void bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    std::fprintf(f, " %016llx", static_cast<unsigned long long>(b));
  }
  void opt(const std::optional<std::array<double, 2>>& p) {
    if (!p) {
      std::fputs(" -", f);
      return;
    }
    bits((*p)[0]);
    bits((*p)[1]);
  }
  template <class T>
  void list(const std::vector<T>& v) {
    std::fprintf(f, " [%zu]", v.size());
    for (const T& x : v) bits(static_cast<double>(x));
  }
};

bool dump(const char* path, const orvane_core::reconstruction::ZuvoReconstruction& r,
          const ai::AddImageToTracksReport& report) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  Dump d{f};
  std::fprintf(f, "image %zu accepted %zu before %zu after %zu", report.image, report.accepted,
               report.observations_before, report.observations_after);
  d.bits(report.pooled_bar.value_or(-1.0));
  d.bits(report.position_bound_px.value_or(-1.0));
  std::fputc('\n', f);
  for (const auto& c : report.candidates) {
    std::fprintf(f, "%u %d", c.point, c.refusal ? static_cast<int>(*c.refusal) : -1);
    d.opt(c.projection);
    d.opt(c.search_keypoint);
    d.opt(c.keypoint);
    for (double v : {c.offset_px, c.zncc_self_similarity_radius, c.peak_zncc, c.zncc, c.judged, c.bar}) d.bits(v);
    d.list(c.references);
    d.list(c.reference_loo_zncc);
    d.list(c.reference_pair_zncc);
    d.list(c.pair_zncc);
    std::fputc('\n', f);
  }
  const auto& ps = r.point_set;
  const auto& kp = std::get<orvane_core::reconstruction::EmbeddedPatches>(ps.observation_source).keypoints_xy;
  for (std::size_t row = 0; row < ps.observations.size(); ++row) {
    std::fprintf(f, "o %u %u", ps.observations[row].image_index, ps.observations[row].point_index);
    d.bits(kp.values[2 * row]);
    d.bits(kp.values[2 * row + 1]);
    if (ps.observation_confidence) std::fprintf(f, " %u", unsigned{(*ps.observation_confidence)[row]});
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t side = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 316;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const double half = 0.04;  // patch half extent in plane units, about 5 px in the photographs
  const std::size_t observers = 4;

  ts::PlaneSceneOptions so;
  so.cameras = 30;
  so.width = 640;
  so.height = 480;
  so.focal = 500.0;
  so.distance = 4.0;
  so.tilt_deg = 25.0;
  so.frequency = 10.0;
  so.supersample = 2;
  so.pyramid_levels = 4;
  auto t = Clock::now();
  const ts::PlaneScene scene(so);
  const auto grid = ai::testing::plane_grid(side, 1.5);
  // Four observing images per point, drawn among those (other than 0) that it projects into.
  std::vector<std::vector<std::size_t>> chosen(grid.size());
  {
    orvane_core_base::numeric::SplitMix64 rng(7);
    for (std::size_t p = 0; p < grid.size(); ++p) {
      const auto x = scene.point(grid[p][0], grid[p][1]);
      std::vector<std::size_t> seen;
      for (std::size_t i = 1; i < scene.size(); ++i) {
        const auto px = scene.cameras()[i].project_homogeneous(scene.poses()[i], x, 1.0);
        if (px && (*px)[0] >= 8 && (*px)[0] < so.width - 8 && (*px)[1] >= 8 && (*px)[1] < so.height - 8)
          seen.push_back(i);
      }
      for (std::size_t k = 0; k < observers && !seen.empty(); ++k) {
        const std::size_t j = static_cast<std::size_t>(rng.next() % seen.size());
        chosen[p].push_back(seen[j]);
        seen.erase(seen.begin() + static_cast<std::ptrdiff_t>(j));
      }
      std::sort(chosen[p].begin(), chosen[p].end());
    }
  }
  const auto r =
      ai::testing::plane_reconstruction_observed(scene, grid, half, [&](std::size_t p, std::size_t i) {
        return std::binary_search(chosen[p].begin(), chosen[p].end(), i);
      });
  const auto photos = ai::testing::photographs_of(scene);
  std::printf("scene: %zu images %ux%u, %zu points, %zu observations, built in %.1f s; %d threads\n",
              scene.size(), so.width, so.height, r.point_count(), r.observation_count(), seconds_since(t),
              threads);

  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(threads));
  t = Clock::now();
  ai::AddImageToTracksOptions options;
  // ADD_IMAGE_BENCH_NO_SUBPIXEL=1 leaves the search keypoint unrefined, to show what the refinement costs.
  if (const char* e = std::getenv("ADD_IMAGE_BENCH_NO_SUBPIXEL"); e != nullptr && std::string_view(e) == "1")
    options.subpixel = false;
  auto result = ai::add_image_to_tracks(r, 0, photos, options, orvane_progress::Progress::none());
  const double ours_s = seconds_since(t);
  if (!result) {
    std::printf("refused: %s\n", result.error().message().c_str());
    return 1;
  }
  const auto& report = result->second;
  std::size_t in_frame = 0;
  std::vector<double> ours_err;
  for (const auto& c : report.candidates) {
    if (c.projection) ++in_frame;
    if (c.keypoint) ours_err.push_back(c.offset_px);  // the projection is the truth on this scene
  }
  const Errors oe = summarise(ours_err);
  std::printf(
      "ours   add_image_to_tracks   %9.0f in-frame candidates/s  (%zu in frame of %zu, %.2f s)  "
      "keypoint error mean %.4f  median %.4f  p90 %.4f px over %zu  accepted %zu\n",
      in_frame / ours_s, in_frame, report.candidates.size(), ours_s, oe.mean, oe.median, oe.p90, oe.count,
      report.accepted);
  for (const auto& [refusal, count] : report.refusal_counts())
    std::printf("         %-20s %zu\n", std::string(ai::name_of(refusal)).c_str(), count);
  if (const char* path = std::getenv("ADD_IMAGE_BENCH_DUMP"); path != nullptr && *path != '\0') {
    if (!dump(path, result->first, report)) {
      std::printf("cannot write %s\n", path);
      return 1;
    }
  }

#ifdef ORVANE_BENCH_OPENCV
  cv::setNumThreads(1);
  std::vector<cv::Mat> grey;
  for (std::size_t v = 0; v < scene.size(); ++v) {
    const auto& img = scene.pyramids()[v][0];
    cv::Mat m(static_cast<int>(img.height()), static_cast<int>(img.width()), CV_8UC1);
    for (std::uint32_t y = 0; y < img.height(); ++y)
      for (std::uint32_t x = 0; x < img.width(); ++x) {
        const auto* px = img.bytes().data() + (std::size_t{y} * img.width() + x) * img.channels();
        m.at<std::uint8_t>(static_cast<int>(y), static_cast<int>(x)) =
            static_cast<std::uint8_t>((299 * px[0] + 587 * px[1] + 114 * px[2] + 500) / 1000);
      }
    cv::Mat f;
    m.convertTo(f, CV_32F);
    grey.push_back(f);
  }
  // The same in-frame candidates with a reference; the window is the patch's extent, the search reach
  // that of ours (6 patch-grid pixels of a 24-cell grid across the patch).
  struct Job {
    std::array<double, 2> projection{}, ref{};
    std::size_t ref_image = 0;
  };
  std::vector<Job> jobs;
  const auto& kp =
      std::get<orvane_core::reconstruction::EmbeddedPatches>(r.point_set.observation_source).keypoints_xy;
  for (const auto& c : report.candidates) {
    if (!c.projection || r.point_set.observation_counts[c.point] == 0) continue;
    const std::size_t row = r.point_set.observation_offsets[c.point];
    jobs.push_back({*c.projection,
                    {kp.values[2 * row], kp.values[2 * row + 1]},
                    r.point_set.observations[row].image_index});
  }
  const double patch_px = half * so.focal / so.distance;
  const int h = std::max(3, static_cast<int>(std::lround(patch_px)));
  const int reach = std::max(1, static_cast<int>(std::ceil(6.0 * 2.0 * patch_px / 24.0)));
  std::vector<double> cv_err(jobs.size(), std::nan(""));
  t = Clock::now();
  tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t j) {
    const Job& job = jobs[j];
    const int fx = static_cast<int>(std::floor(job.ref[0])), fy = static_cast<int>(std::floor(job.ref[1]));
    const double dx = job.ref[0] - (fx + 0.5), dy = job.ref[1] - (fy + 0.5);
    const cv::Rect window(fx - h, fy - h, 2 * h + 1, 2 * h + 1);
    const cv::Mat& src = grey[job.ref_image];
    if ((window & cv::Rect(0, 0, src.cols, src.rows)) != window) return;
    const cv::Mat templ = src(window);
    const cv::Mat& target = grey[0];
    const int px = static_cast<int>(std::floor(job.projection[0])),
              py = static_cast<int>(std::floor(job.projection[1]));
    const cv::Rect around(px - h - reach, py - h - reach, 2 * (h + reach) + 1, 2 * (h + reach) + 1);
    if ((around & cv::Rect(0, 0, target.cols, target.rows)) != around) return;
    cv::Mat score;
    cv::matchTemplate(target(around), templ, score, cv::TM_CCOEFF_NORMED);
    cv::Point peak;
    cv::minMaxLoc(score, nullptr, nullptr, nullptr, &peak);
    // From the peak: the template's top-left at around.x + peak.x in the target.
    const int m = h + 3, sx = around.x + peak.x + h - m, sy = around.y + peak.y + h - m;
    const cv::Rect input_rect(sx, sy, 2 * m + 1, 2 * m + 1);
    if ((input_rect & cv::Rect(0, 0, target.cols, target.rows)) != input_rect) return;
    cv::Mat warp =
        (cv::Mat_<float>(2, 3) << 1, 0, static_cast<float>(m - h), 0, 1, static_cast<float>(m - h));
    try {
      cv::findTransformECC(templ, target(input_rect), warp, cv::MOTION_TRANSLATION,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-4),
                           cv::noArray(), 1);
      const double gx = warp.at<float>(0, 2) + h + dx + 0.5 + sx;
      const double gy = warp.at<float>(1, 2) + h + dy + 0.5 + sy;
      cv_err[j] = std::hypot(gx - job.projection[0], gy - job.projection[1]);
    } catch (const cv::Exception&) {
    }
  });
  const double cv_s = seconds_since(t);
  std::vector<double> found;
  for (double e : cv_err)
    if (std::isfinite(e)) found.push_back(e);
  const Errors ce = summarise(found);
  std::printf(
      "opencv matchTemplate + ECC    %9.0f in-frame candidates/s  (%zu jobs, %.2f s)  keypoint error mean "
      "%.4f  median %.4f  p90 %.4f px over %zu\n",
      jobs.size() / cv_s, jobs.size(), cv_s, ce.mean, ce.median, ce.p90, ce.count);
  std::printf("ratio (ours / opencv candidates per second): %.2f\n",
              (in_frame / ours_s) / (jobs.size() / cv_s));
#else
  std::printf("opencv: not found at configure time (bench/install_opencv_anchor), no anchor\n");
#endif
  return 0;
}
