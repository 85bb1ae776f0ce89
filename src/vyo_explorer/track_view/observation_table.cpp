/*
 * Draws the table of a track's observations: a strip of headings, a strip of threshold boxes and
 * the scrolled rows under them. On each frame show_table gathers what is known of every
 * observation, sort_key turns that into an optional key, row_order turns the keys into a row
 * order, and draw_row paints the rows in it. The sort, the thresholds and the sideways scroll live
 * in TrackBody and last between frames. The track itself is const here: what the user asks of it
 * goes out through the response.
 */
#include "vyo_explorer/track_view/observation_table.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "vyo_explorer/widgets/widgets.hpp"
#include "vyo_explorer/state/app_state.hpp"
#include "vyo_explorer/track_view/body.hpp"
#include "vyo_explorer/track_view/readings.hpp"
#include "vyo_explorer/track_view/tile.hpp"

namespace vyo_explorer::track_view::body {

namespace cb = orvane_core::bench;

namespace observation_table_texts {
constexpr std::string_view kImgTip =
    "The image's index in the reconstruction.";
constexpr std::string_view kCropTip =
    "The photograph itself around the patch's outline as it lands there, the outline Image Detail draws, in a square with the outline in the middle. It shows how the lens and the view bend the patch, which the square patch beside it hides.\n\nHover a crop to see it in three times its width of the photograph, with a dot where the observation sits, a ring where the track's point projects, the patch's two axes in the photograph's pixels, and the pixel the observation sits at with its feature index.";
// The Crop and Patch headings have no sort column, so heading_hover returns their texts as they
// stand, without a closing sentence about ordering.
constexpr std::string_view kPatchTip =
    "The patch as this photograph sees it, warped square: at the track stage the patch re-rendered from this photograph where the observation sits, at the cluster stage the grid the refinement samples there. It is the picture the ZNCC and self-similarity numbers are read from.\n\nHover a patch to see it in three times its width of the photograph, with a dot where the observation sits and a ring where the track's point projects.";
constexpr std::string_view kKeepTip =
    "Whether the track keeps the observation. A kept observation is one the evaluation and a fit read the track by, and one a commit writes.\n\nThe thresholds set the switch of every unpinned row each time the track is evaluated and when a threshold box is let go. Click a switch to set it by hand, which pins it. The pin beside the switch is solid on a pinned verdict, which the thresholds leave alone, and a faint outline on one they set. Click the pin to unpin a verdict and let the thresholds decide again, or to pin one as it stands. The pin in this heading unpins every pinned verdict of the track at once, and when none is pinned it pins every verdict as it stands.\n\nThe cell is green when the bars propose keeping the observation and red when they propose turning it out, as they would were its verdict unpinned, so a switch that is on in a red cell is a hand ruling against the bars. Hover a switch for the reason.";
// Takes the place of kKeepTip when the track is not editable. Both headings stand at the same x
// and sort by the same column.
constexpr std::string_view kVerdictTip =
    "What the thresholds say about the observation: in where it clears every bar and holds its image, out where it does not, and - where nothing has measured it yet. It is the verdict the bench's own evaluation would give the row once the point is on the bench and the row unpinned.\n\nEvery observation of a committed point is in its track, and nothing here changes that: the threshold boxes recolour this column and the readings. Tick Edit to work on the track. Hover a cell for the reason.\n\nAn out row that fails bars says how many in brackets, out (2); one that fails none lost its image to another sighting. Click the heading to order the rows by how many bars they fail.";
constexpr std::string_view kZnccTip =
    "Zero-mean normalized cross-correlation, in percent: how closely this photograph's view of the patch matches, once differences in brightness and contrast are removed. 100% is an exact match and 0% is no relation.\n\nwhole is over the whole patch. mid is over its middle only, the centred square half the patch's width, read from the same samples. A high whole with a low mid means the match comes from the patch's surroundings rather than from the pixel's own neighbourhood.\n\nThe grid beside them is the same samples read over each ninth of the patch, laid out as the tile is, with every pixel weighted equally: green at 100, yellow at 75, red at 50 and below, grey where the patch is flat. Hover it for the numbers.\n\nAt the cluster stage the match is against the reference's template. At the track stage it is against the consensus of the other observations, with this one left out.";
constexpr std::string_view kSelfSimilarityTip =
    "The ZNCC self-similarity radius: how far, in patch-grid pixels, this observation's own tile can slide over itself and still match itself as well as a true match between two photographs would: the semi-major axis of the ellipse fitted to the shifts where its ZNCC against itself, interpolated between whole-pixel shifts, stays at or above that level. Under 1 means a match locks onto this position within a pixel, as on a corner or a busy texture. 3+ means it still matched itself 3 pixels away and may slide further, as along a straight edge or over a flat patch.\n\nwhole is the whole tile, mid its middle alone, the centred square half its width. The grid beside them is each ninth of the tile alone, laid out as the tile is: green under 1, yellow from 1 to 2, orange from 2 to 3, red at 3 or more. A line in a box is the direction that ninth can slide in, along its ellipse's major axis, where the ellipse is long and thin. Hover the grid for the numbers, and the cell for the ellipses.\n\nThe box under this heading is the bar that judges the whole tile's radius.";
constexpr std::string_view kProjectionTip =
    "The reprojection error, in pixels over the same residual in degrees.\n\nThe pixels are how far the observation sits from where the track's point projects into this image. Before the track is triangulated it is measured to where its patch's centre projects, which is the same place once it is.\n\nThe degrees are the angle between the observation's ray and the direction from its camera to the point. They are comparable across lenses and depths, where a pixel is not.\n\nLarge errors on every row beside small seed shifts say the point is off, not the sightings. Track stage only.\n\nThe box under this heading is the bar that judges the px.";
// The fallback before triangulation described here is the one sort_key follows, so the order
// agrees with this text. Change the two together.
constexpr std::string_view kShiftTip =
    "How far the correlation peak sits from where the observation sits, in patch-grid pixels, the unit of the self-similarity radius: the observation's own evidence of where it belongs.\n\nAt the track stage the evaluation looks for the peak within the shift bar of the sighting, against the consensus of the others, and moves nothing. A shift inside the self-similarity radius is within what the patch cannot tell apart; one beyond it says the other photographs want the sighting moved. A fit moves it, up to the bar.\n\nAt the cluster stage it is how far the refinement moved the member off its seed.\n\nThe box under this heading is the shift bar, which judges it.";
// Has to agree with zoom_text, which prints the least zoom before the most, and with zoom_mean,
// which supplies the geometric mean the rows are ordered by.
constexpr std::string_view kZoomTip =
    "How much the patch magnifies the photograph at its centre: patch-grid px per pixel of the photograph, read from the Jacobian of the warp from the patch to the photograph. The grid is the reconstruction's own patch resolution, the one its patch bitmaps are stored at (24 px a side unless the file says otherwise), and the unit of the shift and the self-similarity radius; it is not the resolution the tile here is drawn at. Over 1× the patch samples the photograph more finely than its pixels, and under 1× more coarsely. It is geometry alone, read from the patch, the camera, the image's pose and where the observation sits, so it does not wait for the photograph, and a tile whose middle is off the photograph still has one.\n\nThe warp can stretch one direction more than another, so the cell gives the least zoom over the most, 0.71/1.3×, and gives both even where the two agree, 0.51/0.51×. Each carries two significant digits.\n\nA - is a row at the cluster stage, whose tile is not drawn through a warp; a track with no patch yet; an observation with nothing saying where it sits; a patch whose centre is behind the camera or outside the camera model's domain; or a patch seen edge on.\n\nOrdering by this column orders by the geometric mean of the two.";
constexpr std::string_view kStatusTip =
    "What the last evaluation or fit said about the row. At the cluster stage, the refinement's verdict on the member. At the track stage, localized, a walk the fit refused, or why the row could not be read.";
constexpr std::string_view kFromTip =
    "Where the observation came from: the point the track was read from, a detected feature, a descriptor search, a sweep, a pixel placed by hand, or another point.";
constexpr std::string_view kNameTip =
    "The image's file name.";
constexpr std::string_view kZnccWholeBox =
    "The lowest whole-patch ZNCC a sighting may have. A row whose whole ZNCC is under it is painted out.";
constexpr std::string_view kZnccMidBox =
    "The lowest middle ZNCC a sighting may have, read over the centred square half the patch's width. A row whose middle ZNCC is under it is painted out. 0 turns the bar off.";
// The 3 named here is also the largest value the box accepts in threshold_boxes, so the two have
// to move together.
constexpr std::string_view kSelfSimilarityBox =
    "The largest ZNCC self-similarity radius a sighting's own tile may have, in patch-grid px: how far the tile can slide over itself and still match. A row whose whole tile reads further than this is painted out, since a match cannot pin its position, as along a straight edge or over a flat patch. At 3, the largest radius read, it turns nothing out.";
constexpr std::string_view kShiftBox =
    "The largest shift a sighting may have, in patch-grid px: how far the correlation peak may sit from where the sighting is. The evaluation looks for each peak within this distance, a row whose peak is further is painted out, and a fit moves no sighting further than this.";
constexpr std::string_view kProjectionBox =
    "The largest reprojection error a sighting may have, in the photograph's pixels: how far it may sit from where the track's point projects. A row further than this is painted out. The bar judges the point as much as the sighting: when every row fails it, the point is off rather than the sightings. Track stage only, and 0 turns it off.";
}  // namespace observation_table_texts

namespace {

namespace texts = observation_table_texts;

// Evaluating counts as well as Current, so rows ordered by a reading keep their keys while an
// evaluation runs. Under any other status the reading columns give no key.
bool readings_shown(const EvaluationStatus& status) {
  return std::holds_alternative<evaluation::Current>(status) || std::holds_alternative<evaluation::Evaluating>(status);
}

// The IEEE-754 total order as a signed integer order.
std::int64_t total_order_bits(double v) {
  const auto i = std::bit_cast<std::int64_t>(v);
  // Flips all bits but the sign of a negative number, so that a larger magnitude sorts lower. The
  // shift makes a mask of 63 ones for a negative and 0 for the rest: -0.0 becomes -1 and +0.0
  // stays 0, so -0.0 comes just before +0.0. NaNs get a place too, which keeps the order strict
  // for the sort.
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// Turns away a missing value and a NaN. An infinity still makes a key and sorts to its end of the
// column.
std::optional<SortKey> finite_key(const std::optional<double>& v) {
  if (!v || std::isnan(*v)) return std::nullopt;
  return SortKey::number(*v);
}

}  // namespace

std::string_view sort_word(SortColumn column) {
  // Indexed by the enum's value, so the words must stand in the order of SortColumn. They also end
  // up in the names recorded for the headings, such as "Sort by ZNCC".
  static constexpr std::array<std::string_view, kSortColumns> words = {
      "image", "missed thresholds", "ZNCC", "self-similarity", "projection error", "shift", "zoom", "status", "name"};
  return words[static_cast<std::size_t>(column)];
}

// True for the columns where a larger number is worse, so that the first click puts the worst rows
// on top. ZNCC is worse when it is low, and its increasing order already does that.
bool first_click_descending(SortColumn column) {
  switch (column) {
    case SortColumn::MissedThresholds:
    case SortColumn::SelfSimilarity:
    case SortColumn::ProjectionError:
    case SortColumn::Shift:
      return true;
    default:
      return false;
  }
}

bool key_less(const SortKey& a, const SortKey& b) {
  // Keys of different kinds are ordered by their place in the variant, which keeps the comparison
  // defined for a mix. After this line both keys are known to hold the same alternative.
  if (a.value.index() != b.value.index()) return a.value.index() < b.value.index();
  if (const auto* x = std::get_if<std::pair<double, double>>(&a.value)) {
    const auto& y = std::get<std::pair<double, double>>(b.value);
    const auto xa = total_order_bits(x->first), ya = total_order_bits(y.first);
    // Compares bits rather than doubles, so equal means identical, and the second number decides
    // only when the first numbers tie.
    if (xa != ya) return xa < ya;
    return total_order_bits(x->second) < total_order_bits(y.second);
  }
  // Bytewise: char_traits<char> compares as unsigned bytes, a shorter prefix first.
  return std::get<std::string>(a.value) < std::get<std::string>(b.value);
}

// Returns a permutation: entry k is the index of the observation to show as row k. For keys {2,
// none, 5} it gives 0, 2, 1 in increasing order and 2, 0, 1 in decreasing order, with the row that
// has no key last both times.
std::vector<std::size_t> row_order(std::span<const std::optional<SortKey>> keys, std::span<const std::uint32_t> images,
                                   bool descending) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ka = keys[a];
    const auto& kb = keys[b];
    // Settled before the direction is looked at, which is what keeps rows without a key at the
    // bottom when the order is reversed.
    if (ka.has_value() != kb.has_value()) return ka.has_value();
    if (ka && kb) {
      if (key_less(*ka, *kb)) return !descending;
      if (key_less(*kb, *ka)) return descending;
    }
    // Ties, and pairs of rows without keys, go by image and then by index, increasing in both
    // directions. An index past the end of images counts as image 0.
    const std::uint32_t ia = a < images.size() ? images[a] : 0, ib = b < images.size() ? images[b] : 0;
    if (ia != ib) return ia < ib;
    return a < b;
  });
  return order;
}

