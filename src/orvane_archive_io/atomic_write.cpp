#include "orvane_archive_io/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orvane_archive_io {

namespace {

std::atomic<std::uint64_t> TEMP_COUNTER{0};

// Bounds the search for a free name; each try takes a fresh counter value.
constexpr int kMaxNameAttempts = 1000;

// The text of a file name with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b0 = static_cast<unsigned char>(raw[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, cp = b0 & 0x1F, min = 0x80;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, cp = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, cp = b0 & 0x07, min = 0x10000;
    std::size_t k = 1;
    bool ok = n != 0;
    for (; ok && k < n; ++k) {
      if (i + k >= raw.size() || (static_cast<unsigned char>(raw[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
    }
    if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(k, 1);
    }
  }
  return out;
}

std::uint32_t subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint32_t>(ns % 1'000'000'000);
}

}  // namespace

std::string temporary_file_name(const std::string& base_name, std::uint32_t pid, std::uint64_t counter,
                                std::uint32_t stamp_ns) {
  return fmt::format("{}.tmp{:08x}{:08x}{:08x}", base_name, pid, counter, stamp_ns);
}

std::uint64_t peek_temp_counter() { return TEMP_COUNTER.load(); }

namespace atomic_detail {

std::expected<TempFile, IoError> create_temp_beside(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string file = target.filename().string();
  const std::string base = (file.empty() || file == "." || file == "..") ? std::string("out") : lossy_utf8(file);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t counter = TEMP_COUNTER.fetch_add(1);
    std::filesystem::path path = dir / temporary_file_name(base, pid, counter, subsecond_nanos());
    // Exclusive and without following links: an existing file or link of that name is never reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{std::move(path), OutputFile(fd)};
    if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<void, IoError> commit(TempFile& temp, const std::filesystem::path& target) {
  if (auto s = temp.file.sync(); !s) {
    (void)temp.file.close();
    return s;
  }
  if (auto s = temp.file.close(); !s) return s;
  if (std::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void remove_quietly(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace atomic_detail

}  // namespace orvane_archive_io
