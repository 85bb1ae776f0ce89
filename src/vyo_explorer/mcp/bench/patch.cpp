// The eight MCP tools that make the patch gestures: each builds one PatchEdit and records it as the
// same gesture would.

#include <fmt/format.h>

#include "vyo_explorer/mcp/bench/tools.hpp"
#include "vyo_explorer/mcp/resolve.hpp"

namespace vyo_explorer::mcp::bench {

namespace {

namespace cb = orvane_core::bench;
namespace pe = ::vyo_explorer::bench::patch_edit;
using ::vyo_explorer::bench::PatchEdit;
using ::vyo_explorer::bench::PatchEditOutcome;

constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

// The target of an edit after all the checks have passed; the label is filled in even when the
// caller named no track and the focused item was used.
struct Aimed {
  scene::ReconId recon;
  std::string label;
};

// Steps 1 to 4 of every patch tool: the node, its view-only refusal, the item, and the stage some tools want.
std::expected<Aimed, ToolError> aim(const state::AppState& app, const std::string& reconstruction,
                                    const std::optional<std::string>& track,
                                    std::optional<std::pair<cb::StageKind, std::string_view>> stage = std::nullopt) {
  const auto node = resolve_reconstruction(app, reconstruction);
  if (!node) return std::unexpected(node.error());
  // Asked before the item is looked up, so a view-only node gives that refusal even when the track
  // name is wrong as well.
  if (auto refused = view_only(app, scene::ReconId{*node})) return std::unexpected(*refused);
  auto at = target(app, reconstruction, track);
  if (!at) return std::unexpected(at.error());
  if (stage) {
    // The second member names the tool that serves the other stage, for the refusal to point to.
    // Tools that pass no stage leave this check out.
    if (auto refused = stage_must_be(app.nodes, at->first, at->second, stage->first, stage->second))
      return std::unexpected(ToolError(*refused));
  }
  return Aimed{at->first, std::move(at->second)};
}

// A camera image is resolved to its index here and can be refused. An observation index is passed
// on unchecked, so it is left to the edit to judge.
std::expected<cb::Viewpoint, ToolError> viewpoint_of(const state::AppState& app, scene::ReconId recon,
                                                     const ViewpointSel& sel) {
  if (const auto* o = std::get_if<viewpoint_sel::Observation>(&sel)) return cb::Viewpoint::observation(o->observation);
  const auto image = resolve_camera_image(app, recon.value, std::get<viewpoint_sel::CameraImage>(sel).camera_image);
  if (!image) return std::unexpected(image.error());
  return cb::Viewpoint::image(image->second);
}

// The one path by which the tools here change the bench. It takes the base reply from edited and
// adds the item label; the callers then insert their own keys into that same reply.
std::expected<std::pair<Json, PatchEditOutcome>, ToolError> run(state::AppState& app, const Aimed& aimed,
                                                                const PatchEdit& edit) {
  auto done = edited<PatchEditOutcome>(app, aimed.recon, [&] { return app.edit_bench_patch(aimed.recon, aimed.label, edit); });
  if (!done) return std::unexpected(done.error());
  with_item(done->first, aimed.label);
  return done;
}

// The clamp keys: the pixel the step used, or the one asked when it names none.
void clamp_keys(Json& reply, const PatchEditOutcome& outcome, const Pixel& asked) {
  // If a pixel was pulled in, outcome.pixel is where the step really went and clamped_from tells
  // where it came from.
  insert_clamp(reply, outcome.pixel.value_or(asked), outcome.clamped_from);
}

Json vector3(const orvane_core_base::geometry::Vec3& v) { return Json(Json::Array{number(v[0]), number(v[1]), number(v[2])}); }

// Sign first, then axis: sign -1 on axis 0 is "-u", and sign 1 on axis 1 is "+v".
std::string edge_name(const cb::Edge& edge) { return fmt::format("{}{}", edge.sign < 0 ? '-' : '+', edge.axis == 0 ? 'u' : 'v'); }

}  // namespace

// Moves the patch either by a world offset or to a pixel seen from a viewpoint, and the reply's
// keys differ between the two. No stage is asked for here.
Reply translate_bench_patch(state::AppState& app, const commands::TranslateBenchPatch& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track);
  if (!aimed) return std::unexpected(aimed.error());
  if (const auto* by = std::get_if<translate_target::By>(&c.to)) {
    auto done = run(app, *aimed, pe::Translate{by->offset});
    if (!done) return std::unexpected(done.error());
    insert(done->first, "by", vector3(by->offset));
    // done->first is part of a larger object, so it would be copied without the explicit move.
    return std::move(done->first);
  }
  const auto& px = std::get<translate_target::Pixel>(c.to);
  const auto viewpoint = viewpoint_of(app, aimed->recon, px.viewpoint);
  // A bad camera image is refused before run, so nothing has been recorded at that point.
  if (!viewpoint) return std::unexpected(viewpoint.error());
  auto done = run(app, *aimed, pe::TranslateToPixel{px.pixel, *viewpoint});
  if (!done) return std::unexpected(done.error());
  insert_viewpoint(done->first, *viewpoint);
  clamp_keys(done->first, done->second, px.pixel);
  return std::move(done->first);
}

