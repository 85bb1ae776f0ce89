/*
 * Opens reconstruction files in the background. Paths are checked first, then a job holding its
 * own copy of the list loads the files one after another and returns them together. A file that
 * fails to load becomes an error text in the result and the rest go on, whereas a cancellation
 * discards the files already read. Only one task may occupy the background slot, so a start is
 * refused while another runs.
 */
#include "vyo_explorer/state/open.hpp"

#include <fmt/format.h>

#include <system_error>

#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_core/reconstruction/conversion.hpp"
#include "vyo_explorer/background/running.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;

namespace open {

std::optional<std::string> not_a_file(const fs::path& path) {
  // With the error code overload a failed lookup becomes a message to return instead of an
  // exception.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return "Failed to load " + orvane_archive_io::clipped_text(path.string()) + ": " + ec.message();
  if (fs::is_regular_file(status)) return std::nullopt;
  return "Failed to load " + orvane_archive_io::clipped_text(path.string()) + ": it is not a file";
}

// The paths are moved into the closure because the job outlives the call that made it.
background::Job open_job(std::vector<fs::path> paths) {
  return [paths = std::move(paths)](const orvane_progress::Progress& progress)
             -> background::Finished {
    std::vector<OpenedFile> files;
    const std::size_t n = paths.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (progress.is_cancelled()) return background::Cancelled{};
      orvane_progress::Progress share = progress;
      // Each file gets an equal slice of the caller's range. With four files, scale 1 and offset
      // 0, the third file covers 0.5 to 0.75.
      share.scale = progress.scale / static_cast<float>(n);
      share.offset = progress.offset + share.scale * static_cast<float>(i);
      auto phase = share.phase("open");
      const auto& slice = phase.child();
      if (progress.detail) phase.note("{}", paths[i].string());
      // Loading and thumbnail building share the slice in the ratio 1 to 9.
      auto [load_part, display_part] = slice.split<2>({1.0f, 9.0f});
      auto loaded = rc::load(paths[i], load_part);
      if (!loaded) {
        // The failure takes the file's place in the list, so the results keep the order of the
        // paths.
        files.push_back({paths[i],
                         "Failed to load " + orvane_archive_io::clipped_text(paths[i].string()) + ": " +
                             loaded.error().message(),
                         nullptr});
        continue;
      }
      load_part.set_fraction(1.0f);
      // A second check between the two stages, so that a cancelled open does not start on
      // thumbnails.
      if (progress.is_cancelled()) return background::Cancelled{};
      rc::ZuvoReconstruction r = std::move(*loaded);

      // Patch bitmaps a file lacks are made after it is shown (patch_bitmap_tasks.hpp).
      std::shared_ptr<const display_thumbnails::DisplayThumbnails> thumbnails;
      // A file with embedded thumbnails skips the build and its pointer stays null.
      if (!r.image_table.thumbnails_y_x_rgb) {
        auto tphase = display_part.phase("thumbnails");
        auto built = display_thumbnails::DisplayThumbnails::build(r, tphase.child());
        if (!built) return background::Cancelled{};
        if (progress.detail)
          tphase.note("{} from .sift files, {} from photographs, {} placeholders", built->from_sift,
                      built->from_photographs, built->placeholders);
        thumbnails = std::move(built->thumbnails);
      }
      // Completes the slice even when the thumbnail stage was skipped.
      slice.set_fraction(1.0f);
      files.push_back({paths[i], std::move(r), std::move(thumbnails)});
    }
    return background::Opened{std::move(files)};
  };
}

std::string opened_sentence(const AppState& app, const std::vector<scene::ReconId>& ids) {
  std::vector<std::string> pieces;
  // Ids whose node has gone are left out; a node without a path leaves nothing after "from".
  for (const auto id : ids)
    if (const SceneNode* n = app.node(id)) pieces.push_back(n->label + " from " + (n->path ? n->path->string() : ""));
  return "Opened " + fmt::format("{}", fmt::join(pieces, "; "));
}

}  // namespace open

// Bad paths are logged one by one and dropped, and the remaining files still open.
void AppState::open_files(const std::vector<fs::path>& paths) {
  std::vector<fs::path> files;
  for (const auto& p : paths) {
    if (auto why = open::not_a_file(p))
      action_log.fail(action_log::Kind::File, std::move(*why));
    else
      files.push_back(p);
  }
  // Each dropped path has its own log entry by now, so nothing more is reported here.
  if (files.empty()) return;
  if (auto refusal = start_open(files)) action_log.fail(action_log::Kind::File, std::move(*refusal));
}

// Returns the reason for a refusal, or nothing once the task has started. Unlike open_files, one
// bad path refuses the whole list.
std::optional<std::string> AppState::start_open(const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::string("There is no file to open.");
  if (background_task)
    return background::still_running(background_task->operation.name, background_task->label);
  for (const auto& p : paths)
    if (auto why = open::not_a_file(p)) return why;
  // One file is labelled from its path, several by their count, as in "3 files".
  std::string label = paths.size() == 1 ? scene::label_for_path(paths.front()) : fmt::format("{} files", paths.size());
  auto refusal = start_task(background::operations::OPEN, std::nullopt, std::move(label),
                            open::open_job(paths));
  // The slot may be dereferenced only when start_task accepted the job, hence the test on the
  // refusal.
  if (!refusal) background_task->files = paths;
  return refusal;
}

}  // namespace vyo_explorer::state
