/*
 * Keeps the application's state over the loaded nodes: adding and closing them, what is selected,
 * and the prompts and title that depend on it. Nodes are named by id and looked up at each use, so
 * an id may outlive its node. The selection methods share one rule: the selected image, camera and
 * point belong to the selected reconstruction, and a reference into another node is dropped.
 * Closing has to clear each reference into the closed node, so a new field that holds one needs
 * handling in both close_node and close_all.
 */
#include "vyo_explorer/state/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/document/point_ids.hpp"

namespace vyo_explorer::state {

namespace {

using action_log::Kind;

// The SplitMix64 step. Each operation can be undone on 64 bits, so two different inputs cannot
// give the same result; the additions and products are meant to wrap.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Drawn once per process and then shared, so all hashers agree on where a key belongs. It differs
// between runs, and so may the iteration order of the maps that use it.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t(device()) << 32) ^ device();
  }();
  return seed;
}

// Serves the references with a recon member. point_in does the same for points, whose reference is
// a pair with the node's id first. An empty reference is in no node.
template <class T>
bool in_node(const std::optional<T>& ref, ReconId id) {
  return ref && ref->recon == id;
}

bool point_in(const std::optional<PointRef>& p, ReconId id) { return p && p->first == id; }

}  // namespace

SeededHash::SeededHash() : seed(process_seed()) {}
std::size_t SeededHash::operator()(ReconId id) const { return std::size_t(mix(seed ^ id.value)); }
// The node goes in the upper 32 bits and the image in the lower, so node 1 with image 2 gives
// 0x100000002 before seeding. Keys stay distinct as long as the node's id fits in 32 bits.
std::size_t SeededHash::operator()(const ImageRef& image) const {
  return std::size_t(mix(seed ^ ((std::uint64_t(image.recon.value) << 32) | image.index)));
}

AppState::AppState()
    : action_log(),
      sift_cache(0, SeededHash()),
      sift_indexes(0, SeededHash()),
      cluster_patch_files(0, SeededHash()),
      photograph_cache(std::make_shared<orvane_core::camera::photograph_cache::PhotographCache>(
          orvane_core::camera::photograph_cache::default_budget_bytes(), PHOTOGRAPH_PYRAMID_LEVELS)),
      photograph_requests(std::make_shared<PhotographRequests>()),
      busy(std::make_shared<BusyRecord>()) {}

const SceneNode* AppState::node(ReconId id) const { return scene::find_node(nodes, id); }

// Points into the list of nodes, so it must not be kept across append_node, close_node or
// close_all. Null for an unknown id.
SceneNode* AppState::node(ReconId id) {
  for (auto& n : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// An unknown id gives empty text, which lets log sentences be built without a check.
std::string AppState::label_of(ReconId id) const {
  const SceneNode* n = node(id);
  return n != nullptr ? n->label : std::string();
}

void AppState::log_selection(std::string_view topic, std::string text) {
  action_log.record_at(action_log.clock().wall(), Kind::Selection, topic, false, std::move(text));
}

ReconId AppState::append_node(SceneNode node) {
  // Made unique before the node joins the list, so it is not compared with itself.
  node.label = scene::unique_label(nodes, node.label);
  // Read before the move, after which the node's content is gone.
  const ReconId id = node.id;
  nodes.push_back(std::move(node));
  // A focused item belongs to another node.
  leave_focused_item();
  {
    // Selecting the new node would log a row of its own. It is muted here because the caller words
    // the event, as load_demo does.
    action_log::Muted muted(action_log);
    select_recon(id);
  }
  // A running solo ends without a row when a node is added, and the hovered items are forgotten.
  hovered_image.reset();
  hovered_point.reset();
  solo.reset();
  return id;
}

// A returned sentence means the node stays, because a background task is working on it. An unknown
// id returns no value, as a successful close does, but logs nothing.
std::optional<std::string> AppState::close_node(ReconId id) {
  if (background_task && background_task->target == id) return background_task->busy_sentence();
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const SceneNode& n) { return n.id == id; });
  if (it == nodes.end()) return std::nullopt;
  // Copied because the row is written after the node has been erased.
  const std::string label = it->label;
  nodes.erase(it);
  std::erase_if(patch_bitmap_tasks, [&](const auto& t) { return t->node == id; });

  forget_images_of(id);
  sift_indexes.erase(id);
  cluster_patch_files.erase(id);

  if (in_node(selected_image, id)) selected_image.reset();
  if (in_node(selected_camera, id)) selected_camera.reset();
  if (point_in(selected_point, id)) selected_point.reset();
  if (image_detail_request && image_detail_request->image.recon == id) image_detail_request.reset();
  if (in_node(hovered_image, id)) hovered_image.reset();
  if (point_in(hovered_point, id)) hovered_point.reset();
  // The geometry describes the view being shown, so the two are cleared together.
  if (image_detail_view && image_detail_view->image.recon == id) {
    image_detail_view.reset();
    image_detail_geometry.reset();
  }
  if (in_node(bench_observation_selection, id)) bench_observation_selection.reset();
  if (in_node(focused_item, id)) focused_item.reset();
  std::erase_if(recent_items, [&](const RecentItem& r) { return r.recon == id; });
  viewed_tracks.forget_node(id);

  // The first remaining node takes over. It is assigned directly rather than through select_recon,
  // so closing logs one row and no selection row.
  if (selected_recon == id) {
    selected_recon.reset();
    if (!nodes.empty()) selected_recon = nodes.front().id;
  }
  if (solo == id) solo.reset();
  action_log.record(Kind::File, "Closed " + label);
  return std::nullopt;
}

