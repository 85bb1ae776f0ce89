// Switching a camera model as an edit with its own version, label and report line.

#include "vyo_explorer/state/switch_camera_model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "orvane_core/camera/refit_intrinsics/refit_target.hpp"
#include "orvane_core/reconstruction/edited/row_map.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/state/deletes.hpp"
#include "vyo_explorer/state/edits.hpp"
#include "vyo_explorer/state/timed_edit.hpp"

namespace vyo_explorer::state::edits::switch_camera_model {

namespace ci = orvane_core::camera::intrinsics;
namespace rf = orvane_core::camera::refit_intrinsics;

namespace {

// Names the same two models as coefficient_count. A spline model added to one has to be added to
// the other, or its refits are labelled as switches or its coefficients count as 0.
bool is_spline(const ci::CameraIntrinsics& camera) {
  return camera.model.get_if<ci::CameraModel::OrvaneFisheye>() || camera.model.get_if<ci::CameraModel::OrvanePinhole>();
}

// Folds A–Z alone and leaves other bytes as they are, independent of the locale: 'O' is 79, and 79
// - 65 + 97 = 111 is 'o'. So "Orvane_Pinhole" equals "ORVANE_PINHOLE".
bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::size_t coefficient_count(const ci::CameraIntrinsics& camera) {
  if (const auto* f = camera.model.get_if<ci::CameraModel::OrvaneFisheye>()) return f->coefficients.size();
  if (const auto* p = camera.model.get_if<ci::CameraModel::OrvanePinhole>()) return p->coefficients.size();
  return 0;
}

bool is_spline_refit(const ci::CameraIntrinsics& source, std::string_view target) {
  return is_spline(source) && same_ascii_case_insensitive(source.model.name(), target);
}

// The refit sentence needs the same model kind on both sides and a spline. Going from one spline
// model to the other is worded as a switch, with both names and no coefficient counts.
std::string switch_label(std::string_view node_label, const CameraSwitch& change) {
  if (change.source.model.kind() == change.target.model.kind() && is_spline(change.source)) {
    const std::size_t from = coefficient_count(change.source), to = coefficient_count(change.target);
    const std::string coefficients = from == to ? fmt::format("{} coefficients kept", to)
                                                : fmt::format("{} → {} coefficients", from, to);
    // NaN stands for a domain that cannot be given. Any comparison with it is false, so the text
    // falls to the arrow form instead of claiming that the domain was kept.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double before = rf::spline_domain_deg(change.source).value_or(nan);
    const double after = rf::spline_domain_deg(change.target).value_or(nan);
    // The unrounded values are compared, so a change from 35.01 to 35.04 is not "kept" although
    // both ends print as 35.0°.
    const std::string domain = std::abs(before - after) <= 1e-9
                                   ? fmt::format("domain {:.1f}° kept", after)
                                   : fmt::format("domain {:.1f}° → {:.1f}°", before, after);
    return fmt::format("Refit spline of camera {} of {}: {}, {}", change.camera, node_label, coefficients, domain);
  }
  return fmt::format("Switched camera {} of {} from {} to {}", change.camera, node_label, change.source.model.name(),
                     change.target.model.name());
}

// The fit clause is always there. The monotone clause needs both a range and an active constraint,
// and the median clause needs at least one compared observation.
std::string switch_report_text(const CameraSwitch& change) {
  const auto& fit = change.fit;
  std::string text = fmt::format("fit rms {:.3f} px, max {:.3f} px over θ ≤ {:.1f}° ({})", fit.rms_px, fit.max_px,
                                 fit.theta_fit_deg, rf::theta_fit_source_name(fit.theta_fit_source));
  const auto& monotone = fit.monotone_constraint;
  if (monotone.range_deg && monotone.active) {
    // The ends are compared as printed, not as numbers: 10.04 and 10.01 both become "10.0", so the
    // range shrinks to a single "10.0°".
    const std::string low = fmt::format("{:.1f}", monotone.range_deg->first);
    const std::string high = fmt::format("{:.1f}", monotone.range_deg->second);
    const std::string range = low != high ? low + "°–" + high + "°" : low + "°";
    text += fmt::format("; monotone constraint bound at {} angle{}, {}", monotone.active_angles,
                        monotone.active_angles == 1 ? "" : "s", range);
  }
  const auto& compared = change.observations;
  if (compared.observations > 0)
    text += fmt::format("; median error {:.3f} → {:.3f} px over {} observations", compared.before.median_px,
                        compared.after.median_px, compared.observations);
  return text;
}

}  // namespace vyo_explorer::state::edits::switch_camera_model

namespace vyo_explorer::state {

namespace rc = orvane_core::reconstruction;
namespace scm = edits::switch_camera_model;
namespace core_switch = orvane_core::edit::switch_camera_model;
namespace rf = orvane_core::camera::refit_intrinsics;

// Checks the request, folds in overlay edits, fits the camera, maps the rows and then pushes a
// version. Every refusal returns before the push, so a refused switch adds no version to the
// node's history. The references into the node and into `materialised` decide the order of the
// later steps.
std::expected<scm::CameraSwitch, std::string> AppState::switch_camera_model(
    ReconId id, const scm::SwitchCameraModelRequest& request) {
  TimedEdit timed(action_log);
  // Logs the sentence first and moves it into the result second, so the log row and the returned
  // error carry the same text.
  const auto refuse = [&](std::string sentence) {
    action_log.fail(action_log::Kind::Edit, sentence);
    return std::unexpected(std::move(sentence));
  };
  auto at = editable_node_index(id);
  if (!at) return refuse(at.error());
  SceneNode& n = nodes[*at];
  const std::string label = n.label;
  const auto refused = [&](std::string_view reason) {
    return refuse(fmt::format("Switch camera model of {} refused: {}", label, reason));
  };
  const rc::EditedReconstruction& edited = n.edited();
  const auto& cameras = edited.base().image_table.cameras;
  if (request.camera >= cameras.size())
    return refused(fmt::format("camera {} does not exist; the reconstruction has {} camera(s)", request.camera,
                               cameras.size()));
  const auto& source_camera = cameras[request.camera];
  // Without a model name the camera's own is used, so an empty request on a spline camera is a
  // refit of that spline.
  const std::string target_name = request.camera_model.value_or(std::string(source_camera.model.name()));
  std::optional<std::uint64_t> count = request.coeff_count;
  // A refit that gives no count keeps the present one: a camera with 8 coefficients asked just for
  // a new domain stays at 8. For any other target the count stays absent and from_name decides
  // what that means.
  if (!count && scm::is_spline_refit(source_camera, target_name)) count = scm::coefficient_count(source_camera);
  auto target = rf::RefitTarget::from_name(target_name, count);
  if (!target) return refused(fmt::format("camera {}: {}", request.camera, target.error().message()));

  std::optional<std::pair<rc::ZuvoReconstruction, rc::RowMap>> materialised;
  // The base value lacks the overlay edits, so they are written out into a full value first.
  // Without such edits the base is used directly and no copy is made.
  if (has_overlay_edits(edited)) {
    auto phase = timed.phase("materialise");
    materialised = rc::materialize(edited);
  }
  // Refers either into `materialised` or into the node's base, so `materialised` must stay alive
  // until the row scan below has finished.
  const rc::ZuvoReconstruction& source = materialised ? materialised->first : edited.base();

  std::optional<std::pair<rc::ZuvoReconstruction, core_switch::SwitchCameraModelReport>> switched;
  {
    auto phase = timed.phase("switch camera model");
    core_switch::SwitchCameraModelOptions options{*target, request.theta_fit_deg, request.spline_domain_deg};
    auto done = core_switch::switch_camera_model(source, {request.camera}, options);
    if (!done) {
      // A copy, because the point index inside it may be rewritten before the message is formed.
      // Without a materialised value the rows are those of the base and need no translation.
      core_switch::SwitchCameraModelError error = done.error();
      // Name the point as the user sees it, not by its row in the materialised value.
      if (materialised && error.refit)
        if (auto* point = std::get_if<rf::RefitError::PerspectivePoint>(&error.refit->value))
          if (const auto seen = materialised->second.inverse(point->point)) point->point = *seen;
      return refused(error.message());
    }
    switched = std::move(*done);
  }
  std::optional<rc::RowMap> rows;
  {
    auto phase = timed.phase("row map");
    // Compares the value before the switch with the value after it, so it has to run before
    // `switched->first` is moved into the new version.
    auto scanned = rc::RowMap::by_scan(source, switched->first, std::nullopt);
    if (!scanned) return refused(scanned.error().message());
    rows = std::move(*scanned);
  }
  ORVANE_CHECK(switched->second.cameras.size() == 1, "one camera was asked for");
  // Copied out of the report, since the label, the report line and the return value still need it
  // after `switched` has been moved from.
  scm::CameraSwitch change = switched->second.cameras.front();
  // The maps are listed in the order the steps happened: edited rows to materialised rows, then
  // materialised rows to switched rows. With no overlay edits the chain holds the second map
  // alone.
  rc::PointMap::Chain chain;
  if (materialised) chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(materialised->second)}});
  chain.maps.push_back(rc::PointMap{rc::PointMap::Rows{std::move(*rows)}});
  // Frees the full copy before the push. From here on `source` may dangle and must not be read.
  materialised.reset();

  const std::string version_label = scm::switch_label(label, change);
  document::VersionSerial serial;
  {
    auto phase = timed.phase("push version");
    auto base = std::make_shared<const rc::ZuvoReconstruction>(std::move(switched->first));
    serial = n.history.push_creating(rc::EditedReconstruction(std::move(base)), rc::PointMap{std::move(chain)},
                                     version_label, std::nullopt);
  }
  const auto before = edits::version_before(n.history, serial);
  follow_selection_forward(id);
  // Takes the breakdown collected so far, so it comes after the last phase. Refusals go through
  // `fail` and carry no breakdown.
  timed.record(action_log::Kind::Edit,
               action_log::version_step_text(version_label + ": " + scm::switch_report_text(change), before.value,
                                             serial.value));
  return change;
}

}  // namespace vyo_explorer::state
