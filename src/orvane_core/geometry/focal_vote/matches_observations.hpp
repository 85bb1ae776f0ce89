#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_matches_format/matches_types.hpp"

// The focal vote's input taken from a parsed .matches file with a cluster backbone.
namespace orvane_core::geometry::focal_vote {

// Why a .matches file cannot feed the vote; message() is the sentence shown to users.
struct MatchesInputError {
  enum class Kind { NoClusters, NoMemberPositions, NoImages, NoImageDims, MixedResolutions };
  Kind kind = Kind::NoClusters;
  std::string name;  // MixedResolutions: the first image whose size differs
  std::uint32_t width = 0, height = 0, first_width = 0, first_height = 0;

  std::string message() const;
};

// The clusters, member images, member positions and the one shared image size of a file. The lists
// view arrays kept alive by `owner`: the parsed file itself when it is shared, else owned copies.
class MatchesObservations {
public:
  // Borrows the shared file's arrays; the observations keep the file alive.
  static std::expected<MatchesObservations, MatchesInputError> read(
      std::shared_ptr<const orvane_matches_format::MatchesData> data);
  // Copies the arrays out of a file the caller keeps.
  static std::expected<MatchesObservations, MatchesInputError> read(const orvane_matches_format::MatchesData& data);

  std::span<const std::uint32_t> cluster_starts() const { return cluster_starts_; }
  std::span<const std::uint32_t> member_images() const { return member_images_; }
  std::span<const std::array<float, 2>> member_positions() const { return member_positions_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint32_t> cluster_starts_;
  std::span<const std::uint32_t> member_images_;
  std::span<const std::array<float, 2>> member_positions_;
  std::uint32_t width_ = 0, height_ = 0;
};

// The file's lists viewed in place with its shared size, for one call during which the caller keeps the
// file; the file entries use it, and MatchesObservations is the form that may be kept.
struct BorrowedObservations {
  std::span<const std::uint32_t> cluster_starts;
  std::span<const std::uint32_t> member_images;
  std::span<const std::array<float, 2>> member_positions;
  std::uint32_t width = 0, height = 0;
};
std::expected<BorrowedObservations, MatchesInputError> borrow_observations(
    const orvane_matches_format::MatchesData& data);

std::expected<FocalVoteResult, MatchesInputError> focal_vote_from_matches(
    const orvane_matches_format::MatchesData& data, const FocalVoteOptions& options);

}  // namespace orvane_core::geometry::focal_vote
