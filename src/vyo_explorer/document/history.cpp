/*
 * Keeps a reconstruction's versions as a list with a cursor and estimates the memory each one
 * adds, so that old ones can be emptied. A push cuts the list after the cursor, appends a version
 * together with a step linking it to its parent, and may then release the oldest reconstructions
 * to meet the budget. The steps outlive cut and released versions, and their point maps are walked
 * to translate a point index from one version to another. The cursor moves one version at a time
 * and stays off released ones.
 */
#include "vyo_explorer/document/history.hpp"

#include <algorithm>
#include <utility>

#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::document {

namespace {

using orvane_core::reconstruction::PointSet;

// An empty shape counts as nothing, not as the empty product 1; a shape of {2, 128, 128, 3} gives
// 98304.
template <class T>
std::uint64_t element_count(const orvane_zuvo_format::NdArray<T>& a) {
  std::uint64_t n = 1;
  for (const auto d : a.shape) n *= d;
  return a.shape.empty() ? 0 : n;
}

std::uint64_t point_set_bytes(const PointSet& set) {
  std::uint64_t bytes = 56 * std::uint64_t(set.points.size()) + 12 * std::uint64_t(set.observations.size()) +
                        4 * std::uint64_t(set.observation_counts.size()) +
                        8 * std::uint64_t(set.observation_offsets.size());
  if (set.patch_u_halfvec_xyz) bytes += 4 * element_count(*set.patch_u_halfvec_xyz);
  if (set.patch_v_halfvec_xyz) bytes += 4 * element_count(*set.patch_v_halfvec_xyz);
  return bytes;
}

// Compares pointers, not contents, so an array that two different bases both hold is charged only
// once.
std::uint64_t shared_array_bytes(const orvane_core::reconstruction::SharedU8Array& array,
                                 const orvane_core::reconstruction::SharedU8Array* previous) {
  if (!array || (previous != nullptr && *previous == array)) return 0;
  return element_count(*array);
}

}  // namespace

std::string VersionSerial::text() const { return fmt::format("{}", *this); }

VersionSerial next_version_serial() { return VersionSerial{NEXT_VERSION_SERIAL.fetch_add(1)}; }

std::uint64_t value_bytes(const EditedReconstruction& edited, const EditedReconstruction* previous) {
  std::uint64_t bytes = point_set_bytes(edited.overlay()) + 8 * std::uint64_t(edited.origins().size()) +
                        4 * std::uint64_t(edited.deleted().size());
  // Over a shared base only the overlay, the origins and the deletions are new. Over a different
  // base its points and images count in full, while the two shared byte arrays still count only
  // when their pointers differ.
  if (previous != nullptr && previous->shared_base() == edited.shared_base()) return bytes;
  const ZuvoReconstruction& base = edited.base();
  bytes += point_set_bytes(base.point_set) + 88 * std::uint64_t(base.image_count());
  const ZuvoReconstruction* before = previous != nullptr ? &previous->base() : nullptr;
  bytes += shared_array_bytes(base.image_table.thumbnails_y_x_rgb,
                              before != nullptr ? &before->image_table.thumbnails_y_x_rgb : nullptr);
  bytes += shared_array_bytes(base.point_set.patch_bitmaps_y_x_rgba,
                              before != nullptr ? &before->point_set.patch_bitmaps_y_x_rgba : nullptr);
  return bytes;
}

std::uint64_t bench_bytes(const Bench& bench, const Bench* previous) {
  std::uint64_t bytes = 0;
  for (const auto& entry : bench.entries()) {
    // An unchanged track under the same label costs nothing. A new one labelled t1 with 3
    // observations and no bitmap costs 2 + 3 · 2888 = 8666 bytes.
    if (previous != nullptr && entry.track && previous->get(entry.label) == entry.track) continue;
    bytes += entry.label.size();
    if (!entry.track) continue;
    if (const auto* stage = entry.track->track_stage(); stage != nullptr && stage->frame && stage->bitmap)
      bytes += element_count(*stage->bitmap);
    bytes += BENCH_OBSERVATION_BYTES * std::uint64_t(entry.track->observations.size());
  }
  return bytes;
}

History History::create(ZuvoReconstruction reconstruction, std::string label) {
  auto base = std::make_shared<const ZuvoReconstruction>(std::move(reconstruction));
  EditedReconstruction edited(std::move(base));
  const VersionSerial serial = next_version_serial();
  History h;
  Version v;
  v.label = std::move(label);
  v.bytes = value_bytes(edited, nullptr);
  v.edited = std::move(edited);
  v.bench = std::make_shared<const Bench>();
  v.serial = serial;
  v.created_at = std::chrono::system_clock::now();
  v.transform = Se3Transform::identity();
  v.recon_serial = serial;
  h.versions.push_back(std::move(v));
  h.cursor = 0;
  h.saved = serial;
  return h;
}

