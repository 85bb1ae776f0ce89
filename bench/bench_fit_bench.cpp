// The bench's reading and fit of a six-view synthetic track (R 24) on the textured plane: a grid of
// tracks, every view seeded 0.8 px off its true keypoint. Times `evaluate` and `fit` per view on one
// thread, with the fit's keypoint error, beside OpenCV's matchTemplate (TM_CCOEFF_NORMED) over the same
// ±6 px search followed by findTransformECC (translation) per view, templates cut from the next view.
//
// Two errors per side, measured the same way: "error" is the distance from the true keypoint; "group" is
// the distance from the projection of the one plane point that the track's keypoints agree on (the mean
// of their offsets on the true patch plane), that is, how well the views agree with each other. The fit
// registers the views to one another and holds no view fixed, so the group as a whole may sit off the
// truth by what the seeds leave it (whole grid cells, about 1 px here); the anchor runs twice: with each
// template cut at its view's true keypoint (the truth handed to it, its best case and the time compared),
// and cut at that view's seed, which is all the fit is given. A closing table times the fit again at a
// few cheaper settings of its options, beside the anchor at the seeds.
//
//   bench_fit_bench [tracks per side] [repeats]
//   bench_fit_bench --write-scene DIR [tracks per side] [repeats]
//   bench_fit_bench --dump FILE [tracks per side] [repeats]
//
// With --write-scene the scene is also written to DIR (a workspace holding scene.zuvo, one embedded point
// per track with its seeds as keypoints, and view<i>.npy, each photograph H x W x C uint8), and the tracks
// timed are the ones a put on the bench of those points gives, so that a caller reading DIR times the
// same work (bench/python_bench_steps.py): their pyramids are built as a caller builds them, every level.
// With --dump every track's evaluate and fit (on one thread and on all) is also written to FILE, each
// number in hexadecimal, so that two builds can be compared bit for bit.

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef ORVANE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#include "orvane_core/bench/fit.hpp"
#include "orvane_core/bench/steps.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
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
  orvane_core::patch::cloud::OrientedPatch frame;  // the true patch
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

// Per view, the distance of its keypoint from the projection of the plane point that all the track's
// keypoints agree on: the mean of their offsets on the true patch plane. Views without a keypoint count
// for nothing.
std::vector<double> group_errors(const orvane_core::patch::cloud::OrientedPatch& frame,
                                 std::span<const b::ProjectedImage> views,
                                 const std::vector<std::optional<ks::Pixel>>& keypoints) {
  using namespace orvane_core_base::geometry::vec_ops;
  orvane_core_base::geometry::Vec3 mean{0.0, 0.0, 0.0};
  std::size_t n = 0;
  for (std::size_t v = 0; v < keypoints.size(); ++v) {
    if (!keypoints[v]) continue;
    const auto o = frame.keypoint_plane_offset(views[v].camera, views[v].cam_from_world, *keypoints[v]);
    if (!o) continue;
    mean = mean + *o;
    ++n;
  }
  std::vector<double> out;
  if (n == 0) return out;
  const orvane_core_base::geometry::Vec3 point = frame.center + (1.0 / static_cast<double>(n)) * mean;
  for (std::size_t v = 0; v < keypoints.size(); ++v) {
    if (!keypoints[v]) continue;
    const auto at = views[v].camera.project_homogeneous(views[v].cam_from_world, point, 1.0);
    if (at) out.push_back(ks::test_support::pixel_distance(*keypoints[v], {(*at)[0], (*at)[1]}));
  }
  return out;
}

