#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_sift_format {

std::expected<std::vector<SiftFeatures>, std::string> read_sift_features_parallel(
    std::span<const std::filesystem::path> paths) {
  std::vector<std::optional<SiftFeatures>> slots(paths.size());
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::string> first_error;
  tbb::task_group_context context;

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, paths.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Once a failure is recorded no further file is started; one already being read is dropped.
          if (failed.load(std::memory_order_acquire)) return;
          auto features = read_sift_features(paths[i]);
          if (features) {
            slots[i] = std::move(*features);
            continue;
          }
          {
            std::lock_guard lock(error_mutex);
            if (!first_error) first_error = paths[i].string() + ": " + features.error().message();
          }
          failed.store(true, std::memory_order_release);
          context.cancel_group_execution();
          return;
        }
      },
      tbb::simple_partitioner{}, context);

  if (first_error) return std::unexpected(std::move(*first_error));
  std::vector<SiftFeatures> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace orvane_sift_format
