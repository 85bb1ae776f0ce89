/*
 * Turns the scene and image arguments of the patch kernels into C++ values, and defines the two
 * Python classes that can stand for them. A scene, given as a reconstruction or as CameraViews,
 * becomes a ResolvedScene with one camera and one pose per view. Images, given as a list or as a
 * prebuilt ImagePyramidSet, become a PyramidSet checked against those cameras, so the scene has to
 * be resolved first. projected_images then joins the two by view index. Python objects are read
 * under shared borrows, and a prebuilt set shares its pyramids and grey images through shared
 * pointers.
 */
#include "orvane_py/patches/views.hpp"

#include <fmt/format.h>
#include "orvane_py/helpers/pybind.hpp"
#include <tbb/parallel_for.h>

#include <cmath>
#include <utility>

#include "orvane_core/camera/camera_usable.hpp"
#include "orvane_py/geometry/py_types.hpp"
#include "orvane_py/helpers/args.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/image_u8.hpp"
#include "orvane_py/patches/cloud.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::patches {

namespace h = orvane_py::helpers;
namespace core = orvane_core::reconstruction;
using orvane_core::bench::nearby::GreyImages;
using orvane_core_base::geometry::Vec3;

// Walks the images once and appends to both vectors, so camera i and pose i belong to image i.
// Cameras are repeated per image: camera indexes 0, 0, 1 give the first camera twice and then the
// second.
PosedViews PosedViews::from_reconstruction(const core::ZuvoReconstruction& r) {
  PosedViews out;
  out.cameras.reserve(r.image_count());
  out.poses.reserve(r.image_count());
  for (const auto& im : r.image_table.images) {
    out.cameras.push_back(r.image_table.cameras.at(im.camera_index));
    out.poses.push_back(RigidTransform::from_wxyz_translation(im.quaternion_wxyz, im.translation_xyz));
  }
  return out;
}

// The cameras are already stored one per view, so they are copied as they stand. The loop is
// bounded by the rotations and reads translations at the same index, which relies on
// make_camera_views filling both to the same length.
PosedViews CameraViewsValue::to_posed_views() const {
  PosedViews out;
  out.cameras = cameras;
  out.poses.reserve(rotations_wxyz.size());
  for (std::size_t i = 0; i < rotations_wxyz.size(); ++i)
    out.poses.push_back(RigidTransform::from_wxyz_translation(rotations_wxyz[i], translations[i]));
  return out;
}

// reconstruction_ is a bare pointer into the Python object. owner_ keeps that object alive and
// read_ keeps it borrowed for reading, so the pointer holds for as long as the scene does. For
// CameraViews all three are null, because the views are a full copy.
ResolvedScene::ResolvedScene(PosedViews views, py::object owner, std::unique_ptr<h::BorrowFlag::Shared> read,
                             const core::ZuvoReconstruction* r)
    : views_(std::move(views)), owner_(std::move(owner)), read_(std::move(read)), reconstruction_(r) {}

namespace views_local {

// Shared by the wrong-type case and the case of a reconstruction whose borrow is refused, so both
// read the same to the caller.
constexpr const char* kNotScene = "expected an ZuvoReconstruction or CameraViews as the first argument";

}  // namespace views_local

// Accepts either scene class and raises a TypeError for anything else. The two routes differ in
// lifetime: CameraViews are copied and let go, while a reconstruction stays referenced and
// borrowed by the result.
ResolvedScene resolve_scene(py::handle obj) {
  using namespace views_local;
  if (py::isinstance<PyCameraViews>(obj)) {
    const auto& views = obj.cast<const PyCameraViews&>();
    // Needed just while to_posed_views copies the values, so it ends with this block instead of
    // travelling with the scene.
    h::BorrowFlag::Shared read(views.borrow);
    return ResolvedScene(views.value.to_posed_views(), py::object(), nullptr, nullptr);
  }
  if (!py::isinstance<reconstruction::PyZuvoReconstruction>(obj)) h::raise_type_error(kNotScene);
  const auto& recon = obj.cast<const reconstruction::PyZuvoReconstruction&>();
  // Kept on the heap so that the borrow can be moved into the returned scene and outlive this
  // function.
  std::unique_ptr<h::BorrowFlag::Shared> read;
  try {
    read = std::make_unique<h::BorrowFlag::Shared>(recon.borrow);
  } catch (py::error_already_set&) {
    // A reconstruction that is being written counts as no reconstruction.
    h::raise_type_error(kNotScene);
  }
  // Every patch operation projects through the scene's cameras.
  reconstruction::refuse_unusable_camera(recon.value);
  // Takes a new reference to the Python object, which keeps &recon.value valid after the caller's
  // handle is gone.
  return ResolvedScene(PosedViews::from_reconstruction(recon.value), py::reinterpret_borrow<py::object>(obj),
                       std::move(read), &recon.value);
}

