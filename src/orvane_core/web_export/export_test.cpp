/*
 * Builds small reconstructions in memory, exports them, and checks the files, the report and the
 * error sentences. Most tests call build_web_export, parse the first file as JSON, decode its
 * base64 point block and read values at byte offsets, so the binary layout is pinned here along
 * with the text. The photograph fixtures write real images into a temporary workspace, which the
 * exporter reads for thumbnails and patch bitmaps. The last groups publish to a folder on disk and
 * check the limit of the atlas memory warning.
 */
#include "orvane_core/web_export/export.hpp"
#include "orvane_core/web_export/publish.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/patch/keypoint_subpixel/keypoint_subpixel_test_support.hpp"
#include "orvane_core/web_export/scene_document.hpp"
#include "orvane_sift_format/sift_test_support.hpp"
#include "orvane_sift_format/sift_writer.hpp"
#include "orvane_sift_format/sift_reader.hpp"

namespace orvane_core::web_export {
namespace export_test {

namespace fs = std::filesystem;
using orvane_archive_io::JsonValue;
using reconstruction::NdArray;
using reconstruction::ZuvoReconstruction;

camera::intrinsics::CameraIntrinsics pinhole() {
  return {camera::intrinsics::CameraModel(camera::intrinsics::CameraModel::Pinhole{500, 500, 320, 240}), 640, 480};
}

// Points (x, y, z, w) with their observation counts, and images at the given centres.
ZuvoReconstruction scene(const std::vector<std::array<double, 4>>& points, const std::vector<std::uint32_t>& counts,
                         std::size_t images = 0) {
  ZuvoReconstruction r;
  r.image_table.cameras = {pinhole()};
  for (std::size_t i = 0; i < images; ++i) {
    reconstruction::ZuvoImage im;
    im.name = "img" + std::to_string(i) + ".jpg";
    // Each image gets a translation of its own, so no two cameras coincide: image 2 has (-2, 0,
    // 10).
    im.translation_xyz = {-static_cast<double>(i), 0.0, 10.0};
    r.image_table.images.push_back(im);
  }
  for (std::size_t i = 0; i < points.size(); ++i) {
    reconstruction::Point3D p;
    p.position_xyzw = points[i];
    // Red carries the point's index and wraps at 256, so in a scene of 514 points the colours
    // repeat.
    p.color_rgb = {static_cast<std::uint8_t>(i), 7, 9};
    r.point_set.points.push_back(p);
  }
  // The counts run parallel to the points; a caller must pass one for each point.
  r.point_set.observation_counts = counts;
  return r;
}

// Needs an export whose first file is JSON that parses: the result is dereferenced with no check,
// so callers assert that the build succeeded first.
JsonValue scene_of(const WebExport& e) {
  const std::string text(e.files.front().bytes.begin(), e.files.front().bytes.end());
  return *orvane_archive_io::parse_json_value(text);
}

// Four characters carry 24 bits, which come out as three bytes. "TWFu" has the values 19, 22, 5
// and 46, together 0x4D616E, and gives the bytes 77, 97 and 110.
std::vector<std::uint8_t> decode_b64(const std::string& s) {
  auto value = [](char c) -> std::uint32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Everything else counts as '/', so the input must be well formed; '=' is handled by the
    // caller of this lambda.
    return c == '+' ? 62 : 63;
  };
  std::vector<std::uint8_t> out;
  // An empty string gives no bytes, and a last group of fewer than four characters is ignored.
  for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
    const std::uint32_t v = value(s[i]) << 18 | value(s[i + 1]) << 12 | (s[i + 2] == '=' ? 0 : value(s[i + 2]) << 6) |
                            (s[i + 3] == '=' ? 0 : value(s[i + 3]));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // Padding shortens the last group: "TQ==" gives the one byte 77, and a single '=' leaves two
    // bytes.
    if (s[i + 2] != '=') out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (s[i + 3] != '=') out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Copies the bytes instead of casting the pointer, since an offset into a byte vector need not be
// aligned for T. The value is read in the machine's own byte order, and offset + sizeof(T) must
// not pass the end of b.
template <class T>
T read_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

const orvane_progress::Progress kNone = orvane_progress::Progress::none();

TEST(WebExport, OptionsAreRefusedInOrderBeforeAnyWork) {
  const auto r = scene({{0, 0, 0, 1}}, {1}, 1);
  struct Case {
    WebExportOptions options;
    std::string message;
  };
  std::vector<Case> cases(4);
  // Two options are wrong at once; the expected sentence shows that the JPEG quality is checked
  // before the patch size.
  cases[0].options.jpeg_quality = 0;
  cases[0].options.patch_size = 0;
  cases[0].message = "JPEG quality must be 1 to 100, got 0";
  cases[1].options.jpeg_quality = 101;
  cases[1].message = "JPEG quality must be 1 to 100, got 101";
  // The patch size is refused even with patches off, and ahead of the unknown start image.
  cases[2].options.patches = false;
  cases[2].options.patch_size = 0;
  cases[2].options.start_image = "nowhere";
  cases[2].message = "the patch size must be at least 1";
  // The name holds a quote and a backslash, and the sentence must show both escaped inside quotes.
  cases[3].options.start_image = "a\"b\\";
  cases[3].message = R"(--start-image "a\"b\\" names no image of the reconstruction)";
  for (const auto& c : cases) {
    const auto e = build_web_export(r, c.options, kNone);
    ASSERT_FALSE(e.has_value()) << c.message;
    EXPECT_EQ(e.error().message(), c.message);
  }
  // Both ends of the quality range are allowed, and a start image that exists is passed on to the
  // scene document.
  for (const std::uint8_t q : {1, 100}) {
    WebExportOptions o;
    o.jpeg_quality = q;
    o.start_image = "img0.jpg";
    const auto e = build_web_export(r, o, kNone);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(scene_of(*e).find("view")->find("start_image")->as_string(), "img0.jpg");
  }
}

TEST(WebExport, PointBlockOfThreeKeptPoints) {
  // Five points, two cut by max_points: the ones with most observations stay, ties by index.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Point 1 stays for its 70000 observations. Points 0, 3 and 4 tie at 5, and the two lower
  // indices take the remaining places, so point 4 with its NaN is cut, as is point 2 with 2
  // observations.
  auto r = scene({{1, 2, 3, 1}, {4, 5, 6, 1}, {0.6, 0, 0.8, 0}, {7, 8, 9, 1}, {1, 1, nan, 1}}, {5, 70000, 2, 5, 5});
  WebExportOptions o;
  o.max_points = 3;
  const auto e = build_web_export(r, o, kNone);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->report.points, 3u);
  EXPECT_EQ(e->report.points_left_out, 2u);
  // The point with w = 0 is among those cut, and the report counts what was kept.
  EXPECT_EQ(e->report.points_at_infinity, 0u);
  const auto doc = scene_of(*e);
  const auto& arrays = *doc.find("points")->find("arrays");
  const auto bytes = decode_b64(doc.find("points_b64")->as_string());
  // position 36, color_w 12, observations 6 + 2, source_index 12.
  EXPECT_EQ(bytes.size(), 68u);
  // 36 bytes of positions, 12 of colours, 6 of counts and 2 of padding come first.
  EXPECT_EQ(arrays.find("source_index")->find("offset")->as_u64(), 56u);
  const auto c = doc.find("center")->as_array();
  // Kept points stay in index order, not in order of their counts; otherwise point 1 would lead.
  const std::vector<std::uint32_t> kept{0, 1, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    // Positions are stored relative to the centre. The difference is taken in double and narrowed
    // afterwards, and the exact comparison holds only if the exporter does the same.
    const auto& p = r.point_set.points[kept[k]].position_xyzw;
    for (std::size_t a = 0; a < 3; ++a)
      EXPECT_EQ(read_at<float>(bytes, 12 * k + 4 * a), static_cast<float>(p[a] - c[a].as_double()));
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 56 + 4 * k), kept[k]);
    // The fourth byte of a colour entry holds w: 1 for a finite point.
    EXPECT_EQ(bytes[36 + 4 * k + 3], 1);
  }
  EXPECT_EQ(read_at<std::uint16_t>(bytes, 48), 5);
  // 70000 does not fit 16 bits and is held at 65535; plain narrowing would have given 4464.
  EXPECT_EQ(read_at<std::uint16_t>(bytes, 50), 65535);
  // The three counts end at byte 54, and two zero bytes bring the next array to a multiple of
  // four.
  EXPECT_EQ(read_at<std::uint16_t>(bytes, 54), 0);  // padding

  // Every point kept: no source index, and the direction of the point at infinity unshifted.
  r.point_set.points.resize(3);
  // Both arrays must shrink together. What remains is points 0 to 2, with the one at infinity
  // last.
  r.point_set.observation_counts.resize(3);
  const auto all = build_web_export(r, {}, kNone);
  ASSERT_TRUE(all.has_value());
  const auto doc2 = scene_of(*all);
  const auto b2 = decode_b64(doc2.find("points_b64")->as_string());
  EXPECT_EQ(b2.size(), 56u);
  EXPECT_EQ(doc2.find("points")->find("arrays")->find("source_index"), nullptr);
  // The third position starts at 2 * 12 = 24. The direction already has length 1 (0.36 + 0.64),
  // and subtracting the centre would change it.
  EXPECT_EQ(read_at<float>(b2, 24), 0.6f);
  EXPECT_EQ(read_at<float>(b2, 32), 0.8f);
  // Byte 47 is the w of the third colour entry; 0 marks a point at infinity.
  EXPECT_EQ(b2[36 + 8 + 3], 0);
  EXPECT_EQ(all->report.points_at_infinity, 1u);
  EXPECT_EQ(all->report.points_left_out, 0u);
}

