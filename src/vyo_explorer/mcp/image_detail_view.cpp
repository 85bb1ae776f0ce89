/*
 * Answers where the Image Detail panel is looking and moves it to a new place. A request is
 * resolved to one photograph and one look, then left in the app state for the panel to apply when
 * it draws. If the panel's last drawn geometry still holds, the reply is computed at once from it;
 * otherwise the call is deferred with the current draw count and time, and pending_view_reply
 * settles it after a later frame. view_document writes both kinds of reply, so computed and drawn
 * views have the same keys and units.
 */
#include "vyo_explorer/mcp/image_detail_view.hpp"

#include <fmt/format.h>

#include <cmath>

#include "vyo_explorer/dock/placement.hpp"
#include "vyo_explorer/image_detail/view.hpp"
#include "vyo_explorer/mcp/bench/observation_place.hpp"
#include "vyo_explorer/mcp/point.hpp"
#include "vyo_explorer/mcp/dispatch.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::display {

namespace {

constexpr std::chrono::nanoseconds kViewWait{500'000'000};

// JSON has no NaN or infinity, so a value that cannot be computed, such as one divided by a zero
// photo size, is reported as null.
Json view_number_or_null(float v) { return std::isfinite(v) ? Json(double(v)) : Json(nullptr); }

Json view_numbers(std::initializer_list<float> values) {
  Json out = Json::array();
  for (float v : values) out.as_array().push_back(view_number_or_null(v));
  return out;
}

Json view_reply_of(Json document) {
  Json out = Json::object();
  out.as_object()["image_detail_view"] = std::move(document);
  return out;
}

// The pixel of the point's observation in the photograph, from the reconstruction or its `.sift` file.
std::expected<image_detail::Vec2, ToolError> observed_pixel_of(state::AppState& app, const scene::SceneNode& node,
                                                            std::uint32_t image, std::uint32_t point) {
  // Built before the lookups because two exits share it: the point is absent from the edited
  // reconstruction, or its track has no observation in this image.
  const std::string none = fmt::format(
      "{} has no observation of point {} -- there is nothing of it to look at in that photograph. get_point lists "
      "the camera images its track holds.",
      app.image_name(node.id, image), point);
  const auto view = node.edited().point(point);
  if (!view) return std::unexpected(ToolError(none));
  const auto observations = view->observations();
  for (std::size_t k = 0; k < observations.size(); ++k) {
    if (observations[k].image_index != image) continue;
    // The .sift feature is read into the cache the panel draws from, where the shared read finds it.
    if (const auto features = view->feature_indexes(); features && k < features->size()) {
      (void)state::ensure_sift_cached(app.sift_cache, node.recon(), node.id, image, std::size_t{(*features)[k]} + 1,
                                      orvane_progress::Progress::none());
    }
    if (const auto xy = read::point_observation_xy(app, node.id, point, scene::ImageRef{node.id, image}))
      return image_detail::Vec2{(*xy)[0], (*xy)[1]};
    // Never a look at (0, 0): a pixel nobody knows is refused.
    return std::unexpected(ToolError(fmt::format(
        "The pixel of point {} in {} is not known: the reconstruction keeps no keypoint for it and its .sift "
        "feature could not be read.",
        point, app.image_name(node.id, image))));
  }
  return std::unexpected(ToolError(none));
}

}  // namespace

