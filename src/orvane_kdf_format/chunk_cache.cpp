/*
 * Serves decoded pieces from shards, each with its own table, recency list and byte counts under
 * one mutex. A request either hits, waits for another thread's load of the same key, or evicts to
 * make room, reserves its bytes and runs the loader with the mutex released. It then turns the
 * reservation into a resident entry under the mutex and hands out a pin. Pin counts are atomic and
 * each thread lists its own pins, so dropping a pin takes the mutex only when the shard has
 * waiters.
 */
#include "orvane_kdf_format/chunk_cache.hpp"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_kdf_format {

namespace {

// The pins the current thread holds, so that a request that could only ever fit once those pins are
// released fails instead of waiting for itself.
struct OwnPin {
  const void* cache;
  std::size_t shard;
  const cache_detail::Held* held;
  std::size_t bytes;
};
thread_local std::vector<OwnPin> OWN_PINS;

// Pins on one piece occupy its bytes once, so pieces are told apart by address: two pins on a
// 10-byte piece and one on a 5-byte piece give 15, not 25.
std::size_t own_pinned_bytes(const void* cache, std::size_t shard) {
  std::size_t total = 0;
  std::vector<const cache_detail::Held*> counted;
  for (const OwnPin& p : OWN_PINS) {
    if (p.cache != cache || p.shard != shard) continue;
    if (std::find(counted.begin(), counted.end(), p.held) != counted.end()) continue;
    counted.push_back(p.held);
    total += p.bytes;
  }
  return total;
}

}  // namespace

// For tree 1, chunk 2 this is 40503 ^ 2, whose low four bits are 5, so with 16 shards the chunk
// lives in shard 5.
std::uint64_t CacheKey::shard_hash() const {
  switch (kind) {
    case Kind::TreeChunk: return (std::uint64_t{first} * 40503u) ^ std::uint64_t{second};
    case Kind::DescriptorBlock: return first;
    case Kind::GeometryBlock: return std::uint64_t{first} * 2246822507u;
    case Kind::OriginBlock: return first;
  }
  return first;
}

// Packs the fields into 9 bytes by hand because the struct has padding, whose content is
// unspecified and could give equal keys different hashes.
std::size_t Cache::KeyHash::operator()(const CacheKey& k) const noexcept {
  std::uint8_t bytes[9];
  bytes[0] = static_cast<std::uint8_t>(k.kind);
  std::memcpy(bytes + 1, &k.first, 4);
  std::memcpy(bytes + 5, &k.second, 4);
  return static_cast<std::size_t>(XXH3_64bits(bytes, sizeof bytes));
}

// The probe ends because the table is at most half full, so a free bucket exists. The pointer
// holds only until the next insert or erase, which may move buckets.
Cache::Entry* Cache::EntryTable::find(const CacheKey& key) {
  if (size_ == 0) return nullptr;
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Bucket& b = buckets_[i];
    if (!b.used) return nullptr;
    if (b.key == key) return &b.entry;
  }
}

// Sizes go 64, 128, 256 and so on, since home() masks and needs a power of two. Homes depend on
// the size, so every entry is inserted afresh, which also recounts size_.
void Cache::EntryTable::grow() {
  std::vector<Bucket> old = std::move(buckets_);
  buckets_.assign(old.empty() ? 64 : old.size() * 2, Bucket{});
  size_ = 0;
  for (Bucket& b : old)
    if (b.used) insert_or_assign(b.key, std::move(b.entry));
}

void Cache::EntryTable::insert_or_assign(const CacheKey& key, Entry entry) {
  // With 64 buckets the 33rd entry triggers growth, as 2 * 33 > 64. An empty table gets its first
  // buckets here too.
  if (2 * (size_ + 1) > buckets_.size()) grow();  // at most half full
  const std::size_t mask = buckets_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Bucket& b = buckets_[i];
    if (b.used && !(b.key == key)) continue;
    if (!b.used) ++size_;
    b.key = key;
    b.used = true;
    b.entry = std::move(entry);
    return;
  }
}

void Cache::EntryTable::erase(const CacheKey& key) {
  if (size_ == 0) return;
  const std::size_t mask = buckets_.size() - 1;
  std::size_t hole = home(key);
  for (;; hole = (hole + 1) & mask) {
    if (!buckets_[hole].used) return;
    if (buckets_[hole].key == key) break;
  }
  buckets_[hole].entry = Entry{};
  buckets_[hole].used = false;
  --size_;
  // Move back every later member of the run that may not stay beyond the hole.
  for (std::size_t i = (hole + 1) & mask; buckets_[i].used; i = (i + 1) & mask) {
    // With 64 buckets, hole 62 and i 1, an entry whose home is 63 stays, as probing from 63 never
    // crosses the hole. One whose home is 62 must move, or find() would stop at the hole and miss
    // it.
    const std::size_t want = home(buckets_[i].key);
    // The bucket at i may move into the hole when its home is not within (hole, i], cyclically.
    const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    buckets_[hole] = std::move(buckets_[i]);
    buckets_[i].entry = Entry{};
    buckets_[i].used = false;
    hole = i;
  }
}

