// What the tool parsers' files reference beyond the parsers: the document history, the edit overlay,
// the viewer's state and panels. The fuzz target links none of it; each entry stops the run, so a parser
// that reached one would be a finding. A link error of fuzz_tool_args names an entry to add here.

#include <stdlib.h>

// orvane_core::reconstruction::EditedReconstruction::~EditedReconstruction()
void _ZN11orvane_core14reconstruction20EditedReconstructionD1Ev(void) { abort(); }
// orvane_core::bench::TrackEditError::not_a_size(double)
void _ZN11orvane_core5bench14TrackEditError10not_a_sizeEd(void) { abort(); }
// orvane_core::bench::TrackEditError::at_infinity()
void _ZN11orvane_core5bench14TrackEditError11at_infinityEv(void) { abort(); }
// orvane_core::bench::TrackEditError::do_not_meet(orvane_core::bench::Viewpoint)
void _ZN11orvane_core5bench14TrackEditError11do_not_meetENS0_9ViewpointE(void) { abort(); }
// orvane_core::bench::TrackEditError::not_a_pixel(double, double)
void _ZN11orvane_core5bench14TrackEditError11not_a_pixelEdd(void) { abort(); }
// orvane_core::bench::TrackEditError::not_a_place(double, double, double)
void _ZN11orvane_core5bench14TrackEditError11not_a_placeEddd(void) { abort(); }
// orvane_core::bench::TrackEditError::wrong_stage(orvane_core::bench::StageKind, orvane_core::bench::StageKind)
void _ZN11orvane_core5bench14TrackEditError11wrong_stageENS0_9StageKindES2_(void) { abort(); }
// orvane_core::bench::TrackEditError::no_patch_yet()
void _ZN11orvane_core5bench14TrackEditError12no_patch_yetEv(void) { abort(); }
// orvane_core::bench::TrackEditError::not_an_angle(double)
void _ZN11orvane_core5bench14TrackEditError12not_an_angleEd(void) { abort(); }
// orvane_core::bench::TrackEditError::not_a_direction(double, double, double)
void _ZN11orvane_core5bench14TrackEditError15not_a_directionEddd(void) { abort(); }
// orvane_core::bench::TrackEditError::not_a_displacement(double, double, double)
void _ZN11orvane_core5bench14TrackEditError18not_a_displacementEddd(void) { abort(); }
// orvane_core::bench::TrackEditError::no_such_observation(unsigned long, unsigned long)
void _ZN11orvane_core5bench14TrackEditError19no_such_observationEmm(void) { abort(); }
// orvane_core::bench::TrackEditError::shape_spans_no_area(std::array<std::array<double, 2ul>, 2ul> const&)
void _ZN11orvane_core5bench14TrackEditError19shape_spans_no_areaERKSt5arrayIS2_IdLm2EELm2EE(void) { abort(); }
// orvane_core::bench::TrackEditError::image_not_in_reconstruction(unsigned int)
void _ZN11orvane_core5bench14TrackEditError27image_not_in_reconstructionEj(void) { abort(); }
// orvane_core::bench::TrackEditError::no_site(unsigned long)
void _ZN11orvane_core5bench14TrackEditError7no_siteEm(void) { abort(); }
// orvane_core::bench::ClusterMeasurement::seed(std::array<double, 2ul> const&, std::array<std::array<double, 2ul>, 2ul> const&)
void _ZN11orvane_core5bench18ClusterMeasurement4seedERKSt5arrayIdLm2EERKS2_IS3_Lm2EE(void) { abort(); }
// vyo_explorer::action_log::panel::detail_row(vyo_explorer::action_log::panel::DetailView const&, unsigned long)
void _ZN12vyo_explorer10action_log5panel10detail_rowERKNS1_10DetailViewEm(void) { abort(); }
// vyo_explorer::action_log::panel::detail_text[abi:cxx11](vyo_explorer::action_log::panel::DetailRow const&)
void _ZN12vyo_explorer10action_log5panel11detail_textB5cxx11ERKNS1_9DetailRowE(void) { abort(); }
// vyo_explorer::action_log::panel::detail_row_count(vyo_explorer::action_log::panel::DetailView const&)
void _ZN12vyo_explorer10action_log5panel16detail_row_countERKNS1_10DetailViewE(void) { abort(); }
// vyo_explorer::target_logger(std::basic_string_view<char, std::char_traits<char> >)
void _ZN12vyo_explorer13target_loggerESt17basic_string_viewIcSt11char_traitsIcEE(void) { abort(); }
// vyo_explorer::display_thumbnails::DisplayThumbnails::embedded(orvane_core::reconstruction::ZuvoReconstruction const&)
void _ZN12vyo_explorer18display_thumbnails17DisplayThumbnails8embeddedERKN11orvane_core14reconstruction18ZuvoReconstructionE(void) { abort(); }
// vyo_explorer::app::widgets::visible_label(std::basic_string_view<char, std::char_traits<char> >)
void _ZN12vyo_explorer3app7widgets13visible_labelESt17basic_string_viewIcSt11char_traitsIcEE(void) { abort(); }
// vyo_explorer::state::image_detail_settings(vyo_explorer::state::AppState const&)
void _ZN12vyo_explorer5state21image_detail_settingsERKNS0_8AppStateE(void) { abort(); }
// vyo_explorer::state::record_image_detail_changes(vyo_explorer::action_log::ActionLog&, vyo_explorer::state::ImageDetailSettings const&, vyo_explorer::state::ImageDetailSettings const&)
void _ZN12vyo_explorer5state27record_image_detail_changesERNS_10action_log9ActionLogERKNS0_19ImageDetailSettingsES6_(void) { abort(); }
// vyo_explorer::document::History::create(orvane_core::reconstruction::ZuvoReconstruction, std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)
void _ZN12vyo_explorer8document7History6createEN11orvane_core14reconstruction18ZuvoReconstructionENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(void) { abort(); }
// orvane_core::reconstruction::EditedReconstruction::index_bound() const
void _ZNK11orvane_core14reconstruction20EditedReconstruction11index_boundEv(void) { abort(); }
// orvane_core::reconstruction::EditedReconstruction::point_count() const
void _ZNK11orvane_core14reconstruction20EditedReconstruction11point_countEv(void) { abort(); }
// orvane_core::reconstruction::EditedReconstruction::base_content_hash() const
void _ZNK11orvane_core14reconstruction20EditedReconstruction17base_content_hashEv(void) { abort(); }
// orvane_core::reconstruction::EditedReconstruction::infinity_point_count() const
void _ZNK11orvane_core14reconstruction20EditedReconstruction20infinity_point_countEv(void) { abort(); }
// orvane_core::reconstruction::EditedReconstruction::point(unsigned int) const
void _ZNK11orvane_core14reconstruction20EditedReconstruction5pointEj(void) { abort(); }
// orvane_core::reconstruction::PointMap::inverse(unsigned int) const
void _ZNK11orvane_core14reconstruction8PointMap7inverseEj(void) { abort(); }
// orvane_core::reconstruction::ZuvoImage::camera_center() const
void _ZNK11orvane_core14reconstruction9ZuvoImage13camera_centerEv(void) { abort(); }
// orvane_core::bench::Observation::site() const
void _ZNK11orvane_core5bench11Observation4siteEv(void) { abort(); }
// orvane_core::bench::EditableTrack::delete_image(unsigned int) const
void _ZNK11orvane_core5bench13EditableTrack12delete_imageEj(void) { abort(); }
// orvane_core::bench::TrackMeasurement::keypoint_only() const
void _ZNK11orvane_core5bench16TrackMeasurement13keypoint_onlyEv(void) { abort(); }
// orvane_core::camera::intrinsics::CameraIntrinsics::project_homogeneous(orvane_core_base::geometry::RigidTransform const&, std::array<double, 3ul> const&, double) const
void _ZNK11orvane_core6camera10intrinsics16CameraIntrinsics19project_homogeneousERKN16orvane_core_base8geometry14RigidTransformERKSt5arrayIdLm3EEd(void) { abort(); }
// orvane_core::camera::oriented_patch::OrientedPatch::keypoint_plane_offset(orvane_core::camera::intrinsics::CameraIntrinsics const&, orvane_core_base::geometry::RigidTransform const&, std::array<double, 2ul> const&) const
void _ZNK11orvane_core6camera14oriented_patch13OrientedPatch21keypoint_plane_offsetERKNS0_10intrinsics16CameraIntrinsicsERKN16orvane_core_base8geometry14RigidTransformERKSt5arrayIdLm2EE(void) { abort(); }
// orvane_core::camera::oriented_patch::OrientedPatch::normal() const
void _ZNK11orvane_core6camera14oriented_patch13OrientedPatch6normalEv(void) { abort(); }
// vyo_explorer::document::VersionSerial::text[abi:cxx11]() const
void _ZNK12vyo_explorer8document13VersionSerial4textB5cxx11Ev(void) { abort(); }
// vyo_explorer::document::History::all_serials() const
void _ZNK12vyo_explorer8document7History11all_serialsEv(void) { abort(); }
// vyo_explorer::document::History::current_version() const
void _ZNK12vyo_explorer8document7History15current_versionEv(void) { abort(); }
// vyo_explorer::document::History::follow(vyo_explorer::document::VersionSerial, vyo_explorer::document::VersionSerial, unsigned int) const
void _ZNK12vyo_explorer8document7History6followENS0_13VersionSerialES2_j(void) { abort(); }
// vyo_explorer::document::History::current() const
void _ZNK12vyo_explorer8document7History7currentEv(void) { abort(); }
// vyo_explorer::document::History::step_to(vyo_explorer::document::VersionSerial) const
void _ZNK12vyo_explorer8document7History7step_toENS0_13VersionSerialE(void) { abort(); }
// vyo_explorer::document::History::ancestry(vyo_explorer::document::VersionSerial) const
void _ZNK12vyo_explorer8document7History8ancestryENS0_13VersionSerialE(void) { abort(); }
// vyo_explorer::document::History::index_of(vyo_explorer::document::VersionSerial) const
void _ZNK12vyo_explorer8document7History8index_ofENS0_13VersionSerialE(void) { abort(); }
// orvane_zuvo_format::LineageMap::forward(unsigned int) const
void _ZNK18orvane_zuvo_format10LineageMap7forwardEj(void) { abort(); }
