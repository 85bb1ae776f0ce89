/*
 * Checks the cache against small images written to a temporary directory, plus the rules for its
 * budget and its path keys. Found values, peeks and the counters of stats() show from outside
 * whether a request decoded or reused. Expected charges come from pyramid_bytes(), which works out
 * the sizes independently of the cache. Injected decoders that block or throw create the
 * situations real files cannot bring about on demand. The progress tests collect the counts of
 * get_many and raise the cancel flag at a known moment.
 */
#include "orvane_core/camera/photograph_cache.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::camera::photograph_cache {
namespace {

using image::ImageU8;
using orvane_archive_io::testing::TempDir;

constexpr std::uint64_t kGiB = 1073741824ull;

// Fills the image with one value, so the size and the first byte tell which file a pyramid came
// from. A failing ASSERT leaves only this helper, not the test that called it.
void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  ASSERT_TRUE(codecs::write_png(path, ImageU8(w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3, value))));
}

// Bytes of a 3-channel pyramid of `levels` levels over w × h.
std::uint64_t pyramid_bytes(std::uint32_t w, std::uint32_t h, std::size_t levels) {
  std::uint64_t total = 0;
  // Halves both sides per level, rounding down, and stops early when a side reaches 0. For 16 × 8
  // and three levels that is 384 + 96 + 24 = 504 bytes.
  for (std::size_t i = 0; i < levels && w > 0 && h > 0; ++i, w /= 2, h /= 2) total += std::uint64_t{w} * h * 3;
  return total;
}

TEST(PhotographCacheBudget, VariableAndMemoryRules) {
  const long page = 4096;
  const long eight_gib_pages = static_cast<long>(8 * kGiB / 4096);
  struct Case {
    const char* value;
    std::uint64_t budget;
  };
  // A quarter of 8 GiB. It differs from the 1, 4 and 16 GiB of the other rules, so a case that
  // falls back cannot be mistaken for a limit or for unknown memory.
  const std::uint64_t fallback = 2 * kGiB;
  // "0" is a valid budget while "-0" is not a plain decimal. Twenty nines do not fit into 64 bits
  // and fall back, whereas 18446744073709551615 parses and only saturates when multiplied by a
  // million.
  for (const Case& c : {Case{nullptr, fallback}, Case{"512", 512000000}, Case{"  512 \t", 512000000},
                        Case{"+512", 512000000}, Case{"\u00a0512\u3000", 512000000}, Case{"0", 0},
                        Case{"-1", fallback}, Case{"1.5", fallback}, Case{"5e3", fallback}, Case{"", fallback},
                        Case{"   ", fallback}, Case{"+", fallback}, Case{"-", fallback}, Case{"-0", fallback},
                        Case{"++5", fallback}, Case{"5 5", fallback}, Case{"99999999999999999999", fallback},
                        Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709552", UINT64_MAX},
                        Case{"2048", 2048000000}, Case{"\xff\xfe", fallback}})
    EXPECT_EQ(budget_bytes_from(c.value, eight_gib_pages, page), c.budget) << (c.value ? c.value : "unset");

  struct Memory {
    long pages, page_size;
    std::uint64_t budget;
  };
  // In order: 8 GiB give a quarter, 2 GiB are raised to the lower limit, 4 GiB meet it exactly and
  // 128 GiB are cut to the upper one. No pages, a negative page size and a product beyond 64 bits
  // all count as unknown memory.
  for (const Memory& m : {Memory{eight_gib_pages, page, 2 * kGiB}, Memory{eight_gib_pages / 4, page, kGiB},
                          Memory{eight_gib_pages / 2, page, kGiB}, Memory{eight_gib_pages * 16, page, 16 * kGiB},
                          Memory{0, page, 4 * kGiB}, Memory{eight_gib_pages, -1, 4 * kGiB},
                          Memory{0x7fffffffffffffffL, 0x7fffffffffffffffL, 4 * kGiB}})
    EXPECT_EQ(budget_bytes_from(nullptr, m.pages, m.page_size), m.budget) << m.pages << " pages";

  ::setenv("VYO_EXPLORER_PHOTOGRAPH_CACHE_MB", " 7 ", 1);
  EXPECT_EQ(default_budget_bytes(), 7000000u);
  ::unsetenv("VYO_EXPLORER_PHOTOGRAPH_CACHE_MB");
  // Without the variable the result depends on the machine, so only the range can be checked; the
  // 4 GiB for unknown memory lie inside it too.
  const std::uint64_t d = default_budget_bytes();
  EXPECT_GE(d, kGiB);
  EXPECT_LE(d, 16 * kGiB);
}