std::size_t cached_bytes(const Cached& value) {
  struct Size {
    std::size_t operator()(const DecodedTreeChunk& c) const { return static_cast<std::size_t>(c.decoded_bytes); }
    std::size_t operator()(const DescriptorBlock& b) const { return b.scalars.size(); }
    std::size_t operator()(const GeometryBlock& b) const { return b.records.size() * 24; }
    std::size_t operator()(const OriginBlock& b) const { return b.origins.size() * 8; }
  };
  return std::visit(Size{}, value);
}

// ---- pins ----

CachePin::CachePin(const Cache* cache, std::shared_ptr<cache_detail::Held> held, std::size_t shard)
    : cache_(cache), held_(std::move(held)), shard_(shard) {
  OWN_PINS.push_back(OwnPin{cache_, shard_, held_.get(), held_->bytes});
}

// The thread's pin record is found by the held pointer, which moves along, so it needs no update.
// The null held_ left in the source turns its release into a no-op.
CachePin::CachePin(CachePin&& other) noexcept
    : cache_(other.cache_), held_(std::move(other.held_)), shard_(other.shard_) {
  other.cache_ = nullptr;
}

CachePin& CachePin::operator=(CachePin&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = other.cache_;
    held_ = std::move(other.held_);
    shard_ = other.shard_;
    other.cache_ = nullptr;
  }
  return *this;
}

CachePin::~CachePin() { release(); }

const Cached& CachePin::value() const {
  ORVANE_CHECK(held_ != nullptr, "pin holds its value until dropped");
  return held_->value;
}

// Removes one matching record only, since a thread may hold several pins on the same piece.
void CachePin::release() noexcept {
  if (!held_) return;
  const cache_detail::Held* raw = held_.get();
  for (auto it = OWN_PINS.begin(); it != OWN_PINS.end(); ++it) {
    if (it->held == raw && it->cache == cache_) {
      OWN_PINS.erase(it);
      break;
    }
  }
  // The count must drop before on_pin_released looks for waiters: a waiter registers before it
  // checks pin counts, so either it sees the piece free or this thread sees the waiter.
  held_->pins.fetch_sub(1);
  held_.reset();
  if (cache_ != nullptr) cache_->on_pin_released(shard_);
  cache_ = nullptr;
}

void Cache::release_unpinned() {
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    // Capacity 0 is met only when nothing is resident or loading, so the walk covers the whole
    // list.
    evict_unpinned(shard->state, 0, 0);
    if (shard->waiters.load() > 0) shard->cond.notify_all();
  }
}

void Cache::on_pin_released(std::size_t shard) const {
  Shard& s = *shards_[shard];
  if (s.waiters.load() > 0) {
    // Taking the mutex means a waiter that has already checked for room is asleep by now, so the
    // notification cannot fall between its check and its wait.
    std::lock_guard lock(s.mutex);
    s.cond.notify_all();
  }
}

// Callers hold the shard mutex, so eviction cannot run between finding the piece and counting the
// pin.
CachePin Cache::make_pin(std::shared_ptr<cache_detail::Held> held, std::size_t shard) const {
  held->pins.fetch_add(1);
  return CachePin(this, std::move(held), shard);
}

// ---- the cache ----

std::shared_ptr<Cache> Cache::create(std::size_t cache_bytes, std::size_t max_in_flight_bytes,
                                     std::size_t address_map_bytes, std::size_t largest_item_bytes) {
  std::shared_ptr<Cache> c(new Cache());
  // A budget of 40 with items of 10 gives 4 shards, and a ratio of 3 rounds down to 2, so an item
  // of the largest size still fits in one shard.
  const std::size_t limit = std::min<std::size_t>(cache_bytes / std::max<std::size_t>(largest_item_bytes, 1), 16);
  std::size_t count = 1;
  while (count * 2 <= limit) count *= 2;
  c->shard_mask_ = count - 1;
  c->cache_bytes_ = cache_bytes;
  c->max_in_flight_bytes_ = max_in_flight_bytes;
  c->address_map_bytes_ = address_map_bytes;
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->capacity = cache_bytes / count;
    c->shards_.push_back(std::move(shard));
  }
  return c;
}

Cache::~Cache() = default;