TEST(SceneDocument, CompactSortedAndRoundTrips) {
  const auto e = build_web_export(scene({}, {}, 2), {}, kNone);
  ASSERT_TRUE(e.has_value());
  const std::string text(e->files.front().bytes.begin(), e->files.front().bytes.end());
  // Writing the parsed document again must give the same text, which fixes key order and number
  // formatting as well as content.
  EXPECT_EQ(orvane_archive_io::json_value_text(*orvane_archive_io::parse_json_value(text)), text);
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Fewer than two points: point size 0.03 in single precision, widened exactly.
  EXPECT_NE(text.find(R"("point_size":0.029999999329447746)"), std::string::npos);
  EXPECT_NE(text.find(R"("source":{"content_xxh128":null,"name":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("atlases":{"patches":null,"thumbnails":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("center":[0.0,0.0,0.0])"), std::string::npos);
  const auto doc = scene_of(*e);
  EXPECT_EQ(doc.find("format")->as_u64(), 1u);
  EXPECT_EQ(doc.find("points_b64")->as_string(), "");
  // Two pinhole cameras: four corners each.
  const auto& cams = doc.find("cameras")->as_array();
  ASSERT_EQ(cams.size(), 2u);
  // The first number is the camera's first vertex and the second its grid side: camera 0 uses
  // vertices 0 to 3, so camera 1 starts at 4 with a 2 by 2 grid.
  EXPECT_EQ(orvane_archive_io::json_value_text(*cams[1].find("grid")), "[4,2]");
  // With no thumbnail atlas the key is left out, not set to null.
  EXPECT_EQ(cams[1].find("thumb"), nullptr);
  EXPECT_EQ(doc.find("frustum_arrays")->find("vertex")->find("count")->as_u64(), 8u);

  SceneDocument d;
  // JSON has no NaN or infinity, so such values must come out as null for the document to stay
  // parseable.
  d.length_scale = std::numeric_limits<double>::quiet_NaN();
  d.point_size = std::numeric_limits<double>::infinity();
  const std::string odd = scene_json(d);
  EXPECT_NE(odd.find(R"("length_scale":null)"), std::string::npos);
  EXPECT_NE(odd.find(R"("point_size":null)"), std::string::npos);
  EXPECT_NE(odd.find(R"("frustum_length":null)"), std::string::npos);
}

