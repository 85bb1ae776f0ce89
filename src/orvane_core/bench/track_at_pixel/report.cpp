/*
 * Turns the typed records of a track-at-pixel query into ordered dictionaries of plain values.
 * std::visit picks the keys for a record's kind, and small wrappers put each value into the right
 * alternative of Published. Stage records go through publish_into, which writes with assign, so a
 * repeated key is replaced instead of doubled; the publish overloads build on it for a stage list,
 * a refusal and the whole report. Keys come out in the order they are first written, so reordering
 * the statements here changes the published result.
 */
#include "orvane_core/bench/track_at_pixel/report.hpp"

#include <algorithm>

#include "orvane_core/bench/overloaded.hpp"

namespace orvane_core::bench::track_at_pixel {

namespace {

// Indexed by the enumerator's value, so the order must match RefusalStage: ClusterEvaluate is 6
// and reads "cluster evaluate". A missing text would still compile, leaving an empty view at the
// end.
constexpr std::array<std::string_view, 10> kStageNames{
    "clusters",      "neighbourhood",    "transfer", "prior",  "hypothesis",
    "constellation", "cluster evaluate", "upgrade",  "anchor", "gate",
};

// Image indexes and sizes both pass through here, so that whole numbers are published as the
// 64-bit alternative whatever width the record holds.
Published count(std::size_t n) { return {static_cast<std::uint64_t>(n)}; }
Published number(double x) { return {x}; }
// Copies the characters, so the published value outlives the record or the name table it was read
// from.
Published text(std::string_view s) { return {std::string(s)}; }
// Keeps the key visible with a none value when the number is absent. Fields that should disappear
// when absent are instead pushed under an if by the caller.
Published optional_number(const std::optional<double>& x) {
  return x ? Published{*x} : Published{std::monostate{}};
}
Published dict(PublishedDict d) { return {std::move(d)}; }

Published images_list(const std::vector<std::uint32_t>& images) {
  PublishedList list;
  list.reserve(images.size());
  for (const std::uint32_t image : images) list.push_back(count(image));
  return {std::move(list)};
}

// The kind of tilt is not written out; a reader tells it from the keys. "degrees" and "stopped"
// mark a tilt that was carried out, "error" a failed one, and "before", "after", "kept" alone a
// comparison.
Published publish_tilt(const TiltRecord& tilt) {
  return dict(std::visit(Overloaded{
                             [](const TiltCompared& t) {
                               return PublishedDict{{"before", number(t.before)},
                                                    {"after", number(t.after)},
                                                    {"kept", {t.kept}}};
                             },
                             [](const TiltTilted& t) {
                               return PublishedDict{{"degrees", number(t.degrees)},
                                                    {"stopped", {t.stopped}},
                                                    {"before", number(t.before)},
                                                    {"after", number(t.after)},
                                                    {"kept", {t.kept}}};
                             },
                             [](const TiltFailed& t) { return PublishedDict{{"error", text(t.error)}}; },
                         },
                         tilt));
}

}  // namespace

// The stage must be one of the ten enumerators, as the index is not checked.
std::string_view name_of(RefusalStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

// The search is linear, which keeps insertion order without a second index. The parameter hides
// the dict() helper within this function.
void assign(PublishedDict& dict, std::string_view key, Published value) {
  const auto at = std::find_if(dict.begin(), dict.end(), [&](const PublishedEntry& e) { return e.key == key; });
  if (at != dict.end()) {
    at->value = std::move(value);
  } else {
    dict.push_back({std::string(key), std::move(value)});
  }
}

// The pointer leads into the dictionary's own storage, so adding a key may invalidate it. Null
// means the key is missing, while a key published without a value gives a pointer to a Published
// holding std::monostate.
const Published* find(const PublishedDict& dict, std::string_view key) {
  const auto at = std::find_if(dict.begin(), dict.end(), [&](const PublishedEntry& e) { return e.key == key; });
  return at != dict.end() ? &at->value : nullptr;
}

// Keys are pushed directly instead of assigned, which is sound because no kind uses "sightings",
// "score" or "error" itself. A new kind must keep clear of those three names.
PublishedDict publish(const CandidateRecord& record) {
  PublishedDict d = std::visit(
      Overloaded{
          [](const ClusterCandidate& c) {
            return PublishedDict{{"cluster", count(c.cluster)}, {"distance_px", number(c.distance_px)}};
          },
          [](const NeighboursCandidate& c) {
            return PublishedDict{{"support", count(c.support)}, {"images", images_list(c.images)}};
          },
          [](const ViewsCandidate& c) { return PublishedDict{{"views", images_list(c.views)}}; },
      },
      record.kind);
  d.push_back({"sightings", count(record.sightings)});
  // Tests presence, not value, so a score of 0.0 is still published.
  if (record.score) d.push_back({"score", number(*record.score)});
  if (record.error) d.push_back({"error", text(*record.error)});
  return d;
}

// The visitor has one branch per kind in StageRecord, so a new kind needs its own branch before
// this compiles. Empty lists are still assigned, which lets a reader tell a step that found
// nothing from one that made no record.
void publish_into(PublishedDict& out, const StageRecord& record) {
  std::visit(
      Overloaded{
          [&](const stage::ClustersNear& r) { assign(out, "clusters_near", count(r.count)); },
          [&](const stage::Modes& r) {
            PublishedList list;
            for (const std::size_t n : r.sizes) list.push_back(count(n));
            assign(out, "modes", {std::move(list)});
          },
          [&](const stage::Hypotheses& r) {
            PublishedList list;
            for (const HypothesisRecord& h : r.hypotheses) {
              list.push_back(dict({{"support", count(h.support)},
                                   {"half_px", number(h.half_px)},
                                   {"nearest_px", number(h.nearest_px)}}));
            }
            assign(out, "hypotheses", {std::move(list)});
          },
          [&](const stage::Tried& r) {
            PublishedList list;
            for (const CandidateRecord& c : r.candidates) list.push_back(dict(publish(c)));
            assign(out, "tried", {std::move(list)});
          },
          [&](const stage::Prior& r) {
            PublishedList modes;
            for (const auto& [median, n] : r.depth_modes) {
              modes.push_back(dict({{"median", number(median)}, {"count", count(n)}}));
            }
            // The three keys that are always there come first and the optional ones follow, so an
            // absent depth does not shift the others: with just half_px set, the order is
            // neighbours, depth_modes, edge, half_px.
            PublishedDict prior{{"neighbours", count(r.neighbours)},
                                {"depth_modes", {std::move(modes)}},
                                {"edge", {r.edge}}};
            if (r.depth) prior.push_back({"depth", number(*r.depth)});
            if (r.half_px) prior.push_back({"half_px", number(*r.half_px)});
            if (r.normal_spread_deg) prior.push_back({"normal_spread_deg", number(*r.normal_spread_deg)});
            assign(out, "prior", dict(std::move(prior)));
            // Written beside "prior", not inside it, so this record adds two top-level keys.
            assign(out, "radius_px", number(r.radius_px));
          },
          [&](const stage::Constellation& r) {
            PublishedList images;
            // A pair becomes a two-element list, not a dictionary: image 3 with 9 inliers is
            // published as [3, 9].
            for (const auto& [image, inliers] : r.images) images.push_back({PublishedList{count(image), count(inliers)}});
            // Published has no float alternative, so the radius is widened. 12.5F stays 12.5, but
            // 0.1F would show its float rounding, about 0.1000000015.
            assign(out, "search_radius_px", number(static_cast<double>(r.search_radius_px)));
            assign(out, "constellation",
                   dict({{"keypoints", count(r.keypoints)}, {"images", {std::move(images)}}}));
          },
          [&](const stage::Lateral& r) {
            PublishedList list;
            for (const LateralRecord& l : r.searches) {
              PublishedDict d{{"from", count(l.from)}};
              // The outcome holds either a count or a text, so once it is not a count the std::get
              // below finds the text.
              if (const auto* added = std::get_if<std::size_t>(&l.outcome)) {
                d.push_back({"added", count(*added)});
              } else {
                d.push_back({"error", text(std::get<std::string>(l.outcome))});
              }
              list.push_back(dict(std::move(d)));
            }
            assign(out, "lateral", {std::move(list)});
          },
          [&](const stage::ClusterEvaluate& r) {
            // This "cluster" is a dictionary at stage level; the "cluster" of a candidate is a
            // number nested under "tried", so the two do not meet.
            assign(out, "cluster", dict({{"observations", count(r.observations)}, {"in", count(r.in)}}));
          },
          [&](const stage::Upgrade& r) {
            // "reason" stays in the dictionary as none when absent, unlike the optional fields of
            // "prior".
            assign(out, "upgrade",
                   dict({{"at_infinity", {r.at_infinity}},
                         {"reason", r.reason ? text(*r.reason) : Published{std::monostate{}}},
                         {"zncc_median", number(r.zncc_median)}}));
          },
          [&](const stage::PriorTilt& r) { assign(out, "prior_tilt", publish_tilt(r.tilt)); },
          [&](const stage::Anchor& r) {
            assign(out, "anchor", dict({{"in", count(r.in)}, {"zncc", number(r.zncc)}}));
          },
          [&](const stage::NormalPrior& r) { assign(out, "normal_prior", publish_tilt(r.tilt)); },
          [&](const stage::GeometrySearch& r) {
            if (const auto* found = std::get_if<stage::GeometrySearchFound>(&r.outcome)) {
              assign(out, "geometry_search",
                     dict({{"added", count(found->added)}, {"self_agreement", number(found->self_agreement)}}));
            } else {
              assign(out, "geometry_search", dict({{"error", text(std::get<std::string>(r.outcome))}}));
            }
          },
          [&](const stage::Clean& r) {
            assign(out, "clean", dict({{"removed_images", images_list(r.removed_images)}}));
          },
          [&](const stage::Final& r) {
            // The two offsets differ when absent: query_offset_px is published as none, while
            // max_projection_offset_px loses its key.
            PublishedDict d{{"in", count(r.in)},
                            {"zncc_median", number(r.zncc_median)},
                            {"zncc_middle_median", number(r.zncc_middle_median)},
                            {"query_offset_px", optional_number(r.query_offset_px)}};
            if (r.max_projection_offset_px) {
              d.push_back({"max_projection_offset_px", number(*r.max_projection_offset_px)});
            }
            assign(out, "final", dict(std::move(d)));
          },
      },
      record);
}

// The first record of a key fixes its place and the last one its value.
PublishedDict publish(const std::vector<StageRecord>& stages) {
  PublishedDict d;
  for (const StageRecord& record : stages) publish_into(d, record);
  return d;
}

// The refused member's stages get a dictionary of their own, so their keys cannot overwrite those
// of the report's own stages.
PublishedDict publish(const MemberRefusal& refusal) {
  return {{"member", text(name_of(refusal.member))},
          {"stage", text(name_of(refusal.stage))},
          {"reason", text(refusal.reason)},
          {"diagnostics", dict(publish(refusal.stages))}};
}

PublishedDict publish(const TrackAtPixelReport& report) {
  PublishedList refusals;
  for (const MemberRefusal& r : report.refusals) refusals.push_back(dict(publish(r)));
  PublishedDict d{{"member", text(name_of(report.member))},
                  {"query_observation", count(report.query_observation)},
                  {"refusals", {std::move(refusals)}}};
  // Stage keys land beside the three fixed ones, so a stage must not publish under "member",
  // "query_observation" or "refusals": assign would replace the report's own entry.
  for (const StageRecord& record : report.stages) publish_into(d, record);
  return d;
}

}  // namespace orvane_core::bench::track_at_pixel
