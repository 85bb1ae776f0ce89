#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/zip_writer.hpp"

namespace orvane_archive_io {

// Entries of one archive compressed together on the process-wide pool and stored in the order they
// were added. Every frame is the one write_binary_entry makes, so the file's bytes do not depend on
// the thread count. Array payloads are borrowed and must stay unchanged until store() returns.
class EntryBatch {
public:
  explicit EntryBatch(int level) : level_(level) {}

  // Queues an array entry whose payload is the caller's memory.
  void add(std::string name, std::span<const std::uint8_t> payload);
  // Queues a JSON entry; the batch keeps the text, and the returned view stays valid as long as the batch.
  std::string_view add_text(std::string name, std::string text);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t payload_bytes() const { return payload_bytes_; }

  // Compresses every queued entry (in parallel once the payloads are large enough to pay for it and
  // the arena has more than one thread),
  // then stores them into `zip` in order. The first failure in that order is returned, as writing
  // them one by one with write_binary_entry would: InvalidFormat from compression, Zip or Io from
  // the zip layer. Each frame is released as soon as it is stored. Afterwards no entry is queued (the kept texts stay).
  std::expected<void, ArchiveIoError> store(ZipWriter& zip);

private:
  struct Pending {
    std::string name;
    std::span<const std::uint8_t> payload;
  };
  int level_;
  std::vector<Pending> entries_;
  std::deque<std::string> texts_;  // stable addresses for the views handed out
  std::uint64_t payload_bytes_ = 0;
};

// Below this many payload bytes an archive's entries are compressed or decoded one after another:
// spreading them over the pool would cost more than it saves.
inline constexpr std::uint64_t kParallelEntryBytes = std::uint64_t{1} << 20;

}  // namespace orvane_archive_io
