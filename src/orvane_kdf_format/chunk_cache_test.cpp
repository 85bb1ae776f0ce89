/*
 * Checks the cache through its public calls: shard layout, recency order, refusals, failed loads,
 * pins and counters. Most cases choose budgets so small that the expected evictions can be worked
 * out by hand. The threaded cases hold a loader or a pin in place, wait until a counter shows that
 * the other thread has reached the intended point, and only then let go.
 */
#include "orvane_kdf_format/chunk_cache.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_kdf_format {
namespace {

// A loader producing a descriptor block of `bytes` bytes, counting its runs.
std::function<KdfResult<std::pair<Cached, std::size_t>>()> block_loader(std::size_t bytes, std::atomic<int>* runs = nullptr, std::size_t compressed = 3) {
  // Captures by copy, since the returned function outlives this call. `runs` is copied as a
  // pointer, so the counter must live as long as the loader is used.
  return [=]() -> KdfResult<std::pair<Cached, std::size_t>> {
    if (runs) runs->fetch_add(1);
    return std::pair<Cached, std::size_t>{DescriptorBlock{std::vector<std::uint8_t>(bytes, 7)}, compressed};
  };
}

// Lets a test fix the order of threads by state it can observe instead of by sleeping for a
// guessed time.
void wait_until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(KdfCache, ShardLayout) {
  struct Case {
    std::size_t cache, largest, shards, capacity;
  };
  const std::size_t mib = 1 << 20;
  // The cases cover the cap of 16, a ratio of 3 rounded down to 2 shards, a largest item of 0
  // treated as 1, and remainders that are dropped: 15 bytes over 8 shards leave a capacity of 1
  // each.
  for (const Case& c : {Case{256 * mib, mib, 16, 16 * mib}, Case{64 * mib, mib, 16, 4 * mib},
                        Case{3 * mib, mib, 2, 1572864}, Case{3 * mib / 2, mib, 1, 3 * mib / 2}, Case{16, 0, 16, 1},
                        Case{5, 1, 4, 1}, Case{15, 1, 8, 1}, Case{19, 10, 1, 19}}) {
    auto cache = Cache::create(c.cache, c.cache, 0, c.largest);
    EXPECT_EQ(cache->shard_count(), c.shards) << c.cache << "/" << c.largest;
    EXPECT_EQ(cache->shard_capacity(), c.capacity) << c.cache << "/" << c.largest;
  }
  // Consecutive descriptor blocks go to consecutive shards; geometry blocks by the odd multiplier.
  auto cache = Cache::create(16, 16, 0, 1);
  // With 16 shards the mask is 15, and 17 & 15 is 1.
  EXPECT_EQ(cache->shard_of(CacheKey::descriptor_block(17)), 1u);
  EXPECT_EQ(cache->shard_of(CacheKey::geometry_block(1)), 2246822507u & 15u);
  EXPECT_EQ(cache->shard_of(CacheKey::tree_chunk(1, 2)), (40503u ^ 2u) & 15u);
}

// Thousands of requests over keys of every kind, in a fixed pseudo-random order, through one shard
// that holds 40 pieces: each request is a hit or a miss exactly as a plain least-recently-used list
// says, every piece served is the one its key loaded, and the counters agree with the list's.
TEST(KdfCache, ManyKeysFollowALeastRecentlyUsedList) {
  // 320 / 1280 is 0, which still yields one shard. A single shard matters because recency is kept
  // per shard, so only then does one list model the whole cache.
  auto cache = Cache::create(40 * 8, 40 * 8, 0, 8 * 160);  // one shard of 320 bytes, pieces of 8
  ASSERT_EQ(cache->shard_count(), 1u);
  std::vector<CacheKey> keys;
  // Makes 240 distinct keys, six times what fits. Holding 40 pieces also makes the entry table
  // grow from 64 to 128 buckets, at the 33rd entry.
  for (std::uint32_t i = 0; i < 60; ++i) {
    keys.push_back(CacheKey::descriptor_block(i * 7919));
    keys.push_back(CacheKey::geometry_block(i));
    keys.push_back(CacheKey::origin_block(i));
    keys.push_back(CacheKey::tree_chunk(i % 5, i));
  }
  // Derives the content from the key, so a lookup that returned another key's piece would show up
  // as different bytes.
  const auto mark = [&](const CacheKey& k) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(k.kind) * 61 + k.first * 3 + k.second);
  };
  std::vector<CacheKey> lru;  // least recent first
  std::size_t hits = 0, misses = 0, evictions = 0;
  std::uint64_t state = 12345;
  for (int step = 0; step < 20000; ++step) {
    // Unsigned arithmetic wraps, and the fixed seed repeats the same sequence in every run. The
    // pick uses the high bits, as the low bits of such a generator have short periods.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Mostly a hot quarter of the keys, so that both hits and evictions are frequent.
    const std::size_t pick = (state >> 33) % (step % 3 == 0 ? keys.size() : keys.size() / 4);
    const CacheKey key = keys[pick];
    // The pin drops at the end of each step, so nothing is pinned at the next request and the
    // oldest piece can be evicted, as the model assumes. The cache checks only the size, so a
    // descriptor block serves for every kind of key.
    auto pin = cache->get_or_load(key, 8, [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
      return std::pair<Cached, std::size_t>{DescriptorBlock{std::vector<std::uint8_t>(8, mark(key))}, 1};
    });
    ASSERT_TRUE(pin);
    EXPECT_EQ(std::get<DescriptorBlock>(pin->value()).scalars, std::vector<std::uint8_t>(8, mark(key)));
    const auto at = std::find(lru.begin(), lru.end(), key);
    if (at != lru.end()) {
      ++hits;
      lru.erase(at);
    } else {
      ++misses;
      if (lru.size() == 40) {
        lru.erase(lru.begin());
        ++evictions;
      }
    }
    lru.push_back(key);
  }
  const CacheStats s = cache->stats();
  EXPECT_EQ(s.cache_hits, hits);
  EXPECT_EQ(s.cache_misses, misses);
  EXPECT_EQ(s.evictions, evictions);
  // Once 40 pieces are in, each eviction makes way for one load, so the shard ends full.
  EXPECT_EQ(s.resident_bytes, 40u * 8);
  EXPECT_GT(hits, 1000u);
  EXPECT_GT(evictions, 1000u);
}