TEST(SceneDocument, DistortingLensGetsANineByNineGrid) {
  auto r = scene({}, {}, 1);
  r.image_table.cameras[0].model =
      camera::intrinsics::CameraModel(camera::intrinsics::CameraModel::SimpleRadial{500, 320, 240, 0.1});
  const auto entries = camera_entries(r, {0, 0, 0}, 1.0, std::nullopt);
  EXPECT_EQ(orvane_archive_io::json_value_text(*entries.cameras.as_array()[0].find("grid")), "[0,9]");
  // 9 by 9 vertices of three floats each, 12 bytes a vertex.
  EXPECT_EQ(entries.frustums.bytes.size(), 81u * 12);
  // The fisheye model is given no distortion coefficient here and still gets the fine grid, so the
  // choice can't rest on a coefficient alone.
  r.image_table.cameras[0].model =
      camera::intrinsics::CameraModel(camera::intrinsics::CameraModel::EquidistantFisheye{500, 320, 240});
  EXPECT_EQ(frustum_grid_side(r.image_table.cameras[0]), 9u);
}

// Stored patch frames and bitmaps for every point; bitmaps of R texels, never all zero.
void add_patches(ZuvoReconstruction& r, std::size_t side) {
  const std::size_t n = r.point_count();
  std::vector<float> axis(3 * n, 0.0f);
  // Sets just the x component of each row. Both half vectors share this array, which is enough for
  // tests that look at storage and not at patch shape.
  for (std::size_t i = 0; i < n; ++i) axis[3 * i] = 0.1f;
  r.point_set.patch_u_halfvec_xyz = NdArray<float>({n, 3}, axis);
  r.point_set.patch_v_halfvec_xyz = NdArray<float>({n, 3}, axis);
  std::vector<std::uint8_t> bitmaps(n * side * side * 4);
  // Each bitmap is filled with one value from 1 to 200: point 0 gets 1, point 199 gets 200, point
  // 200 gets 1 again. Zero is avoided because an all-zero bitmap counts as no patch.
  for (std::size_t i = 0; i < bitmaps.size(); ++i) bitmaps[i] = static_cast<std::uint8_t>(1 + i / (side * side * 4) % 200);
  r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<NdArray<std::uint8_t>>(
      NdArray<std::uint8_t>({n, side, side, 4}, bitmaps));
}

