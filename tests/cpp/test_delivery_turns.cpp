#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/delivery_turns.hpp"
#include "support/fake_broker.hpp"

using namespace korvane::merge;
using namespace std::chrono_literals;
using korvane::test::wait_until;

namespace {

FieldMap tick_of(const std::string& token) { return FieldMap{{"e", std::string("NSE")}, {"tk", token}}; }

// The turns behind the lock that orders the merge, as the engine holds them.
struct Turns {
  explicit Turns(std::chrono::steady_clock::duration idle_for = 10s) : turns(idle_for) {}

  std::mutex mutex;
  DeliveryTurns turns;

  DeliveryTurns::Ticket take(const std::string& token) {
    const FieldMap tick = tick_of(token);
    const DeliveryTurns::Key key(tick);
    std::lock_guard lock(mutex);
    return turns.take(key);
  }
  void cut(const std::string& token) {
    std::lock_guard lock(mutex);
    turns.cut("NSE|" + token);
  }
  void stop() {
    std::lock_guard lock(mutex);
    turns.stop();
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return turns.size();
  }
};

// A token other than `token` whose key starts its probe at the same slot.
std::string token_sharing_a_slot_with(const std::string& token) {
  const std::size_t mask = DeliveryTurns::kFirstSlots - 1;
  const std::size_t slot = DeliveryTurns::hash_of("NSE|" + token) & mask;
  for (int t = 1;; ++t) {
    const std::string other = std::to_string(t);
    if (other != token && (DeliveryTurns::hash_of("NSE|" + other) & mask) == slot) return other;
  }
}

}  // namespace

TEST(DeliveryTurns, EachInstrumentDeliversInTicketOrder) {
  // Three threads, deliveries that sometimes take a while, instruments
  // unsubscribed on the way: every instrument's ticks are delivered in the
  // order their tickets were taken, cut off or not. In the second case most
  // ticks go to four instruments and the rest to a thousand others, with
  // every sweep allowed: turns are made and freed all the time around the
  // threads that wait on the busy ones.
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_for;
    int busy;  // instruments that get 4 ticks in 5
    int quiet;  // instruments that share the rest
  };
  const Case cases[] = {
      {"twelve instruments", 10s, 12, 0},
      {"four busy instruments among a thousand quiet ones", 0ms, 4, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turns turns(c.idle_for);
    constexpr int kThreads = 3, kTicks = 4000;
    std::mutex log_mutex;
    std::map<std::string, std::vector<int>> taken, delivered;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t));
        auto pick = [&] {
          if (c.quiet == 0 || random() % 5 != 0) return std::to_string(random() % c.busy);
          return std::to_string(1000 + random() % c.quiet);
        };
        for (int i = 0; i < kTicks; ++i) {
          const std::string token = pick();
          const FieldMap tick = tick_of(token);
          const DeliveryTurns::Key key(tick);
          DeliveryTurns::Ticket ticket;
          int number;
          {
            std::lock_guard lock(turns.mutex);
            ticket = turns.turns.take(key);
            number = next++;
            std::lock_guard log(log_mutex);
            taken[token].push_back(number);
          }
          ASSERT_TRUE(ticket.await());
          {
            std::lock_guard log(log_mutex);
            delivered[token].push_back(number);
          }
          if (random() % 50 == 0) std::this_thread::sleep_for(50us);
          if (random() % 500 == 0) turns.cut(pick());
          ticket.pass();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(delivered, taken);
    EXPECT_EQ(turns.turns.waiting(), 0);
  }
}

TEST(DeliveryTurns, KeysSharingASlotHaveTurnsOfTheirOwn) {
  Turns turns;
  const std::string a = "1003";
  const std::string b = token_sharing_a_slot_with(a);
  SCOPED_TRACE("NSE|" + a + " and NSE|" + b);
  auto held = turns.take(a);
  ASSERT_TRUE(held.await());
  auto later = turns.take(a);
  // b's ticket does not wait for a's, which are still out.
  auto other = turns.take(b);
  EXPECT_TRUE(other.await());
  other.pass();
  held.pass();
  EXPECT_TRUE(later.await());
  later.pass();
  // Freeing a's turn leaves b's findable: b's next ticket finds its turn.
  turns.cut(a);
  EXPECT_EQ(turns.size(), 1u);
  auto again = turns.take(b);
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_TRUE(again.await());
  again.pass();
}

