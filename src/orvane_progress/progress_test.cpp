/*
 * Exercises the Progress handle and the Phase guards it hands out by sending events into a sink
 * and comparing what arrived. RecordingSink turns each borrowed Event into an owned Seen record,
 * so kinds, depths, texts and values can be read after the call that sent them. A Phase sends its
 * end event when it is destroyed, which is why tests that expect an end open their phases in an
 * inner scope. Noisy counts how often it is formatted, which shows whether a text was rendered at
 * all. Fractions are compared exactly, mostly with values that binary floats hold without
 * rounding.
 */
#include "orvane_progress/progress.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane_progress {
namespace {

// An owned copy of one event, so that tests can look at it after the borrowed strings are gone.
struct Seen {
  std::string kind;
  std::string text;  // name, message text, status text or label
  std::optional<std::string> note;
  // Stays -1 for status, count and fraction events, which carry no depth. No expected depth is
  // negative, so a field that was never filled cannot pass for depth 0.
  int depth = -1;
  bool warning = false;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  // Filled for fraction events only. The default 0.0 is also a possible fraction, so check kind
  // before reading it.
  float value = 0.0f;
  // Starts at -1 so that the test for elapsed >= 0 fails unless an end event really supplied a
  // duration; a default of 0 would pass unnoticed.
  std::chrono::nanoseconds elapsed{-1};
};

class RecordingSink final : public EventSink {
public:
  // Builds the owned copy first and takes the lock only to append it, so concurrent senders wait
  // for the push alone. The strings in the event are borrowed, so every text is copied before this
  // returns.
  void operator()(Event event) override {
    Seen s;
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // The branches must be if constexpr: the alternatives have different members, and a
          // plain if would try to compile e.depth for an event that has none.
          if constexpr (std::is_same_v<T, PhaseStart>) {
            s.kind = "start";
            s.text = e.name;
            s.depth = e.depth;
          } else if constexpr (std::is_same_v<T, PhaseEnd>) {
            s.kind = "end";
            s.text = e.name;
            s.depth = e.depth;
            s.elapsed = e.elapsed;
            if (e.note) s.note = std::string(*e.note);
          } else if constexpr (std::is_same_v<T, Message>) {
            s.kind = "message";
            s.text = e.text;
            s.depth = e.depth;
            s.warning = e.warning;
          } else if constexpr (std::is_same_v<T, Status>) {
            s.kind = "status";
            s.text = e.text;
          } else if constexpr (std::is_same_v<T, Count>) {
            s.kind = "count";
            s.text = e.label;
            s.done = e.done;
            s.total = e.total;
          } else {
            // The last branch takes whatever alternative is not named above and needs it to have a
            // value member. A new event type without one stops the build here until it gets its
            // own branch.
            s.kind = "fraction";
            s.value = e.value;
          }
        },
        event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(s));
  }

  // Reads without the lock, so call it once no other thread is still sending.
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& e : events_) k.push_back(e.kind);
    return k;
  }

  std::vector<Seen> events_;

private:
  std::mutex mutex_;
};

// An argument whose formatting is observable, to prove that texts are not rendered without a receiver.
struct Noisy {
  // Borrowed counter, shared by all copies of the argument; it must outlive any formatting of
  // them.
  int* renders;
};

}  // namespace
}  // namespace orvane_progress

// A specialization of a fmt template has to stand outside the anonymous namespace and before the
// first call that formats a Noisy, hence the namespaces closed above and reopened below. Parsing
// of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<orvane_progress::Noisy> : fmt::formatter<int> {
  auto format(const orvane_progress::Noisy& n, fmt::format_context& ctx) const {
    // Counts through the pointer, so it works on a const argument. The new count is also the
    // printed text: the first rendering prints 1.
    ++*n.renders;
    return fmt::formatter<int>::format(*n.renders, ctx);
  }
};

