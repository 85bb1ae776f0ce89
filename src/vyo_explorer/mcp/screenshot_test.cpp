/*
 * Builds small synthetic pictures, lays them out like the padded, bottom-up buffer a GPU read-back
 * gives, and checks the pixels, PNG bytes, captions or refusal sentences that come out. Window
 * images and callbacks are supplied by hand in ShotSources, so assemble and build_screenshot run
 * without an OpenGL context. Refusals are compared as whole strings, so a change of wording in the
 * pipeline has to be made here too. The resizer is checked apart from the pipeline, against a slow
 * reference sum in double precision.
 */
#include "vyo_explorer/mcp/screenshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "vyo_explorer/mcp/lanczos.hpp"

namespace vyo_explorer::mcp::frame {
namespace {

// A picture whose every pixel differs from its neighbours, so a flip, a swap or a shift shows.
Rgba pattern(std::uint32_t w, std::uint32_t h) {
  Rgba img{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t(y) * w + x) * 4;
      // Values wrap at 256, but neighbours still differ: a step right changes red by 7, and a step
      // down changes red by 1 and green by 13.
      p[0] = std::uint8_t(x * 7 + y);
      p[1] = std::uint8_t(y * 13);
      p[2] = std::uint8_t(x ^ y);
      p[3] = 255;
    }
  }
  return img;
}

