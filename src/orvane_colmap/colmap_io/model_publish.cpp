#include "orvane_colmap/colmap_io/model_publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/folder_exchange.hpp"
#include "orvane_archive_io/temporary_name.hpp"
#include "orvane_colmap/colmap_io/directory_lock.hpp"
#include "orvane_colmap/colmap_io/model_commit.hpp"

namespace orvane_colmap::colmap_io {

namespace {

namespace aio = orvane_archive_io;
namespace fs = std::filesystem;

ColmapIoError io_errno(int err) { return ColmapIoError::io_error(aio::IoError::from_errno(err)); }

bool lstat_at(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

std::expected<void, ColmapIoError> sync_dir(const fs::path& dir) {
  if (auto synced = aio::sync_directory(dir); !synced) return std::unexpected(ColmapIoError::io_error(synced.error()));
  return {};
}

std::vector<std::string> entries_of(const fs::path& dir) { return aio::directory_entries(dir); }

// Deletes the files registered with it when destroyed armed (and the staging folder, once empty).
class StagedFiles {
 public:
  explicit StagedFiles(fs::path folder = {}) : folder_(std::move(folder)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    if (!armed_) return;
    for (const fs::path& p : paths_) (void)::unlink(p.c_str());
    if (!folder_.empty()) (void)::rmdir(folder_.c_str());
  }
  void add(fs::path p) { paths_.push_back(std::move(p)); }
  void release() { armed_ = false; }

 private:
  fs::path folder_;
  std::vector<fs::path> paths_;
  bool armed_ = true;
};

struct Staged {
  fs::path path;
  std::uint64_t size = 0;
  aio::Digest digest = 0;
};

// Writes file `index` into `path` (created afresh) and syncs it.
std::expected<Staged, ColmapIoError> fill_into(aio::OutputFile file, fs::path path, std::size_t index,
                                               const FillModelFile& fill) {
  BinaryWriter out(std::move(file));
  COLMAP_TRY_VOID(fill(index, out));
  COLMAP_TRY_VOID(out.finish());
  return Staged{std::move(path), out.size(), out.digest()};
}

ColmapIoError cannot_create(const fs::path& shown, aio::IoError e) {
  return ColmapIoError::file_access(kFailedToCreateFile, shown.string(), std::move(e));
}

// File `index` as a fresh temporary beside its target in `folder`.
std::expected<Staged, ColmapIoError> stage_temporary(const fs::path& folder, const fs::path& shown,
                                                     std::size_t index, const FillModelFile& fill,
                                                     StagedFiles& staged) {
  auto temp = aio::atomic_detail::create_temp_beside(folder / kModelFileNames[index]);
  if (!temp) return std::unexpected(cannot_create(shown, std::move(temp.error())));
  staged.add(temp->path);
  return fill_into(std::move(temp->file), temp->path, index, fill);
}

// File `index` under its own name in the fresh staging folder.
std::expected<Staged, ColmapIoError> stage_named(const fs::path& staging, const fs::path& shown,
                                                 std::size_t index, const FillModelFile& fill,
                                                 StagedFiles& staged) {
  fs::path path = staging / kModelFileNames[index];
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(cannot_create(shown, aio::IoError::from_errno(errno)));
  staged.add(path);
  return fill_into(aio::OutputFile(fd), std::move(path), index, fill);
}

// Finishes or drops the publish of a writer that was killed while its marker stood. Without the lock
// (a file system without flock) only a marker whose writers are provably gone is touched.
std::expected<void, ColmapIoError> settle_marker(const fs::path& real, bool locked) {
  const fs::path marker = real / kCommitMarkerName;
  struct stat mst {};
  if (!lstat_at(marker, mst)) return {};
  const auto entries = read_commit_marker(real);
  if (entries && !locked) {
    for (const CommitEntry& e : *entries) {
      const auto name = aio::parse_temporary_name(e.temp, e.name);
      if (!name || !aio::temp_owner_is_gone(name->owner, static_cast<std::int64_t>(mst.st_mtim.tv_sec)))
        return {};
    }
  }
  if (entries) {
    if (const auto in_temp = locate_committed(real, *entries)) {
      for (std::size_t k = 0; k < entries->size(); ++k) {
        if (!(*in_temp)[k]) continue;
        const CommitEntry& e = (*entries)[k];
        if (::rename((real / e.temp).c_str(), (real / e.name).c_str()) != 0 && errno != ENOENT)
          return std::unexpected(io_errno(errno));
      }
      COLMAP_TRY_VOID(sync_dir(real));
    }
  }
  // A marker we cannot read was never a whole one of ours: markers are written atomically.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno(errno));
  return sync_dir(real);
}

// True when `real` may trade places with a staging folder: nothing in it but model files, not a mount
// point nor the working directory, writable, and without extended attributes (ACLs, labels) that a new
// folder would not carry.
bool can_exchange(const fs::path& real, const fs::path& parent) {
  if (!aio::folder_may_trade_places(real, parent)) return false;
  for (const std::string& name : entries_of(real)) {
    if (std::find(kModelFileNames.begin(), kModelFileNames.end(), name) == kModelFileNames.end())
      return false;
    struct stat st {};
    if (!lstat_at(real / name, st) || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// Empties and removes a folder that held a model beside `real`: the old model after an exchange, or the
// staging folder of a killed writer. Only the model's files and our temporaries are deleted; anything
// else (a file created in the model folder just before the exchange) goes back into `real`.
void retire_folder(const fs::path& old, const fs::path& real) {
  for (const std::string_view name : kModelFileNames) {
    (void)::unlink((old / name).c_str());
    (void)aio::remove_stale_temporaries(old, name);
  }
  (void)::unlink((old / kCommitMarkerName).c_str());
  (void)aio::remove_stale_temporaries(old, kCommitMarkerName);
  for (const std::string& name : entries_of(old))
    (void)::renameat2(AT_FDCWD, (old / name).c_str(), AT_FDCWD, (real / name).c_str(), RENAME_NOREPLACE);
  (void)::rmdir(old.c_str());
}

// Removes what killed writers left in and beside `real`.
void clear_leftovers(const fs::path& real, const fs::path& parent) {
  for (const std::string_view name : kModelFileNames) (void)aio::remove_stale_temporaries(real, name);
  (void)aio::remove_stale_temporaries(real, kCommitMarkerName);
  const std::string base = aio::atomic_detail::temporary_base_of(real);
  for (const std::string& name : aio::stale_temporaries(parent, base, {}, aio::TempKind::Directory))
    retire_folder(parent / name, real);
}

std::expected<void, ColmapIoError> publish_with_marker(const fs::path& real,
                                                       const std::vector<CommitEntry>& entries,
                                                       StagedFiles& staged) {
  const std::string text = format_commit_marker(entries);
  auto marked = aio::write_atomically(
      real / kCommitMarkerName, [&](aio::OutputFile& f) -> std::expected<void, aio::IoError> {
        return f.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      });
  if (!marked) return std::unexpected(ColmapIoError::io_error(std::move(marked.error())));
  // From here the marker makes the temporaries the model; they are no longer ours to delete.
  staged.release();
  for (const CommitEntry& e : entries)
    if (::rename((real / e.temp).c_str(), (real / e.name).c_str()) != 0)
      return std::unexpected(io_errno(errno));
  COLMAP_TRY_VOID(sync_dir(real));
  if (::unlink((real / kCommitMarkerName).c_str()) != 0) return std::unexpected(io_errno(errno));
  return sync_dir(real);
}

CommitEntry entry_of(std::size_t index, const Staged& s) {
  return CommitEntry{std::string(kModelFileNames[index]), s.path.filename().string(), s.size, s.digest};
}

// What the exchange route came to: the model published; or, when the exchange could not be made, the
// staged files moved over as temporaries in the model folder (with the lock still held for the marker's
// publish); or neither, when not even a staging folder could be made.
struct Exchanged {
  bool published = false;
  std::vector<CommitEntry> moved;
};

std::expected<Exchanged, ColmapIoError> publish_by_exchange(const fs::path& dir, const fs::path& real,
                                                            const fs::path& parent, const FillModelFile& fill,
                                                            std::optional<DirectoryLock>& lock,
                                                            StagedFiles& into) {
  auto staging = aio::atomic_detail::create_temp_dir_beside(real);
  if (!staging) return Exchanged{};  // the marker route still works
  StagedFiles staged(*staging);
  std::vector<Staged> files;
  for (std::size_t i = 0; i < kModelFileNames.size(); ++i) {
    COLMAP_TRY(file, stage_named(*staging, dir / kModelFileNames[i], i, fill, staged));
    files.push_back(std::move(file));
  }
  COLMAP_TRY_VOID(sync_dir(*staging));

  lock.emplace(DirectoryLock::exclusive(parent));
  COLMAP_TRY_VOID(settle_marker(real, lock->held()));
  if (can_exchange(real, parent) && aio::take_owner_and_mode(*staging, real) &&
      aio::exchange_folders(*staging, real)) {
    staged.release();
    const auto synced = sync_dir(parent);
    retire_folder(*staging, real);
    if (!synced) return std::unexpected(synced.error());
    return Exchanged{true, {}};
  }
  // Something came into the folder meanwhile, or the file system cannot exchange: move the staged
  // files over as temporaries.
  Exchanged out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto temp = aio::atomic_detail::create_temp_beside(real / kModelFileNames[i]);
    if (!temp) return std::unexpected(cannot_create(dir / kModelFileNames[i], std::move(temp.error())));
    into.add(temp->path);
    (void)temp->file.close();
    if (::rename(files[i].path.c_str(), temp->path.c_str()) != 0) return std::unexpected(io_errno(errno));
    files[i].path = temp->path;
    out.moved.push_back(entry_of(i, files[i]));
  }
  return out;
}

}  // namespace

std::expected<void, ColmapIoError> publish_model(const fs::path& dir, const FillModelFile& fill) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  const fs::path parent = real.parent_path();

  bool exchange = false;
  {
    const DirectoryLock lock = DirectoryLock::exclusive(parent);
    COLMAP_TRY_VOID(settle_marker(real, lock.held()));
    clear_leftovers(real, parent);
    exchange = can_exchange(real, parent);
  }

  std::optional<DirectoryLock> lock;
  StagedFiles staged;
  std::vector<CommitEntry> entries;
  if (exchange) {
    COLMAP_TRY(exchanged, publish_by_exchange(dir, real, parent, fill, lock, staged));
    if (exchanged.published) return {};
    entries = std::move(exchanged.moved);
  }
  if (entries.empty()) {
    for (std::size_t i = 0; i < kModelFileNames.size(); ++i) {
      COLMAP_TRY(file, stage_temporary(real, dir / kModelFileNames[i], i, fill, staged));
      entries.push_back(entry_of(i, file));
    }
    lock.emplace(DirectoryLock::exclusive(parent));
    COLMAP_TRY_VOID(settle_marker(real, lock->held()));
  }
  return publish_with_marker(real, entries, staged);
}

std::expected<void, ColmapIoError> write_file_atomically(
    const fs::path& path, const std::function<std::expected<void, ColmapIoError>(BinaryWriter&)>& fill) {
  auto temp = aio::atomic_detail::create_temp_beside(path);
  if (!temp) return std::unexpected(cannot_create(path, std::move(temp.error())));
  StagedFiles staged;
  staged.add(temp->path);
  BinaryWriter out(std::move(temp->file));
  COLMAP_TRY_VOID(fill(out));
  COLMAP_TRY_VOID(out.finish());
  if (::rename(temp->path.c_str(), path.c_str()) != 0) return std::unexpected(io_errno(errno));
  staged.release();
  if (auto s = aio::atomic_detail::sync_directory_of(path); !s)
    return std::unexpected(ColmapIoError::io_error(s.error()));
  return {};
}

}  // namespace orvane_colmap::colmap_io
