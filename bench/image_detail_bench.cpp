// Image Detail's two costs, each beside the floor a bare implementation reaches:
//  - the overlay of 20,000 .sift features (a quarter tracked) over the photograph, one panel frame on a
//    headless Dear ImGui context, beside a bare Dear ImGui frame painting the same image and the same
//    33-point polylines and dots from points computed beforehand;
//  - on a headless GL context (llvmpipe when that is all there is), the photograph's upload as the panel
//    does it (RGBA rows made band by band on the pool, widened or, when a side passes 8192, shrunk by
//    area, the bands uploaded in order while the next ones are made), beside the same texels made the
//    plain way (the whole RGBA image on the pool, by the same area average when shrunk) and uploaded in
//    one glTexSubImage2D into a kept texture of the same size; both textures are read back once and
//    compared. The shrink alone is timed as well, into a kept buffer, on the pool and on one thread.
//
//   image_detail_bench [--frames N] [--uploads N]

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvane_core/features/optical_flow/gpu/gl_device.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/app/gl_textures.hpp"
#include "vyo_explorer/widgets/headless_gui.hpp"
#include "vyo_explorer/image_detail/area_shrink.hpp"
#include "vyo_explorer/image_detail/image_detail.hpp"
#include "vyo_explorer/image_detail/overlay.hpp"
#include "vyo_explorer/scene_renderer/gl_objects.hpp"

