/*
 * Turns the text of a grey formula into an expression tree and evaluates that tree over RGB
 * images. The text is split into tokens that carry byte offsets, and a recursive descent parser
 * links them into shared nodes; the first error in either stage ends the work and is returned. For
 * an image, the tree's depth is measured once, then worker threads run the tree a row at a time
 * with buffers sized from that depth. The scalar and the row evaluator must do the same arithmetic
 * in the same order, so a change to one needs the same change in the other.
 */
#include "orvane_core/features/sift/gray.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/shortest_digits.hpp"

namespace orvane_core::features::sift {

// `children` is empty for numbers and channels and holds exactly two entries for Add, Mul and Pow;
// `depth` and `operator==` tell leaves from operators by that alone.
struct Expr::Node {
  Kind kind = Kind::Number;
  double value = 0.0;
  std::vector<Expr> children;
};

Expr::Kind Expr::kind() const { return node_->kind; }
double Expr::value() const { return node_->value; }
// Indexes without a check, so look at `kind` first: on a leaf `children` is empty and this is
// undefined behaviour.
const Expr& Expr::left() const { return node_->children[0]; }
const Expr& Expr::right() const { return node_->children[1]; }

Expr Expr::number(double value) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Number;
  n->value = value;
  return Expr(std::move(n));
}

Expr Expr::red() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Red;
  return Expr(std::move(n));
}

Expr Expr::green() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Green;
  return Expr(std::move(n));
}

Expr Expr::blue() {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Blue;
  return Expr(std::move(n));
}

Expr Expr::add(Expr left, Expr right) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Add;
  n->children = {std::move(left), std::move(right)};
  return Expr(std::move(n));
}

Expr Expr::mul(Expr left, Expr right) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Mul;
  n->children = {std::move(left), std::move(right)};
  return Expr(std::move(n));
}

Expr Expr::pow(Expr left, Expr right) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::Pow;
  n->children = {std::move(left), std::move(right)};
  return Expr(std::move(n));
}

// Walks the tree recursively. For 2*R**2 at r = 3, Mul takes 2, then asks Pow for 9, and returns
// 18.
double Expr::eval(double r, double g, double b) const {
  switch (node_->kind) {
    case Kind::Number: return node_->value;
    case Kind::Red: return r;
    case Kind::Green: return g;
    case Kind::Blue: return b;
    case Kind::Add: {
      // The named local fixes left before right; C++ leaves the evaluation order of the operands
      // of + unspecified.
      const double l = left().eval(r, g, b);
      return l + right().eval(r, g, b);
    }
    case Kind::Mul: {
      const double l = left().eval(r, g, b);
      return l * right().eval(r, g, b);
    }
    case Kind::Pow: {
      const double l = left().eval(r, g, b);
      return std::pow(l, right().eval(r, g, b));
    }
  }
  return 0.0;
}

// A leaf counts as 1, so R + G*B gives 1 + max(1, 2) = 3. `gray_from_rgb` sizes its row buffers by
// this, so an undercount would make `eval_pixels` write past them.
std::size_t Expr::depth() const {
  if (node_->children.empty()) return 1;
  return 1 + std::max(left().depth(), right().depth());
}

