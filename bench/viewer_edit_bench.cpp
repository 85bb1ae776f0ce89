// The viewer's image deletion, folding save, ten-version jump, camera move, camera-model switch, image
// resection and transform bake on a node of 10^6 points and 10^3 images, beside the core calls they are
// made of on the same data. The viewer's
// bookkeeping (versions, selection, bench, rows) should add little to those calls.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_core/analysis/test_scene.hpp"
#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "orvane_core/edit/move_camera/move_camera.hpp"
#include "orvane_core/edit/switch_camera_model/switch_camera_model.hpp"
#include "orvane_core/geometry/resect_images/resect_images.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core/reconstruction/similarity_transform.hpp"
#include "orvane_matches_format/matches_reader.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;
using vyo_explorer::state::AppState;
using vyo_explorer::state::ReconId;
using vyo_explorer::state::SceneNode;

// Pairs benchmarks that drive an AppState with benchmarks that make the core calls directly, so
// the gap between two timings is the cost of the state layer. Both sides start from a Node, whose
// deleted point gives the edited value an overlay that has to be folded in. The big
// reconstructions are function-local statics, built on first use and shared. Apart from the
// version jump, which has no core partner, the viewer loops time one edit and undo it with the
// timer paused, so the next iteration meets the same version. The core loops leave their input as
// it was and need no undo.
constexpr std::size_t kPoints = 1'000'000;
constexpr std::uint32_t kImages = 1'000;

// Each point seen by two neighbouring images of a ring of cameras.
const rc::ZuvoReconstruction& synthetic() {
  // Built by the first caller, in a Node constructor ahead of the timed loop, so the cost of
  // making a million points stays out of the measurements.
  static const rc::ZuvoReconstruction r = [] {
    rc::ZuvoReconstruction r = rc::demo(8);
    auto& it = r.image_table;
    // Held by value because clear() on the next line destroys the image it is taken from.
    const rc::ZuvoImage model = it.images.front();
    it.images.clear();
    for (std::uint32_t i = 0; i < kImages; ++i) {
      rc::ZuvoImage im = model;
      im.name = "image_" + std::to_string(i) + ".jpg";
      // A turn of a about the y axis, written as a half-angle quaternion: image 250 has a = π/2
      // and gets about (0.707, 0, 0.707, 0). Everything else in the pose comes from the model
      // image.
      const double a = 2.0 * M_PI * i / kImages;
      im.quaternion_wxyz = {std::cos(a / 2), 0.0, std::sin(a / 2), 0.0};
      it.images.push_back(im);
    }
    it.depth_statistics.images.assign(kImages, it.depth_statistics.images.front());
    it.observed_depth_histogram_counts.assign(kImages, it.observed_depth_histogram_counts.front());
    auto& ps = r.point_set;
    const rc::Point3D model_point = ps.points.front();
    ps.points.assign(kPoints, model_point);
    ps.observations.clear();
    ps.observation_counts.assign(kPoints, 2);
    // A copy of the variant's alternative, refilled beside the observations and moved back at the
    // end. std::get throws if the demo's observations come from another kind of source.
    rc::SiftFiles sift = std::get<rc::SiftFiles>(ps.observation_source);
    sift.feature_indexes.clear();
    for (std::size_t k = 0; k < kPoints; ++k) {
      const double t = static_cast<double>(k) / kPoints;
      // A helix of radius 1 around z: t runs from 0 to just under 1 while the angle runs to 40
      // radians, so the points are spread out and the same on every run.
      ps.points[k].position_xyzw = {std::cos(40.0 * t), std::sin(40.0 * t), t, 1.0};
      const auto a = static_cast<std::uint32_t>(k % kImages), b = static_cast<std::uint32_t>((k + 1) % kImages);
      // min and max keep a point's two observations in ascending image order where the ring
      // closes: k = 999 gives a = 999 and b = 0, stored as 0 then 999.
      ps.observations.push_back({std::min(a, b), static_cast<std::uint32_t>(k)});
      ps.observations.push_back({std::max(a, b), static_cast<std::uint32_t>(k)});
      // One index for each observation, pushed in the same order, so the two lists stay parallel
      // at two entries per point.
      sift.feature_indexes.push_back(static_cast<std::uint32_t>(k));
      sift.feature_indexes.push_back(static_cast<std::uint32_t>(k));
    }
    sift.feature_tool_hashes.assign(kImages, rc::DigestBytes{});
    sift.sift_content_hashes.assign(kImages, rc::DigestBytes{});
    ps.observation_source = std::move(sift);
    // The column is optional; when present it has to be resized with the points to keep one value
    // for each.
    if (ps.normal_confidence) ps.normal_confidence->assign(kPoints, 0);
    r.metadata.image_count = kImages;
    r.metadata.point_count = kPoints;
    r.metadata.observation_count = 2 * kPoints;
    // Comes after the tables and counts are final, since fields derived from the small demo would
    // not describe the new data.
    r.rebuild_derived_fields();
    return r;
  }();
  return r;
}