// The copy the GPU would hand back: padded rows, bottom row first, in the given byte order.
std::vector<std::uint8_t> as_copied(const Rgba& img, bool bgra) {
  const std::uint32_t padded = padded_row_bytes(img.width);
  // The padding is filled with 0xEE rather than zero, so bytes taken from beyond the 280 real ones
  // of a 70-pixel row show up as wrong pixels.
  std::vector<std::uint8_t> out(std::size_t(padded) * img.height, 0xEE);
  for (std::uint32_t r = 0; r < img.height; ++r) {
    // Row 0 of the copy takes the picture's last row: with 9 rows, r = 0 reads row 8 and r = 8
    // reads row 0.
    const std::uint8_t* src = img.pixels.data() + std::size_t(img.height - 1 - r) * img.width * 4;
    std::uint8_t* dst = out.data() + std::size_t(r) * padded;
    for (std::uint32_t x = 0; x < img.width; ++x) {
      dst[4 * x] = src[4 * x + (bgra ? 2 : 0)];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + (bgra ? 0 : 2)];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
  return out;
}

deferred::Screenshot window_shot() {
  deferred::Screenshot shot;
  shot.caption = "The window, 70×9.";
  shot.target = screenshot_target::Window{};
  return shot;
}

// An unexpected success becomes a text that no refusal uses, so the comparison fails readably
// instead of reading an error that is not there.
std::string refusal_of(const ToolResult& r) { return r ? std::string("(answered)") : r.error().sentence(); }

TEST(ScreenshotTest, BothByteOrdersGiveTheSamePixelsAndPng) {
  const Rgba img = pattern(70, 9);  // 280 bytes a row, padded to 512
  EXPECT_EQ(padded_row_bytes(70), 512u);
  // 64 × 4 is 256 already, so an aligned row must not grow by another 256 bytes.
  EXPECT_EQ(padded_row_bytes(64), 256u);
  std::vector<std::vector<std::uint8_t>> pngs;
  for (const SurfaceFormat f : {SurfaceFormat::Rgba8Unorm, SurfaceFormat::Rgba8UnormSrgb, SurfaceFormat::Bgra8Unorm,
                                SurfaceFormat::Bgra8UnormSrgb}) {
    const bool bgra = f == SurfaceFormat::Bgra8Unorm || f == SurfaceFormat::Bgra8UnormSrgb;
    const auto copied = as_copied(img, bgra);
    const WindowImage read = assemble(std::span<const std::uint8_t>(copied), 70, 9, 512, f, true);
    ASSERT_TRUE(read.has_value()) << debug_name(f);
    EXPECT_EQ(read->pixels, img.pixels) << debug_name(f);
    const std::optional<WindowImage> window(read);
    auto shot = build_screenshot(window_shot(), ShotSources{.window = &window});
    ASSERT_TRUE(shot.has_value());
    pngs.push_back(std::get<ToolOutput::Image>(shot->value).png);
  }
  // Equal bytes, not just equal pictures: neither the byte order nor the sRGB variant of the
  // surface may leave a trace in the PNG.
  for (const auto& png : pngs) EXPECT_EQ(png, pngs[0]);
  // The PNG holds the picture itself.
  const auto decoded = orvane_core::camera::codecs::decode_png(pngs[0]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width(), 70u);
  // The decoded picture has three bytes a pixel against four in the source, so pixel 5 of the top
  // row starts at byte 15 in one and 20 in the other. Its red is 5 × 7 + 0 = 35.
  EXPECT_EQ(decoded->bytes()[3 * 5], img.pixels[4 * 5]);
}

TEST(ScreenshotTest, EveryFailureHasItsSentence) {
  const Rgba img = pattern(70, 9);
  const auto copied = as_copied(img, false);
  const std::string hint = "screenshot { \"panel_name\": \"viewer_3d\", \"hud\": false }";
  EXPECT_EQ(assemble(std::span<const std::uint8_t>(copied), 70, 9, 512, SurfaceFormat::Rgb10a2Unorm, true).error(),
            "The window surface is Rgb10a2Unorm, which this viewer does not know how to turn into a PNG. " + hint +
                " reads the 3D render target instead.");
  EXPECT_EQ(assemble(MapFailed{}, 70, 9, 512, SurfaceFormat::Rgba8Unorm, true).error(),
            "The window could not be read back off the GPU this frame.");
  EXPECT_EQ(assemble(RangeUnavailable{}, 70, 9, 512, SurfaceFormat::Rgba8Unorm, true).error(),
            "The window screenshot buffer could not be read.");

  // An empty optional means that no copy was made; one that holds an error, as below, means that a
  // copy could not be read. The two get different sentences.
  const std::optional<WindowImage> none;
  EXPECT_EQ(refusal_of(build_screenshot(window_shot(), ShotSources{.window = &none})),
            "This platform's window surface cannot be read back, so there is nothing to photograph. " + hint +
                " reads the 3D render target instead, which does not go through the surface.");
  // A failed read-back refuses every screenshot of the frame with its own sentence.
  const std::optional<WindowImage> failed(std::unexpected(std::string("The window could not be read back off the GPU this frame.")));
  EXPECT_EQ(refusal_of(build_screenshot(window_shot(), ShotSources{.window = &failed})),
            "The window could not be read back off the GPU this frame.");

  deferred::Screenshot render = window_shot();
  render.target = screenshot_target::RenderTarget{};
  EXPECT_EQ(refusal_of(build_screenshot(render, ShotSources{.render_target = [] { return std::optional<Rgba>(); }})),
            "The 3D viewport has not rendered yet, so there is nothing to photograph.");

  const std::optional<WindowImage> window(img);
  deferred::Screenshot panel = window_shot();
  panel.target = screenshot_target::Panel{dock::Tab::TrackView};
  EXPECT_EQ(refusal_of(build_screenshot(panel, ShotSources{.window = &window, .panel_body = [](dock::Tab) {
                                                         return std::optional<widgets::PixelRect>();
                                                       }})),
            "The Track View panel has not been laid out in the window, so there is no rectangle to crop to. It may "
            "have been closed since the call was made.");
  // A body wholly outside the picture clips to nothing.
  EXPECT_EQ(refusal_of(build_screenshot(panel, ShotSources{.window = &window, .panel_body = [](dock::Tab) {
                                                         // Columns run from 0 to 69, so a body that starts at
                                                         // x = 70 shares none of them. It gets the same
                                                         // sentence as a panel with no body.
                                                         return std::optional(widgets::PixelRect{70, 0, 5, 5});
                                                       }})),
            "The Track View panel has not been laid out in the window, so there is no rectangle to crop to. It may "
            "have been closed since the call was made.");

  deferred::Screenshot wide = window_shot();
  // One column too wide. A crop that overshoots is refused, whereas a panel body is clipped to the
  // picture.
  wide.crop = Rect{0, 0, 71, 9};
  EXPECT_EQ(refusal_of(build_screenshot(wide, ShotSources{.window = &window})),
            "crop_px [0, 0, 71, 9] reaches outside the target. The window is 70×9 pixels, so a crop has to fit inside "
            "[0, 0, 70, 9].");

  deferred::Screenshot listed = window_shot();
  listed.widgets = true;
  EXPECT_EQ(refusal_of(build_screenshot(listed, ShotSources{.window = &window})),
            "The frame this picture is of was not laid out with its widgets read, so there is no listing to go with it.");
  listed.target = screenshot_target::Panel{dock::Tab::Scene};
  // A frame now exists, but nothing was drawn in it. panel_body still gives a rectangle to crop
  // to, so it is the listing that fails for want of the Scene panel.
  listed.frame = std::make_shared<const widgets::WidgetFrame>(widgets::WidgetFrame::from_drawn(widgets::Drawn{}));
  EXPECT_EQ(refusal_of(build_screenshot(listed, ShotSources{.window = &window, .panel_body = [](dock::Tab) {
                                                          return std::optional(widgets::PixelRect{0, 0, 10, 9});
                                                        }})),
            "The Scene panel has not been laid out in the window, so there is no rectangle to list the widgets of. It "
            "may have been closed since the call was made.");

  Rgba short_image = img;
  // This leaves 2519 bytes where 70 × 9 × 4 = 2520 are needed, so the declared size no longer
  // matches the buffer.
  short_image.pixels.resize(short_image.pixels.size() - 1);
  const std::optional<WindowImage> truncated(short_image);
  EXPECT_EQ(refusal_of(build_screenshot(window_shot(), ShotSources{.window = &truncated})),
            "The captured image was the wrong size.");

  EXPECT_EQ(refusal_of(build_screenshot(window_shot(), ShotSources{.window = &window,
                                                                   .encode = [](std::uint32_t, std::uint32_t, auto) {
                                                                     return std::expected<std::vector<std::uint8_t>,
                                                                                          std::string>(
                                                                         std::unexpect, "out of memory");
                                                                   }})),
            "The screenshot could not be encoded: out of memory");
}

TEST(ScreenshotTest, CropsAndScalesWithTheirCaption) {
  const std::optional<WindowImage> big(pattern(1920, 1080));
  deferred::Screenshot shot = window_shot();
  shot.caption = "The window, 1920×1080.";
  // The scale is 1 / 1920 = 0.00052, shown as 0.0005. The height would be 1080 / 1920 = 0.56 of a
  // pixel, and the result still has to be one pixel high.
  shot.max_dimension = 1;
  auto tiny = build_screenshot(shot, ShotSources{.window = &big});
  ASSERT_TRUE(tiny.has_value());
  const auto& image = std::get<ToolOutput::Image>(tiny->value);
  EXPECT_EQ(image.width, 1u);
  EXPECT_EQ(image.height, 1u);
  EXPECT_EQ(image.caption,
            "The window, 1920×1080. Scaled by 0.0005 from 1920×1080 for max_dimension; every _px rectangle is in the "
            "unscaled pixels.");
  shot.max_dimension = 1920;
  // 10 + 1910 = 1920 and 20 + 1060 = 1080, so the crop ends exactly on the picture's edges and is
  // allowed. Its longer side, 1910, is within max_dimension, so nothing is scaled and the caption
  // gains no sentence.
  shot.crop = Rect{10, 20, 1910, 1060};
  auto same = build_screenshot(shot, ShotSources{.window = &big});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(std::get<ToolOutput::Image>(same->value).caption, "The window, 1920×1080.");
  EXPECT_EQ(std::get<ToolOutput::Image>(same->value).width, 1910u);
}

TEST(LanczosTest, KeepsFlatAreasAndMatchesAFloat64Reference) {
  // A flat picture stays flat at any size.
  Rgba flat{std::vector<std::uint8_t>(40 * 30 * 4, 77), 40, 30};
  // 40 to 13 and 30 to 7 are uneven ratios, so sample positions shift from pixel to pixel; the
  // weights must still add up to one, also where an edge cuts the kernel.
  for (const auto v : lanczos::resize_rgba(flat.pixels, 40, 30, 13, 7)) ASSERT_EQ(v, 77);
  // Against a direct two-dimensional float64 Lanczos-3 sum, within rounding.
  const Rgba img = pattern(61, 37);
  const std::uint32_t dw = 20, dh = 11;
  const auto out = lanczos::resize_rgba(img.pixels, 61, 37, dw, dh);
  const auto kernel = [](double x) {
    x = std::fabs(x);
    if (x < 1e-12) return 1.0;
    if (x >= 3) return 0.0;
    const double p = M_PI * x;
    return 3 * std::sin(p) * std::sin(p / 3) / (p * p);
  };
  const auto weights = [&](std::uint32_t in, std::uint32_t out_size, std::uint32_t i) {
    // centre is the output pixel's middle in source pixels. When shrinking, stretch widens the
    // kernel to take in the pixels that merge: 61 to 20 gives 3.05, so output pixel 0 is centred
    // on 1.525 and draws on source pixels 0 to 10.
    const double scale = double(out_size) / in, stretch = std::max(1.0, 1 / scale), centre = (i + 0.5) / scale;
    std::vector<double> w(in, 0.0);
    double sum = 0;
    for (std::uint32_t k = 0; k < in; ++k) {
      const double d = (k + 0.5 - centre) / stretch;
      if (std::fabs(d) < 3) sum += w[k] = kernel(d);
    }
    // Near an edge part of the kernel falls outside the picture; dividing by the sum keeps the
    // brightness.
    for (double& v : w) v /= sum;
    return w;
  };
  double worst = 0;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const auto wy = weights(37, dh, y);
    for (std::uint32_t x = 0; x < dw; ++x) {
      const auto wx = weights(61, dw, x);
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (std::uint32_t sy = 0; sy < 37; ++sy) {
          for (std::uint32_t sx = 0; sx < 61; ++sx) v += wy[sy] * wx[sx] * img.pixels[(sy * 61 + sx) * 4 + c];
        }
        // The kernel has negative lobes, so a sum can leave the byte range. It is clamped once,
        // after both directions are summed.
        v = std::clamp(v, 0.0, 255.0);
        worst = std::max(worst, std::fabs(v - out[(y * dw + x) * 4 + c]));
      }
    }
  }
  // Rounding to a byte costs up to 0.5; the extra 0.001 allows for error in the arithmetic.
  EXPECT_LE(worst, 0.5 + 1e-3);
}

}  // namespace
}  // namespace vyo_explorer::mcp::frame
