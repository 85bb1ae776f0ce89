// Decoding speed of ImageU8::read_rgb on real photographs beside the raw libraries on the same bytes
// (TurboJPEG into RGB, libpng's simplified reader into RGB), and a photograph-cache hit beside the bare
// stat it must make. MB/s counts decoded RGB bytes. The photographs come from scripts/test_photographs.

#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "orvane_core/camera/image.hpp"
#include "orvane_core/camera/image_test_support.hpp"
#include "orvane_core/camera/photograph_cache.hpp"

namespace {

using orvane_core::camera::image::ImageU8;
namespace testing = orvane_core::camera::image::testing;

// Reads the file whole, byte for byte. A file that can't be opened gives an empty vector, because
// the stream iterator then equals the end at once.
std::vector<unsigned char> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void BM_ReadRgb(benchmark::State& state, const char* name) {
  const auto path = testing::photograph(name);
  if (path.empty()) {
    state.SkipWithError("photograph missing");
    return;
  }
  // Kept outside the loop because the rate is worked out after it. Each pass decodes the same
  // photograph, so the last count multiplied by the iterations is the total.
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // Takes the path, not bytes in memory, so whatever read_rgb does to reach the data is timed
    // along with the decoding.
    auto img = ImageU8::read_rgb(path);
    bytes = img->byte_count();
    benchmark::DoNotOptimize(img);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_RawTurboJpeg(benchmark::State& state, const char* name) {
  const auto path = testing::photograph(name);
  if (path.empty()) {
    state.SkipWithError("photograph missing");
    return;
  }
  const auto data = file_bytes(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  // Parsed once before the clock starts, since the output buffer needs the size: a 640 x 480
  // picture takes 640 * 480 * 3 = 921,600 bytes.
  tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &sub, &cs);
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 3);
  for (auto _ : state) {
    // Pitch 0 means rows packed at w * 3 bytes, which is how out was sized. Handle and buffer are
    // reused, so no allocation of ours is timed.
    tjDecompress2(tj, data.data(), data.size(), out.data(), w, 0, h, TJPF_RGB, 0);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(tj);
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}

void BM_RawLibpng(benchmark::State& state, const char* name) {
  const auto path = testing::photograph(name);
  if (path.empty()) {
    state.SkipWithError("photograph missing");
    return;
  }
  const auto data = file_bytes(path);
  std::size_t size = 0;
  for (auto _ : state) {
    png_image image;
    // A png_image serves one read, so it is cleared and given its version again on each pass,
    // before libpng looks at it.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, data.data(), data.size());
    // Must follow the begin call, which fills in the file's own format, and precede
    // PNG_IMAGE_SIZE, which counts channels from this field.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> out(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
}

void BM_CacheHit(benchmark::State& state) {
  const auto path = testing::photograph("graf1.png");
  if (path.empty()) {
    state.SkipWithError("photograph missing");
    return;
  }
  orvane_core::camera::photograph_cache::PhotographCache cache(1ull << 30, 6);
  // Loads the photograph before timing, so that the gets in the loop find it already held.
  cache.get(path);
  for (auto _ : state) benchmark::DoNotOptimize(cache.get(path));
}

void BM_BareStat(benchmark::State& state) {
  const auto path = testing::photograph("graf1.png");
  if (path.empty()) {
    state.SkipWithError("photograph missing");
    return;
  }
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}

// The second argument only labels the run, as in BM_ReadRgb/leuvenA_jpg; the third is the name
// passed on. Each photograph is registered for both readers, so neighbouring rows compare
// directly.
BENCHMARK_CAPTURE(BM_ReadRgb, leuvenA_jpg, "leuvenA.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawTurboJpeg, leuvenA_jpg, "leuvenA.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadRgb, graf1_png, "graf1.png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawLibpng, graf1_png, "graf1.png")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHit);
BENCHMARK(BM_BareStat);

}  // namespace