namespace orvane_progress {
namespace {

TEST(Progress, NoneIsSilentAndNeverCancelled) {
  const Progress p = Progress::none();
  EXPECT_EQ(p.sink, nullptr);
  EXPECT_EQ(p.cancel_flag, nullptr);
  EXPECT_EQ(p.offset, 0.0f);
  EXPECT_EQ(p.scale, 1.0f);
  EXPECT_EQ(p.depth, 0);
  EXPECT_FALSE(p.detail);
  int renders = 0;
  p.message(false, "x {}", Noisy{&renders});
  p.count(1, 2, "images");
  p.set_fraction(0.5f);
  {
    // Without a sink the guard is not live, and its note must skip formatting as message does.
    // Both share the renders counter, so the one check after the scope covers both calls.
    Phase ph = p.phase("a");
    EXPECT_FALSE(ph.live());
    ph.note("n {}", Noisy{&renders});
  }
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(p.check_cancel().has_value());
  EXPECT_FALSE(p.is_cancelled());
}

TEST(Progress, PhaseWithoutSinkKeepsTheFlagAndSlice) {
  std::atomic<bool> flag{false};
  // A handle without a sink still carries cancellation: the phase reports nothing, yet its child
  // must keep the flag and the slice. Depth stays 4 instead of becoming 5, since no level was
  // announced.
  Progress p = Progress::create(nullptr, &flag);
  p.offset = 0.25f;
  p.scale = 0.5f;
  p.depth = 4;
  Phase ph = p.phase("load");
  EXPECT_EQ(ph.child().cancel_flag, &flag);
  EXPECT_EQ(ph.child().offset, 0.25f);
  EXPECT_EQ(ph.child().scale, 0.5f);
  EXPECT_EQ(ph.child().depth, 4);
  EXPECT_TRUE(ph.child().check_cancel().has_value());
  // Set after the phase was opened, so the child passes only if it reads the shared flag on each
  // call and keeps no earlier answer.
  flag.store(true);
  EXPECT_TRUE(ph.child().is_cancelled());
  const auto r = ph.child().check_cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the operation was cancelled");
  EXPECT_EQ(r.error().debug_text(), "Cancelled");
}

TEST(Progress, PhaseReportsStartEndAndDepths) {
  RecordingSink sink;
  const Progress p = Progress::create(&sink, nullptr);
  {
    Phase outer = p.phase("outer");
    EXPECT_EQ(outer.child().depth, 1);
    {
      // Opened from the outer child, so it reports depth 1 and its own child sends at depth 2. Its
      // scope closes before the plain message, which puts the inner end ahead of that message in
      // the record.
      Phase inner = outer.child().phase("inner");
      inner.child().message(true, "careful: {} left", 3);
      inner.note("first {}", 1);
      // A later note replaces the earlier one, so the end event carries only "second 2".
      inner.note("second {}", 2);
    }
    outer.child().message(false, "plain");
  }
  ASSERT_EQ(sink.kinds(), (std::vector<std::string>{"start", "start", "message", "end", "message", "end"}));
  const auto& e = sink.events_;
  EXPECT_EQ(e[0].text, "outer");
  EXPECT_EQ(e[0].depth, 0);
  EXPECT_EQ(e[1].text, "inner");
  EXPECT_EQ(e[1].depth, 1);
  EXPECT_EQ(e[2].text, "careful: 3 left");
  EXPECT_EQ(e[2].depth, 2);
  EXPECT_TRUE(e[2].warning);
  EXPECT_EQ(e[3].text, "inner");
  EXPECT_EQ(e[3].depth, 1);
  EXPECT_EQ(e[3].note, "second 2");
  EXPECT_GE(e[3].elapsed.count(), 0);
  EXPECT_EQ(e[4].depth, 1);
  EXPECT_FALSE(e[4].warning);
  EXPECT_EQ(e[5].text, "outer");
  EXPECT_EQ(e[5].depth, 0);
  EXPECT_EQ(e[5].note, std::nullopt);
}

TEST(Progress, DepthStaysAt255) {
  RecordingSink sink;
  Progress p = Progress::create(&sink, nullptr);
  // Starts one below the limit: the first child goes from 254 to 255, and the next two must stay
  // there instead of wrapping to 0.
  p.depth = 254;
  Phase a = p.phase("a");
  EXPECT_EQ(a.child().depth, 255);
  Phase b = a.child().phase("b");
  EXPECT_EQ(b.child().depth, 255);
  Phase c = b.child().phase("c");
  EXPECT_EQ(c.child().depth, 255);
  // All three phases are still open, so the last record is the start of c, sent at the depth of
  // b's child.
  EXPECT_EQ(sink.events_.back().depth, 255);
}

TEST(Progress, DetailPhases) {
  RecordingSink sink;
  Progress off = Progress::create(&sink, nullptr, false);
  off.depth = 2;
  {
    int renders = 0;
    // With detail off the guard is silent but transparent: its child keeps the sink and depth 2,
    // so an ordinary phase inside is reported at 2, as if opened directly on the parent.
    Phase d = off.detail_phase("detail");
    EXPECT_FALSE(d.live());
    EXPECT_EQ(d.child().sink, &sink);
    EXPECT_EQ(d.child().depth, 2);
    d.note("{}", Noisy{&renders});
    EXPECT_EQ(renders, 0);
    Phase inner = d.child().phase("inner");
  }
  ASSERT_EQ(sink.kinds(), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(sink.events_[0].text, "inner");
  EXPECT_EQ(sink.events_[0].depth, 2);
  EXPECT_EQ(sink.events_[1].depth, 2);

  RecordingSink sink2;
  const Progress on = Progress::create(&sink2, nullptr, true);
  {
    Phase d = on.detail_phase("detail");
    EXPECT_TRUE(d.live());
    EXPECT_EQ(d.child().depth, 1);
  }
  EXPECT_EQ(sink2.kinds(), (std::vector<std::string>{"start", "end"}));

  // Detail on but no sink: nothing to report to.
  const Progress quiet = Progress::create(nullptr, nullptr, true);
  EXPECT_FALSE(quiet.detail_phase("x").live());
}

TEST(Progress, CancelledGuardAndMovedGuardReportOnce) {
  RecordingSink sink;
  const Progress p = Progress::create(&sink, nullptr);
  {
    Phase a = p.phase("a");
    // Cancelling consumes the guard, so its destructor sends nothing and the record holds a start
    // without an end.
    std::move(a).cancel();
  }
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"start"}));
  sink.events_.clear();
  {
    Phase a = p.phase("b");
    // Moving hands over the duty to send the end. Both guards are destroyed at the closing brace,
    // so a moved-from guard that stayed live would give a second end event.
    Phase moved(std::move(a));
    EXPECT_FALSE(a.live());
    EXPECT_TRUE(moved.live());
  }
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"start", "end"}));
}

