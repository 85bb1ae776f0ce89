#pragma once

// The focused bench track as plain geometry: its patch frame's square, its outward normal as an arrow,
// one mark per observation where that observation's ray meets the patch plane, and a disc at the centre.
// The viewport builds it on the CPU each UI pass (from the previewed track while a handle is dragged) and
// the renderer draws it over the finished image, fading where the scene hides it.
//
// Its input is deliberately narrow: the track, its selected observation, the node's edited reconstruction
// (for the observations' cameras) and the node's display transform, so that any owner of a bench track
// can draw one.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "orvane_core/bench/track.hpp"
#include "orvane_core/reconstruction/edited/edited_reconstruction.hpp"
#include "orvane_core_base/geometry/primitives/se3_transform.hpp"
#include "vyo_explorer/scene_renderer/gpu_types.hpp"

namespace vyo_explorer::viewer_3d::bench_track {

using Vec4f = std::array<float, 4>;

// One line of the figure, in the layout the renderer uploads unchanged.
using Stroke = scene_renderer::gpu_types::BenchEdgeInstance;

struct DiscVertex {
  Vec4f position{};  // w = 1 a point, w = 0 a direction
  Vec4f color{};
};
static_assert(sizeof(DiscVertex) == 32);

inline constexpr std::size_t RING = 24;

// Square, arrow, disc and the marks of observations judged in; and the marks of those judged out.
inline constexpr Vec4f FRAME_COLOR{255.0f / 255.0f, 92.0f / 255.0f, 246.0f / 255.0f, 1.0f};
inline constexpr Vec4f OUT_COLOR{130.0f / 255.0f, 104.0f / 255.0f, 150.0f / 255.0f, 1.0f};

struct Mark {
  std::size_t observation = 0;  // its index in the track
  Stroke spoke{};               // from the figure's centre to the mark
  std::array<Stroke, RING> circle{};
};

struct Figure {
  std::array<DiscVertex, 3 * RING> disc{};
  std::vector<Mark> marks;  // observation order, only those that got a mark
  std::array<Stroke, 4> square{};
  Vec4f centre{};
  std::optional<std::array<Stroke, 3>> arrow;  // shaft and two barbs; none at infinity
  float fog_distance = 1.0f;

  // The square, the arrow, then per mark its spoke and its circle.
  std::vector<Stroke> strokes() const;
};

struct FigureInput {
  std::optional<std::size_t> selected_observation;
  const orvane_core::bench::EditableTrack* track = nullptr;
  const orvane_core::reconstruction::EditedReconstruction* reconstruction = nullptr;
  orvane_core_base::geometry::Se3Transform transform = orvane_core_base::geometry::Se3Transform::identity();
};

// None unless the track is in its track stage with a patch frame whose u half extent is finite and positive.
// `eye` is the viewport eye's world position (it turns the arrow's barbs toward the viewer).
std::optional<Figure> figure(const FigureInput& input, const std::array<double, 3>& eye);

}  // namespace vyo_explorer::viewer_3d::bench_track
