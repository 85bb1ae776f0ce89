#pragma once

// The decoded pieces of one open `.kdf` (tree chunks, descriptor, geometry and origin blocks) under a
// byte budget split over 1 to 16 shards: each piece is loaded once however many threads ask, pinned
// while in use, and unpinned pieces are evicted least recently used first when a load needs room.
// A second budget bounds the decoded bytes of all loads in progress at once.

#include <atomic>
#include <concepts>
#include <type_traits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "orvane_kdf_format/kdf_error.hpp"
#include "orvane_kdf_format/kdf_input.hpp"
#include "orvane_kdf_format/tree_chunk.hpp"

namespace orvane_kdf_format {

struct CacheKey {
  enum class Kind : std::uint8_t { TreeChunk = 0, DescriptorBlock = 1, GeometryBlock = 2, OriginBlock = 3 };
  Kind kind = Kind::TreeChunk;
  std::uint32_t first = 0;   // tree, or block index
  std::uint32_t second = 0;  // chunk (tree chunks only)

  static CacheKey tree_chunk(std::uint32_t tree, std::uint32_t chunk) { return {Kind::TreeChunk, tree, chunk}; }
  static CacheKey descriptor_block(std::uint32_t b) { return {Kind::DescriptorBlock, b, 0}; }
  static CacheKey geometry_block(std::uint32_t b) { return {Kind::GeometryBlock, b, 0}; }
  static CacheKey origin_block(std::uint32_t b) { return {Kind::OriginBlock, b, 0}; }

  // Chooses the shard by its low bits.
  std::uint64_t shard_hash() const;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

struct DescriptorBlock {
  std::vector<std::uint8_t> scalars;  // rows × D, rows in storage order
};
struct GeometryBlock {
  std::vector<KeypointGeometry> records;
};
struct OriginBlock {
  std::vector<FeatureOrigin> origins;
};

// A decoded piece; the alternative matches the key's kind.
using Cached = std::variant<DecodedTreeChunk, DescriptorBlock, GeometryBlock, OriginBlock>;

// The bytes the cache charges for a value: a chunk's declared size, 1, 24 or 8 bytes per row.
std::size_t cached_bytes(const Cached& value);

struct CacheStats {
  std::size_t read_calls = 0;
  std::size_t compressed_bytes = 0;
  std::size_t decoded_bytes = 0;
  std::size_t cache_hits = 0;
  std::size_t cache_misses = 0;
  std::size_t evictions = 0;
  std::size_t duplicate_load_waits = 0;
  std::size_t resident_bytes = 0;
  std::size_t peak_resident_bytes = 0;
  std::size_t in_flight_bytes = 0;
  std::size_t peak_in_flight_bytes = 0;
  std::size_t address_map_bytes = 0;
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

class Cache;

namespace cache_detail {
// A ready value with its explicit pin count (pins never rely on the shared pointer's use count).
struct Held {
  Cached value;
  std::size_t bytes = 0;
  std::atomic<std::size_t> pins{0};
};
}  // namespace cache_detail

// A caller's hold on a ready piece: while it lives, the piece is not evicted. Release it on the thread
// that took it, and before the cache goes.
class CachePin {
public:
  CachePin(CachePin&& other) noexcept;
  CachePin& operator=(CachePin&& other) noexcept;
  CachePin(const CachePin&) = delete;
  CachePin& operator=(const CachePin&) = delete;
  ~CachePin();

  const Cached& value() const;
  std::size_t shard() const { return shard_; }

private:
  friend class Cache;
  CachePin(const Cache* cache, std::shared_ptr<cache_detail::Held> held, std::size_t shard);
  void release() noexcept;

  const Cache* cache_ = nullptr;
  std::shared_ptr<cache_detail::Held> held_;
  std::size_t shard_ = 0;
};

// A borrowed one-shot loader: (the value, the compressed bytes it read) or an error. Binds any
// callable without copying or allocating; the callable must outlive the call it is passed to.
class LoaderRef {
public:
  using Result = KdfResult<std::pair<Cached, std::size_t>>;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, LoaderRef> && std::invocable<F&>)
  LoaderRef(F&& f)  // NOLINT: implicit on purpose, so that lambdas pass straight in
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o) -> Result { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  Result operator()() const { return call_(object_); }

private:
  void* object_;
  Result (*call_)(void*);
};

class Cache {
public:
  // Runs on the requesting thread with no lock of the cache held.
  using Loader = LoaderRef;

