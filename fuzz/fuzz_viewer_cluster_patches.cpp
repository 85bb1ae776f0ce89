// A `.matches` file read as the viewer's cluster-patch file: its facts, and why it no longer fits a
// reconstruction of its own image names, with and without a SIFT index open beside it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_input_file.hpp"
#include "fuzz_viewer_index_files.hpp"
#include "vyo_explorer/cluster_patches/cluster_patches.hpp"

namespace cp = vyo_explorer::cluster_patches;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = orvane_fuzz::input_file(".matches", data, size);
  const auto facts = cp::read_facts(path);
  if (!facts) {
    if (facts.error().empty()) std::abort();
    return 0;
  }
  std::vector<std::string> names(facts->image_names.begin(),
                                 facts->image_names.begin() + std::min<std::size_t>(facts->image_names.size(), 256));
  const auto r = orvane_fuzz::reconstruction_of(names);
  const std::optional<vyo_explorer::sift_index::SiftIndex> none;
  vyo_explorer::sift_index::SiftIndex index;
  index.path = "/nonexistent-fuzz-workspace/index.kdf";
  const std::optional<vyo_explorer::sift_index::SiftIndex> open = index;
  (void)cp::index_key(open);
  for (const auto* slot : {&none, &open}) {
    const auto why = cp::staleness(path, *facts, r, *slot);
    if (why && why->empty()) std::abort();
  }
  return 0;
}
