/*
 * Words the agent's reads for the Action Log and works out the size and caption of a screenshot.
 * query_text picks the text by command type, and its screenshot branch uses the same target choice
 * and scaling as the functions offered to callers, so log and picture agree on them. Sizes start
 * in unscaled, which measures the whole target, and pass through scaled_size when a maximum
 * applies. Everything is read from the Agent as it is at the time of the call, and nothing in it
 * is changed.
 */
#include "vyo_explorer/mcp/logged.hpp"

#include <fmt/format.h>

#include <cmath>

#include "vyo_explorer/mcp/panel_rect.hpp"

namespace vyo_explorer::mcp {

namespace {

// The pointer leads into the agent's own optional, so it holds only until that observation is
// replaced or cleared.
const vyo_explorer::window::WindowObservation* observed(const Agent& agent) {
  return agent.window.observed ? &*agent.window.observed : nullptr;
}

float window_scale(const Agent& agent) {
  const auto* w = observed(agent);
  return w ? static_cast<float>(w->scale_factor) : 1.0f;
}

// Gives 0 by 0 when the size cannot be known: no window observed yet, or no usable rectangle for
// the panel. Callers get that size as it is, not an error.
PixelSize unscaled(const Agent& agent, const ScreenshotTarget& target) {
  if (std::holds_alternative<screenshot_target::Window>(target)) {
    const auto* w = observed(agent);
    return w ? w->inner_size : PixelSize{0, 0};
  }
  if (std::holds_alternative<screenshot_target::RenderTarget>(target)) return agent.viewport.render_size;
  const auto rect = panel_rect::panel_body_pixels(agent.app.dock, std::get<screenshot_target::Panel>(target).tab,
                                                  window_scale(agent));
  return rect ? PixelSize{(*rect)[2], (*rect)[3]} : PixelSize{0, 0};
}

// The node the label (or the selection, without one) names, when it is loaded.
const scene::SceneNode* node_named(const Agent& agent, const std::optional<std::string>& label) {
  if (!label) return agent.app.selected_recon ? agent.app.node(*agent.app.selected_recon) : nullptr;
  for (const scene::SceneNode& n : agent.app.nodes) {
    if (n.label == *label) return &n;
  }
  return nullptr;
}

// The selection's label when no label is given, and the stand-in when nothing fits.
std::string label_or_selection(const Agent& agent, const std::optional<std::string>& label) {
  // A given label is repeated as it stands, even when no loaded node bears it, so the log shows
  // what was asked for.
  if (label) return *label;
  const scene::SceneNode* n = node_named(agent, std::nullopt);
  return n ? n->label : std::string("(none selected)");
}

std::string image_text(const CameraImageSel& sel) {
  if (const auto* i = std::get_if<camera_image_sel::Index>(&sel)) return fmt::format("#{}", i->index);
  return std::get<camera_image_sel::Name>(sel).name;
}

std::string point_text(const PointQuery& q) {
  if (const auto* i = std::get_if<point_query::Index>(&q)) return fmt::format("#{}", i->index);
  const auto& p = std::get<point_query::Qualified>(q);
  return fmt::format("pt3d_{}_{}", p.hash, p.index);
}

// The text starts with a space and is empty without a crop, so callers can append it directly:
// [10, 20, 300, 200] gives " crop 10,20 300×200".
std::string crop_text(const std::optional<Rect>& crop) {
  if (!crop) return {};
  return fmt::format(" crop {},{} {}\u00d7{}", (*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]);
}

std::uint32_t scale_side(std::uint32_t side, double s) {
  const double r = std::round(double(side) * s);
  // Written as a negation so that NaN also ends up at 1. Both bounds are tested before the cast,
  // which is undefined for a value outside the 32-bit range.
  if (!(r >= 1.0)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

PixelSize logged::scaled_size(PixelSize size, std::optional<std::uint32_t> max_dimension) {
  const std::uint32_t longer = std::max(size[0], size[1]);
  // An empty size always returns here, because 0 is within any maximum, so the division below
  // never has a zero divisor.
  if (!max_dimension || longer <= *max_dimension) return size;
  // One factor for both sides keeps the proportions: 3000 by 2000 with a maximum of 1000 becomes
  // 1000 by 667. A very thin 4000 by 10 with a maximum of 100 becomes 100 by 1, since a side never
  // drops to 0.
  const double s = double(*max_dimension) / double(longer);
  return {scale_side(size[0], s), scale_side(size[1], s)};
}

PixelSize logged::screenshot_size(const Agent& agent, const ScreenshotTarget& target,
                                  std::optional<std::uint32_t> max_dimension) {
  return scaled_size(unscaled(agent, target), max_dimension);
}

ScreenshotTarget screenshot_target_of(const commands::Screenshot& call) {
  if (!call.panel) return screenshot_target::Window{};
  // The HUD flag matters only for the 3D viewer; any other panel is taken as a panel whatever the
  // flag says.
  if (*call.panel == dock::Tab::Viewer3D && !call.hud) return screenshot_target::RenderTarget{};
  return screenshot_target::Panel{*call.panel};
}

std::optional<std::string> logged::query_text(const Agent& agent, const Command& command) {
  using namespace commands;
  // The return type is spelled out because visit needs the same one from every branch, text or
  // nothing. A command type added to the variant without a branch here compiles and falls to the
  // last else, so it gets no query text.
  return std::visit(
      [&](const auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ListCameraImages>) {
          // A window past the end cannot wrap around: the end saturates.
          std::size_t end = c.limit > SIZE_MAX - c.offset ? SIZE_MAX : c.offset + c.limit;
          // and stops at the last image, never before the offset.
          if (const scene::SceneNode* n = node_named(agent, c.reconstruction_label)) {
            // With 100 images, offset 90 and limit 20 read "90..100", while offset 150 reads
            // "150..150", an empty range. When no node is found there is no count to stop at, and
            // the end stays as computed.
            end = std::max(c.offset, std::min(end, n->recon().image_count()));
          }
          return fmt::format("list_camera_images {} {}..{}", label_or_selection(agent, c.reconstruction_label),
                             c.offset, end);
        } else if constexpr (std::is_same_v<T, GetCameraImage>) {
          return fmt::format("get_camera_image {} {}", label_or_selection(agent, c.reconstruction_label),
                             image_text(c.camera_image));
        } else if constexpr (std::is_same_v<T, GetCameraIntrinsics>) {
          return fmt::format("get_camera_intrinsics {} #{}", label_or_selection(agent, c.reconstruction_label),
                             c.camera_intrinsics_index);
        } else if constexpr (std::is_same_v<T, GetPoint>) {
          return fmt::format("get_point {}", point_text(c.point));
        } else if constexpr (std::is_same_v<T, GetActionLog>) {
          return fmt::format("get_action_log since {}", c.since_revision);
        } else if constexpr (std::is_same_v<T, GetHistory> || std::is_same_v<T, GetBench>) {
          // The label is written as given here, with no fallback to the selection.
          return fmt::format("{} {}", T::TOOL, c.reconstruction_label);
        } else if constexpr (std::is_same_v<T, GetBenchTrack>) {
          return fmt::format("get_bench_track {} {}", c.reconstruction_label,
                             c.track ? *c.track : std::string("(the focused item)"));
        } else if constexpr (std::is_same_v<T, Screenshot>) {
          const ScreenshotTarget target = screenshot_target_of(c);
          std::string name = "window";
          if (std::holds_alternative<screenshot_target::RenderTarget>(target)) name = "viewer_3d";
          if (const auto* p = std::get_if<screenshot_target::Panel>(&target)) name = dock::wire_name(p->tab);
          // A crop replaces the target's size before scaling, so the maximum applies to the
          // cropped picture: an 800 by 400 crop with a maximum of 400 is logged as 400×200.
          const PixelSize base = c.crop ? PixelSize{(*c.crop)[2], (*c.crop)[3]} : unscaled(agent, target);
          const PixelSize size = scaled_size(base, c.max_dimension);
          return fmt::format("screenshot {}{} {}\u00d7{}{}{}", name, crop_text(c.crop), size[0], size[1],
                             std::holds_alternative<screenshot_target::RenderTarget>(target) ? " without HUD" : "",
                             c.widgets ? " with widgets" : "");
        } else if constexpr (std::is_same_v<T, GetWidgets>) {
          return fmt::format("get_widgets {}{}", c.panel ? dock::wire_name(*c.panel) : "window", crop_text(c.crop));
        } else if constexpr (std::is_same_v<T, GetScene> || std::is_same_v<T, GetImageDetailDisplay> ||
                             std::is_same_v<T, GetImageDetailView> || std::is_same_v<T, GetTimingDetail> ||
                             std::is_same_v<T, GetWindowLayout> || std::is_same_v<T, GetBackgroundTask>) {
          return std::string(T::TOOL);
        } else {
          return std::nullopt;
        }
      },
      command);
}

// The size given is that of the whole target before any crop or maximum, so it can differ from the
// picture's own size.
std::string screenshot_caption(const Agent& agent, const ScreenshotTarget& target, const std::optional<Rect>& crop) {
  std::string base;
  bool viewport_sentence = true;
  const PixelSize size = unscaled(agent, target);
  if (std::holds_alternative<screenshot_target::Window>(target)) {
    base = fmt::format("The window, {}\u00d7{}", size[0], size[1]);
  } else if (std::holds_alternative<screenshot_target::RenderTarget>(target)) {
    base = fmt::format("The 3D Viewer panel without its HUD, {}\u00d7{}", size[0], size[1]);
  } else {
    const dock::Tab tab = std::get<screenshot_target::Panel>(target).tab;
    // Other panels do not show the 3D viewport, so their caption ends after the size and crop. The
    // window and the bare render target keep the flag's initial true.
    viewport_sentence = tab == dock::Tab::Viewer3D;
    base = fmt::format("The {} panel, {}\u00d7{}", dock::title(tab), size[0], size[1]);
  }
  if (crop) base += fmt::format(", cropped to [{}, {}, {}, {}]", (*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]);
  if (!viewport_sentence) return base + ".";

  const state::AppState& app = agent.app;
  std::string labels;
  std::size_t drawn = 0;
  for (const scene::SceneNode& n : app.nodes) {
    // Counts nodes that are visible and, while one is soloed, only that one. The same nodes and
    // solo value go to visible_stats below, so a change to this rule has to be matched there.
    if (!n.visible || (app.solo && *app.solo != n.id)) continue;
    // The count goes up for each node, but the comma is added only from the second on: "a, b" for
    // two.
    if (drawn++ > 0) labels += ", ";
    labels += n.label;
  }
  if (drawn == 0) labels = "nothing loaded";
  const scene::VisibleStats stats = scene::visible_stats(app.nodes, app.solo);
  std::string through;
  if (agent.viewport.looking_through) {
    const auto [node, image] = *agent.viewport.looking_through;
    // Starts with its own comma, so the sentence below reads correctly with or without it.
    through = ", looking through " + app.image_name(scene::ReconId{node}, image);
  }
  return fmt::format("{}. In the 3D viewport: {} drawn ({}), {} points, {} camera images{}.", base, drawn, labels,
                     stats.points, stats.images, through);
}

}  // namespace vyo_explorer::mcp
