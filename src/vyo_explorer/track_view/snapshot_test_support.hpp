/*
 * Turns a finished frame's ImGui triangles into an RGB image on the CPU and reads single pixels
 * back out of it. Lists, commands and triangles are blended in the order given, since later ones
 * cover earlier ones. A covered pixel takes interpolated vertex colour times a texel, from the
 * memory textures or else the font atlas. The frame's ImGui context must still be current, because
 * the atlas is fetched from it.
 */
#pragma once

// A software rasteriser of Dear ImGui's draw data (test helper only), so that headless frames can be
// looked at as pictures and their pixels checked.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::track_view::testing {

inline orvane_core::camera::image::ImageU8 rasterize(const ImDrawData* data, const MemoryTextures* textures,
                                                      std::array<std::uint8_t, 3> background = {40, 40, 40}) {
  const int width = static_cast<int>(data->DisplaySize.x);
  const int height = static_cast<int>(data->DisplaySize.y);
  // Blending stays in floats and is rounded once at the end, so stacked layers don't gather
  // rounding errors.
  std::vector<float> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = background[i % 3];
  unsigned char* font = nullptr;
  int font_w = 0, font_h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&font, &font_w, &font_h);
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) continue;
      // Stays null for a zero id, no texture store or an unknown id; the texel then comes from the
      // font atlas.
      const RgbaImage* image = nullptr;
      if (cmd.TextureId && textures) {
        if (const auto* e = textures->by_id(cmd.TextureId)) image = &e->image;
      }
      const auto texel = [&](float u, float v) -> std::array<float, 4> {
        if (image && image->width && image->height) {
          // Nearest texel, whatever filter the texture was loaded with. The clamp keeps u = 1
          // inside: at width 97 it gives 97, cut to 96.
          const auto x = static_cast<std::uint32_t>(std::clamp(u * image->width, 0.0f, image->width - 1.0f));
          const auto y = static_cast<std::uint32_t>(std::clamp(v * image->height, 0.0f, image->height - 1.0f));
          const auto p = image->at(x, y);
          return {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
        }
        const int x = std::clamp(static_cast<int>(u * font_w), 0, font_w - 1);
        const int y = std::clamp(static_cast<int>(v * font_h), 0, font_h - 1);
        const unsigned char* p = &font[(y * font_w + x) * 4];
        return {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
      };
      // The clip rectangle grows outwards to whole pixels, so 10.4 to 20.2 covers pixels 10 to 20.
      // Cutting it to the image also keeps the later writes to rgb in bounds.
      const int cx0 = std::max(0, static_cast<int>(cmd.ClipRect.x)), cy0 = std::max(0, static_cast<int>(cmd.ClipRect.y));
      const int cx1 = std::min(width, static_cast<int>(std::ceil(cmd.ClipRect.z)));
      const int cy1 = std::min(height, static_cast<int>(std::ceil(cmd.ClipRect.w)));
      for (unsigned int t = 0; t + 2 < cmd.ElemCount; t += 3) {
        const ImDrawVert& a = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + t]];
        const ImDrawVert& b = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + t + 1]];
        const ImDrawVert& c = list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + t + 2]];
        // Twice the signed area. Dividing the weights by it cancels the sign, so both windings
        // fill; slivers near zero are skipped before that division.
        const float area = (b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) - (b.pos.y - a.pos.y) * (c.pos.x - a.pos.x);
        if (std::fabs(area) < 1e-12f) continue;
        const int x0 = std::max(cx0, static_cast<int>(std::floor(std::min({a.pos.x, b.pos.x, c.pos.x}))));
        const int x1 = std::min(cx1, static_cast<int>(std::ceil(std::max({a.pos.x, b.pos.x, c.pos.x}))));
        const int y0 = std::max(cy0, static_cast<int>(std::floor(std::min({a.pos.y, b.pos.y, c.pos.y}))));
        const int y1 = std::min(cy1, static_cast<int>(std::ceil(std::max({a.pos.y, b.pos.y, c.pos.y}))));
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            const float px = x + 0.5f, py = y + 0.5f;
            // Barycentric weights at the pixel's centre: for (0, 0), (4, 0), (0, 4) the centre
            // (0.5, 0.5) gives 12/16 = 0.75, 2/16 = 0.125 and the remaining 0.125. A negative
            // weight means outside; zero counts as inside.
            const float w0 = ((b.pos.x - px) * (c.pos.y - py) - (b.pos.y - py) * (c.pos.x - px)) / area;
            const float w1 = ((c.pos.x - px) * (a.pos.y - py) - (c.pos.y - py) * (a.pos.x - px)) / area;
            const float w2 = 1.0f - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            std::array<float, 4> col{};
            for (int k = 0; k < 4; ++k) {
              const int shift = k * 8;
              col[k] = w0 * ((a.col >> shift) & 0xFF) + w1 * ((b.col >> shift) & 0xFF) + w2 * ((c.col >> shift) & 0xFF);
            }
            const auto tx = texel(w0 * a.uv.x + w1 * b.uv.x + w2 * c.uv.x, w0 * a.uv.y + w1 * b.uv.y + w2 * c.uv.y);
            const float alpha = col[3] / 255.0f * tx[3] / 255.0f;
            float* dst = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // Source-over with straight alpha: white at alpha 0.2 over a background of 40 gives 51
            // + 32 = 83.
            for (int k = 0; k < 3; ++k) dst[k] = col[k] * tx[k] / 255.0f * alpha + dst[k] * (1.0f - alpha);
          }
        }
      }
    }
  }
  std::vector<std::uint8_t> bytes(rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i) bytes[i] = static_cast<std::uint8_t>(std::clamp(rgb[i] + 0.5f, 0.0f, 255.0f));
  return orvane_core::camera::image::ImageU8(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3,
                                             std::move(bytes));
}

// x and y must lie inside the image, as the index isn't checked; it relies on three bytes per
// pixel, as rasterize produces.
inline std::array<std::uint8_t, 3> pixel(const orvane_core::camera::image::ImageU8& image, int x, int y) {
  const auto* p = &image.bytes()[(static_cast<std::size_t>(y) * image.width() + x) * 3];
  return {p[0], p[1], p[2]};
}

}  // namespace vyo_explorer::track_view::testing
