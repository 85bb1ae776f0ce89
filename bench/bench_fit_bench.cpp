// The bench's reading and fit of a six-view synthetic track (R 24) on the textured plane: a grid of
// tracks, every view seeded 0.8 px off its true keypoint. Times `evaluate` and `fit` per view on one
// thread, with the fit's keypoint error, beside OpenCV's matchTemplate (TM_CCOEFF_NORMED) over the same
// ±6 px search followed by findTransformECC (translation) per view, templates cut from another view at
// its true keypoint.
//
//   bench_fit_bench [tracks per side] [repeats]

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"

namespace {

namespace b = orvane_core::bench;
namespace ks = orvane_core::patch::keypoint_subpixel;
namespace ts = orvane_core::patch::test_scene;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Case {
  b::EditableTrack track;
  std::vector<ks::Pixel> truth;
};

struct Errors {
  double mean = 0.0, p90 = 0.0, worst = 0.0;
};

Errors summarise(std::vector<double> e) {
  Errors s;
  if (e.empty()) return s;
  std::sort(e.begin(), e.end());
  for (double x : e) s.mean += x / static_cast<double>(e.size());
  s.p90 = e[e.size() * 9 / 10];
  s.worst = e.back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 6;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  ts::PlaneSceneOptions o = ks::test_support::subpixel_scene_options();
  o.cameras = 6;
  o.width = 480;
  o.height = 360;
  o.focal = 360.0;
  o.distance = 12.0;
  const ts::PlaneScene scene(o);
  const auto views = scene.views();
  const orvane_core::reconstruction::EditedReconstruction edited(
      std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(
          ks::test_support::scene_reconstruction(scene, 1)));

  std::vector<Case> cases;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      const double a = -2.0 + 4.0 * (i + 0.5) / side, bb = -1.5 + 3.0 * (j + 0.5) / side;
      Case c;
      b::TrackStage stage;
      stage.frame = scene.patch(0.4, a, bb);
      stage.position = stage.frame->center;
      c.track.stage = stage;
      for (std::uint32_t v = 0; v < views.size(); ++v) {
        const ks::Pixel t = ks::test_support::true_keypoint(scene, v, *stage.frame);
        c.truth.push_back(t);
        const double angle = 0.7 * ((i * side + j) * 6 + v);
        b::Observation ob;
        ob.image = v;
        ob.verdict = b::Verdict::In;
        b::TrackMeasurement m;
        m.keypoint = std::array<float, 2>{static_cast<float>(t[0] + 0.8 * std::cos(angle)),
                                          static_cast<float>(t[1] + 0.8 * std::sin(angle))};
        ob.track = m;
        c.track.observations.push_back(ob);
      }
      cases.push_back(std::move(c));
    }
  const double n_views = static_cast<double>(cases.size() * views.size());

  b::FitOptions options;
  options.sigma_px = 0.5;
  double eval_best = 1e300, fit_best = 1e300;
  std::vector<double> fit_err, fit_spread;
  std::size_t refused = 0;
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    for (int r = 0; r < repeats; ++r) {
      auto t = Clock::now();
      for (const Case& c : cases) (void)b::evaluate(c.track, edited, views, options.evaluation,
                                                    orvane_progress::Progress::none());
      eval_best = std::min(eval_best, seconds_since(t));
      std::vector<double> err, spread;
      refused = 0;
      t = Clock::now();
      for (const Case& c : cases) {
        const auto out = b::fit(c.track, edited, views, options, orvane_progress::Progress::none());
        if (!out) {
          ++refused;
          continue;
        }
        const auto& placed = *out->first.track_stage()->position;
        for (const b::Observation& ob : out->first.observations)
          if (ob.track && ob.track->keypoint) {
            const ks::Pixel kp{(*ob.track->keypoint)[0], (*ob.track->keypoint)[1]};
            err.push_back(ks::test_support::pixel_distance(kp, c.truth[ob.image]));
            const auto at = views[ob.image].camera.project_homogeneous(views[ob.image].cam_from_world, placed, 1.0);
            if (at) spread.push_back(ks::test_support::pixel_distance(kp, {(*at)[0], (*at)[1]}));
          }
      }
      fit_best = std::min(fit_best, seconds_since(t));
      fit_err = err;
      fit_spread = spread;
    }
  }
  const Errors ours = summarise(fit_err);
  const Errors consistency = summarise(fit_spread);
  std::printf("tracks: %zu of %zu views (seeds 0.8 px off, R 24), refused %zu\n", cases.size(), views.size(),
              refused);
  std::printf("ours   evaluate                          %8.4f ms/view\n", 1e3 * eval_best / n_views);
  std::printf("ours   fit                               %8.4f ms/view  error mean %.4f  p90 %.4f  max %.4f px\n",
              1e3 * fit_best / n_views, ours.mean, ours.p90, ours.worst);
  // Congealing registers the views to each other, so a common drift of the seeds stays; this is the
  // keypoints' distance from the projection of the fitted point.
  std::printf("ours   fit keypoint to fitted point      error mean %.4f  p90 %.4f  max %.4f px\n", consistency.mean,
              consistency.p90, consistency.worst);

