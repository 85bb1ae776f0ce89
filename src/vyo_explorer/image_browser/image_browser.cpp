/*
 * Draws one frame of a horizontal strip of thumbnails with a minibar under it, and turns mouse,
 * wheel and key input into requests for the caller. show() works in a fixed order: it resets stale
 * state, loads textures, lets input change a local copy of the selection, settles the scroll
 * offset, then draws. That local copy lets a selection made by key, scrubbing or playback appear
 * in the same frame. Textures, scroll and playback state persist between calls. The store from the
 * latest show() is kept so that forget_recon() can release textures outside a frame.
 */
#include "vyo_explorer/image_browser/image_browser.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "vyo_explorer/action_log/action_log.hpp"
#include "vyo_explorer/dock/pointer.hpp"
#include "vyo_explorer/image_detail/texture.hpp"

namespace vyo_explorer::image_browser {

namespace rc = orvane_core::reconstruction;
namespace th = display_thumbnails;

namespace {

constexpr track_view::TextureFilter THUMB_FILTER{track_view::Filter::Linear, track_view::Filter::Linear};
constexpr float PLAY_SIZE = 16.0f;

// The name holds only the index, so two reconstructions would use the same names; the old textures
// have to be released before new ones are loaded.
std::string thumb_name(std::uint32_t image) { return "thumb_" + std::to_string(image); }

bool contains(std::span<const std::uint32_t> list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool pointer_over(const ImVec2& min, const ImVec2& max) {
  return dock::pointer_in_rect(ImGui::GetCurrentContext(), dock::Rect{{min.x, min.y}, {max.x, max.y}});
}

// The selected image's name for the pause rows, or "no image".
std::string shown_name(const rc::ZuvoReconstruction& recon, std::optional<std::uint32_t> selected) {
  // pause() passes the caller's raw selection, which has not been range-checked, so an index past
  // the table also reads as no image.
  if (!selected || *selected >= recon.image_count()) return "no image";
  return recon.image_table.images[*selected].name;
}

// A repeated rate row folds into the one before it; the log's keys must outlive it, so each text is kept
// once here (the rates reachable by halving and doubling within 1 to 60 are few).
std::string_view rate_key(const std::string& text) {
  // Set nodes do not move when others are inserted, so a view handed out earlier stays valid. A
  // text seen before gives back the element already stored.
  static std::set<std::string, std::less<>> kept;
  return *kept.insert(text).first;
}

}  // namespace

// Positions are in content space, before scrolling. With 200 by 100 cameras and h 50, the cells
// are 100 wide and start at 0, 104 and 208.
std::vector<std::pair<float, float>> cell_spans(const rc::ZuvoReconstruction& recon, float h) {
  std::vector<std::pair<float, float>> out;
  out.reserve(recon.image_count());
  const auto& cameras = recon.image_table.cameras;
  float x = 0;
  for (const rc::ZuvoImage& image : recon.image_table.images) {
    float aspect = 1.0f;
    // An image whose camera index is past the table keeps the square default, as does one whose
    // camera has no height.
    if (image.camera_index < cameras.size() && cameras[image.camera_index].height > 0) {
      aspect = float(cameras[image.camera_index].width) / float(cameras[image.camera_index].height);
    }
    // A camera of no width would make a cell no one can see or click; it gets a square too.
    if (!(aspect > 0.0f) || !std::isfinite(aspect)) aspect = 1.0f;
    const float w = aspect * h;
    out.emplace_back(x, w);
    x += w + CELL_GAP;
  }
  return out;
}

std::string rate_text(float fps) {
  // Whole rates print without a decimal. Others are rounded to one place, so 1.25 loses a digit
  // here while the log row, formatted separately, keeps it.
  if (fps == std::trunc(fps)) return fmt::format("{} fps", static_cast<long long>(fps));
  return fmt::format("{:.1f} fps", fps);
}

bool ImageBrowser::load_thumbnail(TextureStore& store, const rc::ZuvoReconstruction& r,
                                  const th::DisplayThumbnails* thumbnails, std::uint32_t image) {
  const auto row = th::row_for(thumbnails, r, image);
  // The map is left untouched when there is no row, so contains() stays false for this image and
  // its cell is drawn as an empty box.
  if (!row) return false;
  image_detail::ColorImage picture = image_detail::texture::rgb_to_color_image(*row, th::EDGE, th::EDGE);
  textures[image] =
      store.load(thumb_name(image), RgbaImage{picture.width, picture.height, std::move(picture.rgba)}, THUMB_FILTER);
  return true;
}

void ImageBrowser::build_barcode(TextureStore& store, const rc::ZuvoReconstruction& r,
                                 const th::DisplayThumbnails* thumbnails) {
  const std::size_t n = r.image_count();
  std::vector<th::RowView> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = th::row_for(thumbnails, r, i);
    // All rows are gathered before any pixel is written; one missing row leaves the barcode unset
    // and uploads nothing.
    if (!row) return;
    rows.push_back(*row);
  }
  // One column per image and eight bands down. Every byte starts at 255, and the loops below write
  // only the three colour channels, so alpha stays opaque.
  RgbaImage image{static_cast<std::uint32_t>(n), 8, std::vector<std::uint8_t>(n * 8 * 4, 255)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      // Splits the thumbnail's height into eight bands: with an edge of 128, band 3 covers rows 48
      // to 63. The max() keeps at least one row in a band, so the mean never divides by zero.
      const std::size_t y0 = th::EDGE * b / 8;
      const std::size_t y1 = std::max(y0 + 1, th::EDGE * (b + 1) / 8);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = 0; x < th::EDGE; ++x)
          for (std::size_t c = 0; c < 3; ++c) sum[c] += rows[i][(y * th::EDGE + x) * 3 + c];
      const std::uint64_t count = (y1 - y0) * th::EDGE;
      // Pixels are row-major, with band b as the row and image i as the column. The division drops
      // the fraction, so a mean of 7.5 is stored as 7.
      for (std::size_t c = 0; c < 3; ++c) image.pixels[(b * n + i) * 4 + c] = std::uint8_t(sum[c] / count);
    }
  }
  barcode = store.load("minibar_barcode", image, THUMB_FILTER);
  barcode_images = n;
}

