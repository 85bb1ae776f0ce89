// Image sizes from file headers: the libraries' header readers for the formats the photograph codecs
// decode, small readers of our own for the rest. Nothing is decoded and EXIF orientation is ignored.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "orvane_core/camera/codecs/codecs.hpp"

namespace orvane_core::camera::codecs {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads four bytes, most significant first. Neither this nor the two little-endian readers below
// check bounds, so the caller must already know that b holds at least at + 4 bytes (at + 2 for
// le16).
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
}
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t{b[at + 1]} << 8 | b[at]; }
// The length is compared first, so memcmp does not run past the end of a short or empty input.
bool starts(Bytes b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}
HeaderSize refuse(std::string_view format) { return std::unexpected(fmt::format("not a valid {} header", format)); }
HeaderSize sized(std::uint64_t w, std::uint64_t h) {
  return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

HeaderSize png(Bytes b) {
  // The 24 bytes are the 8-byte signature, a 4-byte chunk length, the type at 12, then width at 16
  // and height at 20. IHDR must be the first chunk, or those offsets would hold something else.
  if (!starts(b, "\x89PNG\r\n\x1a\n") || b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return refuse("PNG");
  return sized(be32(b, 16), be32(b, 20));
}

HeaderSize gif(Bytes b) {
  // The size reported is that of the logical screen, not of any frame drawn on it.
  if ((!starts(b, "GIF87a") && !starts(b, "GIF89a")) || b.size() < 10) return refuse("GIF");
  return sized(le16(b, 6), le16(b, 8));
}

HeaderSize bmp(Bytes b) {
  // 26 bytes reach the end of the height field at 22, the furthest one read below.
  if (!starts(b, "BM") || b.size() < 26) return refuse("BMP");
  const std::uint32_t dib = le32(b, 14);
  // The 12-byte header stores 16-bit sizes at 18 and 20; the longer ones store signed 32-bit sizes
  // at 18 and 22. This case must be taken first, or both short fields would be read as one width.
  if (dib == 12) return sized(le16(b, 18), le16(b, 20));
  const auto w = static_cast<std::int32_t>(le32(b, 18));
  const auto h = static_cast<std::int32_t>(le32(b, 22));  // negative for top-down rows
  // INT32_MIN has no positive counterpart in 32 bits, so it is refused before the negation below.
  // A stored height of -480 is reported as 480.
  if (w <= 0 || h == 0 || h == INT32_MIN) return refuse("BMP");
  return sized(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h));
}

HeaderSize ico(Bytes b) {
  // The first word is reserved and must be 0; the second is 1 for icons and 2 for cursors.
  if (b.size() < 6 || le16(b, 0) != 0 || (le16(b, 2) != 1 && le16(b, 2) != 2)) return refuse("ICO");
  const std::uint32_t count = le16(b, 4);
  // The whole directory must be present, because the loop indexes it unchecked: three entries need
  // 6 + 16 * 3 = 54 bytes.
  if (count == 0 || b.size() < 6 + 16 * std::size_t{count}) return refuse("ICO");
  // The largest entry, as viewers show it; a stored 0 means 256.
  std::uint32_t w = 0, h = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t ew = b[6 + 16 * k] ? b[6 + 16 * k] : 256;
    const std::uint32_t eh = b[7 + 16 * k] ? b[7 + 16 * k] : 256;
    // The comparison is strict, so the first of several entries with the same area is kept.
    if (std::uint64_t{ew} * eh > std::uint64_t{w} * h) w = ew, h = eh;
  }
  return sized(w, h);
}

HeaderSize tga(Bytes b) {
  if (b.size() < 18) return refuse("TGA");
  const std::uint8_t type = b[2];
  // TGA has no magic number at its start, so the image type is the main test here: 1 to 3 are
  // uncompressed, 9 to 11 run-length encoded. Type 0, a file without an image, is refused.
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return refuse("TGA");
  return sized(le16(b, 12), le16(b, 14));
}

HeaderSize dds(Bytes b) {
  if (!starts(b, "DDS ") || b.size() < 20 || le32(b, 4) != 124) return refuse("DDS");
  // DDS stores the height before the width, hence the offset 16 ahead of 12.
  return sized(le32(b, 16), le32(b, 12));
}

HeaderSize farbfeld(Bytes b) {
  if (!starts(b, "farbfeld") || b.size() < 16) return refuse("Farbfeld");
  return sized(be32(b, 8), be32(b, 12));
}

HeaderSize qoi(Bytes b) {
  if (!starts(b, "qoif") || b.size() < 14) return refuse("QOI");
  return sized(be32(b, 4), be32(b, 8));
}

