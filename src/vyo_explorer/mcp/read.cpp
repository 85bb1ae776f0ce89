/*
 * Turns the application state into JSON replies about camera images, lenses, the action log and
 * the running or last background task. The camera functions first resolve the label they are
 * given, pass a resolver's error on unchanged, and then use the resolved node and indexes without
 * checking them again. The state is taken as const throughout. Timing rows, whether they belong to
 * a log entry or to a task, are all written by `detail_row`. Long lists are capped, so a caller
 * pages through images by offset and through the log by revision.
 */
#include "vyo_explorer/mcp/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "orvane_core/edit/outermost_keypoint/outermost_keypoint.hpp"
#include "orvane_core/reconstruction/recompute.hpp"
#include "vyo_explorer/mcp/render.hpp"
#include "vyo_explorer/progress/log_target.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::read {

namespace {

// Whole seconds and the remainder are converted apart and then joined: 1.5 s gives (1 + 500000000
// / 1e9) × 1000 = 1500.
double milliseconds(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return (double(s.count()) + double((d - s).count()) / 1e9) * 1000.0;
}

double seconds_of(std::chrono::nanoseconds d) { return milliseconds(d) / 1000.0; }

constexpr std::size_t MAX_LOG_ENTRIES = 1000;

// No keypoint becomes null. Radius and angle pass through `finite_or_null` because JSON has no way
// to write NaN or infinity.
Json keypoint(const std::optional<orvane_core::edit::outermost_keypoint::OutermostKeypoint>& k) {
  if (!k) return Json(nullptr);
  Json out = Json::object();
  auto& o = out.as_object();
  o["camera_image_index"] = Json(std::uint64_t(k->image));
  o["radius_px"] = render::finite_or_null(k->radius_px);
  o["theta_deg"] = render::finite_or_null(k->theta_deg);
  Json::Array xy;
  xy.emplace_back(k->xy[0]);
  xy.emplace_back(k->xy[1]);
  o["xy"] = Json(std::move(xy));
  return out;
}

constexpr std::size_t MAX_IMAGE_ROWS = 500;

// One count per image of the track observations naming it; an index past the table is skipped.
std::vector<std::uint64_t> observations_per_image(const orvane_core::reconstruction::ZuvoReconstruction& r) {
  // Starts at zero for each image, so an image that no observation names still has a count, and
  // callers may index the result with any valid image index.
  std::vector<std::uint64_t> counts(r.image_table.images.size(), 0);
  for (const auto& ob : r.point_set.observations) {
    if (ob.image_index < counts.size()) ++counts[ob.image_index];
  }
  return counts;
}

// Takes the rows by value so that a caller can move them in or keep its own. The cap keeps the
// newest 128 and puts a message in front: 200 rows become 129, the first saying that 72 were
// dropped.
Json phases(std::vector<progress::Detail> rows) {
  const std::vector<progress::Detail> kept = action_log::capped_recent(std::move(rows));
  return breakdown(kept, std::nullopt);
}

}  // namespace

Json detail_row(const progress::Detail& row) {
  Json out = Json::object();
  auto& o = out.as_object();
  if (const auto* m = std::get_if<progress::Message>(&row)) {
    o["depth"] = Json(unsigned(m->depth));
    o["kind"] = Json("message");
    o["level"] = Json(m->warning ? "warn" : "info");
    o["text"] = Json(m->text);
    return out;
  }
  // What is not a message has to be a phase; `std::get` throws should `Detail` ever hold a third
  // kind.
  const auto& p = std::get<progress::Phase>(row);
  if (p.cpu) o["cpu_ms"] = Json(milliseconds(*p.cpu));
  o["depth"] = Json(unsigned(p.depth));
  o["kind"] = Json("phase");
  o["ms"] = Json(milliseconds(p.elapsed));
  o["name"] = Json(p.name);
  // A phase with two notes shows the first and the last joined by dots, as in "a ... c"; those in
  // between are not shown.
  if (p.note) o["note"] = Json(p.last_note ? *p.note + " ... " + *p.last_note : *p.note);
  // A reply without "runs" means fewer than two runs, not an unknown number.
  if (p.runs >= 2) o["runs"] = Json(unsigned(p.runs));
  return out;
}