// Borrows the cloud for the length of the checks and then releases it. A caller that reads the
// cloud afterwards needs a borrow of its own, and can then call resolve_patch_scene_borrowed
// directly.
ResolvedScene resolve_patch_scene(py::handle obj, const PyPatchCloud& cloud, bool view_lists_given,
                                  const char* keyword, const char* phrase) {
  using namespace views_local;
  h::BorrowFlag::Shared read(cloud.borrow);
  return resolve_patch_scene_borrowed(obj, cloud.value, view_lists_given, keyword, phrase);
}

// Resolves the scene and checks that the cloud fits it. The caller must already hold a borrow on
// the cloud. The `keyword` and `phrase` arguments serve the error text alone: they name the
// missing argument and what would have been derived from the tracks.
ResolvedScene resolve_patch_scene_borrowed(py::handle obj, const orvane_core::patch::cloud::PatchCloud& c,
                                           bool view_lists_given, const char* keyword, const char* phrase) {
  using namespace views_local;
  ResolvedScene scene = resolve_scene(obj);
  // Needed for CameraViews as well, although their point indexes are not compared with anything
  // here.
  if (c.point_indexes.size() != c.patches.size())
    h::raise_value_error("patch cloud has no per-patch point_indexes; rebuild it with from_reconstruction");
  if (const auto* r = scene.reconstruction()) {
    // With 100 points, indexes 0 to 99 pass. The test catches a cloud from a larger
    // reconstruction; one from another reconstruction with enough points gets through it.
    for (std::uint32_t p : c.point_indexes)
      if (p >= r->point_count())
        h::raise_value_error(
            "patch cloud point_indexes are out of range for this reconstruction (was the cloud built from a "
            "different recon?)");
  } else if (!view_lists_given) {
    h::raise_value_error(fmt::format(
        "{} is required when the first argument is a CameraViews (there are no tracks to derive {} from)",
        keyword, phrase));
  }
  return scene;
}

// Both sides must agree exactly: a 2000x1500 image for a 4000x3000 camera is refused, not scaled.
// `index` is used for the message alone.
void check_image_matches_camera(const CameraIntrinsics& camera, std::size_t index, std::uint32_t width,
                                std::uint32_t height) {
  using namespace views_local;
  if (width != camera.width || height != camera.height)
    h::raise_value_error(fmt::format("image {} is {}x{} but its camera is {}x{}; pass full-resolution images",
                                     index, width, height, camera.width, camera.height));
}

// Works in two phases. The arrays are first extracted and checked one by one with the GIL held,
// then the pyramids are built in parallel without it. An exception in the first phase leaves
// before any pyramid work has started.
std::vector<ImageU8Pyramid> build_pyramids_from_image_list(const std::vector<py::object>& images,
                                                           const ImageCheck& check) {
  using namespace views_local;
  // Holds the extracted images so that the parallel phase works on these and not on the Python
  // objects.
  std::vector<ImageU8> owned;
  owned.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    owned.push_back(h::extract_image_u8(images[i]));
    check(i, owned.back());
  }
  // `out` has its full length before the loop starts, and task i touches owned[i] and out[i]
  // alone, so the tasks need no lock.
  return h::without_gil([&] {
    std::vector<ImageU8Pyramid> out(owned.size());
    tbb::parallel_for(std::size_t{0}, owned.size(), [&](std::size_t i) {
      // Computed in a statement of its own because the next one moves the image away, and the
      // evaluation order of function arguments is not fixed.
      const std::size_t levels = ImageU8Pyramid::full_levels(owned[i].width(), owned[i].height());
      out[i] = ImageU8Pyramid::from_image(std::move(owned[i]), levels);
    });
    return out;
  });
}

std::vector<ImageU8Pyramid> build_pyramids_from_cameras(const std::vector<CameraIntrinsics>& cameras,
                                                        const std::vector<py::object>& images) {
  using namespace views_local;
  // Must precede the build, since the check passed to it indexes `cameras` with the image's
  // position.
  if (images.size() != cameras.size())
    h::raise_value_error(fmt::format("images must be parallel to the scene's {} views, got {}",
                                     cameras.size(), images.size()));
  return build_pyramids_from_image_list(images, [&cameras](std::size_t i, const ImageU8& image) {
    check_image_matches_camera(cameras[i], i, image.width(), image.height());
  });
}

