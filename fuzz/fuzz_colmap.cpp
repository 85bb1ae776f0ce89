// COLMAP's binary model reader and database reader on arbitrary files.
// The first byte picks the reader. For the model, the rest is up to five files (cameras, images,
// points3D, rigs, frames), then a commit marker and the file at the first temporary the marker names,
// each a 4-byte little-endian length and its bytes; a file the input does not reach is absent. For the
// database, the rest is the database file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "fuzz_input_file.hpp"
#include "orvane_colmap/colmap_db/read.hpp"
#include "orvane_colmap/colmap_io/model_commit.hpp"
#include "orvane_colmap/colmap_io/read.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = orvane_fuzz::scratch_path("_colmap");
  return dir;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = work_dir();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if (mode % 2 == 1) {
    const fs::path db = dir / "database.db";
    write_file(db, data, size);
    (void)orvane_colmap::colmap_db::read_colmap_db_matches(db, true);
    (void)orvane_colmap::colmap_db::read_colmap_db_matches(db, false);
    return 0;
  }
  namespace cio = orvane_colmap::colmap_io;
  const auto next_chunk = [&](const fs::path& path) {
    if (size < 4) return false;
    std::size_t n = std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16 |
                    std::size_t{data[3]} << 24;
    data += 4;
    size -= 4;
    if (n > size) n = size;
    write_file(path, data, n);
    data += n;
    size -= n;
    return true;
  };
  bool more = true;
  for (const std::string_view name : cio::kModelFileNames) more = more && next_chunk(dir / name);
  if (more && next_chunk(dir / cio::kCommitMarkerName)) {
    // Only a marker that parses names a temporary (a plain name inside the folder).
    if (const auto marker = cio::read_commit_marker(dir)) (void)next_chunk(dir / marker->front().temp);
  }
  (void)orvane_colmap::colmap_io::read_colmap_binary(dir);
  return 0;
}
