/*
 * Turns a parsed matches file into the flat arrays that the focal vote reads, after refusing files
 * that lack something the vote needs. Each entry point runs the same check first and dereferences
 * the optional clusters and positions only once it has passed. After that the entries differ in
 * who keeps the arrays alive: the shared read holds the file, the reference read holds its own
 * copies, and the borrowed form holds nothing and is valid only as long as the caller's file. The
 * vote itself goes through the borrowed form, so a refusal is returned before any voting starts.
 */
#include "orvane_core/geometry/focal_vote/matches_observations.hpp"

#include <fmt/format.h>

#include <utility>

namespace orvane_core::geometry::focal_vote {

namespace {

using orvane_matches_format::MatchesData;
using orvane_matches_format::SharedDimsError;

// as_pairs reinterprets a flat float list as pairs, so a pair must be exactly two floats without
// padding, or the steps through the list would be wrong.
static_assert(sizeof(std::array<float, 2>) == 2 * sizeof(float));

MatchesInputError err(MatchesInputError::Kind k) { return MatchesInputError{k, {}, 0, 0, 0, 0}; }

// The checks of a file in order; the shared size on success.
std::expected<std::pair<std::uint32_t, std::uint32_t>, MatchesInputError> check(const MatchesData& d) {
  using K = MatchesInputError::Kind;
  // The clusters are tested before they are dereferenced for the positions, and both before the
  // image table, so a file with several gaps reports the earliest one.
  if (!d.clusters) return std::unexpected(err(K::NoClusters));
  if (!d.clusters->member_positions) return std::unexpected(err(K::NoMemberPositions));
  auto dims = d.shared_image_dims();
  if (!dims) {
    const SharedDimsError& e = dims.error();
    switch (e.kind) {
      case SharedDimsError::Kind::NoImages: return std::unexpected(err(K::NoImages));
      case SharedDimsError::Kind::NoDims: return std::unexpected(err(K::NoImageDims));
      case SharedDimsError::Kind::Mixed:
        // Only this kind fills in a name and sizes, because only its message quotes them.
        return std::unexpected(MatchesInputError{K::MixedResolutions, e.name, e.width, e.height, e.first_width,
                                                 e.first_height});
    }
  }
  return *dims;
}

// Keeps the three copied arrays in one object, so that a single owner_ pointer frees them
// together.
struct Copies {
  std::vector<std::uint32_t> starts, images;
  std::vector<std::array<float, 2>> positions;
};

// Views x0, y0, x1, y1 as {x0, y0}, {x1, y1} in place, so the result is valid only while v is
// neither destroyed nor reallocated. The halving is an integer division: seven floats give three
// pairs and the last float is left out.
std::span<const std::array<float, 2>> as_pairs(const std::vector<float>& v) {
  return {reinterpret_cast<const std::array<float, 2>*>(v.data()), v.size() / 2};
}

}  // namespace

std::string MatchesInputError::message() const {
  switch (kind) {
    case Kind::NoClusters:
      return "this .matches file carries no clusters/ section: the vote draws its pairs from cluster tracks, which "
             "the pairwise backbone does not store";
    case Kind::NoMemberPositions:
      return "this .matches file's clusters carry no member positions, so there are no keypoints to vote on";
    case Kind::NoImages: return "this .matches file names no images";
    case Kind::NoImageDims:
      return "this .matches file stores no image dimensions, so the principal point cannot be placed at the image "
             "centre";
    case Kind::MixedResolutions:
      return fmt::format(
          "the images of this .matches file have more than one resolution and the vote estimates ONE shared "
          "camera: {} is {}x{}, not the {}x{} of the first image",
          name, width, height, first_width, first_height);
  }
  return {};
}

std::expected<MatchesObservations, MatchesInputError> MatchesObservations::read(
    std::shared_ptr<const MatchesData> data) {
  auto dims = check(*data);
  if (!dims) return std::unexpected(dims.error());
  MatchesObservations o;
  const auto& c = *data->clusters;
  o.cluster_starts_ = c.cluster_starts;
  o.member_images_ = c.member_images;
  o.member_positions_ = as_pairs(c.member_positions->values);
  o.width_ = dims->first;
  o.height_ = dims->second;
  // The move hands over the reference to the file and not its contents, so the spans taken above
  // still point at the same arrays.
  o.owner_ = std::move(data);
  return o;
}

std::expected<MatchesObservations, MatchesInputError> MatchesObservations::read(const MatchesData& data) {
  auto dims = check(data);
  if (!dims) return std::unexpected(dims.error());
  const auto& c = *data.clusters;
  auto copies = std::make_shared<Copies>();
  copies->starts = c.cluster_starts;
  copies->images = c.member_images;
  const auto pos = as_pairs(c.member_positions->values);
  copies->positions.assign(pos.begin(), pos.end());
  MatchesObservations o;
  // The spans are taken only once the vectors are filled, since a later assignment could
  // reallocate a vector and leave its span dangling.
  o.cluster_starts_ = copies->starts;
  o.member_images_ = copies->images;
  o.member_positions_ = copies->positions;
  o.width_ = dims->first;
  o.height_ = dims->second;
  // Although owner_ points to void, it still destroys a Copies, because the deleter was fixed when
  // the shared pointer was made.
  o.owner_ = std::move(copies);
  return o;
}

std::expected<BorrowedObservations, MatchesInputError> borrow_observations(const MatchesData& data) {
  auto dims = check(data);
  if (!dims) return std::unexpected(dims.error());
  const auto& c = *data.clusters;
  return BorrowedObservations{c.cluster_starts, c.member_images, as_pairs(c.member_positions->values), dims->first,
                              dims->second};
}

std::expected<FocalVoteResult, MatchesInputError> focal_vote_from_matches(const MatchesData& data,
                                                                          const FocalVoteOptions& options) {
  // The caller keeps `data` for the call, so the lists are read in place without copying.
  const auto in = borrow_observations(data);
  if (!in) return std::unexpected(in.error());
  return focal_vote_with_options(in->cluster_starts, in->member_images, in->member_positions, in->width, in->height,
                                 options);
}

}  // namespace orvane_core::geometry::focal_vote
