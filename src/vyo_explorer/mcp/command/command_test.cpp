/*
 * These tests pin down what each Command alternative reports about itself: its tool name, its
 * ActionKind and the text that fmt prints for it. Commands are built with default or hand-set
 * fields, passed through tool_name, kind and fmt::format or debug::render, and the results are
 * compared with literal strings. A renamed field, a reordered field or a changed default value
 * therefore shows up as a failed string comparison. Further tests cover the argument types nested
 * in commands, the masking of typed text, equality of DisplayChange, and the display of tool
 * errors and outputs. The tests share no state and can run in any order.
 */
#include "vyo_explorer/mcp/command/command.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vyo_explorer::mcp {
namespace {

using orvane_archive_io::JsonValue;

// One expected result: a command value and the three things derived from it. The rows are filled
// by position, so the order of the fields has to match the order in the table.
struct Row {
  Command command;
  // A view is enough here because the table fills it from string literals, which live for the
  // whole program. A temporary std::string would leave it dangling.
  std::string_view tool;
  // For queries this is built with ActionKind::query and the tool name, so it holds the name as
  // well as the category. Other rows build it from the bare enumerator.
  ActionKind kind;
  std::string_view rendering;
};

// Walks a table holding at least one row for every alternative of Command. The commands are mostly
// built with empty braces, so the expected strings also record the default field values: most are
// 0, empty, false or None, but PruneCoveredObservations starts with 0.5, 2, 1 and 2, Screenshot
// with hud true and Click with count 1. Changing such a default means changing its row too.
TEST(Command, EveryVariantNamesItsToolKindAndRendering) {
  // A command without fields renders as its bare name, such as GetScene; one with fields lists
  // them in braces as name: value. Optional fields show None when unset, and strings are quoted,
  // so an empty label appears as two quote marks. Input renders its event in parentheses, as in
  // Input(Hover { ... }), and reports the tool name of the event it holds instead of one of its
  // own. The type_text row carries six letters to show that only their count is printed.
  const std::vector<Row> rows = {
      {commands::GetScene{}, "get_scene", ActionKind::query("get_scene"), "GetScene"},
      {commands::ListCameraImages{}, "list_camera_images", ActionKind::query("list_camera_images"),
       "ListCameraImages { reconstruction_label: None, offset: 0, limit: 0 }"},
      {commands::GetCameraImage{}, "get_camera_image", ActionKind::query("get_camera_image"),
       "GetCameraImage { reconstruction_label: None, camera_image: Index(0) }"},
      {commands::GetCameraIntrinsics{}, "get_camera_intrinsics", ActionKind::query("get_camera_intrinsics"),
       "GetCameraIntrinsics { reconstruction_label: None, camera_intrinsics_index: 0 }"},
      {commands::GetPoint{}, "get_point", ActionKind::query("get_point"), "GetPoint { point: Index(0) }"},
      {commands::GetActionLog{}, "get_action_log", ActionKind::query("get_action_log"),
       "GetActionLog { since_revision: 0, limit: 0, actors: [], detail: false }"},
      {commands::OpenReconstruction{}, "open_reconstruction", ActionKind(ActionKind::File),
       "OpenReconstruction { path: \"\" }"},
      {commands::CloseReconstruction{}, "close_reconstruction", ActionKind(ActionKind::File),
       "CloseReconstruction { target: One(\"\") }"},
      {commands::SelectReconstruction{}, "select_reconstruction", ActionKind(ActionKind::Selection),
       "SelectReconstruction { reconstruction_label: \"\" }"},
      {commands::SelectCameraImage{}, "select_camera_image", ActionKind(ActionKind::Selection),
       "SelectCameraImage { reconstruction_label: None, camera_image: Index(0) }"},
      {commands::SelectCameraIntrinsics{}, "select_camera_intrinsics", ActionKind(ActionKind::Selection),
       "SelectCameraIntrinsics { reconstruction_label: None, camera_intrinsics_index: 0 }"},
      {commands::SelectPoint{}, "select_point", ActionKind(ActionKind::Selection),
       "SelectPoint { point: Index(0) }"},
      {commands::ClearSelection{}, "clear_selection", ActionKind(ActionKind::Selection),
       "ClearSelection { scope: All }"},
      {commands::SetReconstructionDisplay{}, "set_reconstruction_display", ActionKind(ActionKind::Scene),
       "SetReconstructionDisplay { reconstruction_label: \"\", change: DisplayChange { visible: None, "
       "interactive: None, show_points: None, show_camera_images: None, show_patches: None, "
       "show_points_at_infinity: None, tint: NotGiven } }"},
      {commands::SetReconstructionTransform{}, "set_reconstruction_transform", ActionKind(ActionKind::Scene),
       "SetReconstructionTransform { reconstruction_label: \"\", rotation_wxyz: [0, 0, 0, 0], translation: "
       "[0, 0, 0], scale: 0 }"},
      {commands::SetReconstructionTransformFromPatch{}, "set_reconstruction_transform_from_patch",
       ActionKind(ActionKind::Scene),
       "SetReconstructionTransformFromPatch { reconstruction_label: \"\", mode: SetToOrigin }"},
      {commands::BakeReconstructionTransform{}, "bake_reconstruction_transform", ActionKind(ActionKind::Edit),
       "BakeReconstructionTransform { reconstruction_label: \"\" }"},
      {commands::SetSolo{}, "set_solo", ActionKind(ActionKind::Scene),
       "SetSolo { reconstruction_label: None }"},
      {commands::GetImageDetailDisplay{}, "get_image_detail_display",
       ActionKind::query("get_image_detail_display"), "GetImageDetailDisplay"},
      {commands::SetImageDetailDisplay{}, "set_image_detail_display", ActionKind(ActionKind::Display),
       "SetImageDetailDisplay { change: ImageDetailDisplayChange { overlay_mode: None, max_features: "
       "NotGiven, feature_size_px: None, tracked_only: None, intrinsics: IntrinsicsChange { enabled: None, "
       "axes: None, rings: None, distortion: None, distortion_scale: NotGiven, grid_cols: None } } }"},
      {commands::GetImageDetailView{}, "get_image_detail_view", ActionKind::query("get_image_detail_view"),
       "GetImageDetailView"},
      {commands::SetImageDetailView{}, "set_image_detail_view", ActionKind(ActionKind::Display),
       "SetImageDetailView { request: ImageDetailViewRequest { reconstruction_label: None, camera_image: "
       "None, target: Pixel([0, 0]), zoom: None } }"},
      {commands::GetTimingDetail{}, "get_timing_detail", ActionKind::query("get_timing_detail"),
       "GetTimingDetail"},
      {commands::SetTimingDetail{}, "set_timing_detail", ActionKind(ActionKind::Display),
       "SetTimingDetail { enabled: false }"},
      {commands::SetView{}, "set_view", ActionKind(ActionKind::View),
       "SetView { view: Fit { reconstruction_label: None }, animate: false }"},
      {commands::GetWindowLayout{}, "get_window_layout", ActionKind::query("get_window_layout"),
       "GetWindowLayout"},
      {commands::SetWindowLayout{}, "set_window_layout", ActionKind(ActionKind::Window),
       "SetWindowLayout { document: null }"},
      {commands::ShowPanel{}, "show_panel", ActionKind(ActionKind::Layout), "ShowPanel { panel: Scene }"},
      {commands::HidePanel{}, "hide_panel", ActionKind(ActionKind::Layout), "HidePanel { panel: Scene }"},
      {commands::GetHistory{}, "get_history", ActionKind::query("get_history"),
       "GetHistory { reconstruction_label: \"\" }"},
      {commands::Undo{}, "undo", ActionKind(ActionKind::Edit), "Undo { reconstruction_label: \"\" }"},
      {commands::Redo{}, "redo", ActionKind(ActionKind::Edit), "Redo { reconstruction_label: \"\" }"},
      {commands::JumpToVersion{}, "jump_to_version", ActionKind(ActionKind::Edit),
       "JumpToVersion { reconstruction_label: \"\", serial: \"\" }"},
      {commands::SaveReconstruction{}, "save_reconstruction", ActionKind(ActionKind::File),
       "SaveReconstruction { reconstruction_label: \"\", path: None, minimal: false, workspace_path: None }"},
      {commands::DeletePoint{}, "delete_point", ActionKind(ActionKind::Edit),
       "DeletePoint { reconstruction_label: \"\", point: Index(0) }"},
      {commands::RetriangulatePoint{}, "retriangulate_point", ActionKind(ActionKind::Edit),
       "RetriangulatePoint { reconstruction_label: \"\", point: Index(0) }"},
      {commands::RetriangulateAllPoints{}, "retriangulate_all_points", ActionKind(ActionKind::Edit),
       "RetriangulateAllPoints { reconstruction_label: \"\" }"},
      {commands::PruneCoveredObservations{}, "prune_covered_observations", ActionKind(ActionKind::Edit),
       "PruneCoveredObservations { reconstruction_label: \"\", options: PruneCoveredOptions { "
       "footprint_fraction: 0.5, ratio: 2, min_fine_radius_px: 1, min_observations: 2 } }"},
      {commands::DeleteCameraImage{}, "delete_camera_image", ActionKind(ActionKind::Edit),
       "DeleteCameraImage { reconstruction_label: \"\", camera_image: Index(0) }"},
      {commands::MoveCameraImage{}, "move_camera_image", ActionKind(ActionKind::Edit),
       "MoveCameraImage { reconstruction_label: \"\", camera_image: Index(0), quaternion_wxyz: [0, 0, 0, 0], "
       "translation: [0, 0, 0] }"},
      {commands::ResectCameraImage{}, "resect_camera_image", ActionKind(ActionKind::Edit),
       "ResectCameraImage { reconstruction_label: \"\", camera_image: Index(0) }"},
      {commands::AddCameraImageToTracks{}, "add_camera_image_to_tracks", ActionKind(ActionKind::Edit),
       "AddCameraImageToTracks { reconstruction_label: \"\", camera_image: Index(0) }"},
      {commands::BundleAdjust{}, "bundle_adjust", ActionKind(ActionKind::Edit),
       "BundleAdjust { reconstruction_label: \"\", release_focal: false, release_distortion: false, cameras: "
       "[], free_points_cross: false }"},
      {commands::SwitchCameraModel{}, "switch_camera_model", ActionKind(ActionKind::Edit),
       "SwitchCameraModel { reconstruction_label: \"\", request: SwitchCameraModelRequest { camera: 0, "
       "camera_model: None, coeff_count: None, spline_domain_deg: None, theta_fit_deg: None } }"},
      {commands::ConvertToEmbeddedPatches{}, "convert_to_embedded_patches", ActionKind(ActionKind::Edit),
       "ConvertToEmbeddedPatches { reconstruction_label: \"\" }"},
      {commands::GetBench{}, "get_bench", ActionKind::query("get_bench"),
       "GetBench { reconstruction_label: \"\" }"},
      {commands::GetBenchTrack{}, "get_bench_track", ActionKind::query("get_bench_track"),
       "GetBenchTrack { reconstruction_label: \"\", track: None }"},
      {commands::CreateBenchCluster{}, "create_bench_cluster", ActionKind(ActionKind::Bench),
       "CreateBenchCluster { reconstruction_label: \"\", camera_image: Index(0), seed: Pixel { pixel: [0, "
       "0], radius_px: None }, label: None }"},
      {commands::CreateBenchTrack{}, "create_bench_track", ActionKind(ActionKind::Bench),
       "CreateBenchTrack { reconstruction_label: \"\", point: Index(0), label: None }"},
      {commands::CreateTrackAtPixel{}, "create_track_at_pixel", ActionKind(ActionKind::Bench),
       "CreateTrackAtPixel { reconstruction_label: \"\", camera_image: Index(0), pixel: [0, 0], label: None "
       "}"},
      {commands::FindNearbyTracks{}, "find_nearby_tracks", ActionKind(ActionKind::Bench),
       "FindNearbyTracks { reconstruction_label: \"\", camera_image: Index(0), pixel: [0, 0], commit: false, "
       "label: None }"},
      {commands::FocusBenchItem{}, "focus_bench_item", ActionKind(ActionKind::Selection),
       "FocusBenchItem { reconstruction_label: \"\", item: \"\" }"},
      {commands::UnfocusBenchItem{}, "unfocus_bench_item", ActionKind(ActionKind::Selection),
       "UnfocusBenchItem"},
      {commands::RenameBenchItem{}, "rename_bench_item", ActionKind(ActionKind::Bench),
       "RenameBenchItem { reconstruction_label: \"\", item: \"\", label: \"\" }"},
      {commands::DiscardBenchItem{}, "discard_bench_item", ActionKind(ActionKind::Bench),
       "DiscardBenchItem { reconstruction_label: \"\", item: \"\" }"},
      {commands::DuplicateBenchItem{}, "duplicate_bench_item", ActionKind(ActionKind::Bench),
       "DuplicateBenchItem { reconstruction_label: \"\", item: None }"},
      {commands::AddBenchTrackObservation{}, "add_bench_track_observation", ActionKind(ActionKind::Bench),
       "AddBenchTrackObservation { reconstruction_label: \"\", track: None, camera_image: Index(0), seed: "
       "Pixel { pixel: [0, 0], radius_px: None } }"},
      {commands::TranslateBenchPatch{}, "translate_bench_patch", ActionKind(ActionKind::Bench),
       "TranslateBenchPatch { reconstruction_label: \"\", track: None, to: Pixel { viewpoint: "
       "CameraImage(Index(0)), pixel: [0, 0] } }"},
      {commands::ResizeBenchPatch{}, "resize_bench_patch", ActionKind(ActionKind::Bench),
       "ResizeBenchPatch { reconstruction_label: \"\", track: None, to: Pixel { viewpoint: "
       "CameraImage(Index(0)), edge: PlusU, pixel: [0, 0] } }"},
      {commands::ResizeBenchShape{}, "resize_bench_shape", ActionKind(ActionKind::Bench),
       "ResizeBenchShape { reconstruction_label: \"\", track: None, observation: 0, edge: PlusU, pixel: [0, "
       "0] }"},
      {commands::SpinBenchPatch{}, "spin_bench_patch", ActionKind(ActionKind::Bench),
       "SpinBenchPatch { reconstruction_label: \"\", track: None, degrees: 0 }"},
      {commands::SpinBenchShape{}, "spin_bench_shape", ActionKind(ActionKind::Bench),
       "SpinBenchShape { reconstruction_label: \"\", track: None, observation: 0, degrees: 0 }"},
      {commands::TiltBenchPatch{}, "tilt_bench_patch", ActionKind(ActionKind::Bench),
       "TiltBenchPatch { reconstruction_label: \"\", track: None, normal: [0, 0, 0] }"},
      {commands::SightBenchObservation{}, "sight_bench_observation", ActionKind(ActionKind::Bench),
       "SightBenchObservation { reconstruction_label: \"\", track: None, observation: 0, pixel: [0, 0] }"},
      {commands::ShapeBenchObservation{}, "shape_bench_observation", ActionKind(ActionKind::Bench),
       "ShapeBenchObservation { reconstruction_label: \"\", track: None, observation: 0, shape: [[0, 0], [0, "
       "0]] }"},
      {commands::SetBenchTrackVerdict{}, "set_bench_track_verdict", ActionKind(ActionKind::Bench),
       "SetBenchTrackVerdict { reconstruction_label: \"\", track: None, rows: One(0), verdict: Set(In) }"},
      {commands::ApplyBenchTrackThresholds{}, "apply_bench_track_thresholds", ActionKind(ActionKind::Bench),
       "ApplyBenchTrackThresholds { reconstruction_label: \"\", track: None, thresholds: ThresholdChange { "
       "min_zncc: None, min_zncc_middle: None, max_shift_px: None, max_zncc_self_similarity_radius: None, "
       "max_projection_error_px: None, geometry_search_min_relative_zncc: None } }"},
      {commands::SplitBenchTrack{}, "split_bench_track", ActionKind(ActionKind::Bench),
       "SplitBenchTrack { reconstruction_label: \"\", track: None, observations: [] }"},
      {commands::SelectBenchObservations{}, "select_bench_observations", ActionKind(ActionKind::Selection),
       "SelectBenchObservations { reconstruction_label: \"\", track: None, observations: [] }"},
      {commands::CommitBenchTrack{}, "commit_bench_track", ActionKind(ActionKind::Edit),
       "CommitBenchTrack { reconstruction_label: \"\", track: None }"},
      {commands::FitBenchTrack{}, "fit_bench_track", ActionKind(ActionKind::Bench),
       "FitBenchTrack { reconstruction_label: \"\", track: None, sigma_px: None }"},
      {commands::FitBenchTrackNormal{}, "fit_bench_track_normal", ActionKind(ActionKind::Bench),
       "FitBenchTrackNormal { reconstruction_label: \"\", track: None, step: Photometric }"},
      {commands::SetBenchTrackStage{}, "set_bench_track_stage", ActionKind(ActionKind::Bench),
       "SetBenchTrackStage { reconstruction_label: \"\", track: None, stage: Cluster, sigma_px: None }"},
      {commands::SearchBenchTrackDescriptors{}, "search_bench_track_descriptors",
       ActionKind(ActionKind::Bench),
       "SearchBenchTrackDescriptors { reconstruction_label: \"\", track: None, observation: 0, radius_px: "
       "None, min_inliers: None }"},
      {commands::SearchBenchTrackGeometry{}, "search_bench_track_geometry", ActionKind(ActionKind::Bench),
       "SearchBenchTrackGeometry { reconstruction_label: \"\", track: None, observation: 0 }"},
      {commands::OpenIndexFiles{}, "open_index_files", ActionKind(ActionKind::Bench),
       "OpenIndexFiles { reconstruction_label: \"\", sift_index_path: None, cluster_patches_path: None }"},
      {commands::BuildIndexFiles{}, "build_index_files", ActionKind(ActionKind::Bench),
       "BuildIndexFiles { reconstruction_label: \"\" }"},
      {commands::CloseIndexFiles{}, "close_index_files", ActionKind(ActionKind::Bench),
       "CloseIndexFiles { reconstruction_label: \"\" }"},
      {commands::GetBackgroundTask{}, "get_background_task", ActionKind::query("get_background_task"),
       "GetBackgroundTask"},
      {commands::CancelBackgroundTask{}, "cancel_background_task", ActionKind(ActionKind::Edit),
       "CancelBackgroundTask"},
      {commands::Screenshot{}, "screenshot", ActionKind::query("screenshot"),
       "Screenshot { panel: None, hud: true, max_dimension: None, crop: None, widgets: false }"},
      {commands::GetWidgets{}, "get_widgets", ActionKind::query("get_widgets"),
       "GetWidgets { panel: None, crop: None }"},
      {commands::Input{input::Click{}}, "click", ActionKind(ActionKind::Input),
       "Input(Click { target: At { at_px: None, panel: None }, button: 0, count: 1, modifiers: ModifierKeys "
       "{ "
       "shift: false, control: false, alt: false, command: false } })"},
      {commands::Input{input::Hover{}}, "hover", ActionKind(ActionKind::Input),
       "Input(Hover { target: At { at_px: None, panel: None } })"},
      {commands::Input{input::PressKey{}}, "press_key", ActionKind(ActionKind::Input),
       "Input(PressKey { key: 0, modifiers: ModifierKeys { shift: false, control: false, alt: false, "
       "command: false "
       "}, over: None })"},
      {commands::Input{input::TypeText{"secret", std::nullopt}}, "type_text", ActionKind(ActionKind::Input),
       "Input(TypeText { text: <6 characters>, widget: None })"},
  };
  // There are three more rows than alternatives because Input appears four times, as click, hover,
  // press_key and type_text: 83 + 3 = 86. A new command raises this number and both 83s below,
  // while a new kind of input event raises only this one. ASSERT stops the test here, before the
  // loop runs on a table of the wrong length.
  ASSERT_EQ(rows.size(), 86u);
  // Holds the distinct variant indices seen in the table. The four Input rows share one index and
  // so count once.
  std::set<std::size_t> variants;
  for (const Row& row : rows) {
    // Adds the tool name to any failure reported inside the loop; without it, a failed comparison
    // would not say which of the rows it came from.
    SCOPED_TRACE(row.tool);
    variants.insert(row.command.index());
    EXPECT_EQ(tool_name(row.command), row.tool);
    EXPECT_EQ(kind(row.command), row.kind);
    // Compares the carried tool name by itself, so that a mismatch there is reported apart from a
    // mismatch of the whole kind.
    EXPECT_EQ(kind(row.command).tool(), row.kind.tool());
    EXPECT_EQ(fmt::format("{}", row.command), row.rendering);
  }
  // Together these two checks prove full coverage. The indices of a variant with 83 alternatives
  // run from 0 to 82, so 83 distinct ones mean that none was skipped. A row repeated in place of
  // another would keep the table at 86 but drop this count to 82.
  EXPECT_EQ(variants.size(), 83u);
  // Fails as soon as an alternative is added to or removed from Command, even if the table was
  // left alone.
  EXPECT_EQ(std::variant_size_v<Command>, 83u);
}

// SetWindowLayout has no fixed kind: it is worked out from the JSON document it carries. A
// document with a "layout" key gives Layout and one without it gives Window, whatever else is
// present.
TEST(Command, WindowLayoutKindFollowsTheDocument) {
  JsonValue window_only = JsonValue::object();
  // Subscripting a missing key creates it, so this single assignment builds the nested object
  // {"window": {"state": "maximized"}}.
  window_only["window"]["state"] = "maximized";
  // Copied before "layout" is added, so window_only keeps just its "window" key for the first
  // check below.
  JsonValue both = window_only;
  both["layout"] = "default";
  JsonValue null_layout = JsonValue::object();
  null_layout["layout"] = nullptr;
  EXPECT_EQ(kind(commands::SetWindowLayout{window_only}), ActionKind(ActionKind::Window));
  // With both keys present, "layout" decides the outcome and "window" does not pull it back to
  // Window.
  EXPECT_EQ(kind(commands::SetWindowLayout{both}), ActionKind(ActionKind::Layout));
  // The presence of the key counts, not its value: an explicit null still makes this a Layout
  // action. A test for a non-null value in kind would break this case.
  EXPECT_EQ(kind(commands::SetWindowLayout{null_layout}), ActionKind(ActionKind::Layout));
  // An empty object falls back to Window, the same result as the null document of a default-built
  // command in the table above.
  EXPECT_EQ(kind(commands::SetWindowLayout{JsonValue::object()}), ActionKind(ActionKind::Window));
}

// Checks the kinds that are easy to get wrong when going by a command's name or its neighbours,
// along with the tool name held by queries.
TEST(Command, QueriesCarryTheirToolNameAndOtherKindsDoNot) {
  EXPECT_EQ(kind(commands::Screenshot{}).tool(), "screenshot");
  EXPECT_EQ(kind(commands::GetWidgets{}).tool(), "get_widgets");
  // Both sides are queries and differ only in the tool name, so this shows that equality of
  // ActionKind takes the name into account. Two different queries are never interchangeable kinds.
  EXPECT_NE(kind(commands::Screenshot{}), ActionKind::query("get_widgets"));
  // Cancelling counts as an Edit even though the matching get_background_task is a query.
  EXPECT_EQ(kind(commands::CancelBackgroundTask{}), ActionKind(ActionKind::Edit));
  // Committing a track is an Edit, unlike the neighbouring track commands such as SplitBenchTrack
  // and FitBenchTrack, which are Bench.
  EXPECT_EQ(kind(commands::CommitBenchTrack{}), ActionKind(ActionKind::Edit));
  // Focusing, unfocusing and choosing observations only count as Selection, although the commands
  // are named after the bench.
  EXPECT_EQ(kind(commands::FocusBenchItem{}), ActionKind(ActionKind::Selection));
  EXPECT_EQ(kind(commands::UnfocusBenchItem{}), ActionKind(ActionKind::Selection));
  EXPECT_EQ(kind(commands::SelectBenchObservations{}), ActionKind(ActionKind::Selection));
}

// Fills in nested arguments that the default-value table leaves empty. Alternatives with named
// fields render in braces, as in LookThrough { ... }, while those wrapping a single value render
// in parentheses, as in Name("..."). Set optionals are wrapped in Some(...).
TEST(Command, NestedValuesRenderByNameAndPosition) {
  commands::SetView view;
  // The quotes inside the label must come out escaped, so that the end of the string stays
  // recognisable in the output: left "wing" is rendered with a backslash before each inner quote.
  view.view = view_command::LookThrough{"left \"wing\"", camera_image_sel::Name{"images/a.jpg"}};
  view.animate = true;
  // The formatter is exercised on Command, not on the bare struct, so each case here goes through
  // the variant as the table rows do.
  EXPECT_EQ(fmt::format("{}", Command(view)),
            "SetView { view: LookThrough { reconstruction_label: Some(\"left \\\"wing\\\"\"), camera_image: "
            "Name(\"images/a.jpg\") }, animate: true }");

  commands::SetBenchTrackVerdict verdict;
  verdict.reconstruction_label = "r";
  // The numbers are deliberately out of order: the rendering keeps them as given, [3, 1], and does
  // not sort them. The inner braces form the list itself.
  verdict.rows = verdict_rows::Listed{{3, 1}};
  verdict.verdict = verdict_action::Set{Verdict::Out};
  EXPECT_EQ(fmt::format("{}", Command(verdict)),
            "SetBenchTrackVerdict { reconstruction_label: \"r\", track: None, rows: Listed([3, 1]), verdict: "
            "Set(Out) }");

  commands::ResizeBenchPatch resize;
  resize.reconstruction_label = "r";
  resize.track = "t";
  // The edge is written as a sign and an axis but rendered as one name: -1 with 1 becomes MinusV.
  // A default edge shows as PlusU in the table above. Since moved_edge is optional, the name is
  // also wrapped in Some.
  resize.to = resize_target::HalfLength{0.25, Edge{-1, 1}};
  EXPECT_EQ(
      fmt::format("{}", Command(resize)),
      "ResizeBenchPatch { reconstruction_label: \"r\", track: Some(\"t\"), to: HalfLength { half_length: "
      "0.25, moved_edge: Some(MinusV) } }");

  commands::FitBenchTrackNormal fit;
  // The two numbers initialise a nested settings struct through brace elision, which is why the
  // expected text names SplitSettings inside GridPlane. The 4 becomes pieces and the 12.5 becomes
  // overlap_percent.
  fit.step = normal_step::GridPlane{4, 12.5};
  EXPECT_EQ(fmt::format("{}", Command(fit)),
            "FitBenchTrackNormal { reconstruction_label: \"\", track: None, step: GridPlane(SplitSettings { "
            "pieces: 4, overlap_percent: 12.5 }) }");

  // The default query in the table is Index(0), rendered by position; this alternative has two
  // fields and so names both of them.
  commands::GetPoint point{point_query::Qualified{"ab12", 7}};
  EXPECT_EQ(fmt::format("{}", Command(point)), "GetPoint { point: Qualified { hash: \"ab12\", index: 7 } }");

  commands::Screenshot shot;
  shot.panel = dock::Tab::Viewer3D;
  // A rectangle renders as a plain list of its four numbers in the order given here, without field
  // names.
  shot.crop = Rect{1, 2, 30, 40};
  shot.max_dimension = 512;
  EXPECT_EQ(
      fmt::format("{}", Command(shot)),
      "Screenshot { panel: Some(Viewer3D), hud: true, max_dimension: Some(512), crop: Some([1, 2, 30, 40]), "
      "widgets: false }");

  commands::GetActionLog log;
  // Enumerators in a list render as bare names without quotes, in the order in which they were
  // added.
  log.actors = {action_log::Actor::User, action_log::Actor::Viewer};
  log.limit = 200;
  EXPECT_EQ(fmt::format("{}", Command(log)),
            "GetActionLog { since_revision: 0, limit: 200, actors: [User, Viewer], detail: false }");

  input::Click click;
  // The id is written in hexadecimal but rendered in decimal: 0x1234 is 4096 + 512 + 48 + 4 =
  // 4660.
  click.target = input::pointer_target::Widget{0x1234};
  click.count = 2;
  click.modifiers.command = true;
  EXPECT_EQ(
      fmt::format("{}", Command(commands::Input{click})),
      "Input(Click { target: Widget(4660), button: 0, count: 2, modifiers: ModifierKeys { shift: false, "
      "control: false, alt: false, command: true } })");

  // Covers the two ways in which a field can be left open. A plain optional knows None and Some,
  // whereas a Nullable tells three states apart: NotGiven when untouched, as in the table, Null
  // when explicitly null, and Given(value) when set.
  commands::SetImageDetailDisplay display;
  display.change.max_features = Nullable<std::size_t>::null();
  // Both bounds are exactly representable as float, so the text has no rounding digits, and a
  // whole number is printed without a fraction: 8.0f appears as 8.
  display.change.feature_size_px = feature_size::Between{1.5f, 8.0f};
  display.change.intrinsics.distortion_scale = Nullable<float>::given(5.0f);
  display.change.overlay_mode = OverlayMode::ReprojError;
  EXPECT_EQ(fmt::format("{}", Command(display)),
            "SetImageDetailDisplay { change: ImageDetailDisplayChange { overlay_mode: Some(ReprojError), "
            "max_features: Null, feature_size_px: Some(Between { min: 1.5, max: 8 }), tracked_only: None, "
            "intrinsics: IntrinsicsChange { enabled: None, axes: None, rings: None, distortion: None, "
            "distortion_scale: Given(5), grid_cols: None } } }");
}

// Text typed through an input command may be private, so its rendering shows just the number of
// characters. The test compares the whole string and then also searches it for the text itself.
TEST(Command, TypedTextNeverReachesTheRendering) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Input(TypeText { text: <0 characters>, widget: Some(42) })"},
      {"hunter2", "Input(TypeText { text: <7 characters>, widget: Some(42) })"},
      {"gr\xc3\xbc\xc3\x9f", "Input(TypeText { text: <4 characters>, widget: Some(42) })"},
  };
  for (const auto& [text, rendering] : cases) {
    const Command command = commands::Input{input::TypeText{text, 42}};
    const std::string shown = fmt::format("{}", command);
    EXPECT_EQ(shown, rendering);
    // Searching for an empty string succeeds at position 0, so without this guard the empty case
    // would fail although nothing is revealed.
    if (!text.empty()) {
      EXPECT_EQ(shown.find(text), std::string::npos);
    }
  }
}

