/*
 * Turns window pixels or a 3D render capture into a captioned PNG for a tool call. encode_copy
 * queues a GL read of the back buffer into a staging buffer; SurfaceCopy::read later maps it and
 * gives the bytes to assemble, which drops row padding, orders the rows and puts red first;
 * release then deletes the buffer. build_screenshot takes the finished window image or a render
 * capture through ShotSources, cuts it, adds caption and listing, scales and encodes. Each step
 * that fails ends the call with a sentence for the agent.
 */
#include "vyo_explorer/scene_renderer/gl_objects.hpp"

#include "vyo_explorer/mcp/screenshot.hpp"

#include <fmt/format.h>

#include <cstring>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/mcp/lanczos.hpp"
#include "vyo_explorer/mcp/logged.hpp"

namespace vyo_explorer::mcp::frame {

namespace {

// Offered in refusals about the window surface, because the render target path does not use the
// window image at all.
constexpr std::string_view RENDER_TARGET_HINT = "screenshot { \"panel_name\": \"viewer_3d\", \"hud\": false }";

// Wraps a sentence as the error side of ToolResult, so build_screenshot can return it directly.
ToolResult shot_refusal(std::string sentence) { return std::unexpected(ToolError(sentence)); }

// The rows of `rect` out of `image`, which must hold it.
Rgba cut_rows(const Rgba& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  Rgba out;
  out.width = w;
  out.height = h;
  out.pixels.resize(std::size_t(w) * h * 4);
  for (std::uint32_t r = 0; r < h; ++r) {
    // Source rows are image.width pixels apart, output rows w. In an image 10 wide, a cut at x 2,
    // y 3 starts at byte (3 * 10 + 2) * 4 = 128.
    std::memcpy(out.pixels.data() + std::size_t(r) * w * 4,
                image.pixels.data() + (std::size_t(y + r) * image.width + x) * 4, std::size_t(w) * 4);
  }
  return out;
}

}  // namespace

std::string_view debug_name(SurfaceFormat format) {
  switch (format) {
    case SurfaceFormat::Rgba8Unorm: return "Rgba8Unorm";
    case SurfaceFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case SurfaceFormat::Bgra8Unorm: return "Bgra8Unorm";
    case SurfaceFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
    case SurfaceFormat::Rgb10a2Unorm: return "Rgb10a2Unorm";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new format is not handled.
  return "unknown";
}

// Rounds a row of 4-byte pixels up to a multiple of 256 bytes. Width 64 fills 256 exactly; width
// 100 needs 400 bytes and gets 256 * (163 / 64) = 512.
std::uint32_t padded_row_bytes(std::uint32_t width) { return 256u * ((width + 63u) / 64u); }

WindowImage assemble(const Mapped& mapped, std::uint32_t width, std::uint32_t height, std::uint32_t padded_row,
                     SurfaceFormat format, bool bottom_up) {
  const bool bgra = format == SurfaceFormat::Bgra8Unorm || format == SurfaceFormat::Bgra8UnormSrgb;
  // The format is checked before the mapping, so an unsupported surface is reported as such even
  // when the read-back failed too.
  if (!bgra && format != SurfaceFormat::Rgba8Unorm && format != SurfaceFormat::Rgba8UnormSrgb) {
    return std::unexpected(fmt::format(
        "The window surface is {}, which this viewer does not know how to turn into a PNG. {} reads the 3D render "
        "target instead.",
        debug_name(format), RENDER_TARGET_HINT));
  }
  if (std::holds_alternative<MapFailed>(mapped)) {
    return std::unexpected(std::string("The window could not be read back off the GPU this frame."));
  }
  const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&mapped);
  // Padding counts for the last row as well: the buffer must hold padded_row * height bytes, or
  // the copies below could read past its end.
  if (bytes == nullptr || bytes->size() < std::size_t(padded_row) * height) {
    return std::unexpected(std::string("The window screenshot buffer could not be read."));
  }
  Rgba out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 4);
  const std::size_t row = std::size_t(width) * 4;
  for (std::uint32_t r = 0; r < height; ++r) {
    // The output runs top row first. With bottom_up and height 3, output rows 0, 1, 2 come from
    // source rows 2, 1, 0.
    const std::uint32_t from = bottom_up ? height - 1 - r : r;
    std::memcpy(out.pixels.data() + r * row, bytes->data() + std::size_t(from) * padded_row, row);
  }
  if (bgra) {
    // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA; green and alpha stay in place.
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) std::swap(out.pixels[i], out.pixels[i + 2]);
  }
  return out;
}

