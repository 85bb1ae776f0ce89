#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_progress/progress.hpp"

namespace orvane_core::camera::photograph_cache {

using Pyramid = std::shared_ptr<const image::ImageU8Pyramid>;

// A file's modification time; two absent times are equal, an absent time never equals a present one.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};
struct FileStampValue {
  std::uint64_t length = 0;
  std::optional<FileTime> modified;
  bool operator==(const FileStampValue&) const = default;
};
// None when the file's metadata cannot be read.
using FileStamp = std::optional<FileStampValue>;

// The length and modification time of the file (symbolic links followed).
FileStamp file_stamp(const std::filesystem::path& path);

// VYO_EXPLORER_PHOTOGRAPH_CACHE_MB × 10⁶ bytes (saturating) when it holds a plain unsigned decimal
// (white space trimmed, optional "+"); otherwise a quarter of physical memory within [1 GiB, 16 GiB],
// or 4 GiB when the memory size is unknown. Read anew on each call.
std::uint64_t default_budget_bytes();
// The same rule over a given variable value (nullptr: unset) and the memory query's page count and size.
std::uint64_t budget_bytes_from(const char* variable, long physical_pages, long page_size);

// How a request was answered.
enum class Found { Decoded, Cached };

struct PeekState {
  enum class Kind { Absent, Ready, Unreadable };
  Kind kind = Kind::Absent;
  Pyramid pyramid;  // set for Ready
  // For Unreadable: the reading's sentence, and the file's stamp when it was read, so that a caller can
  // tell a file that changed (or appeared) since.
  std::string error;
  FileStamp stamp;
};

struct PhotographCacheStats {
  std::uint64_t entries = 0;  // slots holding a pyramid
  std::uint64_t charged_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t reuses = 0;
  std::uint64_t decodes = 0;
};

// One result per path in path order, with how each was had; the three counts add up to the paths.
struct GetManyResult {
  std::vector<Pyramid> pyramids;  // null: unreadable
  std::uint64_t read_from_disk = 0;
  std::uint64_t reused = 0;
  std::uint64_t unreadable = 0;
};

// Turns a file into pixels; ImageU8::read_rgb unless a test gives another.
using Decoder = std::function<std::expected<image::ImageU8, image::ImageDecodeError>(const std::filesystem::path&)>;

// Decoded photographs and their pyramids by path and file stamp, within a byte budget (0: nothing is
// kept), evicting the least recently used first. Safe for any number of threads; the mutex is never
// held while a file is stat'ed, decoded or waited on.
class PhotographCache {
public:
  // `levels` (at least 1; 0 is a contract break) pyramid levels per photograph.
  PhotographCache(std::uint64_t budget_bytes, std::size_t levels, Decoder decoder = {});
  PhotographCache(const PhotographCache&) = delete;
  PhotographCache& operator=(const PhotographCache&) = delete;

  // The photograph's pyramid, or null when it cannot be read; decoded at most once at a time.
  Pyramid get(const std::filesystem::path& path);
  // `error`, when given, receives why the pyramid is null.
  std::pair<Pyramid, Found> get_found(const std::filesystem::path& path, std::string* error = nullptr);
  // get_found of every path on the process-wide pool; Cancelled when the handle is cancelled by the end.
  std::expected<GetManyResult, orvane_progress::Cancelled> get_many(const std::vector<std::filesystem::path>& paths,
                                                                     const orvane_progress::Progress& progress);
  // What the cache holds for the path, without decoding or waiting; a ready or unreadable slot is touched.
  PeekState peek_state(const std::filesystem::path& path);
  Pyramid peek(const std::filesystem::path& path);
  // Drops the path's failed reading, so that the next request reads the file again; a photograph that
  // was read, or is being read, stays.
  void forget_unreadable(const std::filesystem::path& path);
  PhotographCacheStats stats() const;

  std::size_t levels() const { return levels_; }
  std::uint64_t budget_bytes() const { return budget_; }

private:
  struct Slot;
  struct Entry {
    std::filesystem::path path;  // as the request that created it spelled it
    std::shared_ptr<Slot> slot;
  };
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const std::string& key) const;
  };

  // Null, with the reason in `error`, when the file cannot be read.
  Pyramid decode(const std::filesystem::path& path, std::string& error) const;
  void charge(const std::string& key, const std::shared_ptr<Slot>& slot, std::uint64_t bytes);
  std::shared_ptr<Slot> find_slot(const std::string& key) const;
  void touch(Slot& slot);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, SeededHash> map_;
  std::uint64_t charged_ = 0;
  const std::uint64_t budget_;
  const std::size_t levels_;
  Decoder decoder_;
  std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> reuses_{0};
  std::atomic<std::uint64_t> decodes_{0};
};

// The map key of a path: repeated separators, "." components (but a leading one) and a trailing
// separator make no difference; nothing else is normalised.
std::string path_key(const std::filesystem::path& path);

}  // namespace orvane_core::camera::photograph_cache
