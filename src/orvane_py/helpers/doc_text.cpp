/*
 * Builds the docstrings that the bindings register: pieces are joined, section prose is wrapped
 * again, and the result is stored so that a plain C pointer can be handed out. Key tables depend
 * on their leading spaces, because an indented line is copied as written while an unindented one
 * may be merged into a paragraph. The table builders therefore indent nested keys before the text
 * reaches the wrapping step.
 */
#include "orvane_py/helpers/doc_text.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace orvane_py::helpers {

namespace {

// A limit for line breaks, not for words: a longer word is kept whole on a line of its own.
constexpr std::size_t kWidth = 100;

bool opens_section(std::string_view line) {
  for (std::string_view header : {"Parameters:", "Returns:", "Conventions:", "Raises:"})
    if (line.starts_with(header)) return true;
  return false;
}

// Greedy wrap of one paragraph's words at kWidth columns. The phrase that opens a key table stays on one
// line, where the docstring test looks for it. Columns count characters, not UTF-8 bytes.
std::size_t display_width(std::string_view word) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
  // one column.
  std::size_t n = 0;
  for (const char c : word)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void wrap_into(std::string& out, std::string_view text) {
  constexpr std::string_view kPhrase = "dict with keys, in order";
  std::string paragraph(text);
  // The spaces inside the phrase become \x01 for the split below, which then sees one word of 24
  // columns. The swap is byte for byte, so no position shifts.
  for (std::size_t at = paragraph.find(kPhrase); at != std::string::npos; at = paragraph.find(kPhrase, at + 1))
    for (std::size_t j = at; j < at + kPhrase.size(); ++j)
      if (paragraph[j] == ' ') paragraph[j] = '\x01';
  // Marks where this paragraph begins, so that the final pass restores spaces only in the text
  // added here.
  const std::size_t first = out.size();
  std::size_t column = 0;
  std::size_t i = 0;
  while (i < paragraph.size()) {
    while (i < paragraph.size() && paragraph[i] == ' ') ++i;
    const std::size_t end = paragraph.find(' ', i);
    const std::string_view word = std::string_view(paragraph).substr(i, end == std::string::npos ? end : end - i);
    // Reached with an empty word only when trailing spaces have been skipped to the end.
    if (word.empty()) break;
    const std::size_t width = display_width(word);
    // The 1 is the joining space: at column 95 a word of width 4 ends exactly at 100 and stays,
    // while one of width 5 starts a new line.
    if (column > 0 && column + 1 + width > kWidth) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += width;
    i += word.size();
  }
  out += '\n';
  for (std::size_t j = first; j < out.size(); ++j)
    if (out[j] == '\x01') out[j] = ' ';
}

// Shared pieces joined into a sentence break lines anywhere; the prose of each section is wrapped again
// so that help() reads evenly. Everything else (the signature, the summary, other paragraphs, indented
// key lines) stays as written.
std::string reflow(const std::string& text) {
  const std::size_t body = text.find("\n--\n\n");
  // The marker is five characters long, so `start` falls just after the blank line that ends the
  // signature. Without a marker the whole text is treated as body.
  const std::size_t start = body == std::string::npos ? 0 : body + 5;
  // These views point into `text`, which must stay unchanged until the loop over them is done.
  std::vector<std::string_view> lines;
  const std::string_view rest(text.data() + start, text.size() - start);
  // The `<=` keeps the empty piece after a final newline: "a\n" splits into "a" and "".
  for (std::size_t i = 0; i <= rest.size();) {
    const std::size_t end = std::min(rest.find('\n', i), rest.size());
    lines.push_back(rest.substr(i, end - i));
    i = end + 1;
  }
  std::string out = text.substr(0, start);
  std::string paragraph;  // the section being gathered, empty outside sections
  const auto flush = [&] {
    if (!paragraph.empty()) wrap_into(out, paragraph);
    paragraph.clear();
  };
  for (std::string_view line : lines) {
    const bool prose = !line.empty() && line.front() != ' ';
    // A header always starts a paragraph of its own, even directly below another section's prose.
    // Later unindented lines join it until a blank or indented line ends the gathering, so
    // "Returns: x", "y" and "  k" become "Returns: x y" followed by the untouched "  k".
    if (prose && opens_section(line)) {
      flush();
      paragraph = line;
    } else if (prose && !paragraph.empty()) {
      paragraph += ' ';
      paragraph += line;
    } else {
      // The gathered prose has to be written out before this line, or the two would swap places.
      flush();
      out += line;
      out += '\n';
    }
  }
  flush();
  while (out.ends_with("\n\n")) out.pop_back();
  // Each line was given a newline above, even a last one that had none; this takes that one back,
  // so "a" stays "a" and "a\n" keeps its newline.
  if (out.ends_with('\n') && !text.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace

// Each call stores another text, even when an equal one exists. The pointer has to outlast the
// call, since `def_classmethod`, for one, puts its doc pointer into a method definition without
// copying the characters.
const char* doc(std::initializer_list<std::string_view> pieces) {
  static std::mutex mutex;
  static std::deque<std::string> texts;  // a deque never moves what it already holds
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  text = reflow(text);
  // Joining and wrapping use only local data, so the lock covers just the shared deque.
  const std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

std::string focal_vote_keys() {
  using namespace docs;
  // The table for one entry of "columns", built first because it is nested whole at the end of the
  // text below. The scan vote keys are indented by 2 here and by 2 again there, which puts them 4
  // deeper than in their own table.
  std::string column = std::string(R"doc(  "camera_model": str — "Pinhole" or "EquidistantFisheye", the column
)doc") + std::string(kVoteConsensusKeys) + "\n" + std::string(kVoteSpreadKeys) +
                       R"doc(
  "parallax_poverty": float — median rotation ratio of the epipolar scan votes that have one; 0 without
  "n_rotation_dominated": int — epipolar scan votes flagged rotation_dominated
  "n_scanned_epipolar": int — scan votes of the epipolar cell
  "n_scanned_rotation": int — scan votes of the rotation cell
  "n_certified_epipolar": int — certified epipolar scan votes
  "n_certified_rotation": int — certified rotation scan votes
  "n_informative_epipolar": int — model-informative epipolar scan votes
  "n_informative_rotation": int — model-informative rotation scan votes
  "n_certified": int — certified scan votes of both cells
  "n_informative": int — model-informative scan votes of both cells
  "scan_votes": list of dict — the epipolar cell's scan votes, then the rotation cell's, each a dict with
      keys, in order:
)doc" + indented(kScanVoteKeys, 2);
  return std::string(kVoteConsensusKeys) + R"doc(
  "parallax_poverty": float — median homography-to-fundamental inlier ratio of the epipolar pairs; 0
      without
)doc" + std::string(kVoteSpreadKeys) + R"doc(
  "epipolar_votes": list of dict — every in-band epipolar reading, each a dict with keys, in order:
    "image_a": int — the pair's first image id
    "image_b": int — its second image id
    "shared_clusters": float — clusters the pair shares
    "mean_disp_px": float — mean feature displacement in pixels
    "n_f_inliers": int — inliers of the fundamental matrix
    "n_h_inliers": int — inliers of the homography
    "transposed": bool — the reading came from the transposed pair
    "focal_px": float — the pair's vote
  "rotation_votes": list of dict — every counted rotation vote, each a dict with keys, in order:
    "image": int — the anchor image id
    "partner": int — its partner image id
    "mean_disp_px": float — mean feature displacement in pixels
    "n_inliers": int — inliers behind the vote
    "focal_px": float — the vote
  "n_h_dominated": int — epipolar pairs set aside as homography-dominated
  "n_estimator_failed": int — epipolar pairs with too few correspondences or no fundamental consensus
  "n_band_rejected": int — epipolar readings outside the plausible band
  "n_degenerate": int — epipolar readings the focal recovery gave nothing for
  "n_inconsistent_pairs": int — epipolar pairs whose readings stood alone or disagreed
  "camera_model": str — the column verdict, "Pinhole" or "EquidistantFisheye"; None without one
  "columns": list of dict — one per evaluated column (empty when no scan ran), each a dict with keys, in
      order:
)doc" + indented(column, 2);
}

// Blank lines get no padding, so "a\n\nb" with 2 spaces becomes "  a\n\n  b". `spaces` must not be
// negative, because it is cast to an unsigned length.
std::string indented(std::string_view table, int spaces) {
  const std::string pad(static_cast<std::size_t>(spaces), ' ');
  std::string out;
  bool line_start = true;
  for (char c : table) {
    if (line_start && c != '\n') out += pad;
    out += c;
    line_start = c == '\n';
  }
  return out;
}

}  // namespace orvane_py::helpers
