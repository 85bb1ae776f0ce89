#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/features/optical_flow/gray_image.hpp"

namespace orvane_core::features::sift {

using optical_flow::GrayImage;

// A parsed grey formula over the channels R, G and B (each 0..1): numbers, +, *, ** and parentheses.
// Immutable and shared by copies; safe to evaluate from many threads.
class Expr {
public:
  enum class Kind { Number, Red, Green, Blue, Add, Mul, Pow };

  static Expr number(double value);
  static Expr red();
  static Expr green();
  static Expr blue();
  static Expr add(Expr left, Expr right);
  static Expr mul(Expr left, Expr right);
  static Expr pow(Expr left, Expr right);

  Kind kind() const;
  double value() const;  // Number only
  const Expr& left() const;  // Add, Mul, Pow only
  const Expr& right() const;

  // The formula at (r, g, b) in double precision, left sub-tree before right.
  double eval(double r, double g, double b) const;
  // The formula at each of n RGB byte triples (each channel / 255), the same operations as eval per pixel.
  // scratch holds n * (depth() - 1) doubles.
  void eval_pixels(const std::uint8_t* rgb, std::size_t n, double* out, double* scratch) const;
  std::size_t depth() const;

  friend bool operator==(const Expr& a, const Expr& b);

private:
  struct Node;
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The kind of a token; its display ("Number(0.5)", "Ident('G')", "Plus", ...) appears in messages.
struct TokKind {
  enum class Tag { Number, Ident, Plus, Star, StarStar, LParen, RParen };
  Tag tag = Tag::Plus;
  double number = 0.0;  // Number only
  char ident = 0;       // Ident only: 'R', 'G' or 'B'
  std::string display() const;
};

struct Token {
  TokKind kind;
  std::size_t position = 0;  // byte offset in the formula text
};

struct ParseError {
  std::string message;
  std::size_t position = 0;  // byte offset in the formula text
  // "<message> (at position <position>)".
  std::string display() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The tokens of a formula text, or the first lexical error.
std::expected<std::vector<Token>, ParseError> tokenize_gray_formula(std::string_view text);

// Tokenizes the whole text, then parses it by recursive descent (+ below * below right-associative **).
std::expected<Expr, ParseError> parse_gray_formula(std::string_view text);

// Interleaved 8-bit RGB (exactly 3·width·height bytes, contract break otherwise) to grey: each sample is
// `formula` at byte/255 per channel, evaluated in f64 and stored unclamped in f32. Rows run in parallel.
GrayImage gray_from_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb,
                        const Expr& formula);

}  // namespace orvane_core::features::sift