// A prebuilt set is matched against the scene by count and size and then shared; a list is built
// into new pyramids for this call. Both routes end with one pyramid per view, which
// projected_images depends on.
PyramidSet resolve_pyramids(const PosedViews& views, py::handle images) {
  using namespace views_local;
  if (py::isinstance<PyImagePyramidSet>(images)) {
    const auto& set = images.cast<const PyImagePyramidSet&>();
    // Covers the checks and the copying of the shared pointer. After that the returned PyramidSet
    // keeps the pyramids alive by itself.
    h::BorrowFlag::Shared read(set.borrow);
    const auto& pyramids = set.value.pyramids;
    if (pyramids->size() != views.size())
      h::raise_value_error(fmt::format(
          "ImagePyramidSet holds {} images but the scene has {}; build the set from this scene's image list",
          pyramids->size(), views.size()));
    for (std::size_t i = 0; i < views.size(); ++i) {
      // Level 0 is the one compared with the camera, as cameras describe full-resolution images.
      const ImageU8& level0 = (*pyramids)[i][0];
      check_image_matches_camera(views.cameras[i], i, level0.width(), level0.height());
    }
    return PyramidSet{pyramids};
  }
  // PySequence_Check accepts a `str`, so strings have to be excluded separately.
  if (PyUnicode_Check(images.ptr()) || !PySequence_Check(images.ptr()))
    h::raise_type_error("images must be a list of HxW[xC] uint8 numpy arrays or an ImagePyramidSet");
  const std::vector<py::object> items = h::sequence_of(images);
  return PyramidSet{
      std::make_shared<const std::vector<ImageU8Pyramid>>(build_pyramids_from_cameras(views.cameras, items))};
}

// Returns the set's own GreyImages, so what one call stores there is available to the next. A
// plain image list gets a new holder with view_count slots, which lasts as long as the returned
// pointer is kept. For a set, view_count is not looked at.
std::shared_ptr<GreyImages> resolve_grey(py::handle images, std::size_t view_count) {
  using namespace views_local;
  if (py::isinstance<PyImagePyramidSet>(images)) {
    const auto& set = images.cast<const PyImagePyramidSet&>();
    h::BorrowFlag::Shared read(set.borrow);
    return set.value.grey;
  }
  return std::make_shared<GreyImages>(view_count);
}

// Pairs camera, pose and pyramid by position. The pyramids must cover every view, as
// resolve_pyramids ensures for the same `views`.
std::vector<orvane_core::patch::normal_refine::ProjectedImage> projected_images(const PosedViews& views,
                                                                                const PyramidSet& pyramids) {
  using namespace views_local;
  std::vector<orvane_core::patch::normal_refine::ProjectedImage> out;
  out.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i)
    out.push_back({views.cameras[i], views.poses[i], pyramids[i]});
  return out;
}

namespace views_local {

// Positions in the argument list given to bind_args below; the two orders must be changed
// together.
enum CameraViewsArg { kCameras, kQuaternions, kTranslations, kCameraIndexes };

// Checks everything that concerns the arrays as a whole first, then expands the cameras to one per
// view and normalises the quaternions. The object is filled in the last loop and returned from
// there, so a refusal leaves no half-built CameraViews behind.
PyCameraViews make_camera_views(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "CameraViews()",
      {h::req("cameras"), h::req("quaternions_wxyz"), h::req("translations_xyz"), h::opt("camera_indexes")},
      args, kwargs);
  // The last argument asks for two dimensions, which the later reads of shape(1) depend on.
  const py::array q = h::array_arg<double>(a, kQuaternions, 2);
  const py::array t = h::array_arg<double>(a, kTranslations, 2);
  std::optional<py::array> ci;
  if (a.given(kCameraIndexes)) ci = h::array_arg<std::uint32_t>(a, kCameraIndexes, 1);

