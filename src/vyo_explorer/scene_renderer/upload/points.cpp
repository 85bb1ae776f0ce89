/*
 * Moves a reconstruction's points into OpenGL buffers and keeps a 32-bit liveness word for each,
 * so that hiding or highlighting a point later rewrites one word and leaves the instance data
 * alone. A base upload packs and measures the points, splits them over buffers that fit the device
 * limit, then replaces the node's state. Additions get indexes that continue after the base
 * points, so the base has to be uploaded before them. Mask updates compare the new sets with those
 * stored on the node and write words for the indexes that differ. Both kinds of upload end by
 * assigning the pick bases again.
 */
#include "vyo_explorer/scene_renderer/upload/points.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core/analysis/scene_scale/scene_scale.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/scene_renderer/scene_renderer.hpp"

namespace vyo_explorer::scene_renderer {

namespace {

namespace scale = orvane_core::analysis::scene_scale;
using orvane_core::reconstruction::Point3D;
using upload::overlay::mask_word;

std::vector<gpu_types::PointInstance> instances_of(std::span<const Point3D> points) {
  std::vector<gpu_types::PointInstance> out(points.size());
  // Each index writes its own slot of a vector sized beforehand, so the tasks need no lock. The
  // grain of 16384 points keeps small inputs from being cut into many tasks.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points.size(), 1 << 14), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) out[i] = upload::point_instance(points[i]);
  });
  return out;
}

GlBuffer labelled_buffer(std::size_t bytes, const void* data, GLbitfield flags, std::string_view name) {
  // With zero bytes the data pointer is replaced by null, so an empty source is never read.
  GlBuffer b = make_buffer(static_cast<GLsizeiptr>(bytes), bytes ? data : nullptr, flags);
  label(GL_BUFFER, b.get(), name);
  return b;
}

// Frees instance storage that was allocated without construction (the instances are trivially destructible).
struct InstanceFree {
  // Must equal the count given to allocate, because std::allocator requires the same number back
  // in deallocate.
  std::size_t count = 0;
  void operator()(gpu_types::PointInstance* p) const { std::allocator<gpu_types::PointInstance>().deallocate(p, count); }
};

// `count` liveness words, all live, filled on the device side rather than from a host copy.
GlBuffer live_words(std::size_t count, std::string_view name) {
  GLuint b = 0;
  glCreateBuffers(1, &b);
  GlBuffer buffer(b);
  // The dynamic storage bit is what lets write_word change single words later; without it
  // glNamedBufferSubData raises an error. Immutable storage may not have size zero either, so
  // `count` has to be at least 1.
  glNamedBufferStorage(b, static_cast<GLsizeiptr>(count * 4), nullptr, GL_DYNAMIC_STORAGE_BIT);
  const std::uint32_t live = upload::WORD_LIVE;
  glClearNamedBufferData(b, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &live);
  label(GL_BUFFER, b, name);
  return buffer;
}

ReconResources& ensured(std::map<ReconId, ReconResources>& nodes, ReconId id) {
  // A lookup that never inserts: callers run ensure_recon first, and a missing node ends the
  // program instead of yielding an empty one.
  const auto it = nodes.find(id);
  if (it == nodes.end()) {
    spdlog::critical("just ensured");
    std::abort();
  }
  return it->second;
}

bool same_set(const std::unordered_set<std::uint32_t>& a, const std::unordered_set<std::uint32_t>& b) {
  // Sets hold no duplicates, so equal sizes plus every member of `a` being in `b` already proves
  // equality; the reverse check is not needed.
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](std::uint32_t g) { return b.contains(g); });
}

// Members of exactly one of the two sets, appended to `out`.
void append_symmetric_difference(const std::unordered_set<std::uint32_t>& a,
                                 const std::unordered_set<std::uint32_t>& b, std::vector<std::uint32_t>& out) {
  for (std::uint32_t g : a)
    if (!b.contains(g)) out.push_back(g);
  for (std::uint32_t g : b)
    if (!a.contains(g)) out.push_back(g);
}

void write_word(GLuint buffer, std::uint64_t slot, std::uint32_t word) {
  // The slot is 64 bits wide, so the byte offset does not wrap for high slots.
  glNamedBufferSubData(buffer, static_cast<GLintptr>(slot * 4), 4, &word);
}

// The liveness word of base point g, wherever its chunk lies.
void write_point_word(const ReconResources& r, std::uint32_t g, std::uint32_t word) {
  if (g < r.points_per_buffer) {
    if (r.point_liveness) write_word(r.point_liveness.get(), g, word);
    return;
  }
  // The node's own buffer holds the first points_per_buffer points, so chunk 0 begins at the
  // second share, hence the minus one. With 3 points a buffer, g = 7 gives 7 / 3 - 1 = 1; that
  // chunk starts at 6, so the word goes to slot 1.
  const std::size_t k = g / r.points_per_buffer - 1;
  if (k < r.point_chunks.size()) write_word(r.point_chunks[k].liveness.get(), g - r.point_chunks[k].first, word);
}

