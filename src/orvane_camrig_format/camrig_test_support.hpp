/*
 * Turns rig archives into editable lists of entries and back, so a test can damage one entry and
 * leave the others alone. sample_rig supplies the in-memory data; read_payloads unpacks a file
 * into names and decoded bytes, payload_of and erase_entry change that list, and write_payloads
 * packs it again. Digests travel as ordinary bytes, so an edit leaves the content-hash entry stale
 * until a test replaces it. Failures are reported through GoogleTest instead of being returned.
 */
#pragma once

// Shared pieces of the camera-rig tests: a scratch directory, a sound sample rig, and raw access to
// a file's entries so that tests can build damaged or old files by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/zip_writer.hpp"
#include "orvane_camrig_format/camrig_types.hpp"

namespace orvane_camrig_format::testing {

using orvane_archive_io::testing::file_bytes;
using orvane_archive_io::testing::TempDir;

// Needs four elements that are not all zero, since the norm is the divisor. {0.1, 0.2, 0.3, 0.4}
// has squares summing to 0.30, so a norm of about 0.548 and a result of about {0.183, 0.365,
// 0.548, 0.730}.
inline std::vector<double> normalized(std::vector<double> q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= n;
  return q;
}

// Two sensors on two cameras, each with a frame-numbered image pattern.
inline CamRigData sample_rig() {
  CamRigData rig;
  rig.metadata.version = 2;
  rig.metadata.name = "stereo";
  rig.metadata.sensor_count = 2;
  rig.metadata.camera_count = 2;
  rig.metadata.rig_type = "generic";
  rig.metadata.rig_attributes = orvane_archive_io::JsonValue::object();
  rig.metadata.rig_attributes["baseline_m"] = 0.12;
  CamRigCamera left;
  left.model = "PINHOLE";
  left.width = 640;
  left.height = 480;
  left.parameters = {{"fx", 500.0}, {"fy", 501.0}, {"cx", 320.0}, {"cy", 240.0}};
  CamRigCamera right = left;
  right.model = "SIMPLE_RADIAL";
  right.parameters = {{"focal_length", 510.0}, {"cx", 319.5}, {"cy", 239.5}, {"k", -0.01}};
  rig.cameras = {left, right};
  rig.sensor_image_patterns = {"cam0/frame_%05d.jpg", "cam1/frame_%05d.jpg"};
  rig.camera_indexes = {0, 1};
  std::vector<double> q = {1.0, 0.0, 0.0, 0.0};
  const std::vector<double> q1 = normalized({0.1, 0.2, 0.3, 0.4});
  // The array is row-major, so appending gives sensor 0 the identity rotation and sensor 1 the
  // values of q1.
  q.insert(q.end(), q1.begin(), q1.end());
  rig.quaternions_wxyz = RowMajorArray(2, 4, q);
  rig.translations_xyz = RowMajorArray(2, 3, {0.0, 0.0, 0.0, 0.12, -0.5, 2.25});
  return rig;
}

// A file's entries in directory order, each as its decoded payload.
using Payloads = std::vector<std::pair<std::string, orvane_archive_io::Bytes>>;

inline Payloads read_payloads(const std::filesystem::path& path) {
  Payloads out;
  auto zip = orvane_archive_io::ZipReader::open(path);
  EXPECT_TRUE(zip.has_value());
  // EXPECT_TRUE records the failure but carries on, so this return keeps the loop from using an
  // archive that did not open.
  if (!zip) return out;
  for (const auto& entry : zip->entries()) {
    auto payload = orvane_archive_io::read_zst_entry(*zip, entry.name);
    EXPECT_TRUE(payload.has_value()) << entry.name;
    // An unreadable entry keeps its place with an empty payload, so list positions still match the
    // directory.
    out.emplace_back(entry.name, payload ? std::move(*payload) : orvane_archive_io::Bytes{});
  }
  return out;
}

// Writes each payload as one zstd frame, in the order given.
inline void write_payloads(const std::filesystem::path& path, const Payloads& entries) {
  auto file = orvane_archive_io::OutputFile::create(path);
  // A failed ASSERT leaves only this function; the calling test runs on.
  ASSERT_TRUE(file.has_value());
  orvane_archive_io::ZipWriter zip(*file);
  for (const auto& [name, payload] : entries) {
    ASSERT_TRUE(orvane_archive_io::write_binary_entry(zip, name, payload, 3).has_value()) << name;
  }
  ASSERT_TRUE(zip.finish().has_value());
  ASSERT_TRUE(file->close().has_value());
}

inline orvane_archive_io::Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const orvane_archive_io::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

inline orvane_archive_io::Bytes& payload_of(Payloads& entries, std::string_view name) {
  for (auto& [n, p] : entries) {
    if (n == name) return p;
  }
  ADD_FAILURE() << "no entry " << name;
  // Static so that the returned reference outlives the call after a name was not found.
  static orvane_archive_io::Bytes none;
  return none;
}

inline void erase_entry(Payloads& entries, std::string_view name) {
  std::erase_if(entries, [&](const auto& e) { return e.first == name; });
}

}  // namespace orvane_camrig_format::testing