// The two stretch factors of a 2×2 matrix, the larger first. The sum of squares plus or minus
// twice the absolute determinant is the square of their sum or difference, which gives p and q.
// For {2, 0, 0, 0.5}, f is 4.25 and d is 2, so p is 2.5, q is 1.5 and the result is (2, 0.5).
std::pair<double, double> singular_values(const std::array<double, 4>& j) {
  const double f = j[0] * j[0] + j[1] * j[1] + j[2] * j[2] + j[3] * j[3];
  const double d = 2.0 * std::fabs(j[0] * j[3] - j[1] * j[2]);
  // f - d cannot be negative in exact arithmetic, but rounding can take it just under zero when
  // the two factors are equal, and the square root would then be NaN.
  const double p = std::sqrt(std::max(f + d, 0.0)), q = std::sqrt(std::max(f - d, 0.0));
  return {(p + q) / 2.0, (p - q) / 2.0};
}

std::optional<double> zoom_mean(const std::optional<std::array<double, 4>>& jacobian) {
  if (!jacobian) return std::nullopt;
  const auto [s1, s2] = singular_values(*jacobian);
  // isnormal turns away zero, subnormal, infinite and NaN factors before the division. The ratio
  // test drops a patch seen so nearly edge on that one factor is a billionth of the other or less.
  if (!std::isnormal(s1) || !std::isnormal(s2) || !(s2 > s1 * 1e-9)) return std::nullopt;
  return std::sqrt(1.0 / (s2 * s1));
}

