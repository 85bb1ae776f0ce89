/*
 * Keeps decoded photographs as shared, read-only pyramids under a cleaned path, within a byte
 * budget. A request stamps the file, finds or creates a slot under the mutex, then decodes outside
 * it through the slot's once-flag, so requests that meet on one slot wait for a single decode. The
 * thread that decoded charges the bytes, and charging evicts the longest unused slots once the
 * total passes the budget. Peeks read only slots marked as filled and so do not wait for a decode.
 * charged_ has to stay the sum of the charges of the slots in the map, and changes only under the
 * mutex.
 */
#include "orvane_core/camera/photograph_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "orvane_archive_io/utf8.hpp"
#include "orvane_core/camera/unicode_trim.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::camera::photograph_cache {

namespace {

constexpr std::uint64_t kGiB = 1073741824ull;

// Xor-shifts and multiplications by odd numbers can each be undone modulo 2^64, so different
// inputs give different outputs while their bits are spread over the whole word.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// A plain unsigned decimal with an optional "+", or nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // Takes off one sign only, so "++5" fails at the second plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since the product itself could wrap. For 18446744073709551615 the
    // value before the last digit is 1844674407370955161, just equal to the limit for a 5; a final
    // 6 would lower the limit by one and be refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The once-filled cell of one photograph, shared by the map and every request using it.
struct PhotographCache::Slot {
  // Makes one request decode while the others on this slot block until it has finished.
  std::once_flag once;
  // Lets peeks and stats() see whether `pyramid` and `error` may be read without joining the
  // once-flag, which could block behind a decode.
  std::atomic<bool> filled{false};
  Pyramid pyramid;  // written once, before `filled` is set
  std::string error;  // why `pyramid` is null; written with it
  std::atomic<std::uint64_t> last_used{0};
  // 0 until charge() has counted the pyramid, and for good when the reading failed.
  std::atomic<std::uint64_t> charged{0};
  // Set before the slot enters the map and not changed afterwards, so it can be read without the
  // mutex.
  FileStamp stamp;
};

// A failed stat gives an absent stamp, and two absent stamps are equal, so a missing file keeps
// its remembered failure until it appears.
FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStampValue v;
  v.length = static_cast<std::uint64_t>(st.st_size);
  v.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  return v;
}

std::uint64_t budget_bytes_from(const char* variable, long physical_pages, long page_size) {
  std::uint64_t fallback = 4 * kGiB;
  if (physical_pages > 0 && page_size > 0) {
    // The product of two longs can need more than 64 bits. If it does, the 4 GiB stay; otherwise 8
    // GiB of memory give 2 GiB, 2 GiB are raised to 1 GiB and 128 GiB are cut to 16 GiB.
    const unsigned __int128 total =
        static_cast<unsigned __int128>(physical_pages) * static_cast<unsigned __int128>(page_size);
    if (total <= UINT64_MAX) fallback = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(total) / 4, kGiB, 16 * kGiB);
  }
  if (variable == nullptr) return fallback;
  const std::string_view raw(variable);
  if (!orvane_archive_io::is_valid_utf8(raw)) return fallback;
  const std::optional<std::uint64_t> mb = parse_unsigned(trim_unicode_whitespace(raw));
  if (!mb) return fallback;
  // A value from the variable is not clamped to the memory range: "0" gives 0, which turns keeping
  // off. The wide product allows saturation; 18446744073709 is the largest number of megabytes
  // that still fits.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(*mb) * 1000000u;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::uint64_t default_budget_bytes() {
  return budget_bytes_from(std::getenv("VYO_EXPLORER_PHOTOGRAPH_CACHE_MB"), ::sysconf(_SC_PHYS_PAGES),
                           ::sysconf(_SC_PAGESIZE));
}

std::string path_key(const std::filesystem::path& path) {
  const std::string& s = path.native();
  const bool absolute = !s.empty() && s.front() == '/';
  std::string key = absolute ? "/" : "";
  bool empty = true;
  // "a//b/./c/" is walked as the parts "a", "", "b", ".", "c" and "", of which a, b and c reach
  // the key "a/b/c". A ".." is kept, since after a symbolic link it may lead elsewhere than the
  // text suggests.
  for (std::size_t i = 0; i <= s.size();) {
    const std::size_t j = std::min(s.find('/', i), s.size());
    const std::string_view part(s.data() + i, j - i);
    // "." counts only as the very first component of a relative path.
    if (!part.empty() && (part != "." || i == 0)) {
      // Separators go between parts only; the leading "/" of an absolute path is in the key
      // already.
      if (!empty) key += '/';
      key += part;
      empty = false;
    }
    i = j + 1;
  }
  return key;
}