void write_patch_word(const std::optional<PatchResources>& patches, std::uint32_t g, std::uint32_t word) {
  if (!patches) return;
  // Patches have their own slot order, so the point index is looked up first; a point without a
  // patch has no entry and is skipped.
  const auto it = patches->slot_of_point.find(g);
  if (it != patches->slot_of_point.end() && it->second < patches->count) write_word(patches->liveness.get(), it->second, word);
}

}  // namespace

std::uint32_t SceneRenderer::upload_points(ReconId id, const orvane_core::reconstruction::ZuvoReconstruction& base,
                                           const orvane_progress::Progress& progress) {
  ++revision_;
  const std::span<const Point3D> points = base.point_set.points;
  const auto n = static_cast<std::uint32_t>(points.size());
  // Every slot is written once by the measures' pass, so the storage is not zeroed first.
  std::unique_ptr<gpu_types::PointInstance[], InstanceFree> owned(
      std::allocator<gpu_types::PointInstance>().allocate(points.size()), InstanceFree{points.size()});
  const std::span<gpu_types::PointInstance> instances(owned.get(), points.size());
  std::optional<scale::ScenePass> pass;
  {
    // The instances are packed while the measures' one pass over the points has them in cache.
    auto phase = progress.detail_phase("instances");
    // The storage is raw memory, so construct_at starts each instance's lifetime; a plain
    // assignment would write to an object that does not exist yet.
    pass.emplace(points, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) std::construct_at(&instances[i], upload::point_instance(points[i]));
    });
  }
  GlBuffer instance_buffer, liveness_buffer;
  std::vector<PointBlock> blocks;
  // No buffer may pass the device's limit (the default cap until the device was asked): a larger base goes
  // into chunks of at most `per` points.
  const auto per = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(limits_.max_buffer_size / sizeof(gpu_types::PointInstance), 1, 0xFFFFFFFFu));
  std::vector<PointChunk> chunks;
  {
    auto phase = progress.detail_phase("buffers");
    // The first share stays on the node and the rest goes into chunks: 8 points at 3 a buffer give
    // a head of 3, then chunks 3 to 5 and 6 to 7. The lower clamp of 1 on `per` keeps the loop
    // below moving and the division in write_point_word defined.
    const std::uint32_t head = std::min(n, per);
    instance_buffer = labelled_buffer(head * sizeof(gpu_types::PointInstance), instances.data(), 0,
                                      "point instances");
    // At least one word, so a node without points still binds a valid buffer.
    liveness_buffer = live_words(std::max<std::size_t>(head, 1), "point liveness");
    blocks = point_blocks(instances.first(head));
    // The step is the size of the chunk just made, so `first` lands exactly on n and cannot wrap
    // around near the top of the 32-bit range.
    for (std::uint32_t first = head; first < n; first += std::min(n - first, per)) {
      PointChunk c;
      c.first = first;
      c.count = std::min(n - first, per);
      c.instances = labelled_buffer(std::size_t{c.count} * sizeof(gpu_types::PointInstance), instances.data() + first,
                                    0, "point instances");
      c.liveness = live_words(c.count, "point liveness");
      c.recon_uniforms = labelled_buffer(sizeof(gpu_types::ReconUniforms), nullptr, GL_DYNAMIC_STORAGE_BIT,
                                         "point chunk recon uniforms");
      c.blocks = point_blocks(instances.subspan(first, c.count));
      chunks.push_back(std::move(c));
    }
  }
  float auto_size = 0.0f;
  {
    auto phase = progress.detail_phase("point spacing");
    auto_size = scale::compute_auto_point_size(*pass);
    phase.note("{} points", n);
  }
  std::optional<float> camera_spacing;
  {
    auto phase = progress.detail_phase("camera spacing");
    camera_spacing = scale::compute_camera_nn_scale(base.image_table.images);
    phase.note("{} cameras", base.image_count());
  }
  scale::SceneBounds bounds;
  {
    auto phase = progress.detail_phase("bounds");
    bounds = scale::compute_scene_bounds(*pass);
  }
  // Point size and bounds have both been read from the pass by now. The node is touched only after
  // this, once the new buffers and measures are complete.
  pass.reset();
  ensure_recon(id, progress);
  ReconResources& r = ensured(nodes_, id);
  r.point_size = auto_size;
  r.camera_spacing = camera_spacing;
  r.bounds = Sphere{bounds.center, bounds.radius};
  r.point_instances = std::move(instance_buffer);
  r.point_liveness = std::move(liveness_buffer);
  r.points_per_buffer = per;
  r.point_chunks = std::move(chunks);
  r.point_blocks = std::move(blocks);
  // The new liveness words are all live, so the stored sets must be empty too. If they stayed, a
  // following update_point_mask with the same sets would find no difference and leave deleted
  // points visible.
  r.deleted.clear();
  r.called_out.clear();
  r.point_count = n;
  // Addition indexes count on from the old base size, so they lose their meaning with a new base.
  r.additions.reset();
  r.additions_stamp = {0, 0};
  {
    auto phase = progress.detail_phase("pick bases");
    assign_pick_bases();
  }
  target_logger(upload::POINTS_LOG_TARGET)->info("Uploaded {} points to GPU (auto point size: {:.4})", n, auto_size);
  return n;
}

