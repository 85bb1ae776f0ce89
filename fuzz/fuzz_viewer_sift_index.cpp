// A `.kdf` file opened as the viewer's SIFT index: the image count it reports and why it no longer fits
// a reconstruction, against one of the file's own image names (so the hashes are compared too) and one
// of other names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input_file.hpp"
#include "fuzz_viewer_index_files.hpp"
#include "fuzz_kdf_limits.hpp"
#include "orvane_kdf_format/kdf_file.hpp"
#include "vyo_explorer/sift_index/sift_index.hpp"

namespace kf = orvane_kdf_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".kdf", data, size);
  auto file = kf::KdfFile::open(path, orvane_fuzz::kdf_fuzz_limits());
  if (!file) return 0;
  const kf::KdfFile& f = **file;
  (void)vyo_explorer::sift_index::corpus_images(f);
  std::vector<std::string> names;
  if (const auto table = f.image_table(); table && *table)
    for (std::size_t i = 0; i < (**table).names.size() && i < 256; ++i) names.push_back((**table).names[i]);
  const auto own = orvane_fuzz::reconstruction_of(names);
  const auto why = vyo_explorer::sift_index::staleness(f, own, path);
  if (why && why->empty()) std::abort();
  names.push_back("another.jpg");
  (void)vyo_explorer::sift_index::staleness(f, orvane_fuzz::reconstruction_of(names), path);
  return 0;
}