// A change request has to keep "leave the tint alone", "set it to null" and "set it to this name"
// distinct, because treating two of them as equal would lose what the caller asked for. Equality
// also has to look inside the chosen state.
TEST(DisplayChange, EqualityTellsTheThreeTintStatesApart) {
  const DisplayChange empty;
  DisplayChange null_tint;
  null_tint.tint = tint_change::Null{};
  DisplayChange named;
  named.tint = tint_change::Named{"Orange"};
  DisplayChange other_name;
  other_name.tint = tint_change::Named{"Blue"};
  DisplayChange hidden;
  // An explicit false is a request in its own right and must differ from an unset optional, which
  // is what the comparison with empty checks below.
  hidden.visible = false;
  DisplayChange shown;
  shown.visible = true;

  EXPECT_EQ(empty, DisplayChange{});
  EXPECT_NE(null_tint, empty);
  EXPECT_NE(named, null_tint);
  // Both hold the same alternative, Named, so only the stored name can tell them apart.
  EXPECT_NE(named, other_name);
  // Built separately from named, so that the equality below comes from comparing contents and not
  // from looking at one object twice.
  DisplayChange same_name;
  same_name.tint = tint_change::Named{"Orange"};
  EXPECT_EQ(named, same_name);
  EXPECT_NE(hidden, empty);
  EXPECT_NE(hidden, shown);
}