TEST(WebExport, PatchCellsNamePageAndSlot) {
  auto r = scene({{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 1}, {2, 2, 2, 1}, {3, 2, 2, 1}, {4, 2, 2, 1}},
                 {1, 1, 1, 1, 1, 1, 1});
  add_patches(r, 4);
  // Point 3's bitmap is empty: no tile.
  auto bitmaps = *r.point_set.patch_bitmaps_y_x_rgba;
  // A bitmap takes 4 * 4 * 4 = 64 bytes, so this clears exactly the fourth one.
  std::fill(bitmaps.values.begin() + 3 * 64, bitmaps.values.begin() + 4 * 64, 0);
  r.point_set.patch_bitmaps_y_x_rgba = std::make_shared<NdArray<std::uint8_t>>(bitmaps);
  WebExportOptions o;
  // A tile takes two texels more than its edge in each direction, 6 here, so 12 holds two and 11
  // would hold one.
  o.page_edge = 12;  // 2 × 2 tiles of 4 texels per page
  const auto e = build_web_export(r, o, kNone);
  ASSERT_TRUE(e.has_value());
  // Seven points less point 2, which is at infinity, and point 3, whose bitmap is empty. Four
  // tiles fill the first page and the fifth opens a second.
  EXPECT_EQ(e->report.patches, 5u);
  EXPECT_EQ(e->report.patch_size, 4u);
  EXPECT_FALSE(e->report.patch_bitmaps_rendered);
  ASSERT_EQ(e->files.size(), 3u);
  EXPECT_EQ(e->files[1].name, "patches-0.jpg");
  EXPECT_EQ(e->files[2].name, "patches-1.jpg");
  const auto doc = scene_of(*e);
  EXPECT_EQ(doc.find("points")->find("with_patch")->as_u64(), 5u);
  const auto bytes = decode_b64(doc.find("points_b64")->as_string());
  const std::size_t at = doc.find("points")->find("arrays")->find("patch_cell")->find("offset")->as_u64();
  // A cell holds the page from bit 24 up and the slot below it. Points without a tile take no
  // slot, so points 4 and 5 continue at 2 and 3, and point 6 is page 1, slot 0.
  const std::vector<std::uint32_t> cells{0, 1, kNoPatchCell, kNoPatchCell, 2, 3, 1u << 24};
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(read_at<std::uint32_t>(bytes, at + 4 * k), cells[k]) << k;
  const std::size_t u = doc.find("points")->find("arrays")->find("patch_u")->find("offset")->as_u64();
  EXPECT_EQ(read_at<float>(bytes, u), 0.1f);
  // Point 3 has a stored half vector of 0.1, but without a tile its entry is written as zero.
  EXPECT_EQ(read_at<float>(bytes, u + 12 * 3), 0.0f);

  // A tile that does not fit, and an atlas whose pages a cell cannot name.
  o.patch_size = 11;
  EXPECT_EQ(build_web_export(r, o, kNone).error().message(), "a 11-texel patch tile does not fit a 12-texel page");
  auto many = scene(std::vector<std::array<double, 4>>(257 * 2, {1, 1, 1, 1}), std::vector<std::uint32_t>(514, 1));
  // One-texel tiles take 3 by 3 texels on a page, so the 514 points can reach the page limit with
  // tiny bitmaps.
  add_patches(many, 1);
  WebExportOptions tight;
  tight.page_edge = 6;  // four 1-texel tiles per page: 129 pages
  EXPECT_TRUE(build_web_export(many, tight, kNone).has_value());
  tight.page_edge = 5;  // one tile per page: 514 pages
  // The eight bits above the slot can name pages 0 to 255, so 514 pages must be refused and not
  // wrap around.
  EXPECT_EQ(build_web_export(many, tight, kNone).error().message(),
            "the patch atlas needs 514 pages, more than the 256 a patch cell can name; --patch-size or --max-points "
            "makes it smaller");
}

