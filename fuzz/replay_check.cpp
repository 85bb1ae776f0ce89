// A stand-in fuzz target for the replay's own tests: it aborts on the input "crash" and returns 7 on
// "return 7", and accepts anything else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input == "crash") std::abort();
  return input == "return 7" ? 7 : 0;
}
