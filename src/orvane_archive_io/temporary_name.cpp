/*
 * Names temporary files after the process that makes them, and later uses the name to decide
 * whether that process is gone. self() gathers the caller's identity from /proc and caches it;
 * temporary_file_name writes such an identity as hexadecimal fields and parse_temporary_name
 * recovers it. stale_temporaries parses each directory entry, filters by suffix and file type, and
 * asks temp_owner_is_gone, whose result remove_stale_temporaries acts on. Throughout, missing or
 * unreadable information counts as "not proven gone", so the file is kept.
 */
#include "orvane_archive_io/temporary_name.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvane_archive_io/digest.hpp"

namespace orvane_archive_io {

namespace {

// The fixed-width fields after the counter: stamp 8, start ticks 16, system 8, boot 8.
constexpr std::size_t kTailDigits = 40;
// Only the counter varies in width, so the total number of digits, 56 to 64, is enough to tell
// where each field starts.
constexpr std::size_t kPidDigits = 8;
constexpr std::size_t kMinCounterDigits = 8;
constexpr std::size_t kMaxCounterDigits = 16;

// Reads to the end rather than asking for a size, since /proc files report a size of 0. A missing
// file and an empty one both give an empty string, and reading stops once 65536 bytes are held.
std::string read_small_file(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < 65536) {
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

struct ProcStat {
  std::uint32_t pid = 0;
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// Fields 1, 3 and 22 of a /proc/<pid>/stat text. The command name (field 2) sits in parentheses and may
// hold blanks and parentheses itself, so the fields are counted from the last ')'.
std::optional<ProcStat> parse_proc_stat(const std::string& text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat out;
  unsigned long pid = 0;
  if (std::sscanf(text.c_str(), "%lu", &pid) != 1) return std::nullopt;
  out.pid = static_cast<std::uint32_t>(pid);
  std::size_t pos = close + 1;
  // The name just skipped is field 2, so the next word counts as 3. In "7 (a) b) S 1" the last
  // parenthesis precedes S, which is the state.
  int field = 2;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    // The last word has no blank after it; find then gives npos, which min turns into the end of
    // the text.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    ++field;
    const std::string_view word(text.data() + pos, end - pos);
    if (field == 3 && !word.empty()) out.state = word[0];
    if (field == 22) {
      std::uint64_t v = 0;
      for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.start_ticks = v;
      return out;
    }
    pos = end;
  }
  // Fewer than 22 fields: without a start time the process cannot be told from a later one with
  // the same id.
  return std::nullopt;
}

std::optional<ProcStat> proc_stat_of(std::uint32_t pid) {
  const std::string text = read_small_file(fmt::format("/proc/{}/stat", pid).c_str());
  if (text.empty()) return std::nullopt;
  return parse_proc_stat(text);
}

// A non-zero tag of `text` (0 is kept for "unknown").
std::uint32_t tag_of(std::string_view text) {
  // Keeps the low 32 bits of the hash and moves a result of 0 to 1.
  const auto d = static_cast<std::uint32_t>(digest_low(xxh128(text)));
  return d == 0 ? 1 : d;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct SystemTags {
  std::uint32_t system = 0;
  std::uint32_t boot = 0;
  std::int64_t boot_time = -1;  // seconds since the epoch, -1 when unknown
};

SystemTags read_system_tags() {
  SystemTags out;
  char ns[128];
  // readlink adds no terminating zero, so the returned length is what bounds the text below. If it
  // fails, system stays 0.
  const ssize_t len = ::readlink("/proc/self/ns/pid", ns, sizeof(ns) - 1);
  std::string machine = trimmed(read_small_file("/etc/machine-id"));
  if (machine.empty()) machine = trimmed(read_small_file("/var/lib/dbus/machine-id"));
  if (len > 0) out.system = tag_of(machine + "\n" + std::string(ns, static_cast<std::size_t>(len)));
  const std::string boot_id = trimmed(read_small_file("/proc/sys/kernel/random/boot_id"));
  if (!boot_id.empty()) out.boot = tag_of(boot_id);
  const std::string stat = read_small_file("/proc/stat");
  // The newline in the pattern ties the match to the start of a line, and 7 is the pattern's
  // length, so the scan begins at the number.
  if (const std::size_t at = stat.find("\nbtime "); at != std::string::npos) {
    long long t = -1;
    if (std::sscanf(stat.c_str() + at + 7, "%lld", &t) == 1) out.boot_time = t;
  }
  return out;
}

// The fields after the mutex are read and written only while it is held.
struct Cached {
  std::mutex mutex;
  bool valid = false;
  std::uint32_t pid = 0;
  TempOwner owner;
  SystemTags tags;
};

Cached& cache() {
  static Cached c;
  return c;
}

// This process's tags; recomputed after a fork.
std::pair<TempOwner, SystemTags> self() {
  Cached& c = cache();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::lock_guard lock(c.mutex);
  // A forked child inherits the filled cache with its parent's id in it; the mismatch makes it
  // read its own values.
  if (!c.valid || c.pid != pid) {
    c.pid = pid;
    c.tags = read_system_tags();
    // The tags start at 0 and are filled in only if /proc confirms this id, since
    // temp_owner_is_gone refuses an owner with a zero tag.
    c.owner = TempOwner{pid, 0, 0, 0};
    // Without a /proc of our own pid namespace no process id could be compared: leave the owner unknown.
    if (const auto st = proc_stat_of(pid); st && st->pid == pid) {
      c.owner.start_ticks = st->start_ticks;
      c.owner.system = c.tags.system;
      c.owner.boot = c.tags.boot;
    }
    c.valid = true;
  }
  return {c.owner, c.tags};
}

// Accepts lower case only. At most 16 digits may be passed, as more would shift the leading ones
// out of the 64 bits; an empty view gives 0.
std::optional<std::uint64_t> hex_field(std::string_view digits) {
  std::uint64_t v = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

TempOwner current_temp_owner() { return self().first; }

std::string temporary_file_name(const std::string& base_name, const TempOwner& owner, std::uint64_t counter,
                                std::uint32_t stamp_ns) {
  // The widths are minimums. Only the 64-bit counter can exceed its own: 0x123456789 takes nine
  // digits, which makes 57 in all.
  return fmt::format("{}.tmp{:08x}{:08x}{:08x}{:016x}{:08x}{:08x}", base_name, owner.pid, counter, stamp_ns,
                     owner.start_ticks, owner.system, owner.boot);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name, std::string_view base_name) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() <= base_name.size() + kTmp.size() || !name.starts_with(base_name) ||
      name.substr(base_name.size(), kTmp.size()) != kTmp)
    return std::nullopt;
  const std::string_view rest = name.substr(base_name.size() + kTmp.size());
  // Takes as many digits as there are, so a suffix starting with 0-9 or a-f would be counted into
  // the fields.
  std::size_t digits = 0;
  while (digits < rest.size() && is_lower_hex(rest[digits])) ++digits;
  if (digits < kPidDigits + kMinCounterDigits + kTailDigits ||
      digits > kPidDigits + kMaxCounterDigits + kTailDigits)
    return std::nullopt;
  const std::string_view hex = rest.substr(0, digits);
  // What the fixed fields leave over: 57 digits give 57 - 8 - 40 = 9 for the counter, so the tail
  // starts at 17.
  const std::size_t counter_digits = digits - kPidDigits - kTailDigits;
  const std::size_t tail = kPidDigits + counter_digits;
  TemporaryName out;
  // The slices hold nothing but digits accepted by the loop above, so hex_field has a value for
  // each and can be dereferenced.
  out.owner.pid = static_cast<std::uint32_t>(*hex_field(hex.substr(0, kPidDigits)));
  out.counter = *hex_field(hex.substr(kPidDigits, counter_digits));
  out.stamp_ns = static_cast<std::uint32_t>(*hex_field(hex.substr(tail, 8)));
  out.owner.start_ticks = *hex_field(hex.substr(tail + 8, 16));
  out.owner.system = static_cast<std::uint32_t>(*hex_field(hex.substr(tail + 24, 8)));
  out.owner.boot = static_cast<std::uint32_t>(*hex_field(hex.substr(tail + 32, 8)));
  out.suffix = rest.substr(digits);
  // The counter is written with the fewest digits above eight; any other spelling is not ours.
  if (counter_digits > kMinCounterDigits && hex[kPidDigits] == '0') return std::nullopt;
  return out;
}

bool temp_owner_is_gone(const TempOwner& owner, std::int64_t file_mtime_sec) {
  const auto [me, tags] = self();
  // A tag of 0 on either side means unknown, and two unknowns must not pass for a match.
  if (owner.system == 0 || owner.boot == 0 || me.system == 0 || me.boot == 0) return false;
  if (owner.system != me.system) return false;
  if (owner.boot != me.boot) {
    // Another boot of this system; a file written since this boot began cannot be from it.
    return tags.boot_time >= 0 && file_mtime_sec < tags.boot_time;
  }
  // kill with id 0 addresses the caller's own process group and would say nothing about the owner.
  if (owner.pid == 0) return false;
  // Signal 0 only probes. Only ESRCH proves absence; EPERM, for one, means the process exists
  // under another user.
  if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  // The id is taken: by the owner itself (alive or a zombie), or by a later process.
  const auto st = proc_stat_of(owner.pid);
  // The process may have ended since the probe, or its entry may be unreadable; neither is taken
  // as proof.
  if (!st || st->pid != owner.pid) return false;
  // The id matches but the start time does not, so the owner ended and its id was reused.
  if (st->start_ticks != owner.start_ticks) return true;
  return st->state == 'Z' || st->state == 'X';
}

std::vector<std::string> stale_temporaries(const std::filesystem::path& dir, std::string_view base_name,
                                           std::span<const std::string_view> suffixes, TempKind kind) {
  std::vector<std::string> out;
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  DIR* d = ::opendir(where.c_str());
  if (d == nullptr) return out;
  const int dfd = ::dirfd(d);
  // The name and the parsed suffix point into the entry, so both are used up before the next
  // readdir call, and the name is copied into the result.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!name.starts_with(base_name)) continue;
    const auto parsed = parse_temporary_name(name, base_name);
    if (!parsed) continue;
    const bool suffix_ok =
        suffixes.empty() ? parsed->suffix.empty()
                         : std::find(suffixes.begin(), suffixes.end(), parsed->suffix) != suffixes.end();
    if (!suffix_ok) continue;
    struct stat st {};
    // Examines a link itself rather than its target, so a link to a regular file fails the type
    // test below.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == TempKind::File ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    // Left until last because it may make system calls and read /proc for each candidate.
    if (!temp_owner_is_gone(parsed->owner, static_cast<std::int64_t>(st.st_mtim.tv_sec))) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view base_name,
                                     std::span<const std::string_view> suffixes) {
  std::size_t removed = 0;
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  // Only successful deletions count: a file that another process removed after the listing, or
  // that cannot be unlinked, is passed over without an error.
  for (const std::string& name : stale_temporaries(where, base_name, suffixes, TempKind::File))
    if (::unlink((where / name).c_str()) == 0) ++removed;
  return removed;
}

}  // namespace orvane_archive_io
