#include "orvane_core/geometry/bundle_adjust/pool_team.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "orvane_core/geometry/bundle_adjust/pool_range.hpp"
#include "orvane_core_base/numeric/check.hpp"
#include "orvane_core_base/numeric/pool_task.hpp"

namespace orvane_core::geometry::bundle_adjust {
namespace {

using orvane_core_base::numeric::in_pool_task;

// Every index of [0, n) visited exactly once by for_each_range, each range as a pool task.
void expect_each_index_once(std::size_t n, std::size_t grain) {
  std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[n]);
  for (std::size_t i = 0; i < n; ++i) seen[i].store(0);
  std::atomic<bool> too_long{false}, unmarked{false};
  for_each_range(true, n, grain, [&](std::size_t lo, std::size_t hi) {
    if (hi - lo > grain) too_long = true;
    if (!in_pool_task()) unmarked = true;
    for (std::size_t i = lo; i < hi; ++i) seen[i].fetch_add(1);
  });
  // A team hands out ranges of one grain (the pool's partitioner may leave them longer).
  if (PoolTeam::current()) {
    EXPECT_FALSE(too_long) << n << " by " << grain;
  }
  // A loop of more than one grain runs its ranges as pool tasks, wherever they run.
  if (n > grain) {
    EXPECT_FALSE(unmarked) << n << " by " << grain;
  }
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) wrong += seen[i].load() != 1;
  EXPECT_EQ(wrong, 0u) << n << " by " << grain;
}

TEST(PoolTeam, RunsEveryRangeExactlyOnceOnOneTwoAndEightThreads) {
  for (const int threads : {1, 2, 8}) {
    tbb::global_control c(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    tbb::task_arena(threads).execute([&] {
      const PoolTeamScope scope;
      EXPECT_EQ(scope.team() != nullptr, threads > 1);
      EXPECT_EQ(PoolTeam::current(), scope.team());
      // Many loops one after another, of sizes below, at and above the team's width and the grain.
      for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(round * 37 % 1000);
        expect_each_index_once(n, 1 + static_cast<std::size_t>(round % 9));
      }
      expect_each_index_once(100000, 1);
      expect_each_index_once(3, 1);
    });
  }
}

TEST(PoolTeam, MembersThatWentBackToThePoolAreStartedAgain) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena(4).execute([&] {
    const PoolTeamScope scope;
    ASSERT_NE(scope.team(), nullptr);
    expect_each_index_once(1000, 10);
    // Longer than a member waits for a loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    expect_each_index_once(1000, 10);
    expect_each_index_once(5000, 3);
  });
}

TEST(PoolTeam, AContractViolationInARangeIsThrownToTheCallerAndTheTeamGoesOn) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
  tbb::task_arena(8).execute([&] {
    const PoolTeamScope scope;
    ASSERT_NE(scope.team(), nullptr);
    // Thrown from every range in turn: the first range is the caller's, the later ones mostly members'.
    for (std::size_t bad : {std::size_t{0}, std::size_t{3}, std::size_t{63}}) {
      std::atomic<int> ran{0};
      EXPECT_THROW(for_each_range(true, 64, 1,
                                  [&](std::size_t lo, std::size_t hi) {
                                    for (std::size_t i = lo; i < hi; ++i) {
                                      if (i == bad) ORVANE_CHECK(false, "range refused");
                                      ran.fetch_add(1);
                                    }
                                  }),
                   orvane::ContractViolation);
      EXPECT_LE(ran.load(), 63);
      expect_each_index_once(640, 5);
    }
  });
}

TEST(PoolTeam, ALoopInsideARangeRunsInlineAndNoTeamOpensThere) {
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
  tbb::task_arena(8).execute([&] {
    const PoolTeamScope scope;
    ASSERT_NE(scope.team(), nullptr);
    std::atomic<int> nested_elsewhere{0}, team_seen{0}, nested_whole{0};
    for_each_range(true, 64, 1, [&](std::size_t, std::size_t) {
      if (PoolTeam::current() != nullptr) team_seen.fetch_add(1);
      const PoolTeamScope inner;
      if (inner.team() != nullptr) team_seen.fetch_add(1);
      const std::thread::id self = std::this_thread::get_id();
      for_each_range(true, 1000, 10, [&](std::size_t lo, std::size_t hi) {
        if (std::this_thread::get_id() != self) nested_elsewhere.fetch_add(1);
        if (lo == 0 && hi == 1000) nested_whole.fetch_add(1);
      });
    });
    EXPECT_EQ(nested_elsewhere.load(), 0);
    EXPECT_EQ(team_seen.load(), 0);
    EXPECT_EQ(nested_whole.load(), 64);
  });
  // No team inside a pool task, nor on one thread.
  {
    orvane_core_base::numeric::PoolTaskMark mark;
    const PoolTeamScope scope;
    EXPECT_EQ(scope.team(), nullptr);
  }
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const PoolTeamScope scope;
    EXPECT_EQ(scope.team(), nullptr);
  }
}

TEST(PoolTeam, ATeamWhoseMembersNeverStartStillFinishesEveryLoop) {
  // Every worker of the arena is held busy until the team is done: its members stay queued, and the
  // caller runs every range alone.
  tbb::global_control c(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena arena(4);
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
  for (int w = 0; w < 3; ++w)
    arena.enqueue([&] {
      holding.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      holding.fetch_sub(1);
    });
  const auto t0 = std::chrono::steady_clock::now();
  while (holding.load() < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::yield();
  ASSERT_EQ(holding.load(), 3);
  std::size_t started = 99;
  arena.execute([&] {
    {
      const PoolTeamScope scope;
      ASSERT_NE(scope.team(), nullptr);
      for (int round = 0; round < 50; ++round) expect_each_index_once(977, 4);
      started = scope.team()->members_started();
    }
    release = true;
  });
  release = true;
  // The holders read this frame's atomics until they leave: the frame may not end before them.
  while (holding.load() != 0) std::this_thread::yield();
  EXPECT_EQ(started, 0u);
}

}  // namespace
}  // namespace orvane_core::geometry::bundle_adjust