#ifdef ORVANE_BENCH_OPENCV
  cv::setNumThreads(1);
  const int h = 12, search = 6;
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
  double cv_best = 1e300;
  std::vector<double> cv_err;
  std::size_t cv_failed = 0;
  for (int r = 0; r < repeats; ++r) {
    std::vector<double> err;
    std::size_t failed = 0;
    const auto t = Clock::now();
    for (const Case& c : cases)
      for (std::uint32_t v = 0; v < views.size(); ++v) {
        // The template: the next view around its true keypoint; the search: ±6 px about the seed.
        const std::uint32_t ref_view = (v + 1) % static_cast<std::uint32_t>(views.size());
        const ks::Pixel ref = c.truth[ref_view];
        const int fx = static_cast<int>(std::floor(ref[0])), fy = static_cast<int>(std::floor(ref[1]));
        const double dx = ref[0] - (fx + 0.5), dy = ref[1] - (fy + 0.5);
        const cv::Rect window(fx - h, fy - h, 2 * h + 1, 2 * h + 1);
        const auto& seed = *c.track.observations[v].track->keypoint;
        const int sx = static_cast<int>(std::floor(seed[0])) - h - search,
                  sy = static_cast<int>(std::floor(seed[1])) - h - search;
        const cv::Rect around(sx, sy, 2 * (h + search) + 1, 2 * (h + search) + 1);
        const cv::Mat& src = grey[ref_view];
        const cv::Mat& target = grey[v];
        if ((window & cv::Rect(0, 0, src.cols, src.rows)) != window ||
            (around & cv::Rect(0, 0, target.cols, target.rows)) != around) {
          ++failed;
          continue;
        }
        const cv::Mat templ = src(window);
        const cv::Mat input = target(around);
        cv::Mat score;
        cv::matchTemplate(input, templ, score, cv::TM_CCOEFF_NORMED);
        cv::Point peak;
        cv::minMaxLoc(score, nullptr, nullptr, nullptr, &peak);
        cv::Mat warp = (cv::Mat_<float>(2, 3) << 1, 0, static_cast<float>(peak.x), 0, 1, static_cast<float>(peak.y));
        try {
          cv::findTransformECC(templ, input, warp, cv::MOTION_TRANSLATION,
                               cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-4),
                               cv::noArray(), 1);
          const ks::Pixel got{warp.at<float>(0, 2) + h + dx + 0.5 + sx, warp.at<float>(1, 2) + h + dy + 0.5 + sy};
          err.push_back(ks::test_support::pixel_distance(got, c.truth[v]));
        } catch (const cv::Exception&) {
          ++failed;
        }
      }
    cv_best = std::min(cv_best, seconds_since(t));
    cv_err = err;
    cv_failed = failed;
  }
  const Errors cv_e = summarise(cv_err);
  std::printf(
      "opencv matchTemplate + findTransformECC  %8.4f ms/view  error mean %.4f  p90 %.4f  max %.4f px  failed %zu\n",
      1e3 * cv_best / n_views, cv_e.mean, cv_e.p90, cv_e.worst, cv_failed);
  std::printf("time ratio ours / opencv per view: evaluate %.2f, fit %.2f\n", eval_best / cv_best,
              fit_best / cv_best);
#else
  std::printf("opencv: not found at configure time; bench/install_opencv_anchor installs it\n");
#endif
  return 0;
}
