#include <cstdint>
#include <vector>

#include "orvane_py/bench/classes.hpp"
#include "orvane_py/bench/call_views.hpp"
#include "orvane_py/bench/nearby.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/reconstruction/edited.hpp"

namespace orvane_py::bench::nearby {

namespace h = orvane_py::helpers;

namespace single_local {

// What every single-source function reads, converted in parameter order.
struct Query {
  const reconstruction::PyEditedReconstruction* edited = nullptr;
  py::handle images;
  const PyNearbyTrackSources* sources = nullptr;
  std::uint32_t image = 0;
  nb::Vec2 pixel{};
  py::handle options;
};

Query query(const char* display, bool with_sources, const py::args& args, const py::kwargs& kwargs) {
  const auto a = with_sources ? h::bind_args(display,
                                             {h::req("edited"), h::req("images"), h::req("sources"), h::req("image"),
                                              h::req("pixel"), h::kw_opt("options")},
                                             args, kwargs)
                              : h::bind_args(display,
                                             {h::req("edited"), h::req("images"), h::req("image"), h::req("pixel"),
                                              h::kw_opt("options")},
                                             args, kwargs);
  Query q;
  std::size_t i = 0;
  q.edited = &edited_arg(a[i++], "edited");
  q.images = a[i++];
  if (with_sources) {
    q.sources = &h::with_note("sources", [&]() -> const PyNearbyTrackSources& {
      return h::instance<PyNearbyTrackSources>(a[i], "NearbyTrackSources");
    });
    ++i;
  }
  q.image = h::u32_arg(a, i++);
  q.pixel = pixel_from(a[i++], "pixel");
  q.options = a[i];
  return q;
}

template <class Result>
py::list candidates_or_refusal(Result& result) {
  if (!result) refused_error(result.error());
  return candidate_list(*result);
}

py::object nearby_points(py::args args, py::kwargs kwargs) {
  const Query q = query("nearby_points()", false, args, kwargs);
  nb::PointsOptions options;
  apply_options(q.options, options, set_points_option);
  h::BorrowFlag::Shared read(q.edited->borrow);
  const CallViews views(q.edited->value.base(), q.images, false);
  auto result = h::without_gil(
      [&] { return nb::nearby_points(q.edited->value, views.views, q.image, q.pixel, options); });
  return candidates_or_refusal(result);
}

py::object nearby_cluster_tracks(py::args args, py::kwargs kwargs) {
  const Query q = query("nearby_cluster_tracks()", true, args, kwargs);
  nb::ClusterTracksOptions options;
  apply_options(q.options, options, set_clusters_option);
  if (!q.sources->clusters) return py::list();
  h::BorrowFlag::Shared read(q.edited->borrow);
  const CallViews views(q.edited->value.base(), q.images, false);
  auto result = h::without_gil([&] {
    return nb::nearby_cluster_tracks(views.views, *q.sources->clusters, q.image, q.pixel, options);
  });
  return candidates_or_refusal(result);
}

py::object guided_matches(py::args args, py::kwargs kwargs) {
  const Query q = query("guided_matches()", true, args, kwargs);
  nb::GuidedOptions options;
  apply_options(q.options, options, set_guided_option);
  const PyNearbyTrackSources& s = *q.sources;
  if (!s.has_guided()) return py::list();
  h::BorrowFlag::Shared read(q.edited->borrow);
  const CallViews views(q.edited->value.base(), q.images, false);
  auto result = h::without_gil([&] {
    return nb::guided_matches(views.views, *s.keypoints, *s.descriptors, *s.rays, q.image, q.pixel, options);
  });
  return candidates_or_refusal(result);
}

}  // namespace single_local

void add_nearby_sources(py::module_& m) {
  using namespace single_local;
  add_sources_class(m);
  h::def_function(m, "nearby_points", &nearby_points,
     "nearby_points(edited, images, image, pixel, *, options=None)\n--\n\n"
     "The reconstruction's own points observed near one pixel, each vetted against its observations, nearest "
     "first.\n\n"
     "Deleted points are passed over. The edited reconstruction is only read.\n\n"
     "Parameters: edited: EditedReconstruction, its points, cameras and poses read; images: one HxW[xC] uint8 "
     "array per image of edited, or an ImagePyramidSet; image: int, the queried image, 0 to 2^32 - 1; pixel: "
     "(x, y), two numbers; options (default None): dict overriding \"radius_px\" (40.0), \"max_points\" (8), "
     "\"min_views\" (2) and \"max_reproj_px\" (2.0).\n"
     "Returns: list of dict, one per candidate track, each a dict with keys, in order:\n"
     ORVANE_CANDIDATE_KEYS_DOC
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"image <i> is not one of the reconstruction's <n> images\", "
     "\"the pixel (<x>, <y>) is not on the <w>x<h> photograph\" or the images' refusal; TypeError for an "
     "argument or option value of the wrong type; OverflowError for a negative count.");
  h::def_function(m, "nearby_cluster_tracks", &nearby_cluster_tracks,
     "nearby_cluster_tracks(edited, images, sources, image, pixel, *, options=None)\n--\n\n"
     "The cluster-patch clusters with a member near one pixel, each turned into a track by meeting its "
     "members' rays, nearest first.\n\n"
     "Without clusters in sources the result is an empty list, whatever the image and pixel.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet; sources: NearbyTrackSources; image: int, the queried image, "
     "0 to 2^32 - 1; pixel: (x, y), two numbers; options (default None): dict overriding \"radius_px\" (48.0), "
     "\"max_clusters\" (16), \"max_reproj_px\" (2.0) and \"members\" (\"any\", or \"kept\").\n"
     "Returns: list of dict, one per candidate track, each a dict with keys, in order:\n"
     ORVANE_CANDIDATE_KEYS_DOC
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"unknown cluster members <word> (expected kept|any)\", "
     "\"image <i> is not one of the reconstruction's <n> images\", \"the pixel (<x>, <y>) is not on the "
     "<w>x<h> photograph\" or the images' refusal; TypeError for an argument or option value of the wrong "
     "type; OverflowError for a negative count.");
  h::def_function(m, "guided_matches", &guided_matches,
     "guided_matches(edited, images, sources, image, pixel, *, options=None)\n--\n\n"
     "The SIFT keypoints near one pixel matched along their rays against every other image's keypoints by "
     "descriptor, and met by triangulation.\n\n"
     "Without keypoints and descriptors in sources the result is an empty list, whatever the image and pixel. "
     "The keypoint rays of an image are cached in sources on first use, per camera.\n\n"
     "Parameters: edited: EditedReconstruction, its cameras and poses read; images: one HxW[xC] uint8 array "
     "per image of edited, or an ImagePyramidSet; sources: NearbyTrackSources; image: int, the queried image, "
     "0 to 2^32 - 1; pixel: (x, y), two numbers; options (default None): dict overriding \"radius_px\" (24.0), "
     "\"max_keypoints\" (8), \"skip_px\" (-1.0), \"epipolar_px\" (2.0), \"min_views\" (2), \"max_reproj_px\" "
     "(2.0), \"ratio\" (0.8), \"max_distance\" (250.0) and \"loose_distance\" (400.0).\n"
     "Returns: list of dict, one per candidate track, each a dict with keys, in order:\n"
     ORVANE_CANDIDATE_KEYS_DOC
     "Conventions: pixels are full-resolution (x, y), x to the right and y down; poses are world-to-camera.\n"
     "Raises: ValueError \"unknown option <key>\", \"image <i> is not one of the reconstruction's <n> images\", "
     "\"the pixel (<x>, <y>) is not on the <w>x<h> photograph\", \"image <i> has <k> keypoints but <d> "
     "descriptors\" or the images' refusal; TypeError for an argument or option value of the wrong type; "
     "OverflowError for a negative count.");
}

}  // namespace orvane_py::bench::nearby
