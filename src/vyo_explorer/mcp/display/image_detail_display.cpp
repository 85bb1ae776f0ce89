/*
 * Turns the Image Detail overlay settings in the app state into JSON and writes a requested change
 * back into them. set takes a snapshot, applies the fields the change carries, has the differences
 * recorded in the action log and returns document, so the caller sees the state its change left
 * behind. set stores values as given: ladder and range refusals belong to the parser that builds
 * the change.
 */
#include "vyo_explorer/mcp/display/image_detail_display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/photograph_requests.hpp"

namespace vyo_explorer::mcp::display {

namespace {

// JSON has no infinity or NaN, so such a value is written as null. Widening a float to double is
// exact: 1.5f is written as 1.5.
Json finite_or_null(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(static_cast<double>(value));
}

// Shared body of the two ladder overloads. Those stay plain functions so that an array or vector
// converts to a span at the call; template deduction would not make that conversion.
template <class T>
std::string join_ladder(std::span<const T> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}", values[i]);
  }
  return out;
}

}  // namespace

std::string ladder(std::span<const float> values) { return join_ladder(values); }
std::string ladder(std::span<const std::uint32_t> values) { return join_ladder(values); }

Json document(const state::AppState& app) {
  Json d = Json::object();
  const auto& size = app.feature_size_px;
  // The filter is off when both bounds are absent. With just one set, the other is reported from
  // its remembered value.
  if (!size.min_px && !size.max_px) {
    d["feature_size_px"] = Json(nullptr);
  } else {
    Json bounds = Json::object();
    bounds["min"] = finite_or_null(size.min_px.value_or(size.remembered_min_px));
    bounds["max"] = finite_or_null(size.max_px.value_or(size.remembered_max_px));
    d["feature_size_px"] = std::move(bounds);
  }
  const auto& in = app.intrinsics;
  Json layer = Json::object();
  layer["axes"] = in.axes;
  layer["distortion"] = in.distortion;
  layer["distortion_scale"] = in.distortion_scale ? finite_or_null(*in.distortion_scale) : Json(nullptr);
  layer["enabled"] = in.enabled;
  layer["grid_cols"] = static_cast<std::uint64_t>(in.grid_cols);
  layer["rings"] = in.rings;
  d["intrinsics"] = std::move(layer);
  d["max_features"] = app.max_features ? Json(static_cast<std::uint64_t>(*app.max_features)) : Json(nullptr);
  d["overlay_mode"] = std::string(app.overlay_mode.wire_name());
  d["tracked_only"] = app.tracked_only;
  Json out = Json::object();
  out["image_detail_display"] = std::move(d);
  return out;
}

Json set(state::AppState& app, const ImageDetailDisplayChange& change) {
  // Must come before the first assignment, because the log rows come from comparing this snapshot
  // with the settings at the end.
  const state::ImageDetailSettings before = state::image_detail_settings(app);
  if (change.overlay_mode) app.overlay_mode = *change.overlay_mode;
  using MaxState = Nullable<std::size_t>::State;
  // Null clears the limit and Given sets it; in the remaining state neither branch runs and the
  // old limit stays.
  if (change.max_features.state == MaxState::Null) app.max_features.reset();
  if (change.max_features.state == MaxState::Given) {
    // A count beyond 32 bits is clamped: 4294967296 becomes 4294967295, where a bare cast would
    // store 0.
    app.max_features = static_cast<std::uint32_t>(
        std::min<std::size_t>(change.max_features.value, std::numeric_limits<std::uint32_t>::max()));
  }
  if (change.feature_size_px) {
    auto& size = app.feature_size_px;
    if (const auto* between = std::get_if<feature_size::Between>(&*change.feature_size_px)) {
      size.min_px = between->min;
      size.max_px = between->max;
      size.remembered_min_px = between->min;
      size.remembered_max_px = between->max;
    } else {
      // The remembered bounds stay, so after 1.5 to 20 and then off they still hold 1.5 and 20.
      size.min_px.reset();
      size.max_px.reset();
    }
  }
  if (change.tracked_only) app.tracked_only = *change.tracked_only;
  const IntrinsicsChange& in = change.intrinsics;
  auto& layer = app.intrinsics;
  if (in.enabled) layer.enabled = *in.enabled;
  if (in.axes) layer.axes = *in.axes;
  if (in.rings) layer.rings = *in.rings;
  if (in.distortion) layer.distortion = *in.distortion;
  using ScaleState = Nullable<float>::State;
  if (in.distortion_scale.state == ScaleState::Null) layer.distortion_scale.reset();
  if (in.distortion_scale.state == ScaleState::Given) layer.distortion_scale = in.distortion_scale.value;
  if (in.grid_cols) layer.grid_cols = static_cast<std::uint32_t>(*in.grid_cols);
  state::record_image_detail_changes(app.action_log, before, state::image_detail_settings(app));
  return document(app);
}

Json timing_detail(bool enabled) {
  Json inner = Json::object();
  inner["enabled"] = enabled;
  Json out = Json::object();
  out["timing_detail"] = std::move(inner);
  return out;
}

}  // namespace vyo_explorer::mcp::display
