/*
 * Checks the thumbnail table against small PNG scenes in a temporary directory, where each
 * photograph has its own flat colour so that a row's first pixel tells which picture it came from.
 * The cases cover source counts and warnings, lookup after an image was deleted or when two share
 * a name, the wrapping of stored rows, and cancellation. Warnings are observed by swapping the
 * default logger, and progress through a sink that can raise the cancel flag itself.
 */
#include "vyo_explorer/document/display_thumbnails.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <sstream>

#include "orvane_archive_io/test_temp_dir.hpp"
#include "orvane_core/camera/codecs/codecs.hpp"
#include "orvane_core/camera/image.hpp"

namespace vyo_explorer::display_thumbnails {
namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;

// Warnings written from any thread while it lives.
struct WarningCapture {
  // The sink keeps a reference to this stream, so the stream must outlive the logger's use; the
  // destructor body restores the old logger before any member is destroyed.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  WarningCapture() {
    // The _mt sink locks around each write, which is needed because build warns from pool threads.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("[%n] [%l] %v");
    auto logger = std::make_shared<spdlog::logger>("thumbnail_capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~WarningCapture() { spdlog::set_default_logger(previous); }
  std::size_t count(const std::string& needle) const {
    const std::string text = out.str();
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// Image k's photograph is a flat colour (10·k, 200 − 10·k, 7); names without a file get nothing.
rc::ZuvoReconstruction scene(const fs::path& workspace, const std::vector<std::string>& names,
                             const std::vector<bool>& with_photograph) {
  rc::ZuvoReconstruction r;
  r.workspace_dir = workspace;
  for (std::size_t k = 0; k < names.size(); ++k) {
    rc::ZuvoImage image;
    image.name = names[k];
    r.image_table.images.push_back(image);
    // An image without a file still enters the table, and build then has to give it a placeholder.
    // with_photograph is indexed by k, so it must be at least as long as names, and the
    // directories of the names must exist before the write.
    if (!with_photograph[k]) continue;
    std::vector<std::uint8_t> px;
    // Both channels fit a byte for k up to 20; the largest scene here has 12 images, so its last
    // one, k = 11, is (110, 90, 7).
    for (int i = 0; i < 40 * 30; ++i) px.insert(px.end(), {std::uint8_t(10 * k), std::uint8_t(200 - 10 * k), 7});
    EXPECT_TRUE(orvane_core::camera::codecs::write_png(workspace / names[k],
                                                       orvane_core::camera::image::ImageU8(40, 30, 3, px)));
  }
  return r;
}

// A missing row gives black, which cannot pass for a scene colour since those have 7 in the last
// channel.
std::array<std::uint8_t, 3> first_pixel(const std::optional<RowView>& row) {
  if (!row) return {0, 0, 0};
  return {(*row)[0], (*row)[1], (*row)[2]};
}

std::array<std::uint8_t, 3> colour_of(std::size_t k) { return {std::uint8_t(10 * k), std::uint8_t(200 - 10 * k), 7}; }

TEST(DisplayThumbnails, CountsWarningsAndRowsByName) {
  orvane_archive_io::testing::TempDir dir;
  struct Case {
    std::vector<bool> photographs;
    std::size_t from_photographs, placeholders;
    bool made;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, false},                          // no images
      {{false, false, false}, 0, 3, false},       // nothing readable: no thumbnails, one warning each
      {{true, false, true}, 2, 1, true},          // a mix, the missing one mid grey inside the table
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.photographs.size(); ++k) names.push_back("img" + std::to_string(k) + ".png");
    // The two three-image cases get separate directories, 3/3 and 3/1, so that photographs written
    // for one are not found by the other.
    const fs::path ws = dir.path() / std::to_string(c.photographs.size()) / std::to_string(c.placeholders);
    fs::create_directories(ws);
    const rc::ZuvoReconstruction r = scene(ws, names, c.photographs);
    WarningCapture log;
    const auto built = DisplayThumbnails::build(r, orvane_progress::Progress::none());
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->from_sift, 0u);
    EXPECT_EQ(built->from_photographs, c.from_photographs);
    EXPECT_EQ(built->placeholders, c.placeholders);
    EXPECT_EQ(built->thumbnails != nullptr, c.made);
    EXPECT_EQ(log.count("[vyo_explorer::display_thumbnails] [warning] Display thumbnail: neither a .sift nor the "
                        "photograph "),
              c.placeholders);
    // Only the second case passes this condition; it pins the full path in the message and that
    // image 1 is reported once.
    if (c.placeholders > 0 && c.photographs.size() == 3 && !c.made) {
      EXPECT_EQ(log.count((ws / "img1.png").string() + " could be read; showing a placeholder"), 1u);
    }
    if (!c.made) continue;
    const DisplayThumbnails& t = *built->thumbnails;
    ASSERT_EQ(t.rows->shape, (std::vector<std::size_t>{3, 128, 128, 3}));
    EXPECT_EQ(first_pixel(row_for(&t, r, 0)), colour_of(0));
    // Image 1 has no file, but its grey row keeps its place in the table, so image 2 still sits at
    // row 2.
    EXPECT_EQ(first_pixel(row_for(&t, r, 1)), (std::array<std::uint8_t, 3>{128, 128, 128}));
    EXPECT_EQ(first_pixel(row_for(&t, r, 2)), colour_of(2));
    EXPECT_EQ(row_for(&t, r, 3), std::nullopt);
    // A borrowed view into the one shared array.
    EXPECT_EQ(row_for(&t, r, 2)->data(), t.rows->values.data() + 2 * ROW_BYTES);
  }
}

TEST(DisplayThumbnails, LaterVersionsFindRowsByNameAndSharedNamesByPosition) {
  orvane_archive_io::testing::TempDir dir;
  const rc::ZuvoReconstruction r =
      scene(dir.path(), {"a.png", "b.png", "c.png", "d.png", "e.png"}, {true, true, true, true, true});
  const auto built = DisplayThumbnails::build(r, orvane_progress::Progress::none());
  ASSERT_TRUE(built && built->thumbnails);
  // Image 2 of 5 deleted: the new position 2 is the old image 3.
  rc::ZuvoReconstruction later = r;
  // Leaves a, b, d, e: position 2 is now d.png, whose name leads to row 3 with colour (30, 170,
  // 7). Position 4 is past the four images, so it gives nothing although the table still has five
  // rows.
  later.image_table.images.erase(later.image_table.images.begin() + 2);
  EXPECT_EQ(first_pixel(row_for(built->thumbnails.get(), later, 2)), colour_of(3));
  EXPECT_EQ(row_for(built->thumbnails.get(), later, 4), std::nullopt);

  // Two images called alike keep their own pictures.
  const fs::path ws = dir.path() / "dup";
  fs::create_directories(ws / "x");
  rc::ZuvoReconstruction twins = scene(ws, {"a.png", "x/b.png", "c.png"}, {true, true, true});
  // The rename comes after the files are written, so images 0 and 2 both name the file a.png and
  // their colours could not tell the rows apart. That is why the checks below compare addresses.
  twins.image_table.images[2].name = "a.png";
  const auto made = DisplayThumbnails::build(twins, orvane_progress::Progress::none());
  ASSERT_TRUE(made && made->thumbnails);
  EXPECT_FALSE(made->thumbnails->row_by_name.contains("a.png"));
  EXPECT_EQ(made->thumbnails->row_by_name.at("x/b.png"), 1u);
  EXPECT_EQ(row_for(made->thumbnails.get(), twins, 0)->data(), made->thumbnails->row(0).data());
  EXPECT_EQ(row_for(made->thumbnails.get(), twins, 2)->data(), made->thumbnails->row(2).data());
  // names_to_rows itself keeps the later position.
  EXPECT_EQ(names_to_rows(twins.image_table.images).at("a.png"), 2u);
}

TEST(DisplayThumbnails, StoredRowsAreWrappedAndAreTheFallback) {
  rc::ZuvoReconstruction r;
  for (const char* name : {"a.jpg", "b.jpg"}) r.image_table.images.push_back(rc::ZuvoImage{.name = name});
  EXPECT_EQ(DisplayThumbnails::embedded(r), nullptr);
  std::vector<std::uint8_t> stored(2 * ROW_BYTES, 5);
  // This is the first byte of row 1, so row 0 begins with 5 and row 1 with 6.
  stored[ROW_BYTES] = 6;
  r.image_table.thumbnails_y_x_rgb =
      std::make_shared<const rc::NdArray<std::uint8_t>>(std::vector<std::size_t>{2, 128, 128, 3}, stored);
  const auto embedded = DisplayThumbnails::embedded(r);
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->rows.get(), r.image_table.thumbnails_y_x_rgb.get());  // shared, not copied
  EXPECT_EQ(embedded->row_by_name.at("b.jpg"), 1u);
  // A name the display set does not know falls back to the stored row at the same position.
  rc::ZuvoReconstruction renamed = r;
  renamed.image_table.images[1].name = "new.jpg";
  EXPECT_EQ((*row_for(embedded.get(), renamed, 1))[0], 6);
  EXPECT_EQ((*row_for(nullptr, renamed, 0))[0], 5);
  EXPECT_EQ(row_for(nullptr, renamed, 2), std::nullopt);
  // Without stored rows an unknown name has no row.
  renamed.image_table.thumbnails_y_x_rgb.reset();
  // Only renamed dropped its reference; embedded still holds the array, but neither its map nor
  // its shared set knows new.jpg.
  EXPECT_EQ(row_for(embedded.get(), renamed, 1), std::nullopt);
}