Json breakdown(std::span<const progress::Detail> rows, std::optional<std::chrono::nanoseconds>) {
  Json::Array out;
  out.reserve(rows.size());
  for (const progress::Detail& row : rows) out.push_back(detail_row(row));
  return Json(std::move(out));
}

// `get_background_task` starts its running reply from this object, so a key added or renamed here
// changes both replies.
std::optional<Json> background_summary(const state::AppState& app, std::chrono::steady_clock::time_point now) {
  if (!app.background_task) return std::nullopt;
  const background::BackgroundTask& task = *app.background_task;
  Json out = Json::object();
  auto& o = out.as_object();
  o["running"] = Json(true);
  o["operation"] = Json(std::string(task.operation.name));
  o["reconstruction_label"] = Json(task.label);
  o["operation_id"] = Json(std::uint64_t(task.serial));
  o["elapsed_s"] = Json(seconds_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now - task.started)));
  // The copy is taken under the collector's lock, which is released before it is written.
  if (const std::optional<float> fraction = task.collector.fraction()) o["fraction"] = Json(double(*fraction));
  return out;
}

std::expected<Json, ToolError> get_camera_image(const state::AppState& app,
                                                const std::optional<std::string>& reconstruction_label,
                                                const CameraImageSel& camera_image) {
  const auto node = resolve_reconstruction(app, reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const auto image = resolve_camera_image(app, *node, camera_image);
  if (!image) return std::unexpected(image.error());
  // The resolver has just found this node and image, so neither the pointer nor the index is
  // tested again.
  const scene::SceneNode& n = *app.node(scene::ReconId{image->first});
  const auto& base = n.recon();
  const std::uint32_t index = image->second;
  std::optional<std::uint64_t> observations;
  // Inline keypoints give one error per observation of the image, which is then its count as well:
  // one pass over the observations instead of two.
  const bool one_per_observation =
      std::holds_alternative<orvane_core::reconstruction::EmbeddedPatches>(base.point_set.observation_source);

  Json summary(nullptr);
  // Failing to measure is not an error for the caller: the reply still goes out, with
  // "reproj_error" null and the reason in the debug log.
  if (const auto measured = orvane_core::reconstruction::compute_observation_reprojection_errors(base, index)) {
    if (one_per_observation) observations = measured->size();
    std::vector<double> errors;
    errors.reserve(measured->size());
    for (const auto& [row, error] : *measured) errors.push_back(double(error));
    summary = render::error_stats(errors);
  } else {
    // The text is built inside the lambda, which leaves it to `log_lazily` whether formatting
    // happens at all.
    log_lazily("vyo_explorer::mcp::read", spdlog::level::debug, [&] {
      return fmt::format("MCP: no reprojection errors for {} image {}: {}", n.label, index, measured.error().message());
    });
  }

  // Still empty when the keypoints are not embedded or measuring failed; only then are all
  // observations scanned.
  if (!observations) observations = observations_per_image(base)[index];
  const auto& images = base.image_table.images;
  Json out = render::camera_image_row(images, index, *observations);
  auto& o = out.as_object();
  // `at` checks the camera index stored with the image, which the resolver was not asked about.
  const auto& lens = base.image_table.cameras.at(images[index].camera_index);
  Json camera = Json::object();
  camera.as_object()["camera_model"] = Json(std::string(lens.model.name()));
  camera.as_object()["height"] = Json(lens.height);
  camera.as_object()["width"] = Json(lens.width);
  o["camera_intrinsics"] = std::move(camera);
  const auto& q = images[index].quaternion_wxyz;
  Json::Array quaternion;
  for (double v : q) quaternion.emplace_back(v);
  o["quaternion_wxyz"] = Json(std::move(quaternion));
  o["reconstruction_label"] = Json(n.label);
  o["reproj_error"] = std::move(summary);
  o["translation_xyz"] = render::vector(images[index].translation_xyz);
  return out;
}

std::expected<Json, ToolError> list_camera_images(const state::AppState& app,
                                                  const std::optional<std::string>& reconstruction_label,
                                                  std::size_t offset, std::size_t limit) {
  const auto node = resolve_reconstruction(app, reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const scene::SceneNode& n = *app.node(scene::ReconId{*node});
  const auto& base = n.recon();
  const auto& images = base.image_table.images;
  const std::size_t count = images.size();
  // The cap wins over a larger request: a limit of 1000 gives at most 500 rows, and the caller
  // goes on from a later offset.
  const std::size_t span = std::min(limit, MAX_IMAGE_ROWS);
  // Compares before adding, so the sum cannot wrap. With the largest offset and a limit of 1,
  // offset > max - 1 holds and the end becomes `count`; a plain sum would have wrapped to 0.
  const std::size_t end = offset > std::numeric_limits<std::size_t>::max() - span ? count : std::min(offset + span, count);
  // Counted once for all images, so a page costs one pass over the observations however many rows
  // it has.
  const std::vector<std::uint64_t> counts = observations_per_image(base);
  Json::Array rows;
  // The start is clamped as well: with 4 images and an offset of 10 it is 4, which equals the end,
  // and the page is empty.
  for (std::size_t i = std::min(offset, count); i < end; ++i) {
    rows.push_back(render::camera_image_row(images, std::uint32_t(i), counts[i]));
  }
  Json out = Json::object();
  auto& o = out.as_object();
  o["camera_images"] = Json(std::move(rows));
  // Echoes the offset as requested, not as clamped, next to the full image count, so that a caller
  // can tell when it has passed the end.
  o["offset"] = Json(std::uint64_t(offset));
  o["reconstruction_label"] = Json(n.label);
  o["total"] = Json(std::uint64_t(count));
  return out;
}

std::expected<Json, ToolError> get_camera_intrinsics(const state::AppState& app,
                                                     const std::optional<std::string>& reconstruction_label,
                                                     std::size_t camera_intrinsics_index) {
  const auto node = resolve_reconstruction(app, reconstruction_label);
  if (!node) return std::unexpected(node.error());
  const auto camera = resolve_camera_intrinsics(app, *node, camera_intrinsics_index);
  if (!camera) return std::unexpected(camera.error());
  const scene::SceneNode& n = *app.node(scene::ReconId{camera->first});
  const auto& base = n.recon();
  const std::uint32_t index = camera->second;

  Json::Array images;
  // Collects image indexes, not names. A lens that no image uses gives an empty list, which is a
  // valid reply.
  for (std::size_t i = 0; i < base.image_table.images.size(); ++i) {
    if (base.image_table.images[i].camera_index == index) images.emplace_back(std::uint64_t(i));
  }
  Json out = render::camera_intrinsics(base.image_table.cameras[index]);
  auto& o = out.as_object();
  o["reconstruction_label"] = Json(n.label);
  o["camera_intrinsics_index"] = Json(index);
  o["camera_image_indices"] = Json(std::move(images));
  const auto found = orvane_core::edit::outermost_keypoint::outermost_keypoints(base, {index}, true);
  // The result may be empty, so the first element is read only after that test and used only if it
  // belongs to this lens. Otherwise the key is left out.
  if (!found.empty() && found.front().camera == index) {
    Json outermost = Json::object();
    auto& k = outermost.as_object();
    // "detected" and "observed" are independent, and either can be null while the other is
    // present.
    k["detected"] = keypoint(found.front().detected);
    k["detected_camera_images"] = Json(std::uint64_t(found.front().detected_images));
    k["observed"] = keypoint(found.front().observed);
    o["outermost_keypoint"] = std::move(outermost);
  }
  return out;
}

Json entry(const action_log::ActionLog& log, const action_log::Entry& e, bool detail) {
  Json out = Json::object();
  auto& o = out.as_object();
  o["actor"] = Json(std::string(e.actor.wire_name()));
  o["at"] = Json(log.format(e.at, "%Y-%m-%dT%H:%M:%S%.3f%:z"));
  o["failed"] = Json(e.failed);
  o["kind"] = Json(std::string(e.kind.wire_name()));
  o["revision"] = Json(e.revision);
  o["text"] = Json(e.text);
  // Left out for an entry without a measured duration, so that it is not mistaken for 0 ms.
  if (e.took) o["took_ms"] = Json(milliseconds(*e.took));
  if (e.kind.tag() == action_log::Kind::Query) o["tool"] = Json(std::string(e.kind.tool()));
  if (detail) {
    const std::optional<std::chrono::nanoseconds> elsewhere = action_log::ActionLog::elsewhere(e);
    if (elsewhere) o["elsewhere_ms"] = Json(milliseconds(*elsewhere));
    Json::Array rows;
    // The indexes point into `e.details` and set the order of the rows, whereas `breakdown` keeps
    // the order it is given.
    for (const std::size_t i : action_log::ActionLog::detail_in_draw_order(e)) rows.push_back(detail_row(e.details[i]));
    o["detail"] = Json(std::move(rows));
  }
  return out;
}

Json get_action_log(const state::AppState& app, std::uint64_t since_revision, std::size_t limit,
                    std::span<const action_log::Actor> actors, bool detail) {
  const action_log::ActionLog& log = app.action_log;
  const auto& entries = log.entries();
  // Revisions rise from oldest to newest, so a poll pays only for what is new.
  std::size_t first = entries.size();
  while (first > 0 && entries[first - 1].revision > since_revision) --first;
  const std::size_t take = std::min(limit, MAX_LOG_ENTRIES);
  Json::Array rows;
  bool truncated = false;
  for (std::size_t i = first; i < entries.size(); ++i) {
    const action_log::Entry& e = entries[i];
    // The actor test must come before the limit test. Only a further matching entry may set
    // `truncated`: with a limit of 2 and exactly two matches the loop runs to the end and it stays
    // false.
    if (std::ranges::find(actors, e.actor) == actors.end()) continue;
    if (rows.size() == take) {
      truncated = true;
      break;
    }
    rows.push_back(entry(log, e, detail));
  }
  Json out = Json::object();
  auto& o = out.as_object();
  o["entries"] = Json(std::move(rows));
  // An empty log has no first entry to ask, so its last revision is reported and the key is always
  // present.
  o["oldest_revision"] = Json(entries.size() == 0 ? log.last_revision() : entries[0].revision);
  // This is the log's newest revision, not that of the last row sent. After a truncated reply, the
  // next poll has to start from the last row's own revision, or the rows cut off would be skipped.
  o["revision"] = Json(log.last_revision());
  o["truncated"] = Json(truncated);
  return out;
}

Json get_background_task(const state::AppState& app, std::chrono::steady_clock::time_point now) {
  if (app.background_task) {
    const background::BackgroundTask& task = *app.background_task;
    // One snapshot serves both "phase" and "phases", so the two agree with each other even if the
    // task moves on meanwhile.
    progress::Live live = task.collector.live();
    // Dereferenced without a test, because the summary is empty only when no task is set, and that
    // was checked just above.
    Json out = *background_summary(app, now);
    auto& o = out.as_object();
    o["cancellable"] = Json(task.operation.cancellable);
    if (const std::optional<progress::Count> count = task.collector.count()) {
      Json progress = Json::object();
      progress.as_object()["done"] = Json(count->done);
      // The total can be unknown while work is already being counted; "done" is then sent alone.
      if (count->total) progress.as_object()["total"] = Json(*count->total);
      progress.as_object()["unit"] = Json(count->unit);
      o["progress"] = std::move(progress);
    }
    if (std::optional<std::string> status = task.collector.status()) o["status"] = Json(std::move(*status));
    // `live.open` holds indexes into `live.details`, and the last one names the current phase.
    // This must be read before the details are moved into `phases` below.
    if (!live.open.empty() && live.open.back() < live.details.size()) {
      if (const auto* p = std::get_if<progress::Phase>(&live.details[live.open.back()])) o["phase"] = Json(p->name);
    }
    o["phases"] = phases(std::move(live.details));
    return out;
  }
  Json out = Json::object();
  auto& o = out.as_object();
  // Both flags false tells a caller that nothing has run, as opposed to a task that ended.
  if (!app.last_finished) {
    o["finished"] = Json(false);
    o["running"] = Json(false);
    return out;
  }
  const background::FinishedTask& last = *app.last_finished;
  o["cancelled"] = Json(last.outcome.cancelled);
  o["elapsed_s"] = Json(seconds_of(last.elapsed));
  // A cancelled task also lacks success, so cancellation is excluded here; the two flags are never
  // both true.
  o["failed"] = Json(!last.outcome.success && !last.outcome.cancelled);
  o["finished"] = Json(true);
  o["operation"] = Json(std::string(last.operation.name));
  o["operation_id"] = Json(last.serial);
  // Copies the rows, since the finished task stays in the state and can be asked for again.
  o["phases"] = phases(last.stages);
  o["reconstruction_label"] = Json(last.label);
  o["running"] = Json(false);
  o["text"] = Json(last.outcome.sentence);
  return out;
}

}  // namespace vyo_explorer::mcp::read
