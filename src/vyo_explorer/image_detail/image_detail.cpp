#include "vyo_explorer/image_detail/image_detail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <cmath>

#include "vyo_explorer/dock/pointer.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/widgets/widgets.hpp"

namespace vyo_explorer::image_detail {

namespace {

void centred_text(Vec2 panel_min, Vec2 panel_size, std::string_view text) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 window = ImGui::GetWindowPos();
  ImGui::SetCursorPos(ImVec2(panel_min[0] - window.x + (panel_size[0] - size.x) * 0.5f,
                             panel_min[1] - window.y + (panel_size[1] - size.y) * 0.5f));
  // Recorded like every label, so that the widget listing shows what the panel says.
  vyo_explorer::widgets::label(text);
}

// The failure in the middle of the panel, its reason (the path tried and why) wrapped below it.
void centred_failure(Vec2 panel_min, Vec2 panel_size, std::string_view reason) {
  const ImVec2 window = ImGui::GetWindowPos();
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float wrap = std::max(panel_size[0] - 24.0f, 80.0f);
  const ImVec2 head = ImGui::CalcTextSize(FAILED.data(), FAILED.data() + FAILED.size());
  const ImVec2 body = ImGui::CalcTextSize(reason.data(), reason.data() + reason.size(), false, wrap);
  const float top = panel_min[1] - window.y + (panel_size[1] - head.y - line - body.y) * 0.5f;
  ImGui::SetCursorPos(ImVec2(panel_min[0] - window.x + (panel_size[0] - head.x) * 0.5f, top));
  vyo_explorer::widgets::label(FAILED);
  if (reason.empty()) return;
  ImGui::SetCursorPos(ImVec2(panel_min[0] - window.x + (panel_size[0] - body.x) * 0.5f, top + line));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + body.x + 1.0f);
  vyo_explorer::widgets::label(reason, {.weak = true});
  ImGui::PopTextWrapPos();
}

constexpr const char* DETAIL_MENU_ID = "image_detail_menu";


}  // namespace

ImageDetail::~ImageDetail() { drop_photo(); }

void ImageDetail::drop_photo() {
  if (photo_ && textures) textures->release(photo_->texture);
  photo_.reset();
}

void ImageDetail::forget_recon(scene::ReconId id) {
  if (photo_ && photo_->image.recon == id) drop_photo();
  if (features_ && features_->image.recon == id) features_.reset();
  if (waiting_look_ && waiting_look_->first.recon == id) waiting_look_.reset();
}

namespace {

bool same_settings(const FeatureSettings& a, const FeatureSettings& b) {
  // Two present floats match only when they compare equal, so a NaN bound never matches.
  const auto eq = [](const std::optional<float>& x, const std::optional<float>& y) {
    return x.has_value() == y.has_value() && (!x || *x == *y);
  };
  return a.max_features == b.max_features && eq(a.size_min, b.size_min) && eq(a.size_max, b.size_max) &&
         a.tracked_only == b.tracked_only;
}

}  // namespace

void ImageDetail::load_features(const ShowInputs& in, scene::ImageRef shown) {
  const bool none = in.mode == state::OverlayMode::None;
  if (features_ && features_->image == shown && features_->source == in.source) {
    if (none && features_->settings.tracked_only && !features_->settings.max_features) return;
    if (!none && features_->mode == in.mode && same_settings(features_->settings, in.settings)) return;
  }
  FeatureCache cache;
  cache.image = shown;
  cache.source = in.source;
  cache.mode = in.mode;
  cache.settings = none ? FeatureSettings{} : in.settings;
  const auto& edited = in.node->edited();
  const auto& maps = edited.base().point_set.feature_to_point;
  const auto report = [&](auto&& make_text) { log_lazily(LOG_TARGET, spdlog::level::info, make_text); };
  // The lists come from the reconstruction's own feature source: a `.sift` one reads the files, even when
  // it also keeps each observation's keypoint (which holds the tracked features only).
  if (std::holds_alternative<orvane_core::reconstruction::EmbeddedPatches>(edited.base().point_set.observation_source)) {
    cache.features = embedded_image_features(edited, shown.index);
    if (!none) cache.features = filtered_embedded_features(std::move(cache.features), cache.settings);
    populate_feature_diagnostics(cache.features, edited, in.mode);
    report([&] {
      return none ? fmt::format("Loaded {} embedded tracked features for image {}", cache.features.size(), shown.index)
                  : fmt::format("Loaded {} embedded features for image {} (mode: {})", cache.features.size(),
                                shown.index, in.mode.variant_name());
    });
  } else if (in.sift != nullptr && shown.index < maps.size() && !maps[shown.index].empty()) {
    const auto& map = maps[shown.index];
    cache.features = filtered_sift_features(*in.sift, cache.settings, [&](std::uint32_t f) -> std::optional<std::uint32_t> {
      const auto base = map.find(f);
      return base ? edited.live_index_of_base(*base) : std::nullopt;
    });
    populate_feature_diagnostics(cache.features, edited, in.mode);
    report([&] {
      if (none) return fmt::format("Loaded {} tracked features for image {}", cache.features.size(), shown.index);
      const auto tracked = std::ranges::count_if(cache.features, [](const DisplayFeature& f) { return f.tracked(); });
      return fmt::format("Loaded {} features ({} tracked) for image {} (mode: {})", cache.features.size(), tracked,
                         shown.index, in.mode.variant_name());
    });
  }
  cache.index.emplace(build_feature_tree(cache.features));
  features_ = std::move(cache);
}

