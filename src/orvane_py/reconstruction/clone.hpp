#pragma once

// clone_with_changes: a new reconstruction equal to the receiver except for the fields its keywords
// name. The keywords are walked in the caller's order, each applied to a working copy at once or
// recorded; the finalisation then applies the recorded changes in a fixed order, rebuilds the tracks
// and the observation source, and validates the result. The receiver is never written.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction::clone {

namespace py = pybind11;
using orvane_core::reconstruction::DigestBytes;
using orvane_core::reconstruction::NdArray;
using orvane_core::reconstruction::ZuvoReconstruction;

// A constraint keyword: not given, given as None, or given with values.
template <class T>
struct ConstraintSlot {
  bool given = false;
  std::optional<std::vector<T>> values;  // empty when given as None
};

// Keyword values checked during the walk and applied by the finalisation.
struct DeferredChanges {
  std::optional<std::vector<std::string>> image_names;
  std::optional<std::vector<std::uint32_t>> camera_indexes;
  std::optional<std::vector<DigestBytes>> feature_tool_hashes;
  std::optional<std::vector<DigestBytes>> sift_content_hashes;
  std::optional<std::vector<DigestBytes>> image_file_hashes;
  std::optional<std::string> feature_source;
  ConstraintSlot<std::uint8_t> point_constraints;
  ConstraintSlot<double> constraint_distances;
  ConstraintSlot<std::uint32_t> constraint_reference_images;
  std::optional<NdArray<float>> keypoints;  // (K, 2), row-major
  bool keypoints_given = false;
  bool keypoints_dropped = false;
};

// Whether a keyword belonged to the applier it was offered to.
enum class Applied { Own, NotOwn };

// The call: a plain copy without keywords, otherwise the walk and the finalisation. Raises the Python
// exception of the first refusal.
ZuvoReconstruction clone_with_changes(const ZuvoReconstruction& receiver, const py::dict& keywords);

Applied apply_point_field(ZuvoReconstruction& working, DeferredChanges& deferred, const std::string& key,
                          py::handle value);
Applied apply_image_field(ZuvoReconstruction& working, DeferredChanges& deferred, const std::string& key,
                          py::handle value);
Applied apply_observation_field(ZuvoReconstruction& working, DeferredChanges& deferred,
                                const std::string& key, py::handle value, bool tracks_replaced);

ZuvoReconstruction finalize(const ZuvoReconstruction& receiver, ZuvoReconstruction working,
                            const py::dict& keywords, const DeferredChanges& deferred,
                            std::size_t receiver_point_count, bool tracks_replaced);
void rebuild_observation_source(ZuvoReconstruction& working, const DeferredChanges& deferred);
void rebuild_tracks(ZuvoReconstruction& working, const py::dict& keywords);
void carry_sift_keypoints(const ZuvoReconstruction& receiver, ZuvoReconstruction& working);

// Shared by the walk and the finalisation.
// The value as an ndarray of exactly dtype `dtype` and `ndim` dimensions, or TypeError `refusal` with the
// value's type name and dtype name in its two placeholders.
py::array typed_array(py::handle value, const py::dtype& dtype, int ndim, const char* refusal);
template <class T>
py::array typed_array(py::handle value, int ndim, const char* refusal) {
  return typed_array(value, py::dtype::of<T>(), ndim, refusal);
}
// ValueError `refusal` with the binding layer's sentence unless the array is C-contiguous and aligned.
void require_contiguous(const py::array& a, const char* refusal);
// The whole shape as a bracketed list: "[5, 3]".
std::string shape_list(const py::array& a);

void add_clone_member(py::class_<PyZuvoReconstruction>& cls);

}  // namespace orvane_py::reconstruction::clone