// One photograph as a NumPy .npy file (format 1.0, uint8, H x W x C).
bool write_npy(const std::filesystem::path& path, const orvane_core::camera::image::ImageU8& image) {
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(image.height()) +
                       ", " + std::to_string(image.width()) + ", " + std::to_string(image.channels()) + "), }";
  // The magic, version and length take 10 bytes; the header ends in a newline at a multiple of 64.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header.push_back('\n');
  std::ofstream out(path, std::ios::binary);
  const auto length = static_cast<std::uint16_t>(header.size());
  const char lead[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
  out.write(lead, 8);
  const char len[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  out.write(len, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(image.bytes().data()), static_cast<std::streamsize>(image.bytes().size()));
  return static_cast<bool>(out);
}

// The scene's cameras with one embedded point per case: its frame and position, its seeds as keypoints.
orvane_core::reconstruction::ZuvoReconstruction cases_reconstruction(const ts::PlaneScene& scene,
                                                                     const std::vector<Case>& cases) {
  using namespace orvane_core::reconstruction;
  ZuvoReconstruction r = ks::test_support::scene_reconstruction(scene, 0);
  PointSet& ps = r.point_set;
  std::vector<float> keypoints, u, v;
  for (std::size_t p = 0; p < cases.size(); ++p) {
    const b::TrackStage& stage = *cases[p].track.track_stage();
    const auto& f = *stage.frame;
    Point3D point;
    point.position_xyzw = {f.center[0], f.center[1], f.center[2], 1.0};
    ps.points.push_back(point);
    for (int k = 0; k < 3; ++k) u.push_back(static_cast<float>(f.half_extent[0] * f.u_axis[k]));
    for (int k = 0; k < 3; ++k) v.push_back(static_cast<float>(f.half_extent[1] * f.v_axis[k]));
    for (const b::Observation& ob : cases[p].track.observations) {
      ps.observations.push_back({ob.image, static_cast<std::uint32_t>(p)});
      keypoints.push_back((*ob.track->keypoint)[0]);
      keypoints.push_back((*ob.track->keypoint)[1]);
    }
    ps.observation_counts.push_back(static_cast<std::uint32_t>(cases[p].track.observations.size()));
  }
  const std::size_t m = ps.observations.size();
  ps.observation_source = EmbeddedPatches{std::vector<orvane_zuvo_format::DigestBytes>(scene.size()),
                                          NdArray<float>({m, 2}, keypoints)};
  ps.patch_u_halfvec_xyz = NdArray<float>({cases.size(), 3}, u);
  ps.patch_v_halfvec_xyz = NdArray<float>({cases.size(), 3}, v);
  r.rebuild_derived_fields();
  return r;
}

bool write_scene(const std::filesystem::path& dir, const ts::PlaneScene& scene,
                 orvane_core::reconstruction::ZuvoReconstruction r) {
  namespace rc = orvane_core::reconstruction;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / ".vyo-workspace.json") << "{}";
  const auto target = dir / "scene.zuvo";
  rc::stamp_save(r, target, rc::SaveStamp{"bench scene", "bench_fit_bench", "1", std::nullopt});
  if (const auto saved = rc::save(r, target); !saved) {
    std::fprintf(stderr, "could not write %s: %s\n", target.c_str(), saved.error().message().c_str());
    return false;
  }
  for (std::size_t v = 0; v < scene.size(); ++v)
    if (!write_npy(dir / ("view" + std::to_string(v) + ".npy"), scene.pyramids()[v][0])) return false;
  return true;
}


// Every field of the bench's outputs, each double in hexadecimal: two builds agree bit for bit when
// their files do.
struct Dump {
  std::FILE* out;
  void num(double v) { std::fprintf(out, " %a", v); }
  void word(const char* w) { std::fprintf(out, " %s", w); }
  template <class T>
  void opt(const std::optional<T>& v) {
    if (!v) return word("-");
    put(*v);
  }
  void put(double v) { num(v); }
  void put(float v) { num(v); }
  void put(bool v) { word(v ? "T" : "F"); }
  void put(std::size_t v) { std::fprintf(out, " %zu", v); }
  void put(std::uint8_t v) { std::fprintf(out, " %u", static_cast<unsigned>(v)); }
  template <class T, std::size_t N>
  void put(const std::array<T, N>& a) {
    word("[");
    for (const T& x : a) put(x);
    word("]");
  }
  void put(const std::vector<double>& a) {
    word("[");
    for (double x : a) num(x);
    word("]");
  }
  void put(const orvane_core::patch::self_similarity::SelfSimilarityEllipse& e) {
    put(e.axes);
    put(e.axes_is_at_least);
    num(e.major_angle);
    put(e.matrix);
  }
  void put(const orvane_core::patch::self_similarity::PatchEllipse& e) {
    put(static_cast<std::size_t>(e.kind));
    put(e.ellipse);
  }
  void put(const orvane_core::patch::self_similarity::SelfSimilarityEllipseUnits& e) {
    put(e.grid_px);
    opt(e.image_px);
    opt(e.patch);
  }
  void put(const orvane_core::patch::cloud::OrientedPatch& p) {
    put(p.center);
    put(p.u_axis);
    put(p.v_axis);
    put(p.half_extent);
    num(p.w);
  }
  void put(const b::SelfSimilarityReading& s) {
    opt(s.radius);
    opt(s.radius_middle);
    opt(s.radius_grid);
    opt(s.tolerance);
    opt(s.ellipse);
    opt(s.ellipse_middle);
    opt(s.ellipse_grid);
    opt(s.surface);
  }
  void put(const b::TrackMeasurement& m) {
    opt(m.keypoint);
    opt(m.zncc);
    opt(m.zncc_middle);
    opt(m.seed_shift_px);
    opt(m.projection_offset_px);
    opt(m.reprojection_error);
    opt(m.ray_angle_deg);
    opt(m.walked_px);
    opt(m.walked_zncc);
    opt(m.walked_zncc_middle);
    opt(m.zncc_grid);
    opt(m.walked_zncc_grid);
    put(m.self_similarity);
    opt(m.walked_to);
    if (m.reason) word(b::unmeasured_message(*m.reason).c_str());
  }
  void track(const b::EditableTrack& t) {
    for (const b::Observation& o : t.observations) {
      std::fprintf(out, "\n  obs %u %s%s", o.image, std::string(b::verdict_word(o.verdict)).c_str(),
                   o.pinned ? " pinned" : "");
      if (o.track) put(*o.track);
    }
    if (const b::TrackStage* s = t.track_stage()) {
      std::fprintf(out, "\n  stage");
      opt(s->position);
      put(s->at_infinity);
      opt(s->frame);
      put(s->color);
      opt(s->condition_number);
      if (s->bitmap) {
        std::fprintf(out, "\n  bitmap");
        for (std::size_t d : s->bitmap->shape) put(d);
        for (std::uint8_t x : s->bitmap->values) std::fprintf(out, "%02x", x);
      }
    }
    std::fprintf(out, "\n");
  }
};

// Writes every case's evaluate and fit outputs to `path`; false when the file cannot be written.
bool dump_outputs(const char* path, const std::vector<Case>& cases,
                  const orvane_core::reconstruction::EditedReconstruction& edited,
                  std::span<const b::ProjectedImage> views, const b::FitOptions& options) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  Dump d{f};
  for (const bool one_thread : {true, false}) {
    std::optional<tbb::global_control> one;
    if (one_thread) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
    for (std::size_t p = 0; p < cases.size(); ++p) {
      const auto read = b::evaluate(cases[p].track, edited, views, options.evaluation,
                                    orvane_progress::Progress::none());
      std::fprintf(f, "case %zu evaluate %s\n", p, read ? read->second.to_string().c_str() : "refused");
      if (read) d.track(read->first);
      const auto out = b::fit(cases[p].track, edited, views, options, orvane_progress::Progress::none());
      std::fprintf(f, "case %zu fit %s\n", p,
                   out ? out->second.to_string().c_str() : out.error().message().c_str());
      if (!out) continue;
      d.opt(out->second.placement);
      d.opt(out->second.condition_number);
      d.put(out->second.placed);
      d.put(out->second.kept_at_seed);
      d.track(out->first);
    }
  }
  return std::fclose(f) == 0;
}