void ImageDetail::zoom_about(float to, std::optional<Vec2> pointer) {
  const float z = std::clamp(to, MIN_ZOOM, MAX_ZOOM);
  if (!std::isfinite(z) || z == zoom_) return;
  offset_ = anchored_offset(offset_, zoom_, z, pointer);
  zoom_ = z;
}

ImageDetailResponse ImageDetail::show(const ShowInputs& in) {
  ImageDetailResponse out;
  // 1. Nothing selected.
  if (in.node == nullptr || !in.image) {
    drop_photo();
    waiting_look_.reset();
    centred_text(in.panel_min, in.panel_size, NO_IMAGE);
    return out;
  }
  const scene::ImageRef shown{in.node->id, *in.image};
  // 2. The photograph's texture, once per image.
  if (photo_ && !(photo_->image == shown)) drop_photo();
  if (!photo_ && textures && in.photo.kind == state::photograph_requests::Displayed::Kind::Ready &&
      in.photo.pyramid && in.photo.pyramid->size() > 0) {
    const auto& full = (*in.photo.pyramid)[0];
    // The device cannot take every photograph whole; the mapping stays in full-resolution pixels.
    const std::string name = "detail_" + std::to_string(*in.image);
    photo_ = Photo{shown, textures->upload_photograph(name, full.bytes(), full.width(), full.height()),
                   {float(full.width()), float(full.height())}};
  }
  // 3. The display features.
  load_features(in, shown);
  // A look handed in while the photograph is still on its way waits for it, so that it is not lost.
  if (waiting_look_ && !(waiting_look_->first == shown)) waiting_look_.reset();
  std::optional<DetailLook> look = in.look;
  if (!look && waiting_look_) look = waiting_look_->second;
  // 4. Still nothing to show.
  if (!photo_) {
    if (look) waiting_look_ = std::pair(shown, *look);
    if (in.photo.kind == state::photograph_requests::Displayed::Kind::Loading)
      centred_text(in.panel_min, in.panel_size, LOADING);
    else
      centred_failure(in.panel_min, in.panel_size, in.photo.reason);
    return out;
  }
  DetailView view{shown, photo_->full_size, in.panel_size, offset_, zoom_};
  Mapping m = Mapping::of(view, in.panel_min);
  if (last_display_size_known_ && last_display_size_[0] > 0.0f && last_display_size_[1] > 0.0f) {
    offset_[0] *= m.display_size[0] / last_display_size_[0];
    offset_[1] *= m.display_size[1] / last_display_size_[1];
  }
  offset_ = clamp_offset(offset_, in.panel_size, m.display_size);
  // 5. A look asked for by another panel or the agent.
  waiting_look_.reset();
  if (look) {
    view.offset = offset_;
    const DetailView looked = view::look_at(view, *look);
    offset_ = looked.offset;
    zoom_ = looked.zoom;
  }
  view.offset = offset_;
  view.zoom = zoom_;
  m = Mapping::of(view, in.panel_min);

  // 6. The interaction region and the photograph.
  const ImVec2 window = ImGui::GetWindowPos();
  ImGui::SetCursorPos(ImVec2(in.panel_min[0] - window.x, in.panel_min[1] - window.y));
  const ImVec2 region(std::max(in.panel_size[0], 1.0f), std::max(in.panel_size[1], 1.0f));
  ImGui::InvisibleButton("image_detail_interact", region,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  const bool hovered = ImGui::IsItemHovered();
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  const bool secondary = ImGui::IsItemClicked(ImGuiMouseButton_Right);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImVec2 clip_min(in.panel_min[0], in.panel_min[1]);
  const ImVec2 clip_max(in.panel_min[0] + in.panel_size[0], in.panel_min[1] + in.panel_size[1]);
  const ImGuiIO& io = ImGui::GetIO();
  const Vec2 centre{in.panel_min[0] + in.panel_size[0] * 0.5f, in.panel_min[1] + in.panel_size[1] * 0.5f};
  const bool pointer_in = dock::pointer_in_rect(
      ImGui::GetCurrentContext(),
      dock::Rect{{in.panel_min[0], in.panel_min[1]}, {in.panel_min[0] + in.panel_size[0], in.panel_min[1] + in.panel_size[1]}});
  const std::optional<Vec2> pointer =
      pointer_in ? std::optional<Vec2>(Vec2{io.MousePos.x - centre[0], io.MousePos.y - centre[1]}) : std::nullopt;

  // 7. Ctrl+Shift click: a track at the pixel.
  const bool ctrl_shift = io.KeyCtrl && io.KeyShift && !io.KeyAlt;
  const bool double_click = hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  bool created = false;
  if (ctrl_shift && clicked && !double_click) {
    const Vec2 p = m.to_pixel({io.MousePos.x, io.MousePos.y});
    out.create_track_at = p;
    created = true;
  }
  const auto hit_at = [&](Vec2 pixel) -> overlay::Hit {
    if (!features_ || !features_->index) return std::monostate{};
    return overlay::feature_at(features_->features, *features_->index, pixel, 8.0f / m.scale);
  };
  // 9. Double-click on a tracked feature: its track goes on the bench and the 3-D view turns to it.
  std::optional<std::uint32_t> aimed;
  if (double_click && !ctrl_shift) {
    const overlay::Hit under = hit_at(m.to_pixel({io.MousePos.x, io.MousePos.y}));
    if (const auto* t = std::get_if<overlay::Tracked>(&under)) {
      out.edit_on_bench = t->point;
      aimed = t->point;
    }
  }
  // 10. Any other double-click zooms about the pointer.
  if (double_click && !ctrl_shift && !aimed) {
    zoom_about(zoom_ * DOUBLE_CLICK_ZOOM, pointer);
  }
  // 11. Z: the whole photograph.
  if (hovered && !io.WantTextInput && ImGui::IsKeyPressed(viewer_3d::keys::Z, false)) {
    offset_ = {0.0f, 0.0f};
    zoom_ = 1.0f;
    last_display_size_known_ = false;
  }
  // The bench layer's drag: a press on one of its handles takes the drag from the pan.
  const auto& version = in.node->edited();
  bool grab_started = false;
  if (bench_grab_ && (bench_grab_->image != shown.index || !in.bench_track)) bench_grab_.reset();
  if (in.bench_track && !bench_grab_ && ImGui::IsItemActivated() && io.MouseDown[0] && !ctrl_shift) {
    const ImVec2 press = io.MouseClickedPos[0];
    if (const auto layer = bench_track::Layer::build(version, shown.index, *in.bench_track, m, in.bench_lock)) {
      if (const auto h = layer->hit(press)) {
        const bench_track::Pixel start = bench_track::pixel_of(m, press);
        bench_grab_ = bench_track::Grab{*h, shown.index, start, start, false, false};
        grab_started = true;
      }
    }
  }
  if (bench_grab_) {
    const int escape = ImGui::GetKeyIndex(ImGuiKey_Escape);
    if (escape >= 0 && ImGui::IsKeyPressed(escape, false)) bench_grab_->cancelled = true;
    bench_grab_->current = bench_track::pixel_of(m, io.MousePos);
    if (bench_grab_->current != bench_grab_->start) bench_grab_->moved = true;
  }
  bool bench_dragged = false, bench_still = false;
  if (bench_grab_ && !io.MouseDown[0]) {
    const bench_track::Grab done = *std::exchange(bench_grab_, std::nullopt);
    bench_dragged = done.moved;
    // A press and release on a handle without moving is a click on the layer.
    bench_still = !done.moved && !done.cancelled;
    if (done.moved && in.bench_track) out.bench_edit = bench_track::Layer::edit(version, *in.bench_track, done, in.bench_lock);
  }
  // 12. Drag to pan.
  if (!bench_grab_ && !bench_dragged && ImGui::IsItemActive() && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) &&
      (io.MouseDown[0] || io.MouseDown[1])) {
    offset_[0] += io.MouseDelta.x;
    offset_[1] += io.MouseDelta.y;
  }
  auto clamp_now = [&] {
    view.offset = offset_;
    view.zoom = zoom_;
    offset_ = clamp_offset(offset_, in.panel_size, Mapping::of(view).display_size);
  };
  clamp_now();
  // 13. Wheel, pinch and touchpad gestures, over the panel only.
  if (hovered) {
    if (in.scroll && !in.scroll->ignore && (in.scroll->delta.x != 0.0f || in.scroll->delta.y != 0.0f)) {
      const float dx = in.scroll->delta.x, dy = in.scroll->delta.y;
      if (in.scroll->line_units) {
        zoom_about((1.0f + 0.15f * dy) * zoom_, pointer);
      } else if (!in.scroll->modifiers.ctrl_or_command()) {
        offset_[0] -= dx;
        offset_[1] += dy;
      } else {
        zoom_about((1.0f + 0.01f * dy) * zoom_, pointer);
      }
      clamp_now();
    }
    for (const viewer_3d::GestureEvent& g : in.gestures) {
      if (g.kind == viewer_3d::GestureEvent::Magnify) {
        zoom_about(float(g.a) * zoom_, pointer);
      } else if (io.KeyCtrl || io.KeySuper) {
        zoom_about((1.0f + 0.005f * float(g.b)) * zoom_, pointer);
      } else {
        offset_[0] -= float(g.a);
        offset_[1] += float(g.b);
      }
      clamp_now();
    }
  }
  // 14. Publish.
  view.offset = offset_;
  view.zoom = zoom_;
  m = Mapping::of(view, in.panel_min);
  out.view = view;
  last_display_size_known_ = true;
  last_display_size_ = m.display_size;
  // 15. I shows or hides the camera layer.
  if (hovered && in.camera_layer_shown != nullptr && !io.WantTextInput && ImGui::IsKeyPressed(int('I'), false)) {
    *in.camera_layer_shown = !*in.camera_layer_shown;
  }

  painter->PushClipRect(clip_min, clip_max, true);
  painter->AddImage(photo_->texture.id, ImVec2(m.rect_min[0], m.rect_min[1]),
                    ImVec2(m.rect_min[0] + m.display_size[0], m.rect_min[1] + m.display_size[1]));
  const std::optional<Vec2> pointer_pixel =
      pointer_in ? std::optional<Vec2>(m.to_pixel({io.MousePos.x, io.MousePos.y})) : std::nullopt;
  const LayerFrame frame{painter, in.panel_min, in.panel_size, m, pointer_pixel};
  const bool layer_shown = in.camera_layer_shown == nullptr || *in.camera_layer_shown;
  // 16. The camera layer, with the pointer's readout. Its legend goes to a channel above the features
  // drawn after it, which would otherwise cover it with their dots.
  painter->ChannelsSplit(2);
  std::optional<std::string> readout;
  if (in.camera_layer && layer_shown) readout = in.camera_layer(frame);
  // 17 and 20. The features, the hovered point's mark included.
  const overlay::Canvas canvas{painter, in.panel_min, in.panel_size, m};
  const std::span<const DisplayFeature> shown_features =
      features_ ? std::span<const DisplayFeature>(features_->features) : std::span<const DisplayFeature>();
  overlay::draw_overlays(canvas, in.mode, shown_features, in.node->edited(), in.selected_point, in.hovered_point);
  painter->ChannelsMerge();

  // 18. A secondary click keeps its pixel for the menu, which then runs.
  if (secondary) {
    out.menu_open_at = m.to_pixel({io.MousePos.x, io.MousePos.y});
    menu_anchor_ = out.menu_open_at;
    ImGui::OpenPopup(DETAIL_MENU_ID);
  }
  context_menu(in, m, out);

  // 19 and 21. Click and hover on a feature, 8 points around the pointer, and the hover box.
  if (pointer_pixel) {
    const overlay::Hit hit = hit_at(*pointer_pixel);
    if (const auto* t = std::get_if<overlay::Tracked>(&hit)) {
      out.hovered_point = t->point;
      if (clicked && !created) out.select_point = t->point;
    }
    if (hovered) {
      overlay::draw_tooltip(canvas, overlay::feature_text(hit, shown_features, in.node->edited()), readout,
                            {io.MousePos.x, io.MousePos.y});
    }
  }
  // 24. The principal point, over the features.
  if (in.principal_point && layer_shown) in.principal_point(frame);
  // Last, the bench layer, its pointer shape and its click pick.
  if (in.bench_track) {
    std::optional<bench_track::Hit> active;
    if (bench_grab_) {
      active = bench_grab_->hit;
    } else if (hovered) {
      if (const auto layer = bench_track::Layer::build(version, shown.index, *in.bench_track, m, in.bench_lock))
        active = layer->hit(io.MousePos);
    }
    const bool click = bench_still || (clicked && !created && !bench_grab_ && !bench_dragged);
    const auto drawn = bench_track::draw(
        *painter, bench_track::DrawInputs{&version, shown.index, in.bench_track, m,
                                          bench_grab_ ? &*bench_grab_ : nullptr, active, in.bench_lock,
                                          click ? std::optional<ImVec2>(io.MousePos) : std::nullopt});
    out.bench_cursor = drawn.cursor;
    // A press on a handle, or a pick, is the layer's: the point under it is not selected.
    if (drawn.picked) out.bench_pick = drawn.picked;
    if (drawn.picked || grab_started) out.select_point.reset();
  }
  painter->PopClipRect();

  // 23. Requests the shell takes after the dock pass.
  if (out.edit_on_bench) point_gesture = state::PointGesture{1, shown.recon, *out.edit_on_bench};
  if (aimed) aim_request = std::pair(shown.recon, *aimed);
  if (out.start_cluster_at) cluster_request = ClusterRequest{shown.recon, shown.index, *out.start_cluster_at};
  out.photo_hovered = hovered;
  return out;
}

