#pragma once

// The Image Browser: the selected reconstruction's images as one horizontal film strip of display
// thumbnails at their cameras' aspect, with a minibar (barcode, visible window, selection, play button)
// and an animation that steps the selection. It changes nothing itself: its wishes go back in the
// response, and the tab viewer carries them out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_core/reconstruction/zuvo_reconstruction.hpp"
#include "vyo_explorer/document/display_thumbnails.hpp"
#include "vyo_explorer/document/scene_node.hpp"
#include "vyo_explorer/track_view/textures.hpp"

namespace vyo_explorer::action_log {
class ActionLog;
}

namespace vyo_explorer::image_browser {

using track_view::RgbaImage;
using track_view::TextureHandle;
using track_view::TextureStore;

// Heights of the strip's parts, points.
inline constexpr float MINIBAR_HEIGHT = 20.0f;
inline constexpr float LABEL_HEIGHT = 18.0f;
inline constexpr float CELL_GAP = 4.0f;
inline constexpr std::size_t UPLOADS_PER_FRAME = 8;
// What the box of an image without a picture says.
inline constexpr std::string_view NO_PHOTOGRAPH = "no photograph";

// GLFW key codes, which are the indexes of Dear ImGui's KeysDown under the GLFW backend.
namespace keys {
inline constexpr int Space = 32, Right = 262, Left = 263, OpenBracket = 91, CloseBracket = 93;
}

// One extra horizontal scroll step handed in by the shell; kind 0 moves the strip by + amount.
struct ScrollStep {
  std::uint8_t kind = 0;
  double amount = 0;
};

// The frame's wheel deltas: unit 0 points, 1 lines, 2 pages; `skip` set when the extra steps carry them.
struct WheelSummary {
  float dx = 0, dy = 0;
  std::uint8_t unit = 0;
  bool skip = false;
};

// The per-image menu drawn inside the browser's pop-up for an image; gives the chosen entry's number.
using ImageMenu = std::function<std::optional<std::uint8_t>(std::uint32_t image)>;

struct ShowInputs {
  const orvane_core::reconstruction::ZuvoReconstruction* recon = nullptr;
  scene::ReconId id;
  const display_thumbnails::DisplayThumbnails* thumbnails = nullptr;
  std::optional<std::uint32_t> selected;
  std::span<const std::uint32_t> selected_point_images{};
  std::span<const std::uint32_t> hovered_point_images{};
  std::span<const std::uint32_t> camera_siblings{};
  std::optional<std::uint32_t> hovered_image{};
  std::optional<std::uint32_t> looked_through{};
  std::span<const ScrollStep> scroll_steps{};
  WheelSummary wheel{};
  ImageMenu menu{};  // none: no menu
  action_log::ActionLog* log = nullptr;
  TextureStore* textures = nullptr;
};

struct ImageBrowserResponse {
  std::optional<std::uint32_t> look_through;
  std::optional<std::uint32_t> follow;
  std::optional<std::uint32_t> hovered;
  std::optional<std::uint32_t> select;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> menu_action;
  bool strip_hovered = false;
  // Set while the browser wants another frame soon (loading, playing).
  bool repaint = false;
};

// The strip's cells: each image's (x, width) at row height `h`; a camera without height gets a square.
std::vector<std::pair<float, float>> cell_spans(const orvane_core::reconstruction::ZuvoReconstruction& recon,
                                                float h);
// "10 fps", "2.5 fps".
std::string rate_text(float fps);

class ImageBrowser {
 public:
  ImageBrowserResponse show(const ShowInputs& in);
  void forget_recon(scene::ReconId id);

  // Loads image `image`'s row as "thumb_{image}"; false when it has none.
  bool load_thumbnail(TextureStore& textures, const orvane_core::reconstruction::ZuvoReconstruction& recon,
                      const display_thumbnails::DisplayThumbnails* thumbnails, std::uint32_t image);
  // Builds "minibar_barcode" when every image has a row.
  void build_barcode(TextureStore& textures, const orvane_core::reconstruction::ZuvoReconstruction& recon,
                     const display_thumbnails::DisplayThumbnails* thumbnails);

  std::optional<scene::ReconId> recon;
  std::size_t image_count = 0;
  std::map<std::uint32_t, TextureHandle> textures;
  std::size_t next_to_load = 0;
  float scroll = 0;
  float row_height = 0;
  std::optional<std::uint32_t> last_selected;
  std::optional<std::uint32_t> menu_image;
  std::optional<TextureHandle> barcode;
  std::size_t barcode_images = 0;
  bool minibar_drag = false;
  bool playing = false;
  float fps = 10.0f;
  bool reverse = false;
  bool looping = true;
  double last_step = 0;

 private:
  void drop_textures(TextureStore* store);
  TextureStore* store_ = nullptr;  // where the textures live, for dropping them
};

}  // namespace vyo_explorer::image_browser