std::string zoom_text(const std::optional<std::array<double, 4>>& jacobian) {
  if (!jacobian) return "-";
  const auto [s1, s2] = singular_values(*jacobian);
  // A NaN fails these tests as well, since a comparison with NaN is false, so it ends as a dash.
  if (!std::isfinite(s1) || !(s1 > 0.0) || !(s2 > s1 * 1e-9)) return "-";
  // The larger factor gives the smaller zoom, so 1/s1 comes first: factors of 2 and 0.5 stand for
  // zooms of 0.5 and 2.
  return significant(1.0 / s1) + "/" + significant(1.0 / s2) + "\u00d7";
}

// The key of one row for one column, or nothing when the row has no value there, which sends it to
// the bottom. in.observation must be set, while status and judgement may be null.
std::optional<SortKey> sort_key(SortColumn column, const KeyInputs& in) {
  const cb::Observation& o = *in.observation;
  const bool readable = in.status != nullptr && readings_shown(*in.status);
  // At most one of t and c is set, and it matches the stage being shown. A measurement left from
  // the other stage is ignored, so the two kinds are not mixed in one order.
  const cb::TrackMeasurement* t = in.track_stage && o.track ? &*o.track : nullptr;
  const cb::ClusterMeasurement* c = !in.track_stage && o.cluster ? &*o.cluster : nullptr;
  const cb::SelfSimilarityReading* ss = t ? &t->self_similarity : c ? &c->self_similarity : nullptr;
  switch (column) {
    case SortColumn::Image:
      return SortKey::number(o.image);
    case SortColumn::MissedThresholds: {
      // An editable track keeps this order even when its readings are not shown. Otherwise it
      // needs readable readings, like the measured columns.
      if (in.judgement == nullptr || !*in.judgement || !(in.editable || readable)) return std::nullopt;
      const table::Judgement& j = **in.judgement;
      // The second number separates rows that fail equally many bars. In decreasing order a row
      // proposed Out with 0 failures comes before the other rows with 0, and after those with 1 or
      // more.
      return SortKey::number(static_cast<double>(j.checks.failed()), j.proposal == cb::Verdict::Out ? 1.0 : 0.0);
    }
    case SortColumn::Zncc:
      if (!readable) return std::nullopt;
      return finite_key(t ? t->zncc : c ? c->zncc : std::nullopt);
    case SortColumn::SelfSimilarity:
      if (!readable || ss == nullptr) return std::nullopt;
      return finite_key(ss->radius);
    case SortColumn::ProjectionError:
      if (!readable || t == nullptr) return std::nullopt;
      // The offset stands in for the error where none has been measured, so a track that has no
      // triangulated point yet can still be ordered.
      return finite_key(t->reprojection_error ? t->reprojection_error : t->projection_offset_px);
    case SortColumn::Shift:
      if (!readable) return std::nullopt;
      return finite_key(t ? t->seed_shift_px : c ? c->shift_px : std::nullopt);
    case SortColumn::Zoom:
      // Does not look at the evaluation status, because the zoom comes from the Jacobian alone.
      if (const auto z = zoom_mean(in.jacobian)) return SortKey::number(*z);
      return std::nullopt;
    case SortColumn::Status:
      // Sorted as text, byte by byte, so equal statuses group together and their order is not one
      // of severity. An empty text is still a key and comes first in increasing order.
      return SortKey::text(std::string(in.status_text));
    case SortColumn::Name:
      return SortKey::text(std::string(in.name));
  }
  return std::nullopt;
}

