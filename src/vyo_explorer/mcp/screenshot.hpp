#pragma once

// Screenshots: the window's copy off the GPU, read back once a frame, and the pipeline that turns one
// pending screenshot into its PNG, caption and optional widget listing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyo_explorer/mcp/outcome.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"

namespace vyo_explorer::mcp::frame {

enum class SurfaceFormat : std::uint8_t { Rgba8Unorm, Rgba8UnormSrgb, Bgra8Unorm, Bgra8UnormSrgb, Rgb10a2Unorm };
std::string_view debug_name(SurfaceFormat format);

// 8-bit RGBA, rows of width × 4 bytes, top row first.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using WindowImage = std::expected<Rgba, std::string>;

// The copy's row length: width × 4 rounded up to the GPU's 256-byte copy alignment.
std::uint32_t padded_row_bytes(std::uint32_t width);

// What mapping the staging buffer gave: nothing at all, a mapping without its range, or the bytes.
struct MapFailed {};
struct RangeUnavailable {};
using Mapped = std::variant<MapFailed, RangeUnavailable, std::span<const std::uint8_t>>;

// Tightly packed RGBA out of a mapped copy: rows re-packed (and flipped when the copy is bottom-up, as
// OpenGL's is), BGRA swapped, nothing else converted.
WindowImage assemble(const Mapped& mapped, std::uint32_t width, std::uint32_t height, std::uint32_t padded_row,
                     SurfaceFormat format, bool bottom_up);

// The window copy made before the swap, in the "window screenshot staging" buffer.
struct SurfaceCopy {
  unsigned buffer = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t padded_row = 0;
  SurfaceFormat format = SurfaceFormat::Rgba8Unorm;
  bool bottom_up = true;

  // Waits for the copy, then gives the window's pixels or the refusal sentence.
  WindowImage read() const;
  void release();
};

// Records the copy of the bound draw framebuffer's back buffer; needs a current OpenGL context.
SurfaceCopy encode_copy(std::uint32_t width, std::uint32_t height, SurfaceFormat format);

// What the pipeline draws on for one frame.
struct ShotSources {
  // The frame's window image; none when no copy was made this frame.
  const std::optional<WindowImage>* window = nullptr;
  std::function<std::optional<Rgba>()> render_target{};
  std::function<std::optional<widgets::PixelRect>(dock::Tab)> panel_body{};
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint32_t, std::uint32_t,
                                                                       std::span<const std::uint8_t>)>
      encode{};
};

// The reply to one pending screenshot.
ToolResult build_screenshot(const deferred::Screenshot& shot, const ShotSources& sources);

// The PNG encoder screenshots use.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba);

}  // namespace vyo_explorer::mcp::frame
