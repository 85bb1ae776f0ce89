// Saving a node to its file, to another file it then belongs to, and as a minimal copy.

#include <fmt/format.h>

#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/debug_quote.hpp"
#include "orvane_archive_io/utf8.hpp"
#include "orvane_archive_io/workspace.hpp"

#include "orvane_core/reconstruction/conversion.hpp"
#include "orvane_core/reconstruction/minimal.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;

namespace {

constexpr const char* SAVING_GONE = "That reconstruction is no longer loaded.";
constexpr const char* TOOL = "vyo-explorer";
constexpr const char* TOOL_VERSION = "0.3.0";

std::string released_sentence(const SceneNode& n) {
  return n.label + "'s current version was released to keep it inside the history budget; there is nothing to write.";
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto [ca, cb] = rc::comparable(a, b);
  return ca == cb;
}

std::string file_name_text(const fs::path& p) {
  const auto name = p.filename();
  return name.empty() ? p.string() : name.string();
}

std::string shown_path(const fs::path& p) { return orvane_archive_io::clipped_text(p.string()); }

// The word for what stands at a path that is not a regular file.
std::string_view kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::socket: return "a socket";
    default: return "something other than a file";
  }
}

// The index of the loaded node; a broken contract for an id that was just looked up.
std::size_t index_of(const std::vector<SceneNode>& nodes, ReconId id) {
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id == id) return i;
  return nodes.size();
}

// A file whose workspace cannot be found is refused when it is opened again: when neither the record it
// is written with nor a marker above the target finds one, the target's folder is marked as its workspace
// (an empty JSON object, as any content marks it). Nothing, or the sentence of a marker that could not be
// written.
std::optional<std::string> mark_workspace_for(const rc::ZuvoReconstruction& r, const fs::path& target) {
  orvane_archive_io::WorkspaceMetadata record = r.metadata.workspace;
  record.absolute_path = orvane_archive_io::lossy_utf8(r.workspace_dir.native());
  if (orvane_archive_io::find_workspace(target, record)) return std::nullopt;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path marker = dir / orvane_archive_io::kWorkspaceMarker;
  // Written as every file of ours is, so that a kill leaves no half marker.
  const auto written = orvane_archive_io::write_atomically(
      marker, [](orvane_archive_io::OutputFile& file) -> std::expected<void, orvane_archive_io::IoError> {
        static constexpr std::uint8_t kEmptyObject[] = {'{', '}', '\n'};
        return file.write_all(kEmptyObject);
      });
  if (!written) return "Cannot write " + marker.string() + ": " + written.error().message();
  return std::nullopt;
}