TEST(DeliveryTurns, ATurnLivesWhileATicketIsOutAndGoesOnceIdle) {
  Turns turns;
  // Idle: an unsubscribe frees it at once.
  {
    auto t = turns.take("1");
    ASSERT_TRUE(t.await());
    t.pass();
  }
  EXPECT_EQ(turns.size(), 1u);
  turns.cut("1");
  EXPECT_EQ(turns.size(), 0u);

  // Tickets out: the turn stays, and they are cut off; a ticket taken after
  // the unsubscribe is not.
  auto first = turns.take("2");
  auto second = turns.take("2");
  turns.cut("2");
  EXPECT_EQ(turns.size(), 1u);
  auto after = turns.take("2");
  ASSERT_TRUE(first.await());
  EXPECT_TRUE(first.cut_off());
  first.pass();
  ASSERT_TRUE(second.await());
  EXPECT_TRUE(second.cut_off());
  second.pass();
  ASSERT_TRUE(after.await());
  EXPECT_FALSE(after.cut_off());
  after.pass();

  // Tickets out across many sweeps, that would all free an idle turn: the
  // turn stays, and the next ticket of it is served once the first passes.
  Turns sweeping(0ms);
  auto held = sweeping.take("held");
  ASSERT_TRUE(held.await());
  auto next = sweeping.take("held");
  for (int i = 0; i < 5000; ++i) {
    auto t = sweeping.take(std::to_string(i));
    ASSERT_TRUE(t.await());
    t.pass();
  }
  held.pass();
  EXPECT_TRUE(next.await());
  next.pass();
}

TEST(DeliveryTurns, TheTableHoldsTheInstrumentsOfLateNotAllThatCameAndWent) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_for;
    int instruments;  // taken in turn, each once a round
    int rounds;
    std::size_t most;
  };
  const Case cases[] = {
      // Every sweep may run: 20000 instruments that come and go leave a
      // few hundred turns at a time.
      {"instruments that come and go", 0ms, 20000, 1, 1024},
      // 3000 instruments all ticking: none is idle for long, so each keeps
      // its turn rather than have it freed and made again on every round.
      {"instruments that all go on ticking", 3600s, 3000, 4, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turns turns(c.idle_for);
    std::size_t most = 0;
    for (int round = 0; round < c.rounds; ++round) {
      for (int i = 0; i < c.instruments; ++i) {
        auto t = turns.take(std::to_string(i));
        ASSERT_TRUE(t.await());
        t.pass();
        most = std::max(most, turns.size());
      }
    }
    EXPECT_LE(most, c.most);
    if (c.rounds > 1) {
      EXPECT_EQ(turns.size(), static_cast<std::size_t>(c.instruments));
    }
  }
}

TEST(DeliveryTurns, AStopWakesASleepingWaiterAndNoLaterTicketWaits) {
  Turns turns;
  auto holder = turns.take("1");
  ASSERT_TRUE(holder.await());
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    auto t = turns.take("1");
    result = t.await() ? 1 : 0;
  });
  ASSERT_TRUE(wait_until([&] { return turns.turns.waiting() == 1; }));
  std::this_thread::sleep_for(20ms);  // past the spin, asleep
  EXPECT_EQ(result.load(), -1);
  turns.stop();
  EXPECT_TRUE(wait_until([&] { return result.load() != -1; }, 5s));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The given-up ticket's turn never comes: a later one does not wait for it.
  auto later = turns.take("1");
  EXPECT_FALSE(later.await());
  // One whose turn has come is still served.
  holder.pass();
  auto fresh = turns.take("2");
  EXPECT_TRUE(fresh.await());
  fresh.pass();
  EXPECT_EQ(turns.turns.waiting(), 0);
}

TEST(DeliveryTurns, ATicketLeftWithoutAPassStillPassesItsTurn) {
  // A delivery that unwinds, and a ticket dropped before its turn came.
  Turns turns;
  std::optional<DeliveryTurns::Ticket> served(turns.take("1"));
  std::optional<DeliveryTurns::Ticket> pending(turns.take("1"));
  auto last = turns.take("1");
  ASSERT_TRUE(served->await());
  served.reset();
  pending.reset();  // its turn has come: it takes it and passes it on
  EXPECT_TRUE(last.await());
  last.pass();
}
