#include "orvane_core/web_export/publish.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/folder_exchange.hpp"
#include "orvane_colmap/colmap_io/directory_lock.hpp"

namespace orvane_core::web_export {

namespace {

namespace aio = orvane_archive_io;
namespace fs = std::filesystem;

WebExportError io_at(const fs::path& path, int err) {
  return WebExportError::io(fmt::format("{}: {}", path.string(), std::strerror(err)), err);
}
WebExportError io_at(const fs::path& path, const aio::IoError& e) {
  return WebExportError::io(fmt::format("{}: {}", path.string(), e.message()), e.code);
}

// The page number of "<prefix><k>.jpg", or nothing for another name.
std::optional<std::size_t> page_number(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".jpg") || name.size() < prefix.size() + 4) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t k = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return k;
}

bool is_export_name(std::string_view name) {
  return name == "scene.json" || page_number(name, "patches-") || page_number(name, "thumbs-");
}

// A temporary of an export file, as create_temp_beside names them.
bool is_export_temporary(std::string_view name) {
  const std::size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos) return false;
  const std::string_view base = name.substr(0, at);
  return is_export_name(base) && aio::parse_temporary_name(name, base).has_value();
}

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// True when every entry under `dir` but the export's own (at the top) can be hard-linked into a sibling:
// regular files and links on `dev`, and folders of them.
bool linkable_tree(const fs::path& dir, dev_t dev, bool top) {
  for (const std::string& name : aio::directory_entries(dir)) {
    if (top && (is_export_name(name) || is_export_temporary(name))) continue;
    struct stat st {};
    if (!lstat_of(dir / name, st) || st.st_dev != dev) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!linkable_tree(dir / name, dev, false)) return false;
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return false;
    }
  }
  return true;
}

// Hard links of the entries of `from` (but the export's own at the top) in `to`, folders made anew
// with their permission bits; false at the first that cannot be made.
bool link_tree(const fs::path& from, const fs::path& to, bool top) {
  for (const std::string& name : aio::directory_entries(from)) {
    if (top && (is_export_name(name) || is_export_temporary(name))) continue;
    struct stat st {};
    if (!lstat_of(from / name, st)) return false;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir((to / name).c_str(), 0700) != 0 || !link_tree(from / name, to / name, false) ||
          !aio::take_owner_and_mode(to / name, from / name))
        return false;
    } else if (::linkat(AT_FDCWD, (from / name).c_str(), AT_FDCWD, (to / name).c_str(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// True when `p` holds what `q` holds: the same file, or a file or link of the same content.
bool same_entry(const fs::path& p, const struct stat& ps, const fs::path& q, const struct stat& qs) {
  if (ps.st_dev == qs.st_dev && ps.st_ino == qs.st_ino) return true;
  if ((ps.st_mode & S_IFMT) != (qs.st_mode & S_IFMT) || ps.st_size != qs.st_size) return false;
  if (S_ISLNK(ps.st_mode)) {
    std::error_code a, b;
    return fs::read_symlink(p, a) == fs::read_symlink(q, b) && !a && !b;
  }
  if (!S_ISREG(ps.st_mode)) return false;
  std::ifstream x(p, std::ios::binary), y(q, std::ios::binary);
  std::vector<char> bx(1 << 16), by(1 << 16);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return x.eof() && y.eof();
}

// Empties and removes a folder that held an export beside `real`: the old folder after an exchange, or
// a killed writer's staging folder. Export files and their temporaries are deleted, and so are copies of
// what `real` holds; anything else (a file made in the folder just before the exchange) goes back into
// `real`, or stays where it is when `real` holds another file of its name.
void retire(const fs::path& old, const fs::path& real, bool top) {
  for (const std::string& name : aio::directory_entries(old)) {
    const fs::path p = old / name;
    const fs::path q = real / name;
    struct stat ps {};
    struct stat qs {};
    if (!lstat_of(p, ps)) continue;
    if (top && (is_export_name(name) || is_export_temporary(name)) && !S_ISDIR(ps.st_mode)) {
      (void)::unlink(p.c_str());
    } else if (!lstat_of(q, qs)) {
      (void)::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, q.c_str(), RENAME_NOREPLACE);
    } else if (S_ISDIR(ps.st_mode) && S_ISDIR(qs.st_mode)) {
      retire(p, q, false);
    } else if (!S_ISDIR(ps.st_mode) && same_entry(p, ps, q, qs)) {
      (void)::unlink(p.c_str());
    }
  }
  (void)::rmdir(old.c_str());
}

// Deletes the files registered with it when destroyed armed, then the staging folder.
class Staging {
 public:
  explicit Staging(fs::path folder) : folder_(std::move(folder)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!armed_) return;
    if (!real_.empty()) {
      retire(folder_, real_, true);
    } else {
      (void)::rmdir(folder_.c_str());
    }
  }
  // From the first link in, the folder is emptied as a killed writer's would be.
  void retire_into(fs::path real) { real_ = std::move(real); }
  void release() { armed_ = false; }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  fs::path real_;
  bool armed_ = true;
};

// Writes `file` under its own name into `folder` and syncs it; errors name `shown`.
std::expected<void, WebExportError> write_named(const fs::path& folder, const WebExportFile& file,
                                                const fs::path& shown) {
  const fs::path path = folder / file.name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_at(shown, errno));
  aio::OutputFile out(fd);
  if (auto w = out.write_all(file.bytes); !w) return std::unexpected(io_at(shown, w.error()));
  if (auto s = out.sync(); !s) return std::unexpected(io_at(shown, s.error()));
  if (auto c = out.close(); !c) return std::unexpected(io_at(shown, c.error()));
  return {};
}