  const py::handle cams = a[kCameras];
  if (!PyList_Check(cams.ptr())) h::raise_type_error("cameras must be a list of CameraIntrinsics");
  std::vector<CameraIntrinsics> cameras;
  for (py::handle item : py::reinterpret_borrow<py::list>(cams)) {
    if (!py::isinstance<geometry::PyCameraIntrinsics>(item))
      h::raise_type_error("cameras must be a list of CameraIntrinsics objects");
    const auto& c = item.cast<const geometry::PyCameraIntrinsics&>();
    // Lives for one iteration, so each camera is borrowed just while its value is copied.
    std::unique_ptr<h::BorrowFlag::Shared> read;
    try {
      read = std::make_unique<h::BorrowFlag::Shared>(c.borrow);
    } catch (py::error_already_set&) {
      // A camera whose borrow is refused gets the same message as an object of another type.
      h::raise_type_error("cameras must be a list of CameraIntrinsics objects");
    }
    cameras.push_back(c.value);
  }
  // Without camera_indexes each view takes cameras[0], so there has to be at least one.
  if (cameras.empty()) h::raise_value_error("cameras must be a non-empty list of CameraIntrinsics");
  if (q.shape(1) != 4)
    h::raise_value_error(fmt::format("quaternions_wxyz must have shape (N, 4), got (_, {})", q.shape(1)));
  // The quaternions set the view count; translations and camera_indexes are measured against it.
  const auto n = static_cast<std::size_t>(q.shape(0));
  if (static_cast<std::size_t>(t.shape(0)) != n || t.shape(1) != 3)
    h::raise_value_error(
        fmt::format("translations_xyz must have shape ({}, 3), got ({}, {})", n, t.shape(0), t.shape(1)));
  if (ci && static_cast<std::size_t>(ci->shape(0)) != n)
    h::raise_value_error(
        fmt::format("camera_indexes must have length {} (parallel to the views), got {}", n, ci->shape(0)));

  h::ArrayElements<double> qs(q), ts(t);
  // Zeros are the default: three views without camera_indexes use 0, 0, 0, which is cameras[0]
  // each time.
  std::vector<std::uint32_t> indexes(n, 0);
  if (ci) {
    h::ArrayElements<std::uint32_t> e(*ci);
    indexes.assign(e.span().begin(), e.span().end());
  }
  // The views exist to be projected through.
  for (std::size_t i = 0; i < n; ++i)
    if (indexes[i] >= cameras.size())
      h::raise_value_error(
          fmt::format("camera_indexes[{}] = {} is out of range for {} cameras", i, indexes[i], cameras.size()));
  // The range loop above comes first, so every index handed over here lies inside `cameras`.
  if (auto refusal = orvane_core::camera::usable::unusable_camera_among(cameras, indexes)) h::raise_value_error(*refusal);
  PyCameraViews out;
  auto& v = out.value;
  v.cameras.reserve(n);
  v.rotations_wxyz.reserve(n);
  v.translations.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = indexes[i];
    // The arrays are flat and row by row: view 1 reads qs[4] to qs[7], W first, and ts[3] to
    // ts[5].
    const double w = qs[4 * i], x = qs[4 * i + 1], y = qs[4 * i + 2], z = qs[4 * i + 3];
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    // Written as a negated "within" test so that a NaN norm is refused too; `> 1e-6` would let it
    // pass. A norm of 1.0000005 is accepted and divided out below, while 1.00001 is refused.
    if (!(std::abs(norm - 1.0) <= 1e-6))
      h::raise_value_error(
          fmt::format("quaternions_wxyz[{}] has norm {:.6f}, expected a unit quaternion", i, norm));
    // Copied per view, after which the index list is no longer needed and the camera count equals
    // the view count.
    v.cameras.push_back(cameras[c]);
    v.rotations_wxyz.push_back({w / norm, x / norm, y / norm, z / norm});
    v.translations.push_back(Vec3{ts[3 * i], ts[3 * i + 1], ts[3 * i + 2]});
  }
  return out;
}

// Builds the pyramids up front so that later kernel calls can share them. The scene serves the
// size checks alone, and nothing of it is stored in the set.
PyImagePyramidSet make_image_pyramid_set(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args("ImagePyramidSet()", {h::req("views_or_recon"), h::req("images")}, args, kwargs);
  const std::vector<py::object> images = h::convert_arg(a, 1, h::sequence_of);
  std::vector<ImageU8Pyramid> pyramids;
  {
    // The inner block ends the scene's life, and with it the borrow on a reconstruction, as soon
    // as the pyramids exist.
    const ResolvedScene scene = resolve_scene(a[0]);
    pyramids = build_pyramids_from_cameras(scene.views().cameras, images);
  }
  PyImagePyramidSet out;
  // Has to come before the next line, which moves `pyramids` away and with it the size read here.
  out.value.grey = std::make_shared<GreyImages>(pyramids.size());
  // Const because resolve_pyramids hands this same vector to each kernel call that is given the
  // set.
  out.value.pyramids = std::make_shared<const std::vector<ImageU8Pyramid>>(std::move(pyramids));
  return out;
}

}  // namespace views_local

