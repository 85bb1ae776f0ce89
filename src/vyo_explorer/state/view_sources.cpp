// Capturing photographs for a background job, and decoding them on the worker.

#include "vyo_explorer/state/view_sources.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_core/reconstruction/photograph_path.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state::edits {

namespace rc = orvane_core::reconstruction;
namespace img = orvane_core::camera::image;
using orvane_core_base::geometry::RigidTransform;

// Stops at the shortest of the three lists, so lists of unequal length are never read past an end.
// Each pyramid is dereferenced, so none may be null; into_views puts a placeholder where there is
// no photograph, and those views are included here too.
std::vector<orvane_core::patch::normal_refine::ProjectedImage> DecodedViews::projected() const {
  const std::size_t n = std::min({cameras.size(), poses.size(), pyramids.size()});
  std::vector<orvane_core::patch::normal_refine::ProjectedImage> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({cameras[i], poses[i], *pyramids[i]});
  return out;
}

// Keeps one slot per pyramid and gives null for a placeholder, so index i still means the same
// image. A missing `present` flag counts as absent. The pointers are borrowed and last while
// something holds the pyramids.
std::vector<const img::ImageU8Pyramid*> DecodedViews::photographs() const {
  std::vector<const img::ImageU8Pyramid*> out;
  out.reserve(pyramids.size());
  for (std::size_t i = 0; i < pyramids.size(); ++i)
    out.push_back(i < present.size() && present[i] ? pyramids[i].get() : nullptr);
  return out;
}

// Copies the cameras, poses, paths and names out of the reconstruction and takes a share of the
// cache, so the result can be decoded without the reconstruction. The three lists have one entry
// per image, in table order, wanted or not.
ViewSources ViewSources::of(const rc::ZuvoReconstruction& r, const std::vector<std::uint32_t>& wanted,
                            std::shared_ptr<orvane_core::camera::photograph_cache::PhotographCache> cache) {
  const auto& images = r.image_table.images;
  // Flags by image index absorb duplicates and drop indices past the table: with 3 images, a
  // request for 2, 2 and 9 sets the last flag alone.
  std::vector<bool> wants(images.size(), false);
  for (const std::uint32_t i : wanted)
    if (i < wants.size()) wants[i] = true;
  ViewSources out;
  out.cache = std::move(cache);
  out.cameras.reserve(images.size());
  out.poses.reserve(images.size());
  out.sources.reserve(images.size());
  for (std::uint32_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    const auto& cameras = r.image_table.cameras;
    // A dangling camera index keeps the lists aligned; its view reads nothing sensible, as in the file.
    out.cameras.push_back(image.camera_index < cameras.size() ? cameras[image.camera_index]
                                                              : orvane_core::camera::intrinsics::CameraIntrinsics{
                                                                  orvane_core::camera::intrinsics::CameraModel::Pinhole{}, 0, 0});
    out.poses.push_back(RigidTransform::from_wxyz_translation(image.quaternion_wxyz, image.translation_xyz));
    // nullopt means that nobody asked for the image, which fetch reports as NotWanted. An empty
    // path means that it was asked for but has no usable path, and becomes Unreadable.
    if (!wants[i]) {
      out.sources.emplace_back(std::nullopt);
      continue;
    }
    // An image whose name leads out of the workspace has no photograph: an empty path reads as unreadable.
    auto path = rc::photograph_path_for_image(r, i);
    out.sources.emplace_back(Source{path ? std::move(*path) : std::filesystem::path{}, image.name});
  }
  return out;
}

std::string cache_text(std::uint64_t charged_bytes, std::uint64_t budget_bytes) {
  constexpr double GIB = 1024.0 * 1024.0 * 1024.0;
  return fmt::format("cache {:.1f} of {:.1f} GiB", static_cast<double>(charged_bytes) / GIB,
                     static_cast<double>(budget_bytes) / GIB);
}

// A single black pixel with three channels, so code that dereferences each pyramid has something
// to read where no photograph was decoded.
Pyramid placeholder_pyramid() {
  return std::make_shared<const img::ImageU8Pyramid>(
      img::ImageU8Pyramid::from_image(img::ImageU8(1, 1, 3, std::vector<std::uint8_t>(3, 0)), 6));
}

