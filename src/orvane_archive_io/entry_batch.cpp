#include "orvane_archive_io/entry_batch.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_archive_io/zstd_frame.hpp"

namespace orvane_archive_io {

namespace {
struct Frame {
  std::unique_ptr<std::uint8_t[]> bytes;  // uninitialised until zstd writes it
  std::size_t size = 0;
};

// The calling thread's storage for the largest frame of a batch, kept between writes so that the
// largest frame (most of a file's bytes) lands in memory that is already mapped. A store() that runs
// while this thread waits inside another store() finds it busy and takes fresh storage instead.
struct LargestFrameScratch {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  bool busy = false;
};
LargestFrameScratch& largest_scratch() {
  thread_local LargestFrameScratch scratch;
  return scratch;
}

std::expected<Frame, ArchiveIoError> compress_frame(std::span<const std::uint8_t> payload, int level) {
  const std::size_t bound = zstd_frame_bound(payload.size());
  Frame frame{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bound]), 0};
  if (bound >= kHugePageHintBytes) advise_huge_pages(frame.bytes.get(), bound);
  auto n = zstd_compress_into(payload, level, {frame.bytes.get(), bound});
  if (!n) return std::unexpected(std::move(n.error()));
  frame.size = *n;
  return frame;
}
}  // namespace

void EntryBatch::add(std::string name, std::span<const std::uint8_t> payload) {
  payload_bytes_ += payload.size();
  entries_.push_back(Pending{std::move(name), payload});
}

std::string_view EntryBatch::add_text(std::string name, std::string text) {
  const std::string& kept = texts_.emplace_back(std::move(text));
  add(std::move(name), {reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()});
  return kept;
}

std::expected<void, ArchiveIoError> EntryBatch::store(ZipWriter& zip) {
  std::vector<Pending> entries = std::move(entries_);
  entries_.clear();
  const std::uint64_t total = payload_bytes_;
  payload_bytes_ = 0;

  if (total < kParallelEntryBytes || tbb::this_task_arena::max_concurrency() == 1) {
    // Small archives, or no other thread to share with: the thread's reused scratch, one entry after
    // another (the same frames).
    for (const Pending& e : entries) {
      auto frame = zstd_compress_scratch(e.payload, level_);
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (auto s = zip.add_entry(e.name, *frame); !s) return s;
    }
    return {};
  }

  std::vector<std::optional<std::expected<Frame, ArchiveIoError>>> frames(entries.size());
  // Largest first, so that the longest compression starts at once and the small ones fill the gaps.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].payload.size() > entries[b].payload.size();
  });
  // This thread compresses the largest entry into its kept storage while the pool takes the others.
  const std::size_t largest = order.front();
  LargestFrameScratch& scratch = largest_scratch();
  const bool own = !scratch.busy;
  std::optional<std::expected<std::size_t, ArchiveIoError>> largest_size;
  {
    tbb::task_group others;
    others.run([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(own ? 1 : 0, order.size(), 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
              const std::size_t i = order[k];
              frames[i] = compress_frame(entries[i].payload, level_);
            }
          },
          tbb::simple_partitioner{});
    });
    if (own) {
      scratch.busy = true;
      const std::size_t bound = zstd_frame_bound(entries[largest].payload.size());
      if (scratch.size < bound) {
        scratch.bytes.reset();
        scratch.bytes.reset(new std::uint8_t[bound]);
        scratch.size = bound;
        if (bound >= kHugePageHintBytes) advise_huge_pages(scratch.bytes.get(), bound);
      }
      largest_size = zstd_compress_into(entries[largest].payload, level_, {scratch.bytes.get(), bound});
    }
    others.wait();
  }
  struct Release {
    LargestFrameScratch& scratch;
    bool own;
    ~Release() {
      if (own) scratch.busy = false;
    }
  } release{scratch, own};

  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::span<const std::uint8_t> bytes;
    if (own && i == largest) {
      if (!*largest_size) return std::unexpected(std::move(largest_size->error()));
      bytes = {scratch.bytes.get(), **largest_size};
    } else {
      auto& frame = *frames[i];
      if (!frame) return std::unexpected(std::move(frame.error()));
      bytes = {frame->bytes.get(), frame->size};
    }
    if (auto s = zip.add_entry(entries[i].name, bytes); !s) return s;
    frames[i].reset();
  }
  return {};
}

}  // namespace orvane_archive_io