// Counts the count reports; can raise the cancellation flag at the n-th.
struct CountingSink final : orvane_progress::EventSink {
  // Reports can come from several pool threads at once, so the counter is atomic, and each
  // increment hands its call a different number: exactly one call can equal cancel_after. The
  // default -1 matches none, so flag may then stay null.
  std::atomic<int> counts{0};
  std::atomic<bool>* flag = nullptr;
  int cancel_after = -1;
  void operator()(orvane_progress::Event event) override {
    if (const auto* c = std::get_if<orvane_progress::Count>(&event)) {
      EXPECT_EQ(c->label, "images");
      const int n = ++counts;
      if (n == cancel_after) flag->store(true);
    }
  }
};

TEST(DisplayThumbnails, CancellingReadsNoMoreAndGivesOnlyTheError) {
  orvane_archive_io::testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<bool> photos;
  for (int k = 0; k < 12; ++k) {
    names.push_back(std::to_string(k) + ".png");
    photos.push_back(true);
  }
  const rc::ZuvoReconstruction r = scene(dir.path(), names, photos);
  {
    std::atomic<bool> flag{true};
    CountingSink sink;
    const auto built = DisplayThumbnails::build(r, orvane_progress::Progress::create(&sink, &flag));
    EXPECT_FALSE(built.has_value());
    EXPECT_EQ(sink.counts.load(), 0);  // cancelled before: no row read, none counted
  }
  {
    std::atomic<bool> flag{false};
    CountingSink sink;
    sink.flag = &flag;
    // The flag goes up inside the twelfth count, so only the check after the parallel loop can
    // notice it, and twelve complete rows are thrown away.
    sink.cancel_after = 12;  // every job has finished when the flag goes up
    const auto built = DisplayThumbnails::build(r, orvane_progress::Progress::create(&sink, &flag));
    EXPECT_FALSE(built.has_value());
    EXPECT_EQ(sink.counts.load(), 12);
  }
  {
    std::atomic<bool> flag{false};
    CountingSink sink;
    const auto built = DisplayThumbnails::build(r, orvane_progress::Progress::create(&sink, &flag));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(sink.counts.load(), 12);
    EXPECT_EQ(built->from_photographs, 12u);
  }
}

}  // namespace
}  // namespace vyo_explorer::display_thumbnails
