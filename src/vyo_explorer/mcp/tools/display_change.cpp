// The reader of set_image_detail_display's arguments: every rule is checked before anything is applied.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vyo_explorer/mcp/display/display_schema.hpp"
#include "vyo_explorer/mcp/display/image_detail_display.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"
#include "vyo_explorer/mcp/tools/try.hpp"

namespace vyo_explorer::mcp::tools::display {

namespace {

// These dotted paths take the place of the tool name when a nested Args is built, so a complaint
// about a key inside the object is raised under that object's own path.
constexpr std::string_view FEATURE_SIZE_ARGS = "set_image_detail_display.feature_size_px";
constexpr std::string_view INTRINSICS_ARGS = "set_image_detail_display.intrinsics";

// Both ends of the range have to be given: an absent key and an explicit null are refused alike,
// and neither is read as an open end.
Got<float> size_bound(const Args& nested, std::string_view key) {
  const Json* v = nested.find(key);
  if (v == nullptr || v->is_null()) return std::unexpected(nested.missing(key));
  ORVANE_MCP_TRY(value, nested.required_f64(key));
  // NaN compares false with everything, so the sign test alone would let it through; isfinite
  // stops it, and infinity too. Zero passes.
  if (!std::isfinite(value) || value < 0.0) {
    return std::unexpected(
        nested.error(fmt::format("wants {} to be a size in pixels, zero or more \u2014 got {}.", key, value)));
  }
  return static_cast<float>(value);
}

// Absent and null mean different things here. No key gives nullopt, which leaves the setting as it
// is; null gives Off, which is itself a change; an object gives Between.
Got<std::optional<FeatureSize>> feature_size(const Args& a) {
  const Json* v = a.find("feature_size_px");
  if (v == nullptr) return std::nullopt;
  if (v->is_null()) return FeatureSize(feature_size::Off{});
  if (!v->is_object()) {
    return std::unexpected(a.error("wants feature_size_px to be an object with min and max, or null."));
  }
  const Args nested(FEATURE_SIZE_ARGS, *v);
  ORVANE_MCP_CHECK(nested.reject_unknown({"min", "max"}));
  ORVANE_MCP_TRY(min, size_bound(nested, "min"));
  ORVANE_MCP_TRY(max, size_bound(nested, "max"));
  // Equal bounds pass, so min 4 with max 4 becomes Between{4, 4}. The message reads the doubles
  // again to print them as they were sent, before narrowing to float; the dereferences rely on
  // size_bound having read both keys already.
  if (max < min) {
    return std::unexpected(nested.error(fmt::format(
        "was given min {} above max {}, which selects no feature at all.", *nested.optional_f64("min").value(),
        *nested.optional_f64("max").value())));
  }
  return FeatureSize(feature_size::Between{min, max});
}

// Null means the same as absent here, unlike feature_size_px: both return a change with nothing
// set.
Got<IntrinsicsChange> intrinsics(const Args& a) {
  IntrinsicsChange out;
  const Json* v = a.find("intrinsics");
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return std::unexpected(a.error("wants intrinsics to be an object of the layer's controls."));
  const Args nested(INTRINSICS_ARGS, *v);
  ORVANE_MCP_CHECK(nested.reject_unknown({"enabled", "axes", "rings", "distortion", "distortion_scale", "grid_cols"}));
  ORVANE_MCP_TRY(enabled, nested.optional_bool("enabled"));
  ORVANE_MCP_TRY(axes, nested.optional_bool("axes"));
  ORVANE_MCP_TRY(rings, nested.optional_bool("rings"));
  ORVANE_MCP_TRY(distortion, nested.optional_bool("distortion"));
  out.enabled = enabled;
  out.axes = axes;
  out.rings = rings;
  out.distortion = distortion;
  // Looked up by hand because three cases must stay apart: no key leaves the scale alone, null
  // asks for auto, and a number has to be on the ladder.
  if (const Json* scale = nested.find("distortion_scale")) {
    if (scale->is_null()) {
      out.distortion_scale = Nullable<float>::null();
    } else {
      ORVANE_MCP_TRY(wide, nested.required_f64("distortion_scale"));
      const float value = static_cast<float>(wide);
      const auto& steps = mcp::display::DISTORTION_SCALE_LADDER;
      // The search wants exact equality on the float that will be stored, so a number between two
      // steps is refused, not rounded to a neighbour.
      if (std::find(steps.begin(), steps.end(), value) == steps.end()) {
        return std::unexpected(nested.error(fmt::format("does not offer the distortion scale {} \u2014 the ladder is {}, or null for auto.",
                                                        value, mcp::display::ladder(steps))));
      }
      out.distortion_scale = Nullable<float>::given(value);
    }
  }
  ORVANE_MCP_TRY(cols, nested.optional_usize("grid_cols"));
  if (cols) {
    const auto& steps = mcp::display::GRID_COLS_LADDER;
    if (std::find(steps.begin(), steps.end(), *cols) == steps.end()) {
      return std::unexpected(nested.error(fmt::format("does not offer the grid density {} \u2014 the ladder is {}.", *cols,
                                                      mcp::display::ladder(steps))));
    }
    out.grid_cols = *cols;
  }
  return out;
}

}  // namespace

// Fills a local change and hands it back only when the last check has passed. The first bad
// argument ends the read, so the order here decides which complaint is reported.
Got<ImageDetailDisplayChange> parse_change(const Args& a) {
  ImageDetailDisplayChange change;
  ORVANE_MCP_TRY(mode_name, a.optional_string("overlay_mode"));
  if (mode_name) {
    const auto mode = state::OverlayMode::from_wire_name(*mode_name);
    if (!mode) {
      return std::unexpected(a.error(fmt::format("does not know the overlay mode {} \u2014 the modes are {}.",
                                                 literal(*mode_name), state::OverlayMode::all_wire_names())));
    }
    change.overlay_mode = *mode;
  }
  // Absent leaves the limit alone, null is stored as an explicit null, and a count must be at
  // least 1.
  if (const Json* max = a.find("max_features")) {
    if (max->is_null()) {
      change.max_features = Nullable<std::size_t>::null();
    } else {
      ORVANE_MCP_TRY(count, a.required_usize("max_features"));
      if (count == 0) {
        return std::unexpected(a.error(
            "wants max_features to be 1 or more \u2014 \"show no features\" is overlay_mode \"none\"."));
      }
      change.max_features = Nullable<std::size_t>::given(count);
    }
  }
  ORVANE_MCP_TRY(size, feature_size(a));
  change.feature_size_px = size;
  ORVANE_MCP_TRY(tracked, a.optional_bool("tracked_only"));
  change.tracked_only = tracked;
  ORVANE_MCP_TRY(layer, intrinsics(a));
  change.intrinsics = layer;
  // These test whether a switch was given, not its value: {"rings": false} is a change, while an
  // empty intrinsics object is not. The scale is tested by state so that an explicit null counts
  // as well.
  const bool layer_given = layer.enabled || layer.axes || layer.rings || layer.distortion ||
                           layer.distortion_scale.state != Nullable<float>::State::NotGiven || layer.grid_cols;
  if (!change.overlay_mode && change.max_features.state == Nullable<std::size_t>::State::NotGiven &&
      !change.feature_size_px && !change.tracked_only && !layer_given) {
    return std::unexpected(a.error("was given nothing to change."));
  }
  return change;
}

}  // namespace vyo_explorer::mcp::tools::display
