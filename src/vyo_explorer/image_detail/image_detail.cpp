#include "vyo_explorer/image_detail/image_detail.hpp"

#include <algorithm>
#include <variant>
#include <cmath>

namespace vyo_explorer::image_detail {

namespace {

void centred_text(Vec2 panel_min, Vec2 panel_size, std::string_view text) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 window = ImGui::GetWindowPos();
  ImGui::SetCursorPos(ImVec2(panel_min[0] - window.x + (panel_size[0] - size.x) * 0.5f,
                             panel_min[1] - window.y + (panel_size[1] - size.y) * 0.5f));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

bool point_inside(ImVec2 p, Vec2 min, Vec2 size) {
  return p.x >= min[0] && p.y >= min[1] && p.x < min[0] + size[0] && p.y < min[1] + size[1];
}

}  // namespace

ImageDetail::~ImageDetail() { drop_photo(); }

void ImageDetail::drop_photo() {
  if (photo_ && textures) textures->release(photo_->texture);
  photo_.reset();
}

void ImageDetail::forget_recon(scene::ReconId id) {
  if (photo_ && photo_->image.recon == id) drop_photo();
  if (features_ && features_->image.recon == id) features_.reset();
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

ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }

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
  if (in.sift != nullptr && shown.index < maps.size() && !maps[shown.index].empty()) {
    const auto& map = maps[shown.index];
    cache.features = filtered_sift_features(*in.sift, cache.settings, [&](std::uint32_t f) -> std::optional<std::uint32_t> {
      const auto base = map.find(f);
      return base ? edited.live_index_of_base(*base) : std::nullopt;
    });
    populate_feature_diagnostics(cache.features, edited, in.mode);
  }
  cache.index.emplace(build_feature_tree(cache.features));
  features_ = std::move(cache);
}