  // An empty cache. Shards: the largest power of two ≤ min(cache_bytes / max(largest_item_bytes, 1), 16)
  // (1 when that is 0 or 1), each with capacity cache_bytes / count.
  static std::shared_ptr<Cache> create(std::size_t cache_bytes, std::size_t max_in_flight_bytes,
                                       std::size_t address_map_bytes, std::size_t largest_item_bytes);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  // The ready piece of `key`, or the loader's piece, which must weigh exactly `bytes`. ResourceLimit
  // when `bytes` exceeds the whole budget, the in-flight budget or the key's shard, and when the piece
  // could never fit beside the pins the calling thread itself holds in that shard; room taken by
  // other threads' pins or loads is waited for.
  KdfResult<CachePin> get_or_load(CacheKey key, std::size_t bytes, Loader loader);

  // Lets go of every piece no one pins, in every shard, as eviction does: after a pass over the whole
  // file its pieces need not stay resident beside what the caller does next.
  void release_unpinned();

  CacheStats stats() const;
  // Zeroes the seven counters and restarts the peaks from the current gauges.
  void reset_counters();

  std::size_t shard_count() const { return shards_.size(); }
  std::size_t shard_capacity() const { return shards_.front()->capacity; }
  std::size_t shard_of(const CacheKey& key) const { return static_cast<std::size_t>(key.shard_hash()) & shard_mask_; }
  // Threads waiting in `shard` for a load or for room (what a pin release wakes).
  std::size_t waiting_threads(std::size_t shard) const { return shards_[shard]->waiters.load(); }

private:
  struct Recency {
    std::optional<std::size_t> prev;
    std::optional<std::size_t> next;
    CacheKey key;
  };
  struct Entry {
    std::shared_ptr<cache_detail::Held> held;
    std::size_t bytes = 0;
    std::size_t slot = 0;
  };
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept;
  };
  // The ready entries of a shard: open addressing with linear probing in one array, so that a lookup,
  // which every query makes once per leaf it measures, costs one memory fetch rather than a walk
  // through separately allocated nodes. Deletion shifts the following run back; no tombstones.
  class EntryTable {
  public:
    Entry* find(const CacheKey& key);
    void insert_or_assign(const CacheKey& key, Entry entry);
    void erase(const CacheKey& key);
    std::size_t size() const { return size_; }

  private:
    struct Bucket {
      CacheKey key;
      bool used = false;
      Entry entry;
    };
    std::size_t home(const CacheKey& key) const { return KeyHash{}(key) & (buckets_.size() - 1); }
    void grow();
    std::vector<Bucket> buckets_;
    std::size_t size_ = 0;
  };
  struct State {
    std::optional<std::size_t> head;
    std::optional<std::size_t> tail;
    std::vector<Recency> recency;
    std::vector<std::size_t> free_slots;
    EntryTable entries;
    std::unordered_set<CacheKey, KeyHash> loading;
    std::size_t loading_bytes = 0;
    std::size_t resident_bytes = 0;
    std::size_t read_calls = 0;
    std::size_t compressed_bytes = 0;
    std::size_t decoded_bytes = 0;
    std::size_t cache_hits = 0;
    std::size_t cache_misses = 0;
    std::size_t evictions = 0;
    std::size_t duplicate_load_waits = 0;
    std::size_t peak_resident_bytes = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    State state;
    std::atomic<std::size_t> waiters{0};
    std::size_t capacity = 0;
    std::condition_variable cond;
  };

  Cache() = default;
  friend class CachePin;
  void evict_unpinned(State& state, std::size_t capacity, std::size_t bytes);
  static void touch(State& state, std::size_t slot);
  static void append(State& state, std::size_t slot);
  static void unlink(State& state, std::size_t slot);
  void on_pin_released(std::size_t shard) const;
  CachePin make_pin(std::shared_ptr<cache_detail::Held> held, std::size_t shard) const;

  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t shard_mask_ = 0;
  std::size_t cache_bytes_ = 0;
  std::size_t max_in_flight_bytes_ = 0;
  std::size_t address_map_bytes_ = 0;
  // The in-flight pair is kept in atomics so that reservations that fit take no lock; the mutex
  // serves only threads that must wait for room.
  mutable std::mutex in_flight_mutex_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_in_flight_{0};
  std::atomic<std::size_t> in_flight_waiters_{0};
  std::condition_variable in_flight_cond_;
};

}  // namespace orvane_kdf_format