void ImageBrowser::drop_textures(TextureStore* store) {
  // The store is null until show() has run once. The handles are forgotten in either case, but
  // names are released first because they are read from those handles.
  if (store != nullptr) {
    for (const auto& [image, handle] : textures) store->release(handle.name);
    if (barcode) store->release(barcode->name);
  }
  textures.clear();
  barcode.reset();
}

void ImageBrowser::forget_recon(scene::ReconId id) {
  // Forgetting some other reconstruction must not empty the strip on display.
  if (recon != id) return;
  drop_textures(store_);
  // With no id held, the next show() takes its reset path whichever id it is given. The rate,
  // direction and looping choices are kept.
  recon.reset();
  last_selected.reset();
  menu_image.reset();
  image_count = next_to_load = barcode_images = 0;
  scroll = 0;
  last_step = 0;
  playing = false;
}

ImageBrowserResponse ImageBrowser::show(const ShowInputs& in) {
  ImageBrowserResponse out;
  // recon, textures and log are dereferenced without a check, so the caller must set all three.
  const rc::ZuvoReconstruction& r = *in.recon;
  TextureStore& store = *in.textures;
  store_ = in.textures;
  action_log::ActionLog& log = *in.log;
  const std::size_t n = r.image_count();
  const ImGuiIO& io = ImGui::GetIO();
  const double now = ImGui::GetTime();

  // 1. Reset on a change of reconstruction or image count.
  if (recon != in.id || image_count != n) {
    // Must come before the loads below, which reuse the same texture names.
    drop_textures(&store);
    next_to_load = barcode_images = 0;
    scroll = 0;
    last_step = 0;
    playing = false;
    menu_image.reset();
    recon = in.id;
    image_count = n;
  }

  // 2. Background preload, at most 8 new textures a frame.
  {
    std::size_t loaded = 0;
    // next_to_load passes each image once, so an image without a thumbnail is not tried again
    // here. Only successful loads use up the budget, and images already loaded for a visible cell
    // cost nothing.
    while (next_to_load < n && loaded < UPLOADS_PER_FRAME) {
      const auto i = static_cast<std::uint32_t>(next_to_load++);
      if (textures.contains(i)) continue;
      if (load_thumbnail(store, r, in.thumbnails, i)) ++loaded;
    }
    // Asks for another frame so that loading goes on without any input.
    if (next_to_load < n) out.repaint = true;
  }

  // 3. Row height; a new height keeps the strip's centre on the same content.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // The floor keeps the height positive, which the aspect widths and the division by row_height
  // below rely on.
  const float h = std::max(avail.y - LABEL_HEIGHT - MINIBAR_HEIGHT, 16.0f);
  // Skipped on the first frame, when row_height is still 0. Example: going from height 100 to 200
  // with scroll 300 and width 400, the centre moves from 500 to 1000, so scroll becomes 800. Gaps
  // keep their width, so the match is close rather than exact.
  if (row_height > 0 && row_height != h) {
    scroll = std::max(0.0f, h / row_height * (scroll + avail.x / 2) - avail.x / 2);
  }
  row_height = h;

  // 4. Cells.
  const std::vector<std::pair<float, float>> cells = cell_spans(r, h);
  // The last cell's end is used, so the gap after it does not count as content.
  const float content = cells.empty() ? 0.0f : cells.back().first + cells.back().second;

  // 5. The area, the minibar and the play button.
  const ImVec2 rmin = ImGui::GetCursorScreenPos();
  // ImGui asserts on an invisible button of zero size, so both sides are at least 1.
  const ImVec2 size(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f));
  // One item covers cells, labels and minibar, and the parts are told apart by rectangle tests. A
  // drag begun anywhere in it keeps it active after the pointer leaves.
  ImGui::InvisibleButton("image_browser_strip", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  const bool area_hovered = ImGui::IsItemHovered();
  const bool area_active = ImGui::IsItemActive();
  const ImVec2 rmax(rmin.x + size.x, rmin.y + size.y);
  const float width = size.x;
  const float row_bottom = rmin.y + h;
  const ImVec2 bar_min(rmin.x, rmax.y - MINIBAR_HEIGHT), bar_max = rmax;
  const ImVec2 play_min(bar_min.x + 2, bar_min.y + 2), play_max(play_min.x + PLAY_SIZE, play_min.y + PLAY_SIZE);
  const ImVec2 pointer = io.MousePos;
  // Without a mouse, ImGui reports a huge negative position, which scrubbing would clamp to the
  // first image.
  const bool pointer_known = ImGui::IsMousePosValid(&pointer);
  const bool in_bar = pointer_over(bar_min, bar_max);
  const bool in_play = pointer_over(play_min, play_max);
  const bool dragging = area_active && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
  // A click is a press and release without a drag, as people expect of a strip they also drag.
  const bool primary_click = area_hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
                             io.MouseDragMaxDistanceSqr[0] < io.MouseDragThreshold * io.MouseDragThreshold;
  const bool double_click = area_hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);

  std::optional<std::uint32_t> selected = in.selected;
  // From here on a set selection is below n, which the arithmetic in the key and animation steps
  // depends on.
  if (selected && *selected >= n) selected.reset();
  // Logs only when playback was running. The row names the selection the frame began with, even if
  // set_select() has already changed the local one.
  const auto pause = [&] {
    if (!playing) return;
    playing = false;
    log.record(action_log::Kind::Animation, "Animation paused at " + shown_name(r, in.selected));
  };
  // follow is set for arrow keys and animation steps, not for scrubbing or the start of playback.
  // A later call in the same frame replaces the earlier choice.
  const auto set_select = [&](std::uint32_t i, bool follow) {
    out.select = i;
    if (follow) out.follow = i;
    selected = i;
  };

  // 6. Minibar scrubbing.
  if (area_active && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && in_bar && !in_play) minibar_drag = true;
  // The mark is set on the press, so a scrub continues when the pointer leaves the bar, and it is
  // cleared once the button is up.
  if (!dragging && !(area_active && minibar_drag)) minibar_drag = false;
  const bool scrubbed = (dragging && minibar_drag) || (primary_click && in_bar && !in_play);
  if (scrubbed && n > 0 && pointer_known) {
    const float f = std::clamp((pointer.x - rmin.x) / width, 0.0f, 1.0f);
    // At the right edge f is 1 and n * f equals n, so the result is held to n - 1. With 10 images,
    // f 0.35 gives image 3 and f 1 gives image 9.
    set_select(static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, std::size_t(float(n) * f))), false);
    pause();
  }

  // 7. Keys, unless a text field has the keyboard.
  if (n >= 2 && !io.WantTextInput) {
    // Key repeat is off, otherwise holding Space would flip playback on and off. The arrows below
    // do repeat.
    if (ImGui::IsKeyPressed(keys::Space, false)) {
      if (playing) {
        pause();
      } else {
        playing = true;
        // Starts the interval now, so the first step comes one full interval after the key press.
        last_step = now;
        if (!selected) set_select(reverse ? static_cast<std::uint32_t>(n - 1) : 0u, false);
        log.record(action_log::Kind::Animation, fmt::format("Animation playing at {} fps", fps));
      }
    }
    if (ImGui::IsKeyPressed(keys::Left)) {
      pause();
      const auto to = !selected || *selected == 0 ? static_cast<std::uint32_t>(n - 1) : *selected - 1;
      set_select(to, true);
    }
    if (ImGui::IsKeyPressed(keys::Right)) {
      pause();
      // Index 1 exists because keys are handled only with two or more images.
      const auto to = !selected ? 1u : (*selected + 1 >= n ? 0u : *selected + 1);
      set_select(to, true);
    }
    const bool slower = ImGui::IsKeyPressed(keys::OpenBracket, false);
    const bool faster = ImGui::IsKeyPressed(keys::CloseBracket, false);
    // From 10 the rate falls through 5, 2.5 and 1.25 to 1, and rises through 20 and 40 to 60.
    if (slower) fps = std::max(fps / 2.0f, 1.0f);
    if (faster) fps = std::min(fps * 2.0f, 60.0f);
    if (slower || faster) {
      std::string row = fmt::format("Animation rate {} fps", fps);
      // The key points into the kept set and not into row, so it survives the move of row in the
      // next call.
      const std::string_view key = rate_key(row);
      log.record_at(log.clock().wall(), action_log::Kind::Animation, key, false, std::move(row));
    }
  }

  // 8. The animation's step.
  if (playing && n >= 2) {
    // At most one step a frame. last_step is set to now rather than moved on by one interval, so
    // slow frames slow the animation down instead of skipping images.
    if (now - last_step >= 1.0 / fps) {
      last_step = now;
      const auto last = static_cast<std::uint32_t>(n - 1);
      // Still empty after the choice below means that the end was reached and looping is off.
      std::optional<std::uint32_t> to;
      if (!reverse) {
        if (!selected) to = 1u;
        else if (*selected < last) to = *selected + 1;
        else if (looping) to = 0u;
      } else {
        // Reverse treats no selection as image 0, so with looping it goes on to the last image and
        // without looping it stops.
        const std::uint32_t from = selected.value_or(0u);
        if (from > 0) to = from - 1;
        else if (looping) to = last;
      }
      if (to) {
        set_select(*to, true);
      } else {
        playing = false;
        const action_log::Actor before = log.actor;
        // The stop comes from the animation and not from a user action, so the row is recorded as
        // the viewer's and the former actor is put back for later rows.
        log.actor = action_log::Actor::Viewer;
        log.record(action_log::Kind::Animation, "Animation reached the end at " + shown_name(r, selected));
        log.actor = before;
      }
    }
    // Needed also on frames without a step, since the elapsed time is only checked when a frame
    // runs.
    out.repaint = true;
  }

  // 9. Scroll input.
  if (!minibar_drag) {
    if (pointer_over(rmin, ImVec2(rmax.x, bar_min.y))) {
      for (const ScrollStep& step : in.scroll_steps)
        if (step.kind == 0) scroll += static_cast<float>(step.amount);
      // Both axes are summed, so a plain vertical wheel moves the strip too.
      const float delta = in.wheel.dx + in.wheel.dy;
      if (delta != 0.0f) {
        // A delta of 2 lines moves the offset by 100, 2 pages by 400 and 2 points by 2. Points are
        // left out when the extra steps already carry them.
        if (in.wheel.unit == 1) scroll -= delta * 50.0f;
        else if (in.wheel.unit == 2) scroll -= delta * 200.0f;
        else if (!in.wheel.skip) scroll -= delta;
      }
    }
    // Outside the hover test, so a drag goes on after the pointer has left the row.
    if (dragging) scroll -= io.MouseDelta.x;
  }

  // 10. Follow a selection made elsewhere.
  if (selected && selected != last_selected && *selected < cells.size()) {
    const auto [x, w] = cells[*selected];
    // Runs only when the selection changed, so the user's own scrolling is not pulled back. A
    // fully visible cell leaves the offset alone; otherwise it is centred: x 1040, w 100 and width
    // 600 give 790.
    if (x < scroll || x + w > scroll + width) scroll = std::max(0.0f, x + w / 2 - width / 2);
  }
  // Stored even when empty, so choosing the same image again after clearing counts as a change.
  last_selected = selected;

  // 11. Clamp.
  scroll = std::clamp(scroll, 0.0f, std::max(content - width, 0.0f));

  // 12-13. Cells.
  out.strip_hovered = area_hovered;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PushClipRect(rmin, rmax, true);
  ImFont* font = ImGui::GetFont();
  for (std::uint32_t i = 0; i < cells.size(); ++i) {
    const float sx = rmin.x + cells[i].first - scroll, w = cells[i].second;
    // Cells out of view are neither drawn nor loaded.
    if (sx + w < rmin.x || sx > rmax.x) continue;
    const ImVec2 cmin(sx, rmin.y), cmax(sx + w, row_bottom);
    // A visible cell does not wait for its turn in the preload, and this load is outside the
    // per-frame budget.
    if (!textures.contains(i)) (void)load_thumbnail(store, r, in.thumbnails, i);
    if (const auto t = textures.find(i); t != textures.end()) draw->AddImage(t->second.id, cmin, cmax);
    else {
      draw->AddRectFilled(cmin, cmax, IM_COL32(40, 40, 40, 255));
      // An empty box says why it is empty, where it is wide enough to.
      const ImVec2 size = font->CalcTextSizeA(11.0f, FLT_MAX, 0.0f, NO_PHOTOGRAPH.data(),
                                              NO_PHOTOGRAPH.data() + NO_PHOTOGRAPH.size());
      if (size.x + 4.0f <= w && size.y + 4.0f <= cmax.y - cmin.y)
        draw->AddText(font, 11.0f, ImVec2(sx + (w - size.x) / 2, cmin.y + (cmax.y - cmin.y - size.y) / 2),
                      IM_COL32(150, 150, 150, 255), NO_PHOTOGRAPH.data(), NO_PHOTOGRAPH.data() + NO_PHOTOGRAPH.size());
    }

    const bool on_selected_point = contains(in.selected_point_images, i);
    const bool is_selected = selected == i;
    // Each mark below has its own outset, so several can be seen around one cell. Later marks lie
    // on top, with the selection last.
    const auto frame = [&](float outset, float thickness, ImU32 colour, float rounding = 0.0f) {
      draw->AddRect(ImVec2(cmin.x - outset, cmin.y - outset), ImVec2(cmax.x + outset, cmax.y + outset), colour,
                    rounding, 0, thickness);
    };
    if (contains(in.hovered_point_images, i) && !on_selected_point) frame(5, 3.0f, IM_COL32(255, 166, 0, 120), 2.0f);
    if (in.hovered_image == i && !is_selected) frame(1, 2.0f, IM_COL32(255, 255, 255, 255));
    if (in.looked_through == i) frame(6, 2.0f, IM_COL32(255, 255, 255, 255));
    if (on_selected_point) frame(4, 2.0f, IM_COL32(255, 165, 0, 255));
    if (contains(in.camera_siblings, i) && !on_selected_point && !is_selected) frame(3, 1.5f, IM_COL32(170, 130, 255, 255));
    if (is_selected) frame(2, 2.0f, IM_COL32(0, 255, 255, 255));

    const std::string label = std::to_string(i);
    const float label_w = font->CalcTextSizeA(11.0f, FLT_MAX, 0.0f, label.c_str()).x;
    draw->AddText(font, 11.0f, ImVec2(sx + (w - label_w) / 2, row_bottom + 2), IM_COL32(180, 180, 180, 255),
                  label.c_str());

    // Only the picture counts as the cell; the label under it and the gap beside it do not.
    if (pointer_over(ImVec2(sx, rmin.y), ImVec2(sx + w, row_bottom))) {
      out.hovered = i;
      // ImGui reports a double-click on the second press, but a plain click is taken on release,
      // so the first click of the pair has already selected the image.
      if (double_click && !in_bar) {
        playing = false;
        out.look_through = i;
        out.select = i;
      } else if (primary_click && !in_bar) {
        playing = false;
        // Only the response changes here; the cell gets its selection frame once the caller passes
        // the choice back in.
        out.select = i;
      }
    }
  }

  // 14. The per-image menu.
  if (area_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    // Relies on the cell loop having set out.hovered. The image is remembered because the pop-up
    // stays open over later frames while the pointer moves off the cell.
    menu_image = in_bar ? std::nullopt : out.hovered;
    if (menu_image && in.menu) ImGui::OpenPopup("image_browser_menu");
  } else if (primary_click && ImGui::IsPopupOpen("image_browser_menu")) {
    ImGui::CloseCurrentPopup();
  }
  if (in.menu && ImGui::BeginPopup("image_browser_menu")) {
    if (menu_image) {
      if (const auto entry = in.menu(*menu_image)) {
        out.menu_action = std::pair{*menu_image, *entry};
        ImGui::CloseCurrentPopup();
      }
    }
    ImGui::EndPopup();
  }

  // 15. The barcode, once every image has its texture.
  if (!barcode && n > 0 && textures.size() == n) build_barcode(store, r, in.thumbnails);

  // 16. The minibar.
  draw->AddRectFilled(bar_min, bar_max, IM_COL32(20, 20, 20, 255));
  // Stretched over the whole bar, each column gets an equal share: with 10 images, column 3 covers
  // 30 to 40 percent, the same range that scrubbing maps to image 3.
  if (barcode) draw->AddImage(barcode->id, bar_min, bar_max);
  const ImVec2 c((play_min.x + play_max.x) / 2, (play_min.y + play_max.y) / 2);
  if (playing) {
    draw->AddRectFilled(ImVec2(c.x - 4, c.y - 6), ImVec2(c.x - 2, c.y + 6), IM_COL32_WHITE);
    draw->AddRectFilled(ImVec2(c.x + 2, c.y - 6), ImVec2(c.x + 4, c.y + 6), IM_COL32_WHITE);
  } else {
    draw->AddTriangleFilled(ImVec2(c.x - 3.6f, c.y - 6), ImVec2(c.x + 4.8f, c.y), ImVec2(c.x - 3.6f, c.y + 6),
                            IM_COL32_WHITE);
  }
  if (primary_click && in_play) {
    playing = !playing;
    if (playing) {
      last_step = now;
      if (n >= 2 && !selected) set_select(0u, false);
    }
  }
  const std::string rate = rate_text(fps);
  draw->AddText(font, 10.0f, ImVec2(play_max.x + 4, c.y - 5.0f), IM_COL32(180, 180, 180, 255), rate.c_str());
  if (content > 0) {
    // Shows the visible part of the content: scroll 500 and width 500 in content 2000 mark 25 to
    // 50 percent. The min() stops the box at the bar's end when the content is narrower than the
    // strip.
    const float x0 = rmin.x + scroll / content * width;
    const float x1 = rmin.x + std::min((scroll + width) / content, 1.0f) * width;
    draw->AddRect(ImVec2(x0 - 1, bar_min.y), ImVec2(x1 + 1, bar_max.y), IM_COL32_WHITE, 0, 0, 1.0f);
  }
  if (n > 0) {
    const auto bar = [&](std::uint32_t i, ImU32 colour) {
      // The half centres the mark in the image's share, so image 3 of 10 sits at 35 percent.
      const float x = rmin.x + (float(i) + 0.5f) / float(n) * width;
      draw->AddRectFilled(ImVec2(x - 1, bar_min.y), ImVec2(x + 1, bar_max.y), colour);
    };
    if (selected) bar(*selected, IM_COL32(0, 255, 255, 255));
    // These indexes come straight from the caller, unlike selected, so each is checked against n.
    for (const std::uint32_t i : in.selected_point_images)
      if (i < n) bar(i, IM_COL32(255, 165, 0, 255));
  }
  draw->PopClipRect();
  return out;
}

}  // namespace vyo_explorer::image_browser
