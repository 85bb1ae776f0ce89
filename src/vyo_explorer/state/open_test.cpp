/*
 * Runs the open job directly on the test's thread and judges it by its result and by the progress
 * phases it announced. A recording event sink collects the phase names and can raise the
 * cancellation flag at a chosen file, which makes cancelling repeatable without any timing.
 */
#include "vyo_explorer/state/open.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::state {
namespace {

namespace rc = orvane_core::reconstruction;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_demo;

// Records the phases started and sets the cancellation flag when the n-th "open" phase starts.
class Recorder final : public orvane_progress::EventSink {
 public:
  // With the default of 0 the recorder never cancels, since the count is already 1 at the first
  // comparison.
  explicit Recorder(int cancel_at_open = 0) : cancel_at_(cancel_at_open) {}
  void operator()(orvane_progress::Event e) override {
    const auto* start = std::get_if<orvane_progress::PhaseStart>(&e);
    if (!start) return;
    // Guards the list and the counter against events sent from several threads; the tests read the
    // list without the lock, after the job has returned.
    std::lock_guard lock(mutex_);
    started.emplace_back(start->name);
    // The short circuit lets only "open" phases advance the counter, so nested phases such as
    // "thumbnails" do not shift the file at which cancellation falls.
    if (start->name == "open" && ++opens_ == cancel_at_) cancel.store(true);
  }
  // The progress points at this recorder and its flag, so the recorder must outlive the job's run.
  orvane_progress::Progress progress() { return orvane_progress::Progress::create(this, &cancel); }

  std::vector<std::string> started;
  std::atomic<bool> cancel{false};

 private:
  std::mutex mutex_;
  int cancel_at_;
  int opens_ = 0;
};

TEST(OpenJob, CancellingDuringTheSecondOfThreeFilesOpensNone) {
  TempDir dir;
  const fs::path f = dir.path / "f.zuvo";
  ASSERT_TRUE(write_demo(f, 20));
  Recorder recorder(2);
  auto job = open::open_job({f, f, f});
  // The first file was complete when the flag rose, so this outcome shows that finished files are
  // discarded too.
  EXPECT_TRUE(std::holds_alternative<background::Cancelled>(job(recorder.progress())));
  // Two starts mean that the third file was never begun.
  EXPECT_EQ(std::count(recorder.started.begin(), recorder.started.end(), "open"), 2);
}

TEST(OpenJob, EmbeddedThumbnailsSkipTheirPhase) {
  TempDir dir;
  const fs::path plain = dir.path / "plain.zuvo";
  ASSERT_TRUE(write_demo(plain, 20));
  auto r = rc::load(plain, orvane_progress::Progress::none());
  ASSERT_TRUE(r);
  // Blank pictures are enough, because the job only asks whether the table is present.
  r->image_table.thumbnails_y_x_rgb = std::make_shared<const rc::NdArray<std::uint8_t>>(
      rc::NdArray<std::uint8_t>::zeros({r->image_count(), 128, 128, 3}));
  const fs::path embedded = dir.path / "embedded.zuvo";
  ASSERT_TRUE(rc::save(*r, embedded));

  // The same content is opened with and without embedded thumbnails, so a difference in phases
  // comes from the table alone.
  for (const auto& [path, want] : {std::pair{plain, true}, std::pair{embedded, false}}) {
    Recorder recorder;
    auto result = open::open_job({path})(recorder.progress());
    auto* opened = std::get_if<background::Opened>(&result);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->files.size(), 1u);
    // The demo's images have no pictures to read, so the build leaves the node without thumbnails.
    EXPECT_EQ(opened->files[0].thumbnails, nullptr) << path;
    EXPECT_EQ(std::count(recorder.started.begin(), recorder.started.end(), "thumbnails"), want ? 1 : 0) << path;
  }
}

}  // namespace
}  // namespace vyo_explorer::state
