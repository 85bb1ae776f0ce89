#include "orvane_archive_io/temporary_name.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "orvane_archive_io/atomic_write.hpp"
#include "orvane_archive_io/test_temp_dir.hpp"

namespace orvane_archive_io {
namespace {

using testing::TempDir;

// A child process that reports its owner through a pipe and then waits to be killed, or exits at once.
struct Child {
  pid_t pid = -1;
  TempOwner owner;
};

Child spawn_child(bool linger) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    const TempOwner me = current_temp_owner();
    (void)!::write(fds[1], &me, sizeof(me));
    if (linger)
      for (;;) ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  EXPECT_EQ(::read(fds[0], &c.owner, sizeof(c.owner)), static_cast<ssize_t>(sizeof(c.owner)));
  ::close(fds[0]);
  return c;
}

void reap(Child& c) {
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
}

void make_file(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(TemporaryName, ParsesWhatItWritesAndNothingElse) {
  const TempOwner owner{0x3039, 0x1122334455667788ULL, 0xcafe, 0xbeef};
  for (const std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{0x123456789}, ~std::uint64_t{0}}) {
    const std::string name = temporary_file_name("scene.zuvo", owner, counter, 999999999);
    const auto parsed = parse_temporary_name(name, "scene.zuvo");
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->owner, owner);
    EXPECT_EQ(parsed->counter, counter);
    EXPECT_EQ(parsed->stamp_ns, 999999999u);
    EXPECT_EQ(parsed->suffix, "");
    // The parse's suffix is a view into the name it was given, which must outlive it.
    const std::string wal = name + "-wal";
    const auto side = parse_temporary_name(wal, "scene.zuvo");
    ASSERT_TRUE(side);
    EXPECT_EQ(side->suffix, "-wal");
  }
  const std::string good = temporary_file_name("a", owner, 5, 7);
  for (const std::string& name : {
           std::string("a.tmp00003039000000000a3f1c20"),               // the older, ownerless form
           good.substr(0, good.size() - 1),                            // a digit short
           "b" + good.substr(1),                                       // another target
           "ab" + good.substr(1),                                      // a longer target
           std::string("a.tmp") + std::string(56, 'A'),                // upper case
           std::string("a.tmp00003039") + "0" + std::string(48, '1'),  // a counter with a leading zero
       })
    EXPECT_FALSE(parse_temporary_name(name, "a")) << name;
}

TEST(TemporaryName, CurrentOwnerIsKnownAndAForkedChildIsAnother) {
  const TempOwner me = current_temp_owner();
  EXPECT_EQ(me.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(me.start_ticks, 0u);
  EXPECT_NE(me.system, 0u);
  EXPECT_NE(me.boot, 0u);
  Child c = spawn_child(false);
  ::waitpid(c.pid, nullptr, 0);
  EXPECT_EQ(c.owner.pid, static_cast<std::uint32_t>(c.pid));
  EXPECT_EQ(c.owner.system, me.system);
  EXPECT_EQ(c.owner.boot, me.boot);
  EXPECT_GE(c.owner.start_ticks, me.start_ticks);
}

TEST(TemporaryName, OnlyAWriterThatRunsNoMoreIsGone) {
  const std::int64_t now = std::time(nullptr);
  const TempOwner me = current_temp_owner();
  EXPECT_FALSE(temp_owner_is_gone(me, now));

  Child live = spawn_child(true);
  EXPECT_FALSE(temp_owner_is_gone(live.owner, now));
  ::kill(live.pid, SIGKILL);
  // Killed but not yet reaped: a zombie writes nothing more.
  for (int i = 0; i < 200 && !temp_owner_is_gone(live.owner, now); ++i) ::usleep(5000);
  EXPECT_TRUE(temp_owner_is_gone(live.owner, now));
  ::waitpid(live.pid, nullptr, 0);
  EXPECT_TRUE(temp_owner_is_gone(live.owner, now));

  // The same id with another start time is a later process: the owner is gone.
  TempOwner reused = me;
  reused.start_ticks += 1;
  EXPECT_TRUE(temp_owner_is_gone(reused, now));

  // Owners of another system, or unknown, are never proven gone.
  TempOwner elsewhere = live.owner;
  elsewhere.system ^= 1;
  EXPECT_FALSE(temp_owner_is_gone(elsewhere, now));
  TempOwner unknown = live.owner;
  unknown.boot = 0;
  EXPECT_FALSE(temp_owner_is_gone(unknown, now));

  // Another boot of this system: gone when the file is older than this boot.
  TempOwner earlier_boot = me;
  earlier_boot.boot ^= 1;
  EXPECT_TRUE(temp_owner_is_gone(earlier_boot, 0));
  EXPECT_FALSE(temp_owner_is_gone(earlier_boot, now + 10));
}

TEST(TemporaryName, TheNextWriteRemovesOnlyProvablyStaleTemporaries) {
  TempDir dir;
  const auto target = dir / "scene.zuvo";
  Child dead = spawn_child(false);
  ::waitpid(dead.pid, nullptr, 0);
  Child live = spawn_child(true);

  const std::string stale1 = temporary_file_name("scene.zuvo", dead.owner, 3, 1);
  const std::string stale2 = temporary_file_name("scene.zuvo", dead.owner, 0x100000000ULL, 2);
  const std::string living = temporary_file_name("scene.zuvo", live.owner, 0, 3);
  const std::string mine = temporary_file_name("scene.zuvo", current_temp_owner(), 1u << 30, 4);
  const std::string other_target = temporary_file_name("other.zuvo", dead.owner, 0, 5);
  const std::string old_form = "scene.zuvo.tmp00003039000000000a3f1c20";
  const std::string side_file = stale1 + "-wal";
  const std::string folder = temporary_file_name("scene.zuvo", dead.owner, 9, 9);
  const std::string link = temporary_file_name("scene.zuvo", dead.owner, 10, 10);
  for (const auto& n : {stale1, stale2, living, mine, other_target, old_form, side_file}) make_file(dir / n);
  std::filesystem::create_directory(dir / folder);
  std::filesystem::create_symlink(dir / living, dir / link);

  const std::string_view wal[] = {"-wal"};
  EXPECT_EQ(stale_temporaries(dir.path(), "scene.zuvo", {}, TempKind::File),
            (std::vector<std::string>{stale1, stale2}));
  EXPECT_EQ(stale_temporaries(dir.path(), "scene.zuvo", wal, TempKind::File),
            std::vector<std::string>{side_file});
  EXPECT_EQ(stale_temporaries(dir.path(), "scene.zuvo", {}, TempKind::Directory),
            std::vector<std::string>{folder});

  auto written = write_atomically(target, [](OutputFile& f) -> std::expected<void, IoError> {
    const std::uint8_t b = 1;
    return f.write_all({&b, 1});
  });
  ASSERT_TRUE(written);
  std::vector<std::string> expected{"scene.zuvo", living,    mine,   other_target,
                                    old_form,     side_file, folder, link};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.listing(), expected);
  reap(live);
  // Now that its writer is gone, the living one goes with the next write too.
  ASSERT_TRUE(write_atomically(target, [](OutputFile&) -> std::expected<void, IoError> { return {}; }));
  EXPECT_FALSE(std::filesystem::exists(dir / living));
  EXPECT_TRUE(std::filesystem::exists(dir / mine));
}

}  // namespace
}  // namespace orvane_archive_io