// Why `target` cannot take a save: a NUL in it, something there that is not a regular file, or no
// folder for it (the writer would make one).
std::optional<std::string> save_target_refusal(const fs::path& target) {
  const std::string& text = target.native();
  // The system would write the file named by the part before the NUL.
  if (text.find('\0') != std::string::npos) {
    return "Cannot write " + orvane_archive_io::debug_quoted_clipped(text) +
           ": the path contains a NUL character, which no path can hold.";
  }
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
    // The writer replaces its target by a rename, which would put a file where a pipe or a device was.
    return "Cannot write " + shown_path(target) + ": it is " + std::string(kind_of(status.type())) +
           ", not a regular file.";
  }
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::nullopt;
  const fs::file_status at = fs::status(folder, ec);
  if (!fs::exists(at)) return "Cannot write " + shown_path(target) + ": the folder " + shown_path(folder) + " does not exist.";
  if (!fs::is_directory(at)) return "Cannot write " + shown_path(target) + ": " + shown_path(folder) + " is not a folder.";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AppState::write_node(ReconId id, const fs::path& target, bool relocate,
                                                std::optional<std::string> workspace_path) {
  if (auto busy_sentence = busy_refusal(id)) return busy_sentence;
  TimedEdit timed(action_log);
  auto save_phase = timed.phase("save");
  const auto& inner = save_phase.child();
  const std::size_t at = index_of(nodes, id);
  if (at == nodes.size()) return std::string(SAVING_GONE);
  if (nodes[at].history.current_version().released()) return released_sentence(nodes[at]);
  // Before anything is folded, so that a refused save leaves the history as it was.
  if (auto refused = save_target_refusal(target)) return refused;
  if (relocate) {
    // Writing over another node's file would leave that node pointing at content it does not hold.
    for (const auto& other : nodes)
      if (other.id != id && other.path && same_file(*other.path, target))
        return nodes[at].label + " cannot replace the file " + other.label + " came from; choose another path.";
  }
  {
    auto phase = inner.phase("materialise");
    SceneNode& n = nodes[at];
    const auto& edited = n.edited();
    if (workspace_path || has_overlay_edits(edited)) {
      if (timed.detail())
        phase.note("{} deleted, {} added", edited.deleted().size(), edited.overlay().points.size());
      auto [plain, rows] = rc::materialize(edited);
      plain.metadata.operation = "edit";
      plain.metadata.tool = TOOL;
      plain.metadata.tool_version = TOOL_VERSION;
      if (workspace_path) rc::set_workspace_relative_path(plain, *workspace_path);
      document::VersionSerial serial;
      {
        auto push = phase.child().phase("push version");
        auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(plain));
        serial = n.history.push_creating(rc::EditedReconstruction(std::move(base)), rc::PointMap{rc::PointMap::Rows{
                                                                                         std::move(rows)}},
                                         "Saved " + n.label + " to " + file_name_text(target), std::nullopt);
      }
      (void)serial;
      follow_selection_forward(id);
    } else if (timed.detail()) {
      phase.note("nothing to fold");
    }
  }
  {
    auto phase = inner.phase("write");
    if (auto refusal = mark_workspace_for(nodes[at].recon(), target)) return refusal;
    auto written = rc::save(nodes[at].recon(), target);
    if (!written) return "Cannot write " + shown_path(target) + ": " + written.error().message();
  }
  SceneNode& n = nodes[at];
  n.history.saved = n.history.current_version().serial;
  if (relocate) {
    n.path = target;
    // The node's own label never counts against the new one.
    n.label.clear();
    n.label = scene::unique_label(nodes, scene::label_for_path(target));
  }
  const std::string text =
      "Saved " + n.label + " at " + n.history.current_version().serial.text() + " to " + target.string();
  { auto end = std::move(save_phase); }
  timed.record(action_log::Kind::File, text);
  return std::nullopt;
}

std::optional<std::string> AppState::save_node(ReconId id) {
  const SceneNode* n = node(id);
  if (!n) return std::string(SAVING_GONE);
  if (!n->path) return n->label + " came from no file — use Save As to choose one.";
  const fs::path path = *n->path;
  return write_node(id, path, false, std::nullopt);
}

std::optional<std::string> AppState::minimal_copy_refusal(ReconId id, const fs::path& target) const {
  const SceneNode* n = node(id);
  if (!n) return std::string(SAVING_GONE);
  if (n->path && same_file(*n->path, target))
    return "A minimal copy of " + n->label + " cannot replace the file it came from; choose another path.";
  if (n->history.current_version().released()) return released_sentence(*n);
  return save_target_refusal(target);
}

std::optional<std::string> AppState::save_minimal_copy(ReconId id, const fs::path& target,
                                                       std::optional<std::string> workspace_path) {
  TimedEdit timed(action_log);
  auto save_phase = timed.phase("save minimal");
  const auto& inner = save_phase.child();
  if (auto refusal = minimal_copy_refusal(id, target)) return refusal;
  const SceneNode* n = node(id);
  if (!n) return std::string(SAVING_GONE);
  std::optional<rc::ZuvoReconstruction> plain;
  if (has_overlay_edits(n->edited())) {
    auto phase = inner.phase("materialise");
    plain = rc::materialize(n->edited()).first;
  }
  const rc::ZuvoReconstruction& source = plain ? *plain : n->recon();
  std::optional<rc::ZuvoReconstruction> minimal;
  {
    auto phase = inner.phase("minimal");
    minimal = rc::to_minimal(source, target, rc::SaveStamp{"minimal", TOOL, TOOL_VERSION, workspace_path},
                             orvane_archive_io::JsonValue::object());
  }
  {
    auto phase = inner.phase("write");
    if (auto refusal = mark_workspace_for(*minimal, target)) return refusal;
    auto written = rc::save(*minimal, target);
    if (!written) return "Cannot write " + shown_path(target) + ": " + written.error().message();
  }
  const std::string text = "Saved a minimal copy of " + n->label + " at " + n->history.current_version().serial.text() +
                           " to " + target.string();
  { auto end = std::move(save_phase); }
  timed.record(action_log::Kind::File, text);
  return std::nullopt;
}

}  // namespace vyo_explorer::state