// Works at the track stage only; a cluster is referred to resize_bench_shape, which in turn refers
// tracks back here.
Reply resize_bench_patch(state::AppState& app, const commands::ResizeBenchPatch& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track, std::pair{cb::StageKind::Track, "resize_bench_shape"});
  if (!aimed) return std::unexpected(aimed.error());
  if (const auto* half = std::get_if<resize_target::HalfLength>(&c.to)) {
    auto done = run(app, *aimed, pe::Resize{half->half_length, half->moved_edge});
    if (!done) return std::unexpected(done.error());
    insert(done->first, "half_length", number(half->half_length));
    // The key stays, with null, when the caller named no edge to move.
    insert(done->first, "moved_edge", half->moved_edge ? Json(edge_name(*half->moved_edge)) : Json(nullptr));
    return std::move(done->first);
  }
  const auto& px = std::get<resize_target::Pixel>(c.to);
  const auto viewpoint = viewpoint_of(app, aimed->recon, px.viewpoint);
  if (!viewpoint) return std::unexpected(viewpoint.error());
  auto done = run(app, *aimed, pe::ResizeToPixel{px.edge, px.pixel, *viewpoint});
  if (!done) return std::unexpected(done.error());
  insert_viewpoint(done->first, *viewpoint);
  insert(done->first, "edge", Json(edge_name(px.edge)));
  clamp_keys(done->first, done->second, px.pixel);
  return std::move(done->first);
}

// Asks for a normal, then reports the one the patch has after the edit, since the two need not be
// equal.
Reply tilt_bench_patch(state::AppState& app, const commands::TiltBenchPatch& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track);
  if (!aimed) return std::unexpected(aimed.error());
  auto done = run(app, *aimed, pe::Tilt{c.normal});
  if (!done) return std::unexpected(done.error());
  // Stays null if the track cannot be found again or carries no track stage or frame; the edit
  // itself is already recorded by then.
  Json normal(nullptr);
  if (const auto track = app.bench_track(aimed->recon, aimed->label))
    if (const cb::TrackStage* stage = track->track_stage(); stage != nullptr && stage->frame)
      normal = vector3(stage->frame->normal());
  insert(done->first, "normal", std::move(normal));
  return std::move(done->first);
}

Reply spin_bench_patch(state::AppState& app, const commands::SpinBenchPatch& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track, std::pair{cb::StageKind::Track, "spin_bench_shape"});
  if (!aimed) return std::unexpected(aimed.error());
  // The edit takes radians while the tool speaks degrees: 90 becomes about 1.5708. The reply
  // repeats the degrees as asked, which avoids a rounding error from converting back.
  auto done = run(app, *aimed, pe::Spin{c.degrees * RADIANS_PER_DEGREE});
  if (!done) return std::unexpected(done.error());
  insert(done->first, "degrees", number(c.degrees));
  return std::move(done->first);
}

// Cluster counterpart of spin_bench_patch: it needs an observation index because each observation
// of a cluster has a shape of its own.
Reply spin_bench_shape(state::AppState& app, const commands::SpinBenchShape& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track, std::pair{cb::StageKind::Cluster, "spin_bench_patch"});
  if (!aimed) return std::unexpected(aimed.error());
  auto done = run(app, *aimed, pe::SpinShape{c.observation, c.degrees * RADIANS_PER_DEGREE});
  if (!done) return std::unexpected(done.error());
  insert(done->first, "observation", Json(std::uint64_t(c.observation)));
  insert(done->first, "degrees", number(c.degrees));
  return std::move(done->first);
}

Reply resize_bench_shape(state::AppState& app, const commands::ResizeBenchShape& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track, std::pair{cb::StageKind::Cluster, "resize_bench_patch"});
  if (!aimed) return std::unexpected(aimed.error());
  // The same edit as the pixel form of resize_bench_patch, with the observation itself as the
  // viewpoint, so no camera image has to be resolved.
  auto done = run(app, *aimed, pe::ResizeToPixel{c.edge, c.pixel, cb::Viewpoint::observation(c.observation)});
  if (!done) return std::unexpected(done.error());
  insert(done->first, "observation", Json(std::uint64_t(c.observation)));
  insert(done->first, "edge", Json(edge_name(c.edge)));
  clamp_keys(done->first, done->second, c.pixel);
  return std::move(done->first);
}

// Sets the whole 2 by 2 shape at once, where the spin and resize tools change the existing one.
// The reply repeats the shape that was asked for.
Reply shape_bench_observation(state::AppState& app, const commands::ShapeBenchObservation& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track);
  if (!aimed) return std::unexpected(aimed.error());
  auto done = run(app, *aimed, pe::Shape{c.observation, c.shape});
  if (!done) return std::unexpected(done.error());
  insert(done->first, "observation", Json(std::uint64_t(c.observation)));
  insert(done->first, "shape", shape(c.shape));
  return std::move(done->first);
}

// Places an observation at a pixel, which also gives a place to one that had none. The pixel in
// the reply is the one the edit used if it names one, so it can differ from the one asked.
Reply sight_bench_observation(state::AppState& app, const commands::SightBenchObservation& c) {
  auto aimed = aim(app, c.reconstruction_label, c.track);
  if (!aimed) return std::unexpected(aimed.error());
  auto done = run(app, *aimed, pe::Sight{c.observation, c.pixel});
  if (!done) return std::unexpected(done.error());
  insert(done->first, "observation", Json(std::uint64_t(c.observation)));
  clamp_keys(done->first, done->second, c.pixel);
  return std::move(done->first);
}

}  // namespace vyo_explorer::mcp::bench