Json view_document(const state::AppState& app, const std::optional<state::DrawnImageView>& record) {
  Json doc = Json::object();
  auto& o = doc.as_object();
  if (!record) {
    // These are the same names that are assigned one by one below; a key added to one list has to
    // be added to the other, or the reply's shape would depend on whether anything was drawn.
    for (const char* key : {"camera_image", "camera_image_name", "image_size_px", "panel_size_points",
                            "reconstruction_label", "visible_rect_px", "zoom"}) {
      o[key] = Json(nullptr);
    }
    return doc;
  }
  const state::DrawnImageView& r = *record;
  const float W = r.photo_width, H = r.photo_height, Pw = r.panel_width, Ph = r.panel_height;
  const float fx = Pw / W, fy = Ph / H;
  // A zero size over a zero size gives NaN, and std::min would then depend on argument order, so
  // the other axis decides. With both NaN the result stays NaN and ends as null in the reply.
  const float fit = std::isnan(fx) ? fy : std::isnan(fy) ? fx : std::min(fx, fy);
  const float s = r.zoom * fit;
  // s is panel points per photo pixel, and this is the photo coordinate at the panel's left edge.
  // A 4000 by 3000 photo in an 800 by 500 panel at zoom 1 without pan has s = 1/6, so x0 = (333.3
  // - 400) * 6 = -400 and y0 = 0. The rectangle then runs from (-400, 0) to (4400, 3000): it is
  // not clipped to the photo.
  const float x0 = (s * W * 0.5f - Pw * 0.5f - r.pan_x) / s;
  const float y0 = (s * H * 0.5f - Ph * 0.5f - r.pan_y) / s;
  const scene::SceneNode* node = app.node(r.image.recon);
  o["camera_image"] = Json(r.image.index);
  o["camera_image_name"] = Json(app.image_name(r.image.recon, r.image.index));
  o["image_size_px"] = view_numbers({W, H});
  o["panel_size_points"] = view_numbers({Pw, Ph});
  o["reconstruction_label"] = node ? Json(node->label) : Json(nullptr);
  o["visible_rect_px"] = view_numbers({x0, y0, Pw / s + x0, Ph / s + y0});
  o["zoom"] = view_number_or_null(r.zoom);
  return doc;
}

Json get_view(const state::AppState& app) { return view_reply_of(view_document(app, app.image_detail_geometry)); }

