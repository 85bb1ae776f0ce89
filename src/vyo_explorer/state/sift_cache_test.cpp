/*
 * Runs ensure_sift_cached against real `.sift` files in a temporary directory. A scene object
 * holds that directory, a reconstruction with one image, the cache and a progress sink; a test
 * writes a file, asks for a number of leading features and inspects the entry it gets back. A hit
 * and a fresh read both return an entry, so the number of phases the sink saw start is what tells
 * them apart. A second helper swaps the process-wide default logger to capture the warning text.
 */
#include "vyo_explorer/state/sift_cache.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {
namespace {

using orvane_core::reconstruction::ZuvoImage;

// `previous` takes the default logger in its initializer, before the constructor body replaces it.
// The sink writes into `out` by reference, so the destructor puts the old logger back while `out`
// still exists.
struct SiftCacheLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  SiftCacheLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_pattern("[%n] [%l] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~SiftCacheLog() { spdlog::set_default_logger(previous); }
};

// Counts the phases a call opens and ends, with the end notes.
struct PhaseTally final : orvane_progress::EventSink {
  int started = 0, ended = 0;
  std::vector<std::string> notes;
  void operator()(orvane_progress::Event e) override {
    if (auto* s = std::get_if<orvane_progress::PhaseStart>(&e)) {
      EXPECT_EQ(s->name, "sift cache");
      ++started;
    } else if (auto* end = std::get_if<orvane_progress::PhaseEnd>(&e)) {
      ++ended;
      // An end without a note raises `ended` but leaves `notes` as it was, so the two can differ
      // in length.
      if (end->note) notes.emplace_back(*end->note);
    }
  }
};

// `progress` is built from the address of `tally`, so `tally` has to be declared before it and the
// scene has to stay where it was constructed.
struct SiftCacheScene {
  orvane_sift_format::testing::TempDir dir;
  scene::ZuvoReconstruction recon;
  SiftCache cache{0, SeededHash()};
  PhaseTally tally;
  orvane_progress::Progress progress = orvane_progress::Progress::create(&tally, nullptr, true);
  std::filesystem::path file;

  SiftCacheScene() {
    recon.workspace_dir = dir.path();
    recon.image_table.images.push_back(ZuvoImage{"im0.jpg", 0, {1, 0, 0, 0}, {0, 0, 0}});
    file = dir.path() / "im0.jpg.sift";
  }
  // A failed ASSERT returns from this helper, not from the test that called it, so the test
  // carries on with the file missing or old.
  void write(std::uint32_t features, std::uint32_t seed) {
    ASSERT_TRUE(orvane_sift_format::write_sift(file, orvane_sift_format::testing::sample_data(features, seed), 1));
  }
  const CachedSiftFeatures* ask(std::size_t wanted) {
    return ensure_sift_cached(cache, recon, scene::ReconId{7}, 0, wanted, progress);
  }
};

TEST(SiftCache, CountCoversTheRequestAndSmallerRequestsReadNothing) {
  SiftCacheScene s;
  s.write(40, 3);
  const auto expected = orvane_sift_format::testing::sample_data(40, 3);
  // The request exceeds the file: the entry records 100 as its count while its vectors hold the 40
  // features there are.
  const auto* e = s.ask(100);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 100u);
  ASSERT_EQ(e->positions_xy.size(), 40u);
  ASSERT_EQ(e->affine_shapes.size(), 40u);
  // The expected values are flat, two per feature, so feature 39 has x at 39 * 2 = 78 and y at 79.
  EXPECT_EQ(e->positions_xy[39][0], expected.positions_xy.values[78]);
  EXPECT_EQ(e->positions_xy[39][1], expected.positions_xy.values[79]);
  // Four values per feature, row-major: feature 2, row 1, column 0 lies at 2 * 4 + 1 * 2 + 0 = 10.
  EXPECT_EQ(e->affine_shapes[2][1][0], expected.affine_shapes.values[2 * 4 + 2]);
  EXPECT_EQ(s.tally.started, 1);
  EXPECT_EQ(s.tally.notes, std::vector<std::string>{"40 features"});
  // 100, 7 and 0 are all within the recorded count of 100, so the same entry comes back and no
  // phase starts.
  for (std::size_t wanted : {100u, 7u, 0u}) EXPECT_EQ(s.ask(wanted), e);
  EXPECT_EQ(s.tally.started, 1);
  // More than the entry stands for reads again.
  ASSERT_NE(s.ask(101), nullptr);
  EXPECT_EQ(s.tally.started, 2);
  EXPECT_EQ(s.cache.at(scene::ImageRef{scene::ReconId{7}, 0}).count, 101u);
}