// The synthetic reconstruction with its keypoints filled in, for the edits that measure pixels.
const rc::ZuvoReconstruction& with_keypoints() {
  static const rc::ZuvoReconstruction r = [] {
    // A copy, so the reconstruction shared by the other benchmarks keeps its keypoints as they
    // were.
    rc::ZuvoReconstruction r = synthetic();
    auto& sift = std::get<rc::SiftFiles>(r.point_set.observation_source);
    // Two observations per point and two coordinates per observation make 4,000,000 floats,
    // matching the {2,000,000, 2} shape given below.
    std::vector<float> xy(4 * kPoints);
    // The values cycle through 100 to 899: the first keypoint is (100, 101), and k = 800 starts
    // again at 100.
    for (std::size_t k = 0; k < xy.size(); ++k) xy[k] = static_cast<float>(100 + k % 800);
    sift.keypoints_xy = orvane_zuvo_format::NdArray<float>({2 * kPoints, 2}, std::move(xy));
    return r;
  }();
  return r;
}

// A model holding the synthetic node with one point deleted in its overlay.
struct Node {
  AppState app;
  ReconId id;
  // Callers pass another reconstruction when the edit needs pixel measurements. Deleting point 17
  // is what gives the current version its overlay, so the edits that follow have something to
  // fold.
  explicit Node(const rc::ZuvoReconstruction& r = synthetic()) {
    id = app.append_node(SceneNode::from_path("/tmp/synthetic.zuvo", r));
    app.action_log.quiet = 1;
    (void)app.delete_point(id, 17);
  }
};

// The same name gives the same path on each call, so a benchmark overwrites its own file from one
// iteration to the next and removes it after the loop.
fs::path bench_file(const char* name) { return fs::temp_directory_path() / name; }

void ViewerDeleteImage(benchmark::State& state) {
  Node n;
  for (auto _ : state) {
    if (auto refusal = n.app.delete_image(n.id, 500)) state.SkipWithError(refusal->c_str());
    // The undo is untimed, and it returns to the version that still has image 500 and the overlay,
    // so each iteration folds and deletes the same data.
    state.PauseTiming();
    (void)n.app.undo(n.id);
    state.ResumeTiming();
  }
}

void CoreDeleteImage(benchmark::State& state) {
  Node n;
  // A reference into the node, valid through the loop because nothing below changes the app.
  const auto& edited = n.app.node(n.id)->edited();
  std::vector<std::uint32_t> kept;
  std::vector<std::optional<std::uint32_t>> image_map(kImages);
  for (std::uint32_t i = 0; i < kImages; ++i)
    if (i != 500) {
      kept.push_back(i);
      // Rows after the deleted image move down by one: 499 stays 499 and 501 becomes 500. Entry
      // 500 keeps its nullopt, as that image has no row in the result.
      image_map[i] = i < 500 ? i : i - 1;
    }
  for (auto _ : state) {
    auto [plain, rows] = rc::materialize(edited);
    auto subset = plain.subset_by_image_indices(kept, true);
    auto scanned = rc::RowMap::by_scan(plain, *subset, image_map);
    // Keeps the compiler from discarding a result that nothing else reads.
    benchmark::DoNotOptimize(scanned);
  }
}

