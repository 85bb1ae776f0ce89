#include "orvane_camrig_format/pattern_match.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <vector>

namespace orvane_camrig_format {

// The matcher simulates the backtracking walk over the tokens breadth-first, one path byte at a
// time, keeping its threads in the order the walk would try them. Two threads that reach the same
// state at the same byte have the same future, so only the first (the one the walk tries first) is
// kept: the result and the capture are the walk's, in polynomial time and without recursion.
//
// Every token i owns three states 3i, 3i+1, 3i+2; state 3T (T tokens) is the end.
//   Literal      3i: take the byte if equal -> 3(i+1)
//   Star         3i: split [3(i+1), 3i+1];  3i+1: take a non-"/" -> 3i
//   AnySegments  3i: split [3(i+1), 3i+1];  3i+1: take a non-"/" -> 3i+2;
//                3i+2: take a non-"/" -> 3i+2, take "/" -> 3i
//   AnyRest      3i: take any -> 3i+1;      3i+1: take any -> 3i+1, accepts at the end
//   Frame        3i: take a digit -> 3i+1;  3i+2: take a digit -> 3i+1;
//                3i+1: split [3(i+1), 3i+2] for fewest digits first, [3i+2, 3(i+1)] for most first

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

struct Thread {
  std::size_t state;
  std::size_t cap_start;
  std::size_t cap_end;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Tokens after an AnyRest are never reached, and a run of Stars or of AnySegments matches, and
// chooses, exactly as one of them does; dropping them keeps the state count small.
std::vector<Tok> compact(std::span<const Tok> tokens) {
  std::vector<Tok> out;
  out.reserve(tokens.size());
  for (const Tok& t : tokens) {
    const bool repeat = !out.empty() && out.back().kind == t.kind &&
                        (t.kind == Tok::Kind::Star || t.kind == Tok::Kind::AnySegments);
    if (!repeat) out.push_back(t);
    if (t.kind == Tok::Kind::AnyRest) break;
  }
  return out;
}

class Matcher {
 public:
  Matcher(std::span<const Tok> tokens, std::string_view path, bool fold_case, bool greedy_frame)
      : tokens_(compact(tokens)), path_(path), fold_case_(fold_case), greedy_frame_(greedy_frame) {
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (tokens_[i].kind == Tok::Kind::Frame) {
        capture_token_ = i;
        break;
      }
    }
  }

  PatternCapture run() {
    if (!can_fit()) return {};
    const std::size_t states = 3 * tokens_.size() + 1;
    mark_.assign(states, kNone);
    std::vector<Thread> current;
    std::vector<Thread> next;
    current.reserve(states);
    next.reserve(states);
    add(current, Thread{0, kNone, kNone}, 0);
    for (std::size_t pos = 0; pos < path_.size(); ++pos) {
      if (current.empty()) return {};
      next.clear();
      const char c = path_[pos];
      for (const Thread& t : current) step(next, t, c, pos);
      current.swap(next);
    }
    for (const Thread& t : current) {
      if (accepts_at_end(t.state)) {
        PatternCapture out;
        if (t.cap_end != kNone) {
          out.outcome = PatternCapture::Outcome::MatchedWithFrame;
          out.digits = path_.substr(t.cap_start, t.cap_end - t.cap_start);
        } else {
          out.outcome = PatternCapture::Outcome::Matched;
        }
        return out;
      }
    }
    return {};
  }

 private:
  // Every Literal and Frame takes at least one byte, and so does an AnyRest.
  bool can_fit() const {
    std::size_t least = 0;
    for (const Tok& t : tokens_) {
      if (t.kind == Tok::Kind::Literal || t.kind == Tok::Kind::Frame || t.kind == Tok::Kind::AnyRest) ++least;
    }
    return least <= path_.size();
  }

  bool accepts_at_end(std::size_t state) const {
    if (state == 3 * tokens_.size()) return true;
    return state % 3 == 1 && tokens_[state / 3].kind == Tok::Kind::AnyRest;
  }

  bool literal_matches(char want, char have) const {
    if (want == have) return true;
    return fold_case_ && fold(want) == fold(have);
  }