// The left result lands in `out`, the right one in the first n doubles of `scratch`, and the rest
// of `scratch` serves the right sub-tree. R + G*B has depth 3 and uses two scratch rows: one for
// the product's running value, one for B.
void Expr::eval_pixels(const std::uint8_t* rgb, std::size_t n, double* out, double* scratch) const {
  // Each byte's b / 255.0, the same quotient read from a table rather than divided for every pixel.
  static const std::array<double, 256> unit = [] {
    // Runs once, at the first call; C++ guards the initialisation of a local static, so rows on
    // several threads can share the table.
    std::array<double, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = b / 255.0;
    return t;
  }();
  // A channel, or a weight times one, in one pass: the same product of the same two numbers in either order,
  // and a weight of 1 leaves each quotient as it is.
  const auto channel = [&](int c, double weight) {
    for (std::size_t i = 0; i < n; ++i) out[i] = weight * unit[rgb[3 * i + c]];
  };
  // Gives the channel's byte offset inside an RGB triple, or -1 for a kind that is not a channel.
  const auto channel_of = [](Kind k) { return k == Kind::Red ? 0 : k == Kind::Green ? 1 : k == Kind::Blue ? 2 : -1; };
  if (node_->kind == Kind::Number) {
    std::fill(out, out + n, node_->value);
    return;
  }
  if (const int c = channel_of(node_->kind); c >= 0) {
    channel(c, 1.0);
    return;
  }
  // Catches 0.5*R and R*0.5 without touching `scratch`. Other products, such as R*G, fall through
  // to the general path.
  if (node_->kind == Kind::Mul) {
    const Expr& l = left();
    const Expr& r = right();
    if (l.kind() == Kind::Number && channel_of(r.kind()) >= 0) {
      channel(channel_of(r.kind()), l.value());
      return;
    }
    if (r.kind() == Kind::Number && channel_of(l.kind()) >= 0) {
      channel(channel_of(l.kind()), r.value());
      return;
    }
  }
  // Left must finish first, because it may use all of `scratch` as working space; run the other
  // way round, it would overwrite the right operand's values.
  left().eval_pixels(rgb, n, out, scratch);
  right().eval_pixels(rgb, n, scratch, scratch + n);
  switch (node_->kind) {
    case Kind::Add:
      for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + scratch[i];
      return;
    case Kind::Mul:
      for (std::size_t i = 0; i < n; ++i) out[i] = out[i] * scratch[i];
      return;
    // Pow is the one kind left here, since leaves have returned above.
    default:
      for (std::size_t i = 0; i < n; ++i) out[i] = std::pow(out[i], scratch[i]);
      return;
  }
}

// Compares structure, not meaning: R + G and G + R are different. NaN constants count as equal, so
// that a tree holding one still equals its copy.
bool operator==(const Expr& a, const Expr& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Expr::Kind::Number) return a.value() == b.value() || (std::isnan(a.value()) && std::isnan(b.value()));
  if (a.node_->children.empty()) return true;
  return a.left() == b.left() && a.right() == b.right();
}

namespace {

// A float's debug text: shortest round-trip digits, ".0" on whole numbers, exponent form below 1e-4 or
// from 1e16 on.
std::string debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  namespace num = orvane_core_base::numeric;
  const num::DecimalDigits d = num::shortest_digits(v);
  const double a = std::fabs(v);
  // Zero is excluded because it lies below 1e-4 and would otherwise print in exponent form instead
  // of as 0.0.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return num::exponent_decimal(d);
  std::string s = num::plain_decimal(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Handles one- and two-byte sequences, enough for codes up to 0x7FF; the caller passes a single
// byte. 0xC3 becomes 0xC0 | 3 and 0x80 | 3, the bytes C3 83.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The byte taken as the character of that code, as a quoted character literal with backslash escapes.
std::string quoted_char(unsigned char byte) {
  std::string out = "'";
  switch (byte) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (byte < 0x20 || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
      } else {
        append_utf8(out, byte);
      }
  }
  out += "'";
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects what the tokenizer cuts out: an optional minus, digits and at most one dot. The first
// attempt does not depend on the locale.
double parse_literal(std::string_view text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && ptr == text.data() + text.size()) return value;
  // Out of range: strtod gives the infinity or the underflowed value.
  const std::string copy(text);
  // `strtod` needs a terminating null, which a `string_view` does not promise, hence the copy.
  return std::strtod(copy.c_str(), nullptr);
}

// One method per precedence level, loosest first: `sum` calls `product`, which calls `power`,
// which calls `value`, and parentheses lead back to `sum`. Each level consumes the tokens it
// accepts and leaves `pos` on the first one it cannot use.
class Parser {
public:
  explicit Parser(std::vector<Token> tokens) : tokens(std::move(tokens)) {}