// Without the undo, iterations after the first would save a version that is already folded, and
// the cost of folding would drop out of the timing.
void ViewerFoldingSave(benchmark::State& state) {
  Node n;
  const auto file = bench_file("viewer_edit_bench_viewer.zuvo");
  for (auto _ : state) {
    if (auto refusal = n.app.write_node(n.id, file, false, std::nullopt)) state.SkipWithError(refusal->c_str());
    state.PauseTiming();
    (void)n.app.undo(n.id);  // back onto the version whose overlay holds the deletion
    state.ResumeTiming();
  }
  fs::remove(file);
}

void CoreFoldingSave(benchmark::State& state) {
  Node n;
  const auto& edited = n.app.node(n.id)->edited();
  const auto file = bench_file("viewer_edit_bench_core.zuvo");
  for (auto _ : state) {
    // Folding gives a plain reconstruction and leaves the edited value alone, so the overlay is
    // there to be folded again next time.
    auto [plain, rows] = rc::materialize(edited);
    auto written = rc::save(plain, file);
    benchmark::DoNotOptimize(written);
  }
  fs::remove(file);
}

void ViewerTenVersionJump(benchmark::State& state) {
  Node n;
  for (std::uint32_t p = 0; p < 10; ++p) (void)n.app.delete_point(n.id, 100 + p);
  const auto& h = n.app.node(n.id)->history;
  // With the cursor on the last of the ten deletions, ten steps back is the version where only
  // point 17 is gone. The serials are copied before the loop because each jump moves the cursor.
  const auto far = h.versions[h.cursor - 10].serial, near = h.versions[h.cursor].serial;
  // Point 5000 is none of the deleted ones, so a selection is in place while the versions change.
  n.app.select_point(n.id, 5000);
  bool back = true;
  for (auto _ : state) {
    if (auto refusal = n.app.jump_to_version(n.id, back ? far : near)) state.SkipWithError(refusal->c_str());
    // Odd jumps go back and even ones forward, so no undo is needed and the mean covers both
    // directions equally over an even iteration count.
    back = !back;
  }
}

// A pose half a unit from image 500's.
orvane_core_base::geometry::Se3Transform moved_pose(const rc::ZuvoReconstruction& r) {
  auto pose = orvane_core::edit::move_camera::pose_of(r, 500);
  pose.translation[0] += 0.5;
  return pose;
}

void ViewerMoveCamera(benchmark::State& state) {
  Node n;
  // Computed once from the unmoved camera. As the undo puts the camera back, the same pose is a
  // real half-unit move in each iteration.
  const auto pose = moved_pose(n.app.node(n.id)->recon());
  for (auto _ : state) {
    if (auto refusal = n.app.move_camera(n.id, 500, pose)) state.SkipWithError(refusal->c_str());
    state.PauseTiming();
    (void)n.app.undo(n.id);
    state.ResumeTiming();
  }
}

void CoreMoveCamera(benchmark::State& state) {
  Node n;
  const auto& edited = n.app.node(n.id)->edited();
  // The base is enough to read the pose from, since the overlay only deletes a point.
  const auto moved = moved_pose(edited.base());
  const orvane_core_base::geometry::RigidTransform pose{moved.rotation, moved.translation};
  for (auto _ : state) {
    auto [plain, rows] = rc::materialize(edited);
    auto moved = orvane_core::edit::move_camera::move_camera(plain, 500, pose);
    // No image map is passed: moving a camera leaves each image on its row, unlike the deletion
    // above.
    auto scanned = rc::RowMap::by_scan(plain, moved->first, std::nullopt);
    benchmark::DoNotOptimize(scanned);
  }
}