const Version& History::current_version() const {
  ORVANE_CHECK(cursor < versions.size(), "the cursor names a version of the history");
  return versions[cursor];
}

const EditedReconstruction& History::current() const {
  const Version& v = current_version();
  // Holds because push_pair releases only versions below the cursor and step_towards refuses a
  // released neighbour.
  ORVANE_CHECK(v.edited.has_value(), "the cursor never rests on a released version");
  return *v.edited;
}

VersionSerial History::push_pair(std::optional<EditedReconstruction> edited, SharedBench bench,
                                 std::optional<Se3Transform> transform, PointMap map, std::string label,
                                 std::optional<CreatedPoints> created) {
  versions.resize(cursor + 1);  // the redo tail goes; its steps stay
  // The budget is judged on where the push was made from.
  const std::size_t pushed_from = cursor;
  // This reference and the pointer previous lead into versions, so everything taken from them must
  // be read before the push_back below, which may move the elements.
  const Version& before = current_version();
  const VersionSerial from = before.serial;
  const VersionSerial serial = next_version_serial();
  // Noted before the gap is filled with the current reconstruction, because recon_serial must go
  // on naming the version that brought that reconstruction in.
  const bool new_reconstruction = edited.has_value();
  if (!new_reconstruction) edited = current();
  const EditedReconstruction* previous = before.edited ? &*before.edited : nullptr;
  if (!bench) bench = std::make_shared<const Bench>();
  Version v;
  v.bytes = value_bytes(*edited, previous) + bench_bytes(*bench, before.bench.get());
  v.recon_serial = new_reconstruction ? serial : before.recon_serial;
  v.transform = transform ? *transform : before.transform;
  v.label = std::move(label);
  v.edited = std::move(edited);
  v.bench = std::move(bench);
  v.serial = serial;
  v.created_at = std::chrono::system_clock::now();
  versions.push_back(std::move(v));
  cursor = versions.size() - 1;
  steps.push_back(Step{std::move(created), std::move(map), serial, from});

  std::uint64_t total = held_bytes();
  // A push from the first version releases nothing, so that version stays held even if the pair
  // exceeds the budget. Otherwise the oldest go first, and the loop stops short of the new
  // version: with four versions of 2 GiB, the last pushed from position 2, dropping versions 0 and
  // 1 brings 8 GiB down to 4 GiB, which is no longer above the budget.
  if (total > HISTORY_BUDGET_BYTES && pushed_from != 0) {
    for (std::size_t i = 0; i < cursor && total > HISTORY_BUDGET_BYTES; ++i) {
      Version& old = versions[i];
      if (!old.edited) continue;
      // Only the reconstruction goes; the entry stays listed so that positions and the cursor keep
      // their meaning.
      old.edited.reset();
      total -= old.bytes;
    }
  }
  return serial;
}

std::size_t History::rebase(const std::shared_ptr<const ZuvoReconstruction>& from,
                            const std::shared_ptr<const ZuvoReconstruction>& to) {
  std::size_t done = 0;
  // Each estimate is taken again against the previous held version as it was and as it is now: a
  // version left over `from` no longer shares its base with a moved one before it. A version's old value
  // is kept only where it moved; the others are read where they stand.
  std::optional<EditedReconstruction> previous_old;
  const EditedReconstruction* previous = nullptr;
  for (Version& v : versions) {
    if (!v.edited) continue;
    std::optional<EditedReconstruction> old;
    if (v.edited->shared_base() == from)
      if (auto moved = v.edited->rebased(to)) {
        old = std::exchange(*v.edited, std::move(*moved));
        ++done;
      }
    const std::uint64_t was = value_bytes(old ? *old : *v.edited, previous_old ? &*previous_old : previous);
    const std::uint64_t now = value_bytes(*v.edited, previous);
    // The stored figure also contains the bench estimate from push_pair, so only the
    // reconstruction part is swapped: 1000 with was 700 and now 900 becomes 1200. The min keeps
    // the unsigned subtraction from wrapping when was is the larger, as can happen once the
    // neighbour first compared against has been released.
    v.bytes = v.bytes - std::min(v.bytes, was) + now;
    previous_old = std::move(old);
    previous = &*v.edited;
  }
  return done;
}