// One timed pass of `fit` over every case on one thread, its errors and losses; `best` keeps the fastest
// pass so far. A view is lost when its fit is refused or it comes out without a keypoint or not in.
struct FitRun {
  double best = 1e300;
  std::vector<double> err, spread, group;
  std::size_t refused = 0, lost = 0;
};

void time_fits(const std::vector<Case>& cases, const orvane_core::reconstruction::EditedReconstruction& edited,
               std::span<const b::ProjectedImage> views, const b::FitOptions& options, FitRun& run) {
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<double> err, spread, group;
  std::size_t refused = 0, lost = 0;
  const auto t = Clock::now();
  for (const Case& c : cases) {
    const auto out = b::fit(c.track, edited, views, options, orvane_progress::Progress::none());
    if (!out) {
      ++refused;
      lost += views.size();
      continue;
    }
    const auto& placed = *out->first.track_stage()->position;
    std::vector<std::optional<ks::Pixel>> found(views.size());
    for (const b::Observation& ob : out->first.observations)
      if (ob.track && ob.track->keypoint) {
        const ks::Pixel kp{(*ob.track->keypoint)[0], (*ob.track->keypoint)[1]};
        found[ob.image] = kp;
        if (ob.verdict != b::Verdict::In) ++lost;
        err.push_back(ks::test_support::pixel_distance(kp, c.truth[ob.image]));
        const auto at = views[ob.image].camera.project_homogeneous(views[ob.image].cam_from_world, placed, 1.0);
        if (at) spread.push_back(ks::test_support::pixel_distance(kp, {(*at)[0], (*at)[1]}));
      }
    lost += static_cast<std::size_t>(std::count(found.begin(), found.end(), std::nullopt));
    const auto g = group_errors(c.frame, views, found);
    group.insert(group.end(), g.begin(), g.end());
  }
  run.best = std::min(run.best, seconds_since(t));
  run.err = std::move(err);
  run.spread = std::move(spread);
  run.group = std::move(group);
  run.refused = refused;
  run.lost = lost;
}

