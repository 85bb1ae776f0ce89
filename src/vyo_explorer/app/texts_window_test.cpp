// Every panel's drawn texts in the viewer's real window under a private X server with openbox, at a narrow
// window and at the stock size: read back from the glyphs the frame drew, none runs past its panel's edge or
// is cut inside a word or a number, no row is a lone ellipsis, and no wrapped label breaks inside a word.

#include "orvane_archive_io/workspace.hpp"
#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/app_window_test_support.hpp"
#include "vyo_explorer/app/photographed_scene_test_support.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/reconstruction/demo.hpp"
#include "vyo_explorer/dock/tab.hpp"
#include "vyo_explorer/layout/layout.hpp"
#include "vyo_explorer/layout/layout_application.hpp"
#include "vyo_explorer/intrinsics_detail/format.hpp"
#include "vyo_explorer/track_view/row.hpp"

namespace vyo_explorer {
namespace {

using dock::Tab;

// One glyph as the frame drew it.
struct Glyph {
  ImWchar c = 0;
  ImVec2 min, max;
  float pen_x = 0.0f, pen_y = 0.0f, advance = 0.0f, space = 0.0f;
  bool clipped = false;  // drawn wider than the clip rectangle allows, or cut by it
};

// Glyphs drawn one after the other on one line: one text, or labels set side by side.
struct TextRun {
  std::string window;
  std::u32string text;
  std::vector<Glyph> glyphs;
  std::vector<std::size_t> at;  // the position in `text` of each glyph
};

std::string utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) {
    char buf[5] = {};
    ImTextCharToUtf8(buf, static_cast<unsigned int>(c));
    out += buf;
  }
  return out;
}

// Where in the atlas each glyph of every font lies, so that the quads of a draw list read as characters.
struct GlyphAtlas {
  struct Entry {
    const ImFontGlyph* glyph;
    const ImFont* font;
  };
  std::map<std::pair<float, float>, Entry> by_corner;
  GlyphAtlas() {
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
      for (const ImFontGlyph& g : font->Glyphs) {
        if (g.Visible) by_corner.emplace(std::pair{g.U0, g.V0}, Entry{&g, font});
      }
    }
  }
};

// The glyph runs of one window's draw list: quads whose corners are a glyph's atlas corners, grouped into
// runs along a line.
std::vector<TextRun> runs_of(const ImGuiWindow& window, const ImDrawList& list, const GlyphAtlas& atlas,
                         bool scrolls_sideways) {
  std::vector<TextRun> runs;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback != nullptr) continue;
    const ImVec4 clip = cmd.ClipRect;
    const unsigned end = cmd.IdxOffset + cmd.ElemCount;
    TextRun* run = nullptr;
    const Glyph* last = nullptr;
    for (unsigned k = cmd.IdxOffset; k + 6 <= end;) {
      const auto idx = [&](unsigned i) { return static_cast<unsigned>(list.IdxBuffer[i]) + cmd.VtxOffset; };
      const unsigned a = idx(k);
      const bool quad = idx(k + 1) == a + 1 && idx(k + 2) == a + 2 && idx(k + 3) == a && idx(k + 4) == a + 2 &&
                        idx(k + 5) == a + 3;
      if (!quad) {
        k += 3;
        continue;
      }
      const ImDrawVert& v0 = list.VtxBuffer[static_cast<int>(a)];
      const ImDrawVert& v2 = list.VtxBuffer[static_cast<int>(a + 2)];
      const auto found = atlas.by_corner.find({v0.uv.x, v0.uv.y});
      if (found == atlas.by_corner.end() || v0.uv.x == v2.uv.x) {
        k += 6;
        continue;
      }
      const ImFontGlyph& g = *found->second.glyph;
      const float full = g.X1 - g.X0;
      const float scale = std::fabs(g.V1 - g.V0) > 0 && g.Y1 > g.Y0 ? (v2.pos.y - v0.pos.y) / (g.Y1 - g.Y0) : 1.0f;
      Glyph out;
      out.c = static_cast<ImWchar>(g.Codepoint);
      out.min = v0.pos;
      out.max = v2.pos;
      out.pen_x = v0.pos.x - g.X0 * scale;
      out.pen_y = v0.pos.y - g.Y0 * scale;
      out.advance = g.AdvanceX * scale;
      const ImFontGlyph* space = found->second.font->FindGlyphNoFallback(' ');
      out.space = space != nullptr ? space->AdvanceX * scale : out.advance;
      // Cut by the CPU (its right atlas edge moved in) or reaching past the clip rectangle's sides.
      const bool cut = v2.uv.x != g.U1 && std::fabs((v2.pos.x - v0.pos.x) - full * scale) > 0.5f;
      // A glyph's ink may overhang its pen position by its bearing: the left side is judged by the pen.
      out.clipped = !scrolls_sideways && (cut || out.max.x > clip.z + 0.5f || out.pen_x < clip.x - 0.5f);
      // Glyphs wholly outside the clip rectangle are not seen by a person; the ones that show are.
      const bool visible = out.max.x > clip.x && out.min.x < clip.z && out.max.y > clip.y && out.min.y < clip.w;
      k += 6;
      if (!visible) continue;
      const bool joins = last != nullptr && std::fabs(out.pen_y - last->pen_y) < 0.5f &&
                         out.pen_x >= last->pen_x + last->advance - 0.5f &&
                         out.pen_x - (last->pen_x + last->advance) < 2.5f * out.space;
      if (!joins) {
        runs.push_back(TextRun{window.Name, {}, {}, {}});
        run = &runs.back();
      } else {
        const float gap = out.pen_x - (last->pen_x + last->advance);
        const int blanks = static_cast<int>(std::lround(gap / std::max(out.space, 1.0f)));
        run->text.append(static_cast<std::size_t>(std::max(blanks, 0)), U' ');
      }
      run->at.push_back(run->text.size());
      run->text.push_back(out.c);
      run->glyphs.push_back(out);
      last = &run->glyphs.back();
    }
  }
  return runs;
}

