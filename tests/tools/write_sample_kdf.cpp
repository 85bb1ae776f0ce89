// Writes small deterministic `.kdf` files through the library's writer: write_sample_kdf <output dir>.
//   corpus.kdf          1000 features of 128 scalars, two trees, no sources, default block size
//   corpus.vectors.bin  the 1000 × 128 descriptor scalars the corpus was written from
//   small.kdf           3 features, one 3-node tree (leaf order 2, 0, 1), two images of SIFT sources

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "orvane_kdf_format/kdf_writer.hpp"
#include "orvane_kdf_format/sample_forest.hpp"

namespace kdf = orvane_kdf_format;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_sample_kdf <output dir>\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  kdf::KdfWriteOptions options;
  options.overwrite = true;

  const kdf::KdfForestData corpus = kdf::sample::sample_forest(1000, 128, 2, 7);
  if (auto w = kdf::write_kdf(dir / "corpus.kdf", corpus, nullptr, options, orvane_progress::Progress::none()); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  std::ofstream(dir / "corpus.vectors.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(corpus.vectors.data()), static_cast<std::streamsize>(corpus.vectors.size()));

  kdf::KdfForestData small;
  small.feature_count = 3;
  small.dimension = 128;
  small.vectors.assign(3 * 128, 0);
  small.vectors[0 * 128] = 50;
  small.vectors[1 * 128] = 60;
  small.vectors[2 * 128] = 5;
  for (std::size_t j = 1; j < 128; ++j) small.vectors[2 * 128 + j] = static_cast<std::uint8_t>(j);
  kdf::KdfTree tree;
  tree.nodes = {kdf::KdfNode::internal(0, 5, 1, 2), kdf::KdfNode::leaf(0, 1), kdf::KdfNode::leaf(1, 2)};
  tree.feature_ids = {2, 0, 1};
  small.trees.push_back(tree);
  small.provenance = orvane_archive_io::JsonValue::object();
  (*small.provenance)["zeta"] = 1;
  (*small.provenance)["builder"] = "write_sample_kdf";
  kdf::KdfSiftSources sources = kdf::sample::sample_sources(3, 2);
  if (auto w = kdf::write_kdf(dir / "small.kdf", small, &sources, options, orvane_progress::Progress::none()); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  return 0;
}