void ImageDetail::context_menu(const ShowInputs& in, const Mapping& m, ImageDetailResponse& out) const {
  if (!ImGui::BeginPopup(DETAIL_MENU_ID)) return;
  namespace w = vyo_explorer::widgets;
  const std::optional<Vec2> anchor = menu_anchor_;
  // The hit test uses this frame's zoom, so zooming with the menu open can change the answer.
  overlay::Hit hit = std::monostate{};
  if (anchor && features_ && features_->index) {
    hit = overlay::feature_at(features_->features, *features_->index, *anchor, 8.0f / m.scale);
  }
  const auto entry = [](std::string_view label, std::string_view shortcut, const std::optional<std::string>& refusal) {
    return w::menu_item(label, shortcut, false, w::Options{refusal ? std::string_view(*refusal) : std::string_view{},
                                                           !refusal.has_value()})
        .clicked;
  };
  if (entry("Create Track Here", "Ctrl+Shift+Click", in.pixel_refusal)) out.create_track_at = anchor;
  const std::optional<std::string> edit_refusal = overlay::edit_on_bench_entry(in.bench_refusal, hit);
  if (entry("Edit on Bench", {}, edit_refusal)) {
    if (const auto* t = std::get_if<overlay::Tracked>(&hit)) out.edit_on_bench = t->point;
  }
  if (entry("Find Nearby Tracks", {}, in.pixel_refusal)) out.find_nearby_at = anchor;
  if (entry("Start cluster on the bench here", {}, in.bench_refusal ? in.bench_refusal : in.editing_refusal)) {
    out.start_cluster_at = anchor;
  }
  if (entry("Add observation to bench track here", {},
            overlay::add_bench_observation_entry(in.bench_refusal, in.editing_refusal, in.track_edited))) {
    out.add_observation_at = anchor;
  }
  ImGui::EndPopup();
}

}  // namespace vyo_explorer::image_detail
