/*
 * Reads many feature files in parallel and returns their features in the order of the paths, or
 * one error. The tasks share a slot per file, the lowest failed index and its message, so the
 * error reported is that of the earliest failing path however the threads run.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_sift_format {

std::expected<std::vector<SiftFeatures>, std::string> read_sift_features_parallel(
    std::span<const std::filesystem::path> paths) {
  std::vector<std::optional<SiftFeatures>> slots(paths.size());
  // The lowest index that failed so far: a later file need not be read, an earlier one still decides.
  std::atomic<std::size_t> failed_at{paths.size()};
  std::mutex error_mutex;
  std::optional<std::string> first_error;

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, paths.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          if (i > failed_at.load(std::memory_order_acquire)) return;
          auto features = read_sift_features(paths[i]);
          if (features) {
            slots[i] = std::move(*features);
            continue;
          }
          std::lock_guard lock(error_mutex);
          // Compared again under the lock: if files 3 and 7 both fail, 3 replaces the message of
          // 7, and 7 leaves that of 3 alone.
          if (i < failed_at.load(std::memory_order_relaxed)) {
            first_error = paths[i].string() + ": " + features.error().message();
            failed_at.store(i, std::memory_order_release);
          }
          return;
        }
      },
      tbb::simple_partitioner{});

  if (first_error) return std::unexpected(std::move(*first_error));
  std::vector<SiftFeatures> out;
  out.reserve(slots.size());
  // With no error no file was skipped, so each slot holds a value.
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace orvane_sift_format