VersionSerial History::push_creating(EditedReconstruction edited, PointMap map, std::string label,
                                     std::optional<CreatedPoints> created) {
  SharedBench bench = current_version().bench;
  return push_pair(std::move(edited), std::move(bench), std::nullopt, std::move(map), std::move(label),
                   std::move(created));
}

std::optional<std::pair<VersionSerial, VersionSerial>> History::step_towards(std::size_t target) {
  if (target == cursor) return std::nullopt;
  std::size_t next = cursor;
  if (target > cursor) {
    if (cursor + 1 >= versions.size()) return std::nullopt;
    next = cursor + 1;
  } else {
    if (cursor == 0) return std::nullopt;
    next = cursor - 1;
  }
  // A released neighbour blocks the way, since the cursor must rest on a held version; the
  // versions beyond it cannot be reached by stepping either.
  if (versions[next].released()) return std::nullopt;
  const VersionSerial from = versions[cursor].serial;
  cursor = next;
  return std::pair{from, versions[cursor].serial};
}

void History::replace_current_bench(SharedBench bench) {
  ORVANE_CHECK(cursor < versions.size(), "the cursor names a version of the history");
  // Replaces the pointer, not the bench behind it, so other versions that share the old bench keep
  // it.
  versions[cursor].bench = std::move(bench);
}

const Step* History::step_to(VersionSerial serial) const {
  for (const auto& s : steps)
    if (s.to == serial) return &s;
  return nullptr;
}

std::optional<std::size_t> History::index_of(VersionSerial serial) const {
  for (std::size_t i = 0; i < versions.size(); ++i)
    if (versions[i].serial == serial) return i;
  return std::nullopt;
}

std::uint64_t History::held_bytes() const {
  std::uint64_t total = 0;
  for (const auto& v : versions)
    if (v.edited) total += v.bytes;
  return total;
}

// A serial that no step leads to, such as the first version's, gives a chain of itself alone.
std::vector<VersionSerial> History::ancestry(VersionSerial serial) const {
  std::vector<VersionSerial> chain{serial};
  // Every `from` is older than its `to`, so the walk ends; the bound guards a malformed record.
  while (chain.size() <= steps.size()) {
    const Step* s = step_to(chain.back());
    if (s == nullptr) break;
    chain.push_back(s->from);
  }
  return chain;
}

// After an undo from v2 to v1 and a push of v3, following from v2 to v3 has up = v2, v1, v0 and
// down = v3, v1, v0. They meet at v1, so the index goes back through v2's map and forward through
// v3's. This works although v2 is no longer listed, because its step remains.
Followed History::follow(VersionSerial from, VersionSerial to, std::uint32_t index) const {
  const auto up = ancestry(from);
  const auto down = ancestry(to);
  std::size_t common_up = up.size();
  std::size_t common_down = 0;
  for (std::size_t i = 0; i < up.size() && common_up == up.size(); ++i) {
    const auto it = std::find(down.begin(), down.end(), up[i]);
    if (it != down.end()) {
      common_up = i;
      common_down = std::size_t(it - down.begin());
    }
  }
  if (common_up == up.size()) return std::unexpected(from);
  std::uint32_t i = index;
  for (std::size_t k = 0; k < common_up; ++k) {
    const Step* s = step_to(up[k]);
    if (s == nullptr) return std::unexpected(up[k]);
    const auto parent = s->map.inverse(i);
    // No inverse means the point has no counterpart in the parent, so it first appears in this
    // version. A failing forward map below names the version that lost it.
    if (!parent) return std::unexpected(up[k]);
    i = *parent;
  }
  // The chain runs from child to parent but the maps must be applied oldest first, hence the
  // countdown; testing k before the decrement still includes index 0.
  for (std::size_t k = common_down; k-- > 0;) {
    const Step* s = step_to(down[k]);
    if (s == nullptr) return std::unexpected(down[k]);
    const auto child = s->map.forward(i);
    if (!child) return std::unexpected(down[k]);
    i = *child;
  }
  return i;
}

std::vector<VersionSerial> History::all_serials() const {
  std::vector<VersionSerial> serials;
  serials.reserve(steps.size() + 1);
  // No step leads to the first version, so it is added by hand; it is still at the front because a
  // push keeps everything up to the cursor.
  serials.push_back(versions.front().serial);
  for (const auto& s : steps) serials.push_back(s.to);
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  return serials;
}

}  // namespace vyo_explorer::document