// The seed is drawn per cache, so the iteration order of the map can differ between caches and
// must not be relied on; charge() sorts its candidates before evicting.
std::size_t PhotographCache::SeededHash::operator()(const std::string& key) const {
  return static_cast<std::size_t>(mix64(std::hash<std::string>{}(key) ^ seed));
}

PhotographCache::PhotographCache(std::uint64_t budget_bytes, std::size_t levels, Decoder decoder)
    : map_(0, SeededHash{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()}),
      budget_(budget_bytes),
      levels_(levels),
      decoder_(std::move(decoder)) {
  ORVANE_CHECK(levels != 0, "PhotographCache: a pyramid needs a level");
  if (!decoder_) decoder_ = [](const std::filesystem::path& p) { return image::ImageU8::read_rgb(p); };
}

// Runs without the mutex. An exception leaving the callable would make call_once in get_found
// treat the flag as not done; returning null records the failure in the slot instead.
Pyramid PhotographCache::decode(const std::filesystem::path& path, std::string& error) const {
  // A decoder that throws (out of memory, say) makes the photograph unreadable, as any other failure.
  try {
    auto decoded = decoder_(path);
    if (!decoded) {
      error = decoded.error().message();
      return nullptr;
    }
    // Building the levels allocates too, so it stays inside the try.
    return std::make_shared<const image::ImageU8Pyramid>(
        image::ImageU8Pyramid::from_image(std::move(*decoded), levels_));
  } catch (const std::exception& e) {
    error = fmt::format("cannot decode {}: {}", path.string(), e.what());
  } catch (...) {
    error = fmt::format("cannot decode {}", path.string());
  }
  return nullptr;
}

// Each call takes its own tick. Relaxed order is enough, because the value only ranks slots for
// eviction and publishes no other data.
void PhotographCache::touch(Slot& slot) { slot.last_used.store(clock_.fetch_add(1), std::memory_order_relaxed); }

Pyramid PhotographCache::get(const std::filesystem::path& path) { return get_found(path).first; }

std::pair<Pyramid, Found> PhotographCache::get_found(const std::filesystem::path& path, std::string* error) {
  // No stamp and no slot here, so simultaneous requests for one file each decode it. On success
  // `error` becomes empty, while the path below leaves it untouched.
  if (budget_ == 0) {
    decodes_.fetch_add(1);
    std::string reason;
    Pyramid pyramid = decode(path, reason);
    if (error != nullptr) *error = std::move(reason);
    return {std::move(pyramid), Found::Decoded};
  }
  // Taken before the decode: a file rewritten in between is held under its old stamp, and a later
  // request that sees a new stamp decodes again.
  const FileStamp stamp = file_stamp(path);
  const std::string key = path_key(path);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second.slot->stamp == stamp) {
      slot = it->second.slot;
    } else {
      if (it != map_.end()) {
        // Gives back the charge of the outdated slot, which is 0 if it is still decoding. Requests
        // that hold the slot can finish with it.
        charged_ -= it->second.slot->charged.load();
        map_.erase(it);
      }
      slot = std::make_shared<Slot>();
      slot->stamp = stamp;
      // Entered before the decode starts, so that a second request finds the slot and waits on it.
      map_.emplace(key, Entry{path, slot});
    }
  }
  touch(*slot);
  bool decoder = false;
  // After this returns, in whichever thread, `pyramid` and `error` are written and can be read
  // without a lock. `decoder` is local, so it turns true only for the request that ran the decode.
  std::call_once(slot->once, [&] {
    slot->pyramid = decode(path, slot->error);
    // Pairs with the acquire loads elsewhere: whoever sees true also sees the two fields written
    // before it.
    slot->filled.store(true, std::memory_order_release);
    decoder = true;
  });
  if (error != nullptr && !slot->pyramid) *error = slot->error;
  if (decoder) {
    decodes_.fetch_add(1);
    if (slot->pyramid) charge(key, slot, slot->pyramid->byte_count());
    return {slot->pyramid, Found::Decoded};
  }
  reuses_.fetch_add(1);
  return {slot->pyramid, Found::Cached};
}