void SceneRenderer::set_uploaded_base(ReconId id,
                                      std::shared_ptr<const orvane_core::reconstruction::ZuvoReconstruction> base) {
  ++revision_;
  ReconResources* r = node(id);
  if (r == nullptr) return;  // the argument goes with this frame
  r->uploaded_base = std::move(base);
}

void SceneRenderer::upload_additions(ReconId id, const orvane_core::reconstruction::EditedReconstruction& edited) {
  ++revision_;
  ensure_recon(id, orvane_progress::Progress::none());
  ReconResources& r = ensured(nodes_, id);
  r.additions.reset();
  const auto& added = edited.overlay();
  // Stamped before the early return, so an edit without points still records its sizes.
  r.additions_stamp = {added.points.size(), added.observations.size()};
  if (added.points.empty()) {
    assign_pick_bases();
    return;
  }
  AdditionResources a;
  const std::vector<gpu_types::PointInstance> instances = instances_of(added.points);
  a.count = static_cast<std::uint32_t>(instances.size());
  a.instances = labelled_buffer(instances.size() * sizeof(gpu_types::PointInstance), instances.data(), 0,
                                "addition point instances");
  a.blocks = point_blocks(instances);
  std::vector<std::uint32_t> live(a.count);
  for (std::uint32_t j = 0; j < a.count; ++j) {
    // Summed in 64 bits so that a large base cannot wrap an addition onto a base point's index.
    // The sets hold 32-bit indexes and cannot name anything beyond, so such a point stays live.
    const std::uint64_t g = std::uint64_t{r.point_count} + j;
    live[j] = g > 0xFFFFFFFFu ? upload::WORD_LIVE : mask_word(static_cast<std::uint32_t>(g), edited.deleted(), r.called_out);
  }
  a.liveness = labelled_buffer(live.size() * 4, live.data(), GL_DYNAMIC_STORAGE_BIT, "addition point liveness");
  a.patches = build_patch_resources(added, r.point_count, edited.deleted(), r.called_out,
                                    orvane_progress::Progress::none());
  a.recon_uniforms = labelled_buffer(sizeof(gpu_types::ReconUniforms), nullptr, GL_DYNAMIC_STORAGE_BIT,
                                     "addition recon uniforms");
  r.additions = std::move(a);
  assign_pick_bases();
}

std::size_t SceneRenderer::update_point_mask(ReconId id, const std::unordered_set<std::uint32_t>& deleted,
                                             const std::unordered_set<std::uint32_t>& called_out) {
  ++revision_;
  ReconResources* r = node(id);
  if (r == nullptr) return 0;
  // The common frame: nothing changed, nothing allocated.
  if (same_set(r->deleted, deleted) && same_set(r->called_out, called_out)) return 0;
  std::vector<std::uint32_t> changed;
  append_symmetric_difference(r->deleted, deleted, changed);
  append_symmetric_difference(r->called_out, called_out, changed);
  // An index can differ in both sets and then appears twice; sorting and removing repeats makes it
  // one write and one count.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const std::uint64_t base_count = r->point_count;
  for (std::uint32_t g : changed) {
    const std::uint32_t word = mask_word(g, deleted, called_out);
    if (g < base_count) write_point_word(*r, g, word);
    write_patch_word(r->patches, g, word);
    if (r->additions) {
      // The lower bound is tested first because the unsigned subtraction would wrap for a base
      // point.
      if (g >= base_count && g - base_count < r->additions->count) write_word(r->additions->liveness.get(), g - base_count, word);
      write_patch_word(r->additions->patches, g, word);
    }
  }
  // Stored after the writes as the reference for the next comparison. The returned count includes
  // indexes that have no slot in any buffer.
  r->deleted = deleted;
  r->called_out = called_out;
  return changed.size();
}

}  // namespace vyo_explorer::scene_renderer