// The fit at cheaper settings of its own options, for a comparison at matched error; each row changes
// the defaults where the fit spends its time: the localiser's congealing rounds (max_iters) and search
// half-width (the seeds are 0.8 px off, the default searches 6 cells), the refiner's Gauss-Newton steps
// and reweightings, and the closing reading's search grid (its multiplier m; it scores the keypoints and
// moves none). With the localiser's own m at 0.5 its cells are 2 px, and the views settle on the cell of
// the frame centre's projection, which in this scene is the truth: that row's error from the truth
// flatters it, its group error does not.
struct Setting {
  const char* name;
  void (*apply)(b::FitOptions&);
};

void one_round_search_2(b::FitOptions& o) {
  o.localization.max_iters = 1;
  o.localization.search = 2.0;
}

const Setting kSettings[] = {
    {"defaults", [](b::FitOptions&) {}},
    {"loc max_iters 1", [](b::FitOptions& o) { o.localization.max_iters = 1; }},
    {"loc search 2", [](b::FitOptions& o) { o.localization.search = 2.0; }},
    {"ref max_gn_steps 3, robust_iters 1",
     [](b::FitOptions& o) {
       o.refinement.max_gn_steps = 3;
       o.refinement.robust_iters = 1;
     }},
    {"eval.loc m 0.5", [](b::FitOptions& o) { o.evaluation.localize.search_resolution_multiplier = 0.5f; }},
    {"loc max_iters 1, search 2", one_round_search_2},
    {"loc max_iters 1, search 2; eval.loc m 0.5",
     [](b::FitOptions& o) {
       one_round_search_2(o);
       o.evaluation.localize.search_resolution_multiplier = 0.5f;
     }},
    {"loc max_iters 1, search 2, m 0.5; eval.loc m 0.5",
     [](b::FitOptions& o) {
       one_round_search_2(o);
       o.localization.search_resolution_multiplier = 0.5f;
       o.evaluation.localize.search_resolution_multiplier = 0.5f;
     }},
};
}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> scene_dir;
  const char* dump_path = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--write-scene") == 0) {
    scene_dir = argv[2];
    argc -= 2;
    argv += 2;
  } else if (argc > 2 && std::strcmp(argv[1], "--dump") == 0) {
    dump_path = argv[2];
    argc -= 2;
    argv += 2;
  }
  const int side = argc > 1 ? std::atoi(argv[1]) : 6;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  ts::PlaneSceneOptions o = ks::test_support::subpixel_scene_options();
  o.cameras = 6;
  o.width = 480;
  o.height = 360;
  o.focal = 360.0;
  o.distance = 12.0;
  const ts::PlaneScene scene(o);
  auto views = scene.views();
  // With --write-scene, the pyramids a caller builds from the written photographs (every level).
  std::vector<orvane_core::camera::image::ImageU8Pyramid> full_pyramids;
  if (scene_dir) {
    for (std::size_t v = 0; v < scene.size(); ++v) {
      const auto& image = scene.pyramids()[v][0];
      full_pyramids.push_back(orvane_core::camera::image::ImageU8Pyramid::from_image(
          image, orvane_core::camera::image::ImageU8Pyramid::full_levels(image.width(), image.height())));
    }
    std::vector<b::ProjectedImage> full;
    for (std::size_t v = 0; v < scene.size(); ++v)
      full.push_back({scene.cameras()[v], scene.poses()[v], full_pyramids[v]});
    views = std::move(full);
  }
  orvane_core::reconstruction::EditedReconstruction edited(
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
      c.frame = *stage.frame;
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
  if (scene_dir) {
    auto written = cases_reconstruction(scene, cases);
    if (!write_scene(*scene_dir, scene, written)) return 1;
    edited = orvane_core::reconstruction::EditedReconstruction(
        std::make_shared<const orvane_core::reconstruction::ZuvoReconstruction>(std::move(written)));
    for (std::size_t p = 0; p < cases.size(); ++p) {
      const auto put = b::create_track(b::Bench{}, edited, static_cast<std::uint32_t>(p), 0, std::nullopt);
      if (!put) return 1;
      cases[p].track = *put->first.entries().back().track;
    }
    std::printf("scene written to %s; timing the tracks put on from it\n", scene_dir->c_str());
  }
  const double n_views = static_cast<double>(cases.size() * views.size());

  b::FitOptions options;
  options.sigma_px = 0.5;
  if (dump_path && !dump_outputs(dump_path, cases, edited, views, options)) {
    std::fprintf(stderr, "could not write %s\n", dump_path);
    return 1;
  }
  double eval_best = 1e300;
  {
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    for (int r = 0; r < repeats; ++r) {
      const auto t = Clock::now();
      for (const Case& c : cases) (void)b::evaluate(c.track, edited, views, options.evaluation,
                                                    orvane_progress::Progress::none());
      eval_best = std::min(eval_best, seconds_since(t));
    }
  }
  FitRun run_default;
  time_fits(cases, edited, views, options, run_default);
  for (int r = 1; r < repeats; ++r) time_fits(cases, edited, views, options, run_default);
  const double fit_best = run_default.best;
  const std::vector<double>& fit_err = run_default.err;
  const std::vector<double>& fit_spread = run_default.spread;
  const std::vector<double>& fit_group = run_default.group;
  const std::size_t refused = run_default.refused;
  const Errors ours = summarise(fit_err);
  const Errors consistency = summarise(fit_spread);
  const Errors ours_group = summarise(fit_group);
  std::printf("tracks: %zu of %zu views (seeds 0.8 px off, R 24), refused %zu\n", cases.size(), views.size(),
              refused);
  std::printf("ours   evaluate                          %8.4f ms/view\n", 1e3 * eval_best / n_views);
  std::printf("ours   fit                               %8.4f ms/view  error mean %.4f  p90 %.4f  max %.4f px\n",
              1e3 * fit_best / n_views, ours.mean, ours.p90, ours.worst);
  std::printf(
      "ours   fit                                                group mean %.4f  p90 %.4f  max %.4f px\n",
      ours_group.mean, ours_group.p90, ours_group.worst);
  // The keypoints' distance from the projection of the point the fit placed.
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
  struct AnchorRun {
    double best = 1e300;
    std::vector<double> err, group;
    std::size_t failed = 0;
  };
  // `times` timed anchor passes into `run`, which keeps the fastest; with `at_truth` each template is cut at
  // its view's true keypoint, else at its seed.
  auto run_anchor = [&](bool at_truth, int times, AnchorRun& run) {
    for (int r = 0; r < times; ++r) {
      std::vector<double> err, group;
      std::size_t failed = 0;
      const auto t = Clock::now();
      for (const Case& c : cases) {
        std::vector<std::optional<ks::Pixel>> found(views.size());
        for (std::uint32_t v = 0; v < views.size(); ++v) {
          // The template: the next view around its true keypoint or its seed; the search: ±6 px about
          // the seed.
          const std::uint32_t ref_view = (v + 1) % static_cast<std::uint32_t>(views.size());
          const auto& ref_seed = *c.track.observations[ref_view].track->keypoint;
          const ks::Pixel ref = at_truth ? c.truth[ref_view] : ks::Pixel{ref_seed[0], ref_seed[1]};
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
          cv::Mat warp =
              (cv::Mat_<float>(2, 3) << 1, 0, static_cast<float>(peak.x), 0, 1, static_cast<float>(peak.y));
          try {
            cv::findTransformECC(templ, input, warp, cv::MOTION_TRANSLATION,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-4),
                                 cv::noArray(), 1);
            const ks::Pixel got{warp.at<float>(0, 2) + h + dx + 0.5 + sx,
                                warp.at<float>(1, 2) + h + dy + 0.5 + sy};
            err.push_back(ks::test_support::pixel_distance(got, c.truth[v]));
            found[v] = got;
          } catch (const cv::Exception&) {
            ++failed;
          }
        }
        const auto g = group_errors(c.frame, views, found);
        group.insert(group.end(), g.begin(), g.end());
      }
      run.best = std::min(run.best, seconds_since(t));
      run.err = err;
      run.group = group;
      run.failed = failed;
    }
  };
  AnchorRun truth_run, seed_run;
  run_anchor(true, repeats, truth_run);
  run_anchor(false, repeats, seed_run);
  const double cv_best = truth_run.best;
  for (const auto& [run, name] : {std::pair{&truth_run, "templates at the true keypoints"},
                                  std::pair{&seed_run, "templates at the seeds"}}) {
    const Errors e = summarise(run->err), g = summarise(run->group);
    std::printf("opencv matchTemplate + findTransformECC, %s:\n", name);
    std::printf(
        "       per view                          %8.4f ms/view  error mean %.4f  p90 %.4f  max %.4f px  "
        "failed %zu\n",
        1e3 * run->best / n_views, e.mean, e.p90, e.worst, run->failed);
    std::printf(
        "                                                          group mean %.4f  p90 %.4f  max %.4f px\n",
        g.mean, g.p90, g.worst);
  }
  std::printf(
      "time ratio ours / opencv (templates at the true keypoints) per view: evaluate %.2f, fit %.2f\n",
      eval_best / cv_best, fit_best / cv_best);
  const Errors anchor_seed = summarise(seed_run.err);
  // The table's anchor is timed in its turns too.
  AnchorRun seed_turns;
  const auto anchor_turn = [&] { run_anchor(false, 1, seed_turns); };