TEST(KdfCache, BothLimitSentences) {
  auto cache = Cache::create(40, 40, 123, 10);
  EXPECT_EQ(cache->shard_count(), 4u);
  EXPECT_EQ(cache->shard_capacity(), 10u);
  // 12 bytes pass the whole budget of 40 but not the shard's 10, so the second check answers. The
  // 50 bytes below already fail the first.
  auto split = cache->get_or_load(CacheKey::descriptor_block(0), 12, block_loader(12));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "resource limit exceeded: decoded item requires 12 bytes; this cache splits 40 bytes"
            "                  into 4 shards of 10");
  auto whole = cache->get_or_load(CacheKey::descriptor_block(0), 50, block_loader(50));
  EXPECT_EQ(whole.error().message(), "resource limit exceeded: decoded item requires 50 bytes; cache=40 in-flight=40");
  // Here 9 bytes fit the cache budget of 40 but exceed the in-flight budget of 8.
  auto small_flight = Cache::create(40, 8, 0, 4);
  EXPECT_EQ(small_flight->get_or_load(CacheKey::descriptor_block(0), 9, block_loader(9)).error().kind,
            KdfError::Kind::ResourceLimit);
  // Refusals return before the miss is counted or the loader runs.
  EXPECT_EQ(cache->stats().cache_misses, 0u);
  EXPECT_EQ(cache->stats().address_map_bytes, 123u);
}

