/*
 * Writes and parses the commit marker, checks by size and digest where each committed file lies,
 * and opens a model accordingly. On reading, the marker text is bounded and parsed strictly, then
 * every entry is hashed at its target or its temporary, and only when all are found do the
 * temporaries replace the plain names as sources. A missing, malformed or stale marker leads to
 * the plain names. Nothing here renames or deletes, so finishing a publish stays with the writer.
 */
#include "orvane_colmap/colmap_io/model_commit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "orvane_archive_io/temporary_name.hpp"
#include "orvane_colmap/colmap_io/directory_lock.hpp"

namespace orvane_colmap::colmap_io {

namespace {

namespace aio = orvane_archive_io;

constexpr std::string_view kMarkerHeader = "orvane colmap model commit 1\n";
// A marker lists at most the five files, each on a line of bounded length.
constexpr std::size_t kMaxMarkerBytes = 4096;

bool is_model_file_name(std::string_view name) {
  return std::find(kModelFileNames.begin(), kModelFileNames.end(), name) != kModelFileNames.end();
}

// The words of one marker line, split at single blanks.
std::optional<std::array<std::string_view, 4>> split_line(std::string_view line) {
  std::array<std::string_view, 4> words;
  for (std::size_t w = 0; w < 4; ++w) {
    const std::size_t blank = line.find(' ');
    // The first three words must end at a blank and the fourth must not contain one. "a b c" fails
    // at w == 2, where no blank is left, and "a b c d e" fails at w == 3, where one remains.
    if ((blank == std::string_view::npos) != (w == 3)) return std::nullopt;
    words[w] = line.substr(0, blank);
    if (words[w].empty()) return std::nullopt;
    line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  }
  return words;
}

// The size and digest of the file at `path`, when it is a regular file of `size` bytes.
bool file_holds(const std::filesystem::path& path, std::uint64_t size, aio::Digest digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size is compared before any reading, so a file of another length is refused without
  // hashing it.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
  if (same) {
    aio::Xxh3Stream hash;
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t seen = 0;
    while (true) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        same = false;
        break;
      }
      if (got == 0) break;
      seen += static_cast<std::uint64_t>(got);
      hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
    // The count of bytes read is checked as well, since the file may have grown or shrunk after
    // fstat.
    same = same && seen == size && hash.digest() == digest;
  }
  ::close(fd);
  return same;
}

std::string read_marker_text(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buf[1024];
  // The bound is tested before each read, so the text can reach 4096 + 1024 bytes. Going past the
  // limit is what lets parse_commit_marker see that the marker is too long, where stopping at the
  // limit would hide it.
  while (out.size() <= kMaxMarkerBytes) {
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure other than ENOENT counts as existing, so that an optional file behind, say, a
  // permission error is still opened and its error kept.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string format_commit_marker(std::span<const CommitEntry> entries) {
  std::string out(kMarkerHeader);
  for (const CommitEntry& e : entries)
    out += fmt::format("{} {} {} {}\n", e.name, e.temp, e.size, aio::format_hash(e.digest));
  return out;
}

std::optional<std::vector<CommitEntry>> parse_commit_marker(std::string_view text) {
  if (text.size() > kMaxMarkerBytes || !text.starts_with(kMarkerHeader)) return std::nullopt;
  text.remove_prefix(kMarkerHeader.size());
  std::vector<CommitEntry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Every line must end in a newline, so a last line that was cut short is refused.
    if (end == std::string_view::npos || out.size() == kModelFileNames.size()) return std::nullopt;
    const auto words = split_line(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!words) return std::nullopt;
    const auto [name, temp, size_text, digest_text] = *words;
    if (!is_model_file_name(name)) return std::nullopt;
    if (std::any_of(out.begin(), out.end(), [&](const CommitEntry& e) { return e.name == name; }))
      return std::nullopt;
    const auto parsed = aio::parse_temporary_name(temp, name);
    // The temporary must belong to this very name, which also keeps a marker from pointing at an
    // unrelated file.
    if (!parsed || !parsed->suffix.empty()) return std::nullopt;
    CommitEntry entry;
    entry.name = std::string(name);
    entry.temp = std::string(temp);
    const auto [ptr, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), entry.size);
    // The number must use up the whole word: "12x" stops at the x and is refused, as is a value
    // too large for 64 bits.
    if (ec != std::errc() || ptr != size_text.data() + size_text.size()) return std::nullopt;
    const auto digest = aio::parse_hash(digest_text);
    // Formatting the digest again accepts only the spelling that format_commit_marker writes.
    if (!digest || aio::format_hash(*digest) != digest_text) return std::nullopt;
    entry.digest = *digest;
    out.push_back(std::move(entry));
  }
  // A header without entries names no model, so it counts as no marker.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<CommitEntry>> read_commit_marker(const std::filesystem::path& dir) {
  const std::string text = read_marker_text(dir / kCommitMarkerName);
  if (text.empty()) return std::nullopt;
  return parse_commit_marker(text);
}

std::optional<std::vector<bool>> locate_committed(const std::filesystem::path& dir,
                                                  std::span<const CommitEntry> entries) {
  std::vector<bool> in_temp;
  in_temp.reserve(entries.size());
  for (const CommitEntry& e : entries) {
    // The target goes first because a publish killed between renames leaves some files already in
    // place and their temporaries gone.
    if (file_holds(dir / e.name, e.size, e.digest)) {
      in_temp.push_back(false);
    } else if (file_holds(dir / e.temp, e.size, e.digest)) {
      in_temp.push_back(true);
    } else {
      return std::nullopt;
    }
  }
  return in_temp;
}

ModelFiles open_model_files(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  std::optional<DirectoryLock> lock;
  // The path is resolved first so that a reader coming through a symbolic link locks the same
  // parent as the writer. If that fails there is no lock, and the opens below report what is
  // wrong. The lock lasts until return, over both the marker check and the opens.
  if (!ec) lock.emplace(DirectoryLock::shared(real.parent_path()));

  std::array<std::filesystem::path, kModelFileNames.size()> sources;
  for (std::size_t i = 0; i < kModelFileNames.size(); ++i) sources[i] = dir / kModelFileNames[i];
  if (const auto marker = read_commit_marker(dir)) {
    if (const auto in_temp = locate_committed(dir, *marker)) {
      for (std::size_t k = 0; k < marker->size(); ++k) {
        if (!(*in_temp)[k]) continue;
        // Entries follow the marker's order and sources follow kModelFileNames, so k cannot serve
        // as the index. The search always succeeds, because the parser refuses other names.
        const auto at = std::find(kModelFileNames.begin(), kModelFileNames.end(), (*marker)[k].name);
        sources[static_cast<std::size_t>(at - kModelFileNames.begin())] = dir / (*marker)[k].temp;
      }
    }
  }
  ModelFiles out;
  for (std::size_t i = 0; i < kModelFileNames.size(); ++i) {
    const std::filesystem::path shown = dir / kModelFileNames[i];
    // An optional file is read when it exists, even if it then cannot be opened.
    if (i >= kRequiredModelFiles && !exists_at(sources[i])) continue;
    auto opened = BinaryReader::open(sources[i], shown);
    // A temporary renamed since it was located (by a writer the lock could not hold off) is the file now.
    if (!opened && sources[i] != shown)
      out.files[i].emplace(BinaryReader::open(shown, shown));
    else
      out.files[i].emplace(std::move(opened));
  }
  return out;
}

}  // namespace orvane_colmap::colmap_io