Outcome set_view(state::AppState& app, const ImageDetailViewRequest& request) {
  namespace t = image_detail_target;
  namespace look = image_detail::look;
  // 1-2. The reconstruction and the photograph.
  const auto node_id = resolve_reconstruction(app, request.reconstruction_label);
  if (!node_id) return ToolResult(std::unexpected(node_id.error()));
  const scene::ReconId recon{*node_id};
  std::optional<std::uint32_t> image;
  if (request.camera_image) {
    const auto resolved = resolve_camera_image(app, *node_id, *request.camera_image);
    if (!resolved) return ToolResult(std::unexpected(resolved.error()));
    image = resolved->second;
  }
  // A bench observation brings its own photograph, unless one was named.
  std::optional<image_detail::Vec2> sighting;
  if (const auto* b = std::get_if<t::BenchObservation>(&request.target)) {
    const auto place = bench::observation_place(app, recon, b->track, b->observation);
    if (!place) return ToolResult(std::unexpected(place.error()));
    if (!image) image = place->image;
    sighting = place->pixel;
  }
  // The selection counts only if it belongs to the resolved reconstruction, because an image index
  // means a different photograph in another one.
  if (!image && app.selected_image && app.selected_image->recon == recon) image = app.selected_image->index;
  if (!image) {
    return refusal("No camera image is selected, so there is no photograph to look at. Name one with camera_image, "
                   "or send select_camera_image first.");
  }
  const scene::SceneNode* node = app.node(recon);
  // 3. The target as a look.
  image_detail::DetailLook detail_look = look::Fit{};
  // A Fit target matches none of the branches and keeps the initial value. The zoom goes only into
  // the Centre looks; a rectangle settles its own.
  if (sighting) {
    detail_look = look::Centre{*sighting, request.zoom};
  } else if (const auto* p = std::get_if<t::Pixel>(&request.target)) {
    detail_look = look::Centre{{p->pixel[0], p->pixel[1]}, request.zoom};
  } else if (const auto* r = std::get_if<t::Rect>(&request.target)) {
    detail_look = look::FitRect{{r->rect[0], r->rect[1]}, {r->rect[2], r->rect[3]}};
  } else if (const auto* q = std::get_if<t::Point>(&request.target)) {
    const auto point = resolve_point_in(app, *node_id, q->point);
    if (!point) return ToolResult(std::unexpected(point.error()));
    const auto pixel = observed_pixel_of(app, *node, *image, point->second);
    if (!pixel) return ToolResult(std::unexpected(pixel.error()));
    detail_look = look::Centre{*pixel, request.zoom};
  } else if (const auto* f = std::get_if<t::Feature>(&request.target)) {
    // A feature index needs that many features plus one in the cache, so feature 7 asks for 8. The
    // index is checked again below, as the cache may come back shorter.
    const state::CachedSiftFeatures* cached =
        node != nullptr && *image < node->recon().image_count()
            ? state::ensure_sift_cached(app.sift_cache, node->recon(), recon, *image, std::size_t{f->feature} + 1, {})
            : nullptr;
    if (cached == nullptr || f->feature >= cached->positions_xy.size()) {
      return refusal(fmt::format("{} has no readable .sift feature {}.", app.image_name(recon, *image), f->feature));
    }
    detail_look = look::Centre{{cached->positions_xy[f->feature][0], cached->positions_xy[f->feature][1]}, request.zoom};
  }
  // 4. The image and its camera in this version.
  if (node == nullptr || *image >= node->recon().image_count() ||
      node->recon().image_table.images[*image].camera_index >= node->recon().image_table.cameras.size()) {
    return refusal("That camera image is no longer in this version of the reconstruction.");
  }
  const auto& camera = node->recon().image_table.cameras[node->recon().image_table.images[*image].camera_index];
  // 5. Whether the last draw can tell the answer now.
  const bool docked = app.dock.find_tab(dock::Tab::ImageDetail).has_value();
  // The old record can predict the new view only while the panel still has the body size it was
  // drawn with: the fit scale, and with it the visible rectangle, follows from that size.
  const bool now = app.image_detail_geometry && docked &&
                   dock::panel_body_points(app.dock, dock::Tab::ImageDetail) == app.image_detail_body;
  // 6-8. Select, leave the look standing, bring the panel forward.
  const scene::ImageRef photo{recon, *image};
  // This function's refusals all return above this line, so a refused call leaves the selection
  // and the standing look as they were.
  app.select_image(photo);
  app.image_detail_request = image_detail::standing_look(photo, detail_look);
  if (drawn_panel(app, dock::Tab::ImageDetail, Purpose::Photograph)) {
    dock::show_panel(app.dock, app.action_log, dock::Tab::ImageDetail);
  }
  if (now) {
    image_detail::DetailView v = image_detail::view_of(*app.image_detail_geometry);
    // The record carries the size of the photograph drawn last. For another photograph the size
    // comes from its camera, since the fit scale depends on it.
    if (!(v.image == photo)) v.image_size = {float(camera.width), float(camera.height)};
    v.image = photo;
    return reply(view_reply_of(view_document(app, image_detail::drawn_record(image_detail::view::look_at(v, detail_look)))));
  }
  // The draw count taken here lets pending_view_reply tell a draw made after the call from the one
  // already on record.
  return Deferred(deferred::ImageDetailView{*node_id, *image, app.image_detail_draws, app.action_log.clock().now()});
}

std::optional<ToolResult> pending_view_reply(const state::AppState& app, const deferred::ImageDetailView& waiting) {
  const auto& r = app.image_detail_geometry;
  // A draw of some other photograph does not answer the call, even if it is newer; the wait then
  // goes on until the right one is drawn or the time runs out.
  if (r && app.image_detail_draws > waiting.draws && r->image == scene::ImageRef{scene::ReconId{waiting.node}, waiting.image}) {
    return ToolResult(ToolOutput::json_output(get_view(app)));
  }
  if (app.action_log.clock().now() - waiting.since >= kViewWait) {
    return ToolResult(std::unexpected(ToolError(fmt::format(
        "The Image Detail panel has not drawn {} since the call, so there is no view to report. The look is "
        "standing and the panel will apply it on the frame it does draw it; a photograph the workspace no longer "
        "holds never will. get_image_detail_view says what the panel is looking at now.",
        app.image_name(scene::ReconId{waiting.node}, waiting.image)))));
  }
  return std::nullopt;
}

}  // namespace vyo_explorer::mcp::display