TEST(PhotographCache, PathKeysCompareByComponent) {
  EXPECT_EQ(path_key("photos//a.jpg"), "photos/a.jpg");
  EXPECT_EQ(path_key("photos/./a.jpg"), "photos/a.jpg");
  EXPECT_EQ(path_key("photos/a.jpg/"), "photos/a.jpg");
  // The leading "." survives, so "./photos/a.jpg" and "photos/a.jpg" are two keys.
  EXPECT_EQ(path_key("./photos/a.jpg"), "./photos/a.jpg");
  EXPECT_EQ(path_key("/./x//y/"), "/x/y");
  EXPECT_EQ(path_key("photos/../photos/a.jpg"), "photos/../photos/a.jpg");

  TempDir dir;
  std::filesystem::create_directories(dir / "photos");
  write_png(dir / "photos/a.png", 8, 8, 1);
  PhotographCache cache(kGiB, 2);
  const std::string base = dir.path().string();
  EXPECT_EQ(cache.get_found(base + "/photos/a.png").second, Found::Decoded);
  EXPECT_EQ(cache.get_found(base + "/photos//a.png").second, Found::Cached);
  EXPECT_EQ(cache.get_found(base + "/photos/./a.png").second, Found::Cached);
  // The same file, but ".." is not resolved, so it gets a second slot and is decoded again. That
  // accounts for the two entries below.
  EXPECT_EQ(cache.get_found(base + "/photos/../photos/a.png").second, Found::Decoded);
  EXPECT_EQ(cache.stats().entries, 2u);
}