// Detaches a slot from the list but keeps its number. Links are indices rather than pointers, so
// they survive growth of the recency vector.
void Cache::unlink(State& st, std::size_t slot) {
  Recency& node = st.recency[slot];
  if (node.prev) st.recency[*node.prev].next = node.next;
  else st.head = node.next;
  if (node.next) st.recency[*node.next].prev = node.prev;
  else st.tail = node.prev;
  node.prev.reset();
  node.next.reset();
}

void Cache::append(State& st, std::size_t slot) {
  Recency& node = st.recency[slot];
  node.prev = st.tail;
  node.next.reset();
  if (st.tail) st.recency[*st.tail].next = slot;
  else st.head = slot;
  st.tail = slot;
}

void Cache::touch(State& st, std::size_t slot) {
  if (st.tail == slot) return;
  unlink(st, slot);
  append(st, slot);
}

// Walks from the least recently used end, skipping pinned pieces, until `bytes` more would fit or
// the list ends. It does not report success, so callers that need room check again. The shard
// mutex must be held.
void Cache::evict_unpinned(State& st, std::size_t capacity, std::size_t bytes) {
  const auto need = [&] {
    // The sums saturate at the maximum instead of wrapping, so an overflow reads as too much
    // rather than as room.
    std::size_t n = st.loading_bytes;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    n = (max - n < st.resident_bytes) ? max : n + st.resident_bytes;
    n = (max - n < bytes) ? max : n + bytes;
    return n;
  };
  if (need() <= capacity || !st.head) return;
  std::optional<std::size_t> at = st.head;
  while (at) {
    const std::size_t slot = *at;
    // Read before unlink() clears the node's links.
    const std::optional<std::size_t> next = st.recency[slot].next;
    const CacheKey key = st.recency[slot].key;
    Entry* entry = st.entries.find(key);
    ORVANE_CHECK(entry != nullptr, "no entry found for key");
    if (entry->held->pins.load() == 0) {
      const std::size_t freed = entry->bytes;
      st.entries.erase(key);
      unlink(st, slot);
      st.free_slots.push_back(slot);
      st.resident_bytes -= freed;
      st.evictions += 1;
    }
    if (need() <= capacity || !next) break;
    at = next;
  }
}