// Needs the GL context current and must run before the buffers are swapped, since the back
// buffer's contents are undefined afterwards. The caller owns the returned staging buffer until it
// calls release.
SurfaceCopy encode_copy(std::uint32_t width, std::uint32_t height, SurfaceFormat format) {
  SurfaceCopy copy;
  copy.width = width;
  copy.height = height;
  copy.padded_row = padded_row_bytes(width);
  copy.format = format;
  GLuint buffer = 0;
  glCreateBuffers(1, &buffer);
  constexpr std::string_view label = "window screenshot staging";
  glObjectLabel(GL_BUFFER, buffer, GLsizei(label.size()), label.data());
  // The storage is immutable, so GL_MAP_READ_BIT has to be given here for the later mapping to be
  // allowed.
  glNamedBufferStorage(buffer, GLsizeiptr(copy.padded_row) * height, nullptr, GL_MAP_READ_BIT);
  copy.buffer = buffer;
  // The copy runs with the frame's commands; the read-back waits for it.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // GL counts the row length in pixels, hence the division: a padded row of 512 bytes is 128
  // pixels. This puts the rows where assemble expects them.
  glPixelStorei(GL_PACK_ROW_LENGTH, GLint(copy.padded_row / 4));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  const bool bgra = format == SurfaceFormat::Bgra8Unorm || format == SurfaceFormat::Bgra8UnormSrgb;
  // With a pack buffer bound, the last argument is an offset into it, so nullptr means its start.
  // Channels are requested in the order the format names, matching the swap in assemble.
  glReadPixels(0, 0, GLsizei(width), GLsizei(height), bgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // Pack state belongs to the context: left set, the row length would space out later reads, and
  // the bound buffer would receive them instead of client memory.
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return copy;
}

// Mapping for reading makes GL finish the queued copy first, so this can block. It leaves the
// buffer alive; release deletes it.
WindowImage SurfaceCopy::read() const {
  const std::size_t size = std::size_t(padded_row) * height;
  // Failures still go through assemble, so its format check and its sentences apply here as well.
  if (buffer == 0) return assemble(MapFailed{}, width, height, padded_row, format, bottom_up);
  const void* at = glMapNamedBufferRange(buffer, 0, GLsizeiptr(size), GL_MAP_READ_BIT);
  if (at == nullptr) return assemble(MapFailed{}, width, height, padded_row, format, bottom_up);
  // assemble copies the pixels into its own vector, so the image stays valid after the unmap.
  WindowImage image = assemble(std::span(static_cast<const std::uint8_t*>(at), size), width, height, padded_row,
                               format, bottom_up);
  glUnmapNamedBuffer(buffer);
  return image;
}

void SurfaceCopy::release() {
  if (buffer != 0) {
    const GLuint b = buffer;
    glDeleteBuffers(1, &b);
    // Zeroing the name makes a second release do nothing and a later read report a failed mapping.
    buffer = 0;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> rgba) {
  return orvane_core::camera::codecs::encode_png_rgba(width, height, rgba);
}

ToolResult build_screenshot(const deferred::Screenshot& shot, const ShotSources& sources) {
  // 1. The picture.
  std::optional<dock::Tab> panel;
  Rgba image;
  if (std::holds_alternative<screenshot_target::RenderTarget>(shot.target)) {
    panel = dock::Tab::Viewer3D;
    auto captured = sources.render_target ? sources.render_target() : std::nullopt;
    if (!captured) return shot_refusal("The 3D viewport has not rendered yet, so there is nothing to photograph.");
    image = std::move(*captured);
  } else {
    // Two different failures: no window image at all is refused here as a platform limit, while an
    // image holding an error passes on its own sentence below.
    if (sources.window == nullptr || !sources.window->has_value()) {
      return shot_refusal(fmt::format("This platform's window surface cannot be read back, so there is nothing to "
                                      "photograph. {} reads the 3D render target instead, which does not go through "
                                      "the surface.",
                                      RENDER_TARGET_HINT));
    }
    const WindowImage& window = **sources.window;
    if (!window) return shot_refusal(window.error());
    if (const auto* p = std::get_if<screenshot_target::Panel>(&shot.target)) {
      panel = p->tab;
      std::optional<widgets::PixelRect> body = sources.panel_body ? sources.panel_body(p->tab) : std::nullopt;
      // The origin is clamped first so that the subtractions cannot wrap below zero. In a window
      // 800 wide, x 700 with width 200 keeps 100 columns; x 900 becomes 800 with width 0 and is
      // refused below.
      if (body) {
        auto& r = *body;
        r[0] = std::min(r[0], window->width);
        r[1] = std::min(r[1], window->height);
        r[2] = std::min(r[2], window->width - r[0]);
        r[3] = std::min(r[3], window->height - r[1]);
      }
      if (!body || (*body)[2] == 0 || (*body)[3] == 0) {
        return shot_refusal(fmt::format("The {} panel has not been laid out in the window, so there is no rectangle to "
                                        "crop to. It may have been closed since the call was made.",
                                        dock::title(p->tab)));
      }
      image = cut_rows(*window, (*body)[0], (*body)[1], (*body)[2], (*body)[3]);
    } else {
      image = *window;
    }
  }
  // 2. The crop.
  if (shot.crop) {
    const auto& c = *shot.crop;
    // The crop is measured in the picture as it now stands, so after a panel cut its origin is the
    // panel's corner, not the window's.
    if (auto bad = widgets::check_crop(c, {image.width, image.height}, panel)) return shot_refusal(*bad);
    image = cut_rows(image, c[0], c[1], c[2], c[3]);
  }
  // 3-4. Caption and listing.
  std::string caption = shot.caption;
  if (shot.frame) {
    if (auto open = shot.frame->open_sentence()) caption += " " + *open;
  }
  std::optional<Json> listing;
  if (shot.widgets) {
    // The caption can do without a frame, but a requested listing cannot, so the call is refused
    // instead of returning the picture alone.
    if (!shot.frame) {
      return shot_refusal(
          "The frame this picture is of was not laid out with its widgets read, so there is no listing to go with it.");
    }
    const std::optional<dock::Tab> listed_panel =
        std::holds_alternative<screenshot_target::Window>(shot.target) ? std::nullopt : panel;
    // The crop is passed in unscaled pixels, since scaling comes later and the caption tells the
    // reader so.
    auto listed = shot.frame->listing(listed_panel, shot.crop);
    if (auto* refusal = std::get_if<std::string>(&listed)) return shot_refusal(*refusal);
    listing = std::move(std::get<Json>(listed));
  }
  // 5. The buffer must hold the whole picture.
  const std::uint64_t need = std::uint64_t(image.width) * 4u;
  // Dividing first shows that the product fits 64 bits. At 2^31 by 2^31, need is 2^33 and the
  // limit 2^33 - 1, so it is refused; multiplied out it would wrap to 0 and pass the next test. A
  // height of 0 skips the division.
  if (image.height != 0 && need > std::uint64_t(-1) / image.height) return shot_refusal("The captured image was the wrong size.");
  if (image.pixels.size() < need * image.height) return shot_refusal("The captured image was the wrong size.");
  // 6. Scaling.
  if (shot.max_dimension && std::max(image.width, image.height) > *shot.max_dimension) {
    const auto size = logged::scaled_size({image.width, image.height}, shot.max_dimension);
    // The factor comes from the widths: 2000 down to 1000 is reported as 0.5000. It and the
    // caption need the old size, so the dimensions are replaced only after the resize.
    const double factor = double(size[0]) / double(image.width);
    caption += fmt::format(" Scaled by {:.4f} from {}\u00d7{} for max_dimension; every _px rectangle is in the "
                           "unscaled pixels.",
                           factor, image.width, image.height);
    image.pixels = lanczos::resize_rgba(image.pixels, image.width, image.height, size[0], size[1]);
    image.width = size[0];
    image.height = size[1];
  }
  // 7-8. The PNG.
  auto png = sources.encode ? sources.encode(image.width, image.height, image.pixels)
                            : encode_png(image.width, image.height, image.pixels);
  if (!png) return shot_refusal("The screenshot could not be encoded: " + png.error());
  ToolOutput::Image out;
  out.png = std::move(*png);
  out.width = image.width;
  out.height = image.height;
  out.caption = std::move(caption);
  out.json = std::move(listing);
  return ToolOutput::image(std::move(out));
}

}  // namespace vyo_explorer::mcp::frame