TEST(PhotographCache, StampsDecodeRewrittenFilesAnew) {
  TempDir dir;
  const auto path = dir / "p.png";
  write_png(path, 16, 8, 10);
  PhotographCache cache(kGiB, 3);
  auto [first, found] = cache.get_found(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(found, Found::Decoded);
  EXPECT_EQ(cache.get_found(path).second, Found::Cached);
  EXPECT_EQ(cache.stats().charged_bytes, pyramid_bytes(16, 8, 3));

  write_png(path, 32, 8, 20);  // another length
  auto [second, again] = cache.get_found(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(again, Found::Decoded);
  EXPECT_EQ((*first)[0].bytes()[0], 10);  // the old handle still holds its pyramid
  EXPECT_EQ((*second)[0].width(), 32u);
  const auto s = cache.stats();
  EXPECT_EQ(s.entries, 1u);
  // The 504 bytes of the first version are given back, leaving 768 + 192 + 48 = 1008 for the new
  // one.
  EXPECT_EQ(s.charged_bytes, pyramid_bytes(32, 8, 3));
  EXPECT_EQ(s.decodes, 2u);
  EXPECT_EQ(s.reuses, 1u);
}

TEST(PhotographCache, UnreadableIsRememberedUntilTheFileChanges) {
  TempDir dir;
  const auto path = dir / "late.png";
  PhotographCache cache(kGiB, 2);
  // The file does not exist yet. Its failed reading is stored under an absent stamp, which the
  // next request matches, so that one is answered from the cache.
  EXPECT_EQ(cache.get_found(path), std::make_pair(Pyramid(), Found::Decoded));
  EXPECT_EQ(cache.get_found(path), std::make_pair(Pyramid(), Found::Cached));
  EXPECT_EQ(cache.peek_state(path).kind, PeekState::Kind::Unreadable);
  // A remembered failure takes a slot but is neither an entry nor a charge in the statistics.
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().charged_bytes, 0u);
  // Once the file exists its stamp is present and no longer equals the absent one, which replaces
  // the slot.
  write_png(path, 4, 4, 1);
  auto [pyramid, found] = cache.get_found(path);
  EXPECT_TRUE(pyramid);
  EXPECT_EQ(found, Found::Decoded);
  EXPECT_EQ(cache.peek_state(path).kind, PeekState::Kind::Ready);
  EXPECT_EQ(cache.peek_state(dir / "never.png").kind, PeekState::Kind::Absent);
}

// A failed reading keeps its reason and the file's stamp as read, for a caller to tell and to notice a
// change; forgetting it makes the next request read again, and never drops a photograph that was read.
TEST(PhotographCache, AnUnreadableSlotSaysWhyAndCanBeForgotten) {
  TempDir dir;
  const auto path = dir / "broken.png";
  { std::ofstream(path) << "not a png"; }
  PhotographCache cache(kGiB, 2);
  std::string error;
  EXPECT_EQ(cache.get_found(path, &error).first, nullptr);
  const PeekState failed = cache.peek_state(path);
  EXPECT_EQ(failed.kind, PeekState::Kind::Unreadable);
  EXPECT_EQ(failed.error, error);
  EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  // The file has not been touched since the reading, so a fresh stamp equals the stored one; a
  // caller notices a change by this comparison.
  EXPECT_EQ(failed.stamp, file_stamp(path));
  cache.forget_unreadable(path);
  EXPECT_EQ(cache.peek_state(path).kind, PeekState::Kind::Absent);
  write_png(path, 4, 4, 1);
  ASSERT_TRUE(cache.get(path));
  // The slot now holds a pyramid, so the call must change nothing.
  cache.forget_unreadable(path);
  EXPECT_EQ(cache.peek_state(path).kind, PeekState::Kind::Ready);
  // With nothing kept, the reason still comes back with the call.
  PhotographCache off(0, 2);
  // A zero budget keeps no slot to ask later, which leaves `error` as the way to learn the reason.
  EXPECT_EQ(off.get_found(dir / "gone.png", &error).first, nullptr);
  EXPECT_NE(error.find("gone.png"), std::string::npos) << error;
}

TEST(PhotographCache, EvictsLeastRecentlyUsedAfterPeeks) {
  TempDir dir;
  for (const char* n : {"a.png", "b.png", "c.png"}) write_png(dir / n, 10, 10, 1);
  const std::uint64_t one = pyramid_bytes(10, 10, 1);
  // One level of 10 × 10 takes 300 bytes, so the budget of 600 holds exactly two photographs and
  // the third has to push one out.
  PhotographCache cache(2 * one, 1);
  ASSERT_TRUE(cache.get(dir / "a.png"));
  ASSERT_TRUE(cache.get(dir / "b.png"));
  ASSERT_TRUE(cache.peek(dir / "a.png"));  // a becomes the most recently used
  ASSERT_TRUE(cache.get(dir / "c.png"));
  // Without the peek above, a.png would have been the oldest and gone instead. A peek that finds
  // nothing touches no slot, so this check does not disturb the order.
  EXPECT_EQ(cache.peek_state(dir / "b.png").kind, PeekState::Kind::Absent);
  EXPECT_TRUE(cache.peek(dir / "a.png"));
  EXPECT_TRUE(cache.peek(dir / "c.png"));
  EXPECT_EQ(cache.stats().charged_bytes, 2 * one);

  // A photograph larger than the budget stays alone, above it.
  write_png(dir / "big.png", 40, 40, 1);
  // 40 × 40 takes 4800 bytes against a budget of 600. Both older photographs are evicted, and the
  // new one stays because charging spares the slot it has just counted.
  ASSERT_TRUE(cache.get(dir / "big.png"));
  const auto s = cache.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.charged_bytes, pyramid_bytes(40, 40, 1));
  EXPECT_GT(s.charged_bytes, s.budget_bytes);
}

TEST(PhotographCache, BudgetZeroKeepsNothing) {
  TempDir dir;
  write_png(dir / "a.png", 6, 6, 1);
  PhotographCache cache(0, 6);
  for (int i = 0; i < 3; ++i) {
    auto [p, found] = cache.get_found(dir / "a.png");
    EXPECT_TRUE(p);
    EXPECT_EQ(found, Found::Decoded);
  }
  // With a budget of 0 the requests created no slot, so there is nothing for a peek to find.
  EXPECT_EQ(cache.peek_state(dir / "a.png").kind, PeekState::Kind::Absent);
  const auto s = cache.stats();
  EXPECT_EQ(s.decodes, 3u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.charged_bytes, 0u);
}

