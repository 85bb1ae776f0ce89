/*
 * Builds the JSON schema pieces that describe display settings to an agent: the feature size
 * filter, the intrinsics overlay and the value ladders it offers. The allowed steps are read from
 * the shared ladder constants, so the schema follows any change to them. The functions keep no
 * state and return a fresh value on each call.
 */
#include "vyo_explorer/mcp/display/display_schema.hpp"

#include <string>
#include <string_view>

namespace vyo_explorer::mcp::display {

namespace {

Json typed(std::string_view type, std::string_view description) {
  Json s = Json::object();
  s["type"] = std::string(type);
  s["description"] = std::string(description);
  return s;
}

// A type list instead of a single name: "number" becomes ["number", "null"].
Json nullable(std::string_view type) { return Json(Json::Array{Json(std::string(type)), Json("null")}); }

}  // namespace

Json scale_ladder_with_null() {
  Json::Array list;
  // Widening a float to double is exact, so a listed step converts back to the very same float.
  for (const float step : DISTORTION_SCALE_LADDER) list.emplace_back(static_cast<double>(step));
  // An enum limits the value whatever the type says, so null has to be listed here as well as
  // allowed by the type.
  list.emplace_back(nullptr);
  return Json(std::move(list));
}

Json grid_cols_ladder() {
  Json::Array list;
  for (const std::uint32_t cols : GRID_COLS_LADDER) list.emplace_back(static_cast<std::uint64_t>(cols));
  return Json(std::move(list));
}

Json feature_size_schema() {
  Json bound = Json::object();
  bound["type"] = "number";
  bound["minimum"] = std::uint64_t{0};
  Json properties = Json::object();
  // The same bound is copied into both keys, so min and max each accept zero and above.
  properties["min"] = bound;
  properties["max"] = bound;
  Json s = Json::object();
  s["type"] = nullable("object");
  s["additionalProperties"] = false;
  // Applies only when the value is an object, so null still passes while an object with just one
  // bound is rejected.
  s["required"] = Json(Json::Array{Json("min"), Json("max")});
  s["properties"] = std::move(properties);
  s["description"] =
      "Show only features whose size falls between these two, in pixels, or null to turn the filter off. Both "
      "bounds together, because the toolbar's one checkbox derives both from its two persisted values every frame.";
  return s;
}

Json intrinsics_schema() {
  Json properties = Json::object();
  properties["enabled"] = typed("boolean",
                                "Draw the layer at all: the principal point always, and whatever of axes, "
                                "rings and distortion is on. On by "
                                "default.");
  properties["axes"] = typed("boolean", "The angular axes through the principal point, with their ticks.");
  properties["rings"] = typed("boolean", "Iso-angle rings, at the same angular ladder as the axis ticks.");
  properties["distortion"] =
      typed("boolean", "The displacement field. Ignored where the camera model has no distortion.");
  Json scale = Json::object();
  scale["type"] = nullable("number");
  scale["enum"] = scale_ladder_with_null();
  scale["description"] =
      "How far the displacement arrows are exaggerated, from the ladder the gear popup offers, or null to "
      "fit the "
      "scale to the lens automatically.";
  properties["distortion_scale"] = std::move(scale);
  Json cols = typed("integer", "Arrows across the image width, from the popup's own ladder.");
  // Narrows the integer type to the ladder's steps; null is not among them, unlike for the scale.
  cols["enum"] = grid_cols_ladder();
  properties["grid_cols"] = std::move(cols);
  Json s = Json::object();
  s["type"] = "object";
  // Unknown keys are rejected, but no required list is set, so an empty object is valid.
  s["additionalProperties"] = false;
  s["description"] =
      "The intrinsics overlay layer, which composes with whichever feature overlay_mode is active \u2014 "
      "including "
      "\"none\", for the camera model alone. Every key is optional.";
  s["properties"] = std::move(properties);
  return s;
}

}  // namespace vyo_explorer::mcp::display
