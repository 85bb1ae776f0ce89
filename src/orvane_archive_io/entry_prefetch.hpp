#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/zip_reader.hpp"

namespace orvane_archive_io {

// Array entries of one archive decoded together on the process-wide pool ahead of a reader that then
// takes them one by one in its own order. A taken array is exactly what read_binary_array (or
// read_grouped_array, read_uint128_array) would have returned at that point, error included, so
// the reader's first failure stays the one of reading its entries one after another. Each entry is
// streamed from the file into the storage that is returned; nothing is held twice.
class EntryPrefetch {
public:
  explicit EntryPrefetch(const ZipReader& zip) : zip_(&zip) {}

  const ZipReader& zip() const { return *zip_; }

  // Registers entry `name` as `count` values of `value_size` bytes held as elements of T. A name the
  // archive does not hold is left to take(), which reports it where the reader asks for it.
  template <class T>
  void add(std::string name, std::uint64_t count, std::size_t value_size = sizeof(T)) {
    add_slot(std::make_unique<Slot<T>>(std::move(name), count, value_size, false));
  }
  void add_hashes(std::string name, std::uint64_t count) {
    add_slot(std::make_unique<Slot<DigestBytes>>(std::move(name), count, sizeof(DigestBytes), true));
  }

  // Decodes every registered entry, largest first, in parallel once their stored bytes are large
  // enough to pay for it; small archives, and a one-thread arena, are left to take(), which then
  // reads each entry itself.
  void run();

  // The registered entry's result, moved out; an entry not registered under that request (or
  // already taken, or not run) is read now.
  template <class T>
  std::expected<std::vector<T>, ArchiveIoError> take(std::string_view name, std::uint64_t count,
                                                      std::size_t value_size = sizeof(T)) {
    return take_as<T>(name, count, value_size, false);
  }
  std::expected<std::vector<DigestBytes>, ArchiveIoError> take_hashes(std::string_view name, std::uint64_t count) {
    return take_as<DigestBytes>(name, count, sizeof(DigestBytes), true);
  }

private:
  struct SlotBase {
    SlotBase(std::string n, std::uint64_t c, std::size_t v, bool h)
        : name(std::move(n)), count(c), value_size(v), hashes(h) {}
    virtual ~SlotBase() = default;
    virtual void decode(const ZipReader& zip) = 0;
    std::string name;
    std::uint64_t count;
    std::size_t value_size;
    bool hashes;
    std::uint64_t stored_bytes = 0;
  };
  template <class T>
  struct Slot final : SlotBase {
    using SlotBase::SlotBase;
    void decode(const ZipReader& zip) override {
      result = entry_detail::read_elements<T>(zip, name, count, value_size, hashes);
    }
    std::optional<std::expected<std::vector<T>, ArchiveIoError>> result;
  };

  void add_slot(std::unique_ptr<SlotBase> slot);
  SlotBase* find_slot(std::string_view name, std::uint64_t count, std::size_t value_size, bool hashes);

  template <class T>
  std::expected<std::vector<T>, ArchiveIoError> take_as(std::string_view name, std::uint64_t count,
                                                         std::size_t value_size, bool hashes) {
    if (auto* slot = dynamic_cast<Slot<T>*>(find_slot(name, count, value_size, hashes)); slot && slot->result) {
      auto out = std::move(*slot->result);
      slot->result.reset();
      return out;
    }
    return entry_detail::read_elements<T>(*zip_, name, count, value_size, hashes);
  }

  const ZipReader* zip_;
  std::vector<std::unique_ptr<SlotBase>> slots_;
};

}  // namespace orvane_archive_io