TEST(SiftCache, LeadingFeaturesOnlyThenALongerEntryReplacesIt) {
  SiftCacheScene s;
  s.write(50, 1);
  const auto* first = s.ask(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->positions_xy.size(), 10u);
  EXPECT_EQ(first->count, 10u);
  // 30 is past the recorded 10, so the file is read again and the result takes the place of the
  // old entry under the same key; `first` is not used after this call.
  const auto* longer = s.ask(30);
  ASSERT_NE(longer, nullptr);
  EXPECT_EQ(longer->positions_xy.size(), 30u);
  EXPECT_EQ(s.cache.size(), 1u);
}

TEST(SiftCache, UnreadableFilesWarnAndLeaveTheOlderEntry) {
  SiftCacheScene s;
  SiftCacheLog log;
  EXPECT_EQ(s.ask(5), nullptr);  // no file yet
  EXPECT_TRUE(s.cache.empty());
  EXPECT_NE(log.out.str().find("[vyo_explorer::state] [warning] Failed to read SIFT data from " + s.file.string() + ": "),
            std::string::npos);
  EXPECT_EQ(s.tally.started, 1);
  EXPECT_EQ(s.tally.ended, 0);  // the phase is dropped without its end

  s.write(40, 1);
  ASSERT_NE(s.ask(20), nullptr);
  { std::ofstream(s.file, std::ios::binary | std::ios::trunc) << "not a zip archive"; }
  EXPECT_EQ(s.ask(30), nullptr);
  // 10 is within the kept count of 20, so the null here comes from the changed file and not from
  // the size of the request.
  EXPECT_EQ(s.ask(10), nullptr);  // the damaged file is no longer what the entry was read from
  const auto& kept = s.cache.at(scene::ImageRef{scene::ReconId{7}, 0});
  EXPECT_EQ(kept.count, 20u);
  EXPECT_EQ(kept.positions_xy.size(), 20u);
}

TEST(SiftCache, ARewrittenFileIsReadAgain) {
  SiftCacheScene s;
  s.write(40, 1);
  ASSERT_NE(s.ask(40), nullptr);
  s.write(40, 2);
  // Same size possible; make the modification time differ for certain.
  std::filesystem::last_write_time(s.file, std::filesystem::last_write_time(s.file) + std::chrono::seconds(5));
  // 40 is within the recorded count, which leaves the changed file as the one reason for a second
  // read; the value from seed 2 shows that the new contents arrived.
  const auto* e = s.ask(40);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.tally.started, 2);
  EXPECT_EQ(e->positions_xy[0][0], orvane_sift_format::testing::sample_data(40, 2).positions_xy.values[0]);
}

TEST(SiftCache, ImagesBeyondTheTableOrOutsideTheWorkspaceGiveNothing) {
  SiftCacheScene s;
  // The table has one image, index 0, so index 1 is just past its end.
  EXPECT_EQ(ensure_sift_cached(s.cache, s.recon, scene::ReconId{7}, 1, 5, s.progress), nullptr);
  s.recon.image_table.images[0].name = "../outside.jpg";
  EXPECT_EQ(s.ask(5), nullptr);
  EXPECT_TRUE(s.cache.empty());
}

}  // namespace
}  // namespace vyo_explorer::state
