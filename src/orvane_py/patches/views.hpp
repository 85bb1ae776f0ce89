#pragma once

// The scene and images arguments of the patch kernels: posed views from a reconstruction or a
// CameraViews, and one source pyramid per view from a list of photographs or an ImagePyramidSet.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/bench/nearby/grey.hpp"
#include "orvane_core/camera/camera_intrinsics.hpp"
#include "orvane_core/camera/image.hpp"
#include "orvane_core/patch/cloud/patch_cloud.hpp"
#include "orvane_core/patch/normal_refine/params.hpp"
#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/rigid_transform.hpp"
#include "orvane_core_base/geometry/primitives/rot_quaternion.hpp"
#include "orvane_py/helpers/borrow.hpp"

namespace orvane_py::patches {

namespace py = pybind11;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;
using orvane_core::camera::intrinsics::CameraIntrinsics;
using orvane_core_base::geometry::RigidTransform;

struct PyPatchCloud;

// Two lists indexed by view (= image) index: an owned camera copy and the world-to-camera pose.
struct PosedViews {
  std::vector<CameraIntrinsics> cameras;
  std::vector<RigidTransform> poses;

  static PosedViews from_reconstruction(const orvane_core::reconstruction::ZuvoReconstruction& r);
  std::size_t size() const { return cameras.size(); }
};

// A scene without a reconstruction: per view a camera copy, a unit world-to-camera rotation (W, X, Y, Z)
// and a translation. Immutable after construction.
struct CameraViewsValue {
  std::vector<CameraIntrinsics> cameras;
  std::vector<std::array<double, 4>> rotations_wxyz;
  std::vector<orvane_core_base::geometry::Vec3> translations;

  PosedViews to_posed_views() const;
};

struct PyCameraViews {
  CameraViewsValue value;
  helpers::BorrowFlag borrow;
};

// One pyramid per photograph and one grey slot per photograph, both shared with every call given the set.
struct ImagePyramidSetValue {
  std::shared_ptr<const std::vector<ImageU8Pyramid>> pyramids;
  std::shared_ptr<orvane_core::bench::nearby::GreyImages> grey;
};

struct PyImagePyramidSet {
  ImagePyramidSetValue value;
  helpers::BorrowFlag borrow;
};

// A kernel's posed views, with a read borrow of the reconstruction they came from (none for a
// CameraViews) held until the scene is dropped.
class ResolvedScene {
 public:
  // `read` borrows `r`, which lives inside `owner`.
  ResolvedScene(PosedViews views, py::object owner, std::unique_ptr<helpers::BorrowFlag::Shared> read,
                const orvane_core::reconstruction::ZuvoReconstruction* r);
  ResolvedScene(ResolvedScene&&) noexcept = default;
  ResolvedScene& operator=(ResolvedScene&&) noexcept = default;

  const PosedViews& views() const { return views_; }
  // Null for a CameraViews scene.
  const orvane_core::reconstruction::ZuvoReconstruction* reconstruction() const { return reconstruction_; }

 private:
  PosedViews views_;
  py::object owner_;
  // Released before the owner.
  std::unique_ptr<helpers::BorrowFlag::Shared> read_;
  const orvane_core::reconstruction::ZuvoReconstruction* reconstruction_ = nullptr;
};

// The pyramids of one call, indexed by view: a set's shared list or a list built for the call.
struct PyramidSet {
  std::shared_ptr<const std::vector<ImageU8Pyramid>> pyramids;

  std::size_t size() const { return pyramids->size(); }
  const ImageU8Pyramid& operator[](std::size_t i) const { return (*pyramids)[i]; }
};

// A CameraViews, or a reconstruction that can be borrowed for reading; TypeError "expected an
// ZuvoReconstruction or CameraViews as the first argument" otherwise.
ResolvedScene resolve_scene(py::handle obj);
// resolve_scene, then the cloud's point indexes are checked against the scene, and a CameraViews needs
// the per-patch view lists (`keyword`, described by `phrase`).
ResolvedScene resolve_patch_scene(py::handle obj, const PyPatchCloud& cloud, bool view_lists_given,
                                  const char* keyword, const char* phrase);
// resolve_patch_scene for a kernel that already holds a borrow of the cloud (a writer's included).
ResolvedScene resolve_patch_scene_borrowed(py::handle obj, const orvane_core::patch::cloud::PatchCloud& cloud,
                                           bool view_lists_given, const char* keyword, const char* phrase);
// The images argument against the scene's views: an ImagePyramidSet of as many images whose level-0
// sizes match the cameras, or a sequence of photographs built into pyramids for this call.
PyramidSet resolve_pyramids(const PosedViews& views, py::handle images);
// The grey cache of an ImagePyramidSet, or a new one with a slot per view.
std::shared_ptr<orvane_core::bench::nearby::GreyImages> resolve_grey(py::handle images,
                                                                     std::size_t view_count);

// The photographs, one per camera, each checked against its camera.
std::vector<ImageU8Pyramid> build_pyramids_from_cameras(const std::vector<CameraIntrinsics>& cameras,
                                                        const std::vector<py::object>& images);
// Converts every item with the lock held (the check runs right after each), then builds the pyramids in
// parallel with the lock released. The check raises to refuse an image.
using ImageCheck = std::function<void(std::size_t index, const ImageU8& image)>;
std::vector<ImageU8Pyramid> build_pyramids_from_image_list(const std::vector<py::object>& images,
                                                           const ImageCheck& check);
// ValueError "image {} is {}x{} but its camera is {}x{}; pass full-resolution images" on a size mismatch.
void check_image_matches_camera(const CameraIntrinsics& camera, std::size_t index, std::uint32_t width,
                                std::uint32_t height);

// The posed photographs a kernel hands the core, borrowing views and pyramids.
std::vector<orvane_core::patch::normal_refine::ProjectedImage> projected_images(const PosedViews& views,
                                                                                const PyramidSet& pyramids);

void add_camera_views_class(py::module_& m);
void add_image_pyramid_set_class(py::module_& m);

}  // namespace orvane_py::patches