TEST(Progress, CountSendsFractionOnlyForNonZeroTotals) {
  // One count call and the fraction it should cause. A total of zero or none gives no ratio, so
  // only the count is sent. Otherwise the ratio is capped at 1 and mapped into the slice: 12 of 10
  // gives 0.5 + 0.25 * 1 = 0.75, and 5 of 10 gives 0.5 + 0.25 * 0.5 = 0.625.
  struct Case {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<float> fraction;  // absent: no Fraction event
  };
  // The handle's slice is [0.5, 0.75].
  const Case cases[] = {
      {3, 0, std::nullopt},
      {3, std::nullopt, std::nullopt},
      {12, 10, 0.75f},
      {5, 10, 0.625f},
      {0, 4, 0.5f},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    Progress p = Progress::create(&sink, nullptr);
    p.offset = 0.5f;
    p.scale = 0.25f;
    p.count(c.done, c.total, "points");
    ASSERT_GE(sink.events_.size(), 1u);
    EXPECT_EQ(sink.events_[0].kind, "count");
    EXPECT_EQ(sink.events_[0].done, c.done);
    EXPECT_EQ(sink.events_[0].total, c.total);
    EXPECT_EQ(sink.events_[0].text, "points");
    if (c.fraction) {
      ASSERT_EQ(sink.events_.size(), 2u) << c.done;
      EXPECT_EQ(sink.events_[1].kind, "fraction");
      EXPECT_EQ(sink.events_[1].value, *c.fraction) << c.done;
    } else {
      EXPECT_EQ(sink.events_.size(), 1u) << c.done;
    }
  }
}

TEST(Progress, SetFractionClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Input and the value sent for the slice [0.5, 0.75]. NaN and anything below 0 land on the
  // start, anything above 1 on the end, and 0.5 becomes 0.5 + 0.25 * 0.5 = 0.625.
  const std::pair<float, float> cases[] = {
      {nan, 0.5f}, {-2.0f, 0.5f}, {-inf, 0.5f}, {-0.0f, 0.5f}, {0.5f, 0.625f}, {7.0f, 0.75f}, {inf, 0.75f},
  };
  for (const auto& [in, out] : cases) {
    RecordingSink sink;
    Progress p = Progress::create(&sink, nullptr);
    p.offset = 0.5f;
    p.scale = 0.25f;
    p.set_fraction(in);
    ASSERT_EQ(sink.kinds(), (std::vector<std::string>{"fraction"}));
    EXPECT_EQ(sink.events_[0].value, out) << in;
  }
}