void PhotographCache::charge(const std::string& key, const std::shared_ptr<Slot>& slot, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  // The slot may have been replaced while it was decoding. Its pyramid then goes to the waiting
  // requests but is not counted, since no later removal would subtract it.
  if (it == map_.end() || it->second.slot != slot) return;
  slot->charged.store(bytes);
  charged_ += bytes;
  if (charged_ <= budget_) return;
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  for (const auto& [k, entry] : map_) {
    // Sparing the new slot lets a photograph above the budget stay. A charge of 0 means failed,
    // still decoding or not yet counted, and dropping such a slot would free no budget.
    if (entry.slot == slot || entry.slot->charged.load() == 0) continue;
    candidates.emplace_back(entry.slot->last_used.load(), k);
  }
  std::sort(candidates.begin(), candidates.end());
  // Oldest tick first, stopping as soon as the total fits: with a budget of 600 and three charges
  // of 300, one removal is enough.
  for (const auto& [last_used, k] : candidates) {
    if (charged_ <= budget_) break;
    auto victim = map_.find(k);
    charged_ -= victim->second.slot->charged.load();
    // Drops the map's reference only; a caller that holds the pyramid keeps it alive.
    map_.erase(victim);
  }
}

// Copies the pointer under the mutex, so the slot outlives an eviction that happens right after.
std::shared_ptr<PhotographCache::Slot> PhotographCache::find_slot(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second.slot;
}

PeekState PhotographCache::peek_state(const std::filesystem::path& path) {
  const std::shared_ptr<Slot> slot = find_slot(path_key(path));
  // A slot that is still decoding counts as absent. The file is not stat'ed, so one rewritten
  // since its decode is still reported with the old pixels.
  if (!slot || !slot->filled.load(std::memory_order_acquire)) return {};
  touch(*slot);
  if (!slot->pyramid) return {PeekState::Kind::Unreadable, nullptr, slot->error, slot->stamp};
  return {PeekState::Kind::Ready, slot->pyramid, {}, {}};
}

Pyramid PhotographCache::peek(const std::filesystem::path& path) { return peek_state(path).pyramid; }

void PhotographCache::forget_unreadable(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(path_key(path));
  // `filled` has to be tested before `pyramid`, which another thread may be writing until then.
  if (it == map_.end() || !it->second.slot->filled.load(std::memory_order_acquire) || it->second.slot->pyramid) return;
  charged_ -= it->second.slot->charged.load();
  map_.erase(it);
}

PhotographCacheStats PhotographCache::stats() const {
  PhotographCacheStats s;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, entry] : map_)
      if (entry.slot->filled.load(std::memory_order_acquire) && entry.slot->pyramid) ++s.entries;
    s.charged_bytes = charged_;
  }
  // The counters are read after the mutex is released, so with requests running they need not
  // match the entries counted above.
  s.budget_bytes = budget_;
  s.reuses = reuses_.load();
  s.decodes = decodes_.load();
  return s;
}

std::expected<GetManyResult, orvane_progress::Cancelled> PhotographCache::get_many(
    const std::vector<std::filesystem::path>& paths, const orvane_progress::Progress& progress) {
  // `skipped` starts as true, so a path whose task returned early is told apart from an unreadable
  // one, which has a null pyramid as well.
  struct Outcome {
    Pyramid pyramid;
    Found found = Found::Decoded;
    bool skipped = true;
  };
  // Sized in advance, so that each task writes only its own element and needs no lock.
  std::vector<Outcome> outcomes(paths.size());
  std::atomic<std::uint64_t> done{0};
  const std::uint64_t total = paths.size();
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    orvane_core_base::numeric::PoolTaskMark mark;
    if (progress.is_cancelled()) return;
    auto [pyramid, found] = get_found(paths[i]);
    outcomes[i] = Outcome{std::move(pyramid), found, false};
    // The numbers 1 to total are handed out once each, but the calls may reach the receiver out of
    // order.
    progress.count(done.fetch_add(1) + 1, total, "images");
  });
  // Checked after the loop, so a cancel that arrives with the last photograph still discards the
  // result, as it does for an empty list. What was decoded stays in the cache.
  if (auto ok = progress.check_cancel(); !ok) return std::unexpected(ok.error());
  GetManyResult result;
  result.pyramids.reserve(paths.size());
  for (Outcome& o : outcomes) {
    if (o.skipped) return std::unexpected(orvane_progress::Cancelled{});
    // Tested before `found`, so a remembered failure counts as unreadable and not as reused, and
    // each path adds to exactly one count.
    if (!o.pyramid) ++result.unreadable;
    else if (o.found == Found::Decoded) ++result.read_from_disk;
    else ++result.reused;
    result.pyramids.push_back(std::move(o.pyramid));
  }
  return result;
}

}  // namespace orvane_core::camera::photograph_cache