TEST(KdfCache, WrongSizeIsNotCachedAndLoadsAgain) {
  auto cache = Cache::create(1000, 1000, 0, 100);
  std::atomic<int> runs{0};
  // The loader yields 96 bytes where 100 were declared.
  auto bad = cache->get_or_load(CacheKey::descriptor_block(1), 100, block_loader(96, &runs));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, KdfError::Kind::ShapeMismatch);
  EXPECT_EQ(bad.error().message(), "shape mismatch: decoded item declared 100 bytes but produced 96");
  auto good = cache->get_or_load(CacheKey::descriptor_block(1), 100, block_loader(100, &runs));
  ASSERT_TRUE(good);
  EXPECT_EQ(runs.load(), 2);
  const CacheStats s = cache->stats();
  // Both attempts count as misses, but a read is counted only when its piece is stored, so the 96
  // bytes and their compressed 3 appear nowhere.
  EXPECT_EQ(s.cache_misses, 2u);
  EXPECT_EQ(s.read_calls, 1u);
  EXPECT_EQ(s.decoded_bytes, 100u);
  EXPECT_EQ(s.compressed_bytes, 3u);
  EXPECT_EQ(s.resident_bytes, 100u);
  EXPECT_EQ(s.in_flight_bytes, 0u);
  // The loads ran one after the other, so their reservations of 100 never added up.
  EXPECT_EQ(s.peak_in_flight_bytes, 100u);
}

TEST(KdfCache, FailedLoadWithAWaiterCountsTwoMisses) {
  auto cache = Cache::create(1000, 1000, 0, 100);
  const CacheKey key = CacheKey::descriptor_block(0);
  std::atomic<bool> release{false};
  KdfResult<CachePin> waiter_result = std::unexpected(KdfError::invalid_format("not run"));
  std::thread first([&] {
    auto r = cache->get_or_load(key, 10, [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
      wait_until([&] { return release.load(); });
      return std::unexpected(KdfError::invalid_format("loader failed"));
    });
    EXPECT_EQ(r.error().message(), "invalid KDF format: loader failed");
  });
  // The miss is counted before the loader starts, so the key is marked as loading from here on.
  // Reading the stats does not block, because the loader runs without the shard mutex.
  wait_until([&] { return cache->stats().cache_misses == 1; });
  std::thread second([&] { waiter_result = cache->get_or_load(key, 10, block_loader(10)); });
  // The counter rises under the shard mutex, which the second thread gives up only by waiting, so
  // seeing it means that thread has begun its wait. A spurious wakeup counts again, hence at least
  // 1.
  wait_until([&] { return cache->stats().duplicate_load_waits >= 1; });
  release = true;
  first.join();
  second.join();
  ASSERT_TRUE(waiter_result) << waiter_result.error().message();
  const CacheStats s = cache->stats();
  // The waiter does not inherit the failure: it wakes, finds neither an entry nor a load, and runs
  // its own loader as a second miss.
  EXPECT_EQ(s.cache_misses, 2u);
  EXPECT_EQ(s.read_calls, 1u);
}

TEST(KdfCache, DuplicateRequestWaitsThenHitsTheSameValue) {
  auto cache = Cache::create(1000, 1000, 0, 100);
  const CacheKey key = CacheKey::origin_block(3);
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::optional<CachePin> a;
  std::thread first([&] {
    auto r = cache->get_or_load(key, 16, [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
      runs++;
      wait_until([&] { return release.load(); });
      // Two origins at 8 bytes each make the declared 16.
      return std::pair<Cached, std::size_t>{OriginBlock{std::vector<FeatureOrigin>(2)}, 5};
    });
    ASSERT_TRUE(r);
    a.emplace(std::move(*r));
  });
  wait_until([&] { return cache->stats().cache_misses == 1; });
  std::optional<CachePin> b;
  std::thread second([&] {
    // This loader must not run; `runs` would reach 2 if it did.
    auto r = cache->get_or_load(key, 16, block_loader(16, &runs));
    ASSERT_TRUE(r);
    b.emplace(std::move(*r));
  });
  wait_until([&] { return cache->stats().duplicate_load_waits >= 1; });
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(runs.load(), 1);
  // Equal addresses show that both pins share one stored value rather than copies.
  EXPECT_EQ(&a->value(), &b->value());
  const CacheStats s = cache->stats();
  EXPECT_EQ(s.cache_misses, 1u);
  EXPECT_EQ(s.read_calls, 1u);
  // The woken waiter goes round the loop again and finds the entry, which counts as a hit.
  EXPECT_EQ(s.cache_hits, 1u);
}