TEST(WebExport, RenderedBitmapsGoThroughTheRenderer) {
  auto r = scene({{0, 0, 0, 1}, {1, 0, 0, 1}}, {1, 1});
  add_patches(r, 8);
  // Keeps the bitmaps aside and removes them from the reconstruction. The frames stay, so the
  // exporter has patches to place and must ask the renderer for their pixels.
  const auto stored = *r.point_set.patch_bitmaps_y_x_rgba;
  r.point_set.patch_bitmaps_y_x_rgba = nullptr;
  // A renderer with nothing to give is no error: the export succeeds with scene.json alone.
  const auto none = build_web_export(r, {}, kNone, [](const auto&, const auto&) {
    return std::expected<std::optional<NdArray<std::uint8_t>>, orvane_progress::Cancelled>(std::nullopt);
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->report.patches, 0u);
  EXPECT_FALSE(none->report.patch_bitmaps_rendered);
  EXPECT_EQ(none->files.size(), 1u);
  // Returned bitmaps are used like stored ones, but the report says that they were rendered.
  const auto made = build_web_export(r, {}, kNone, [&](const auto&, const auto&) {
    return std::expected<std::optional<NdArray<std::uint8_t>>, orvane_progress::Cancelled>(stored);
  });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->report.patches, 2u);
  EXPECT_EQ(made->report.patch_size, 8u);
  EXPECT_TRUE(made->report.patch_bitmaps_rendered);
  // Cancellation inside the renderer ends the whole export with the cancelled error.
  const auto stopped = build_web_export(r, {}, kNone, [](const auto&, const auto&) {
    return std::expected<std::optional<NdArray<std::uint8_t>>, orvane_progress::Cancelled>(
        std::unexpected(orvane_progress::Cancelled{}));
  });
  EXPECT_EQ(stopped.error().message(), "cancelled");
  // The photograph renderer finds no inline keypoints and no photographs here: splats.
  const auto plain = build_web_export(r, {}, kNone);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->report.patches, 0u);
  EXPECT_FALSE(plain->report.patch_bitmaps_rendered);
  // Patches off: nothing is rendered.
  WebExportOptions off;
  off.patches = false;
  bool called = false;
  (void)build_web_export(r, off, kNone, [&](const auto&, const auto&) {
    called = true;
    return std::expected<std::optional<NdArray<std::uint8_t>>, orvane_progress::Cancelled>(std::nullopt);
  });
  EXPECT_FALSE(called);
}

