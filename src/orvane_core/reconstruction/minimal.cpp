/*
 * Works out the path from a save's directory back to the workspace and builds the stripped copy of
 * a reconstruction. The path is formed by comparing components, so both sides are first brought to
 * a comparable form.
 */
#include "orvane_core/reconstruction/minimal.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "orvane_archive_io/utf8.hpp"

namespace orvane_core::reconstruction {

namespace fs = std::filesystem;

namespace {

// The components that name directories: no empty trailing component, no ".".
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

std::string posix_text(const std::string& text) {
  std::string out = text;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Canonicalising fails for a path that does not exist. Resolving one side alone could hide a
// common prefix behind a symbolic link, so it is both or neither.
std::pair<fs::path, fs::path> comparable(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return {ca, cb};
  return {a, b};
}

std::optional<std::string> measured_workspace_path(const ZuvoReconstruction& r, const fs::path& target) {
  fs::path absolute_target = target;
  if (!target.empty()) {
    std::error_code ec;
    fs::path made = fs::absolute(target, ec);
    if (!ec) absolute_target = made;
  }
  const fs::path dir = absolute_target.parent_path();
  if (dir.empty()) return std::nullopt;
  const auto [ws, from] = comparable(r.workspace_dir, dir);
  fs::path result;
  // An absolute workspace cannot be expressed relative to a directory that is not absolute, so it
  // is recorded whole.
  if (ws.is_absolute() && !from.is_absolute()) {
    result = ws;
  } else if (!ws.is_absolute() && from.is_absolute()) {
    return std::nullopt;
  } else {
    const auto a = parts_of(ws);
    const auto b = parts_of(from);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    // Climbs out of the part not shared, then descends: workspace /a/data and directory /a/out
    // give ../data. A ".." in the part to climb cannot be undone by name, so no path is returned.
    for (std::size_t k = common; k < b.size(); ++k) {
      if (b[k] == "..") return std::nullopt;
      result /= "..";
    }
    for (std::size_t k = common; k < a.size(); ++k) result /= a[k];
  }
  return posix_text(orvane_archive_io::lossy_utf8(result.native()));
}

void set_workspace_relative_path(ZuvoReconstruction& r, const std::string& text) {
  r.metadata.workspace.relative_path = posix_text(text);
}

void clear_minimal_metadata(ZuvoReconstruction& r) {
  r.metadata.workspace.absolute_path.clear();
  r.metadata.lineage.clear();
  r.metadata.tool_options = orvane_archive_io::JsonValue::object();
}

ZuvoReconstruction to_minimal(const ZuvoReconstruction& r, const fs::path& target, const SaveStamp& stamp,
                              orvane_archive_io::JsonValue tool_options) {
  ZuvoReconstruction copy = r;
  copy.content_hash = orvane_zuvo_format::ContentHash{};
  copy.image_table.thumbnails_y_x_rgb.reset();
  copy.point_set.patch_bitmaps_y_x_rgba.reset();
  copy.point_set.omit_patch_bitmaps = false;
  // The order matters: clearing after the stamp removes any absolute path or lineage it recorded,
  // and the given tool options go in last because clearing empties them.
  stamp_save(copy, target, stamp);
  clear_minimal_metadata(copy);
  copy.metadata.tool_options = std::move(tool_options);
  return copy;
}

}  // namespace orvane_core::reconstruction
