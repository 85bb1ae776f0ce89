#pragma once

// The focused bench track drawn over the photograph: dots at its sightings, the parallelograms or the
// patch outline with its normal arrow, the ghost in images the track does not see; which handle lies
// under the pointer, the pointer shape, the click pick, and the patch edit a drag of a handle asks for.
// Rebuilt every frame; only the drag record (`Grab`) lives longer, kept by Image Detail.

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "orvane_core/bench/placement.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "vyo_explorer/bench/geometry.hpp"
#include "vyo_explorer/bench/patch_edit.hpp"
#include "vyo_explorer/image_detail/view.hpp"
#include "vyo_explorer/window/cursor.hpp"

namespace vyo_explorer::image_detail::bench_track {

using orvane_core::bench::EditableTrack;
using orvane_core::bench::Edge;
using orvane_core::bench::OrientedPatch;
using orvane_core::reconstruction::EditedReconstruction;
using vyo_explorer::bench::PatchEdit;
using vyo_explorer::bench::Pixel;
using vyo_explorer::bench::geometry::ImageView;
using vyo_explorer::bench::geometry::TiltOffer;
// Where an outline lives: an observation's placement, or an image's (the ghost).
using Target = orvane_core::bench::Viewpoint;

inline constexpr ImU32 IN_COLOUR = IM_COL32(255, 92, 246, 255);
inline constexpr ImU32 OUT_COLOUR = IM_COL32(130, 104, 150, 255);
inline constexpr ImU32 GHOST_COLOUR = IM_COL32(204, 74, 197, 204);
inline constexpr ImU32 SEED_IN_COLOUR = IM_COL32(179, 64, 172, 179);
inline constexpr ImU32 SEED_OUT_COLOUR = IM_COL32(91, 73, 105, 179);

inline constexpr float HANDLE_REACH = 9.0f;
inline constexpr float LINE_REACH = 8.0f;
inline constexpr float DOT_RADIUS = 4.0f;

struct Sighting {
  std::size_t observation = 0;
  ImVec2 point{};
  bool out = false;
};

struct Outline {
  // 4·n points; corner k is point k·n, in the order (−u, −v), (+u, −v), (+u, +v), (−u, +v).
  std::vector<std::optional<ImVec2>> points;
  Target target;
  std::size_t n = 1;
  std::optional<ImVec2> anchor;
  ImU32 colour = IN_COLOUR;

  std::optional<ImVec2> corner(std::size_t k) const;
  // The present points of edge k (corner k through corner k + 1).
  std::vector<ImVec2> edge(std::size_t k) const;
};

// Edge 0 is "-v", 1 "+u", 2 "+v", 3 "-u".
Edge edge_name(std::size_t k);

namespace hit {
struct Tip {
  TiltOffer gesture;  // Facing or Toward
  Target target;
};
struct Dot {
  std::size_t observation = 0;
};
struct Centre {};
struct EdgeHit {
  Target target;
  Edge edge;
};
struct Corner {
  Target target;
  std::size_t corner = 0;
};
struct Shaft {
  Target target;
};
}  // namespace hit
using Hit = std::variant<hit::Tip, hit::Dot, hit::Centre, hit::EdgeHit, hit::Corner, hit::Shaft>;

struct NormalArrow {
  hit::Tip tip_handle;  // its gesture Unavailable: the tip cannot be grabbed
  ImVec2 base{}, tip{}, barb1{}, barb2{};
  ImU32 colour = IN_COLOUR;
};

struct SeedOutline {
  std::vector<ImVec2> points;
  ImU32 colour = SEED_IN_COLOUR;
};

// A click target: the rectangle (min, max), the observation and its dot.
struct Mark {
  ImVec2 min{}, max{};
  std::size_t observation = 0;
  ImVec2 dot{};
};

// A drag of a handle, from press to release; pixels of the image it started in.
struct Grab {
  Hit hit;
  std::uint32_t image = 0;
  Pixel start{};
  Pixel current{};
  bool moved = false;
  bool cancelled = false;
};

struct Layer {
  std::optional<NormalArrow> normal_arrow;
  std::vector<Sighting> sightings;
  std::vector<Outline> outlines;
  std::vector<SeedOutline> seed_outlines;
  std::optional<ImVec2> projection;
  std::optional<ImVec2> centre_handle;
  bool outline_handles = false;
  bool patch_handles = false;

  // None: nothing to draw in this image.
  static std::optional<Layer> build(const EditedReconstruction& version, std::uint32_t image,
                                    const EditableTrack& track, const Mapping& mapping, bool lock);
  std::optional<Hit> hit(ImVec2 p) const;
  window::Cursor cursor(const Hit& hit) const;
  std::vector<Mark> marks() const;
  // The observation a click at p picks: the nearest dot among the marks holding p.
  std::optional<std::size_t> pick(ImVec2 p) const;
  // The edit a drag asks for; none when cancelled or nothing can be measured.
  static std::optional<PatchEdit> edit(const EditedReconstruction& version, const EditableTrack& track,
                                       const Grab& grab, bool lock);
};

std::optional<NormalArrow> normal_arrow(const OrientedPatch& patch, const Target& target, const ImageView& view,
                                        ImU32 colour, const Mapping& mapping);

// The pixel under a screen point, computed in single precision.
Pixel pixel_of(const Mapping& mapping, ImVec2 screen);

struct DrawInputs {
  const EditedReconstruction* version = nullptr;
  std::uint32_t image = 0;
  const EditableTrack* track = nullptr;
  Mapping mapping;
  const Grab* grab = nullptr;
  std::optional<Hit> active;
  bool lock = false;
  // Where a primary click that dragged nothing was released this frame.
  std::optional<ImVec2> click;
};

struct DrawResult {
  bool drawn = false;
  std::optional<window::Cursor> cursor;
  std::optional<std::size_t> picked;
};

// Builds the layer (from the previewed track during a drag), paints it, and answers the pointer shape and
// the click pick.
DrawResult draw(ImDrawList& painter, const DrawInputs& in);

}  // namespace vyo_explorer::image_detail::bench_track
