// The crafted feature files of tests/fixtures/hostile through every C++ reader and the verifier, each
// in a forked child with an address-space limit, so that a crash or a runaway allocation fails the
// case rather than the test run.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_sift_format/sift_reader.hpp"
#include "orvane_sift_format/sift_verifier.hpp"

namespace orvane_sift_format {
namespace {

// As large as a count can be, so a reader that takes the smaller of this and the feature count
// cuts nothing.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Current address-space size from the VmSize line of Linux's /proc, which counts in kB: a line
// with 204800 kB gives 209715200 bytes. stoull skips the leading blanks and stops at the unit.
// Without such a line the result is 0.
std::size_t vm_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().message();
}

// Every reader's outcome, one line each, computed in a child process.
std::vector<std::string> outcomes_in_child(const std::filesystem::path& path) {
  // The order here fixes which position of a case's expected list belongs to which call, so a new
  // reader needs a new outcome at the same place in each case.
  const std::vector<std::function<std::string()>> readers = {
      [&] { return outcome(read_sift(path)); },
      [&] { return outcome(read_sift_partial(path, 2)); },
      [&] { return outcome(read_sift_metadata(path)); },
      [&] { return outcome(read_sift_features(path)); },
      [&] { return outcome(read_sift_positions(path, kAll)); },
      [&] { return outcome(read_sift_positions(path, 1)); },
      [&] { return outcome(read_sift_keypoints(path, kAll)); },
      [&] { return outcome(read_sift_thumbnail(path)); },
      [&] {
        auto v = verify_sift(path);
        if (!v) return v.error().message();
        std::string text = v->valid ? "valid" : "invalid";
        for (const auto& p : v->problems) text += "; " + p;
        return text;
      },
  };
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // RLIMIT_AS bounds the whole address space, including what the test binary has mapped already,
    // so the 256 MiB of headroom is added to the present size. An allocation beyond it throws
    // bad_alloc, which the loop below turns into an "exception: " line.
    const rlim_t room = vm_bytes() + (std::size_t{256} << 20);
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string out;
    for (const auto& reader : readers) {
      try {
        out += reader();
      } catch (const std::exception& e) {
        out += std::string("exception: ") + e.what();
      }
      out += '\n';
    }
    // write may take fewer bytes than offered, so the loop resumes where it stopped. Leaving by
    // _exit afterwards skips the exit handlers and buffered output inherited from the parent.
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // Drain the pipe before waiting: a child with more text than the pipe holds blocks until someone
  // reads, and waiting first would hang both. End of file arrives only because the parent has
  // closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or a non-zero exit yields a single line, which cannot equal a list of nine outcomes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child ended abnormally: " + std::to_string(status)};
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

TEST(SiftHostileFiles, EveryReaderGivesTheFormatError) {
  const std::filesystem::path dir = std::filesystem::path(ORVANE_TEST_FIXTURES) / "hostile";
  const std::string size = "I/O error: entry size does not match its header" +
                           orvane_archive_io::ZipReader::damage_context(dir / "inflate_declared_max.sift",
                                                                        "thumbnail_y_x_rgb.128.128.3.uint8.zst");
  // Six features make 6 x 2 = 12 floats of 4 bytes, hence 48 bytes.
  const std::string positions =
      "Shape mismatch: features/positions_xy.6.2.float32.zst: expected 48 bytes (12 elements), got 0 bytes";
  const std::string shapes =
      "Shape mismatch: features/affine_shapes.6.2.2.float32.zst: expected 96 bytes (24 elements), got 0 bytes";
  const std::string descriptors =
      "Shape mismatch: features/descriptors.6.128.uint8.zst: expected 768 bytes (768 elements), got 0 bytes";
  // In the first file only the calls that decode the thumbnail fail. In the second a reader stops
  // at the first short array it meets, while the verifier goes on and lists all three.
  const struct {
    const char* file;
    std::vector<std::string> outcomes;
  } cases[] = {
      {"inflate_declared_max.sift", {size, size, "ok", "ok", "ok", "ok", "ok", size, size}},  // the thumbnail is deflated
      {"partial_short_arrays.sift",
       {positions, positions, "ok", positions, positions, positions, positions, "ok",
        "invalid; " + positions + "; " + shapes + "; " + descriptors}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(outcomes_in_child(dir / c.file), c.outcomes);
  }
}

}  // namespace
}  // namespace orvane_sift_format