  std::expected<Expr, ParseError> formula() {
    auto e = sum();
    if (!e) return e;
    // `sum` stops quietly at a token it cannot use, so leftovers are caught here. In "2-1" the
    // tokens are 2 and -1 with no operator between, and the error points at position 1.
    if (pos < tokens.size())
      return std::unexpected(
          ParseError{"unexpected trailing token " + tokens[pos].kind.display(), tokens[pos].position});
    return e;
  }

  std::vector<Token> tokens;
  std::size_t pos = 0;

private:
  // False at the end of the input, so the loops below need no bounds check of their own.
  bool next_is(TokKind::Tag tag) const { return pos < tokens.size() && tokens[pos].kind.tag == tag; }

  std::expected<Expr, ParseError> sum() {
    auto left = product();
    if (!left) return left;
    while (next_is(TokKind::Tag::Plus)) {
      ++pos;
      auto right = product();
      if (!right) return right;
      // Folding into `left` makes R + G + B mean (R + G) + B, which matters because floating-point
      // addition rounds at each step.
      left = Expr::add(std::move(*left), std::move(*right));
    }
    return left;
  }

  std::expected<Expr, ParseError> product() {
    auto left = power();
    if (!left) return left;
    while (next_is(TokKind::Tag::Star)) {
      ++pos;
      auto right = power();
      if (!right) return right;
      left = Expr::mul(std::move(*left), std::move(*right));
    }
    return left;
  }

  std::expected<Expr, ParseError> power() {
    auto base = value();
    if (!base) return base;
    if (next_is(TokKind::Tag::StarStar)) {
      ++pos;
      // Recursing into `power` instead of `value` groups to the right: R**G**B is R**(G**B).
      auto exponent = power();
      if (!exponent) return exponent;
      return Expr::pow(std::move(*base), std::move(*exponent));
    }
    return base;
  }

  std::expected<Expr, ParseError> value() {
    if (pos >= tokens.size()) {
      // One past the start of the last token, which need not be the end of the text: "R **"
      // reports 2 + 1 = 3 although it is four bytes long.
      const std::size_t at = tokens.empty() ? 0 : tokens.back().position + 1;
      return std::unexpected(ParseError{"unexpected end of formula", at});
    }
    // The reference stays valid through the nested `sum` call because `tokens` is not changed
    // while parsing.
    const Token& t = tokens[pos];
    switch (t.kind.tag) {
      case TokKind::Tag::Number: ++pos; return Expr::number(t.kind.number);
      case TokKind::Tag::Ident:
        ++pos;
        if (t.kind.ident == 'R') return Expr::red();
        if (t.kind.ident == 'G') return Expr::green();
        // The tokenizer emits Ident for R, G and B alone, so what remains is B.
        return Expr::blue();
      case TokKind::Tag::LParen: {
        ++pos;
        auto inner = sum();
        if (!inner) return inner;
        if (!next_is(TokKind::Tag::RParen)) {
          // With no token left to point at, the opening parenthesis is reported: "(R" gives 0,
          // while "(R G" gives 3, the place of G.
          const std::size_t at = pos < tokens.size() ? tokens[pos].position : t.position;
          return std::unexpected(ParseError{"expected closing parenthesis", at});
        }
        ++pos;
        return inner;
      }
      default:
        return std::unexpected(ParseError{"expected a value, found " + t.kind.display(), t.position});
    }
  }
};

}  // namespace

std::string TokKind::display() const {
  switch (tag) {
    case Tag::Number: return "Number(" + debug_f64(number) + ")";
    case Tag::Ident: return std::string("Ident('") + ident + "')";
    case Tag::Plus: return "Plus";
    case Tag::Star: return "Star";
    case Tag::StarStar: return "StarStar";
    case Tag::LParen: return "LParen";
    case Tag::RParen: return "RParen";
  }
  return "";
}

std::string ParseError::display() const { return fmt::format("{} (at position {})", message, position); }

