/*
 * Checks how a History of edited reconstructions grows, moves its cursor, follows point indexes
 * between versions and charges bytes against a budget. Small helpers build the inputs: edited
 * copies, the point maps that describe them, and bases that claim gigabytes without holding them.
 * BranchingHistory is the shared fixture for the rebase, follow and stepping tests, since it has a
 * version that was undone and then discarded. Expected sizes are worked out by hand, so a change
 * in what the estimate charges shows up as a wrong number. Some tests write the cursor or a
 * version's contents directly to reach a state quickly.
 */
#include "vyo_explorer/document/history.hpp"

#include <gtest/gtest.h>

#include "orvane_core/reconstruction/demo.hpp"
#include "orvane_core_base/numeric/check.hpp"

namespace vyo_explorer::document {
namespace {

namespace rc = orvane_core::reconstruction;
using orvane_core::bench::EditableTrack;
using orvane_core::bench::TrackStage;

// A demo base whose thumbnail column claims `thumbnails` images; the estimate reads the shape only.
std::shared_ptr<const ZuvoReconstruction> heavy_base(std::size_t points, std::size_t thumbnails) {
  // With `thumbnails` at 0 the demo's own image table is left as it is, which the hand counts rely
  // on. Otherwise the array gets a large shape over an empty buffer, so a claim of gigabytes
  // allocates almost nothing; its pixels must not be read.
  auto r = rc::demo(points);
  if (thumbnails > 0)
    r.image_table.thumbnails_y_x_rgb = std::make_shared<const rc::NdArray<std::uint8_t>>(
        std::vector<std::size_t>{thumbnails, 128, 128, 3}, std::vector<std::uint8_t>{});
  return std::make_shared<const ZuvoReconstruction>(std::move(r));
}

// A map that drops the listed indexes and leaves the others at their own number: with {2} removed,
// 3 still maps to 3. It has to name the same points the pushed edit deleted, because follow reads
// the map and not the edit.
PointMap removal(std::vector<std::uint32_t> indexes) {
  return PointMap{PointMap::Removed{std::move(indexes)}};
}
PointMap identity_map() { return removal({}); }

// Edits a copy, so `from` stays usable as the previous version. A refused deletion is recorded as
// a test failure, but the copy is still returned.
EditedReconstruction deleting(const EditedReconstruction& from, std::uint32_t index) {
  EditedReconstruction e = from;
  EXPECT_TRUE(e.delete_point(index).has_value());
  return e;
}

TEST(History, FirstVersion) {
  History h = History::create(rc::demo(10), "Opened scene");
  ASSERT_EQ(h.versions.size(), 1u);
  const Version& v = h.versions[0];
  EXPECT_EQ(v.label, "Opened scene");
  // The first version introduces its own reconstruction, so both serials agree. They part once a
  // push changes only the bench or the transform.
  EXPECT_EQ(v.recon_serial, v.serial);
  // A history starts out as saved at its first version.
  EXPECT_EQ(h.saved, v.serial);
  EXPECT_EQ(h.cursor, 0u);
  EXPECT_TRUE(h.steps.empty());
  EXPECT_EQ(v.bench->size(), 0u);
  EXPECT_EQ(v.transform.scale, 1.0);
  EXPECT_EQ(h.all_serials(), std::vector<VersionSerial>{v.serial});
  EXPECT_EQ(h.ancestry(v.serial), std::vector<VersionSerial>{v.serial});
  EXPECT_EQ(v.serial.text(), fmt::format("v{}", v.serial.value));
  EXPECT_EQ(fmt::format("{} → {}", VersionSerial{3}, VersionSerial{12}), "v3 → v12");
}

TEST(History, SerialsAreProcessWideAndIncreasing) {
  History a = History::create(rc::demo(3), "Opened a");
  History b = History::create(rc::demo(3), "Opened b");
  // The push into `a` comes after `b` was created, so its serial must exceed that of `b` too. A
  // counter kept per history would fail here.
  const auto s = a.push_creating(a.current(), identity_map(), "edit", std::nullopt);
  EXPECT_LT(a.versions[0].serial, b.versions[0].serial);
  EXPECT_LT(b.versions[0].serial, s);
}

// The demo base of 10 points: 10 points, 20 observations, 10 counts, 11 offsets, 8 images.
TEST(History, ValueBytesIsAHandCount) {
  // 560 + 240 + 40 + 88 + 704 = 1632 bytes. There is one more offset than there are points, as the
  // column also holds the end of the last range.
  const std::uint64_t base_bytes = 56 * 10 + 12 * 20 + 4 * 10 + 8 * 11 + 88 * 8;
  const std::uint64_t empty_overlay = 8;  // the overlay's offset column holds its leading 0
  EditedReconstruction e(heavy_base(10, 0));
  // With no previous version to share with, the whole base is charged: 1632 + 8 = 1640.
  EXPECT_EQ(value_bytes(e, nullptr), base_bytes + empty_overlay);
  // Sharing the base leaves the overlay alone; a deletion costs 4 bytes.
  EXPECT_EQ(value_bytes(e, &e), empty_overlay);
  EXPECT_EQ(value_bytes(deleting(e, 3), &e), empty_overlay + 4);

  // An added point: its point row, its two observations, a count, an offset and its origin record.
  EditedReconstruction added = e;
  // The new point copies point 0 and its two observations, so the overlay grows by 56 + 24 + 4 + 8
  // + 8 = 100 bytes, to 108.
  ASSERT_TRUE(added.add_point(e.point(0)->to_record()).has_value());
  EXPECT_EQ(value_bytes(added, &e), empty_overlay + 56 + 2 * 12 + 4 + 8 + 8);

  // Thumbnails are charged by element count unless the previous base holds the same array.
  auto thumbs = heavy_base(10, 0);
  // Copying the reconstruction gives a separate base object, while the thumbnail array is held
  // through a shared pointer and can be common to several bases.
  auto with_thumbs = std::make_shared<ZuvoReconstruction>(*thumbs);
  with_thumbs->image_table.thumbnails_y_x_rgb = std::make_shared<const rc::NdArray<std::uint8_t>>(
      std::vector<std::size_t>{8, 128, 128, 3}, std::vector<std::uint8_t>{});
  auto sharing = std::make_shared<ZuvoReconstruction>(*with_thumbs);
  EditedReconstruction t1(with_thumbs), t2(sharing);
  // The thumbnails add 8 * 128 * 128 * 3 = 393216 bytes.
  EXPECT_EQ(value_bytes(t1, nullptr), base_bytes + empty_overlay + 8 * 128 * 128 * 3);
  // The bases are different objects, so the ordinary columns are charged again; only the thumbnail
  // array is recognised as shared.
  EXPECT_EQ(value_bytes(t2, &t1), base_bytes + empty_overlay);
  EXPECT_EQ(value_bytes(t1, &e), base_bytes + empty_overlay + 8 * 128 * 128 * 3);
}

TEST(History, BenchCostCountsOnlyNewOrChangedTracks) {
  EditableTrack track;
  TrackStage stage;
  stage.frame = orvane_core::bench::OrientedPatch{};
  stage.bitmap = orvane_core::bench::PatchBitmap({5, 5, 4}, {});
  track.stage = stage;
  track.observations.resize(3);
  const auto [one, label] = Bench{}.put("abc", track);
  ASSERT_EQ(label, "abc");
  // 3 + 100 + 8664 = 8767 bytes: the 5 by 5 bitmap counts 4 bytes a pixel, and the three
  // observations 2888 each.
  EXPECT_EQ(bench_bytes(one, nullptr), 3 + 5 * 5 * 4 + 3 * 2888);
  EXPECT_EQ(bench_bytes(one, &one), 0u);
  EditableTrack cluster;
  cluster.observations.resize(2);
  // put returns a new bench and leaves `one` as it was, so `one` can serve as the previous bench.
  // The track "abc" is common to both and costs nothing, which leaves 2 + 5776 = 5778.
  const auto [two, label2] = one.put("de", cluster);
  EXPECT_EQ(bench_bytes(two, &one), 2 + 2 * 2888);

  History h = History::create(rc::demo(4), "Opened b");
  h.push_pair(std::nullopt, std::make_shared<const Bench>(two), std::nullopt, identity_map(), "bench",
              std::nullopt);
  // The first version's bench is empty, so both tracks are charged in full, on top of the 8 bytes
  // of the empty overlay.
  EXPECT_EQ(h.versions[1].bytes, 8 + bench_bytes(two, nullptr));
}

// Three held versions (root, a, c) and three steps, with the cursor on c. The step to b outlives
// its version. `created` is the index add_point gave the new point, valid in c's numbering.
struct BranchingHistory {
  History h = History::create(rc::demo(6), "Opened s");
  VersionSerial root, a, b, c;
  std::uint32_t created = 0;