std::optional<std::string> AppState::close_all() {
  // A task with any target blocks closing everything; one without a target does not.
  if (background_task && background_task->target) return background_task->busy_sentence();
  // Counted before clearing, for the sentence. With nothing loaded no row is written.
  const std::size_t count = nodes.size();
  nodes.clear();
  patch_bitmap_tasks.clear();
  selected_recon.reset();
  solo.reset();
  selected_image.reset();
  selected_camera.reset();
  selected_point.reset();
  image_detail_request.reset();
  image_detail_view.reset();
  image_detail_geometry.reset();
  hovered_image.reset();
  hovered_point.reset();
  bench_observation_selection.reset();
  focused_item.reset();
  recent_items.clear();
  viewed_tracks = ViewedTracks{};
  sift_cache.clear();
  sift_indexes.clear();
  cluster_patch_files.clear();
  if (count > 0) action_log.record(Kind::File, fmt::format("Closed all ({})", count));
  return std::nullopt;
}

void AppState::set_solo(std::optional<ReconId> id) {
  if (!id) {
    if (!solo) return;
    solo.reset();
    action_log.record(Kind::Scene, "Ended the solo");
    return;
  }
  // Soloing the same node again does nothing; it does not switch the solo off.
  if (solo == id) return;
  solo = id;
  action_log.record(Kind::Scene, "Soloed " + label_of(*id));
}

void AppState::load_demo(std::size_t point_count) {
  append_node(SceneNode::demo(orvane_core::reconstruction::demo(point_count)));
  action_log.record(Kind::File, "Loaded demo data");
}

std::string AppState::image_name(ReconId id, std::uint32_t index) const {
  const SceneNode* n = node(id);
  if (n != nullptr) {
    const auto& images = n->recon().image_table.images;
    if (index < images.size()) return images[index].name;
  }
  return fmt::format("#{}", index);
}

// Compares the reconstruction serials of the saved and current versions, not their positions, so
// moving to another version with the same serial does not count as a change. If the saved version
// is no longer in the history, the node is dirty.
bool AppState::is_dirty(const SceneNode& n) const {
  const auto& h = n.history;
  const auto saved = h.index_of(h.saved);
  return !saved || h.versions[*saved].recon_serial != h.current_version().recon_serial;
}

std::vector<std::string> AppState::dirty_labels() const {
  std::vector<std::string> labels;
  for (const auto& n : nodes)
    if (is_dirty(n)) labels.push_back(n.label);
  return labels;
}

std::vector<ReconId> AppState::dirty_ids() const {
  std::vector<ReconId> ids;
  for (const auto& n : nodes)
    if (is_dirty(n)) ids.push_back(n.id);
  return ids;
}

// With three nodes and unsaved changes in the first, the middle part reads "a.zuvo* (+2)". The
// star speaks for the first node alone, and without a path on that node the name and count are
// both left out.
std::string AppState::window_title() const {
  std::string title = "VyO Explorer";
  if (!nodes.empty() && nodes.front().path) {
    const SceneNode& first = nodes.front();
    title += " - ";
    title += first.file_name().value_or(std::string());
    // The unsaved mark follows the file name.
    if (is_dirty(first)) title += "*";
    if (nodes.size() > 1) title += fmt::format(" (+{})", nodes.size() - 1);
  }
  if (mcp_port) title += fmt::format(" [MCP :{}]", *mcp_port);
  return title;
}

void AppState::leave_focus_of_other_node(ReconId id) {
  if (focused_item && focused_item->recon != id) leave_focused_item();
}

void AppState::select_recon(ReconId id) {
  leave_focus_of_other_node(id);
  // Taken before the assignment below, which would make it true each time. Selecting the same node
  // again still drops references into other nodes but logs nothing.
  const bool already = selected_recon == id;
  selected_recon = id;
  if (!in_node(selected_image, id)) selected_image.reset();
  if (!in_node(selected_camera, id)) selected_camera.reset();
  if (!point_in(selected_point, id)) selected_point.reset();
  if (already) return;
  log_selection("reconstruction", "Selected reconstruction " + label_of(id));
}