// The model name here and the one in CoreSwitchCameraModel have to agree, or the two timings
// describe different switches.
vyo_explorer::state::edits::switch_camera_model::SwitchCameraModelRequest to_fisheye() {
  vyo_explorer::state::edits::switch_camera_model::SwitchCameraModelRequest request;
  request.camera = 0;
  request.camera_model = "EQUIDISTANT_FISHEYE";
  return request;
}

void ViewerSwitchCameraModel(benchmark::State& state) {
  Node n(with_keypoints());
  const auto request = to_fisheye();
  for (auto _ : state) {
    if (auto done = n.app.switch_camera_model(n.id, request); !done) {
      state.SkipWithError(done.error().c_str());
      // Leaves before the undo, as a refused switch has made no version to take back.
      break;
    }
    state.PauseTiming();
    (void)n.app.undo(n.id);
    state.ResumeTiming();
  }
}

void CoreSwitchCameraModel(benchmark::State& state) {
  Node n(with_keypoints());
  const auto& edited = n.app.node(n.id)->edited();
  const orvane_core::edit::switch_camera_model::SwitchCameraModelOptions options{
      *orvane_core::camera::refit_intrinsics::RefitTarget::from_name("EQUIDISTANT_FISHEYE", std::nullopt), std::nullopt,
      std::nullopt};
  for (auto _ : state) {
    auto [plain, rows] = rc::materialize(edited);
    auto switched = orvane_core::edit::switch_camera_model::switch_camera_model(plain, {0}, options);
    if (!switched) {
      state.SkipWithError(switched.error().message().c_str());
      break;
    }
    auto scanned = rc::RowMap::by_scan(plain, switched->first, std::nullopt);
    benchmark::DoNotOptimize(scanned);
  }
}

// A line of images 0.05 apart looking down −Z, each point seen by three neighbouring images at its
// projection, so that holding one image out leaves every point it sees two others.
const rc::ZuvoReconstruction& line_of_images() {
  static const rc::ZuvoReconstruction r = [] {
    std::vector<std::array<double, 3>> centres;
    for (std::uint32_t i = 0; i < kImages; ++i) centres.push_back({0.05 * i, 0.0, 0.0});
    std::vector<orvane_core::analysis::test_scene::ScenePoint> points;
    points.reserve(kPoints);
    for (std::size_t k = 0; k < kPoints; ++k) {
      // Stops at kImages − 3 so that a + 2 is still a valid image: k = 997 gives images 997, 998
      // and 999, and k = 998 starts again at 0.
      const auto a = static_cast<std::uint32_t>(k % (kImages - 2));
      // Sines of large multiples of k serve as a repeatable scatter with no generator state: u and
      // v lie in [−1, 1] and w in [0, 1].
      const double u = std::sin(12.9898 * static_cast<double>(k)), v = std::sin(78.233 * static_cast<double>(k));
      const double w = 0.5 + 0.5 * std::sin(37.719 * static_cast<double>(k));
      // Centred on the middle one of its three images, up to 0.3 away in x and y, at a depth
      // between 3 and 6.
      points.push_back({{0.05 * (a + 1) + 0.3 * u, 0.3 * v, -3.0 - 3.0 * w, 1.0}, {a, a + 1, a + 2}});
    }
    return orvane_core::analysis::test_scene::scene(centres, points, 0.3);
  }();
  return r;
}

// A cluster-patches file over the images of `r`.
fs::path write_cluster_patches(const rc::ZuvoReconstruction& r) {
  auto data = orvane_matches_format::testing::cluster_sample(true);
  const auto table = orvane_matches_format::testing::image_table(kImages);
  // The count and the per-image tables replaced below have to agree, because the sample describes
  // a different set of images.
  data.metadata.image_count = kImages;
  data.image_names = table.image_names;
  data.feature_tool_hashes = table.feature_tool_hashes;
  data.sift_content_hashes = table.sift_content_hashes;
  data.feature_counts = table.feature_counts;
  data.image_dims = table.image_dims;
  // Puts the reconstruction's own names in place of the test table's, so the file refers to the
  // node's images. r needs at least kImages images.
  for (std::size_t i = 0; i < kImages; ++i) data.image_names[i] = r.image_table.images[i].name;
  const auto path = bench_file("viewer_edit_bench.matches");
  if (!orvane_matches_format::write_matches(path, data, 1)) std::abort();
  return path;
}

