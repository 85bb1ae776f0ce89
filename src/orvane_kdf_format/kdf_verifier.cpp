/*
 * Checks a file in two stages: first that its payloads match the recorded digests, then that its
 * trees, origins and geometry make sense. verify_content recomputes section digests in a fixed
 * order, feeds them to a whole-file digest and compares that last. verify_kdf opens the file, runs
 * that stage, then walks the trees from their roots, testing leaf vectors against the splits above
 * them and comparing trees with each other. The first problem found is returned as an error;
 * counts come back only on full success.
 */
#include "orvane_kdf_format/kdf_verifier.hpp"

#include <atomic>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_kdf_format {

namespace oai = orvane_archive_io;

// Combines block digests in the order given and compares the result as text with the recorded one.
// The computed digest is returned so that the caller can push it into the whole-file digest.
KdfResult<Digest> check_section(std::string_view name, std::string_view stored, const std::vector<Digest>& digests) {
  oai::SectionDigests section;
  for (Digest d : digests) section.push(d);
  const Digest value = section.finish();
  if (hash_string(value) != stored) {
    return std::unexpected(KdfError::integrity_mismatch(fmt::format("{} hash mismatch", name)));
  }
  return value;
}

// Hashes chunks tree by tree and in chunk order, the order the trees digest is built on. Counts
// from the metadata form both the entry name and the exact size expected.
KdfResult<std::vector<Digest>> tree_chunk_digests(const KdfFile& file) {
  std::vector<Digest> out;
  const auto& trees = file.metadata().trees;
  for (std::size_t t = 0; t < trees.size(); ++t) {
    for (std::size_t c = 0; c < trees[t].chunks.size(); ++c) {
      const auto& figures = trees[t].chunks[c];
      auto bytes = file.read_entry_exact(tree_chunk_entry_name(t, c, figures.node_count, figures.feature_count),
                                         chunk_decoded_bytes(figures.node_count, figures.feature_count));
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      out.push_back(oai::xxh128(*bytes));
    }
  }
  return out;
}

// Call only for a file with sources: without origin_block_rows the value becomes 0 and the check
// below fires, since a zero step would never end the loop.
KdfResult<std::vector<Digest>> origin_block_digests(const KdfFile& file) {
  const std::uint64_t n = file.metadata().feature_count;
  const std::uint64_t o = file.metadata().origin_block_rows.value_or(0);
  ORVANE_CHECK(o != 0, "origin block rows are positive in a file with sources");
  std::vector<Digest> out;
  for (std::uint64_t b = 0; b * o < n; ++b) {
    // The last block may be short: 100 features at 64 rows leave 100 - 64 = 36, and both the name
    // and the size use 36.
    const std::uint64_t rows = std::min(o, n - b * o);
    auto a = file.read_entry_exact(origin_image_indexes_entry_name(b, rows), 4 * rows);
    if (!a) return std::unexpected(std::move(a.error()));
    auto f = file.read_entry_exact(origin_feature_indexes_entry_name(b, rows), 4 * rows);
    if (!f) return std::unexpected(std::move(f.error()));
    oai::Xxh3Stream block;
    // Image indexes go in before feature indexes; swapping them would give another digest.
    block.update(*a);
    block.update(*f);
    out.push_back(block.digest());
  }
  return out;
}

// Serves both descriptors and geometry, which differ here only in row_bytes and label. Blocks are
// hashed in parallel, yet the result is in block order.
KdfResult<std::vector<Digest>> corpus_block_digests(const KdfFile& file, const Corpus& corpus, std::string_view label,
                                                    std::uint64_t row_bytes) {
  const std::uint64_t n = file.metadata().feature_count;
  const std::uint64_t r = file.metadata().descriptor_block_rows;
  const std::uint64_t blocks = ceil_div(n, r);
  // Slots are allotted up front and a task writes only those of its own blocks, so no lock is
  // needed and scheduling cannot affect the order.
  std::vector<Digest> out(blocks);
  std::vector<std::optional<KdfError>> errors(blocks);
  std::atomic<bool> stop{false};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks), [&](const tbb::blocked_range<std::uint64_t>& range) {
    for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
      // Saves work after a failure. Skipped blocks keep an empty digest, which does no harm
      // because the recorded error makes the function return before out is used.
      if (stop.load(std::memory_order_relaxed)) return;
      const std::uint64_t rows = std::min(r, n - b * r);
      auto frame = file.read_corpus_frame(corpus, label, static_cast<std::uint32_t>(b),
                                          static_cast<std::size_t>(rows * row_bytes));
      if (!frame) {
        errors[b] = std::move(frame.error());
        stop.store(true);
        return;
      }
      out[b] = oai::xxh128(frame->first);
    }
  });
  // parallel_for has finished, so the slots can be read plainly. If several blocks failed, the
  // lowest-numbered one is reported.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return out;
}