// Registers the class with a constructor that takes raw args and kwargs, leaving names, defaults
// and messages to make_camera_views.
void add_camera_views_class(py::module_& m) {
  using namespace views_local;
  auto cls = h::make_class<PyCameraViews>(
      m, "CameraViews",
      "CameraViews(cameras, quaternions_wxyz, translations_xyz, camera_indexes=None)\n--\n\n"
      "Posed cameras without a reconstruction, the scene argument of the patch kernels.\n\n"
      "Parameters: cameras: list of CameraIntrinsics; quaternions_wxyz: float64 (N, 4), each view's unit "
      "rotation, W first (stored divided by its norm); translations_xyz: float64 (N, 3); camera_indexes "
      "(default None): uint32 (N,), each view's index into cameras, None meaning cameras[0] for every view.\n"
      "Conventions: poses are world-to-camera (p_cam = R*p_world + t) and canonical, each camera looking "
      "along -Z (a point in front has z < 0), as the pipeline and the .zuvo files give them; pixels are "
      "full-resolution in the pixel-centre convention; view index = image index.\n"
      "Raises: TypeError if an array has the wrong dtype or dimensions, cameras is not a list or holds "
      "something other than CameraIntrinsics; ValueError if cameras is empty, an array has the wrong shape "
      "or length, a camera index is out of range or a quaternion's norm is not within 1e-6 of 1, or a camera a "
      "view is taken through is one no computation can use (\"camera <i> (<model>) has <parameter> = <value>; "
      "a focal length must be a finite number greater than 0\", \"...; a camera parameter must be a finite "
      "number\" or \"...; with it the camera's pixels do not map to finite rays and back\"); a patch kernel "
      "given a reconstruction refuses such a camera of its images the same way.");
  {
    // Stops pybind11 from putting its own (*args, **kwargs) signature in front of the written one.
    // The setting is undone when `options` is destroyed at the end of the block, so later
    // registrations are not affected.
    py::options options;
    options.disable_function_signatures();
    cls.def(
        py::init([](py::args args, py::kwargs kwargs) { return make_camera_views(args, kwargs); }),
        py::doc("__init__(self, cameras, quaternions_wxyz, translations_xyz, camera_indexes=None)\n--\n\n"));
    // Gives the number of views, not of distinct cameras: two cameras shared by five views give 5.
    cls.def("__len__", [](const PyCameraViews& self) {
      h::BorrowFlag::Shared read(self.borrow);
      return self.value.cameras.size();
    });
  }
}

// Set up like CameraViews, with the written signature in place of the generated one and the
// arguments parsed by make_image_pyramid_set.
void add_image_pyramid_set_class(py::module_& m) {
  using namespace views_local;
  auto cls = h::make_class<PyImagePyramidSet>(
      m, "ImagePyramidSet",
      "ImagePyramidSet(views_or_recon, images)\n--\n\n"
      "The photographs of a scene as source pyramids, built once and shared by every kernel call.\n\n"
      "Parameters: views_or_recon: ZuvoReconstruction or CameraViews, whose cameras the photographs must "
      "match; images: sequence of uint8 arrays (H, W) or (H, W, C) with C 1, 3 or 4, one per view in image "
      "order, at full resolution.\n"
      "Conventions: a set remembers only the images' sizes, so it serves any scene with the same image "
      "count and camera sizes; grey images are made on first use, once each.\n"
      "Raises: TypeError if images is not a sequence, the scene is neither class or an image is not a uint8 "
      "array of two or three dimensions; ValueError if the image count differs from the view count, an "
      "image's channel count is not 1, 3 or 4, or its size differs from its camera's.");
  {
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return make_image_pyramid_set(args, kwargs); }),
            py::doc("__init__(self, views_or_recon, images)\n--\n\n"));
    // One pyramid is stored per photograph, so this is the number resolve_pyramids compares with
    // the scene's views.
    cls.def("__len__", [](const PyImagePyramidSet& self) {
      h::BorrowFlag::Shared read(self.borrow);
      return self.value.pyramids->size();
    });
  }
}

}  // namespace orvane_py::patches