Columns columns(bool editable) {
  Columns c;
  c.editable = editable;
  // The From column takes the 110 px between 1014 and 1124 when the track is editable. headings()
  // repeats the same two numbers, and the cells would part from their headings if one changed
  // alone.
  c.name = editable ? 1124.0f : 1014.0f;
  return c;
}

// Listed from left to right, since show_table ends each heading's rectangle where the next one
// begins.
std::vector<Heading> headings(bool editable) {
  using S = SortColumn;
  std::vector<Heading> h = {
      {"Img", 0, S::Image, texts::kImgTip},
      {"Crop", 44, std::nullopt, texts::kCropTip},
      {"Patch", 96, std::nullopt, texts::kPatchTip},
      editable ? Heading{"Keep", 152, S::MissedThresholds, texts::kKeepTip}
               : Heading{"Verdict", 152, S::MissedThresholds, texts::kVerdictTip},
      {"ZNCC", 222, S::Zncc, texts::kZnccTip},
      {"Self-similarity", 346, S::SelfSimilarity, texts::kSelfSimilarityTip},
      {"Proj. err", 530, S::ProjectionError, texts::kProjectionTip},
      {"Shift", 606, S::Shift, texts::kShiftTip},
      {"Zoom", 668, S::Zoom, texts::kZoomTip},
      {"Status", 744, S::Status, texts::kStatusTip},
  };
  if (editable) h.push_back({"From", 1014, std::nullopt, texts::kFromTip});
  h.push_back({"Name", editable ? 1124.0f : 1014.0f, S::Name, texts::kNameTip});
  return h;
}