#else
  std::printf("opencv: not found at configure time; bench/install_opencv_anchor installs it\n");
  const auto anchor_turn = [] {};
  const Errors anchor_seed{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::quiet_NaN()};
#endif
  // The settings and the anchor at the seeds are timed in turns, so that a slow spell of the machine falls on
  // all of them.
  std::vector<FitRun> runs(std::size(kSettings));
  for (int r = 0; r < repeats; ++r)
    for (std::size_t k = 0; k < std::size(kSettings); ++k) {
      b::FitOptions cheaper = options;
      kSettings[k].apply(cheaper);
      time_fits(cases, edited, views, cheaper, runs[k]);
      anchor_turn();
    }
#ifdef ORVANE_BENCH_OPENCV
  const double anchor_seed_ms = 1e3 * seed_turns.best / n_views;
#else
  const double anchor_seed_ms = std::numeric_limits<double>::quiet_NaN();
#endif
  std::printf(
      "ours   fit at cheaper settings (loc: localization, ref: refinement, eval.loc: evaluation.localize,\n"
      "       m: search_resolution_multiplier; ratio: time over the anchor's at the seeds, timed in the same\n"
      "       turns, %.4f ms/view; ok: mean and p90 error at or below that anchor's)\n",
      anchor_seed_ms);
  std::printf("       %-50s ms/view  error mean    p90    max  group mean    p90  failed  ratio\n", "");
  const auto row = [&](const char* name, const FitRun& run) {
    const Errors e = summarise(run.err), g = summarise(run.group);
    const double ms = 1e3 * run.best / n_views;
    std::printf("       %-50s %7.4f      %7.4f %6.4f %6.4f     %7.4f %6.4f  %6zu  %5.2f%s\n", name, ms, e.mean, e.p90,
                e.worst, g.mean, g.p90, run.lost, ms / anchor_seed_ms,
                e.mean <= anchor_seed.mean && e.p90 <= anchor_seed.p90 ? "  ok" : "");
  };
  for (std::size_t k = 0; k < std::size(kSettings); ++k) row(kSettings[k].name, runs[k]);
  return 0;
}