TEST(PhotographCache, ConcurrentRequestsShareOneDecode) {
  TempDir dir;
  write_png(dir / "slow.png", 8, 8, 1);
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  int calls = 0;
  // Holds the first decode open until the test sets `release`, so that the second request can be
  // started while the slot is unfilled. The mutex also guards `calls` and `started`.
  PhotographCache cache(kGiB, 2, [&](const std::filesystem::path& p) {
    std::unique_lock lock(m);
    ++calls;
    started = true;
    cv.notify_all();
    // Waiting gives up the mutex, without which the test thread could neither see `started` nor
    // set `release`.
    cv.wait(lock, [&] { return release; });
    return ImageU8::read_rgb(p);
  });
  std::pair<Pyramid, Found> first, second;
  std::thread a([&] { first = cache.get_found(dir / "slow.png"); });
  {
    std::unique_lock lock(m);
    // get_found enters the slot into the map before it decodes, so once the decoder has started,
    // thread a is certain to be the one that decodes.
    cv.wait(lock, [&] { return started; });
  }
  // The slot exists now, so this request waits on it (or finds it filled) and never decodes.
  EXPECT_EQ(cache.peek_state(dir / "slow.png").kind, PeekState::Kind::Absent);
  std::thread b([&] { second = cache.get_found(dir / "slow.png"); });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  // Read without the mutex, which is fine after both threads have been joined.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.second, Found::Decoded);
  EXPECT_EQ(second.second, Found::Cached);
  // Compares pointers: both requests hold the same pyramid, not two equal ones.
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(cache.stats().decodes, 1u);
  EXPECT_EQ(cache.stats().reuses, 1u);
}

// Collects the counts that get_many reports. Pool threads may call it at the same time, so `done`
// is guarded by the mutex. `total` has to be set before use, as it is compared with each event.
struct Counting final : orvane_progress::EventSink {
  std::mutex m;
  std::vector<std::uint64_t> done;
  std::atomic<bool>* cancel_at_end = nullptr;
  std::uint64_t total = 0;
  void operator()(orvane_progress::Event e) override {
    if (const auto* c = std::get_if<orvane_progress::Count>(&e)) {
      std::lock_guard lock(m);
      EXPECT_EQ(c->label, "images");
      EXPECT_EQ(c->total, std::optional<std::uint64_t>(total));
      done.push_back(c->done);
      // Fires only when the last count has come in, by which time no task can be skipped any more.
      if (cancel_at_end && done.size() == total) cancel_at_end->store(true);
    }
  }
};

TEST(PhotographCache, GetManyCountsInPathOrder) {
  TempDir dir;
  write_png(dir / "a.png", 8, 8, 1);
  write_png(dir / "b.png", 4, 4, 2);
  PhotographCache cache(kGiB, 2);
  // Puts b.png into the cache beforehand, so that its place in the list below is a reuse.
  ASSERT_TRUE(cache.get(dir / "b.png"));
  Counting sink;
  sink.total = 4;
  const std::vector<std::filesystem::path> paths = {dir / "a.png", dir / "missing.png", dir / "b.png", dir / "a.png"};
  const auto r = cache.get_many(paths, orvane_progress::Progress::create(&sink, nullptr));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pyramids.size(), 4u);
  EXPECT_EQ((*r->pyramids[0])[0].width(), 8u);
  EXPECT_FALSE(r->pyramids[1]);
  EXPECT_EQ((*r->pyramids[2])[0].width(), 4u);
  // Whichever of the two requests for a.png comes first decodes it, and both get the same pyramid.
  EXPECT_EQ(r->pyramids[0], r->pyramids[3]);
  EXPECT_EQ(r->read_from_disk + r->reused + r->unreadable, 4u);
  EXPECT_EQ(r->unreadable, 1u);
  EXPECT_EQ(r->read_from_disk, 1u);  // a once; its second request and b are reuses
  EXPECT_EQ(r->reused, 2u);
  // Pool threads may report out of order, so only the set of numbers is checked: 1 to 4, once
  // each.
  std::sort(sink.done.begin(), sink.done.end());
  EXPECT_EQ(sink.done, (std::vector<std::uint64_t>{1, 2, 3, 4}));

  const auto empty = cache.get_many({}, orvane_progress::Progress::none());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pyramids.empty());
  EXPECT_EQ(empty->read_from_disk + empty->reused + empty->unreadable, 0u);
}

TEST(PhotographCache, GetManyChecksCancellationLast) {
  TempDir dir;
  write_png(dir / "a.png", 8, 8, 1);
  write_png(dir / "b.png", 8, 8, 2);
  PhotographCache cache(kGiB, 2);
  std::atomic<bool> cancel{false};
  Counting sink;
  sink.total = 2;
  sink.cancel_at_end = &cancel;
  const auto r = cache.get_many({dir / "a.png", dir / "b.png"}, orvane_progress::Progress::create(&sink, &cancel));
  // Both photographs were read by the time the flag was raised, and the call still answers with
  // Cancelled, because the flag is checked after the loop.
  ASSERT_FALSE(r);
  EXPECT_EQ(sink.done.size(), 2u);
  EXPECT_EQ(cache.stats().entries, 2u);  // what was decoded stays

  // The flag is still set, so even an empty list, for which no task runs, is refused.
  const auto empty = cache.get_many({}, orvane_progress::Progress::create(nullptr, &cancel));
  EXPECT_FALSE(empty);
}