// Returns one result per source, in the same order. The cache gets a shorter list with just the
// wanted images that have a path, and a second walk over the sources puts its answers back in
// place. For a, unwanted, pathless, b the list is a, b, and the results are a, NotWanted,
// Unreadable, b.
std::expected<std::vector<Fetched>, orvane_progress::Cancelled> ViewSources::fetch(
    const orvane_progress::Progress& progress, bool report_unreadable) const {
  auto phase = progress.phase("decode images");
  std::vector<std::filesystem::path> paths;
  for (const auto& s : sources)
    if (s && !s->path.empty()) paths.push_back(s->path);

  // Checked here because the branch without paths or without a cache does not call get_many and so
  // would not notice a cancellation.
  if (progress.is_cancelled()) return std::unexpected(orvane_progress::Cancelled{});
  orvane_core::camera::photograph_cache::GetManyResult got;
  if (!paths.empty() && cache) {
    auto many = cache->get_many(paths, phase.child());
    if (!many) return std::unexpected(many.error());
    got = std::move(*many);
  } else {
    // Without a cache nothing can be read, so each path gets a null pyramid and counts as
    // unreadable. With no paths both the list and the count are empty.
    got.pyramids.assign(paths.size(), nullptr);
    got.unreadable = paths.size();
  }
  // Images without a path are not handed to the cache, so its unreadable count lacks them and they
  // are added in the note.
  std::uint64_t nameless = 0;
  std::vector<Fetched> out;
  out.reserve(sources.size());
  std::size_t next = 0;
  for (const auto& s : sources) {
    if (!s) {
      out.emplace_back(NotWanted{});
    } else if (s->path.empty()) {
      ++nameless;
      out.emplace_back(Unreadable{});
    } else {
      // `next` moves on just for sources that contributed a path, which keeps it in step with
      // `paths`. A result list that is too short reads as null, and so as Unreadable.
      Pyramid p = next < got.pyramids.size() ? got.pyramids[next] : nullptr;
      ++next;
      if (p)
        out.emplace_back(std::move(p));
      else
        out.emplace_back(Unreadable{});
    }
  }
  if (progress.detail) {
    const auto stats = cache ? cache->stats() : orvane_core::camera::photograph_cache::PhotographCacheStats{};
    const std::string cache_part = cache_text(stats.charged_bytes, stats.budget_bytes);
    if (report_unreadable)
      phase.note("{} read from disk, {} reused from the cache, {} unreadable, {}", got.read_from_disk, got.reused,
                 got.unreadable + nameless, cache_part);
    else
      phase.note("{} read from disk, {} reused from the cache, {}", got.read_from_disk, got.reused, cache_part);
  }
  return out;
}

// All or nothing: the first wanted image that cannot be read, in table order, ends the decoding
// with an error that names it. Images nobody wanted are no error and become placeholders.
std::expected<DecodedViews, std::string> ViewSources::decode(ViewSources sources,
                                                              const orvane_progress::Progress& progress) {
  auto fetched = sources.fetch(progress, false);
  if (!fetched) return std::unexpected(std::string("Cancelled."));
  // Unreadable arises just for sources that hold a value, so the name can be read through the
  // optional here.
  for (std::size_t i = 0; i < fetched->size(); ++i)
    if (std::holds_alternative<Unreadable>((*fetched)[i]))
      return std::unexpected("Cannot read " + sources.sources[i]->name + ".");
  return into_views(std::move(sources), std::move(*fetched));
}

// Takes both arguments by value and moves the contents out. The number of cameras sets the length,
// so results missing at the end of `fetched` become placeholders and the four lists stay aligned
// for sources built by `of`.
DecodedViews ViewSources::into_views(ViewSources sources, std::vector<Fetched> fetched) {
  // One placeholder is shared by every view without a photograph, so each of them costs a pointer
  // and not an image.
  const Pyramid placeholder = placeholder_pyramid();
  DecodedViews out;
  const std::size_t n = sources.cameras.size();
  out.pyramids.reserve(n);
  out.present.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Pyramid* read = i < fetched.size() ? std::get_if<Pyramid>(&fetched[i]) : nullptr;
    if (read && *read) {
      out.pyramids.push_back(std::move(*read));
      out.present.push_back(true);
    } else {
      out.pyramids.push_back(placeholder);
      out.present.push_back(false);
    }
  }
  out.cameras = std::move(sources.cameras);
  out.poses = std::move(sources.poses);
  return out;
}

}  // namespace vyo_explorer::state::edits

namespace vyo_explorer::state {

// Captures from the base value of the node's current version, so overlay edits on top of it are
// not consulted. The returned sources share the viewer's photograph cache.
std::expected<edits::ViewSources, std::string> AppState::view_sources_for(ReconId id,
                                                                          const std::vector<std::uint32_t>& wanted) const {
  const SceneNode* n = node(id);
  if (!n) return std::unexpected(std::string("That reconstruction is no longer loaded."));
  return edits::ViewSources::of(n->edited().base(), wanted, photograph_cache);
}

}  // namespace vyo_explorer::state
