// Writes the seed corpora of the fuzz targets with the project's own writers:
//   fuzz_make_seeds <dir>  ->  <dir>/{sift,camrig,rig,zuvo,matches,kdf,colmap,archive,json}/...

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane_archive_io/digest.hpp"
#include "orvane_archive_io/entry_name.hpp"
#include "orvane_archive_io/temporary_name.hpp"
#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_write.hpp"
#include "orvane_colmap/colmap_db/write.hpp"
#include "orvane_colmap/colmap_io/model_commit.hpp"
#include "orvane_colmap/colmap_io/write.hpp"
#include "orvane_core/spherical/tile_rig_camrig.hpp"
#include "orvane_kdf_format/kdf_test_util.hpp"
#include "orvane_matches_format/matches_test_support.hpp"
#include "orvane_matches_format/matches_writer.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace fs = std::filesystem;
using orvane_zuvo_format::ZuvoCamera;

namespace {

// Hands `ok` back unchanged so that callers can fold it into a running result. A failed seed is
// reported here and the run goes on to the next one.
bool check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "fuzz_make_seeds: could not write %s\n", what.c_str());
  return ok;
}

// Each entry's payload of an archive, as a seed of the JSON target.
void add_payloads(const fs::path& archive, const fs::path& json_dir) {
  // An archive that does not open adds no payloads, and an entry that does not decode is passed
  // over below. Neither changes the exit status.
  auto zip = orvane_archive_io::ZipReader::open(archive);
  if (!zip) return;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const std::string& name = zip->entry(i).name;
    if (!orvane_archive_io::is_json_entry_name(name)) continue;
    auto payload = orvane_archive_io::read_zst_entry(*zip, name);
    if (!payload) continue;
    // The archive's file name comes first, so entries of the same name in two archives stay apart.
    // Slashes then become underscores because the stream creates no folders: entry `a/b` of
    // `seed_1.sift` lands in `seed_1.sift_a_b`. The content is the decompressed payload, whatever
    // suffix the entry name carries.
    std::string file = archive.filename().string() + "_" + name;
    for (char& c : file) c = c == '/' ? '_' : c;
    std::ofstream(json_dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload->data()), static_cast<std::streamsize>(payload->size()));
  }
}