  // root → a (deletes 1) → b (deletes 2); then back to a and push c (creates a point), discarding b.
  BranchingHistory() {
    root = h.versions[0].serial;
    a = h.push_creating(deleting(h.current(), 1), removal({1}), "delete 1", std::nullopt);
    b = h.push_creating(deleting(h.current(), 2), removal({2}), "delete 2", std::nullopt);
    // Moves the cursor from b back to a. The next push therefore starts from a and cuts off b.
    EXPECT_TRUE(h.step_towards(1).has_value());
    EditedReconstruction e = h.current();
    created = *e.add_point(e.point(0)->to_record());
    c = h.push_creating(e, PointMap{PointMap::Created{{created}}}, "create",
                        CreatedPoints{"0123456789abcdef0123456789ABCDEF", {created}});
  }
};

// Display bitmaps made after loading stand in for the base of every held version over it that added no
// points, keeping its deletions and charging the bitmaps once; a version that added points stays over the
// old base, which it then holds alone; a copy holding another number of points moves nothing.
TEST(History, RebaseMovesTheVersionsOverTheBaseThatAddedNoPoints) {
  BranchingHistory b;  // root, a (deletes 1), c (creates a point); b's version is gone
  History& h = b.h;
  const auto from = h.versions[0].edited->shared_base();
  auto gained = std::make_shared<ZuvoReconstruction>(*from);
  // 2 * 2 * 4 = 16 bytes for each point, which is the amount the byte check below expects to be
  // added.
  gained->point_set.patch_bitmaps_y_x_rgba = std::make_shared<const rc::NdArray<std::uint8_t>>(
      std::vector<std::size_t>{from->point_count(), 2, 2, 4}, std::vector<std::uint8_t>(from->point_count() * 16, 7));
  const std::shared_ptr<const ZuvoReconstruction> to = gained;
  const std::uint64_t root_bytes = h.versions[0].bytes, a_bytes = h.versions[1].bytes, c_bytes = h.versions[2].bytes;

  // The refused copy is tried first, so the successful rebase after it also shows that the refusal
  // left the versions on `from`.
  auto fewer = std::make_shared<ZuvoReconstruction>(*from);
  fewer->point_set.points.pop_back();
  EXPECT_EQ(h.rebase(from, fewer), 0u) << "a copy with another number of points";

  ASSERT_EQ(h.rebase(from, to), 2u);
  EXPECT_EQ(h.versions[0].edited->shared_base(), to);
  EXPECT_EQ(h.versions[1].edited->shared_base(), to);
  EXPECT_TRUE(h.versions[1].edited->is_deleted(1));
  EXPECT_EQ(h.versions[2].edited->shared_base(), from) << "the version that created a point";
  EXPECT_EQ(h.versions[0].bytes, root_bytes + from->point_count() * 16);
  EXPECT_EQ(h.versions[1].bytes, a_bytes) << "it shares the bitmaps with the version before it";
  // While c shared its base with a, it was charged for its overlay alone. Subtracting the two
  // sizes of an unedited version cancels the empty overlay and leaves the bytes of the base, which
  // c now has to carry itself.
  const EditedReconstruction bare(from);
  EXPECT_EQ(h.versions[2].bytes, c_bytes + value_bytes(bare, nullptr) - value_bytes(bare, &bare))
      << "it no longer shares its base with the version before it";
  EXPECT_EQ(h.versions.size(), 3u);
}

TEST(History, RedoTailIsDroppedButStillFollowed) {
  BranchingHistory f;
  const History& h = f.h;
  ASSERT_EQ(h.versions.size(), 3u);
  EXPECT_EQ(h.versions[2].serial, f.c);
  EXPECT_EQ(h.steps.size(), 3u);
  // Serials are listed oldest first and still include b, though `versions` no longer has it.
  // ancestry runs the other way, from the given version up to the root.
  EXPECT_EQ(h.all_serials(), (std::vector<VersionSerial>{f.root, f.a, f.b, f.c}));
  EXPECT_EQ(h.ancestry(f.b), (std::vector<VersionSerial>{f.b, f.a, f.root}));
  EXPECT_EQ(h.ancestry(f.c), (std::vector<VersionSerial>{f.c, f.a, f.root}));

  struct Case {
    const char* what;
    VersionSerial from, to;
    std::uint32_t index;
    Followed expected;
  };
  // An expected error is the serial of the version whose step broke the trail. From b to root,
  // index 1 passes b's step unchanged, then has no place before a's step, which deleted it, so the
  // answer is a.
  const std::vector<Case> cases{
      {"to itself", f.b, f.b, 4, 4u},
      {"sibling through the parent", f.b, f.c, 3, 3u},
      {"sibling back", f.c, f.b, 4, 4u},
      {"created on one branch fails at that branch", f.c, f.b, f.created, std::unexpected(f.c)},
      {"deleted on the way down", f.a, f.b, 2, std::unexpected(f.b)},
      {"deleted on the way up", f.b, f.root, 1, std::unexpected(f.a)},
      {"root down to the discarded tail", f.root, f.b, 5, 5u},
      {"unknown serial has no common ancestor", VersionSerial{f.c.value + 1000}, f.b, 0,
       std::unexpected(VersionSerial{f.c.value + 1000})},
  };
  for (const auto& k : cases) EXPECT_EQ(h.follow(k.from, k.to, k.index), k.expected) << k.what;
}

TEST(History, StepTowardsRefusals) {
  BranchingHistory f;
  History& h = f.h;
  EXPECT_EQ(h.step_towards(2), std::nullopt) << "the target is the cursor";
  EXPECT_EQ(h.step_towards(7), std::nullopt) << "forward from the last version";
  EXPECT_EQ(h.cursor, 2u);
  // The target gives only a direction: a call moves one version and returns the serial it left and
  // the one it reached. Two calls are needed from c to the root.
  EXPECT_EQ(h.step_towards(0), (std::pair{f.c, f.a}));
  EXPECT_EQ(h.step_towards(0), (std::pair{f.a, f.root}));
  EXPECT_EQ(h.step_towards(0), std::nullopt);
  h.cursor = 2;
  // Dropping the contents is what makes a version released; its row and serial stay. A refused
  // move must leave the cursor where it was.
  h.versions[1].edited.reset();
  EXPECT_EQ(h.step_towards(0), std::nullopt) << "onto a released neighbour";
  EXPECT_EQ(h.cursor, 2u);
}

TEST(History, BenchAndTransformPushesKeepTheReconstructionSerial) {
  History h = History::create(rc::demo(4), "Opened s");
  const VersionSerial first = h.versions[0].serial;
  auto t = Se3Transform::identity();
  t.scale = 2.0;
  // An empty first argument means the reconstruction does not change, so the new version gets its
  // own serial but keeps the recon_serial of the one before.
  const auto s = h.push_pair(std::nullopt, h.versions[0].bench, t, identity_map(), "scale", std::nullopt);
  EXPECT_EQ(h.versions[1].serial, s);
  EXPECT_EQ(h.versions[1].recon_serial, first);
  EXPECT_EQ(h.versions[1].transform.scale, 2.0);
  EXPECT_EQ(h.current().shared_base(), h.versions[0].edited->shared_base());
  // The clone shares everything, so only the empty overlay is counted.
  EXPECT_EQ(h.versions[1].bytes, 8u);
  const auto e = h.push_creating(deleting(h.current(), 0), removal({0}), "delete", std::nullopt);
  EXPECT_EQ(h.versions[2].recon_serial, e);
  EXPECT_EQ(h.versions[2].transform.scale, 2.0) << "a reconstruction push keeps the transform";

  auto bench = std::make_shared<const Bench>(Bench{}.put("x", EditableTrack{}).first);
  // Swaps the bench inside the current version, so no version or step is added and there is
  // nothing new to undo.
  h.replace_current_bench(bench);
  EXPECT_EQ(h.versions.size(), 3u);
  EXPECT_EQ(h.steps.size(), 2u);
  EXPECT_EQ(h.current_version().bench, bench);
}

TEST(History, BudgetReleasesOldestHeldVersions) {
  const std::uint64_t per_thumb = 128 * 128 * 3;
  // Each heavy base claims about 1.5 GiB of thumbnails.
  const std::size_t count = std::size_t((3ull << 29) / per_thumb);
  History h = History::create(rc::demo(5), "Opened s");
  std::vector<VersionSerial> serials{h.versions[0].serial};
  for (int i = 0; i < 2; ++i)
    serials.push_back(
        h.push_creating(EditedReconstruction(heavy_base(5, count)), identity_map(), "heavy", std::nullopt));
  EXPECT_LE(h.held_bytes(), HISTORY_BUDGET_BYTES);
  for (const auto& v : h.versions) EXPECT_FALSE(v.released()) << "below the budget nothing goes";

  serials.push_back(
      h.push_creating(EditedReconstruction(heavy_base(5, count)), identity_map(), "heavy", std::nullopt));
  // The third heavy push brings the claim to about 4.5 GiB. Releasing the tiny first version frees
  // next to nothing, so the first heavy one goes as well, leaving about 3 GiB.
  ASSERT_EQ(h.versions.size(), 4u);
  EXPECT_TRUE(h.versions[0].released());
  EXPECT_TRUE(h.versions[1].released());
  EXPECT_FALSE(h.versions[2].released());
  EXPECT_FALSE(h.versions[3].released()) << "the new version is never released";
  EXPECT_LE(h.held_bytes(), HISTORY_BUDGET_BYTES);
  EXPECT_EQ(h.versions[0].label, "Opened s") << "a released version keeps its row";
  // Undo stops at the first released version.
  EXPECT_TRUE(h.step_towards(0).has_value());
  // The cursor went from 3 to 2; version 1 is released, so the second undo is refused.
  EXPECT_FALSE(h.step_towards(0).has_value());
  EXPECT_EQ(h.cursor, 2u);
  // Reading a released current version is a broken contract.
  h.cursor = 1;
  try {
    (void)h.current();
    ADD_FAILURE() << "no contract break";
  } catch (const orvane::ContractViolation& e) {
    EXPECT_STREQ(e.what(), "the cursor never rests on a released version");
  }
}

TEST(History, PushFromTheFirstVersionReleasesNothing) {
  const std::uint64_t per_thumb = 128 * 128 * 3;
  const std::size_t count = std::size_t((5ull << 29) / per_thumb);  // about 2.5 GiB each
  auto r = *heavy_base(5, count);
  History h = History::create(r, "Opened s");
  h.push_creating(EditedReconstruction(heavy_base(5, count)), identity_map(), "heavy", std::nullopt);
  // Two bases claim about 5 GiB, over the budget, yet the push from index 0 keeps version 0 so
  // that this edit can still be undone.
  EXPECT_GT(h.held_bytes(), HISTORY_BUDGET_BYTES);
  EXPECT_FALSE(h.versions[0].released());
  // From index 1 the next push goes over and releases from the front.
  h.push_creating(EditedReconstruction(heavy_base(5, count)), identity_map(), "heavy", std::nullopt);
  EXPECT_TRUE(h.versions[0].released());
  EXPECT_TRUE(h.versions[1].released());
  EXPECT_FALSE(h.versions[2].released());
}

}  // namespace
}  // namespace vyo_explorer::document