std::string heading_hover(const Heading& heading, SortColumn current, bool descending) {
  std::string text(heading.tooltip);
  // A heading that cannot be clicked gets no sentence about clicking.
  if (!heading.sort) return text;
  text += "\n\n";
  // The current column comes first because a click there reverses the order, whatever direction a
  // first click would have given.
  if (*heading.sort == current) {
    text += descending ? "The rows are in decreasing order by this column. Click to reverse it."
                       : "The rows are in increasing order by this column. Click to reverse it.";
  } else if (*heading.sort == SortColumn::Zncc) {
    text += "Click to put the rows in increasing order by this column, worst first.";
  } else if (first_click_descending(*heading.sort)) {
    text += "Click to put the rows in decreasing order by this column, worst first.";
  } else {
    text += "Click to put the rows in increasing order by this column.";
  }
  return text;
}

// The order of the tests matters: an empty track is explained before a refusal, and a refusal
// before the action. With 3 observations it offers to pin all 3 while none is pinned, and with 2
// pinned it offers to unpin those 2.
std::string heading_pin_hover(std::size_t observations, std::size_t pinned, const std::optional<std::string>& refusal) {
  if (observations == 0) return "The track has no observations to pin.";
  if (refusal) return *refusal;
  if (pinned == 0) {
    return observations == 1 ? std::string("Pin the 1 verdict as it stands")
                             : fmt::format("Pin all {} verdicts as they stand", observations);
  }
  return pinned == 1 ? std::string("Unpin the 1 pinned verdict and let the bars decide")
                     : fmt::format("Unpin all {} pinned verdicts and let the bars decide", pinned);
}

const std::array<ThresholdBox, 5>& threshold_boxes() {
  static const std::array<ThresholdBox, 5> boxes = {{
      {"% whole", 0, 222, 0, 1.0, 0.005, true, texts::kZnccWholeBox},
      {"% mid", 1, 222, 1, 1.0, 0.005, true, texts::kZnccMidBox},
      {"px whole", 3, 398, 0, 3.0, 0.02, false, texts::kSelfSimilarityBox},
      {"px", 2, 606, 0, 24.0, 0.05, false, texts::kShiftBox},
      {"px", 4, 530, 0, 100.0, 0.05, false, texts::kProjectionBox},
  }};
  return boxes;
}

// Returns a reference into t, so an edit through it changes the threshold itself and the reference
// lives as long as t. An index above 4 falls through to the geometry search's limit, which has no
// box in this table.
double& bar_of(cb::Thresholds& t, std::size_t bar) {
  switch (bar) {
    case 0: return t.min_zncc;
    case 1: return t.min_zncc_middle;
    case 2: return t.max_shift_px;
    case 3: return t.max_zncc_self_similarity_radius;
    case 4: return t.max_projection_error_px;
    default: return t.geometry_search_min_relative_zncc;
  }
}