// P1 to P6: magic, width, height as decimal tokens between whitespace and # comments; P7: WIDTH and
// HEIGHT lines before ENDHDR.
HeaderSize pnm(Bytes b) {
  if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return refuse("PNM");
  std::size_t at = 2;
  // Each call moves the shared position on, so the order of calls is the order of the fields. An
  // empty result means the data has ended.
  const auto token = [&]() -> std::string {
    // A comment may be followed by more space or another comment, so skipping starts again after
    // each one. With "# a", "# b" and "640" on three lines, the first token is "640".
    for (;;) {
      while (at < b.size() && std::isspace(b[at])) ++at;
      if (at < b.size() && b[at] == '#') {
        while (at < b.size() && b[at] != '\n') ++at;
        continue;
      }
      break;
    }
    std::string t;
    while (at < b.size() && !std::isspace(b[at]) && t.size() < 32) t.push_back(static_cast<char>(b[at++]));
    return t;
  };
  const auto number = [](const std::string& t) -> std::optional<std::uint64_t> {
    // Ten digits are enough for UINT32_MAX, and the limit keeps stoull from overflowing and
    // throwing. 9999999999 passes here and is refused by the range check below.
    if (t.empty() || t.size() > 10 || !std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const std::uint64_t v = std::stoull(t);
    if (v > UINT32_MAX) return std::nullopt;
    return v;
  };
  if (b[1] != '7') {
    // Two separate statements fix the order of the reads; as arguments of one call they could be
    // evaluated height first.
    const auto w = number(token());
    const auto h = number(token());
    if (!w || !h) return refuse("PNM");
    return sized(*w, *h);
  }
  std::optional<std::uint64_t> w, h;
  // Each round takes a key and its value, and at most 64 rounds are made, so a long run of unknown
  // keys cannot hold the loop.
  for (int guard = 0; guard < 64; ++guard) {
    const std::string key = token();
    if (key.empty() || key == "ENDHDR") break;
    // An unreadable number leaves the optional empty, which is refused after the loop. If a key is
    // repeated, the last value counts.
    if (key == "WIDTH") w = number(token());
    else if (key == "HEIGHT") h = number(token());
    else (void)token();
  }
  if (!w || !h) return refuse("PAM");
  return sized(*w, *h);
}

// "#?RADIANCE" or "#?RGBE", header lines up to an empty one, then "±Y h ±X w" (or X first).
HeaderSize hdr(Bytes b) {
  if (!starts(b, "#?RADIANCE") && !starts(b, "#?RGBE")) return refuse("HDR");
  std::size_t at = 0;
  // Returns one line without its newline, or nothing once the data is used up. That empty result
  // is what ends the header loop when no blank line ever comes.
  const auto line = [&]() -> std::optional<std::string> {
    if (at >= b.size()) return std::nullopt;
    std::string l;
    while (at < b.size() && b[at] != '\n') l.push_back(static_cast<char>(b[at++]));
    ++at;
    return l;
  };
  for (;;) {
    const auto l = line();
    if (!l) return refuse("HDR");
    if (l->empty()) break;
  }
  const auto res = line();
  if (!res) return refuse("HDR");
  std::istringstream in(*res);
  std::string a1, a2;
  std::uint64_t v1 = 0, v2 = 0;
  // For "-Y 480 +X 640", a1 is "-Y", v1 480, a2 "+X" and v2 640, which gives 640 wide and 480
  // high. Only the axis letter is looked at, since the sign gives direction, not size.
  if (!(in >> a1 >> v1 >> a2 >> v2) || a1.size() != 2 || a2.size() != 2) return refuse("HDR");
  if (a1[1] == 'Y' && a2[1] == 'X') return sized(v2, v1);
  if (a1[1] == 'X' && a2[1] == 'Y') return sized(v1, v2);
  return refuse("HDR");
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

using Reader = HeaderSize (*)(Bytes);

// Expects the extension in lower case and without its dot. A null result means no reader, and both
// callers test for it before the call.
Reader reader_for(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return jpeg_dimensions;
  if (ext == "png") return png;
  if (ext == "tif" || ext == "tiff") return tiff_dimensions;
  if (ext == "webp") return webp_dimensions;
  if (ext == "exr") return exr_dimensions;
  if (ext == "gif") return gif;
  if (ext == "bmp" || ext == "dib") return bmp;
  if (ext == "ico" || ext == "cur") return ico;
  if (ext == "tga" || ext == "icb" || ext == "vda" || ext == "vst") return tga;
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return pnm;
  if (ext == "dds") return dds;
  if (ext == "hdr") return hdr;
  if (ext == "ff" || ext == "farbfeld") return farbfeld;
  if (ext == "qoi") return qoi;
  return nullptr;
}

HeaderSize unknown_extension(std::string_view ext) {
  return std::unexpected(fmt::format("the image format could not be determined from the extension \"{}\"", ext));
}

}  // namespace

// Accepts the extension in either case, with or without one leading dot: ".PNG" and "png" choose
// the same reader.
HeaderSize image_dimensions_of(std::span<const std::uint8_t> bytes, std::string_view extension) {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  std::string ext(extension);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const Reader reader = reader_for(ext);
  if (reader == nullptr) return unknown_extension(ext);
  return reader(bytes);
}

HeaderSize image_dimensions(const std::filesystem::path& path) {
  // The reader is chosen from the name alone, so an unknown extension is reported without opening
  // the file.
  const std::string ext = lower_extension(path);
  const Reader reader = reader_for(ext);
  if (reader == nullptr) return unknown_extension(ext);
  // Our own readers need only the file's opening bytes, so a huge file is not read whole for them; the
  // libraries' readers may look further in (TIFF directories, JPEG segments).
  const bool own = reader != jpeg_dimensions && reader != tiff_dimensions && reader != webp_dimensions &&
                   reader != exr_dimensions;
  // 64 KiB. This also bounds how far the PNM and HDR readers can look, whose headers have no fixed
  // length.
  constexpr std::size_t kOpening = std::size_t{1} << 16;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  if (own) {
    bytes.resize(kOpening);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kOpening));
    // A file shorter than the buffer gives a short read. Cutting to the count actually read lets
    // the readers' size checks see the real length and not the zero padding.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  } else {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return reader(bytes);
}

}  // namespace orvane_core::camera::codecs