void ImageDetail::draw_features(ImDrawList& painter, const ShowInputs& in, const Mapping& m) const {
  if (!features_) return;
  const ImU32 yellow = rgb(255, 255, 0), green = rgb(0, 200, 0), red = rgb(220, 0, 0), grey = rgb(128, 128, 128);
  const auto ellipse = [&](const DisplayFeature& f, ImU32 colour, float width) {
    const auto& [a, b, c, d] = f.shape;
    const float p = a * a + c * c, q = b * b + d * d, r = a * b + c * d, h = (p + q) / 2;
    const float e = std::sqrt(std::max((p + q) * (p + q) / 4 + r * r - p * q, 0.0f));
    if (std::sqrt(std::max(h + e, 0.0f)) < 0.1f || std::sqrt(std::max(h - e, 0.0f)) < 0.1f || width <= 0) return;
    ImVec2 points[33];
    const Vec2 centre = m.to_screen(f.position);
    for (int k = 0; k <= 32; ++k) {
      const float t = 2.0f * 3.14159265f * float(k) / 32.0f;
      points[k] = ImVec2(centre[0] + m.scale * (a * std::cos(t) + b * std::sin(t)),
                         centre[1] + m.scale * (c * std::cos(t) + d * std::sin(t)));
    }
    painter.AddPolyline(points, 33, colour, ImDrawFlags_Closed, width);
  };
  const float x0 = in.panel_min[0] - 20, y0 = in.panel_min[1] - 20;
  const float x1 = in.panel_min[0] + in.panel_size[0] + 20, y1 = in.panel_min[1] + in.panel_size[1] + 20;
  for (const DisplayFeature& f : features_->features) {
    const bool selected = in.selected_point && f.point == *in.selected_point;
    if (in.mode == state::OverlayMode::None && !selected) continue;
    const Vec2 s = m.to_screen(f.position);
    if (s[0] < x0 || s[0] > x1 || s[1] < y0 || s[1] > y1) continue;
    if (selected) {
      ellipse(f, yellow, 2.0f);
      painter.AddCircleFilled(ImVec2(s[0], s[1]), 4.0f, yellow);
    } else if (f.tracked()) {
      ellipse(f, green, 1.0f);
      painter.AddCircleFilled(ImVec2(s[0], s[1]), 2.0f, red);
    } else {
      ellipse(f, grey, 0.5f);
    }
  }
  // The hovered point's first feature, unless it is the selected one.
  if (in.hovered_point && in.hovered_point != in.selected_point) {
    for (const DisplayFeature& f : features_->features) {
      if (f.point != *in.hovered_point) continue;
      const Vec2 s = m.to_screen(f.position);
      ellipse(f, rgb(0, 255, 255), 2.0f);
      painter.AddCircleFilled(ImVec2(s[0], s[1]), 4.0f, rgb(0, 255, 255));
      break;
    }
  }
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
    centred_text(in.panel_min, in.panel_size, NO_IMAGE);
    return out;
  }
  const scene::ImageRef shown{in.node->id, *in.image};
  // 2. The photograph's texture, once per image.
  if (photo_ && !(photo_->image == shown)) drop_photo();
  if (!photo_ && textures && in.photo.kind == state::photograph_requests::Displayed::Kind::Ready &&
      in.photo.pyramid && in.photo.pyramid->size() > 0) {
    const auto& full = (*in.photo.pyramid)[0];
    ColorImage rgba = texture::rgb_to_color_image(full.bytes(), full.width(), full.height());
    // The device cannot take every photograph whole; the mapping stays in full-resolution pixels.
    rgba = texture::fit_within(std::move(rgba), textures->max_side());
    const std::string name = "detail_" + std::to_string(*in.image);
    photo_ = Photo{shown, textures->upload(name, rgba), {float(full.width()), float(full.height())}};
  }
  // 3. The display features.
  load_features(in, shown);
  // 4. Still nothing to show.
  if (!photo_) {
    centred_text(in.panel_min, in.panel_size,
                 in.photo.kind == state::photograph_requests::Displayed::Kind::Loading ? LOADING : FAILED);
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
  if (in.look) {
    view.offset = offset_;
    const DetailView looked = view::look_at(view, *in.look);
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
  const bool pointer_in = point_inside(io.MousePos, in.panel_min, in.panel_size);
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
  // 10. Double-click zoom about the pointer.
  if (double_click && !ctrl_shift) {
    zoom_about(zoom_ * DOUBLE_CLICK_ZOOM, pointer);
  }
  // 11. Z: the whole photograph.
  if (hovered && !io.WantTextInput && ImGui::IsKeyPressed(viewer_3d::keys::Z, false)) {
    offset_ = {0.0f, 0.0f};
    zoom_ = 1.0f;
    last_display_size_known_ = false;
  }
  // 12. Drag to pan.
  if (ImGui::IsItemActive() && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) &&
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

  painter->PushClipRect(clip_min, clip_max, true);
  painter->AddImage(photo_->texture.id, ImVec2(m.rect_min[0], m.rect_min[1]),
                    ImVec2(m.rect_min[0] + m.display_size[0], m.rect_min[1] + m.display_size[1]));
  LayerFrame frame{painter, in.panel_min, in.panel_size, m,
                   pointer_in ? std::optional<Vec2>(m.to_pixel({io.MousePos.x, io.MousePos.y})) : std::nullopt};
  if (in.camera_layer) (void)in.camera_layer(frame);
  // Only the features mode has its drawing yet; the heat maps show the features' places meanwhile.
  draw_features(*painter, in, m);
  painter->PopClipRect();

  // 19 and 21. Click and hover on a feature, 8 points around the pointer.
  if (features_ && features_->index && pointer_in) {
    const overlay::Hit hit = overlay::feature_at(features_->features, *features_->index,
                                                 m.to_pixel({io.MousePos.x, io.MousePos.y}), 8.0f / m.scale);
    if (const auto* t = std::get_if<overlay::Tracked>(&hit)) {
      out.hovered_point = t->point;
      if (clicked && !created) out.select_point = t->point;
    }
  }

  // 18. A secondary click keeps its pixel for the menu.
  if (secondary) {
    out.menu_open_at = m.to_pixel({io.MousePos.x, io.MousePos.y});
    menu_anchor_ = out.menu_open_at;
  }
  (void)created;
  out.photo_hovered = hovered;
  return out;
}

}  // namespace vyo_explorer::image_detail