TEST(Progress, Split) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  std::atomic<bool> flag{false};
  RecordingSink sink;
  Progress parent = Progress::create(&sink, &flag, true);
  parent.offset = 0.25f;
  parent.scale = 0.5f;
  parent.depth = 3;

  struct Case2 {
    std::array<float, 2> w;
    std::array<float, 2> offset, scale;
  };
  // The parent covers [0.25, 0.75]. NaN and infinite weights count as zero, so the other child
  // takes the whole slice. Weights 1 and 3 give scales 0.5 * 1/4 = 0.125 and 0.5 * 3/4 = 0.375,
  // the second starting at 0.25 + 0.125. When both weights are zero, the slice is halved.
  const Case2 twos[] = {
      {{1.0f, nan}, {0.25f, 0.75f}, {0.5f, 0.0f}},
      {{inf, 1.0f}, {0.25f, 0.25f}, {0.0f, 0.5f}},
      {{1.0f, 3.0f}, {0.25f, 0.375f}, {0.125f, 0.375f}},
      {{-0.0f, 0.0f}, {0.25f, 0.5f}, {0.25f, 0.25f}},
  };
  for (const auto& c : twos) {
    const auto ch = parent.split(c.w);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ch[i].offset, c.offset[i]) << c.w[0] << " " << c.w[1] << " child " << i;
      EXPECT_EQ(ch[i].scale, c.scale[i]) << c.w[0] << " " << c.w[1] << " child " << i;
      EXPECT_EQ(ch[i].sink, &sink);
      EXPECT_EQ(ch[i].cancel_flag, &flag);
      EXPECT_EQ(ch[i].depth, 3);
      EXPECT_TRUE(ch[i].detail);
    }
  }

  // Two ways to end with equal thirds: no weight is usable, or the weights are equal but so large
  // that their sum exceeds the float range.
  const std::array<float, 3> even_cases[] = {{0.0f, -1.0f, -inf}, {big, big, big}};
  for (const auto& w : even_cases) {
    const auto ch = parent.split(w);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(ch[0].offset, 0.25f);
    // Thirds are not exact in binary and EXPECT_EQ allows no tolerance, so the expected values
    // spell out the arithmetic, share times scale plus offset.
    EXPECT_EQ(ch[1].offset, 0.25f + third * 0.5f);
    EXPECT_EQ(ch[2].offset, 0.25f + (2.0f / 3.0f) * 0.5f);
    for (const auto& c : ch) EXPECT_EQ(c.scale, third * 0.5f);
  }

  // A child's start comes from the prefix sum of weights, and children cover the parent's slice.
  const auto six = Progress::none().split(std::array<float, 6>{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(six[0].offset, 0.0f);
  // The weights sum to 21 and the five before the last sum to 15, so the last child starts at
  // 15/21 and spans 6/21.
  EXPECT_EQ(six[5].offset, 15.0f / 21.0f);
  EXPECT_EQ(six[5].scale, 6.0f / 21.0f);
  EXPECT_TRUE(sink.events_.empty());
}

TEST(Progress, FractionsOfSplitChildrenMapIntoTheParentSlice) {
  RecordingSink sink;
  // Weights 3 and 1 give the slices [0, 0.75] and [0.75, 1]. So b at 0.5 reports 0.75 + 0.25 * 0.5
  // = 0.875, and its count of 1 of 1 reports 1.0.
  const auto [a, b] = Progress::create(&sink, nullptr).split(std::array<float, 2>{3.0f, 1.0f});
  a.set_fraction(1.0f);
  b.set_fraction(0.5f);
  b.count(1, 1, "round");
  ASSERT_EQ(sink.kinds(), (std::vector<std::string>{"fraction", "fraction", "count", "fraction"}));
  EXPECT_EQ(sink.events_[0].value, 0.75f);
  EXPECT_EQ(sink.events_[1].value, 0.875f);
  EXPECT_EQ(sink.events_[3].value, 1.0f);
}

TEST(Progress, CallbackSinkAndStatus) {
  std::vector<std::string> texts;
  CallbackSink sink([&](Event e) {
    // The text is borrowed for the duration of the call, so it is copied into the vector here.
    if (auto* s = std::get_if<Status>(&e)) texts.emplace_back(s->text);
    if (auto* m = std::get_if<Message>(&e)) texts.emplace_back(m->text);
  });
  EventSink& base = sink;
  base(Status{"busy"});
  Progress::create(&sink, nullptr).message(false, "{} of {}", 1, 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"busy", "1 of 2"}));
}

}  // namespace
}  // namespace orvane_progress