// The pen positions of glyphs that something else is drawn over or through: a shape drawn after it (a
// data dot, a curve), a thin line across it (a tick, a zero line, a grid line) that no opaque fill drawn
// since hides, or a glyph of another text. A text's dark halo (its own copies a point off) is no other text.
// With `scene_below`, what was drawn before the text is the picture it is laid over (the 3-D view's grid
// and corner axes, whose letters the hover line may pass over where the layout puts both), and only a
// shape drawn over it counts; its overlay lines are kept apart by the viewport's own test.
std::vector<ImVec2> covered_glyphs(const ImDrawList& list, const GlyphAtlas& atlas, bool scene_below = false) {
  struct Box {
    ImVec2 min, max;
    std::size_t order;
    bool opaque = false;
    ImWchar c = 0;
    float pen_x = 0, pen_y = 0, advance = 0;
    bool halo = false;  // one of the copies a point off that a later glyph draws over
  };
  std::vector<Box> glyphs, shapes;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  const ImTextureID fonts = ImGui::GetIO().Fonts->TexID;
  std::size_t order = 0;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    if (cmd.UserCallback != nullptr || cmd.TextureId != fonts) continue;
    const ImVec4 clip = cmd.ClipRect;
    const unsigned end = cmd.IdxOffset + cmd.ElemCount;
    for (unsigned k = cmd.IdxOffset; k + 3 <= end; k += 3, ++order) {
      const ImDrawVert* v[3];
      for (unsigned i = 0; i < 3; ++i) v[i] = &list.VtxBuffer[static_cast<int>(list.IdxBuffer[k + i] + cmd.VtxOffset)];
      Box b{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX), order};
      for (const ImDrawVert* x : v) {
        b.min = ImVec2(std::min(b.min.x, x->pos.x), std::min(b.min.y, x->pos.y));
        b.max = ImVec2(std::max(b.max.x, x->pos.x), std::max(b.max.y, x->pos.y));
      }
      b.min = ImVec2(std::max(b.min.x, clip.x), std::max(b.min.y, clip.y));
      b.max = ImVec2(std::min(b.max.x, clip.z), std::min(b.max.y, clip.w));
      if (b.min.x >= b.max.x || b.min.y >= b.max.y) continue;
      const auto alpha = [&](int i) { return v[i]->col >> IM_COL32_A_SHIFT; };
      const bool transparent = alpha(0) == 0 && alpha(1) == 0 && alpha(2) == 0;
      const bool untextured = std::fabs(v[0]->uv.x - white.x) < 1e-6f && std::fabs(v[0]->uv.y - white.y) < 1e-6f;
      // A glyph's quad: the first of its two triangles carries its atlas corner. Anything else drawn with
      // the font atlas is a shape: filled ones take its white pixel, thin lines its baked line strip.
      const auto found = untextured ? atlas.by_corner.end() : atlas.by_corner.find({v[0]->uv.x, v[0]->uv.y});
      if (found == atlas.by_corner.end()) {
        b.opaque = untextured && alpha(0) == 255 && alpha(1) == 255 && alpha(2) == 255;
        if (!transparent) shapes.push_back(b);
        continue;
      }
      if (list.IdxBuffer[k + 1] != list.IdxBuffer[k] + 1) continue;
      const ImFontGlyph& g = *found->second.glyph;
      const float scale = g.Y1 > g.Y0 ? (v[2]->pos.y - v[0]->pos.y) / (g.Y1 - g.Y0) : 1.0f;
      b.c = static_cast<ImWchar>(g.Codepoint);
      b.pen_x = v[0]->pos.x - g.X0 * scale;
      b.pen_y = v[0]->pos.y - g.Y0 * scale;
      b.advance = g.AdvanceX * scale;
      glyphs.push_back(b);
    }
  }
  for (std::size_t i = 0; i < glyphs.size(); ++i)
    for (std::size_t j = i + 1; j < glyphs.size() && !glyphs[i].halo; ++j)
      glyphs[i].halo = glyphs[j].c == glyphs[i].c && std::fabs(glyphs[j].pen_x - glyphs[i].pen_x) <= 1.5f &&
                       std::fabs(glyphs[j].pen_y - glyphs[i].pen_y) <= 1.5f;
  const auto meet = [](const Box& a, const Box& b, float inset) {
    return a.min.x + inset < b.max.x && b.min.x + inset < a.max.x && a.min.y + inset < b.max.y && b.min.y + inset < a.max.y;
  };
  const auto contains = [](const Box& outer, const Box& inner) {
    return outer.min.x <= inner.min.x && outer.min.y <= inner.min.y && outer.max.x >= inner.max.x && outer.max.y >= inner.max.y;
  };
  std::vector<ImVec2> out;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Box& g = glyphs[i];
    if (g.halo) continue;
    bool covered = false;
    for (const Box& s : shapes) {
      const float w = s.max.x - s.min.x, h = s.max.y - s.min.y;
      const bool line = std::min(w, h) <= 3.0f && std::max(w, h) >= 8.0f;
      const bool through = line && meet(s, g, 0.0f) &&
                           (w > h ? s.min.y > g.min.y + 1 && s.max.y < g.max.y - 1 : s.min.x > g.min.x + 1 && s.max.x < g.max.x - 1);
      // A line drawn before the glyph shows through it unless an opaque fill drawn since lies under the glyph.
      const bool hidden = s.order < g.order && std::any_of(shapes.begin(), shapes.end(), [&](const Box& f) {
                            return f.opaque && f.order > s.order && f.order < g.order && contains(f, g);
                          });
      if ((s.order > g.order && meet(s, g, 1.0f)) || (through && !hidden && !scene_below)) {
        covered = true;
        break;
      }
    }
    for (std::size_t j = 0; j < glyphs.size() && !covered && !scene_below; ++j) {
      const Box& o = glyphs[j];
      // Neighbours of one text touch by their bearings; a text's halo is no other text.
      const bool same_line = std::fabs(o.pen_y - g.pen_y) < 0.5f &&
                             (std::fabs(o.pen_x - (g.pen_x + g.advance)) < 0.5f || std::fabs(g.pen_x - (o.pen_x + o.advance)) < 0.5f);
      if (j != i && !same_line && !o.halo && meet(o, g, 1.5f)) covered = true;
    }
    if (covered) out.push_back(ImVec2(g.pen_x, g.pen_y));
  }
  return out;
}