// Sections must be pushed in the order metadata, images, origins, storage rows, descriptors,
// geometry, trees; the final hash depends on it.
KdfResult<void> verify_content(const KdfFile& file) {
  const Metadata& m = file.metadata();
  const ContentHash& h = file.content_hash();
  oai::SectionDigests whole;
  // Pushes a recorded digest without recomputing it here. A malformed text is an error of its own,
  // before the final comparison.
  const auto push_stored = [&](const std::string& text) -> KdfResult<void> {
    auto d = parse_hash(text);
    if (!d) return std::unexpected(std::move(d.error()));
    whole.push(*d);
    return {};
  };
  if (auto s = push_stored(h.metadata_xxh128); !s) return s;
  if (m.has_sources()) {
    // The table itself is not used; loading it brings out its errors before its recorded digest is
    // pushed.
    auto table = file.image_table();
    if (!table) return std::unexpected(std::move(table.error()));
    if (auto s = push_stored(h.images_xxh128.value_or("")); !s) return s;
    auto digests = origin_block_digests(file);
    if (!digests) return std::unexpected(std::move(digests.error()));
    auto origins = check_section("origins", h.origins_xxh128.value_or(""), *digests);
    if (!origins) return std::unexpected(std::move(origins.error()));
    whole.push(*origins);
  }
  if (auto s = push_stored(h.storage_rows_xxh128); !s) return s;
  {
    auto digests = corpus_block_digests(file, file.descriptors(), "descriptor", m.dimension);
    if (!digests) return std::unexpected(std::move(digests.error()));
    auto section = check_section("descriptors", h.descriptors_xxh128, *digests);
    if (!section) return std::unexpected(std::move(section.error()));
    whole.push(*section);
  }
  if (file.geometry()) {
    auto digests = corpus_block_digests(file, *file.geometry(), "geometry", GEOMETRY_RECORD_BYTES);
    if (!digests) return std::unexpected(std::move(digests.error()));
    auto section = check_section("geometry", h.geometry_xxh128.value_or(""), *digests);
    if (!section) return std::unexpected(std::move(section.error()));
    whole.push(*section);
  }
  {
    auto digests = tree_chunk_digests(file);
    if (!digests) return std::unexpected(std::move(digests.error()));
    auto section = check_section("trees", h.trees_xxh128, *digests);
    if (!section) return std::unexpected(std::move(section.error()));
    whole.push(*section);
  }
  // Ties the digests taken from the record to those just computed, so a change to a recorded one
  // shows up here.
  if (hash_string(whole.finish()) != h.content_xxh128) {
    return std::unexpected(KdfError::integrity_mismatch("whole-file hash mismatch"));
  }
  return {};
}

namespace {

// One split passed on the way down. On the left a scalar must be at most split_value, on the right
// at least split_value, so an equal scalar is allowed on both sides.
struct Constraint {
  std::size_t split_dim = 0;
  std::uint8_t split_value = 0;
  bool is_left = false;
};

KdfError tree_failure(const char* pattern, std::size_t t) {
  // fmt::runtime is needed because the pattern is a parameter, not a compile-time literal. It
  // should hold one placeholder, for the tree number.
  return KdfError::invalid_format(fmt::format(fmt::runtime(pattern), t));
}

}  // namespace

