// Writes the seed corpora of the fuzz targets with the project's own writers:
//   fuzz_make_seeds <dir>  ->  <dir>/{sift,camrig,zuvo,archive,json}/...

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane_archive_io/entry_name.hpp"
#include "orvane_camrig_format/camrig_test_support.hpp"
#include "orvane_camrig_format/camrig_write.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_zuvo_format/zuvo_test_data.hpp"
#include "orvane_zuvo_format/zuvo_writer.hpp"

namespace fs = std::filesystem;

namespace {

bool check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "fuzz_make_seeds: could not write %s\n", what.c_str());
  return ok;
}

// Each entry's payload of an archive, as a seed of the JSON target.
void add_payloads(const fs::path& archive, const fs::path& json_dir) {
  auto zip = orvane_archive_io::ZipReader::open(archive);
  if (!zip) return;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const std::string& name = zip->entry(i).name;
    if (!orvane_archive_io::is_json_entry_name(name)) continue;
    auto payload = orvane_archive_io::read_zst_entry(*zip, name);
    if (!payload) continue;
    std::string file = archive.filename().string() + "_" + name;
    for (char& c : file) c = c == '/' ? '_' : c;
    std::ofstream(json_dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload->data()), static_cast<std::streamsize>(payload->size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <dir>\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* sub : {"sift", "camrig", "zuvo", "archive", "json"}) fs::create_directories(root / sub);
  bool ok = true;
  for (std::uint32_t n : {0u, 1u, 5u}) {
    const fs::path p = root / "sift" / ("seed_" + std::to_string(n) + ".sift");
    ok &= check(orvane_sift_format::write_sift(p, orvane_sift_format::testing::sample_data(n, n + 1), 5).has_value(),
                p);
  }
  {
    const fs::path p = root / "camrig" / "seed.camrig";
    ok &= check(orvane_camrig_format::write_camrig(p, orvane_camrig_format::testing::sample_rig()).has_value(), p);
  }
  {
    auto sift = orvane_zuvo_format::testing::small_sift_data();
    const fs::path a = root / "zuvo" / "sift_files.zuvo";
    ok &= check(orvane_zuvo_format::write_zuvo(a, sift).has_value(), a);
    auto embedded = orvane_zuvo_format::testing::small_embedded_data();
    const fs::path b = root / "zuvo" / "embedded.zuvo";
    ok &= check(orvane_zuvo_format::write_zuvo(b, embedded).has_value(), b);
  }
  for (const char* sub : {"sift", "camrig", "zuvo"}) {
    for (const auto& e : fs::directory_iterator(root / sub)) {
      fs::copy_file(e.path(), root / "archive" / e.path().filename(), fs::copy_options::overwrite_existing);
      add_payloads(e.path(), root / "json");
    }
  }
  return ok ? 0 : 1;
}