// The export files as temporaries beside their targets, renamed in pages first and scene.json (the
// first file) last, then the pages of an earlier, larger export removed.
std::expected<void, WebExportError> publish_by_renames(const fs::path& out_dir, std::span<const WebExportFile> files) {
  std::vector<aio::atomic_detail::TempFile> temps;
  std::vector<std::unique_ptr<aio::atomic_detail::Remove>> guards;
  temps.reserve(files.size());
  for (const auto& f : files) {
    auto temp = aio::atomic_detail::create_temp_beside(out_dir / f.name);
    if (!temp) return std::unexpected(io_at(out_dir / f.name, temp.error()));
    guards.push_back(std::make_unique<aio::atomic_detail::Remove>(temp->path));
    temps.push_back(std::move(*temp));
    if (auto w = temps.back().file.write_all(f.bytes); !w) return std::unexpected(io_at(out_dir / f.name, w.error()));
  }
  std::size_t patch_pages = 0, thumb_pages = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::size_t i = (k + 1) % files.size();
    if (auto c = aio::atomic_detail::commit(temps[i], out_dir / files[i].name); !c)
      return std::unexpected(io_at(out_dir / files[i].name, c.error()));
    guards[i]->disarm();
    if (page_number(files[i].name, "patches-")) ++patch_pages;
    if (page_number(files[i].name, "thumbs-")) ++thumb_pages;
  }
  for (const std::string& name : aio::directory_entries(out_dir)) {
    const auto p = page_number(name, "patches-");
    const auto t = page_number(name, "thumbs-");
    struct stat st {};
    if (((p && *p >= patch_pages) || (t && *t >= thumb_pages)) && lstat_of(out_dir / name, st) && S_ISREG(st.st_mode))
      (void)::unlink((out_dir / name).c_str());
  }
  return {};
}

enum class Exchange { Published, NotPossible };

// The new files and links to everything else in a staging folder beside `real`, which then trades places
// with it; NotPossible (nothing changed) when the folder or the file system does not allow it.
std::expected<Exchange, WebExportError> publish_by_exchange(const fs::path& out_dir, const fs::path& real,
                                                            const fs::path& parent,
                                                            std::span<const WebExportFile> files) {
  struct stat rs {};
  if (!lstat_of(real, rs) || !aio::folder_may_trade_places(real, parent, true) || !linkable_tree(real, rs.st_dev, true))
    return Exchange::NotPossible;
  // A process standing in the folder (or below it) follows it to the new one: the working directory is
  // taken up again by its path after the exchange, before the old folder is emptied.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const bool stands_inside = !ec && std::ranges::mismatch(real, cwd).in1 == real.end();
  auto made = aio::atomic_detail::create_temp_dir_beside(real);
  if (!made) return Exchange::NotPossible;
  Staging staging(*made);
  staging.retire_into(real);
  for (const auto& f : files)
    if (auto w = write_named(staging.folder(), f, out_dir / f.name); !w) return std::unexpected(w.error());
  if (!link_tree(real, staging.folder(), true) || !aio::take_owner_and_mode(staging.folder(), real))
    return Exchange::NotPossible;
  if (auto s = aio::sync_directory(staging.folder()); !s) return std::unexpected(io_at(out_dir, s.error()));
  if (!aio::exchange_folders(staging.folder(), real)) return Exchange::NotPossible;
  if (stands_inside) (void)::chdir(cwd.c_str());
  // The staging name now holds the old export: empty it, keeping anything made meanwhile.
  const auto synced = aio::sync_directory(parent);
  if (!synced) return std::unexpected(io_at(out_dir, synced.error()));
  return Exchange::Published;
}

}  // namespace

std::expected<void, WebExportError> publish_export(const fs::path& out_dir, std::span<const WebExportFile> files) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(io_at(out_dir, ec.value()));
  // A folder where a file goes would fail the publish half way; a rename replaces anything else.
  for (const auto& f : files) {
    struct stat st {};
    if (lstat_of(out_dir / f.name, st) && S_ISDIR(st.st_mode)) return std::unexpected(io_at(out_dir / f.name, EISDIR));
  }
  const fs::path real = fs::canonical(out_dir, ec);
  if (ec) return std::unexpected(io_at(out_dir, ec.value()));
  const fs::path parent = real.parent_path();
  const auto lock = orvane_colmap::colmap_io::DirectoryLock::exclusive(parent);
  // What killed writers left beside the folder: their staging folders, old or new.
  for (const std::string& name : aio::stale_temporaries(parent, aio::atomic_detail::temporary_base_of(real), {},
                                                        aio::TempKind::Directory))
    retire(parent / name, real, true);
  auto exchanged = publish_by_exchange(out_dir, real, parent, files);
  if (!exchanged) return std::unexpected(exchanged.error());
  if (*exchanged == Exchange::Published) return {};
  return publish_by_renames(out_dir, files);
}

}  // namespace orvane_core::web_export