KdfResult<KdfVerification> verify_kdf(const std::filesystem::path& path, const KdfReadLimits& limits) {
  auto opened = KdfFile::open(path, limits);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const KdfFile& file = **opened;
  // Digests come first, so damaged bytes are reported as a hash mismatch rather than as some odd
  // tree shape.
  if (auto s = verify_content(file); !s) return std::unexpected(std::move(s.error()));

  const Metadata& m = file.metadata();
  const std::uint64_t n = m.feature_count;
  const std::size_t d = m.dimension;
  // Kept across trees, hence the tree number in the pair; it gives the chunk count of the result.
  std::set<std::pair<std::uint32_t, std::uint32_t>> reached;
  std::vector<std::uint8_t> reference;
  for (std::uint32_t t = 0; t < m.trees.size(); ++t) {
    const TreeMetadata& tree = m.trees[t];
    std::uint64_t declared_nodes = 0;
    for (const auto& c : tree.chunks) declared_nodes += c.node_count;
    std::unordered_set<std::uint32_t> visited;
    std::vector<std::uint8_t> seen(n, 0);
    // Holds a full copy of the descriptors, n × d bytes, filled from the leaves and compared
    // across trees.
    std::vector<std::uint8_t> vectors(n * d, 0);
    std::vector<std::pair<ChildRef, std::vector<Constraint>>> stack;
    // The root has logical ID 0. An empty tree leaves the stack empty, and the check after the
    // loop then passes only if no nodes are declared and there are no features.
    if (tree.root) stack.push_back({ChildRef{NodeAddress{(*tree.root)[0], (*tree.root)[1]}, 0}, {}});
    while (!stack.empty()) {
      auto [child, constraints] = std::move(stack.back());
      stack.pop_back();
      // A repeated logical ID means a cycle or a shared child, either of which would make this
      // more than a tree.
      if (!visited.insert(child.logical_id).second) {
        return std::unexpected(
            KdfError::invalid_format(fmt::format("tree {} revisits logical node {}", t, child.logical_id)));
      }
      // Every descent is bounded by the nodes the tree declares.
      if (visited.size() > declared_nodes) {
        return std::unexpected(tree_failure("tree {} is incomplete or has unreachable nodes", t));
      }
      reached.insert({t, child.address.chunk});
      auto node = file.node(t, child);
      if (!node) return std::unexpected(std::move(node.error()));
      if (node->is_leaf()) {
        auto ids = file.leaf(t, child.address);
        if (!ids) return std::unexpected(std::move(ids.error()));
        for (std::uint32_t id : *ids) {
          // Must come before seen[id] and the copy into vectors, which index by this ID.
          if (id >= n) return std::unexpected(KdfError::invalid_format("leaf feature ID out of range"));
          if (seen[id]) {
            return std::unexpected(KdfError::invalid_format(fmt::format("tree {} repeats feature ID {}", t, id)));
          }
          seen[id] = 1;
          auto v = file.vector(id);
          if (!v) return std::unexpected(std::move(v.error()));
          for (const Constraint& c : constraints) {
            const std::uint8_t x = (*v)[c.split_dim];
            // For a split value of 10, a scalar of 11 fails on the left and 9 fails on the right.
            if (c.is_left ? x > c.split_value : x < c.split_value) {
              return std::unexpected(tree_failure("tree {} violates a split constraint", t));
            }
          }
          std::copy(v->begin(), v->end(), vectors.begin() + static_cast<std::ptrdiff_t>(std::size_t{id} * d));
        }
      } else {
        // The right child gets a copy and the left child takes over the original list, so the copy
        // has to be made before the left constraint is appended.
        auto right_path = constraints;
        right_path.push_back(Constraint{node->split_dim, node->split_value, false});
        constraints.push_back(Constraint{node->split_dim, node->split_value, true});
        // Pushed first so that the left child is popped first and the walk goes depth-first from
        // left to right.
        stack.push_back({node->right, std::move(right_path)});
        stack.push_back({node->left, std::move(constraints)});
      }
    }
    // Both halves matter: the node count finds declared nodes that no path reaches, and the search
    // finds features that no leaf holds. Repeats were refused earlier, so success means one leaf
    // place per feature.
    if (visited.size() != declared_nodes || std::find(seen.begin(), seen.end(), 0) != seen.end()) {
      return std::unexpected(tree_failure("tree {} is incomplete or has unreachable nodes", t));
    }
    // Tree 0 sets the reference; later trees must yield the same vector for the same feature ID.
    if (t == 0) reference = std::move(vectors);
    else if (vectors != reference) return std::unexpected(tree_failure("tree {} vectors differ from tree 0", t));
  }

  if (m.has_sources() && n > 0) {
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
    auto origins = file.resolve_origins(ids);
    if (!origins) return std::unexpected(std::move(origins.error()));
    auto table = file.image_table();
    if (!table) return std::unexpected(std::move(table.error()));
    const std::size_t images = (*table)->names.size();
    std::unordered_set<FeatureOrigin> pairs;
    for (const FeatureOrigin& o : **origins) {
      // The range test runs first, so an out-of-range image is refused without being inserted.
      // insert reports false for a pair already seen, which means two features claim one origin.
      if (o.image_index >= images || !pairs.insert(o).second) {
        return std::unexpected(KdfError::invalid_format("invalid or duplicate feature origin"));
      }
    }
  }
  const std::uint64_t blocks = ceil_div(n, m.descriptor_block_rows);
  if (file.geometry()) {
    // The blocks are read for their errors and then dropped; geometry uses the descriptor block
    // count.
    for (std::uint64_t b = 0; b < blocks; ++b) {
      auto g = file.feature_geometry_block(static_cast<std::uint32_t>(b));
      if (!g) return std::unexpected(std::move(g.error()));
    }
  }
  KdfVerification v;
  v.trees = m.trees.size();
  // Counts chunks the walk entered, not those listed in the metadata.
  v.chunks = reached.size();
  v.descriptor_blocks = blocks;
  v.geometry_blocks = file.geometry() ? blocks : 0;
  // origin_block_rows is dereferenced only with sources, where the origin check has already shown
  // it to be set and non-zero.
  v.origin_blocks = m.has_sources() ? ceil_div(n, *m.origin_block_rows) : 0;
  v.features = n;
  return v;
}

}  // namespace orvane_kdf_format