// The resection options of the viewer's Resect Image.
orvane_core::geometry::resect_images::ResectImagesOptions resect_options() {
  orvane_core::geometry::resect_images::ResectImagesOptions options;
  // These values are written out here rather than read from the viewer; if its settings change,
  // they have to follow for the pair to stay comparable.
  options.min_obs = 8;
  options.accept_gate = 0.30;
  options.seed = 0;
  options.max_cluster_residual_px = 1.5;
  return options;
}

void ViewerResectImage(benchmark::State& state) {
  Node n(line_of_images());
  const auto path = write_cluster_patches(n.app.node(n.id)->recon());
  auto loaded = n.app.load_cluster_patches(n.id, path);
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  // Registered under the node's id before the loop, so loading the file for this node is not part
  // of the timing.
  n.app.cluster_patch_files[n.id] = std::move(*loaded);
  for (auto _ : state) {
    if (auto refusal = n.app.resect_image(n.id, 500)) {
      state.SkipWithError(refusal->c_str());
      break;
    }
    state.PauseTiming();
    (void)n.app.undo(n.id);
    state.ResumeTiming();
  }
  fs::remove(path);
}

void CoreResectImage(benchmark::State& state) {
  Node n(line_of_images());
  const auto& edited = n.app.node(n.id)->edited();
  const auto path = write_cluster_patches(edited.base());
  const auto options = resect_options();
  for (auto _ : state) {
    // Inside the timed loop, so this figure includes reading the file each time.
    auto patches = orvane_matches_format::read_matches(path);
    auto [plain, rows] = rc::materialize(edited);
    auto resected = orvane_core::geometry::resect_images::resect_image_in_place(plain, 500, &*patches, options);
    if (!resected) {
      state.SkipWithError(resected.error().message().c_str());
      break;
    }
    auto scanned = rc::RowMap::by_scan(plain, resected->reconstruction, std::nullopt);
    benchmark::DoNotOptimize(scanned);
  }
  fs::remove(path);
}

orvane_core_base::geometry::Se3Transform quarter_turn() {
  // A quarter turn about z followed by a shift: the point (1, 0, 0) turns to (0, 1, 0) and lands
  // on (3, 5, 0).
  auto t = *orvane_core_base::geometry::Se3Transform::from_axis_angle({0, 0, 1}, M_PI / 2);
  t.translation = {3, 4, 0};
  return t;
}

void ViewerBakeTransform(benchmark::State& state) {
  Node n;
  (void)n.app.set_node_transform(n.id, quarter_turn());
  for (auto _ : state) {
    if (auto refusal = n.app.bake_node_transform(n.id)) state.SkipWithError(refusal->c_str());
    // The transform is set only once, before the loop, which relies on the undo to bring back the
    // version where it is not yet baked.
    state.PauseTiming();
    (void)n.app.undo(n.id);
    state.ResumeTiming();
  }
}

void CoreBakeTransform(benchmark::State& state) {
  Node n;
  const auto& edited = n.app.node(n.id)->edited();
  const auto t = quarter_turn();
  for (auto _ : state) {
    // Times folding plus the transform; no row map is scanned here, unlike in the edits above.
    auto [plain, rows] = rc::materialize(edited);
    auto baked = rc::apply_se3_transform(plain, t);
    benchmark::DoNotOptimize(baked);
  }
}

// A fixed iteration count replaces the library's own choice by elapsed time, which also bounds how
// many edits a node goes through.
BENCHMARK(CoreMoveCamera)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewerMoveCamera)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CoreSwitchCameraModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewerSwitchCameraModel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CoreResectImage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewerResectImage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CoreBakeTransform)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewerBakeTransform)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CoreDeleteImage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ViewerDeleteImage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(CoreFoldingSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ViewerFoldingSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ViewerTenVersionJump)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
