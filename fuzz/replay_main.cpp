// The main of a fuzz target built without libFuzzer (the ordinary build's tests): it calls the target's
// entry point as libFuzzer replays a corpus, on the empty input first, then on every file named and every
// file below each folder named, in name order. A crash or a failed check ends the process, which fails the
// test; the last input it names is the one that did.
//   <target> PATH...

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

int run(const char* name, const std::vector<std::uint8_t>& bytes) {
  std::printf("%s\n", name);
  std::fflush(stdout);
  // Its own copy of exactly the input's size, as libFuzzer hands it over.
  std::vector<std::uint8_t> copy(bytes);
  const int rc = LLVMFuzzerTestOneInput(copy.data(), copy.size());
  // libFuzzer gives meaning to 0 (done) and -1 (keep out of the corpus) only.
  if (rc != 0 && rc != -1) {
    std::fprintf(stderr, "fuzz replay: the entry point returned %d on %s\n", rc, name);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...   (input files, or folders of them)\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> found;
      for (auto it = fs::recursive_directory_iterator(arg, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec)) found.push_back(it->path());
      if (ec) {
        std::fprintf(stderr, "fuzz replay: could not list %s: %s\n", arg.c_str(), ec.message().c_str());
        return 2;
      }
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "fuzz replay: no file or folder %s\n", arg.c_str());
      return 2;
    }
  }
  // A corpus that came out empty would pass without testing anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs in the paths given\n");
    return 2;
  }
  int failed = run("(empty input)", {});
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz replay: could not open %s\n", p.c_str());
      return 2;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    failed += run(p.c_str(), bytes);
  }
  std::printf("fuzz replay: %zu inputs, %d failed\n", inputs.size() + 1, failed);
  return failed == 0 ? 0 : 1;
}