// Makes a hand-painted area known to the widget registry, as the headings and their pin do not go
// through a widget that would record them. It draws nothing and takes no input.
void record_area(ImGuiID id, std::string_view name, vyo_explorer::widgets::Role role, ImVec2 min, ImVec2 max,
                 std::optional<bool> ticked, bool enabled, std::string_view hover, bool hovered) {
  namespace w = vyo_explorer::widgets;
  w::Registry* registry = w::current_registry();
  // With no registry in place there is nobody to record for, and the strings below are not built.
  if (registry == nullptr) return;
  w::Record rec;
  rec.id = id;
  rec.window = ImGui::GetCurrentWindow()->Name;
  rec.name = std::string(name);
  rec.label = std::string(w::visible_label(name));
  rec.role = role;
  rec.rect = w::Rect{min.x, min.y, max.x - min.x, max.y - min.y};
  // A tick state wins over the role. A row without one carries its label as its value, and other
  // roles leave the value as it was.
  if (ticked) {
    rec.value = *ticked;
  } else if (role == w::Role::Row) {
    rec.value = rec.label;
  }
  rec.enabled = enabled;
  rec.hover = std::string(hover);
  rec.hovered = hovered;
  registry->add(std::move(rec));
}

void hover_text(std::string_view text) {
  if (text.empty()) return;
  ImGui::BeginTooltip();
  // Wraps at 30 font sizes, which lets the long explanations grow with the font instead of running
  // off the screen.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
  // Unformatted, because the texts contain percent signs that a formatting call would try to read.
  // The end pointer is needed as a string_view need not end in a null.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// The height at which the rows need no vertical scrolling. The heading and box heights are worked
// out again in show_table with the same formulas, and the two must stay equal or the last row is
// cut off or a gap appears.
float table_height(std::size_t rows) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float heading_height = ImGui::GetTextLineHeight() + 8.0f;
  const float boxes_height = 2.0f * ImGui::GetFrameHeight() + style.ItemSpacing.y + 4.0f;
  // The rows scroll sideways: their bar lies under them.
  return heading_height + boxes_height + static_cast<float>(rows) * kRowHeight + style.ScrollbarSize;
}