std::u32string decoded(const std::string& utf8_text) {
  std::u32string text;
  for (const char* s = utf8_text.c_str(); *s != '\0';) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, nullptr);
    text.push_back(static_cast<char32_t>(c));
  }
  return text;
}

bool word_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c > 0x7f;
}

// What is wrong with one run, or nothing. `middle_ok`: a text shortened in its middle is what the panel is
// to draw there (an identifier of Track View, the outcome line of Background Task); `labels`: the texts of
// the frame's controls, whose own "…" (as in "Refit spline…") is no shortening.
std::vector<std::string> faults_of(const TextRun& run, bool middle_ok, const std::vector<std::u32string>& labels) {
  std::vector<std::string> out;
  const std::string text = utf8(run.text);
  for (const Glyph& g : run.glyphs) {
    if (g.clipped) {
      out.push_back("cut at the edge: \"" + text + "\"");
      break;
    }
  }
  std::u32string bare = run.text;
  std::erase(bare, U' ');
  if (bare == U"\u2026" || bare == U"...") out.push_back("a lone ellipsis");
  for (std::size_t i = 0; i < run.text.size(); ++i) {
    const bool dots = run.text.compare(i, 3, U"...") == 0;
    if (run.text[i] != U'\u2026' && !dots) continue;
    const std::size_t after = i + (dots ? 3 : 1);
    const bool glued_before = i > 0 && word_char(run.text[i - 1]);
    const bool glued_after = after < run.text.size() && word_char(run.text[after]);
    // A word shortened in its middle is never a control's own "…".
    const bool own = !(glued_before && glued_after) && std::any_of(labels.begin(), labels.end(), [&](const std::u32string& l) {
      return l.find(U'\u2026') != std::u32string::npos && run.text.find(l) != std::u32string::npos;
    });
    if ((glued_before || glued_after) && !middle_ok && !own)
      out.push_back("shortened inside a word: \"" + text + "\"");
    if (dots) i += 2;
  }
  return out;
}

// A panel's body and its leaf's tab row, by the name of the window they are drawn in.
bool in_panel(const ImGuiWindow& w, Tab tab, const std::string& leaf) {
  const std::string name = w.Name;
  const std::string body = std::string(dock::wire_name(tab)) + "##body";
  return name.find(body) != std::string::npos || name == leaf;
}

class TextsWindow : public app_window_test::WindowTest {
 protected:
  // Room for a 1920 x 1080 window with its frame.
  TextsWindow() : WindowTest("2048x1200x24") {}

  // The folders the test wrote go once the app that read them has gone.
  void TearDown() override {
    WindowTest::TearDown();
    for (const auto& dir : made_dirs_) std::filesystem::remove_all(dir);
  }