// A file that cannot be opened reads as an empty vector, the same result as for an empty file.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held before. The stream is a temporary, so the file is flushed and closed
// when the statement ends and can be read back at once.
void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A small COLMAP model, packed as the model target reads it, and a database with the first byte odd.
bool colmap_seeds(const fs::path& dir) {
  namespace io = orvane_colmap::colmap_io;
  namespace db = orvane_colmap::colmap_db;
  const std::vector<ZuvoCamera> cameras = {
      ZuvoCamera{"PINHOLE", 640, 480,
                 {{"focal_length_x", 500}, {"focal_length_y", 510}, {"principal_point_x", 320}, {"principal_point_y", 240}}},
      ZuvoCamera{"EQUIDISTANT_FISHEYE", 800, 600,
                 {{"focal_length", 300}, {"principal_point_x", 400}, {"principal_point_y", 300}}}};
  // The per-image lists below run parallel to these names: position i in each of them belongs to
  // image i. The names are deliberately left unsorted here, and images 1 and 2 share camera 1.
  const std::vector<std::string> names = {"c.jpg", "b.jpg", "a.jpg"};
  const std::vector<std::uint32_t> camera_indexes = {0, 1, 1};
  const std::vector<std::array<double, 4>> q = {{{1, 0, 0, 0}}, {{0.5, 0.5, 0.5, 0.5}}, {{0, 1, 0, 0}}};
  const std::vector<std::array<double, 3>> t = {{{1, 2, 3}}, {{-4, 5, -6}}, {{0.1, 0.2, 0.3}}};
  // Two, one and no keypoints, so the last image is an empty case. The descriptor buffers further
  // down must keep to these counts.
  const std::vector<std::vector<std::array<double, 2>>> keypoints = {{{{10.5, 20.25}}, {{30, 40}}}, {{{1, 2}}}, {}};
  const std::vector<std::array<double, 3>> positions = {{{1, 1, 1}}, {{2, 2, 2}}};
  const std::vector<std::array<std::uint8_t, 3>> colors = {{{255, 0, 7}}, {{1, 2, 3}}};
  const std::vector<double> errors = {0.5, 1.5};
  // Three parallel arrays with one observation per position: image 0 feature 1 sees point 0, image
  // 1 feature 0 sees point 0, image 0 feature 0 sees point 1. Each feature index must stay below
  // its image's keypoint count, and each point index below the two positions.
  const std::vector<std::uint32_t> track_images = {0, 1, 0}, track_features = {1, 0, 0}, track_points = {0, 0, 1};
  io::ColmapBinaryWriteInput in;
  in.cameras = cameras;
  in.image_names = names;
  in.camera_indexes = camera_indexes;
  in.quaternions_wxyz = q;
  in.translations_xyz = t;
  in.keypoints_per_image = keypoints;
  in.positions_xyz = positions;
  in.colors_rgb = colors;
  in.reprojection_errors = errors;
  in.track_image_indexes = track_images;
  in.track_feature_indexes = track_features;
  in.track_point3d_indexes = track_points;
  const fs::path model = dir / "model";
  if (auto w = io::write_colmap_binary(model, in); !w) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", w.error().message().c_str());
    return false;
  }
  // The leading byte selects the kind of input: even for a packed model, where the database seed
  // starts with 1.
  std::vector<std::uint8_t> packed{0};
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin", "rigs.bin", "frames.bin"}) {
    const auto bytes = read_all(model / name);
    // Each file is preceded by its length as four bytes, lowest first: 300 bytes give 44, 1, 0, 0.
    // The order of the names is part of the layout, since no name is stored.
    for (int k = 0; k < 4; ++k) packed.push_back(static_cast<std::uint8_t>(bytes.size() >> (8 * k)));
    packed.insert(packed.end(), bytes.begin(), bytes.end());
  }
  write_all(dir / "model.seed", packed);
  // The same model cut short in its marker's publish: cameras.bin still empty, its content in the
  // temporary the marker names.
  {
    std::vector<io::CommitEntry> entries;
    std::vector<std::uint8_t> marked{0};
    std::vector<std::uint8_t> cameras_bytes;
    for (const std::string_view name : io::kModelFileNames) {
      const auto bytes = read_all(model / std::string(name));
      if (name == "cameras.bin") cameras_bytes = bytes;
      // The entry records the size and hash of the full content, also for cameras.bin, whose
      // stored bytes are emptied just below. That difference is what makes the seed an interrupted
      // commit rather than a finished model.
      entries.push_back(io::CommitEntry{std::string(name),
                                        orvane_archive_io::temporary_file_name(
                                            std::string(name), orvane_archive_io::TempOwner{1, 2, 3, 4}, 0, 0),
                                        bytes.size(), orvane_archive_io::xxh128(bytes)});
      const std::vector<std::uint8_t> stored = name == "cameras.bin" ? std::vector<std::uint8_t>{} : bytes;
      for (int k = 0; k < 4; ++k) marked.push_back(static_cast<std::uint8_t>(stored.size() >> (8 * k)));
      marked.insert(marked.end(), stored.begin(), stored.end());
    }
    // Formatted only after the loop, because the marker text covers the entries of all the model
    // files.
    const std::string text = io::format_commit_marker(entries);
    // Two more length-prefixed chunks follow the model files: first the marker text, then the
    // cameras.bin content that stands for the temporary.
    for (const auto& chunk : {std::vector<std::uint8_t>(text.begin(), text.end()), cameras_bytes}) {
      for (int k = 0; k < 4; ++k) marked.push_back(static_cast<std::uint8_t>(chunk.size() >> (8 * k)));
      marked.insert(marked.end(), chunk.begin(), chunk.end());
    }
    write_all(dir / "model_marker.seed", marked);
  }
  // The folder is only scratch space. It can go now that both seeds have been packed from its
  // files.
  fs::remove_all(model);

  // 128 bytes per keypoint: 256, 128 and 0 bytes match the two, one and no keypoints above.
  const std::vector<std::vector<std::uint8_t>> descriptors = {std::vector<std::uint8_t>(256, 7),
                                                             std::vector<std::uint8_t>(128, 9), {}};
  // The views borrow the descriptor buffers, so `descriptors` has to live until the database is
  // written.
  const std::vector<std::span<const std::uint8_t>> views(descriptors.begin(), descriptors.end());
  std::vector<db::TwoViewGeometry> geometries(1);
  geometries[0].image_idx1 = 0;
  geometries[0].image_idx2 = 1;
  // Pairs feature 1 of image 0 with feature 0 of image 1, the two observations of point 0 in the
  // tracks above.
  geometries[0].matches = {1, 0};
  geometries[0].config = 2;
  geometries[0].f_matrix = std::array<double, 9>{0, 0, 1, 0, 0, 1, 1, 1, 0};
  db::ColmapDbData d;
  d.cameras = cameras;
  d.image_names = names;
  d.camera_indexes = camera_indexes;
  d.quaternions_wxyz = q;
  d.translations_xyz = t;
  d.keypoints_per_image = keypoints;
  d.descriptors_per_image = views;
  // Passed by address, so `geometries` must outlive the write call.
  d.two_view_geometries = &geometries;
  const fs::path database = dir / "database.db";
  if (auto w = db::write_colmap_db(database, d); !w) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", w.error().message().c_str());
    return false;
  }
  std::vector<std::uint8_t> bytes = read_all(database);
  // Shifts the database file by one byte to make room for the selector, so its own content starts
  // at offset 1 of the seed.
  bytes.insert(bytes.begin(), 1);
  write_all(dir / "database.seed", bytes);
  fs::remove(database);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <dir>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The folders are made up front because the plain streams used for seeds do not create them.
  // Folders left by an earlier run are accepted.
  for (const char* sub : {"sift", "camrig", "rig", "zuvo", "matches", "kdf", "colmap", "archive", "json"})
    fs::create_directories(root / sub);
  // Collected with `&=`, which does not short-circuit, so one failed writer does not keep the
  // later ones from running.
  bool ok = true;
  // Eight features cover every feature index of the sample reconstruction the fill target loads.
  for (std::uint32_t n : {0u, 1u, 5u, 8u}) {
    const fs::path p = root / "sift" / ("seed_" + std::to_string(n) + ".sift");
    ok &= check(orvane_sift_format::write_sift(p, orvane_sift_format::testing::sample_data(n, n + 1), 5).has_value(),
                p);
  }
  {
    const fs::path p = root / "camrig" / "seed.camrig";
    ok &= check(orvane_camrig_format::write_camrig(p, orvane_camrig_format::testing::sample_rig()).has_value(), p);
  }
  {
    namespace tr = orvane_core::spherical::tile_rig;
    for (const std::size_t n : {std::size_t{6}, std::size_t{40}}) {
      tr::SphericalTileRigParams params;
      params.n = n;
      params.arc_per_pixel = 0.01;
      auto rig = tr::SphericalTileRig::create(params);
      const fs::path p = root / "rig" / ("tiles_" + std::to_string(n) + ".camrig");
      // `rig` is tested first: when creation fails, the write is skipped instead of dereferencing
      // an empty result, and the path is reported as failed.
      ok &= check(rig && tr::camrig::write_camrig(*rig, p, "seed").has_value(), p);
    }
  }
  {
    auto sift = orvane_zuvo_format::testing::small_sift_data();
    const fs::path a = root / "zuvo" / "sift_files.zuvo";
    ok &= check(orvane_zuvo_format::write_zuvo(a, sift).has_value(), a);
    auto embedded = orvane_zuvo_format::testing::small_embedded_data();
    const fs::path b = root / "zuvo" / "embedded.zuvo";
    ok &= check(orvane_zuvo_format::write_zuvo(b, embedded).has_value(), b);
  }
  {
    namespace mf = orvane_matches_format;
    const fs::path a = root / "matches" / "pairs.matches";
    ok &= check(mf::write_matches(a, mf::testing::pairwise_sample(true), 3).has_value(), a);
    const fs::path b = root / "matches" / "clusters.matches";
    ok &= check(mf::write_matches(b, mf::testing::cluster_sample(true), 3).has_value(), b);
  }
  {
    namespace kf = orvane_kdf_format;
    const auto forest = kf::sample::sample_forest(40, 16, 2, 7, 4);
    const fs::path a = root / "kdf" / "plain.kdf";
    // The null pointer means this forest is written without sources; the second file below passes
    // them.
    ok &= check(kf::write_kdf(a, forest, nullptr, kf::testing::small_options(), orvane_progress::Progress::none())
                    .has_value(),
                a);
    const auto forest128 = kf::sample::sample_forest(24, 128, 2, 9, 4);
    // The 24 here repeats the first argument of `forest128`; change the two together.
    const auto sources = kf::sample::sample_sources(24, 3);
    const fs::path b = root / "kdf" / "sources.kdf";
    ok &= check(kf::write_kdf(b, forest128, &sources, kf::testing::small_options(), orvane_progress::Progress::none())
                    .has_value(),
                b);
  }
  // colmap_seeds has already printed the writer's own message on failure; this adds the folder and
  // the failed status.
  ok &= check(colmap_seeds(root / "colmap"), root / "colmap");
  // Runs last because it reads back the files written above. The colmap folder is left out: its
  // seeds are packed bytes, not zip archives.
  for (const char* sub : {"sift", "camrig", "rig", "zuvo", "matches", "kdf"}) {
    for (const auto& e : fs::directory_iterator(root / sub)) {
      // All archives share one flat folder, so file names must differ between the formats or the
      // later copy replaces the earlier. Overwriting is allowed so that a second run into the same
      // directory does not fail here.
      fs::copy_file(e.path(), root / "archive" / e.path().filename(), fs::copy_options::overwrite_existing);
      add_payloads(e.path(), root / "json");
    }
  }
  return ok ? 0 : 1;
}