// Draws the whole table and returns how the threshold boxes are being used. Requests to pin, unpin
// or highlight are written to r for the caller to act on, while the sort, thresholds and scroll
// are changed in place.
TableBoxes TrackBody::show_table(const state::AppState& app, const scene::SceneNode& node, const cb::EditableTrack& track,
                                 const TableHint& hint, TrackBodyResponse& r, TextureStore& textures) {
  namespace w = vyo_explorer::widgets;
  // 1. Context.
  const bool editable = entered && entered->editable;
  // The test of editable also guards entered, which is dereferenced for its label. A track that is
  // not being edited has no selected rows.
  const std::vector<std::size_t> selected =
      editable ? app.bench_selection_of(node.id, entered->label) : std::vector<std::size_t>{};
  std::optional<std::uint32_t> highlighted;
  // Image indices mean something within one reconstruction only, so a hovered image of another
  // node highlights nothing here.
  if (app.hovered_image && app.hovered_image->recon == node.id) highlighted = app.hovered_image->index;
  row_summaries.clear();
  const Columns cols = columns(editable);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 weak_colour = ImGui::GetColorU32(ImGuiCol_TextDisabled);

  // 2. Strips: the headings and boxes follow the rows' horizontal scroll.
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const float heading_height = ImGui::GetTextLineHeight() + 8.0f;
  const float boxes_height = 2.0f * ImGui::GetFrameHeight() + style.ItemSpacing.y + 4.0f;
  // The scroll is the one stored when the rows were last drawn, further down, so the strips trail
  // a sideways scroll by a frame.
  const float left = top.x - rows_scroll_x;
  const float right = std::max(top.x + avail, left + cols.min_width());
  // Scrolled headings and boxes start left of the table, and the clip keeps their paint inside it.
  painter->PushClipRect(top, ImVec2(top.x + avail, top.y + heading_height + boxes_height), true);

  // 4. The heading pin, first: it lies over the Keep heading and takes the pointer from it.
  if (editable) {
    std::vector<std::size_t> pinned;
    for (std::size_t i = 0; i < track.observations.size(); ++i) {
      if (track.observations[i].pinned) pinned.push_back(i);
    }
    // Also means that a press always has at least one observation to work on, so neither list
    // below is sent empty.
    const bool enabled = !track.observations.empty() && !hint.refusal;
    const ImVec2 min(left + cols.keep + 40.0f, top.y), max(left + cols.keep + 64.0f, top.y + heading_height);
    const ImGuiID id = ImGui::GetID("track_view_heading_pin");
    const ImRect bb(min, max);
    // Registers the area without moving the cursor, so the heading strip can be laid out at
    // positions of its own.
    ImGui::ItemAdd(bb, id);
    bool hovered = false, held = false, pressed = false;
    if (enabled) {
      pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    } else {
      // A disabled pin still answers to the pointer, so that its hover text can give the refusal.
      hovered = ImGui::ItemHoverable(bb, id);
    }
    const ImU32 colour = !enabled ? multiplied(weak_colour, 0.6f)
                                  : hovered ? ImGui::GetColorU32(ImGuiCol_ButtonHovered) : text_colour;
    table::paint_pushpin(painter, colour, !pinned.empty(), ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2));
    const std::string hover = heading_pin_hover(track.observations.size(), pinned.size(), hint.refusal);
    if (hovered) hover_text(hover);
    record_area(id, pinned.empty() ? "Pin all" : "Unpin all", w::Role::Button, min, max, std::nullopt, enabled, hover,
                hovered);
    if (pressed) {
      // One pinned verdict is enough to make the click an unpin, and it names just the pinned
      // rows. With none pinned every index is listed.
      if (!pinned.empty()) {
        r.unpin = pinned;
      } else {
        std::vector<std::size_t> all(track.observations.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        r.pin = std::move(all);
      }
    }
  }

  // 3. Headings.
  const std::vector<Heading> heads = headings(editable);
  // Kept aside until all headings are drawn, so that they show the same sort within the frame.
  std::optional<SortColumn> clicked;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const Heading& h = heads[i];
    const ImVec2 min(left + h.x, top.y);
    // The last heading has no neighbour and runs to the right edge, which is at least the visible
    // width of the table.
    const ImVec2 max(i + 1 < heads.size() ? left + heads[i + 1].x : right, top.y + heading_height);
    ImGui::PushID("track_view_heading");
    // The index keeps the ids apart. Without it all headings would hash the same word and share
    // one state.
    ImGui::PushID(static_cast<int>(i));
    const ImGuiID id = ImGui::GetID("heading");
    const ImRect bb(min, max);
    ImGui::ItemAdd(bb, id);
    bool hovered = false, held = false;
    bool pressed = false;
    if (h.sort) {
      pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    } else {
      // Refers to the item added just above, so it must stay ahead of anything else that adds one.
      hovered = ImGui::IsItemHovered();
    }
    const ImVec2 size = ImGui::CalcTextSize(h.text.data(), h.text.data() + h.text.size());
    const ImVec2 at(min.x, min.y + (heading_height - size.y) / 2);
    painter->AddText(at, h.sort && hovered ? text_colour : weak_colour, h.text.data(), h.text.data() + h.text.size());
    if (h.sort && *h.sort == sort_column) {
      // Six pixels past the text; the triangle points down for decreasing and up for increasing
      // order.
      const float cx = at.x + size.x + 6.0f, cy = min.y + heading_height / 2;
      if (sort_descending) {
        painter->AddTriangleFilled(ImVec2(cx - 4, cy - 3), ImVec2(cx + 4, cy - 3), ImVec2(cx, cy + 3), weak_colour);
      } else {
        painter->AddTriangleFilled(ImVec2(cx, cy - 3), ImVec2(cx + 4, cy + 3), ImVec2(cx - 4, cy + 3), weak_colour);
      }
    }
    const std::string hover = heading_hover(h, sort_column, sort_descending);
    if (hovered) hover_text(hover);
    const std::string name = h.sort ? fmt::format("Sort by {}", sort_word(*h.sort)) : std::string(h.text);
    record_area(id, name, h.sort ? w::Role::Button : w::Role::Label, min, max, std::nullopt, true, hover, hovered);
    if (pressed && h.sort) clicked = *h.sort;
    ImGui::PopID();
    ImGui::PopID();
  }

  // 5. The sort change.
  if (clicked) {
    // Runs before the rows are ordered, so they follow the click in this frame, while the triangle
    // painted above turns in the next one.
    if (*clicked == sort_column) {
      sort_descending = !sort_descending;
    } else {
      sort_column = *clicked;
      sort_descending = first_click_descending(*clicked);
    }
  }

  // 6. Thresholds.
  TableBoxes boxes;
  const float strip = top.y + heading_height;
  {
    const char* word = "Thresholds";
    const float y = strip + (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2;
    painter->AddText(ImVec2(left, y), weak_colour, word);
  }
  // Saved because each box moves the cursor to its own place. Its x is the table's left edge,
  // where the rows have to start again.
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  for (const ThresholdBox& box : threshold_boxes()) {
    ImGui::SetCursorScreenPos(
        ImVec2(left + box.x, strip + box.line * (ImGui::GetFrameHeight() + style.ItemSpacing.y)));
    NumberField field;
    // Built from the bar's index and not its place in the list, so a box keeps its identity if the
    // list is reordered.
    field.id = fmt::format("##track_view_bar_{}", box.bar);
    field.value = &bar_of(thresholds, box.bar);
    field.max = box.max;
    field.speed = box.speed;
    field.decimals = 1;
    if (box.percent) field = percent(std::move(field));
    ImGui::SetNextItemWidth(44.0f);
    const ImGuiID id = ImGui::GetID(field.id.c_str());
    const BarBoxResult result = bar_box(field, hint.refusal.has_value(), hint.text);
    // Gathered over all five boxes. The active id covers a box that is being typed in, where
    // nothing is dragged.
    boxes.in_use = boxes.in_use || result.dragging || ImGui::GetActiveID() == id;
    boxes.let_go = boxes.let_go || result.committed;
    ImGui::SameLine(0.0f, 4.0f);
    w::label(box.label, {}, {.hover = box.hover, .enabled = !hint.refusal});
  }
  painter->PopClipRect();
  ImGui::SetCursorScreenPos(ImVec2(cursor.x, strip + boxes_height));

  // 7. Rows.
  const ImGuiWindowFlags flags = ImGuiWindowFlags_HorizontalScrollbar;
  if (ImGui::BeginChild("track_view_rows", ImVec2(0, 0), false, flags)) {
    const bool track_stage = track.stage_kind() == cb::StageKind::Track;
    const std::size_t n = track.observations.size();
    // This order needs the Jacobian of every row, including those out of view. For the other
    // columns the loop below takes whatever is already in the map.
    if (sort_column == SortColumn::Zoom) {
      for (std::size_t i = 0; i < n; ++i) (void)ensure_jacobian(node, track, i);
    }
    std::vector<std::optional<SortKey>> keys(n);
    std::vector<std::uint32_t> images(n);
    const bool needs_status = sort_column == SortColumn::Status;
    for (std::size_t i = 0; i < n; ++i) {
      const cb::Observation& o = track.observations[i];
      images[i] = o.image;
      KeyInputs in;
      in.observation = &o;
      // Static because in holds a pointer to it. Rows beyond the end of judgements are treated as
      // not judged.
      static const std::optional<table::Judgement> none;
      in.judgement = i < judgements.size() ? &judgements[i] : &none;
      in.track_stage = track_stage;
      in.editable = editable;
      in.status = &evaluation;
      if (const auto it = jacobians.find(i); it != jacobians.end()) in.jacobian = it->second;
      std::string name, status;
      // The name and the status text are worked out for the column that sorts by them and stay
      // empty otherwise, which spares the work for each row on each frame. sort_key copies them,
      // so the keys outlive these locals.
      if (sort_column == SortColumn::Name) name = app.image_name(node.id, o.image);
      if (needs_status) status = measurements(o, track_stage, evaluation)[4];
      in.name = name;
      in.status_text = status;
      keys[i] = sort_key(sort_column, in);
    }
    const std::vector<std::size_t> order = row_order(keys, images, sort_descending);
    RowContext context;
    context.columns = cols;
    context.editable = editable;
    context.track_stage = track_stage;
    context.highlighted = highlighted;
    context.selected = selected;
    context.refusal = hint.refusal;
    const bool hovered_now = ImGui::IsWindowHovered();
    // Leaving the rows clears the highlight once; elsewhere other panels own it.
    if (hovered_now || rows_hovered) r.highlight = std::pair(std::optional<std::uint32_t>{}, false);
    rows_hovered = hovered_now;
    // Rows must follow each other at exactly kRowHeight, as table_height and rows_size count them,
    // so the vertical spacing is taken out while they are drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 0.0f));
    for (const std::size_t row : order) draw_row(app, node, track, row, context, r, textures);
    ImGui::PopStyleVar();
    // Read while the child window is current, as ImGui reports the scroll of the window being
    // filled.
    rows_scroll_x = ImGui::GetScrollX();
    const ImVec2 content = ImGui::GetWindowContentRegionMax();
    rows_size = {content.x, static_cast<float>(n) * kRowHeight};
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
  return boxes;
}

}  // namespace vyo_explorer::track_view::body
