#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane_archive_io/archive_io_error.hpp"
#include "orvane_archive_io/output_file.hpp"
#include "orvane_archive_io/temporary_name.hpp"

namespace orvane_archive_io {

// The value the next temporary name will take from the process-wide counter (shared by all formats).
std::uint64_t peek_temp_counter();

namespace atomic_detail {
struct TempFile {
  std::filesystem::path path;
  OutputFile file;
};
// The name of `target`'s temporaries before their digits: its final component as UTF-8 (invalid
// sequences replaced), "out" when it has none.
std::string temporary_base_of(const std::filesystem::path& target);
// A fresh temporary name for `base_name`: the next value of the shared counter, this process, the clock.
std::string next_temporary_name(const std::string& base_name);
// Creates a fresh folder beside `target` (mode 0o700), named as one of its temporaries.
std::expected<std::filesystem::path, IoError> create_temp_dir_beside(const std::filesystem::path& target);
// Creates a fresh temporary file beside `target` (O_CREAT|O_EXCL|O_NOFOLLOW, close-on-exec, mode 0o666
// before the umask), taking the next counter value while a name already exists. The temporaries of the
// same target that killed writers left behind are removed first.
std::expected<TempFile, IoError> create_temp_beside(const std::filesystem::path& target);
// fsync, close, rename over `target`, then sync its directory.
std::expected<void, IoError> commit(TempFile& temp, const std::filesystem::path& target);
// Syncs the directory that holds `target`, so that a rename into it survives a power loss.
std::expected<void, IoError> sync_directory_of(const std::filesystem::path& target);
// Deletes the file at `path`, ignoring any failure.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Deletes the temporary file when destroyed while armed, on every exit path.
class Remove {
public:
  explicit Remove(std::filesystem::path path) : path_(std::move(path)) {}
  Remove(const Remove&) = delete;
  Remove& operator=(const Remove&) = delete;
  ~Remove() {
    if (armed_) remove_quietly(path_);
  }
  void disarm() { armed_ = false; }

private:
  std::filesystem::path path_;
  bool armed_ = true;
};

template <class E>
E error_from_io(IoError e) {
  if constexpr (std::constructible_from<E, IoError>) return E(std::move(e));
  else return E::from_io(std::move(e));
}

template <class R>
struct expected_parts;
template <class T, class E>
struct expected_parts<std::expected<T, E>> {
  using value_type = T;
  using error_type = E;
};
}  // namespace atomic_detail

// Writes `path` all or nothing: `step(OutputFile&)` writes the whole file into a new temporary file
// in the target's directory ("." for a bare name), which is then synced and renamed over the target.
// The temporary's name (temporary_file_name) carries its writer, so that stale ones can be removed.
// `step` returns std::expected<T, E>; E must be constructible from IoError or have a static
// E::from_io(IoError) (ArchiveIoError has), and I/O failures of the routine (create, sync, rename)
// come back through it. The step's own error is returned unchanged.
// On any failure or exception the temporary file is removed and an existing target is untouched.
template <class Step>
auto write_atomically(const std::filesystem::path& path, Step&& step)
    -> std::invoke_result_t<Step&, OutputFile&> {
  using Result = std::invoke_result_t<Step&, OutputFile&>;
  using E = typename atomic_detail::expected_parts<Result>::error_type;
  static_assert(std::constructible_from<E, IoError> || requires(IoError e) { E::from_io(e); },
                "the error type needs a constructor or a static from_io taking IoError");

  auto temp = atomic_detail::create_temp_beside(path);
  if (!temp) return std::unexpected(atomic_detail::error_from_io<E>(std::move(temp.error())));
  atomic_detail::Remove guard(temp->path);
  Result result = step(temp->file);
  if (!result) {
    (void)temp->file.close();
    return result;
  }
  if (auto committed = atomic_detail::commit(*temp, path); !committed) {
    return std::unexpected(atomic_detail::error_from_io<E>(std::move(committed.error())));
  }
  guard.disarm();
  return result;
}

}  // namespace orvane_archive_io