namespace {

using Steady = std::chrono::steady_clock;
namespace id = vyo_explorer::image_detail;
using orvane_core::camera::image::ImageU8;
using orvane_core::camera::image::ImageU8Pyramid;

constexpr std::uint32_t FEATURES = 20'000;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Textures that cost nothing: the overlay's figure leaves the GPU out.
class NoTextures final : public id::PhotoTextures {
 public:
  id::PhotoTexture upload(std::string_view name, id::ColorImage image) override {
    return {reinterpret_cast<ImTextureID>(std::intptr_t{1}), std::string(name), image.width, image.height};
  }
  void release(const id::PhotoTexture&) override {}
  std::uint32_t max_side() const override { return 8192; }
};

void overlay_bench(int frames) {
  // The demo's image 0 observes every point k with k mod 8 in {0, 7}: 5,000 of the 20,000 features.
  const auto node = vyo_explorer::scene::SceneNode::demo(orvane_core::reconstruction::demo(FEATURES));
  vyo_explorer::state::CachedSiftFeatures sift;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> x(10.0f, 1910.0f), y(10.0f, 1070.0f), r(1.5f, 9.0f), t(-0.4f, 0.4f);
  for (std::uint32_t k = 0; k < FEATURES; ++k) {
    const float s = r(rng), shear = t(rng);
    sift.positions_xy.push_back({x(rng), y(rng)});
    sift.affine_shapes.push_back({{{s, shear * s}, {0.0f, s * (1.0f - shear * 0.5f)}}});
  }
  sift.count = FEATURES;
  auto pyramid = std::make_shared<const ImageU8Pyramid>(
      ImageU8Pyramid::from_image(ImageU8(1920, 1080, 3, std::vector<std::uint8_t>(1920u * 1080u * 3u, 90)), 1));

  vyo_explorer::widgets::HeadlessGui gui(ImVec2(1600, 900));
  // The window's renderer takes draw lists past 65,536 vertices, as the OpenGL backend does.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  id::ImageDetail panel;
  panel.textures = std::make_unique<NoTextures>();
  id::ShowInputs in;
  in.node = &node;
  in.image = 0;
  in.photo = {vyo_explorer::state::photograph_requests::Displayed::Kind::Ready, pyramid, {}};
  in.sift = &sift;
  in.mode = vyo_explorer::state::OverlayMode::Features;
  in.settings.tracked_only = false;
  in.selected_point = 8;
  const auto ours = [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos(), room = ImGui::GetContentRegionAvail();
    in.panel_min = {at.x, at.y};
    in.panel_size = {room.x, room.y};
    (void)panel.show(in);
  };
  gui.move_pointer(ImVec2(-1, -1));
  gui.frame(ours);
  gui.frame(ours);
  const std::span<const id::DisplayFeature> features = panel.shown_features();
  const id::Mapping m = id::Mapping::of(
      id::DetailView{{node.id, 0}, {1920, 1080}, in.panel_size, {0, 0}, 1.0f}, in.panel_min);
  // The bare frame's points, colours and widths, worked out before the clock starts.
  struct Outline {
    std::array<ImVec2, 33> points;
    ImU32 colour;
    float width;
    ImVec2 dot;
    float dot_radius;
    ImU32 dot_colour;
  };
  std::vector<Outline> outlines;
  for (const id::DisplayFeature& f : features) {
    const id::Vec2 s = m.to_screen(f.position);
    const bool selected = f.point == 8;
    Outline o{id::overlay::ellipse_points(f.shape, s, m.scale), id::overlay::UNTRACKED_GREY, 0.5f, ImVec2(s[0], s[1]),
              0.0f, 0};
    if (selected) {
      o.colour = o.dot_colour = id::overlay::SELECTION_YELLOW;
      o.width = 2.0f;
      o.dot_radius = 4.0f;
    } else if (f.tracked()) {
      o.colour = id::overlay::TRACKED_GREEN;
      o.width = 1.0f;
      o.dot_radius = 2.0f;
      o.dot_colour = id::overlay::TRACKED_DOT_RED;
    }
    outlines.push_back(o);
  }
  const auto bare = [&] {
    const ImVec2 at = ImGui::GetCursorScreenPos(), room = ImGui::GetContentRegionAvail();
    ImGui::InvisibleButton("bare", room);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PushClipRect(at, ImVec2(at.x + room.x, at.y + room.y), true);
    painter->AddImage(reinterpret_cast<ImTextureID>(std::intptr_t{1}), ImVec2(m.rect_min[0], m.rect_min[1]),
                      ImVec2(m.rect_min[0] + m.display_size[0], m.rect_min[1] + m.display_size[1]));
    for (const Outline& o : outlines) {
      painter->AddPolyline(o.points.data(), 33, o.colour, ImDrawFlags_Closed, o.width);
      if (o.dot_radius > 0.0f) painter->AddCircleFilled(o.dot, o.dot_radius, o.dot_colour);
    }
    painter->PopClipRect();
  };
  std::vector<double> a, b;
  for (int f = 0; f < frames; ++f) {
    const auto t0 = Steady::now();
    gui.frame(ours);
    const auto t1 = Steady::now();
    gui.frame(bare);
    const auto t2 = Steady::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double ma = median_ms(a), mb = median_ms(b);
  fmt::print("overlay: {} features ({} drawn), 1920 x 1080 photograph in a 1600 x 900 window\n", FEATURES,
             features.size());
  fmt::print("  Image Detail frame  {:.3f} ms (median of {})\n", ma, frames);
  fmt::print("  bare polyline frame {:.3f} ms\n", mb);
  fmt::print("  ratio               {:.2f} (goal <= 1.5)\n", ma / mb);
}

// A width × height RGB image as opaque RGBA, the plain way: a parallel loop over rows.
void plain_widen(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba) {
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const tbb::blocked_range<std::uint32_t>& r) {
    for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
      const std::uint8_t* s = rgb + std::size_t{y} * width * 3;
      std::uint8_t* d = rgba + std::size_t{y} * width * 4;
      for (std::uint32_t x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
  });
}

std::vector<std::uint8_t> texels(GLuint texture, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTextureImage(texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(out.size()), out.data());
  return out;
}

void upload_bench(int uploads) {
  setenv("ORVANE_GPU_SOFTWARE", "1", 0);
  const std::shared_ptr<orvane_core::features::optical_flow::GlDevice> device =
      orvane_core::features::optical_flow::GlDevice::open("image detail bench").get();
  if (!device) {
    fmt::print("upload: no GL 4.5 device, skipped\n");
    return;
  }
  fmt::print("upload on {}\n", device->renderer());
  for (const auto& [w, h] : {std::pair{6000u, 4000u}, std::pair{10000u, 6000u}}) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    std::mt19937 rng(5);
    for (auto& v : rgb) v = std::uint8_t(rng());
    const ImageU8 photo(w, h, 3, rgb);
    std::vector<double> a, b;
    std::uint32_t uploaded_w = 0, uploaded_h = 0;
    bool same_texels = false;
    device->run([&] {
      vyo_explorer::app::GlTextures store;
      const std::unique_ptr<id::PhotoTextures> textures = id::photo_textures_in(store);
      // One upload first, for the size the device takes and the texels to compare.
      const id::PhotoTexture first = textures->upload_photograph("detail_0", photo.bytes(), w, h);
      glFinish();
      uploaded_w = first.width;
      uploaded_h = first.height;
      const std::vector<std::uint8_t> ours_texels =
          texels(GLuint(reinterpret_cast<std::uintptr_t>(first.id)), uploaded_w, uploaded_h);
      textures->release(first);
      // The plain side does the same work: the same RGBA texels of the same size, made on the pool (the
      // shrink by the same area average when a side passes the limit), then one whole upload into a
      // texture kept from run to run, as the panel's store keeps its storage.
      const bool shrunk = uploaded_w != w || uploaded_h != h;
      const std::optional<id::texture::AreaShrink> shrink =
          shrunk ? std::optional<id::texture::AreaShrink>(std::in_place, w, h, uploaded_w, uploaded_h) : std::nullopt;
      std::vector<std::uint8_t> rgba(std::size_t{uploaded_w} * uploaded_h * 4);
      GLuint plain = 0;
      glCreateTextures(GL_TEXTURE_2D, 1, &plain);
      glTextureStorage2D(plain, 1, GL_RGBA8, GLsizei(uploaded_w), GLsizei(uploaded_h));
      const auto plain_upload = [&] {
        if (shrink)
          shrink->rows(photo.bytes().data(), 3, 0, uploaded_h, rgba.data(), 4);
        else
          plain_widen(photo.bytes().data(), w, h, rgba.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTextureSubImage2D(plain, 0, 0, 0, GLsizei(uploaded_w), GLsizei(uploaded_h), GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba.data());
        glFinish();
      };
      plain_upload();
      same_texels = texels(plain, uploaded_w, uploaded_h) == ours_texels;
      for (int i = 0; i < uploads; ++i) {
        // The two in turn, so that a change of the machine's load reaches both alike.
        const auto t0 = Steady::now();
        const id::PhotoTexture t = textures->upload_photograph("detail_0", photo.bytes(), w, h);
        glFinish();
        const auto t1 = Steady::now();
        textures->release(t);
        const auto t2 = Steady::now();
        plain_upload();
        const auto t3 = Steady::now();
        a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        b.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      }
      glDeleteTextures(1, &plain);
    });
    const double ma = median_ms(a), mb = median_ms(b);
    fmt::print("  {} x {} photograph, uploaded as {} x {} RGBA8 by both (texels {})\n", w, h, uploaded_w,
               uploaded_h, same_texels ? "identical" : "DIFFER");
    fmt::print("    panel upload        {:.1f} ms (median of {})\n", ma, uploads);
    if (uploaded_w != w) {
      const id::texture::AreaShrink shrink(w, h, uploaded_w, uploaded_h);
      std::vector<std::uint8_t> rgba(std::size_t{uploaded_w} * uploaded_h * 4);
      std::vector<double> alone;
      for (int i = 0; i < uploads; ++i) {
        const auto s0 = Steady::now();
        shrink.rows(photo.bytes().data(), 3, 0, uploaded_h, rgba.data(), 4);
        alone.push_back(std::chrono::duration<double, std::milli>(Steady::now() - s0).count());
      }
      fmt::print("      the shrink alone  {:.1f} ms\n", median_ms(alone));
      alone.clear();
      {
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        for (int i = 0; i < std::min(uploads, 3); ++i) {
          const auto s0 = Steady::now();
          shrink.rows(photo.bytes().data(), 3, 0, uploaded_h, rgba.data(), 4);
          alone.push_back(std::chrono::duration<double, std::milli>(Steady::now() - s0).count());
        }
      }
      fmt::print("      on one thread     {:.1f} ms\n", median_ms(alone));
    }
    fmt::print("    plain {} then one upload {:.1f} ms\n", uploaded_w != w ? "shrink" : "widen", mb);
    fmt::print("    ratio               {:.2f} (goal <= 1.5)\n", ma / mb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200, uploads = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--frames") frames = std::max(10, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--uploads") uploads = std::max(1, std::atoi(argv[i + 1]));
  }
  spdlog::set_level(spdlog::level::warn);
  overlay_bench(frames);
  upload_bench(uploads);
  return 0;
}