TEST(PhotographCache, ZeroLevelsIsAContractBreak) {
  try {
    PhotographCache cache(1, 0);
    // Reached only if the constructor did not throw.
    FAIL();
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "PhotographCache: a pyramid needs a level");
  }
}

// A decoder that throws leaves that photograph unreadable, remembered like any other failure, and the
// cache goes on serving every other photograph, with caching and without.
TEST(PhotographCache, ThrowingDecoderMakesOnlyThatPhotographUnreadable) {
  TempDir dir;
  for (const char* name : {"oom.png", "bad.png", "odd.png", "good.png", "later.png"}) write_png(dir / name, 8, 4, 7);
  // Atomic because get_many runs the decoder on several threads.
  std::atomic<int> calls{0};
  const Decoder decoder = [&](const std::filesystem::path& p) -> std::expected<ImageU8, image::ImageDecodeError> {
    ++calls;
    if (p.filename() == "oom.png") throw std::bad_alloc();
    if (p.filename() == "bad.png") throw std::runtime_error("decoder failed");
    if (p.filename() == "odd.png") throw 42;  // not even an exception type
    return ImageU8::read_rgb(p);
  };
  const std::vector<std::string> throwing = {"oom.png", "bad.png", "odd.png"};
  {
    PhotographCache cache(kGiB, 2, decoder);
    for (const auto& name : throwing) {
      EXPECT_EQ(cache.get_found(dir / name), std::make_pair(Pyramid(), Found::Decoded)) << name;
      // Remembered: no second decode until the file changes.
      EXPECT_EQ(cache.get_found(dir / name), std::make_pair(Pyramid(), Found::Cached)) << name;
      EXPECT_EQ(cache.peek_state(dir / name).kind, PeekState::Kind::Unreadable) << name;
    }
    // Six requests, three decodes: the second request for each name was answered from the
    // remembered failure.
    EXPECT_EQ(calls.load(), 3);
    auto [good, found] = cache.get_found(dir / "good.png");
    ASSERT_TRUE(good);
    EXPECT_EQ(found, Found::Decoded);
    EXPECT_EQ((*good)[0].width(), 8u);
    EXPECT_EQ((*good)[0].bytes()[0], 7);
    auto s = cache.stats();
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.charged_bytes, pyramid_bytes(8, 4, 2));  // failures charge nothing
    // Three failures and good.png were decoded, and the three repeated requests count as reuses
    // although they returned null.
    EXPECT_EQ(s.decodes, 4u);
    EXPECT_EQ(s.reuses, 3u);

    // On the pool: the throwing ones count as unreadable, the rest are read.
    const std::vector<std::filesystem::path> paths = {dir / "oom.png", dir / "later.png", dir / "bad.png",
                                                      dir / "good.png", dir / "odd.png"};
    const auto many = cache.get_many(paths, orvane_progress::Progress::none());
    ASSERT_TRUE(many);
    // These three were found in the cache, yet they count as unreadable and not as reused. Only
    // later.png is new, and good.png is the one reuse.
    EXPECT_EQ(many->unreadable, 3u);
    EXPECT_EQ(many->read_from_disk, 1u);
    EXPECT_EQ(many->reused, 1u);
    ASSERT_TRUE(many->pyramids[1]);
    EXPECT_EQ((*many->pyramids[1])[0].height(), 4u);
    EXPECT_EQ(many->pyramids[3], good);
  }
  {
    // Budget 0 decodes every request; a throw there is a plain none as well.
    calls = 0;
    PhotographCache uncached(0, 3, decoder);
    const std::vector<std::filesystem::path> paths = {dir / "oom.png", dir / "good.png", dir / "bad.png",
                                                      dir / "later.png", dir / "odd.png", dir / "good.png"};
    const auto many = uncached.get_many(paths, orvane_progress::Progress::none());
    ASSERT_TRUE(many);
    EXPECT_EQ(many->unreadable, 3u);
    // good.png is listed twice and decoded both times, which with later.png makes three readings.
    // The six requests therefore cost six decoder calls.
    EXPECT_EQ(many->read_from_disk, 3u);
    EXPECT_EQ(calls.load(), 6);
    // The throws before have left the cache usable for single requests as well.
    EXPECT_TRUE(uncached.get(dir / "later.png"));
    EXPECT_EQ(uncached.stats().charged_bytes, 0u);
  }
}

}  // namespace
}  // namespace orvane_core::camera::photograph_cache