// Three images: a verified .sift thumbnail, only a photograph, neither.
struct ThumbScene {
  // Declared first, so the folder exists before the constructor body fills it and is removed after
  // r is destroyed.
  orvane_archive_io::testing::TempDir dir;
  ZuvoReconstruction r;
  ThumbScene() {
    const fs::path ws = dir.path() / "ws";
    fs::create_directories(ws);
    r = scene({{0, 0, 0, 1}}, {1}, 3);
    r.workspace_dir = ws;
    r.image_table.images[0].name = "a.jpg";
    r.image_table.images[1].name = "b.png";
    // The name climbs out of the workspace to a PNG that does exist, so a placeholder for this
    // image shows that the path was refused and not just missing.
    r.image_table.images[2].name = "../c.png";
    auto s = orvane_sift_format::testing::sample_data(4, 1);
    const fs::path sift = ws / "a.jpg.sift";
    EXPECT_TRUE(orvane_sift_format::write_sift(sift, s, 3).has_value());
    const auto meta = orvane_sift_format::read_sift_metadata(sift);
    reconstruction::SiftFiles files;
    files.feature_tool_hashes.assign(3, {});
    files.sift_content_hashes.assign(3, {});
    // The hash must be that of the .sift file just written, since it ties the file to the
    // reconstruction. The lists have one entry per image, and images 1 and 2 have no .sift file.
    files.sift_content_hashes[0] = *reconstruction::decode_xxh128_hex(meta->content_hash.content_xxh128);
    r.point_set.observation_source = files;
    std::vector<std::uint8_t> px;
    for (int k = 0; k < 64 * 48; ++k) px.insert(px.end(), {10, 20, 30});
    EXPECT_TRUE(camera::codecs::write_png(ws / "b.png", camera::image::ImageU8(64, 48, 3, px)).has_value());
    // Outside the workspace: never read.
    EXPECT_TRUE(camera::codecs::write_png(dir.path() / "c.png", camera::image::ImageU8(64, 48, 3, px)).has_value());
  }
};

// FNV-1a of some bytes.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  // The multiplication is meant to wrap modulo 2^64. The xor comes before it; swapping the two
  // would change every expected digest.
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Each file of an export by name, and the rendered bitmaps themselves (a JPEG may hide a changed texel).
std::vector<std::pair<std::string, std::uint64_t>> digests(const WebExport& e,
                                                           const NdArray<std::uint8_t>& bitmaps) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& f : e.files) out.emplace_back(f.name, fnv1a(f.bytes));
  // The bitmaps go last, because the photograph test skips the last entry when it compares files
  // on disk.
  out.emplace_back("bitmaps", fnv1a(bitmaps.values));
  return out;
}

// The textured-plane scene with its five photographs written into a workspace, twelve points with
// patch frames and no bitmaps: the export renders the bitmaps and thumbnails from the photographs.
struct PhotographScene {
  orvane_archive_io::testing::TempDir dir;
  // Must stay above r, whose initializer reads plane; members are initialized in the order of
  // declaration.
  patch::test_scene::PlaneScene plane{patch::keypoint_subpixel::test_support::subpixel_scene_options()};
  ZuvoReconstruction r = patch::keypoint_subpixel::test_support::scene_reconstruction(plane, 12);
  PhotographScene() {
    r.workspace_dir = dir.path() / "ws";
    fs::create_directories(r.workspace_dir);
    for (std::size_t i = 0; i < plane.size(); ++i)
      EXPECT_TRUE(
          camera::codecs::write_png(r.workspace_dir / r.image_table.images[i].name, plane.pyramids()[i][0])
              .has_value());
  }
};

