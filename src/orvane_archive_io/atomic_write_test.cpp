/*
 * Exercises the atomic write from outside: what the target holds afterwards, which error type the
 * caller receives, and whether a temporary stays behind. Each test that writes works in its own
 * temporary directory and lists it after success, a failing step, an exception or a failed rename.
 * A local error type records whether an error came from the write routine or from the step.
 */
#include "orvane_archive_io/atomic_write.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::TempDir;

// Serves as the E of write_atomically. Its constructor from IoError is the one the routine picks
// for its own failures, so from_io tells those apart from an error the step built from a string.
struct WriteError {
  std::string text;
  bool from_io = false;
  WriteError(std::string t) : text(std::move(t)) {}
  WriteError(IoError e) : text("I/O error: " + e.message()), from_io(true) {}
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// An I/O failure inside a step also passes through the IoError constructor, so from_io is set for
// it too.
std::expected<void, WriteError> put(OutputFile& f, std::string_view s) {
  auto r = f.write_all({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  if (!r) return std::unexpected(WriteError(r.error()));
  return {};
}

// Names in `dir` other than the given ones (leftover temporaries).
std::vector<std::string> others(const std::filesystem::path& dir, std::initializer_list<std::string> keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

TEST(AtomicWrite, TemporaryName) {
  // The digits are hexadecimal fields of fixed minimum width: 12345 gives 00003039, counter 0
  // gives 00000000, and 171908128 gives 0a3f1c20. The owner's other numbers follow as
  // 000000001234abcd, deadbeef and 00000007, 56 digits in all.
  const TempOwner owner{12345, 0x1234abcdULL, 0xdeadbeef, 7};
  EXPECT_EQ(temporary_file_name("scene.zuvo", owner, 0, 171908128),
            "scene.zuvo.tmp00003039000000000a3f1c20000000001234abcddeadbeef00000007");
  // A counter above 32 bits is not cut: 0x123456789 takes nine digits, so this name has 57. The 40
  // zeros are the clock's 8 and the owner's remaining 16, 8 and 8.
  EXPECT_EQ(temporary_file_name("a", TempOwner{1, 0, 0, 0}, 0x123456789ULL, 0),
            "a.tmp00000001123456789" + std::string(40, '0'));
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "rig.camrig";
  write_text(target, "old");
  auto r = write_atomically(target, [](OutputFile& f) -> std::expected<int, WriteError> {
    if (auto s = put(f, "new contents"); !s) return std::unexpected(s.error());
    return 42;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(read_text(target), "new contents");
  EXPECT_TRUE(others(dir.path(), {"rig.camrig"}).empty());
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
  TempDir dir;
  const auto target = dir / "scene.zuvo";
  write_text(target, "original bytes");
  std::filesystem::path seen;
  auto step_error = write_atomically(target, [&](OutputFile& f) -> std::expected<void, WriteError> {
    (void)put(f, "half a file");
    char link[4096];
    // The link under /proc/self/fd reveals the temporary's path while it is still open. readlink
    // adds no terminator, so the returned length bounds the string, and a failure yields an empty
    // path that fails the checks below.
    const auto n = ::readlink(("/proc/self/fd/" + std::to_string(f.fd())).c_str(), link, sizeof link - 1);
    seen = std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0);
    return std::unexpected(WriteError("step failed"));
  });
  ASSERT_FALSE(step_error);
  EXPECT_EQ(step_error.error().text, "step failed");
  EXPECT_FALSE(step_error.error().from_io);
  // The kernel reports a resolved path, so the directory must be made canonical too in case it was
  // reached through a symbolic link.
  EXPECT_EQ(seen.parent_path(), std::filesystem::canonical(dir.path()));
  EXPECT_TRUE(seen.filename().string().starts_with("scene.zuvo.tmp"));
  // The 56 digits hold while the shared counter fits in eight hexadecimal digits.
  EXPECT_EQ(seen.filename().string().size(), std::string("scene.zuvo.tmp").size() + 56);
  const auto parsed = parse_temporary_name(seen.filename().string(), "scene.zuvo");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->owner, current_temp_owner());
  EXPECT_EQ(read_text(target), "original bytes");
  EXPECT_TRUE(others(dir.path(), {"scene.zuvo"}).empty());

  // Nothing in the routine catches the exception; the guard's destructor deletes the temporary as
  // the stack unwinds.
  EXPECT_THROW((void)write_atomically(target,
                                      [](OutputFile& f) -> std::expected<void, WriteError> {
                                        (void)put(f, "partial");
                                        throw std::runtime_error("boom");
                                      }),
               std::runtime_error);
  EXPECT_EQ(read_text(target), "original bytes");
  EXPECT_TRUE(others(dir.path(), {"scene.zuvo"}).empty());

  // The rename fails when the target is a non-empty directory.
  std::filesystem::create_directories(dir / "taken" / "inside");
  // The step succeeds here, so the error can only arise in the routine, after the temporary has
  // been written.
  auto rename_error = write_atomically(dir / "taken", [](OutputFile& f) -> std::expected<void, WriteError> {
    return put(f, "x");
  });
  ASSERT_FALSE(rename_error);
  EXPECT_TRUE(rename_error.error().from_io);
  EXPECT_TRUE(others(dir.path(), {"scene.zuvo", "taken"}).empty());
}

TEST(AtomicWrite, ArchiveErrorServesAsTheErrorType) {
  TempDir dir;
  // The folder "none" does not exist, so creation fails before the step runs, and the IoError has
  // to be converted to an ArchiveIoError.
  auto r = write_atomically(dir / "none" / "f.zip", [](OutputFile&) -> std::expected<void, ArchiveIoError> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArchiveIoError::Kind::Io);
}

TEST(AtomicWrite, MissingDirectoryFailsWithAnIoError) {
  TempDir dir;
  bool ran = false;
  auto r = write_atomically(dir / "absent" / "x.sift", [&](OutputFile&) -> std::expected<void, WriteError> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(r);
  // The temporary is created before the step is called, so a step with side effects does not run
  // when creation fails.
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.error().text, "I/O error: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(AtomicWrite, BareNameWritesInTheCurrentDirectoryAndCounterGrows) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before the contents are
  // checked.
  std::filesystem::current_path(dir.path());
  const std::uint64_t before = peek_temp_counter();
  for (int i = 0; i < 3; ++i) {
    auto r = write_atomically("rig.camrig", [&](OutputFile& f) { return put(f, "v" + std::to_string(i)); });
    // A failed ASSERT would return from the test before the working directory is restored; EXPECT
    // lets it carry on.
    EXPECT_TRUE(r);
  }
  // Each write takes one counter value when its first name is free, so three writes add exactly 3.
  EXPECT_EQ(peek_temp_counter(), before + 3);
  std::filesystem::current_path(previous);
  EXPECT_EQ(read_text(dir / "rig.camrig"), "v2");
  EXPECT_TRUE(others(dir.path(), {"rig.camrig"}).empty());
}

// The rename is made durable by syncing the directory that holds the target.
TEST(AtomicWrite, DirectoryOfTheTargetIsSynced) {
  TempDir dir;
  EXPECT_TRUE(atomic_detail::sync_directory_of(dir / "x.sift").has_value());
  auto missing = atomic_detail::sync_directory_of(dir / "no" / "x.sift");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), IoError::from_errno(ENOENT).message());
}

}  // namespace
}  // namespace orvane_archive_io
