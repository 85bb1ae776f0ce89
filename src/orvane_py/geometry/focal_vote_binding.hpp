#pragma once

#include "orvane_py/helpers/pybind.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/geometry/focal_vote/focal_vote.hpp"
#include "orvane_core/geometry/focal_vote/matches_observations.hpp"

namespace orvane_py::helpers {
class BoundArgs;
}
namespace orvane_py::io {
struct PyMatchesFile;
}

namespace orvane_py::geometry {

// focal_vote: the shared focal length of a single-camera capture from cluster tracks.
void register_focal_vote(pybind11::module_& m);

// The pieces of focal_vote that the other cluster-track bindings reuse.

// The cluster backbone as owned copies, with the shared image size.
struct VoteArrays {
  std::vector<std::uint32_t> cluster_starts;
  std::vector<std::uint32_t> member_images;
  std::vector<std::array<float, 2>> member_positions;
  std::uint32_t width = 0, height = 0;
};
// The MatchesFile form reads the file in place; the caller's reference keeps it alive for the call.
using VoteSource = std::variant<const io::PyMatchesFile*, VoteArrays>;

// The observations from slots 0 to 4 (cluster_starts or a MatchesFile, member_images, member_positions,
// width, height), with every check and sentence of the array form.
VoteSource vote_source(const helpers::BoundArgs& a);
// Column names through the column-name rule; none gives the pinhole column alone.
std::vector<orvane_core::geometry::focal_vote::CameraModel> vote_columns(
    const std::optional<std::vector<std::string>>& names);
// ValueError with the refusal's sentence.
[[noreturn]] void matches_err_to_py(const orvane_core::geometry::focal_vote::MatchesInputError& e);

pybind11::dict vote_dict(const orvane_core::geometry::focal_vote::FocalVoteResult& r);
pybind11::dict column_dict(const orvane_core::geometry::focal_vote::ColumnDiagnostics& c);
pybind11::dict scan_vote_dict(const orvane_core::geometry::focal_vote::ScanVote& v);

}  // namespace orvane_py::geometry