// Argument types can also be formatted without a Command around them. The structs here go through
// fmt directly, while the last three checks use debug::render on the variant-like target types.
TEST(Command, SubTypesFormatThroughFmt) {
  Placement placement;
  // Vectors render as lists in which whole numbers lose their fraction and others keep it: 1, -2.5
  // and 0 give [1, -2.5, 0].
  placement.target = Vector3{1, -2.5, 0};
  placement.fov_short_axis_deg = 40;
  EXPECT_EQ(fmt::format("{}", placement),
            "Placement { position: None, target: Some([1, -2.5, 0]), forward: None, orientation_wxyz: None, "
            "target_distance: None, up: None, world_up: None, fov_short_axis_deg: Some(40) }");
  ThresholdChange bars;
  bars.max_shift_px = 6;
  EXPECT_EQ(fmt::format("{}", bars),
            "ThresholdChange { min_zncc: None, min_zncc_middle: None, max_shift_px: Some(6), "
            "max_zncc_self_similarity_radius: None, max_projection_error_px: None, "
            "geometry_search_min_relative_zncc: None }");
  // An optional bool has three outcomes. Here one flag is set and shows as Some(true), while the
  // other is unset and shows as None, not as false.
  EXPECT_EQ(fmt::format("{}", CameraReleaseOverride{3, true, std::nullopt}),
            "CameraReleaseOverride { camera_intrinsics_index: 3, release_focal: Some(true), "
            "release_distortion: None }");
  // The masking belongs to TypeText itself and not to the Input wrapper, so formatting the event
  // on its own still shows only the count.
  EXPECT_EQ(fmt::format("{}", input::TypeText{"abc", std::nullopt}),
            "TypeText { text: <3 characters>, widget: None }");
  // The three shapes of an alternative's text: a bare name when it holds nothing, a value in
  // parentheses when it wraps one, and a list in parentheses when that value is a vector.
  EXPECT_EQ(debug::render(CloseTarget{close_target::All{}}), "All");
  EXPECT_EQ(debug::render(ViewpointSel{viewpoint_sel::Observation{5}}), "Observation(5)");
  EXPECT_EQ(debug::render(TranslateTarget{translate_target::By{{0.5, 0, -1}}}), "By([0.5, 0, -1])");
}