TEST(KdfCache, BurstOnOneKeyLoadsOnce) {
  auto cache = Cache::create(1 << 20, 1 << 20, 0, 1024);
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto pin = cache->get_or_load(CacheKey::tree_chunk(2, 5), 41,
                                      [&]() -> KdfResult<std::pair<Cached, std::size_t>> {
                                        runs++;
                                        DecodedTreeChunk c;
                                        c.nodes.resize(1);
                                        c.logical_ids = {0};
                                        // A tree chunk is charged what this field says, not the
                                        // size of its vectors, so it has to equal the requested
                                        // 41.
                                        c.decoded_bytes = 41;
                                        return std::pair<Cached, std::size_t>{std::move(c), 9};
                                      });
        ASSERT_TRUE(pin);
        EXPECT_EQ(std::get<DecodedTreeChunk>(pin->value()).decoded_bytes, 41u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  const CacheStats s = cache->stats();
  EXPECT_EQ(s.cache_misses, 1u);
  // 8 threads of 50 requests make 400, less the one miss. Threads that waited for the load also
  // end as hits.
  EXPECT_EQ(s.cache_hits, 399u);
}

TEST(KdfCache, EvictsLeastRecentlyUsedButNeverPinned) {
  auto cache = Cache::create(30, 30, 0, 20);
  ASSERT_EQ(cache->shard_count(), 1u);
  const auto key = [](std::uint32_t b) { return CacheKey::descriptor_block(b); };
  ASSERT_TRUE(cache->get_or_load(key(0), 10, block_loader(10)));  // A
  auto b = cache->get_or_load(key(1), 10, block_loader(10));       // B, kept pinned
  ASSERT_TRUE(b);
  ASSERT_TRUE(cache->get_or_load(key(2), 10, block_loader(10)));  // C
  // 30 resident and 20 new bytes must fit in 30. Dropping A leaves 20, B is pinned and skipped,
  // and dropping C leaves 10, which makes room.
  ASSERT_TRUE(cache->get_or_load(key(3), 20, block_loader(20)));  // D needs A and C gone
  CacheStats s = cache->stats();
  EXPECT_EQ(s.evictions, 2u);
  EXPECT_EQ(s.resident_bytes, 30u);
  std::atomic<int> runs{0};
  ASSERT_TRUE(cache->get_or_load(key(1), 10, block_loader(10, &runs)));  // B is still there
  EXPECT_EQ(runs.load(), 0);

  // After a hit on the oldest entry it is evicted last.
  auto lru = Cache::create(30, 30, 0, 20);
  ASSERT_TRUE(lru->get_or_load(key(0), 10, block_loader(10)));
  ASSERT_TRUE(lru->get_or_load(key(1), 10, block_loader(10)));
  ASSERT_TRUE(lru->get_or_load(key(2), 10, block_loader(10)));
  ASSERT_TRUE(lru->get_or_load(key(0), 10, block_loader(10)));  // hit
  // The hit moved 0 to the recent end, so the order was 1, 2, 0 and removing 1 alone frees the 10
  // bytes needed.
  ASSERT_TRUE(lru->get_or_load(key(3), 10, block_loader(10)));  // evicts 1
  runs = 0;
  ASSERT_TRUE(lru->get_or_load(key(0), 10, block_loader(10, &runs)));
  ASSERT_TRUE(lru->get_or_load(key(2), 10, block_loader(10, &runs)));
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(lru->get_or_load(key(1), 10, block_loader(10, &runs)));
  EXPECT_EQ(runs.load(), 1);
}

TEST(KdfCache, ReleasingUnpinnedKeepsOnlyThePinnedPieces) {
  // 64 / 4 gives 16 shards of 4 bytes, so blocks 0 to 7 each fill a shard of their own and none
  // displaces another.
  auto cache = Cache::create(64, 64, 0, 4);  // several shards
  ASSERT_GT(cache->shard_count(), 1u);
  const auto key = [](std::uint32_t b) { return CacheKey::descriptor_block(b); };
  for (std::uint32_t b = 0; b < 8; ++b) ASSERT_TRUE(cache->get_or_load(key(b), 4, block_loader(4)));
  auto held = cache->get_or_load(key(5), 4, block_loader(4));
  ASSERT_TRUE(held);
  EXPECT_EQ(cache->stats().resident_bytes, 32u);
  cache->release_unpinned();
  const CacheStats s = cache->stats();
  EXPECT_EQ(s.resident_bytes, 4u);
  EXPECT_EQ(s.evictions, 7u);
  // The peak survives the release, as only reset_counters() lowers it.
  EXPECT_EQ(s.peak_resident_bytes, 32u);
  // The pinned piece is served as it was; the others load again.
  std::atomic<int> runs{0};
  ASSERT_TRUE(cache->get_or_load(key(5), 4, block_loader(4, &runs)));
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(cache->get_or_load(key(0), 4, block_loader(4, &runs)));
  EXPECT_EQ(runs.load(), 1);
}

TEST(KdfCache, OwnPinsFailInsteadOfWaitingForever) {
  auto cache = Cache::create(20, 20, 0, 20);
  auto a = cache->get_or_load(CacheKey::descriptor_block(0), 10, block_loader(10));
  ASSERT_TRUE(a);
  // The thread's own 10 bytes plus 15 exceed the shard's 20, and no other thread could free them,
  // so the call returns at once.
  auto b = cache->get_or_load(CacheKey::descriptor_block(1), 15, block_loader(15));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, KdfError::Kind::ResourceLimit);
  EXPECT_EQ(b.error().message(),
            "resource limit exceeded: decoded item requires 15 bytes but the requesting thread pins 10 bytes of its "
            "20-byte shard");
}

