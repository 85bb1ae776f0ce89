// The screenshot pipeline's steps on synthetic window pictures: the BGRA swap of a read-back copy, the
// Lanczos-3 scaling to a 1024-pixel longer side and the PNG encoding; and the widget capture of a pass
// with 1,000 and 5,000 widgets. bench/screenshot_bench.py runs it beside Pillow.
//
//   screenshot_bench DIR    writes DIR/{w}x{h}.rgba and DIR/{w}x{h}_1024.rgba, prints one JSON object

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/dock/dock_state.hpp"
#include "vyo_explorer/mcp/lanczos.hpp"
#include "vyo_explorer/mcp/screenshot.hpp"
#include "vyo_explorer/mcp/widget_frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace frame = vyo_explorer::mcp::frame;

// A window-like picture: panels of flat colour with borders, gradients, text-like speckle and a photo-like
// noisy area, so that both the filter and the encoder see what screenshots hold.
std::vector<std::uint8_t> synthetic(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  std::uint32_t seed = 12345;
  const auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
      const bool panel_edge = x % 400 < 2 || y % 300 < 2;
      const bool photo = x > w / 3 && x < 2 * w / 3 && y > h / 4 && y < 3 * h / 4;
      const bool glyph = (y % 20 < 12) && (x % 9 < 5) && ((x / 9 + y / 20) % 3 != 0) && x % 400 < 200;
      if (panel_edge) {
        p[0] = p[1] = p[2] = 90;
      } else if (photo) {
        p[0] = std::uint8_t((x * 255) / w + rnd() / 8);
        p[1] = std::uint8_t((y * 255) / h + rnd() / 8);
        p[2] = std::uint8_t(128 + rnd() / 4);
      } else if (glyph) {
        p[0] = p[1] = p[2] = 220;
      } else {
        p[0] = 26;
        p[1] = 26;
        p[2] = 31;
      }
      p[3] = 255;
    }
  }
  return px;
}

template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// One pass drawing `n` buttons in rows, then its capture.
double capture_ms(int n) {
  vyo_explorer::widgets::HeadlessGui gui(ImVec2(1920, 1080));
  vyo_explorer::widgets::Registry records;
  const vyo_explorer::dock::DockState dock;
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    gui.frame([&] {
      vyo_explorer::widgets::RecordingScope recording(records);
      for (int i = 0; i < n; ++i) {
        if (i % 40 != 0) ImGui::SameLine();
        vyo_explorer::widgets::button(fmt::format("b{}", i));
      }
    });
    const auto t0 = Clock::now();
    const auto captured =
        vyo_explorer::mcp::widgets::WidgetFrame::capture(*gui.context(), records, dock, {1920, 1080});
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (captured->widgets().size() != std::size_t(n)) std::fprintf(stderr, "captured %zu of %d\n", captured->widgets().size(), n);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: screenshot_bench DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  std::string json = "{";
  for (const auto& [w, h] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
    const std::vector<std::uint8_t> rgba = synthetic(w, h);
    write_file(fmt::format("{}/{}x{}.rgba", dir, w, h), rgba);
    // The swap as the read-back does it: padded rows of a BGRA copy into packed RGBA.
    const std::uint32_t padded = frame::padded_row_bytes(w);
    std::vector<std::uint8_t> copy(std::size_t(padded) * h);
    for (std::uint32_t y = 0; y < h; ++y) std::copy_n(rgba.data() + std::size_t(y) * w * 4, w * 4, copy.data() + std::size_t(y) * padded);
    const double swap = best_ms(5, [&] {
      auto image = frame::assemble(std::span<const std::uint8_t>(copy), w, h, padded, frame::SurfaceFormat::Bgra8Unorm, true);
      if (!image) std::abort();
    });
    const std::uint32_t dw = 1024, dh = std::uint32_t(std::lround(double(h) * 1024.0 / w));
    std::vector<std::uint8_t> small;
    const double resize = best_ms(3, [&] { small = vyo_explorer::mcp::lanczos::resize_rgba(rgba, w, h, dw, dh); });
    write_file(fmt::format("{}/{}x{}_1024.rgba", dir, w, h), small);
    std::size_t png_bytes = 0;
    const double png = best_ms(3, [&] { png_bytes = frame::encode_png(w, h, rgba)->size(); });
    json += fmt::format(R"("{}x{}": {{"swap_ms": {:.3f}, "lanczos_ms": {:.3f}, "lanczos_size": [{}, {}], "png_ms": {:.3f}, "png_bytes": {}}}, )",
                        w, h, swap, resize, dw, dh, png, png_bytes);
  }
  json += fmt::format(R"("capture_ms": {{"1000": {:.4f}, "5000": {:.4f}}}}})", capture_ms(1000), capture_ms(5000));
  std::puts(json.c_str());
  return 0;
}