  // The byte-taking step of a waiting thread at `pos`; its successor's closure goes into `out`.
  void step(std::vector<Thread>& out, const Thread& t, char c, std::size_t pos) {
    if (t.state == 3 * tokens_.size()) return;
    const std::size_t i = t.state / 3;
    const std::size_t sub = t.state % 3;
    const Tok& tok = tokens_[i];
    Thread n = t;
    switch (tok.kind) {
      case Tok::Kind::Literal:
        if (!literal_matches(tok.byte, c)) return;
        n.state = 3 * (i + 1);
        break;
      case Tok::Kind::Star:
        if (c == '/') return;
        n.state = 3 * i;
        break;
      case Tok::Kind::AnySegments:
        if (sub == 1) {
          if (c == '/') return;
          n.state = 3 * i + 2;
        } else {
          n.state = c == '/' ? 3 * i : 3 * i + 2;
        }
        break;
      case Tok::Kind::AnyRest:
        n.state = 3 * i + 1;
        break;
      case Tok::Kind::Frame:
        if (!is_digit(c)) return;
        if (sub == 0 && i == capture_token_) n.cap_start = pos;
        n.state = 3 * i + 1;
        break;
    }
    add(out, n, pos + 1);
  }

  // Adds the closure of `start` at `pos` to `out` in the walk's order: a depth-first expansion of the
  // splits, first alternative first, keeping only the first visit of each state.
  void add(std::vector<Thread>& out, Thread start, std::size_t pos) {
    stack_.clear();
    stack_.push_back(start);
    while (!stack_.empty()) {
      Thread t = stack_.back();
      stack_.pop_back();
      if (mark_[t.state] == pos) continue;
      mark_[t.state] = pos;
      if (t.state == 3 * tokens_.size()) {
        out.push_back(t);
        continue;
      }
      const std::size_t i = t.state / 3;
      const std::size_t sub = t.state % 3;
      const Tok::Kind kind = tokens_[i].kind;
      const bool split = (sub == 0 && (kind == Tok::Kind::Star || kind == Tok::Kind::AnySegments)) ||
                         (sub == 1 && kind == Tok::Kind::Frame);
      if (!split) {
        out.push_back(t);
        continue;
      }
      Thread leave = t;
      leave.state = 3 * (i + 1);
      Thread stay = t;
      stay.state = kind == Tok::Kind::Frame ? 3 * i + 2 : 3 * i + 1;
      if (kind == Tok::Kind::Frame && i == capture_token_) leave.cap_end = pos;
      const bool stay_first = kind == Tok::Kind::Frame && greedy_frame_;
      // The stack pops the last push first.
      if (stay_first) {
        stack_.push_back(leave);
        stack_.push_back(stay);
      } else {
        stack_.push_back(stay);
        stack_.push_back(leave);
      }
    }
  }

  std::vector<Tok> tokens_;
  std::string_view path_;
  bool fold_case_;
  bool greedy_frame_;
  std::size_t capture_token_ = kNone;
  std::vector<std::size_t> mark_;  // per state, the position of its last visit
  std::vector<Thread> stack_;
};

}  // namespace

bool matches_tokens(std::span<const Tok> tokens, std::string_view path, bool fold_case) {
  return Matcher(tokens, path, fold_case, false).run().matched();
}

PatternCapture capture_tokens(std::span<const Tok> tokens, std::string_view path, bool fold_case) {
  return Matcher(tokens, path, fold_case, true).run();
}

bool pattern_matches(std::string_view pattern, std::string_view path, bool fold_case) {
  const std::vector<Tok> tokens = tokenize(pattern);
  return matches_tokens(tokens, path, fold_case);
}

std::optional<std::uint64_t> pattern_frame_index(std::string_view pattern, std::string_view path,
                                                 bool fold_case) {
  const std::vector<Tok> tokens = tokenize(pattern);
  const PatternCapture cap = capture_tokens(tokens, path, fold_case);
  if (cap.outcome != PatternCapture::Outcome::MatchedWithFrame) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = cap.digits.data();
  const char* last = first + cap.digits.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

}  // namespace orvane_camrig_format