TEST(KdfCache, OtherThreadsPinsAreWaitedFor) {
  auto cache = Cache::create(20, 20, 0, 20);
  std::optional<CachePin> a;
  {
    auto pin = cache->get_or_load(CacheKey::descriptor_block(0), 10, block_loader(10));
    ASSERT_TRUE(pin);
    // The pin in `a` is now the only one; the emptied `pin` releases nothing when its scope ends.
    a.emplace(std::move(*pin));
  }
  KdfResult<CachePin> b = std::unexpected(KdfError::invalid_format("not run"));
  std::thread other([&] { b = cache->get_or_load(CacheKey::descriptor_block(1), 15, block_loader(15)); });
  // The waiter count rises before the other thread looks for room, so it may not be asleep yet.
  // The release still reaches it, through the pin count or through the notification.
  wait_until([&] { return cache->waiting_threads(0) == 1; });
  a.reset();  // the release wakes the waiter, which evicts and loads
  other.join();
  ASSERT_TRUE(b) << b.error().message();
  // Block 0, unpinned by then, has to go because 10 + 15 exceeds 20.
  EXPECT_EQ(cache->stats().evictions, 1u);
}

TEST(KdfCache, ResetCountersKeepsEntriesAndGauges) {
  auto cache = Cache::create(100, 100, 0, 10);
  ASSERT_TRUE(cache->get_or_load(CacheKey::descriptor_block(0), 10, block_loader(10)));
  ASSERT_TRUE(cache->get_or_load(CacheKey::descriptor_block(0), 10, block_loader(10)));
  cache->reset_counters();
  CacheStats s = cache->stats();
  EXPECT_EQ(s.read_calls + s.cache_hits + s.cache_misses + s.decoded_bytes + s.compressed_bytes + s.evictions +
                s.duplicate_load_waits,
            0u);
  EXPECT_EQ(s.peak_resident_bytes, s.resident_bytes);
  EXPECT_EQ(s.resident_bytes, 10u);
  // No load is running, so the in-flight peak restarts from 0, while the resident peak restarts
  // from the 10 bytes still held.
  EXPECT_EQ(s.peak_in_flight_bytes, 0u);
  ASSERT_TRUE(cache->get_or_load(CacheKey::descriptor_block(0), 10, block_loader(10)));
  // A hit after the reset shows that the entry itself was kept.
  EXPECT_EQ(cache->stats().cache_hits, 1u);
}

}  // namespace
}  // namespace orvane_kdf_format