TEST(ToolError, DisplaysItsSentenceUnchanged) {
  std::string borrowed = "undo was refused: nothing to undo.";
  const ToolError error(borrowed);
  // Emptying the source string after construction shows that ToolError keeps its own copy; an
  // error that merely referred to the caller's string would no longer show the full sentence.
  borrowed.clear();
  EXPECT_EQ(fmt::format("{}", error), "undo was refused: nothing to undo.");
  // The two outputs differ by design: fmt gives the bare sentence, while the debug form adds the
  // type name and quotes.
  EXPECT_EQ(debug::render(error), "ToolError(\"undo was refused: nothing to undo.\")");
}

// Image data is summarised by its byte count, which keeps the rendering short whatever the size of
// the picture, whereas a JSON output is printed in full.
TEST(ToolOutput, ImageRenderingSummarisesTheBytes) {
  ToolOutput::Image image;
  // The ten zero bytes are not a real PNG. Rendering reads only the length, and the width and
  // height below are independent values that are not derived from it.
  image.png = std::vector<std::uint8_t>(10, 0);
  image.width = 4;
  image.height = 2;
  image.caption = "The window.";
  EXPECT_EQ(debug::render(ToolOutput::image(image)),
            "Image { png: <10 bytes>, width: 4, height: 2, caption: \"The window.\", json: None }");
  JsonValue doc = JsonValue::object();
  // The keys are added as b and then a, but the expected text lists a first: the output is compact
  // JSON in key order, not in insertion order.
  doc["b"] = 1;
  doc["a"] = "x";
  EXPECT_EQ(debug::render(ToolOutput::json_output(doc)), "Json({\"a\":\"x\",\"b\":1})");
}

}  // namespace
}  // namespace vyo_explorer::mcp
