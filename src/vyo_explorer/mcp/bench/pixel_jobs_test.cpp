/*
 * Checks the two reply builders without running a background task: each test fills a finished task
 * by hand, passes it to the builder and compares the JSON or the error sentence. A viewer from the
 * test model supplies the application state and the node the replies refer to. Exact texts and key
 * names are compared, so rewording a reply means changing the expectations here too.
 */
#include <gtest/gtest.h>

#include <limits>

#include "vyo_explorer/background/finished.hpp"
#include "vyo_explorer/background/test_model.hpp"
#include "vyo_explorer/mcp/bench/jobs.hpp"

namespace vyo_explorer::mcp::bench {
namespace {

namespace nb = orvane_core::bench::nearby;
namespace nt = ::vyo_explorer::bench::nearby_tracks;
using Created = ::vyo_explorer::bench::track_at_pixel::CreatedTrack;

// The operation stays FIND_NEARBY_TRACKS even for the created-track cases, which is harmless
// because neither reply builder reads it. The result fields start empty, and a test assigns
// created or nearby when it needs one.
background::FinishedTask finished_with(bool success, std::string text) {
  return background::FinishedTask{{success, std::move(text)}, background::operations::FIND_NEARBY_TRACKS, "a", {},
                                  std::nullopt, std::nullopt, {}, 1, nullptr};
}

// A successful reply yields a fixed marker, so a case that should have failed shows up as a text
// mismatch and the error of a reply that has none is not read.
std::string refused_text(const Reply& r) { return r ? std::string("(answered)") : std::string(r.error().sentence()); }

TEST(PixelJobReplies, CreatedTrackAnswersWithTheItemOrEachRefusal) {
  testing::Viewer m;
  const std::uint32_t node = m.a.value;
  auto made = finished_with(true, "Created t at (1.0, 2.0) in x with the sweep member");
  // The 24 is the point index expected back under point.index, and the empty optional says that no
  // point was replaced.
  made.created = Created{Created::Created{"t", 24, std::nullopt, "sweep"}};
  const auto reply = created_track_reply(m.app, node, made);
  ASSERT_TRUE(reply) << reply.error().sentence();
  const auto& o = reply->as_object();
  EXPECT_EQ(o.at("changed").as_bool(), true);
  EXPECT_EQ(o.at("item").as_string(), "t");
  EXPECT_EQ(o.at("member").as_string(), "sweep");
  EXPECT_EQ(o.at("point").as_object().at("index").as_u64(), 24u);
  EXPECT_EQ(o.at("report").as_string(), "Created t at (1.0, 2.0) in x with the sweep member");

  struct Case {
    bool success;
    std::optional<Created> created;
    std::string error;
  };
  // The cases pair the success flag with each kind of result. The fourth has a created track on a
  // failed run, where the failure must win, and the last has a success with no result, which must
  // still come back as an error.
  const std::vector<Case> cases{
      {true, Created{Created::CommitRefused{"Cannot commit t: no. it stays on the bench as t."}},
       "Cannot commit t: no. it stays on the bench as t."},
      {false, Created{Created::Refused{{"clusters refused at clusters: a", "sweep refused at gate: b"}}},
       "the text\nEach member's refusal, in the order tried:\n- clusters refused at clusters: a\n- sweep refused at gate: b"},
      {false, std::nullopt, "the text"},
      {false, Created{Created::Created{"t", 1, std::nullopt, "sweep"}}, "the text"},
      {true, std::nullopt, "The run ended without a track to report: the text"},
  };
  for (const auto& c : cases) {
    auto f = finished_with(c.success, "the text");
    f.created = c.created;
    EXPECT_EQ(refused_text(created_track_reply(m.app, node, f)), c.error);
  }
}

// The two error paths come first, then a sparse result: an unranked layer, no sources, no far
// field and no stopping source. The keys for these must still be there, as null or as an empty
// array.
TEST(PixelJobReplies, NearbyReplyHasEveryKeyAndNullsForWhatIsNotThere) {
  testing::Viewer m;
  const std::uint32_t node = m.a.value;
  EXPECT_EQ(refused_text(found_nearby_reply(m.app, node, finished_with(false, "Find nearby tracks of a cancelled"))),
            "Find nearby tracks of a cancelled");
  EXPECT_EQ(refused_text(found_nearby_reply(m.app, node, finished_with(true, "Found"))),
            "The run ended without tracks to report: Found");

  auto found = std::make_shared<nt::FoundNearby>();
  found->tracks.group_label = "g";
  nb::DepthLayer layer;  // not ranked, open to infinity
  layer.range = {2.0, std::numeric_limits<double>::infinity()};
  layer.anchors = {0, 1};
  found->tracks.layers.push_back(layer);
  // Both tracks point at layer 0, the unranked one added above, and have an open upper range.
  for (int k = 0; k < 2; ++k) {
    nb::NearbyTrack t;
    t.layer = 0;
    t.label = k == 0 ? "g 1a" : "g 1b";
    t.range = {2.5, std::numeric_limits<double>::infinity()};
    found->tracks.found.push_back(t);
  }
  // The first number of each pair is the position in the found list. One landing has an item with
  // a refused commit and the other has only a reason, so both reach the error key by different
  // branches.
  found->landings = {{0, nt::landing::Put{"g 1a", "cannot commit it: no"}}, {1, nt::landing::OffBench{"no track was built for it"}}};
  auto f = finished_with(true, "Found 2 nearby tracks");
  f.nearby = found;
  const auto reply = found_nearby_reply(m.app, node, f);
  ASSERT_TRUE(reply) << reply.error().sentence();
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->as_object()) keys.push_back(k);
  // The vectors are compared in order, so this checks the sorted key order as well as the names.
  // The keys cursor, dirty, label, reconstruction_label, report and serial come from the shared
  // version reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"changed", "cursor", "dirty", "duplicates", "far_field", "group_label", "label",
                                            "layers", "reconstruction_label", "report", "serial", "sources",
                                            "stopped_after", "tracks"}));
  const auto& o = reply->as_object();
  EXPECT_EQ(o.at("changed").as_bool(), false);
  EXPECT_TRUE(o.at("far_field").is_null());
  EXPECT_TRUE(o.at("stopped_after").is_null());
  const auto& l = o.at("layers").as_array().at(0).as_object();
  EXPECT_TRUE(l.at("rank").is_null());
  EXPECT_TRUE(l.at("confidence").is_null());
  EXPECT_TRUE(l.at("range").as_array().at(1).is_null());
  EXPECT_EQ(l.at("members").as_u64(), 2u);
  const auto& tracks = o.at("tracks").as_array();
  ASSERT_EQ(tracks.size(), 2u);
  const auto& put = tracks[0].as_object();
  EXPECT_EQ(put.at("item").as_string(), "g 1a");
  EXPECT_EQ(put.at("committed").as_bool(), false);
  EXPECT_TRUE(put.at("point").is_null());
  EXPECT_EQ(put.at("error").as_string(), "cannot commit it: no");
  // The open bound is null in a track as it is in a layer, since both ranges are written by the
  // same helper.
  EXPECT_TRUE(put.at("range").as_array().at(1).is_null());
  const auto& off = tracks[1].as_object();
  EXPECT_TRUE(off.at("item").is_null());
  EXPECT_EQ(off.at("existing").as_bool(), false);
  EXPECT_EQ(off.at("error").as_string(), "no track was built for it");
}

}  // namespace
}  // namespace vyo_explorer::mcp::bench