TEST(WebExport, PhotographRenderedExportKeepsItsBytesForAnyThreadCount) {
  PhotographScene s;
  // Taken from the export before its photographs were read one at a time.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"scene.json", 4101577834028741200ull},
      {"patches-0.jpg", 10086481104691865187ull},
      {"thumbs-0.jpg", 16284474308021719503ull},
      {"bitmaps", 4114083627893221781ull},
  };
  // All photographs at once, and one photograph and one patch at a time; one thread and the pool.
  for (const auto limits :
       {patch::display_bitmaps::RenderLimits{}, patch::display_bitmaps::RenderLimits{0, 0}})
    for (const std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
      // The limit holds while this object lives, so it must outlast both renders below. It is
      // destroyed at the end of each round, and a thread count of 0 leaves the pool as it is.
      std::optional<tbb::global_control> limit;
      if (threads) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
      SkippedPhotographs skipped;
      const auto e =
          build_web_export(s.r, {}, kNone, default_patch_bitmap_renderer(&skipped, {}, limits), &skipped);
      ASSERT_TRUE(e.has_value()) << e.error().message();
      EXPECT_TRUE(e->report.patch_bitmaps_rendered);
      EXPECT_EQ(e->report.patches, 12u);
      EXPECT_EQ(e->report.thumbnails, (ThumbnailCounts{0, 0, 5, 0}));
      // The export holds encoded pages and no raw texels, so the renderer is run a second time
      // under the same limits to get them.
      const auto bitmaps = default_patch_bitmap_renderer(nullptr, {}, limits)(s.r, kNone);
      // The outer result says that nothing was cancelled, the inner one that there are bitmaps;
      // both are unwrapped below.
      ASSERT_TRUE(bitmaps.has_value() && bitmaps->has_value());
      EXPECT_EQ(digests(*e, **bitmaps), expected) << limits.photographs_bytes << " " << threads;
    }
  // The export as written, through write_web_export.
  const auto written = write_web_export(s.r, s.dir.path() / "out", {}, kNone);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // Stops before the last entry, "bitmaps", which is not a file.
  for (std::size_t k = 0; k + 1 < expected.size(); ++k) {
    std::ifstream in(s.dir.path() / "out" / expected[k].first, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    EXPECT_EQ(fnv1a(bytes), expected[k].second) << expected[k].first;
  }
}

TEST(WebExport, PhotographsThatDecodeToAnotherSizeAreCountedInTheWarning) {
  // Headers that do not tell the size, and pixels of 8 x 8 where every camera wants 160 x 120: after
  // decoding all five, the warning says that none has its camera's size.
  PhotographScene s;
  // Replaces the fixture's PNG files with text, so the size is not known until the decoder below
  // answers.
  for (const auto& im : s.r.image_table.images) std::ofstream(s.r.workspace_dir / im.name) << "no header";
  SkippedPhotographs skipped;
  const auto small =
      [](const fs::path&) -> std::expected<camera::image::ImageU8, camera::image::ImageDecodeError> {
    return camera::image::ImageU8(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 90));
  };
  WebExportOptions o;
  // Without thumbnails the patch atlas is the one source of warnings, and the list can be compared
  // whole.
  o.thumbnails = false;
  const auto e = build_web_export(s.r, o, kNone, default_patch_bitmap_renderer(&skipped, small), &skipped);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(
      e->report.warnings,
      std::vector<std::string>{
          "no patch atlas was written: the reconstruction carries no patch bitmaps and no photograph in " +
          s.r.workspace_dir.string() +
          " to render them from has its camera's size: 5 of them differ (im0.png is 8x8, its camera "
          "160x120)"});
}