KdfResult<CachePin> Cache::get_or_load(CacheKey key, std::size_t bytes, Loader loader) {
  if (bytes > cache_bytes_ || bytes > max_in_flight_bytes_) {
    return std::unexpected(KdfError::resource_limit(fmt::format("decoded item requires {} bytes; cache={} in-flight={}",
                                                                bytes, cache_bytes_, max_in_flight_bytes_)));
  }
  const std::size_t index = shard_of(key);
  Shard& shard = *shards_[index];
  if (bytes > shard.capacity) {
    return std::unexpected(KdfError::resource_limit(
        fmt::format("decoded item requires {} bytes; this cache splits {} bytes                  into {} shards of {}",
                    bytes, cache_bytes_, shards_.size(), shard.capacity)));
  }
  std::unique_lock lock(shard.mutex);
  State& st = shard.state;
  while (true) {
    if (Entry* entry = st.entries.find(key); entry != nullptr) {
      touch(st, entry->slot);
      st.cache_hits += 1;
      CachePin pin = make_pin(entry->held, index);
      return pin;
    }
    if (st.loading.contains(key)) {
      st.duplicate_load_waits += 1;
      shard.waiters.fetch_add(1);
      shard.cond.wait(lock);
      shard.waiters.fetch_sub(1);
      continue;
    }
    // Registering before the eviction pass makes a pin dropped during or after that pass see a
    // waiter and notify.
    shard.waiters.fetch_add(1);
    evict_unpinned(st, shard.capacity, bytes);
    if (st.loading_bytes + st.resident_bytes + bytes <= shard.capacity) {
      shard.waiters.fetch_sub(1);
      break;
    }
    // Room held by this thread's own pins never comes back while it waits.
    const std::size_t own = own_pinned_bytes(this, index);
    if (own + bytes > shard.capacity) {
      shard.waiters.fetch_sub(1);
      return std::unexpected(KdfError::resource_limit(
          fmt::format("decoded item requires {} bytes but the requesting thread pins {} bytes of its {}-byte shard",
                      bytes, own, shard.capacity)));
    }
    shard.cond.wait(lock);
    shard.waiters.fetch_sub(1);
  }
  // From here other requests for the key wait, and the reserved bytes count against the shard
  // while the mutex is released for the load.
  st.loading.insert(key);
  st.loading_bytes += bytes;
  st.cache_misses += 1;
  lock.unlock();

  // A failed exchange reloads `current`, so the limit is tested again against the fresh value. The
  // peak is raised the same way and never lowered.
  const auto try_reserve = [&] {
    std::size_t current = in_flight_.load();
    while (current + bytes <= max_in_flight_bytes_) {
      if (in_flight_.compare_exchange_weak(current, current + bytes)) {
        std::size_t peak = peak_in_flight_.load();
        while (peak < current + bytes && !peak_in_flight_.compare_exchange_weak(peak, current + bytes)) {
        }
        return true;
      }
    }
    return false;
  };
  if (!try_reserve()) {
    std::unique_lock flight(in_flight_mutex_);
    // Counted before the predicate runs again, so a load that finishes in between is either seen
    // by the predicate or sees this waiter and notifies.
    in_flight_waiters_.fetch_add(1);
    in_flight_cond_.wait(flight, try_reserve);
    in_flight_waiters_.fetch_sub(1);
  }

  // Leaves the shard mutex locked, so the rest of the function, including the error paths, runs
  // under it.
  const auto release_reservations = [&] {
    lock.lock();
    st.loading.erase(key);
    st.loading_bytes -= bytes;
    in_flight_.fetch_sub(bytes);
    if (in_flight_waiters_.load() > 0) {
      std::lock_guard flight(in_flight_mutex_);
      in_flight_cond_.notify_all();
    }
  };
  // A placeholder that the loader's result replaces.
  KdfResult<std::pair<Cached, std::size_t>> loaded = std::unexpected(KdfError::invalid_format(""));
  try {
    loaded = loader();
  } catch (...) {
    release_reservations();
    // Waiters for this key wake to find neither an entry nor a load, and one of them becomes the
    // next loader.
    if (shard.waiters.load() > 0) shard.cond.notify_all();
    throw;
  }
  release_reservations();
  if (!loaded) {
    if (shard.waiters.load() > 0) shard.cond.notify_all();
    return std::unexpected(std::move(loaded.error()));
  }
  // Room was made for exactly `bytes`, so a piece of another size is refused rather than let the
  // shard's accounting drift.
  const std::size_t produced = cached_bytes(loaded->first);
  if (produced != bytes) {
    if (shard.waiters.load() > 0) shard.cond.notify_all();
    return std::unexpected(
        KdfError::shape_mismatch(fmt::format("decoded item declared {} bytes but produced {}", bytes, produced)));
  }
  auto held = std::make_shared<cache_detail::Held>();
  held->value = std::move(loaded->first);
  held->bytes = produced;
  // The reservation was released under this same hold of the mutex, so no other thread sees the
  // room as free in between.
  st.resident_bytes += produced;
  st.read_calls += 1;
  st.compressed_bytes += loaded->second;
  st.decoded_bytes += produced;
  st.peak_resident_bytes = std::max(st.peak_resident_bytes, st.resident_bytes);
  std::size_t slot = 0;
  if (!st.free_slots.empty()) {
    slot = st.free_slots.back();
    st.free_slots.pop_back();
  } else {
    slot = st.recency.size();
    st.recency.emplace_back();
  }
  st.recency[slot] = Recency{std::nullopt, std::nullopt, key};
  append(st, slot);
  st.entries.insert_or_assign(key, Entry{held, produced, slot});
  // Woken threads cannot proceed until the mutex is released, by which time the new piece is
  // pinned.
  if (shard.waiters.load() > 0) shard.cond.notify_all();
  CachePin pin = make_pin(std::move(held), index);
  return pin;
}

// Shards are locked one after another, so under load the totals are not one instant's picture. The
// resident peak sums each shard's own peak, which may have occurred at different times.
CacheStats Cache::stats() const {
  CacheStats s;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    const State& st = shard->state;
    s.read_calls += st.read_calls;
    s.compressed_bytes += st.compressed_bytes;
    s.decoded_bytes += st.decoded_bytes;
    s.cache_hits += st.cache_hits;
    s.cache_misses += st.cache_misses;
    s.evictions += st.evictions;
    s.duplicate_load_waits += st.duplicate_load_waits;
    s.resident_bytes += st.resident_bytes;
    s.peak_resident_bytes += st.peak_resident_bytes;
  }
  s.in_flight_bytes = in_flight_.load();
  s.peak_in_flight_bytes = peak_in_flight_.load();
  s.address_map_bytes = address_map_bytes_;
  return s;
}

void Cache::reset_counters() {
  peak_in_flight_.store(in_flight_.load());
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    State& st = shard->state;
    st.read_calls = st.compressed_bytes = st.decoded_bytes = 0;
    st.cache_hits = st.cache_misses = st.evictions = st.duplicate_load_waits = 0;
    st.peak_resident_bytes = st.resident_bytes;
  }
}

}  // namespace orvane_kdf_format
