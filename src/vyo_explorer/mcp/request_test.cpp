/*
 * Checks the reply channel from both ends: answers, refusals, drops, timeouts, the settled notice,
 * and the contest between taking and withdrawing. Most cases run on one thread, where a wait of 0s
 * suffices because the call has already settled. Cases that need a second thread join it before
 * the test's locals go out of scope. The last case repeats the take and withdraw race over many
 * fresh channels.
 */
#include "vyo_explorer/mcp/request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace vyo_explorer::mcp {
namespace {

using namespace std::chrono_literals;

TEST(Reply, AnswerReachesTheWaitingSide) {
  auto [sender, receiver] = ReplyChannel::make();
  Request request{commands::GetScene{}, std::move(sender)};
  std::thread window([&] {
    // A failed ASSERT in this lambda returns from the lambda only, so the main thread would still
    // go on to wait and join.
    ASSERT_TRUE(request.reply.take());
    request.reply.send(ToolOutput::json_output(orvane_archive_io::JsonValue("done")));
  });
  EXPECT_EQ(receiver.wait_for(10s), ReplyWait::Answered);
  window.join();
  auto result = receiver.take_result();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(std::get<ToolOutput::JsonOutput>((*result)->value).json, orvane_archive_io::JsonValue("done"));
  // The first take_result moved the answer out and left nullopt behind.
  EXPECT_FALSE(receiver.take_result().has_value());
}

TEST(Reply, TheSettledNoticeComesOnceWhetherAnsweredDroppedOrAlreadyDone) {
  int answered = 0, dropped = 0, early = 0;
  {
    auto [sender, receiver] = ReplyChannel::make();
    receiver.on_settled([&] { ++answered; });
    EXPECT_EQ(answered, 0);
    ASSERT_TRUE(sender.take());
    sender.send(ToolOutput::json_output(orvane_archive_io::JsonValue(1)));
    // The call settles three times in this block: two sends and then the sender's destructor. The
    // notice must still count only one.
    sender.send(ToolOutput::json_output(orvane_archive_io::JsonValue(2)));
  }
  {
    auto [sender, receiver] = ReplyChannel::make();
    receiver.on_settled([&] { ++dropped; });
    { ReplySender gone = std::move(sender); }
    EXPECT_EQ(receiver.wait_for(0s), ReplyWait::Dropped);
  }
  {
    auto [sender, receiver] = ReplyChannel::make();
    // No take() comes first: send refuses a withdrawn call only, so a queued one can be answered
    // directly.
    sender.send(ToolOutput::json_output(orvane_archive_io::JsonValue(3)));
    receiver.on_settled([&] { ++early; });
  }
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(early, 1);
}

TEST(Reply, RefusalTravelsAsAnError) {
  auto [sender, receiver] = ReplyChannel::make();
  ASSERT_TRUE(sender.take());
  sender.send(std::unexpected(ToolError("nothing is running.")));
  sender.send(std::unexpected(ToolError("a second answer is ignored.")));
  ASSERT_EQ(receiver.wait_for(0s), ReplyWait::Answered);
  auto result = receiver.take_result();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().sentence(), "nothing is running.");
}

TEST(Reply, DroppedSenderIsNoAnswer) {
  auto [sender, receiver] = ReplyChannel::make();
  {
    Request request{commands::GetScene{}, std::move(sender)};
    // Taking the call promises no answer; destroying the request afterwards still counts as a
    // drop.
    ASSERT_TRUE(request.reply.take());
  }  // the window dropped the request without answering
  EXPECT_EQ(receiver.wait_for(10s), ReplyWait::Dropped);
  EXPECT_FALSE(receiver.take_result().has_value());
}

TEST(Reply, DroppedWhileWaitingWakesTheWaiter) {
  auto [sender, receiver] = ReplyChannel::make();
  // The optional lets the other thread destroy the sender at a chosen moment.
  std::optional<ReplySender> held(std::move(sender));
  std::thread window([&] {
    // Gives the main thread time to block first. If it is late, the wait finds sender_gone already
    // set and the outcome is the same.
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  EXPECT_EQ(receiver.wait_for(10s), ReplyWait::Dropped);
  window.join();
}

TEST(Reply, UnansweredWaitTimesOut) {
  auto [sender, receiver] = ReplyChannel::make();
  EXPECT_EQ(receiver.wait_for(5ms), ReplyWait::TimedOut);
}

TEST(Reply, WithdrawnRequestCannotBeTaken) {
  auto [sender, receiver] = ReplyChannel::make();
  EXPECT_TRUE(receiver.withdraw());
  EXPECT_FALSE(sender.take());
  EXPECT_TRUE(receiver.withdraw()) << "a withdrawn call stays withdrawn";
  sender.send(ToolOutput::json_output(orvane_archive_io::JsonValue(1)));  // ignored: nobody is waiting
  EXPECT_FALSE(receiver.take_result().has_value());
}

TEST(Reply, TakenRequestCannotBeWithdrawn) {
  auto [sender, receiver] = ReplyChannel::make();
  EXPECT_TRUE(sender.take());
  EXPECT_FALSE(receiver.withdraw());
  sender.send(ToolOutput::json_output(orvane_archive_io::JsonValue(2)));
  EXPECT_EQ(receiver.wait_for(0s), ReplyWait::Answered);
}

TEST(Reply, TakeAndWithdrawRacingHaveExactlyOneWinner) {
  constexpr int rounds = 2000;
  int taken = 0;
  int withdrawn = 0;
  for (int i = 0; i < rounds; ++i) {
    auto [sender, receiver] = ReplyChannel::make();
    // Both threads must arrive before either goes on, which brings take and withdraw close
    // together in time.
    std::barrier start(2);
    bool took = false;
    bool withdrew = false;
    std::thread window([&] {
      start.arrive_and_wait();
      took = sender.take();
    });
    start.arrive_and_wait();
    withdrew = receiver.withdraw();
    // The join makes the plain bool took readable here, and must precede the assertions: a failing
    // one returns, and destroying a joinable thread terminates the program.
    window.join();
    ASSERT_NE(took, withdrew) << "round " << i;
    // Withdrawing again holds only when the window did not take the call.
    ASSERT_EQ(receiver.withdraw(), !took);
    taken += took ? 1 : 0;
    withdrawn += withdrew ? 1 : 0;
  }
  EXPECT_EQ(taken + withdrawn, rounds);
}

}  // namespace
}  // namespace vyo_explorer::mcp