TEST(WebExport, ThumbnailsCountTheirOrigins) {
  ThumbScene t;
  const auto e = build_web_export(t.r, {}, kNone);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // In the order file, sift, photographs, placeholders.
  EXPECT_EQ(e->report.thumbnails, (ThumbnailCounts{0, 1, 1, 1}));
  ASSERT_EQ(e->files.size(), 2u);
  EXPECT_EQ(e->files[1].name, "thumbs-0.jpg");
  const auto doc = scene_of(*e);
  // Page 0, slot 2: a placeholder takes a slot like any other image once an atlas is written.
  EXPECT_EQ(orvane_archive_io::json_value_text(*doc.find("cameras")->as_array()[2].find("thumb")), "[0,2]");

  // Stored rows serve only when there is one per image.
  auto stored = t.r;
  stored.image_table.thumbnails_y_x_rgb = std::make_shared<NdArray<std::uint8_t>>(
      NdArray<std::uint8_t>::zeros({3, 128, 128, 3}));
  EXPECT_EQ(build_web_export(stored, {}, kNone)->report.thumbnails, (ThumbnailCounts{3, 0, 0, 0}));
  // Two rows for three images: the stored rows are dropped altogether, and the counts fall back to
  // those of the first export.
  stored.image_table.thumbnails_y_x_rgb = std::make_shared<NdArray<std::uint8_t>>(
      NdArray<std::uint8_t>::zeros({2, 128, 128, 3}));
  EXPECT_EQ(build_web_export(stored, {}, kNone)->report.thumbnails, (ThumbnailCounts{0, 1, 1, 1}));

  // Only placeholders: no atlas, all counts 0.
  auto grey = scene({}, {}, 2);
  const auto g = build_web_export(grey, {}, kNone);
  EXPECT_EQ(g->report.thumbnails, (ThumbnailCounts{}));
  EXPECT_EQ(g->files.size(), 1u);

  // Cancelled before any image is decoded.
  std::atomic<bool> stop{true};
  EXPECT_EQ(build_web_export(t.r, {}, orvane_progress::Progress::create(nullptr, &stop)).error().message(),
            "cancelled");
}

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as an
// empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteWebExport, ReplacesWholeExportsOrNothing) {
  orvane_archive_io::testing::TempDir dir;
  // Neither folder exists yet, so the first write has to create both levels.
  const fs::path out = dir.path() / "a" / "b";
  auto r = scene({{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}}, {1, 1, 1});
  add_patches(r, 4);
  WebExportOptions o;
  o.page_edge = 11;  // one tile per page
  const auto first = write_web_export(r, out, o, kNone);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->files.front().first, "scene.json");
  ASSERT_EQ(first->files.size(), 4u);
  std::ofstream(out / "viewer.html") << "keep";
  for (const auto& [name, size] : first->files) EXPECT_EQ(fs::file_size(out / name), size) << name;
  const std::string scene_before = read_text(out / "scene.json");

  // A page whose temporary cannot be made: nothing changes and no temporary is left.
  auto built = build_web_export(r, {}, kNone);
  // The name is 256 characters long, one more than Linux file systems commonly allow. It comes
  // last, so the failure arrives after the other files have been written under temporary places.
  built->files.push_back({std::string(252, 'x') + ".jpg", {1, 2, 3}});
  const auto failed = publish_export(out, built->files);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("could not write the export: ")) << failed.error().message();
  EXPECT_EQ(read_text(out / "scene.json"), scene_before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
  // scene.json, three pages and viewer.html; a leftover temporary would make six.
  EXPECT_EQ(entries, 5u);

  // A smaller export removes the pages it no longer has, and nothing else.
  const auto second = write_web_export(r, out, {}, kNone);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fs::exists(out / "patches-0.jpg"));
  EXPECT_FALSE(fs::exists(out / "patches-1.jpg"));
  EXPECT_FALSE(fs::exists(out / "patches-2.jpg"));
  EXPECT_EQ(read_text(out / "viewer.html"), "keep");
  // With the default page edge the three tiles share one page, so the cells in the scene differ
  // from the first export.
  EXPECT_NE(read_text(out / "scene.json"), scene_before);

  // A directory that cannot be made.
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so creating the directories fails.
  EXPECT_EQ(write_web_export(r, dir.path() / "file" / "sub", {}, kNone).error().kind, WebExportError::Kind::Io);
}

TEST(WebExport, LargeAtlasesWarnAbove256MiB) {
  // Exactly 256 * 1024 * 1024 bytes is still allowed.
  EXPECT_FALSE(atlas_memory_warning(268435456u).has_value());
  // One byte over triggers the warning, though the size is shown in whole megabytes and still
  // reads 256.
  EXPECT_EQ(atlas_memory_warning(268435457u),
            "the atlases take 256 MB of GPU memory once decoded, more than the 256 MB a phone can be relied on to "
            "hold; --patch-size 12 quarters the patch atlas, and --max-points leaves points out");
  EXPECT_TRUE(atlas_memory_warning(3u << 29).value().starts_with("the atlases take 1536 MB"));
}

}  // namespace export_test
}  // namespace orvane_core::web_export
