#pragma once

// What the agent reads about each tool and about the arguments that are not shared.

#include <string_view>

namespace vyo_explorer::mcp::tools::catalog::text {

inline constexpr std::string_view get_scene =
    "The whole scene graph: every loaded reconstruction with its counts and display state, the "
    "current selection, which reconstruction is soloed, the 3D viewport camera, and the window "
    "title. Call this first, because the labels it reports are the handles every other tool takes. "
    "The reply carries counts only, and no tool returns point arrays or track tables in bulk; for "
    "data, read the .zuvo file itself (or \"vyo inspect\"), and ask the viewer only for state.";
inline constexpr std::string_view list_camera_images =
    "One reconstruction's camera images — index, name, the intrinsics record each was shot through, "
    "camera centre, and observation count — a page at a time.";
inline constexpr std::string_view get_camera_image =
    "One camera image: its pose (world-to-camera quaternion and translation, plus the camera centre "
    "those imply), the intrinsics record it was shot through, how many observations it carries, and "
    "a reprojection-error summary. The error summary is null when it cannot be computed: an "
    "embedded-patches reconstruction has no .sift file to read features from.";
inline constexpr std::string_view get_camera_intrinsics =
    "One camera intrinsics record — the lens: camera_model, sensor size, every stored parameter by "
    "name, and the camera images that use it. The parameters are a name-to-value map in the model's "
    "own declaration order, the order \"vyo inspect\" prints. outermost_keypoint is the keypoint of "
    "those images furthest from the principal point, given as a radius in pixels and an incidence "
    "angle under this model. It is given twice: observed among the reconstruction's observations, "
    "and detected among every feature of the images' .sift files (null when none is readable). It is "
    "the angle to set switch_camera_model's spline_domain_deg from.";
inline constexpr std::string_view get_point =
    "One 3D point: position, colour, RMS error, whether it is a point at infinity, its patch "
    "placement (centre, unit u and v axes, outward normal and half_extent; null with no patch frame) "
    "with its normal_confidence, and its full track — every observing camera image with the pixel it "
    "was seen at and that observation's reprojection error. The evaluation block: It is present only "
    "when the point is the viewed point: the one Track View shows with Edit clear. It is the point "
    "read as a bench track and evaluated live, off the bench. It holds the rows in get_bench_track's "
    "shape, a state (current, evaluating, refused, failed) with a reason, the read-only bars that "
    "Track View's threshold boxes hold, and each row's verdict_by_bars (\"in\", \"out\", or null "
    "where unmeasured). While the state is evaluating, the measurements are the last ones that "
    "landed. Any other point has no evaluation block.";
inline constexpr std::string_view get_action_log =
    "What has happened in the viewer, oldest first — the human's selections and file loads, the "
    "agent's own calls, and every refusal, each with the revision it was written at. Pass the "
    "revision from a previous reply back as since_revision to read only what happened since. The "
    "log's revision goes up on every entry and on every fold of a run of like entries into one, so a "
    "line that changed is reported again. oldest_revision says how far back the log still goes, and "
    "a since_revision below it means entries were missed. actors filters by who did it, and actors "
    "[\"user\"] is the read that answers what the human did while the agent was working. An entry "
    "carries took_ms once the viewer has drawn the frame that showed its result. detail true adds "
    "the stage-by-stage breakdown of where that time went.";
inline constexpr std::string_view get_timing_detail =
    "Whether the viewer is recording the finer stages inside each operation: the Action Log "
    "toolbar's Detailed timing checkbox, wherever it was last left. The setting is off by default "
    "and is not persisted: it lasts only until the viewer exits.";
inline constexpr std::string_view get_window_layout =
    "Where the window is and how its panels are arranged, as one document — the layout file the "
    "Panels menu saves and the viewer reads at startup, which set_window_layout takes back "
    "unchanged. Beside the document come: The live window block: state, focus, scale factor, current "
    "position and sizes in physical pixels, and every monitor, the current one first. One entry per "
    "panel, saying whether it is open and whether it is the front tab of its node. The document's "
    "window section is the normal rectangle, the one the window restores to, so for a maximized "
    "window it differs from the live block.";
inline constexpr std::string_view get_image_detail_display =
    "What the Image Detail panel draws over its photograph: the feature overlay mode, the three "
    "filters on the features, and the intrinsics layer with its own sub-toggles, as one document. "
    "These are scene-level controls, not properties of any image. They therefore decide what a "
    "screenshot of the image_detail panel shows, whichever camera image is selected.";
inline constexpr std::string_view get_image_detail_view =
    "Where the Image Detail panel is looking: the camera image on screen, the zoom (1.0 is the whole "
    "photograph fitted to the panel), the rectangle of the photograph the panel shows in its own "
    "pixels, the panel's size in points and the photograph's size in pixels. This is what the last "
    "drawn frame settled on, and so what a screenshot of the panel would show. A select_camera_image "
    "sent a moment ago is not in it until the next frame. Every field is null before the panel has "
    "drawn a photograph at all.";
inline constexpr std::string_view get_history =
    "One reconstruction's versions, oldest first: every edit anyone has made to it this session, "
    "with the sentence the edit recorded as each version's label and the time it was made. cursor "
    "names the version the viewer is showing. disk_serial names the version its file holds (null "
    "when the reconstruction came from no file). dirty says the two differ. A version whose value "
    "the history budget released is listed with held false: what happened there is still known, but "
    "neither the cursor nor jump_to_version can go to it.";
inline constexpr std::string_view get_bench =
    "The bench beside one reconstruction: every item on it by label, with its kind, the stage it is "
    "at, the point it came from where it came from one, its observation and verdict counts, and "
    "focused_item: the focused item's label when it is on this bench, else null. The bench is a "
    "place beside the reconstruction, not part of it. Nothing on it is saved, and a commit is how it "
    "reaches the file.";
inline constexpr std::string_view get_bench_track =
    "One track on the bench, as its Track View table: the stage and its data (at the track stage, "
    "the patch placement in get_point's shape, whose normal is the one tilt_bench_patch takes), the "
    "point it came from, the thresholds, the observations selected in Track View "
    "(selected_observations, which select_bench_observations sets; empty on a track that is not "
    "focused), and every observation with what put it there, the verdict on it, where it sits and "
    "whatever each stage has measured about it. Evaluation. The measurements stay evaluated without "
    "being asked. Every change to the track re-evaluates it on a worker, and so does every change to "
    "the reconstruction under it; a change to the max_shift_px bar counts, since it is the radius "
    "each peak is looked for within. evaluation.state is: \"current\" when the numbers evaluate the "
    "current track. \"evaluating\" when an evaluation of the current inputs is running or about to "
    "start (evaluation.running says which); the numbers are then the previous evaluation's, so read "
    "again until the state is current. \"refused\" or \"failed\", with evaluation.reason, when the "
    "current track cannot be evaluated. Observation pixel. An observation's pixel is where it sits "
    "whether or not anything has measured it: the track-stage keypoint, else the refined cluster "
    "position, else the seed it was proposed at. An observation that a search has just added "
    "therefore has a position before any evaluation. Observation numbering. Observations are "
    "addressed by their position in the list. They are appended, and no bench step renumbers them, "
    "so an index read here still names the same observation after a verdict or a fit. "
    "delete_camera_image is the one call that renumbers them, since it renumbers the images they are "
    "in. zncc_middle. Both the cluster block and the track block carry it beside zncc. It is the "
    "same samples correlated over only the middle square of the patch, half its width: the middle 12 "
    "× 12 of a 24 × 24 grid. A high zncc with a low zncc_middle means an agreement carried by the "
    "parts away from the pixel: a background behind a small near object, the far side of a depth "
    "edge, or a texture repeating along the epipolar line. It is null where zncc is null, where the "
    "middle is flat, and on a track read back from a committed point before it is evaluated. "
    "zncc_grid. Both blocks also carry it: the same samples correlated over each cell of a "
    "three-by-three split of the patch (8 × 8 cells of the 24 × 24 grid), every pixel weighted "
    "equally. It is given as three rows of three from the top-left, in the layout the patch tile is "
    "drawn in. A cell is null where the patch is flat over it, and the grid is null where zncc is "
    "null. zncc_self_similarity_radius. It is how far, in grid px, the tile can slide over itself "
    "and still match itself as well as a true match between two views would. It is the semi-major "
    "axis of the ellipse that has the same second moments per unit area, about the true position, as "
    "the shifts where the tile's ZNCC against itself, interpolated bilinearly between whole-pixel "
    "shifts, is at or above that level. It is under 1 on a corner or busy texture, and 3 (meaning 3 "
    "or more) on a straight edge or a flat patch. zncc_self_similarity_radius_middle and "
    "zncc_self_similarity_radius_grid read the middle square and each cell of the split the same "
    "way. zncc_self_similarity_surface and zncc_self_similarity_tolerance. The surface is the tile's "
    "ZNCC against itself at every shift of the 7 × 7 square: seven rows of seven from (dx, dy) = "
    "(−3, −3), 1 at the centre, and null where the tile is flat. The tolerance is the ZNCC deficit "
    "the tile was judged by, so the region is where the surface is at or above 1 − tolerance. "
    "zncc_self_similarity_ellipse and zncc_self_similarity_ellipse_middle. They are that region's "
    "ellipse for the whole tile and for its middle, each in three frames: grid_px: patch-grid px, x "
    "right and y down. At the track stage this is the grid of the reconstruction's patch resolution "
    "R, reported as patch_resolution in stage_data; at the cluster stage it is the refinement "
    "kernel's grid. image_px: photograph px, x right and y down; null where the tile's centre does "
    "not project. patch: along the patch's u and v, as {kind, unit, ellipse}. Kind is \"length\" "
    "with the reconstruction's world_space_unit as unit (null for scene units, where the file names "
    "none), or \"angle\" with unit degrees for a patch at infinity. patch is null at the cluster "
    "stage. Ellipse record: {axes, axes_is_at_least, major_angle, matrix}. axes is [semi-major, "
    "semi-minor], each capped at 3 in grid px, which the other frames map. axes_is_at_least is true "
    "per axis where the true length may be larger: the region runs off the square searched, a shift "
    "with no reading beside it could hide more of it, or the length reached the largest radius "
    "searched. major_angle is the major axis's angle in radians in [0, π), from the frame's first "
    "axis towards its second; null for a circle. matrix is the 2 × 2 matrix E, with dᵀE⁻¹d = 1 on "
    "the ellipse. zncc_self_similarity_ellipse_grid gives each cell's ellipse in grid px, three rows "
    "of three, null for a cell with no reading. All self-similarity fields are null where the tile "
    "was not readable. patch_jacobian and patch_zoom. Every observation carries both: the geometry "
    "of the patch in its photograph. It needs no photograph and is reported whatever the evaluation "
    "says. patch_jacobian is [[dx/dcol, dx/drow], [dy/dcol, dy/drow]] at the patch centre, in "
    "photograph px per patch-grid px at R, the grid of the shift and of the grid_px ellipses. "
    "patch_zoom is [least, most]: patch-grid px per photograph px over the warp's two singular "
    "directions, the numbers the Zoom column prints. Neither depends on the resolution Track View "
    "draws its tiles at. Both are read from the patch re-anchored where the observation sits, the "
    "placement the tile is rendered through. Both are null at the cluster stage, on a track with no "
    "patch yet, for an observation with nothing saying where it sits, and for a patch whose centre "
    "is behind the camera or outside the camera model's domain. A tile whose middle is off the "
    "photograph still has both. patch_zoom is also null for a patch seen edge on, whose smaller "
    "singular value is at most 1e-9 of the larger. Walks. A track-stage observation that the last "
    "fit kept at its seed carries: walked_px: how far the fit wanted to move it. walked_to: the "
    "pixel it would have reached. walked_zncc: the ZNCC scored there, beside the row's own zncc read "
    "at the seed. walked_zncc_middle and walked_zncc_grid: the parts' readings there. "
    "sight_bench_observation with walked_to as the pixel accepts the walk.";
inline constexpr std::string_view open_reconstruction =
    "Load an .zuvo file into the scene as a new reconstruction, and select it. Opening a path that "
    "is already open adds a second node for it, with a history of its own, and already_open says "
    "whether that happened. The open is a background task. It reads the file, builds every thumbnail "
    "the file does not carry (from each image's .sift, else its photograph), and renders every patch "
    "bitmap the file does not carry, for display only. An open that finishes within 200 ms replies "
    "with the reconstruction. One still going replies with running true and an operation_id to poll "
    "with get_background_task, and the node is added when it lands. It is refused while another "
    "background operation runs. Read the returned label back rather than assuming it, because a "
    "colliding file stem is disambiguated as \"name (2)\".";
inline constexpr std::string_view close_reconstruction =
    "Unload one reconstruction, or all of them. This only removes it from the viewer and deletes or "
    "modifies no file.";
inline constexpr std::string_view select_reconstruction =
    "Make one reconstruction the one the file- and sequence-shaped panels follow. Selections "
    "belonging to other reconstructions are dropped: that invariant stops two panels from showing "
    "two different files' selections.";
inline constexpr std::string_view select_camera_image =
    "Select a camera image — and with it the intrinsics record it was shot through, and the "
    "reconstruction that owns it. The selected image's frustum is drawn in cyan, so the selection is "
    "visible in a screenshot.";
inline constexpr std::string_view select_camera_intrinsics =
    "Select a camera intrinsics record. The selected camera image is cleared unless that image uses "
    "these intrinsics.";
inline constexpr std::string_view select_point =
    "Select a 3D point, and with it the reconstruction that owns it. A qualified pt3d_<hash>_<index> "
    "id names its own reconstruction, so the call can move the selection to a different "
    "reconstruction. The selected point's track rays are drawn in orange. Selecting a point other "
    "than the focused bench item's origin unfocuses that item, without a version. Bench calls can "
    "name their track instead.";
inline constexpr std::string_view clear_selection =
    "Drop the selection, wholly or one kind of it. Selection is visible: a selected image tints its "
    "frustum and a selected point draws its track, so clearing is how to get a clean render before a "
    "screenshot. Clearing only the camera image keeps its intrinsics selected.";
inline constexpr std::string_view set_reconstruction_display =
    "Change how one reconstruction is drawn: its master eye, whether pointer picks reach it, the "
    "per-group eyes, and its comparison tint. Every field is optional, every omitted one is left "
    "alone, and none of this touches the reconstruction's data.";
inline constexpr std::string_view set_reconstruction_transform =
    "Set the display transform one reconstruction is drawn under: the similarity from its own "
    "coordinates into the shared world, as get_scene reports it in transform. The identity returns "
    "the reconstruction to its own frame, which is the Scene panel's Reset Transform. The call makes "
    "one version of the reconstruction whose data is untouched, so the reconstruction does not go "
    "dirty and undo steps back out of it. Nothing reaches a file until bake_reconstruction_transform "
    "writes the transform into the data and a save writes that.";
inline constexpr std::string_view set_reconstruction_transform_from_patch =
    "Set one reconstruction's display transform from the focused item's patch on its bench, in one "
    "of the four ways the 3D viewport's patch menu offers: \"set_to_origin\" draws the scene in the "
    "patch's own frame: centre at the origin, u on +X, normal on +Z. \"align_normal_to_z\" tips the "
    "scene about the patch's centre until its normal is +Z. \"translate_to_origin\" moves the "
    "patch's centre to the origin. \"translate_to_xy_plane\" moves the scene along Z alone, so that "
    "the patch's centre sits at z = 0. Each composes onto the transform the reconstruction already "
    "carries and keeps its scale, as one version like set_reconstruction_transform. The call is "
    "refused when no item on the bench is focused, when the focused item is a cluster, when the "
    "track has no patch frame, or when the track is at infinity.";
inline constexpr std::string_view bake_reconstruction_transform =
    "Write one reconstruction's display transform into its points, camera poses and bench, and "
    "return it to its own frame, as one version. The picture does not move: only the side of the "
    "display the numbers live on changes, so a save_reconstruction afterwards carries the new frame. "
    "It is a bulk edit that renumbers nothing, and undo puts both the data and the transform back. "
    "It is refused on a reconstruction whose transform is the identity.";
inline constexpr std::string_view set_solo =
    "Draw only one reconstruction, or end the solo. At most one reconstruction is soloed at a time, "
    "and soloing a second moves the solo. Solo is independent of selection and never writes the "
    "per-reconstruction eyes, so ending it restores exactly the visibility that was set by hand.";
inline constexpr std::string_view set_image_detail_display =
    "Change what the Image Detail panel draws over its photograph. Every field is optional at either "
    "level, and every omitted one is left alone. The reply is the whole document, as "
    "get_image_detail_display returns it. The panel does not have to be open: this is what it will "
    "show when show_panel opens it. Nothing here selects an image; select_camera_image chooses the "
    "photograph the overlay is drawn on. The call is refused whole, leaving its other fields "
    "unapplied, for an overlay mode that is not in the list, a distortion_scale or grid_cols off its "
    "ladder, a max_features below 1, or a feature_size_px whose min exceeds its max.";
inline constexpr std::string_view set_image_detail_view =
    "Point the Image Detail panel at one place in one photograph — the 2D counterpart of set_view, "
    "and the tool to call before a screenshot of the image_detail panel. Exactly one target per "
    "call: pixel centres a place, rect fits a region, point centres a 3D point's observation, "
    "feature centres a .sift feature, bench_observation centres one sighting of a bench track (and "
    "selects its camera image), and fit shows the whole photograph. zoom is absolute, 1.0 being the "
    "fit, and applies to every target but rect and fit, which settle their own; it is clamped to the "
    "panel's range, and the reply says where it landed. The panel is opened if it was closed. A call "
    "that arrives before the panel has drawn a photograph is answered once it has. The reply is "
    "get_image_detail_view's document for the view the panel applies.";
inline constexpr std::string_view set_timing_detail =
    "Record the finer stages inside each operation, or stop recording them. This is the level the "
    "next operation is timed at, while get_action_log's detail asks for what was already recorded. "
    "The case it serves: an agent that has found a slow row turns detail on, runs the operation "
    "again, reads the log back with detail set, and turns detail off. It takes effect on the next "
    "operation, so nothing already recorded is re-timed and an entry keeps the detail it was "
    "recorded with. It is the Action Log toolbar's Detailed timing checkbox, and setting it writes "
    "the same Action Log entry as ticking that checkbox, so the human at the window can see that an "
    "agent raised the level.";
inline constexpr std::string_view set_view =
    "Move the 3D viewport camera — the tool to call immediately before screenshot. There are seven "
    "forms, exactly one per call: frame everything or one reconstruction (fit), look through a "
    "camera image (look_through), leave camera view (exit_camera_view), put a 3D point in the middle "
    "of the view (point), look through one bench observation's camera image toward it "
    "(bench_observation), place the explicit camera, or set fov_short_axis_deg alone. The explicit "
    "camera takes its pieces one at a time and preserves what a call does not carry: position with "
    "target is the look-at form, orientation_wxyz with target_distance restores a view read from "
    "get_scene, target alone re-centres the view, forward alone orbits the camera around what it "
    "looks at, and target_distance alone dollies. fov_short_axis_deg may ride along with any form. "
    "By default a view change jumps, so a screenshot taken straight afterwards shows the new view. "
    "With animate true it eases there as the viewer's own gestures do; wait for the ease to finish "
    "before a screenshot.";
inline constexpr std::string_view set_window_layout =
    "Place the window, arrange the panels, or both: the argument is a layout document, in the shape "
    "get_window_layout returns and the Panels menu saves, so a whole reply — or a file a human saved "
    "— can be sent back unedited. Both sections are optional, but a call must carry one. The window "
    "section is applied first; its rectangle is the window's normal rectangle, so a size sent to a "
    "maximized window changes what it restores to and leaves it maximized; what the section does not "
    "carry is preserved. The layout section replaces the whole arrangement: a panel it does not "
    "mention is closed, though every panel keeps its own state. The layout section may instead be "
    "the string \"default\", the stock seven-panel grid. A document that does not validate is "
    "refused whole, naming what was wrong and where, and nothing is applied.";
inline constexpr std::string_view show_panel =
    "Open a panel at its home position, or — if it is already open — raise it, making it the front "
    "tab of its node without moving anything. Where an opened panel lands is the viewer's own home "
    "rule; to put a panel somewhere specific, send a layout document through set_window_layout.";
inline constexpr std::string_view hide_panel =
    "Close a panel. Hiding a panel that is already closed succeeds and changes nothing. The panel "
    "keeps its state while closed, and show_panel brings it back.";
inline constexpr std::string_view undo =
    "Steps one reconstruction's history back one version, exactly as the Edit menu's Undo does. "
    "Refused when the history is already on its first version. The reply is the version now showing.";
inline constexpr std::string_view redo =
    "Steps one reconstruction's history forward one version. Refused when nothing is ahead of the "
    "cursor, since an edit made after an undo discards what was ahead. The reply is the version now "
    "showing.";
inline constexpr std::string_view jump_to_version =
    "Moves one reconstruction's cursor straight to a version, which is what clicking a row of the "
    "Edit History panel does. The move is the run of undos or redos between the two versions, so the "
    "selection lands where stepping would have put it, and the whole move is refused when any "
    "version on the way, the destination included, has had its value released.";
inline constexpr std::string_view save_reconstruction =
    "Writes one reconstruction to disk. With no path it overwrites the file the reconstruction came "
    "from, and a reconstruction that came from no file is refused. With a path it is written there "
    "and the node is re-pointed at that file and takes its name as its label, so the agent must read "
    "reconstruction_label back from the reply before its next call. The version written is the one "
    "at the cursor, and it becomes the version that the history calls clean. With minimal true and a "
    "path the tool instead writes a minimal copy there, the file that vyo xform --minimal writes: no "
    "thumbnails, no patch bitmaps, no lineage and no absolute workspace path; the node then keeps "
    "its path, label and history and is no cleaner than before, and a minimal copy over the node's "
    "own file is refused. workspace_path states the workspace.relative_path that the file records in "
    "place of the measured one.";
inline constexpr std::string_view delete_point =
    "Deletes one 3D point and its whole track. It is a point edit: every other point keeps its "
    "index, so indexes that an agent holds stay good, and undo puts the point back.";
inline constexpr std::string_view retriangulate_point =
    "Re-solves one 3D point from its own observations at the poses and lenses that the "
    "reconstruction already holds; it moves no camera and no other point. It is a point edit, so "
    "every other index stays good. A point whose geometry changes is deleted and re-added and so "
    "takes a new index; the reply's report names it (\"now point N\", N being the new index) "
    "together with what its observations supported (finite, at infinity, behind a camera that sees "
    "it, or too thin to place), or says \"unchanged\" when the answer is the geometry the point had. "
    "A point held at a fixed coordinate is refused, and a point with fewer than two observations "
    "that state a usable ray keeps its geometry. Undo puts it back.";
inline constexpr std::string_view retriangulate_all_points =
    "Re-solves every 3D point of one reconstruction from its own observations at the poses and "
    "lenses it already holds, moving no camera and no lens. It is a bulk edit that gives the node a "
    "whole new base, but it deletes and creates no point, so every index keeps its meaning. Points "
    "held at a fixed coordinate are left alone, a ranged point keeps its distance and only its "
    "direction is re-read, and a point with fewer than two usable rays keeps its geometry. The "
    "report counts the points moved, crossed to or from infinity, refused by each rule, kept and "
    "held. It makes one version and runs on a worker thread: a run still going after 200 ms replies "
    "with running true and an operation_id instead of the version, and cancel_background_task stops "
    "it. It needs a pixel per observation and at least one posed image.";
inline constexpr std::string_view prune_covered_observations =
    "Retires every observation of one reconstruction that a finer tracked observation covers in the "
    "same image, and drops the points left with fewer than two observations. An observation's "
    "footprint is its point's patch frame projected into the image that saw it; an observation goes "
    "when another observation, of another point, lies inside that footprint with a radius at least "
    "ratio times smaller. The coarse side is retired, never the fine one. Nothing is re-solved and "
    "nothing moves: a surviving point keeps its position, frame, bitmap, colour and constraint, and "
    "only its observation list gets shorter. Points that the reconstruction holds or ranges are "
    "never retired, though they still cover others. It is a bulk edit with a new base, so the "
    "surviving points are renumbered and point indexes read before the call lose their meaning. A "
    "prune that retires nothing pushes no version and says so. It runs on a worker thread with the "
    "200 ms reply rule (a run still going after 200 ms replies with running true and an "
    "operation_id, to poll with get_background_task, instead of the version it pushes) and is "
    "stopped by cancel_background_task. It needs a patch frame per point and a pixel per observation.";
inline constexpr std::string_view delete_camera_image =
    "Deletes one camera image, its observations and every track left with none. It is a bulk edit: "
    "every image index at or after the deleted one moves down by one and the surviving points are "
    "renumbered. The bench moves with the image table in the same version: bench observations in the "
    "deleted image are dropped, those in later images move down by one (so observation positions "
    "read from get_bench_track before the call may name other observations after it), and a bench "
    "item whose observations were all in the deleted image is discarded. Deleting the only image is "
    "refused.";
inline constexpr std::string_view move_camera_image =
    "Puts one camera image at a pose, as one version of its reconstruction. The pose is "
    "world-from-camera in the reconstruction's own frame: quaternion_wxyz carries camera axes onto "
    "world axes, and translation is the camera centre, which is what get_camera_image reports as "
    "center. The tracks the image observes are re-triangulated around the new pose where two or more "
    "pixels see them; a bearing that only this image sees turns with it, and everything else keeps "
    "its position. The image table stays put and nothing is renumbered. Undo (Ctrl+Z in the window) "
    "puts the stored pose back.";
inline constexpr std::string_view resect_camera_image =
    "Re-estimates one camera image's pose against structure held out from it and installs the answer "
    "as the reconstruction's next version. The correspondences are the reconstruction's tracks and "
    "the clusters of its cluster-patches file, so that file must be current: a missing or stale file "
    "is refused with the reason, and build_index_files makes it. It is a bulk edit: the points the "
    "image observes are re-triangulated and the surviving points are renumbered, while the image "
    "table stays put. A refused estimate pushes no version.";
inline constexpr std::string_view add_camera_image_to_tracks =
    "Adds one camera image's observations of the points it sees and does not yet observe, as one "
    "version. For each such point the patch is projected into the image; where it is in frame, not "
    "grazing and facing the camera, the image is searched for the patch against the consensus of the "
    "point's existing observations, and the sighting is added when its ZNCC reaches either the "
    "image's pooled bar or the point's own track's bar and its keypoint lies within the image's "
    "positional bound of the projection. Nothing else moves (no point, frame, bitmap or camera) and "
    "nothing is re-triangulated, so every index keeps its meaning. It is the step to take after "
    "resect_camera_image. It runs on a worker thread with the 200 ms reply rule (a run still going "
    "after 200 ms replies with running true and an operation_id, to poll with get_background_task, "
    "instead of the version it pushes), and cancel_background_task stops it. A call that adds "
    "nothing pushes no version. The Action Log row names how many tracks were joined and why the "
    "other candidates were refused. It needs a posed image whose photograph can be read, and a "
    "reconstruction with embedded patches and a patch frame per point.";
inline constexpr std::string_view bundle_adjust =
    "Refines every pose and every point of one reconstruction against its observations, as one "
    "version; a bulk edit that runs on a worker thread, so the window stays live while it solves. An "
    "adjustment that finishes quickly replies with the version it pushed and a report of the counts "
    "and the median residual before and after; one still going after 200 ms replies with running "
    "true and an operation_id, and its outcome is then read from get_action_log, or it is stopped "
    "with cancel_background_task. It needs inline keypoints. Each camera that the posed images use "
    "is solved through its own lens, and what it releases is decided camera by camera: release_focal "
    "and release_distortion are the defaults of every camera, and cameras overrides them for the "
    "cameras it names; a camera that releases neither is held. The version's label says what each "
    "camera released, and the report gives each released camera's focal before and after. By default "
    "every free point is solved in inverse depth and stored as a position or a direction by the "
    "point-or-bearing test at the end of the solve, and the report gives the noise level of that "
    "test and how many points crossed each way; free_points_cross false keeps each point in the "
    "representation it has. The argument descriptions add these refusals, each naming the camera: "
    "release_focal for a camera used by the posed images whose model's focal the adjustment cannot "
    "solve; release_distortion for a camera that takes it without its focal (neither k1 nor the "
    "spline can change the scale at the centre of the image) and for a camera used by the posed "
    "images whose model has no such distortion, such a camera to be held through cameras; and "
    "cameras for an index at which the reconstruction has no camera or an index named twice. A "
    "camera that no posed image uses is not in the solve, and its release is ignored.";
inline constexpr std::string_view switch_camera_model =
    "Switches one camera intrinsics record to a camera model fitted to it and installs the answer as "
    "the reconstruction's next version. The new model is fitted to the old one where the old one is "
    "trusted; poses, points, keypoints and tracks do not move, and the stored errors of the points "
    "that the camera's images observe are recomputed. With camera_model omitted the target is the "
    "camera's own model, which for an ORVANE_FISHEYE or ORVANE_PINHOLE camera is a refit of its "
    "spline to another coefficient count or domain end: fitted over the whole new domain and kept "
    "monotone, the domain end kept exactly unless spline_domain_deg is given. This is how a spline's "
    "count or domain is changed; bundle_adjust then refines the coefficients it has. The reply "
    "carries the version, the Action Log sentence and fit: the fit's rms and maximum pixel distance "
    "from the old camera, theta_fit_deg and its source, the spline domain, the range of incidence "
    "angles where the monotonicity constraint was binding, and the median reprojection error of the "
    "camera's observations before and after. A refusal names the camera and the rule.";
inline constexpr std::string_view convert_to_embedded_patches =
    "Changes how one reconstruction locates its observations, from a feature index into a .sift file "
    "to a patch frame per point with the keypoint carried inline. Every point keeps its index, "
    "position and track; its (u, v) frame uses the mean viewing direction and 2.5 times the median "
    "projected keypoint scale. Each observation's keypoint and each image's identity hash come from "
    "its .sift file. The viewer then renders persistent reference bitmaps from the photographs that "
    "can be read, without photometric adaptation; when none can be read the conversion still "
    "succeeds, without bitmaps. It makes one version and runs on a worker thread with the 200 ms "
    "reply rule: a run still going after 200 ms replies with running true and an operation_id, to "
    "poll with get_background_task, instead of the version it pushes. It is refused on a "
    "reconstruction that already carries embedded patches, and it needs the workspace's .sift files "
    "where the reconstruction was made.";
inline constexpr std::string_view create_bench_cluster =
    "Starts a cluster-stage track on the bench from a place in one camera image, and focuses it. A "
    "cluster is a set of image patches that register onto one template, with no geometry behind "
    "them; it wants more observations, and set_bench_track_stage with \"track\" is what triangulates "
    "it. It is evaluated on a worker once it is on the bench, and again after every change. It is "
    "seeded with a pixel (and a radius_px or an affine shape for the patch), or with a .sift "
    "feature, which carries its own position and shape. The reply names the item that the other "
    "bench tools take.";
inline constexpr std::string_view create_bench_track =
    "Puts one 3D point of the reconstruction on the bench as a track-stage track and focuses it, so "
    "its observations can be judged one at a time and the result committed back over the point. This "
    "is what Edit on Bench does at the window: the entry on a point's menu in the 3D viewport and on "
    "a feature's menu in Image Detail, and what double-clicking either of them does. Putting on a "
    "point that a track already came from focuses that track instead of putting a second one on; "
    "that pushes no version and replies changed false, with a report saying so. A label other than "
    "the one that track has is refused, naming the label it has (rename_bench_item renames it). When "
    "the point is the viewed point (the selected point, with no item focused on its node) and Track "
    "View's read-only bars differ from the defaults, the new track takes those bars, and the version "
    "label and the report name them. The reply names the item.";
inline constexpr std::string_view create_track_at_pixel =
    "Builds a track at one pixel of a posed camera image and commits it as a new point; this is "
    "Create Track Here at the window, from Image Detail's context menu or a Ctrl+Shift click. The "
    "track-at-pixel cascade tries its four members in order: clusters (the node's cluster-patches "
    "file), transfer (the neighbouring points' own keypoints), sweep (a plane through the "
    "neighbours) and constellation (the node's SIFT index), and keeps the first track that passes "
    "its gates. Only index files that get_bench reports as current are read; a member whose file is "
    "missing or stale refuses and names it, and build_index_files makes both files. A built track is "
    "put on the bench and focused (one version) and then committed (a second version), so one undo "
    "takes the point back and leaves the track on the bench. The reply is that of commit_bench_track "
    "(the version, the item, and the point by index and by id) together with the member that built "
    "it. When every member refuses, nothing is committed and the tool error carries the last "
    "member's stage and reason, then each member's in order. Refused in the call for an image that "
    "is not posed, a pixel off the photograph, and a reconstruction whose observations are .sift "
    "feature indexes. It runs on a worker thread and decodes every photograph, so a run still going "
    "after 200 ms replies with running true and an operation_id to poll with get_background_task.";
inline constexpr std::string_view find_nearby_tracks =
    "Finds the tracks that the photographs agree on near one pixel of a posed camera image, puts "
    "every usable one on the bench and commits the new ones as points, as one version; this is Find "
    "Nearby Tracks at the window, from Image Detail's context menu. The sources run strongest first "
    "and stop once two usable tracks lie within 20 px: the reconstruction's own points, the node's "
    "cluster-patches file, guided matching over the .sift files, and the node's SIFT index; a "
    "far-field sweep of the pixel's own patch runs when they leave its distance open. Only index "
    "files reported as current are read, and a source whose input is missing is skipped and named in "
    "sources. The tracks are grouped into depth layers, ranked with a confidence that the pixel lies "
    "on each, and labelled <group> <rank><letter>, as in \"frame_13@412,230 1a\" for the one nearest "
    "the pixel on the best-ranked layer, which is the one focused. An existing point near the pixel "
    "goes on the bench as its own track, as create_bench_track puts it, under its label followed by "
    "\" pt \" and its index, and is never committed. A track whose sightings are those of an "
    "existing point, or of a track found before it, is a duplicate: it gets no label, stays off the "
    "bench and is counted in duplicates. A label that another item holds takes the \" (2)\" suffix. "
    "One undo takes back the whole find, points and bench items together. The reply carries the "
    "group label, the layers (range, rank, confidence), every usable track (label, item, point by "
    "index and id when committed or existing, source, layer, rank, confidence, range, pixel in the "
    "queried image, and the error when building or committing it failed) and what each source did. "
    "Finding nothing usable pushes no version and replies changed false with no tracks. Refused in "
    "the call for an image that is not posed, a pixel off the photograph, and, when committing, a "
    "reconstruction whose observations are .sift feature indexes. It runs on a worker thread and "
    "decodes every photograph, with the 200 ms reply of item 3.";
inline constexpr std::string_view focus_bench_item =
    "Focuses one item on the bench: the item that Track View edits and that a bench tool acts on "
    "when it names none. There is one focused item for the whole viewer, so focusing an item "
    "unfocuses any other, on this bench or another. It is not a step: it pushes no version and "
    "writes one Selection row in the Action Log, and a background task on the reconstruction does "
    "not refuse it. It selects the item's reconstruction and its origin point, or clears the point "
    "selection when the item has none. The reply names the item, with changed false when it was "
    "focused already.";
inline constexpr std::string_view unfocus_bench_item =
    "Stops editing: every item stays on its bench and none is focused, which is Track View's Edit "
    "box cleared. It selects the item's origin point, or clears the point selection when the item "
    "has none, so that the panel shows that point's committed track. It names no reconstruction, "
    "since there is one focused item for the viewer. It is not a step: it pushes no version and "
    "writes one Selection row. The reply names the item it unfocused and its reconstruction; with "
    "nothing focused both are null and changed is false. get_bench then reports focused_item as null.";
inline constexpr std::string_view rename_bench_item =
    "Gives one item a label of the agent's own, which is what names it in every later call, in the "
    "Scene tree and in each Action Log row. The reply carries the new label. A label that another "
    "item already holds is refused.";
inline constexpr std::string_view discard_bench_item =
    "Takes one item off the bench. It is a version like any other step, so undo puts the item back "
    "where it was; discarding the focused item unfocuses it, and the undo does not focus it again. "
    "Nothing of the reconstruction is touched, since nothing on the bench is part of it.";
inline constexpr std::string_view add_bench_track_observation =
    "Adds one observation to a bench track, in a camera image, at the place that the seed names: a "
    "pixel, a pixel with a radius_px or an affine shape, or a .sift feature. It joins out and "
    "unpinned, and the evaluation that first measures it turns it in when it clears the thresholds. "
    "On a track-stage track the pixel is also its keypoint, so a reading measures it there and, once "
    "it is turned in, a commit writes it without a fit. A second observation in an image that the "
    "track already sees is allowed and is measured like any other, but it cannot be turned in while "
    "the other one is. The reply names the index it took.";
inline constexpr std::string_view duplicate_bench_item =
    "Puts a copy of one item on the bench beside it and focuses the copy; it is what a second patch "
    "over neighbouring ground is started from, since a patch already fitted to one piece of surface "
    "is most of the way to the piece next to it. The copy carries everything that describes the "
    "geometry and the judgements about it: the stage and its data, every observation with its "
    "keypoint, seed, shape, verdict and pin, the measurements and the thresholds. It does not carry "
    "the origin, so a commit of the copy creates a point instead of replacing the one the copied "
    "item came from. Its label is the copied item's label with \" copy\" after it. item omitted "
    "means the focused item. The reply names the copy, which every later call uses.";
inline constexpr std::string_view translate_bench_patch =
    "Moves a bench track's patch. It is the dot drag on Image Detail's bench layer with Track View's "
    "Lock ticked (a sighting's dot, or the ghost outline's centre in an image where the track has no "
    "sighting), the normal-segment drag in either panel and the dot drag in the 3D viewer. A "
    "track-stage track has one patch and every observation is a view of it, so this moves the patch "
    "and not a sighting: the centre moves, the axes and the size stay, and every observation's "
    "keypoint is carried by the same displacement, keeping its own offset from the centre's "
    "projection, on which the tiles are cut. The destination is named in exactly one of two ways. by "
    "gives [u, v, n] on the patch's own axes in world units: u and v slide it across its plane, n "
    "moves it along its outward normal, and both together are allowed; the n part is where a patch's "
    "depth is settled, which no sighting can state, and the sightings then move by different amounts "
    "in their photographs, that spread being the parallax by which the old depth was wrong. Or a "
    "pixel and the photograph it is in, as exactly one of observation (the outline there is the "
    "patch re-anchored on that sighting, and the sighting lands under the pixel) or camera_image (an "
    "index or the image's relative path as the .zuvo file names it; the outline is the patch where "
    "it now lies, its own centre lands under the pixel, and it is the only form that reaches an "
    "image where the track has no sighting). Nothing is pinned. A track at infinity refuses a by "
    "with an n part, its normal being its own bearing. A cluster-stage track has no shared geometry; "
    "sight_bench_observation is the tool there.";
inline constexpr std::string_view sight_bench_observation =
    "Puts one observation's own sighting at a pixel by hand, leaving every other where it is. At the "
    "track stage this writes its keypoint, which is the pixel a commit writes; at the cluster stage "
    "it moves its seed and keeps its shape. Either way the measurements read at the old pixel are "
    "dropped, and the observation is pinned, since a sighting placed by hand has been ruled on and "
    "the thresholds leave its verdict alone. The panel's dot drag is this tool at the cluster stage, "
    "and at the track stage with Track View's Lock cleared; with the Lock ticked the track stage's "
    "dot moves the whole patch (translate_bench_patch). The Lock is the panel's own setting and the "
    "wire has no copy of it: the choice between the two tools is that choice. It is also how a walk "
    "that the last fit refused is accepted: an observation whose track block in get_bench_track "
    "carries walked_to is put there by passing walked_to as the pixel, which is what Track View's "
    "Accept walk does.";
inline constexpr std::string_view shape_bench_observation =
    "Gives one cluster-stage sighting its affine shape outright: the 2×2 map from the detector's "
    "canonical keypoint frame onto that image's pixels, shear included. It is the general form of "
    "the two parallelogram gestures, of which spin_bench_shape only turns and resize_bench_shape "
    "only scales. A shape is a scale rather than a size, so it is read over the cluster's own "
    "radius. The sighting is re-seeded where it is already drawn and its refinement is dropped; its "
    "verdict is not pinned, because a shape is no ruling on whether the sighting belongs. A "
    "track-stage track is refused, its square being the patch's.";
inline constexpr std::string_view resize_bench_patch =
    "Resizes a bench track's patch, the size being named in exactly one of two ways. half_length is "
    "a world half-length in the reconstruction's own units, and moved_edge says what becomes of the "
    "sightings: named, that edge moves and the opposite one is held, so the centre shifts and every "
    "sighting is carried with it; omitted, both edges move about a held centre and no sighting is "
    "touched. Or an edge, a pixel and the photograph the pixel is in, which is the edge drag on "
    "Image Detail's bench layer: the pixel is unprojected onto the patch's own plane, so the edge "
    "lands there exactly, through whatever distortion the lens has. The photograph is exactly one of "
    "observation, whose outline is the patch re-anchored on that sighting, or camera_image, whose "
    "outline is the patch where it now lies (the ghost outline of an image where the track has no "
    "sighting). A patch is square, so a resize is one scale and not two. Nothing is pinned. A "
    "cluster-stage track is refused; resize_bench_shape is the tool there.";
inline constexpr std::string_view resize_bench_shape =
    "Resizes one cluster-stage sighting's parallelogram by putting one of its edges under a pixel, "
    "the opposite edge staying where it is; this is the edge drag on the bench layer at the cluster "
    "stage. With no shared geometry, the arithmetic runs in that image's pixels: the shape is scaled "
    "by one scalar, keeping whatever anisotropy the detector read, and the sighting moves by half "
    "the change along the dragged edge's own direction, which holds the far edge still. Only that "
    "observation is touched. A track-stage track is refused; resize_bench_patch is the tool there.";
inline constexpr std::string_view tilt_bench_patch =
    "Turns a bench track's patch to face a new outward normal; this is the arrowhead drag in the 3D "
    "viewer and in Image Detail, and the other gesture that no sighting can make, since a keypoint "
    "says which ray the patch lies along and nothing about which way the surface faces. The turn is "
    "the least rotation onto the named normal, about the axis square to the old and the new normal, "
    "so no spin about the normal comes with it (that is spin_bench_patch's). The centre and the "
    "half-length stay, and every observation keeps its own in-plane offset, its keypoint becoming "
    "the projection of that offset rebuilt on the turned axes; a sighting into which the turned "
    "patch no longer projects is left with no keypoint. The turn stops 80 degrees from any "
    "observation's camera, where that photograph would look along the surface rather than at it, and "
    "the reply's sentence names the observation that stopped it; the reply's normal is the unit "
    "normal the patch faces after the turn, which differs from the named one when the turn was "
    "stopped. Nothing is pinned, and a track at infinity is refused, its normal being its own "
    "bearing. The turn drops the consensus bitmap, which the live evaluation fuses again from the "
    "photographs as the patch now faces; once the evaluation of get_bench_track reads current, the "
    "track can be committed without a fit.";
inline constexpr std::string_view spin_bench_patch =
    "Turns a bench track's patch about its own outward normal; this is the corner drag on the bench "
    "layer at the track stage. The square turns in place, keeping its centre, its size and the face "
    "it shows, so only which way up it sits changes and no sighting moves at all, which is what sets "
    "it apart from a tilt. A cluster-stage track is refused: it has no patch to turn, only one "
    "affine shape per sighting, and spin_bench_shape is the tool there.";
inline constexpr std::string_view spin_bench_shape =
    "Turns one cluster-stage sighting's parallelogram in its own image's pixels; this is the corner "
    "drag on the bench layer at the cluster stage. The shape spins about the sighting and keeps its "
    "size and its shear; the sighting does not move, and its refinement is dropped, that having been "
    "an answer about the shape it was run at. A track-stage track is refused; there one patch turns "
    "about its own normal, with spin_bench_patch.";
inline constexpr std::string_view set_bench_track_verdict =
    "Rules on one observation of a bench track by hand, in or out; pins the present verdicts with "
    "pin; or hands verdicts back to the thresholds with unpin. A verdict set in or out is pinned, "
    "which is what leaves it alone when the thresholds are applied and when the track is evaluated. "
    "pin pins each named row at the verdict it has now and moves none. unpin clears the pins and "
    "lets the bars decide the rows together from their measurements, best score first and one in per "
    "image. in and out name one observation; pin and unpin name one with observation or several with "
    "observations (a list of indexes or \"all\"), as one version. A track cannot see one image "
    "twice, so turning an observation in while another observation of the same image is in is "
    "refused. A call that changes nothing, such as an unpin of rows none of which is pinned or a pin "
    "of rows all pinned already, pushes no version. The reply carries the verdict and the pin that "
    "the observation has afterwards, or, for observations, one entry per named row.";
inline constexpr std::string_view apply_bench_track_thresholds =
    "Sets a bench track's bars and turns them into verdicts in one step: every unpinned observation "
    "is judged against them and takes the verdict they propose, and an observation ruled on by hand "
    "is left alone. A bar that the call does not name stays where the track has it. The reply's "
    "report says how many observations were turned in, turned out, left pinned and left unmeasured. "
    "Track View's threshold boxes are this step: releasing one applies the six bars as one version.";
inline constexpr std::string_view split_bench_track =
    "Moves the named observations off a bench track onto a second track beside it, whatever their "
    "verdicts were, and answers with the label that the new item took. The half that comes off "
    "arrives at the cluster stage, since a split questions the 3D hypothesis fitted to both halves "
    "and carrying it onto the new half would state it as fact. Splitting off every observation, or "
    "none, is refused.";
inline constexpr std::string_view select_bench_observations =
    "Replaces the selected observations of the focused bench track: Track View's highlighted rows, "
    "which its Split off N rows button takes and which the 3D viewer draws larger when there is "
    "exactly one. An empty list clears them. get_bench_track reports them as selected_observations, "
    "including those a person clicked. Only the focused item has selected observations, so naming "
    "another track is refused. It pushes no version; an undo, a redo or a change of focused item "
    "clears the selection, and a rename keeps it.";
inline constexpr std::string_view commit_bench_track =
    "Writes a bench track into the reconstruction as one version: its in observations become the "
    "track of a point, over the point it came from when it came from one and as a new point "
    "otherwise. Refused, each time in the bench's own words, for a track still at the cluster stage, "
    "for one with fewer than two in observations, and on a reconstruction whose observations are "
    ".sift feature indexes rather than inline keypoints. The track stays on the bench, seated on the "
    "point it wrote, and that point becomes the viewer's selection; the reply names it by index and "
    "by id. A commit onto a point that already holds exactly this track writes nothing: it pushes no "
    "version and answers changed false, naming that point as usual.";
inline constexpr std::string_view fit_bench_track =
    "Fits a bench track at the stage it is in; this is the step that moves it. At the track stage it "
    "localises every sighting against the patch, refines each to sub-pixel, re-triangulates the in "
    "ones, re-centres the frame there and fuses the consensus bitmap again; at the cluster stage it "
    "is the refinement, which is what a reading is too. No gate drops anything: a sighting that does "
    "not belong is turned out with set_bench_track_verdict or by the thresholds, not deleted from "
    "the evidence. The fit ends by evaluating its own result, and the track is then evaluated again "
    "as after any other change. Refused for a track-stage track with fewer than two in observations, "
    "which an evaluation permits. It runs on a worker thread, and a run still going after 200 ms "
    "replies with running true and an operation_id, to poll with get_background_task, instead of the "
    "version it pushes. It needs the photographs, which are decoded on demand. Whether the track is "
    "a point or a bearing is decided by the point-or-bearing test at the reconstruction's measured "
    "reprojection noise, or at sigma_px when that is given.";
inline constexpr std::string_view fit_bench_track_normal =
    "Estimates which way a track-stage bench track's patch faces and turns it there, keeping its "
    "centre; these are Track View's Fit Normal, Finite Diff Normal and Grid Plane Normal. The method "
    "\"photometric\" searches for the normal at which the in sightings agree best, within about 25 "
    "degrees of the patch's normal and of the mean viewing direction, so a normal further away is "
    "reached by calling it again. \"finite_difference\" fits a row of pieces square pieces through "
    "the centre along each of the patch's two axes and turns the patch to the plane through the two "
    "lines on which their fitted centres lie; \"grid_plane\" fits a grid of pieces by pieces pieces "
    "tiling the whole patch and turns it to the least-squares plane through every fitted centre. For "
    "both, neighbouring pieces overlap by overlap_percent of a piece's side, and where the fitted "
    "centres give only one line the tilt about that line is left as it was. Every method's turn "
    "stops where any observation's camera would see the patch past the tilt cap, and the step ends "
    "by reading the track back and fusing its bitmap. Refused at the cluster stage, at infinity, and "
    "with fewer than two in observations. It runs on a worker thread and answers as fit_bench_track "
    "does.";
inline constexpr std::string_view set_bench_track_stage =
    "Moves a bench track between its two representations. \"track\" triangulates the in "
    "observations, fits a patch to them and localises each keypoint against it, which is what a "
    "commit needs; \"cluster\" drops the geometry and leaves the patches registering onto one "
    "template, which is what questioning a wrong position looks like. It runs on a worker thread and "
    "answers as fit_bench_track does. Setting the stage that a track is already at changes nothing.";
inline constexpr std::string_view search_bench_track_descriptors =
    "Asks the node's SIFT index which other photographs hold the patch around one observation of a "
    "bench track, and adds each, out and unpinned, for the following evaluation to judge. It is a "
    "constellation query, not the lookup of one descriptor: the detected keypoints within radius_px "
    "of the observation are looked up in the index, the hits are grouped by image, and an image "
    "whose hits agree on a single affine warp with at least min_inliers of them is found. That warp "
    "applied to the observation's own pixel and shape is the seed that the new observation takes, so "
    "it arrives where, and at the size at which, the warp says the patch is; the following "
    "evaluation scores it. An image in which the track already has an observation is left alone "
    "whatever its verdict, and so is the searched image itself. It needs a current SIFT index: "
    "build_index_files or open_index_files first, and get_bench reports its state under "
    "index_files.sift_index. It runs on a worker thread and answers as fit_bench_track does.";
inline constexpr std::string_view search_bench_track_geometry =
    "Asks the reconstruction's geometry which other photographs see the patch of a bench track, and "
    "adds each, out and unpinned. It is the per-point form of the view expansion that vyo "
    "embed-patches runs: the track's patch is projected into every camera of the node, the cameras "
    "it does not face or that have it behind them are dropped, and each survivor's rendered patch is "
    "scored against a reference fused from the named observation and the track's in observations. A "
    "view is admitted when that score clears the track's own geometry_search_min_relative_zncc bar, "
    "so apply_bench_track_thresholds moves what the next search admits. An added observation arrives "
    "at the patch's own projection, with the projected patch shape, sweep provenance and no "
    "measurement; the following evaluation scores it and turns it in when it clears the thresholds. "
    "An image in which the track already has an observation is left alone whatever its verdict, so "
    "repeating the search changes nothing. It needs the track stage and a fitted patch, a "
    "cluster-stage track having no geometry to project, and it reads no SIFT index, unlike "
    "search_bench_track_descriptors. It runs on a worker thread and answers as fit_bench_track does.";
inline constexpr std::string_view open_index_files =
    "Opens one reconstruction's index files: its SIFT index (.kdf), which "
    "search_bench_track_descriptors queries, and its cluster patches (.matches), the SIFT index's "
    "features clustered into tracks and refined into patches. Each path omitted is the node's own, "
    "<stem>-sift-index.kdf or <stem>-cluster-patches.matches beside its .zuvo, opened when it is "
    "there and reported with state none when it is not; a path that is named has to open or the call "
    "is refused. A file that opens is adopted whether or not it fits: get_bench reports each file's "
    "state under index_files, current when it answers for the reconstruction in its present state "
    "and stale with a stale_reason otherwise. The cluster patches are current only when they are "
    "over this reconstruction's images, in its order, and were made from the SIFT index that is "
    "open, and that index is current. Only a current index answers a search. Nothing about the "
    "reconstruction or the bench moves, so it pushes no version and undo has nothing to take back. "
    "The viewer opens the node's own files when they are there; this tool is for files elsewhere, or "
    "for asking again about files that changed on disk.";
inline constexpr std::string_view build_index_files =
    "Builds one reconstruction's index files beside its .zuvo and opens them: a SIFT index over "
    "every .sift file of the node (<stem>-sift-index.kdf), then from that index a cluster-patches "
    "file (<stem>-cluster-patches.matches) holding its features clustered and refined into patches, "
    "with the defaults of vyo match --cluster and vyo cluster-patches. The index carries one "
    "image-table row per image of the node, in the node's own order, and records each image's .sift "
    "content hash, so that a later re-extraction reads as stale; the cluster patches record the "
    "content hash of the index they were made from. A current SIFT index is reused when the cluster "
    "patches are the file that is missing or out of date; otherwise both are rebuilt, replacing what "
    "is there. Refused when the reconstruction has never been saved, and when no .sift file of the "
    "node can be found. It reads every descriptor and photograph of the capture, so it runs on a "
    "worker thread and answers as fit_bench_track does.";
inline constexpr std::string_view close_index_files =
    "Lets go of the index files open beside one reconstruction and leaves them on disk. get_bench "
    "then reports both with state none, and a search is refused until they are built or opened "
    "again. Refused when neither is open.";
inline constexpr std::string_view get_background_task =
    "Reports what the viewer is busy with: the operation, the reconstruction it runs on, how long it "
    "has been going, how far along it is, the stage it is in and the stages it has finished, in the "
    "same shape as the detail of get_action_log. One operation runs at a time in the whole viewer, "
    "so the tool names none. With nothing running it reports the viewer's last operation instead, "
    "with running false and finished true, so that one call tells both whether a solve is done and "
    "what it cost; the agent tells the two cases apart by running.";
inline constexpr std::string_view cancel_background_task =
    "Asks the running background operation to stop. It names no operation, for the same reason. The "
    "operation stops at its next safe point, pushes no version and writes a cancelled row to the "
    "Action Log. The call is refused when nothing is running and when the running operation never "
    "asks whether it should stop.";
inline constexpr std::string_view screenshot =
    "A PNG of the window as the person at it sees it (menu bar, every panel, status line) or, with "
    "panel_name, of one panel's body cut from the same frame. The 3D viewport is panel_name "
    "\"viewer_3d\", and with hud false its render comes back alone, with nothing drawn over it. A "
    "panel that is closed, or hidden behind another tab of its dock node, is refused with a sentence "
    "that names show_panel. The answer comes after the next frame has been rendered, so it shows "
    "every change made by the calls of the same batch.";
inline constexpr std::string_view get_widgets =
    "Lists every widget that the GUI toolkit drew in the window or, with panel_name, in one panel's "
    "body: its id, role, name, rectangle, enabled and toggled state, value, what a click on it can "
    "do, and its path of named ancestors. Rectangles are rect_px, [x, y, width, height] in physical "
    "pixels of the target, the same space as a screenshot of that target. The dialogs and menus open "
    "above the dock come first, under dialogs and menus, each with its own widgets, and both are "
    "present even when empty. The dock's tabs are listed with role tab and the panel_name that they "
    "raise. A closed or hidden panel is refused naming show_panel. The answer comes after the next "
    "frame has been laid out.";
inline constexpr std::string_view click =
    "Clicks in the window the way a person's mouse does, over three frames: the pointer moves to the "
    "point and a frame is drawn; the button is pressed and released in the next frame; the reply is "
    "built from the frame after that. It is aimed either with at_px, in the pixels of the window or "
    "of panel_name's body (the space of get_widgets and screenshot), or with widget, an id from "
    "get_widgets, which is aimed at the widget's centre and refused, naming what is on top, when a "
    "menu or dialog covers it. The reply gives at_px, hit (the clickable widget under the pointer, "
    "or null) and the dialogs and menus open after the click. What the click did is read back with "
    "the tool that reports that state, and the Action Log records the click as it would record a "
    "person's. The pointer stays where the click left it.";
inline constexpr std::string_view hover =
    "Moves the pointer to a point and leaves it there, which is what opens a submenu and what a key "
    "read over a panel needs. It is aimed as click is, with at_px and an optional panel_name, or "
    "with widget. The reply gives at_px, hit (the clickable widget that the pointer arrived over, or "
    "null) and the dialogs and menus open once the pointer has settled.";
inline constexpr std::string_view press_key =
    "Presses one key and releases it in the next frame, with the modifiers held across both frames. "
    "The key goes where a person's key would: to a menu bar shortcut (command Z undoes, command G "
    "opens Go to Point), to an open dialog (Enter runs it, Escape cancels it), to the text input "
    "that has keyboard focus, or, with panel_name or at_px, to the panel over which the pointer is "
    "moved first (I over image_detail toggles its intrinsics layer). A letter key is a key, not "
    "text; text is typed with type_text. The reply gives the dialogs and menus open afterwards and "
    "focused, the widget with keyboard focus, or null.";
inline constexpr std::string_view type_text =
    "Types a string into a text input as one text event, which is what an input method delivers when "
    "it commits. With widget, that text input is clicked first to focus it, and a widget that is not "
    "a text input is refused. Without it, the text goes to the widget that has keyboard focus, and "
    "the call is refused when nothing has focus or when what has it takes no text. It does not press "
    "Enter: the agent sends press_key Enter afterwards, so that the field's value can be read back "
    "first. The reply gives the dialogs and menus open afterwards and focused, the widget with "
    "keyboard focus. The Action Log records how many characters were typed, never the text.";

namespace arg {

inline constexpr std::string_view jump_to_version_serial =
    "Which version, spelled as get_history and the Action Log spell it, such as \"v12\".";
inline constexpr std::string_view save_reconstruction_path =
    "Where to write, as the viewer's process can see it; omitted, the file the reconstruction came "
    "from is overwritten; required with minimal.";
inline constexpr std::string_view save_reconstruction_minimal =
    "Write a minimal copy to path instead of saving the node; default false.";
inline constexpr std::string_view save_reconstruction_workspace_path =
    "The workspace.relative_path to record in the file, as the reader walks it from the file's own "
    "directory, instead of the path measured from where the file is written; \".\" for a file "
    "written inside its workspace; requires path, since a save of the node's own file leaves it "
    "where it is and the measured path is already right.";
inline constexpr std::string_view prune_covered_observations_footprint_fraction =
    "The fraction of an observation's projected patch radius that is its footprint; default 0.5; on "
    "a file whose patches were embedded at patch size 11 (5.5 feature sizes, a keypoint's support "
    "being 2.5 of them) the faithful value is 0.4545.";
inline constexpr std::string_view prune_covered_observations_ratio =
    "How many times finer the covering observation has to be; default 2.0 (one octave); the "
    "comparison is non-strict.";
inline constexpr std::string_view prune_covered_observations_min_fine_radius_px =
    "A covering observation whose projected radius is below this covers nothing, a sub-pixel "
    "projection being a collapsed measurement rather than finer evidence; default 1.0; 0 turns the "
    "floor off.";
inline constexpr std::string_view move_camera_image_world_from_camera =
    "Where to put the camera, in the reconstruction's own frame; quaternion_wxyz is the "
    "camera-to-world rotation in W, X, Y, Z order, normalised on arrival; translation is the camera "
    "centre in world coordinates.";
inline constexpr std::string_view bundle_adjust_release_focal =
    "The default of every camera: solve its focal length too; default false, which holds each focal.";
inline constexpr std::string_view bundle_adjust_release_distortion =
    "The default of every camera: solve its lens distortion together with its focal (k1 on "
    "SIMPLE_RADIAL_FISHEYE, the radial spline on ORVANE_FISHEYE and ORVANE_PINHOLE); default false.";
inline constexpr std::string_view bundle_adjust_free_points_cross =
    "Solve every free point in inverse depth and store it as a position or a direction by the "
    "point-or-bearing test at the end of the solve; default true; false keeps each point in the "
    "representation it has.";
inline constexpr std::string_view bundle_adjust_cameras =
    "Per-camera overrides of the two release defaults; a field left out takes the call's default and "
    "a camera that no entry names takes the defaults.";
inline constexpr std::string_view switch_camera_model_camera_intrinsics_index =
    "The camera's index in the reconstruction's camera table, as get_camera_intrinsics takes it.";
inline constexpr std::string_view switch_camera_model_camera_model =
    "The target model, case-insensitive: ORVANE_FISHEYE, ORVANE_PINHOLE, EQUIDISTANT_FISHEYE or a "
    "COLMAP lens model; omitted, the camera's own model.";
inline constexpr std::string_view switch_camera_model_coeff_count =
    "The spline coefficient count of a spline target, \"0 or 2 to 32\"; omitted, the camera's own "
    "count when the target is its own spline model and 8 otherwise; refused for a model without a "
    "spline.";
inline constexpr std::string_view switch_camera_model_spline_domain_deg =
    "Where a spline target's domain ends, as an incidence angle in degrees, below 90 for "
    "ORVANE_PINHOLE; omitted, the camera's own end in a refit of its spline and the far image corner "
    "otherwise; get_camera_intrinsics reports the outermost keypoint's angle to set it from.";
inline constexpr std::string_view switch_camera_model_theta_fit_deg =
    "The largest incidence angle the fit samples; omitted, the camera's trusted bound, or its "
    "observations' extent for a model without one, and a refit of a spline samples its whole domain; "
    "given, even a refit of a spline is fitted over this angle alone.";
inline constexpr std::string_view find_nearby_tracks_commit =
    "Commit the tracks that are not existing points as new points; default true; false puts every "
    "track on the bench and commits nothing.";
inline constexpr std::string_view find_nearby_tracks_label =
    "The group label that the tracks' labels start with, in place of <image stem>@<x>,<y>; something "
    "other than whitespace, with no control character (newline, tab, NUL).";
inline constexpr std::string_view rename_bench_item_label =
    "The label the item should take; unique on this bench, something other than whitespace, with no "
    "control character (newline, tab, NUL).";
inline constexpr std::string_view translate_bench_patch_by =
    "[u, v, n] on the patch's own orthonormal axes, in the reconstruction's world units; give this "
    "or a pixel with its observation or camera_image, not both.";
inline constexpr std::string_view resize_bench_patch_half_length =
    "The patch's new half-length along both axes, in the reconstruction's world units; give this or "
    "an edge and a pixel with its observation or camera_image, not both.";
inline constexpr std::string_view tilt_bench_patch_normal =
    "[x, y, z] in the reconstruction's own coordinates: the outward normal the patch should face; "
    "any non-zero length, only the direction is read.";
inline constexpr std::string_view spin_bench_patch_degrees =
    "How far to turn, in degrees, positive about the patch's outward normal.";
inline constexpr std::string_view spin_bench_shape_degrees =
    "How far to turn, in degrees, positive from +x toward +y of the image raster.";
inline constexpr std::string_view set_bench_track_verdict_verdict =
    "In: the observation belongs to the track and a commit writes it; out: the observation is not "
    "part of the track, and it stays in the list so that the refusal is visible; pin: pin each "
    "verdict at its present value, so the thresholds leave it alone; unpin: clear the verdicts set "
    "by hand and take the ones the thresholds propose.";
inline constexpr std::string_view set_bench_track_verdict_observations =
    "Only with the verdicts pin and unpin, in place of observation: the observations to pin or hand "
    "back to the thresholds, by their positions in the list of get_bench_track, or \"all\" for every "
    "observation of the track.";
inline constexpr std::string_view apply_bench_track_thresholds_min_zncc =
    "The ZNCC an observation has to reach: the achieved template ZNCC at the cluster stage, the "
    "leave-one-out ZNCC at the track stage; the bench's default is 0.7.";
inline constexpr std::string_view apply_bench_track_thresholds_min_zncc_middle =
    "The zncc_middle an observation has to reach, the same samples as its ZNCC read over only the "
    "middle square of the patch; default 0.7; 0 turns the bar off; an observation with no "
    "zncc_middle clears it.";
inline constexpr std::string_view apply_bench_track_thresholds_max_shift_px =
    "How far the correlation peak may sit from where the observation sits, in patch-grid px: the "
    "refinement's drift from the seed (shift_px) at the cluster stage, seed_shift_px at the track "
    "stage; at the track stage also the radius within which the evaluation looks for each peak, so "
    "moving it evaluates the track again, and how far fit_bench_track may move a sighting, one it "
    "would move further keeping its place and reporting walked_px and walked_to; default 6, the "
    "keypoint localiser's own search radius.";
inline constexpr std::string_view apply_bench_track_thresholds_max_zncc_self_similarity_radius =
    "The largest zncc_self_similarity_radius that an observation's own tile may have, in patch-grid "
    "px: how far the tile can slide over itself and still match, as along a straight edge or over a "
    "flat patch; the radius reads at most 3, meaning 3 or more, so 3 turns nothing out; default 2.5; "
    "an observation with no reading clears it.";
inline constexpr std::string_view apply_bench_track_thresholds_max_projection_error_px =
    "The largest reprojection error an observation may have, in source-image px: reprojection_error "
    "where the track is triangulated, projection_offset_px before that; track stage only; it judges "
    "the point as much as the sighting, so a mis-triangulated point fails it on every row; default "
    "3; 0 turns it off; an observation with no reading clears it.";
inline constexpr std::string_view apply_bench_track_thresholds_geometry_search_min_relative_zncc =
    "The fraction of the track's own self-agreement that a view's ZNCC has to reach for "
    "search_bench_track_geometry to add it; it judges no observation, so moving it changes no "
    "verdict; default 0.7, that of view selection.";
inline constexpr std::string_view split_bench_track_observations =
    "Which observations to take off, by their positions in the list of get_bench_track.";
inline constexpr std::string_view select_bench_observations_observations =
    "Which observations to select, by their positions in that list; empty to clear the selection.";
inline constexpr std::string_view fit_bench_track_normal_method = "How the normal is estimated.";
inline constexpr std::string_view fit_bench_track_normal_pieces =
    "finite_difference and grid_plane only: how many pieces along each axis; default 2.";
inline constexpr std::string_view fit_bench_track_normal_overlap_percent =
    "finite_difference and grid_plane only: how much neighbouring pieces overlap, in percent of a "
    "piece's side; default 0.";
inline constexpr std::string_view set_bench_track_stage_stage =
    "Which representation the track should be in.";
inline constexpr std::string_view search_bench_track_descriptors_radius_px =
    "The constellation's radius around the observation, in the searched image's own pixels; omitted, "
    "the radius that holds about fifty of that image's keypoints, which is the size the query is "
    "worth asking at: the affine is a first-order approximation about the patch centre, so a wider "
    "patch buys recall and loses the accuracy of the warp.";
inline constexpr std::string_view search_bench_track_descriptors_min_inliers =
    "The fewest agreeing correspondences an image needs to be found; omitted, the query's own bar.";
inline constexpr std::string_view open_index_files_sift_index_path =
    "The .kdf to open; omitted, the node's own index path, which get_bench reports under "
    "index_files.sift_index.";
inline constexpr std::string_view open_index_files_cluster_patches_path =
    "The cluster-patches .matches to open; omitted, the node's own, which get_bench reports under "
    "index_files.cluster_patches.";

}  // namespace arg

}  // namespace vyo_explorer::mcp::tools::catalog::text