  // The demo at the size of the example's output, with a track on the bench from a point of it, an image
  // and that point selected.
  // With `photographs`, each image has a photograph on disk, so that Image Detail draws it with its
  // features and the camera layer.
  void open(bool photographs = false) {
    const auto opened = [&](const std::filesystem::path& path) {
      state_->open_files({path});
      while (state_->background_task) {
        (void)state_->poll_background_task();
        std::this_thread::yield();
      }
    };
    {
      // Saved and opened again, so that Background Task shows a finished run with its phase rows.
      const auto dir = std::filesystem::path(::testing::TempDir()) / ("texts-window-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      made_dirs_.push_back(dir);
      auto reconstruction = orvane_core::reconstruction::demo(36660);
      if (photographs) {
        for (const auto& image : reconstruction.image_table.images) {
          const auto& camera = reconstruction.image_table.cameras[image.camera_index];
          std::vector<std::uint8_t> grey(std::size_t(camera.width) * camera.height);
          for (std::uint32_t y = 0; y < camera.height; ++y)
            for (std::uint32_t x = 0; x < camera.width; ++x)
              grey[std::size_t(y) * camera.width + x] = std::uint8_t(60 + ((x / 64 + y / 64) % 2) * 40 + (x * 60) / camera.width);
          std::filesystem::create_directories((dir / image.name).parent_path());
          ASSERT_TRUE(orvane_core::camera::codecs::write_jpeg(
              dir / image.name, orvane_core::camera::image::ImageU8(camera.width, camera.height, 1, std::move(grey)), 85));
        }
      }
      const scene::ReconId demo = state_->append_node(scene::SceneNode::demo(std::move(reconstruction)));
      ASSERT_FALSE(state_->write_node(demo, dir / "scene.zuvo", true, std::nullopt).has_value());
      state_->nodes.clear();
      opened(dir / "scene.zuvo");
    }
    ASSERT_FALSE(state_->nodes.empty());
    id_ = state_->nodes.front().id;
    state_->selected_recon = id_;
    state_->select_image(scene::ImageRef{id_, 0});
    // Named longer than Track View is wide at the stock size, so that its header has to give way there too.
    const auto put = state_->put_point_on_bench(id_, 29, "the track of point twenty-nine on the bench of this scene");
    ASSERT_TRUE(put.has_value()) << put.error();
    state_->select_point(id_, 29);
    start_app();
  }

  // A second reconstruction whose images have photographs and features on disk, its first image shown in
  // Image Detail, so that the camera layer's labels meet feature dots.
  void open_with_features() {
    const auto dir = app_window_test::fresh_workspace("texts-window-features-");
    made_dirs_.push_back(dir);
    auto scene = photographed_scene::keypoint_scene(400);
    ASSERT_TRUE(photographed_scene::write_photographs(scene, dir));
    ASSERT_TRUE(photographed_scene::write(std::move(scene), dir / "features.zuvo", "scene"));
    state_->open_files({dir / "features.zuvo"});
    while (state_->background_task) {
      (void)state_->poll_background_task();
      std::this_thread::yield();
    }
    ASSERT_EQ(state_->nodes.size(), 2u);
    const scene::ReconId id = state_->nodes.back().id;
    state_->selected_recon = id;
    state_->select_image(scene::ImageRef{id, 0});
    for (int i = 0; i < 4; ++i) frame();
  }

  void resize(int w, int h) {
    glfwSetWindowSize(app_->window(), w, h);
    frames_until([&] {
      int fw = 0, fh = 0;
      glfwGetFramebufferSize(app_->window(), &fw, &fh);
      return fw == w && fh == h;
    }, "the window resized");
    for (int i = 0; i < 4; ++i) frame();
  }

  // Brings the tab to the front of its leaf; the name of the leaf's window.
  std::string front(Tab tab) {
    const auto place = state_->dock.find_tab(tab);
    EXPECT_TRUE(place);
    if (!place) return {};
    state_->dock.surfaces[place->surface].tree.nodes[place->node].active = place->position;
    for (int i = 0; i < 4; ++i) frame();
    return fmt::format("##dock {} leaf {}", place->surface, place->node);
  }

  // The faults of every text the panel drew in the last frame.
  std::vector<std::string> faults(Tab tab, const std::string& leaf, bool tab_row_only = false, bool clear_of_data = false) {
    const GlyphAtlas atlas;
    std::vector<std::string> out;
    std::vector<std::u32string> labels;
    for (const widgets::Record& r : app_->widget_records.records()) labels.push_back(decoded(r.label));
    // Track View shortens identifiers in their middle; Background Task its outcome line and Action Log its
    // rows (sentences, between their words).
    // Every panel may shorten an identifier (a word with a "_", as pt3d_<hash>_<index>) in its middle.
    const auto middle_ok = [&](const TextRun& run) {
      for (std::size_t at = run.text.find(U'\u2026'); at != std::u32string::npos; at = run.text.find(U'\u2026', at + 1)) {
        std::size_t b = at, e = at;
        while (b > 0 && run.text[b - 1] != U' ') --b;
        while (e < run.text.size() && run.text[e] != U' ') ++e;
        if (run.text.substr(b, e - b).find(U'_') != std::u32string::npos) return true;
      }
      return (tab == Tab::TrackView && run.text.find(U' ') == std::u32string::npos) || tab == Tab::BackgroundTask ||
             tab == Tab::ActionLog;
    };
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (ImGuiWindow* w : g.Windows) {
      if (!w->Active || w->Hidden || w->DrawList == nullptr || !in_panel(*w, tab, leaf)) continue;
      if (tab_row_only && w->Name != leaf) continue;
      // Headings and threshold boxes drawn just above rows that scroll sideways scroll with them (Track
      // View's table): what runs past the edge there is reached by scrolling.
      const auto above_sideways_rows = [&](float top, float bottom) {
        for (ImGuiWindow* c : g.Windows) {
          if (c->ParentWindow != w || !c->Active || !c->ScrollbarX) continue;
          if (bottom <= c->Pos.y + 0.5f && top >= c->Pos.y - 4 * ImGui::GetFrameHeightWithSpacing()) return true;
        }
        return false;
      };
      const std::vector<ImVec2> covered =
          clear_of_data ? covered_glyphs(*w->DrawList, atlas, tab == Tab::Viewer3D) : std::vector<ImVec2>{};
      const std::vector<TextRun> rows_here = runs_of(*w, *w->DrawList, atlas, w->ScrollbarX);
      for (const TextRun& run : rows_here) {
        for (const Glyph& gl : run.glyphs) {
          if (std::any_of(covered.begin(), covered.end(), [&](ImVec2 p) {
                return std::fabs(p.x - gl.pen_x) < 0.5f && std::fabs(p.y - gl.pen_y) < 0.5f;
              })) {
            out.push_back("not clear of a tick, line, text or data: \"" + utf8(run.text) + "\"");
            break;
          }
        }
        if (above_sideways_rows(run.glyphs.front().min.y, run.glyphs.front().max.y)) continue;
        for (std::string& f : faults_of(run, middle_ok(run), labels)) out.push_back(std::move(f));
        // The tree's counts read as what they count: "36.7K pts", never "36.7"; a bench row names its
        // item before its count, never "3 in" alone.
        static const std::regex bare_count(R"(\s*([0-9]+\.[0-9][KM]?|[0-9]+[KM])\s*)");
        static const std::regex bare_in(R"(\s*[0-9]+ in\s*)");
        const std::string text = utf8(run.text);
        if (tab == Tab::Scene && std::regex_match(text, bare_count)) out.push_back("a count without its unit: \"" + text + "\"");
        if (tab == Tab::Scene && std::regex_match(text, bare_in)) out.push_back("a count without its row's name: \"" + text + "\"");
        // A reading keeps its value: "max pair angle: …" has given its number up.
        static const std::regex bare_label(R"(.*:\s*\u2026\s*)");
        if (std::regex_match(text, bare_label)) out.push_back("a label without its value: \"" + text + "\"");
        // A phase's time is never all its row shows: alone on its line, it stands under its row's last line
        // of text, which has no time of its own.
        static const std::regex bare_time(R"(\s*[0-9.<]+ ?(ns|\u00b5s|ms|s|min|h)( \u25B6)?\s*)");
        if (tab == Tab::BackgroundTask && std::regex_match(text, bare_time)) {
          const float y = run.glyphs.front().pen_y, line = ImGui::GetTextLineHeight();
          const auto on_line = [&](float at) {
            std::vector<const TextRun*> found;
            for (const TextRun& o : rows_here)
              if (&o != &run && std::fabs(o.glyphs.front().pen_y - at) < 0.5f) found.push_back(&o);
            return found;
          };
          const std::vector<const TextRun*> above = on_line(y - line);
          const bool under_its_text = !above.empty() && std::none_of(above.begin(), above.end(), [&](const TextRun* o) {
            return std::regex_match(utf8(o->text), bare_time);
          });
          // A row scrolled partly out of view at the top may show its time's line alone.
          const bool text_above_view = run.glyphs.front().min.y - line < w->InnerClipRect.Min.y;
          if (on_line(y).empty() && !under_its_text && !text_above_view)
            out.push_back("a time without its row's name: \"" + text + "\"");
        }
        // A word shortened in its middle (an identifier) only where it would not fit whole between its start
        // and the panel's edge, its counts given way; a word before a "…" is a whole word of the text.
        for (std::size_t i = run.text.find(U'\u2026'); i != std::u32string::npos; i = run.text.find(U'\u2026', i + 1)) {
          std::size_t b = i, e = i + 1;
          while (b > 0 && word_char(run.text[b - 1]) && run.text[b - 1] != U'\u2026') --b;
          while (e < run.text.size() && word_char(run.text[e]) && run.text[e] != U'\u2026') ++e;
          const std::u32string head = run.text.substr(b, i - b), tail = run.text.substr(i + 1, e - i - 1);
          if (head.empty()) continue;
          for (const widgets::Record& r : app_->widget_records.records()) {
            if (r.window != w->Name || r.hover.empty() || r.hover == r.label) continue;
            const std::u32string shown = decoded(r.label), whole = decoded(r.hover);
            // Only a shortening of the hover text: a control's description on hover is another text.
            if (shown.find(head + U"\u2026" + tail) == std::u32string::npos ||
                !whole.starts_with(shown.substr(0, shown.find(U'\u2026'))))
              continue;
            std::vector<std::u32string> words;
            for (std::size_t a = 0; a < whole.size();) {
              std::size_t z = a;
              while (z < whole.size() && whole[z] != U' ' && whole[z] != U'\n') ++z;
              if (z > a) words.push_back(whole.substr(a, z - a));
              a = z + 1;
            }
            const auto glyph_of = [&](std::size_t pos) -> const Glyph* {
              for (std::size_t k = 0; k < run.at.size(); ++k)
                if (run.at[k] == pos) return &run.glyphs[k];
              return nullptr;
            };
            const Glyph* start = glyph_of(b);
            if (tail.empty()) {
              if (std::find(words.begin(), words.end(), head) == words.end())
                out.push_back("a word cut before its \"…\": \"" + text + "\"");
              continue;
            }
            for (const std::u32string& x : words) {
              if (!x.starts_with(head) || !x.ends_with(tail) || x.size() <= head.size() + tail.size()) continue;
              const std::string word = utf8(x);
              if (start != nullptr && start->pen_x + ImGui::CalcTextSize(word.c_str()).x <= w->InnerClipRect.Max.x)
                out.push_back("shortened in the middle though it fits whole: \"" + text + "\" (" + word + ")");
            }
          }
        }
      }
      // A control whose text runs past the panel's edge, also where the edge falls between two glyphs
      // (the toolkit then leaves the next ones out whole).
      const auto heads_sideways_rows = [&](const widgets::Record& r) {
        return above_sideways_rows(r.rect.y, r.rect.y + r.rect.height);
      };
      const float edge = std::min(w->InnerRect.Max.x, w->OuterRectClipped.Max.x);
      const std::vector<TextRun> drawn = runs_of(*w, *w->DrawList, atlas, w->ScrollbarX);
      // How many of the glyphs drawn lie inside the rectangle.
      const auto glyphs_in = [&](const widgets::Rect& rect) {
        std::size_t n = 0;
        for (const TextRun& run : drawn)
          for (const Glyph& gl : run.glyphs) {
            const float cx = (gl.min.x + gl.max.x) / 2, cy = (gl.min.y + gl.max.y) / 2;
            n += cx >= rect.x && cx <= rect.x + rect.width && cy >= rect.y && cy <= rect.y + rect.height ? 1 : 0;
          }
        return n;
      };
      const auto visible_chars = [](const std::string& label) {
        std::u32string t = decoded(label);
        std::erase_if(t, [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n'; });
        return t.size();
      };
      for (const widgets::Record& r : app_->widget_records.records()) {
        // Labels and rows name what they draw; a button's name may be a description of it.
        const bool texted = r.role == widgets::Role::Label || r.role == widgets::Role::Selectable;
        if (!texted || r.window != w->Name || r.label.empty() || w->ScrollbarX) continue;
        if (r.rect.x + r.rect.width > edge + 0.5f && r.rect.x < edge && r.rect.y < w->InnerClipRect.Max.y &&
            r.rect.y + r.rect.height > w->InnerClipRect.Min.y && !heads_sideways_rows(r) &&
            glyphs_in(r.rect) < visible_chars(r.label))
          out.push_back(fmt::format("runs past the edge: \"{}\"", r.label));
      }
      // A row of the tree wholly in view draws all of its text: its name is never left out or shortened.
      for (const widgets::Record& r : app_->widget_records.records()) {
        if (tab != Tab::Scene || r.role != widgets::Role::Selectable || r.window != w->Name || r.label.empty()) continue;
        const ImRect clip = w->InnerClipRect;
        if (r.rect.x < clip.Min.x || r.rect.y < clip.Min.y || r.rect.x + r.rect.width > clip.Max.x + 0.5f ||
            r.rect.y + r.rect.height > clip.Max.y + 0.5f)
          continue;
        if (glyphs_in(r.rect) < visible_chars(r.label)) out.push_back("a row that leaves out its text: \"" + r.label + "\"");
      }
      // A label that gave way entirely, its text only on hover, where the panel shows it.
      for (const widgets::Record& r : app_->widget_records.records()) {
        if (r.role == widgets::Role::Label && r.window == w->Name && r.label.empty() && !r.hover.empty() &&
            r.rect.y < w->InnerClipRect.Max.y && r.rect.y + r.rect.height > w->InnerClipRect.Min.y)
          out.push_back("given way entirely: \"" + r.hover + "\"");
      }
      // A wrapped label breaks between words: each of its lines after the first starts after a blank.
      for (const widgets::Record& r : app_->widget_records.records()) {
        if (r.role != widgets::Role::Label || r.window != w->Name || r.label.find('\n') != std::string::npos) continue;
        const std::u32string text = decoded(r.label);
        std::vector<const Glyph*> inside;
        std::vector<TextRun> all = runs_of(*w, *w->DrawList, atlas, w->ScrollbarX);
        for (const TextRun& run : all)
          for (const Glyph& gl : run.glyphs) {
            const float cx = (gl.min.x + gl.max.x) / 2, cy = (gl.min.y + gl.max.y) / 2;
            if (cx >= r.rect.x && cx <= r.rect.x + r.rect.width && cy >= r.rect.y && cy <= r.rect.y + r.rect.height)
              inside.push_back(&gl);
          }
        std::vector<std::size_t> chars;
        for (std::size_t i = 0; i < text.size(); ++i)
          if (text[i] != U' ' && text[i] != U'\t') chars.push_back(i);
        if (inside.size() != chars.size() || inside.size() < 2) continue;
        for (std::size_t i = 1; i < inside.size(); ++i) {
          if (!(inside[i]->pen_y > inside[i - 1]->pen_y + 0.5f && chars[i] == chars[i - 1] + 1)) continue;
          // A word wider than the label's lines may break between its characters, and only such a word.
          std::size_t b = chars[i], e = chars[i];
          while (b > 0 && text[b - 1] != U' ' && text[b - 1] != U'\n') --b;
          while (e < text.size() && text[e] != U' ' && text[e] != U'\n') ++e;
          const std::string word = utf8(std::u32string_view(text).substr(b, e - b));
          // A word of letters alone is no identifier: it takes a wider column or a line of its own.
          const bool letters = std::all_of(word.begin(), word.end(), [](char ch) {
            return std::isalpha(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80;
          });
          if (letters || ImGui::CalcTextSize(word.c_str()).x <= r.rect.width + 0.5f)
            out.push_back("wrapped inside a word: \"" + r.label + "\"");
        }
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // Every group of the Scene tree opened, those inside the ones just opened too.
  void open_every_group() {
    for (int round = 0; round < 8; ++round) {
      bool opened = false;
      for (const widgets::Record& r : app_->widget_records.records()) {
        if (r.role != widgets::Role::Section || r.window.find("scene##body") == std::string::npos) continue;
        if (std::get_if<bool>(&r.value) == nullptr || std::get<bool>(r.value)) continue;
        ImGuiWindow* w = ImGui::FindWindowByName(r.window.c_str());
        if (w == nullptr) continue;
        w->StateStorage.SetInt(r.id, 1);
        opened = true;
      }
      if (!opened) return;
      for (int i = 0; i < 3; ++i) frame();
    }
  }

  // `check` at each page of every window of the panel that scrolls down, from its top to its end; the
  // windows back at their top afterwards.
  void scrolled_through(Tab tab, const std::function<void()>& check) {
    check();
    std::vector<std::string> names;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->Active && !w->Hidden && in_panel(*w, tab, "") && w->ScrollMax.y > 0.0f) names.push_back(w->Name);
    for (const std::string& name : names) {
      for (int page = 1; page < 40; ++page) {
        ImGuiWindow* w = ImGui::FindWindowByName(name.c_str());
        if (w == nullptr || w->Scroll.y >= w->ScrollMax.y) break;
        ImGui::SetScrollY(w, std::min(w->ScrollMax.y, float(page) * std::max(w->InnerRect.GetHeight() * 0.8f, 20.0f)));
        for (int i = 0; i < 3; ++i) frame();
        check();
      }
      if (ImGuiWindow* w = ImGui::FindWindowByName(name.c_str())) ImGui::SetScrollY(w, 0.0f);
      for (int i = 0; i < 3; ++i) frame();
    }
  }

  // Whether the texts the panel drew in the last frame hold `part` whole, on one line or broken over the
  // lines that follow one another.
  bool drawn_text_contains(Tab tab, const std::string& leaf, std::string_view part) {
    const GlyphAtlas atlas;
    const std::u32string wanted = decoded(std::string(part));
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active || w->Hidden || w->DrawList == nullptr || !in_panel(*w, tab, leaf) || w->Name == leaf) continue;
      std::u32string joined;
      for (const TextRun& run : runs_of(*w, *w->DrawList, atlas, w->ScrollbarX)) {
        if (run.text.find(wanted) != std::u32string::npos) return true;
        joined += run.text;
      }
      if (joined.find(wanted) != std::u32string::npos) return true;
    }
    return false;
  }

  void no_text_cut_in(std::initializer_list<std::string_view> prefixes);

  scene::ReconId id_;
  std::vector<std::filesystem::path> made_dirs_;
};

constexpr Tab kPanels[] = {Tab::Scene,     Tab::BackgroundTask,    Tab::Viewer3D,  Tab::ImageBrowser, Tab::ImageDetail,
                           Tab::TrackView, Tab::CameraIntrinsics, Tab::ActionLog, Tab::EditHistory};

TEST_F(TextsWindow, NoPanelCutsAWordOrANumberAtANarrowOrTheStockWidth) {
  open();
  struct Size {
    int w, h;
  };
  app_window_test::FaultTable table;
  for (const Size size : {Size{900, 600}, Size{1280, 720}}) {
    resize(size.w, size.h);
    for (const Tab tab : kPanels) {
      const std::string leaf = front(tab);
      const std::vector<std::string> found = faults(tab, leaf);
      const std::string name = fmt::format("{}x{}_{}", size.w, size.h, dock::wire_name(tab));
      (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / ("texts_" + name + ".png"), capture());
      table.row(fmt::format("{:<20} {:>4}x{:<4}", dock::wire_name(tab), size.w, size.h), found);
    }
  }
  // Track View over a point that is only viewed, not on the bench: its header has the coordinates.
  state_->unfocus_bench_item();
  state_->select_point(id_, 30);
  for (const Size size : {Size{900, 600}, Size{1280, 720}}) {
    resize(size.w, size.h);
    const std::vector<std::string> found = faults(Tab::TrackView, front(Tab::TrackView));
    (void)orvane_core::camera::codecs::write_png(
        app_window_test::shot_dir() / fmt::format("texts_{}x{}_track_view_viewed.png", size.w, size.h), capture());
    table.row(fmt::format("{:<20} {:>4}x{:<4}", "track_view (viewed)", size.w, size.h), found);
  }
  table.expect_none();
}

// A leaf split off narrower than its tabs: the titles give way by whole words, the front tab's last, and
// none is cut at the edge; a title shortened is whole on hover.
TEST_F(TextsWindow, TheTabsOfANarrowSplitLeafShortenByWholeWords) {
  open();
  resize(900, 600);
  using layout::LayoutNode;
  layout::Layout l;
  l.main = LayoutNode::split(
      layout::SplitDirection::LeftRight, 0.6f, LayoutNode::leaf({Tab::Viewer3D, Tab::ImageDetail}),
      LayoutNode::split(layout::SplitDirection::LeftRight, 0.5f, LayoutNode::leaf({Tab::CameraIntrinsics, Tab::TrackView}),
                        LayoutNode::leaf({Tab::Scene, Tab::BackgroundTask})));
  ASSERT_TRUE(dock::apply_layout(state_->dock, l));
  for (int i = 0; i < 4; ++i) frame();
  for (const Tab tab : {Tab::CameraIntrinsics, Tab::TrackView, Tab::Scene, Tab::BackgroundTask}) {
    SCOPED_TRACE(std::string(dock::wire_name(tab)));
    const std::string leaf = front(tab);
    // Behind the front tab's, a title may give way to "…" alone.
    std::vector<std::string> found = faults(tab, leaf, true);
    std::erase(found, "a lone ellipsis");
    EXPECT_EQ(found, std::vector<std::string>{});
    const std::string_view title = dock::title(tab);
    const std::string first_word(title.substr(0, title.find(' ')));
    int tabs = 0;
    for (const widgets::Record& r : app_->widget_records.records()) {
      if (r.window != leaf || r.role != widgets::Role::Button || !r.name.contains("##tab")) continue;
      ++tabs;
      if (r.label != title && r.hover != title) continue;
      // In the leaf with room for one word, the front tab keeps at least its first word.
      if (tab == Tab::CameraIntrinsics || tab == Tab::TrackView) {
        EXPECT_TRUE(r.label.starts_with(first_word)) << r.label;
      }
    }
    EXPECT_EQ(tabs, 2);
  }
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "texts_split_tabs_900x600.png", capture());
}

// K's three columns read whole at the stock size, with no scroll bar under them.
TEST_F(TextsWindow, KReadsWholeWithoutScrollingAtTheStockWidth) {
  open();
  resize(1280, 720);
  front(Tab::CameraIntrinsics);
  ImGuiWindow* body = nullptr;
  std::vector<ImGuiWindow*> k_areas;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    const std::string name = w->Name;
    // The panel's body: the shortest name of the windows drawn inside it.
    if (w->Active && name.find("camera_intrinsics##body") != std::string::npos &&
        (body == nullptr || name.size() < std::string(body->Name).size()))
      body = w;
    if (w->Active && name.find("intrinsics_k") != std::string::npos) k_areas.push_back(w);
  }
  ASSERT_NE(body, nullptr);
  // K's table scrolls only inside a window of its own; with none there is nothing to scroll, and the
  // cells below are checked to lie inside the panel either way.
  for (const ImGuiWindow* w : k_areas) EXPECT_FALSE(w->ScrollbarX) << w->Name;
  const ImRect clip = body->InnerClipRect;
  // K's entries as its cells read: the number without the left padding of its field.
  std::vector<std::string> entries;
  for (const auto& row : state_->nodes.front().recon().image_table.cameras.front().intrinsic_matrix())
    for (const double v : row) {
      const std::string text = intrinsics_detail::format::value(v);
      entries.push_back(text.substr(text.find_first_not_of(' ')));
    }
  int cells = 0;
  for (const widgets::Record& r : app_->widget_records.records()) {
    if (r.window.find("camera_intrinsics##body") == std::string::npos ||
        std::find(entries.begin(), entries.end(), r.label) == entries.end())
      continue;
    ++cells;
    EXPECT_GE(r.rect.x, clip.Min.x) << r.label;
    EXPECT_LE(r.rect.x + r.rect.width, clip.Max.x) << r.label << " ends at " << r.rect.x + r.rect.width
                                                   << ", the panel at " << clip.Max.x;
  }
  EXPECT_GE(cells, 9);
  (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / "texts_k_1280x720.png", capture());
}

// The lens's parameters read whole at the window's smallest size and in a leaf 160 px wide: a value cut at
// the panel's edge ("89" for 896.000000) reads as another number.
TEST_F(TextsWindow, TheLensParametersReadWholeInANarrowPanel) {
  open();
  const auto& camera = state_->nodes.front().recon().image_table.cameras.front();
  std::vector<std::string> values;
  for (const auto& [name, value] : camera.parameters()) values.push_back(intrinsics_detail::format::parameter(name, value));
  for (const bool leaf : {false, true}) {
    SCOPED_TRACE(leaf ? "leaf 160 px" : "800 x 600");
    resize(leaf ? 900 : 800, 600);
    layout::Layout l = layout::Layout::default_layout();
    if (leaf) {
      using layout::LayoutNode;
      l.main = LayoutNode::split(layout::SplitDirection::LeftRight, 1.0f - 160.0f / 900.0f,
                                 LayoutNode::leaf({Tab::Viewer3D}), LayoutNode::leaf({Tab::CameraIntrinsics}));
    }
    ASSERT_TRUE(dock::apply_layout(state_->dock, l));
    for (int i = 0; i < 4; ++i) frame();
    front(Tab::CameraIntrinsics);
    ImGuiWindow* body = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      const std::string name = w->Name;
      if (w->Active && name.find("camera_intrinsics##body") != std::string::npos &&
          (body == nullptr || name.size() < std::string(body->Name).size()))
        body = w;
    }
    ASSERT_NE(body, nullptr);
    const ImRect clip = body->InnerClipRect;
    std::size_t seen = 0;
    for (const widgets::Record& r : app_->widget_records.records()) {
      if (r.window.find("camera_intrinsics##body") == std::string::npos ||
          std::find(values.begin(), values.end(), r.label) == values.end())
        continue;
      ++seen;
      EXPECT_GE(r.rect.x, clip.Min.x - 0.5f) << r.label;
      EXPECT_LE(r.rect.x + r.rect.width, clip.Max.x + 0.5f)
          << r.label << " ends at " << r.rect.x + r.rect.width << ", the panel at " << clip.Max.x;
    }
    EXPECT_GE(seen, values.size());
    (void)orvane_core::camera::codecs::write_png(
        app_window_test::shot_dir() / (leaf ? "texts_parameters_leaf160.png" : "texts_parameters_800x600.png"), capture());
  }
}

// A case of the table below: a panel at a window size, or alone in a narrow leaf.
struct TextsCase {
  std::string name;
  int w, h;
  Tab tab;
  float leaf = 0.0f;     // the panel alone in a leaf this wide, beside the 3-D view
  bool plots = false;    // its labels also clear of ticks, lines and data
  bool features = false; // Image Detail over an image with feature dots
};

// Every case: the panels at the smallest and the stock sizes, alone in narrow leaves, and the plots at
// full size.
std::vector<TextsCase> texts_cases() {
  std::vector<TextsCase> cases;
  for (const auto& [w, h] : {std::pair{800, 600}, std::pair{900, 600}, std::pair{1280, 720}})
    for (const Tab tab : kPanels) cases.push_back({fmt::format("{}x{}_{}", w, h, dock::wire_name(tab)), w, h, tab});
  for (const Tab tab : kPanels) cases.push_back({fmt::format("leaf170_{}", dock::wire_name(tab)), 900, 600, tab, 170.0f});
  for (const Tab tab : {Tab::Scene, Tab::TrackView, Tab::CameraIntrinsics, Tab::BackgroundTask})
    cases.push_back({fmt::format("leaf160_{}", dock::wire_name(tab)), 900, 600, tab, 160.0f});
  // Narrower than the point's identifier: it breaks over two lines, never left out.
  cases.push_back({"leaf130_track_view", 900, 600, Tab::TrackView, 130.0f});
  for (const Tab tab : {Tab::CameraIntrinsics, Tab::ImageDetail})
    cases.push_back({fmt::format("1920x1080_{}", dock::wire_name(tab)), 1920, 1080, tab, 0.0f, true});
  cases.push_back({"1920x1080_image_detail_features", 1920, 1080, Tab::ImageDetail, 0.0f, true, true});
  return cases;
}

// Every panel at the window's smallest size, at 900 x 600, at the stock size and in a leaf 170 px wide, with
// every group of the Scene tree open, an image and a point selected and each panel scrolled through its
// length, as one table (cut into tests of a sensible length by the cases' names) with four panels in a
// leaf 160 px wide and the two panels that plot at 1920 x 1080: no count, number or identifier cut, no row
// that keeps a count or a time and loses its name, no label that loses its value, no word shortened in its
// middle or wrapped between its characters that fits its line, and no plot label under or over a tick, a
// line, another text or the data.
// Here, the cases whose names start with one of `prefixes`.
void TextsWindow::no_text_cut_in(std::initializer_list<std::string_view> prefixes) {
  open(true);
  // A second reconstruction, with nothing of it selected, so that its groups say so.
  open_with_features();
  const scene::ReconId features = state_->nodes.back().id;
  const auto select_first = [&] {
    state_->selected_recon = id_;
    state_->select_image(scene::ImageRef{id_, 0});
    state_->select_point(id_, 29);
  };
  select_first();
  const std::string point = scene::point_id(state_->nodes.front(), 29);
  // The Scene tree's endpoint row, as with --mcp.
  state_->mcp_port = 47321;
  std::vector<TextsCase> cases;
  for (const TextsCase& c : texts_cases())
    if (std::ranges::any_of(prefixes, [&](std::string_view p) { return c.name.starts_with(p); })) cases.push_back(c);
  ASSERT_FALSE(cases.empty());
  app_window_test::FaultTable table;
  for (const TextsCase& c : cases) {
    if (c.features) {
      state_->selected_recon = features;
      state_->select_image(scene::ImageRef{features, 0});
    }
    resize(c.w, c.h);
    layout::Layout l = layout::Layout::default_layout();
    if (c.leaf > 0.0f) {
      using layout::LayoutNode;
      // The 3-D view's own leaf beside a narrow one, or the 3-D view in the narrow leaf.
      const Tab wide = c.tab == Tab::Viewer3D ? Tab::ImageBrowser : Tab::Viewer3D;
      l.main = LayoutNode::split(layout::SplitDirection::LeftRight, 1.0f - c.leaf / float(c.w),
                                 LayoutNode::leaf({wide}), LayoutNode::leaf({c.tab}));
    }
    ASSERT_TRUE(dock::apply_layout(state_->dock, l));
    for (int i = 0; i < 4; ++i) frame();
    const std::string leaf = front(c.tab);
    if (c.tab == Tab::Scene) open_every_group();
    std::vector<std::string> found;
    bool named = false;
    // The panel's length a page at a time, so that what lies below its first page is read too.
    scrolled_through(c.tab, [&] {
      for (std::string& f : faults(c.tab, leaf, false, c.plots || c.tab == Tab::Viewer3D)) found.push_back(std::move(f));
      named = named || drawn_text_contains(c.tab, leaf, point);
    });
    // Behind the front tab, a title may give way to "…" alone; the front tab keeps a word of its own.
    std::erase(found, "a lone ellipsis");
    if (c.tab == Tab::TrackView && !named) found.push_back("no point identifier drawn (" + point + ")");
    const std::string_view title = dock::title(c.tab);
    for (const widgets::Record& r : app_->widget_records.records()) {
      if (r.window != leaf || r.role != widgets::Role::Button || !r.name.contains("##tab")) continue;
      if ((r.label == title || r.hover == title) && !r.label.starts_with(title.substr(0, title.find(' '))))
        found.push_back("the front tab without its first word: \"" + r.label + "\"");
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    (void)orvane_core::camera::codecs::write_png(app_window_test::shot_dir() / ("texts_" + c.name + ".png"), capture());
    table.row(fmt::format("{:<32}", c.name), found);
    if (c.features) select_first();
  }
  table.expect_none();
}

TEST_F(TextsWindow, NoTextIsCutAtTheSmallestOrTheStockSize) { no_text_cut_in({"800x600_", "900x600_", "1280x720_"}); }

TEST_F(TextsWindow, NoTextIsCutInANarrowLeaf) { no_text_cut_in({"leaf"}); }

TEST_F(TextsWindow, NoTextIsCutInTheLensPlotAtFullSize) { no_text_cut_in({"1920x1080_camera_intrinsics"}); }

TEST_F(TextsWindow, NoTextIsCutInTheImagePlotsAtFullSize) { no_text_cut_in({"1920x1080_image_detail"}); }


}  // namespace
}  // namespace vyo_explorer