std::expected<std::vector<Token>, ParseError> tokenize_gray_formula(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto simple = [&](TokKind::Tag tag, std::size_t at) {
    TokKind k;
    k.tag = tag;
    tokens.push_back({k, at});
  };
  while (i < n) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 9 && byte <= 13) || byte == 32) {
      ++i;
    } else if (c == '(') {
      simple(TokKind::Tag::LParen, i++);
    } else if (c == ')') {
      simple(TokKind::Tag::RParen, i++);
    } else if (c == '+') {
      simple(TokKind::Tag::Plus, i++);
    } else if (c == '*') {
      // Takes the longer operator first, so "***" becomes StarStar followed by Star.
      if (i + 1 < n && text[i + 1] == '*') {
        simple(TokKind::Tag::StarStar, i);
        i += 2;
      } else {
        simple(TokKind::Tag::Star, i++);
      }
    } else if (c == 'R' || c == 'G' || c == 'B') {
      TokKind k;
      k.tag = TokKind::Tag::Ident;
      k.ident = c;
      tokens.push_back({k, i++});
    } else if (c == '-' || c == '.' || is_digit(c)) {
      // There is no minus operator: a minus belongs to the number after it and must touch its
      // digits or dot. "R -0.5" therefore gives two values in a row, and "R - G" fails here at the
      // minus.
      const std::size_t start = i;
      std::size_t j = c == '-' ? i + 1 : i;
      bool dot = false, digit = false;
      // A second dot ends the literal instead of failing, so "1.2.3" yields 1.2 and then .3,
      // starting at position 3.
      while (j < n) {
        if (is_digit(text[j])) {
          digit = true;
        } else if (text[j] == '.' && !dot) {
          dot = true;
        } else {
          break;
        }
        ++j;
      }
      if (!digit) return std::unexpected(ParseError{"malformed numeric literal", start});
      TokKind k;
      k.tag = TokKind::Tag::Number;
      k.number = parse_literal(text.substr(start, j - start));
      tokens.push_back({k, start});
      i = j;
    } else {
      return std::unexpected(ParseError{"unexpected character " + quoted_char(byte), i});
    }
  }
  return tokens;
}

std::expected<Expr, ParseError> parse_gray_formula(std::string_view text) {
  // The whole text is tokenized before any parsing, so a bad character wins over an earlier syntax
  // error: "* x" reports the x at 2, not the star at 0.
  auto tokens = tokenize_gray_formula(text);
  if (!tokens) return std::unexpected(tokens.error());
  Parser parser(std::move(*tokens));
  return parser.formula();
}

GrayImage gray_from_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                        const Expr& formula) {
  // Widening before the multiplication keeps the product out of 32-bit arithmetic, where 65536 *
  // 65536 would wrap to 0.
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  ORVANE_CHECK(rgb.size() == 3 * pixels, "rgb must be 3 * width * height bytes");
  GrayImage out;
  out.width = width;
  out.height = height;
  out.data.assign(pixels, 0.0f);
  // Leaves early with the given width and height kept, so an empty `rgb` is not indexed below.
  if (pixels == 0) return out;
  // A row at a time through the formula's tree, not a walk of the tree per pixel (a fifth of a small
  // image's extraction).
  const std::size_t depth = formula.depth();
  // Rows write disjoint parts of `out.data` and share the tree read-only, so no lock is needed.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const tbb::blocked_range<std::uint32_t>& rows) {
    // The first `width` values take the result and the other depth - 1 rows are scratch. The
    // buffer is allocated once per range and reused for its rows.
    std::vector<double> values(static_cast<std::size_t>(width) * depth);
    for (std::uint32_t y = rows.begin(); y < rows.end(); ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * width;
      formula.eval_pixels(&rgb[3 * row], width, values.data(), values.data() + width);
      for (std::uint32_t x = 0; x < width; ++x) out.data[row + x] = static_cast<float>(values[x]);
    }
  });
  return out;
}

}  // namespace orvane_core::features::sift
