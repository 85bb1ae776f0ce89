/*
 * Decodes registered entries in parallel ahead of their reader. Registration keeps a slot only for
 * names the archive holds, run() fills the slots, and the header's take_as() looks them up through
 * find_slot(), reading directly when a slot is missing or empty.
 */
#include "orvane_archive_io/entry_prefetch.hpp"

#include <algorithm>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "orvane_archive_io/entry_batch.hpp"

namespace orvane_archive_io {

void EntryPrefetch::add_slot(std::unique_ptr<SlotBase> slot) {
  auto index = zip_->find(slot->name);
  if (!index) return;
  // The compressed size stands for the work of an entry: run() both totals it and sorts by it.
  slot->stored_bytes = zip_->entry(*index).compressed_size;
  slots_.push_back(std::move(slot));
}

EntryPrefetch::SlotBase* EntryPrefetch::find_slot(std::string_view name, std::uint64_t count, std::size_t value_size,
                                                  bool hashes) {
  for (auto& slot : slots_) {
    // The name alone is not enough: one entry may be registered under several counts or value
    // sizes, each with its own result.
    if (slot->name == name && slot->count == count && slot->value_size == value_size && slot->hashes == hashes) {
      return slot.get();
    }
  }
  return nullptr;
}

void EntryPrefetch::run() {
  std::uint64_t total = 0;
  for (const auto& slot : slots_) total += slot->stored_bytes;
  // Alone, or with too little to share, each entry is read when taken: the same result, and no
  // payload waits in memory for its turn.
  if (total < kParallelEntryBytes || slots_.size() < 2 || tbb::this_task_arena::max_concurrency() == 1) return;
  std::vector<std::size_t> order(slots_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Indices are sorted, so slots_ keeps its order. Starting large entries first avoids one running
  // alone at the end.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return slots_[a]->stored_bytes > slots_[b]->stored_bytes; });
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, order.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        // Each k leads to a different slot, so the tasks write separate results without a lock.
        for (std::size_t k = r.begin(); k != r.end(); ++k) slots_[order[k]]->decode(*zip_);
      },
      tbb::simple_partitioner{});
}

}  // namespace orvane_archive_io