// Deselecting leaves the selected camera alone, whereas deselecting a camera clears the image too.
void AppState::select_image(std::optional<ImageRef> image) {
  if (!image) {
    const bool had = selected_image.has_value();
    selected_image.reset();
    image_detail_request.reset();
    if (had) action_log.record(Kind::Selection, "Deselected image");
    return;
  }
  leave_focus_of_other_node(image->recon);
  const bool changed = selected_image != image;
  selected_image = image;
  selected_recon = image->recon;
  // The camera follows the image. It is cleared first, so an index past the table leaves no camera
  // selected instead of the previous one.
  selected_camera.reset();
  if (const SceneNode* n = node(image->recon)) {
    const auto& images = n->recon().image_table.images;
    if (image->index < images.size())
      selected_camera = CameraRef{image->recon, images[image->index].camera_index};
    // Choosing the image again asks for its photograph again: it may have been put in place since.
    if (photograph_cache) forget_unreadable_photograph(*photograph_cache, n->recon(), image->index);
  }
  // A one-shot Image Detail request stays: it waits until its own image is drawn.
  if (!point_in(selected_point, image->recon)) selected_point.reset();
  if (changed)
    log_selection("image", "Selected image " + image_name(image->recon, image->index) + " in " +
                               label_of(image->recon));
}

void AppState::select_point(ReconId id, std::uint32_t index) {
  // Stricter than the other selections: the focused item is left unless it stems from this very
  // point, even when both are in the same node.
  if (focused_item && focused_origin() != PointRef{id, index}) leave_focused_item();
  // Compared before the assignment, so choosing the same point again adds no row.
  const bool changed = selected_point != PointRef{id, index};
  selected_point = PointRef{id, index};
  selected_recon = id;
  if (!in_node(selected_image, id)) selected_image.reset();
  if (!in_node(selected_camera, id)) selected_camera.reset();
  if (!changed) return;
  const SceneNode* n = node(id);
  log_selection("point",
                "Selected point " + (n != nullptr ? scene::point_id(*n, index) : fmt::format("#{}", index)));
}

void AppState::select_camera(std::optional<CameraRef> camera) {
  if (!camera) {
    const bool had = selected_camera || selected_image;
    selected_camera.reset();
    selected_image.reset();
    if (had) action_log.record(Kind::Selection, "Deselected camera intrinsics");
    return;
  }
  leave_focus_of_other_node(camera->recon);
  const bool changed = selected_camera != camera;
  selected_camera = camera;
  selected_recon = camera->recon;
  // The image survives only if it lies in the same node and uses the chosen camera. If camera 1 is
  // chosen while an image of camera 0 is selected, the image is dropped.
  if (selected_image) {
    bool keep = false;
    if (const SceneNode* n = node(camera->recon); n != nullptr && selected_image->recon == camera->recon) {
      const auto& images = n->recon().image_table.images;
      keep = selected_image->index < images.size() &&
             images[selected_image->index].camera_index == camera->camera;
    }
    if (!keep) selected_image.reset();
  }
  if (!point_in(selected_point, camera->recon)) selected_point.reset();
  if (changed)
    log_selection("camera intrinsics", fmt::format("Selected camera intrinsics #{} in {}", camera->camera,
                                                   label_of(camera->recon)));
}

void AppState::open_goto_point() {
  std::optional<std::string> minted;
  // A deleted point can still be selected, so an id is minted for a live one only.
  if (selected_point)
    if (const SceneNode* n = node(selected_point->first);
        n != nullptr && n->edited().is_live(selected_point->second))
      minted = point_ids::mint(*n, selected_point->second);
  // An open prompt keeps what has been typed. When it opens, the text is replaced if there is a
  // minted id; otherwise the earlier text stays.
  if (!goto_point.open) {
    if (minted) goto_point.text = *minted;
    goto_point.cursor_to_end = true;
  }
  goto_point.open = true;
  goto_point.error.reset();
  goto_point.request_focus = true;
}

void AppState::open_refit_spline(ReconId id, std::uint32_t camera) {
  const SceneNode* n = node(id);
  if (n == nullptr) return;
  // Checked before looking for an open prompt, so a refusal is logged even while another prompt is
  // showing. The open prompt is left as it is.
  auto gates = RefitSplineGates::of(n->edited(), camera);
  if (!gates) {
    action_log.fail(Kind::Edit, "Refit spline refused: " + gates.error());
    return;
  }
  if (refit_spline_prompt) return;  // one prompt at a time
  refit_spline_prompt = RefitSplinePrompt::open(std::move(*gates), n->label, id);
}

void AppState::open_bundle_adjust(ReconId id) {
  const SceneNode* n = node(id);
  if (n == nullptr) return;
  BundleAdjustPrompt::ask(bundle_adjust_prompt, id, n->label, BundleAdjustGates::of(n->edited()));
}

// The cache is keyed by node and image, so all entries of one node have to be searched out.
// close_node relies on this to leave none behind.
void AppState::forget_images_of(ReconId id) {
  std::erase_if(sift_cache, [&](const auto& entry) { return entry.first.recon == id; });
}

}  // namespace vyo_explorer::state
