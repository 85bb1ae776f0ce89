#pragma once

// The piece of each observation's photograph around where the track's patch lands, with the patch's
// outline over it, and the wider view with dot, ring and legend that its hover shows.

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::track_view::body::crop {

using Pixel = orvane_core::bench::Vec2d;

struct CropOutline {
  std::optional<double> u_length;  // photograph px along the patch's u axis
  std::optional<double> v_length;
  std::optional<Pixel> projected;  // where the track's point (or patch centre) lands
  std::vector<std::optional<Pixel>> outline;
  Pixel observation{0.0, 0.0};
  RingKind kind = RingKind::TrackPoint;
};

struct Region {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const Region&) const = default;
};

struct CropPicture {
  std::optional<double> u_length;
  std::optional<double> v_length;
  std::optional<double> distance;
  RgbaImage image;
  std::vector<std::optional<ImVec2>> outline;  // picture pixels
  Region region;                               // the crop's own, also for a context picture
  ImVec2 dot{0, 0};
  std::optional<ImVec2> ring;
  RingKind kind = RingKind::TrackPoint;
  std::size_t level = 0;  // the pyramid level it was read from
};

std::optional<CropOutline> outline(const EditedReconstruction& reconstruction,
                                   const orvane_core::bench::EditableTrack& track, std::size_t observation);
CropPicture picture(const ImageU8Pyramid& pyramid, const CropOutline& outline, const Region& region,
                    std::uint32_t width, std::uint32_t height);
// The square crop around the outline and its picture side (at most 128); none without a finite box.
std::optional<std::pair<Region, std::uint32_t>> crop_square(const CropOutline& outline);
std::optional<CropPicture> image(const EditedReconstruction& reconstruction,
                                 const orvane_core::bench::EditableTrack& track, std::size_t observation,
                                 const ImageU8Pyramid& pyramid);
std::optional<CropPicture> context(const EditedReconstruction& reconstruction,
                                   const orvane_core::bench::EditableTrack& track, std::size_t observation,
                                   const ImageU8Pyramid& pyramid);

// The outline colour of an "in" and of an "out" observation.
inline constexpr ImU32 kInOutline = IM_COL32(255, 92, 246, 255);
inline constexpr ImU32 kOutOutline = IM_COL32(130, 104, 150, 255);

struct Stroke {
  float width = 1.0f;
  ImU32 colour = 0;
};

}  // namespace vyo_explorer::track_view::body::crop

namespace vyo_explorer::track_view::body {

struct DrawnCrop {
  TextureHandle texture;
  std::vector<std::optional<ImVec2>> outline;
  std::string hover_text;
  float width = 0.0f;
  float height = 0.0f;
  ImVec2 dot{0, 0};
  std::optional<ImVec2> ring;
  ImU32 outline_colour = crop::kInOutline;

  static DrawnCrop make(TextureStore& textures, const crop::CropPicture& picture, bool out,
                        std::string_view texture_name, TextureFilter filter);
  // The tooltip's content: picture, outline, marks and legend.
  void show() const;
  void paint_outline(ImDrawList* painter, ImVec2 min, ImVec2 max, std::initializer_list<crop::Stroke> strokes) const;
};

}  // namespace vyo_explorer::track_view::body
