/*
 * Tests AsyncQueue, a bounded ring that, when full, either refuses the arriving item or evicts the
 * oldest, counting each loss, and that wakes a consumer through a datagram socket. A consumer arms
 * with begin_wait and disarms with end_wait; the first push after arming sends one wake byte and
 * disarms. The cases cover ring order and losses, the queue's ownership of its own descriptor, and
 * reuse of item storage between consumer and producer. A multi-threaded case checks that a
 * consumer following the arm-then-recheck protocol never misses a wake-up.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "merge/candle.hpp"
#include "merge/field_map.hpp"
#include "pybridge/async_queue.hpp"

using korvane::merge::Candle;
using korvane::merge::CandleBatch;
using korvane::merge::FieldMap;
using korvane::pybridge::AsyncQueue;
using TickQueue = AsyncQueue<FieldMap>;

namespace {

// A wake socket closed at the end of the test.
struct WakeSocket {
  // The queue under test receives this descriptor number, but it keeps a descriptor of its own.
  WakeSocket() : fd(korvane::pybridge::open_wake_socket()) {}
  ~WakeSocket() {
    if (fd >= 0) ::close(fd);
  }
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  // Every datagram waiting on the socket, without blocking.
  std::vector<std::string> read_all() const {
    std::vector<std::string> out;
    char buf[64];
    for (;;) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int fd;
};

// In the first test, seq carries the item's letter, for example 'A' as 65. producer tells the
// threads apart in the last test.
FieldMap tick(std::int64_t seq, std::int64_t producer = 0) {
  return FieldMap{{"e", std::string("NSE")}, {"tk", std::string("22")}, {"seq", seq},
                  {"producer", producer}, {"lp", 100.25}};
}

// Assumes seq is present and holds an int64; otherwise std::get throws.
std::int64_t seq_of(const FieldMap& m) { return std::get<std::int64_t>(*m.find("seq")); }

// Built with an explicit length of 1, since the queue sends exactly one byte per wake.
const std::string kWakeByte("\x01", 1);

}  // namespace

TEST(AsyncQueue, RingKeepsOrderDropsOrEvictsWhenFullAndCountsEachLoss) {
  // Letters push an item named by the letter; '-' pops one into the result.
  // The queue is drained at the end.
  struct Case {
    const char* ops;
    std::int64_t capacity;
    bool overwrite;
    const char* popped;
    std::uint64_t dropped;
  };
  // Example: "ABC-DE" with capacity 3 and overwrite pushes A, B and C, pops A, pushes D to hold B,
  // C and D, and then E evicts B. The final drain gives C, D and E, so popped is ACDE with one
  // loss.
  const Case cases[] = {
      {"ABCD", 3, true, "BCD", 1},
      {"ABCD", 3, false, "ABC", 1},
      {"AB", 3, true, "AB", 0},
      {"ABC", 1, true, "C", 2},
      {"ABCDE", 2, false, "AB", 3},
      {"ABC-DE", 3, true, "ACDE", 1},   // evicts B across the wrap
      {"ABC-DE", 3, false, "ABCD", 1},  // E refused
      {"--A-B-", 2, false, "AB", 0},    // pops on an empty ring give nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ops) + (c.overwrite ? " overwrite" : " drop") + " capacity " +
                 std::to_string(c.capacity));
    WakeSocket sock;
    // No item is ever pushed while the queue is armed, so no wake byte may appear.
    TickQueue q(sock.fd, c.capacity, c.overwrite);
    std::string popped;
    auto pop_into = [&] {
      auto item = q.pop();
      // The seq value turns back into the letter it was pushed as.
      if (item) popped += static_cast<char>(seq_of(*item));
      return item.has_value();
    };
    for (const char* op = c.ops; *op; ++op) {
      if (*op == '-') {
        pop_into();
      } else {
        q.push(tick(*op));
      }
    }
    while (pop_into()) {
    }
    EXPECT_EQ(popped, c.popped);
    EXPECT_EQ(q.dropped_count(), c.dropped);
    EXPECT_FALSE(q.pop());
    EXPECT_TRUE(sock.read_all().empty()) << "never armed, so never woken";
  }
}

// The lowest descriptor number free now: what the next open would get.
int lowest_free_fd() {
  // dup returns the lowest unused number, and closing it at once leaves the descriptor table as it
  // was.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(AsyncQueue, CapacityBelowOneIsRefusedWithoutLeakingADescriptor) {
  WakeSocket sock;
  const int free_before = lowest_free_fd();
  // None of the refused capacities may leave a descriptor open; an unchanged lowest free number
  // shows that.
  for (std::int64_t capacity : {0, -1, -100000}) {
    EXPECT_THROW(TickQueue(sock.fd, capacity, true), std::invalid_argument) << capacity;
  }
  EXPECT_EQ(lowest_free_fd(), free_before);
  // An unusable wake descriptor is reported as a system_error.
  EXPECT_THROW(TickQueue(-1, 4, true), std::system_error);
}

TEST(AsyncQueue, WakesThroughADescriptorOfItsOwnClosedWithIt) {
  WakeSocket sock;
  int queue_fd = -1;
  {
    TickQueue q(sock.fd, 4, true);
    // wake_fd is the queue's own descriptor, not the one passed in.
    queue_fd = q.wake_fd;
    EXPECT_NE(queue_fd, sock.fd);
    q.begin_wait();
    q.push(tick(1));
    EXPECT_EQ(sock.read_all(), std::vector<std::string>{kWakeByte});
  }
  // F_GETFD fails on a closed descriptor, so -1 shows the queue closed its own, while the one
  // passed in stays open.
  EXPECT_EQ(::fcntl(queue_fd, F_GETFD), -1) << "the queue's descriptor outlived it";
  EXPECT_GE(::fcntl(sock.fd, F_GETFD), 0);
}

TEST(AsyncQueue, StorageOfPoppedItemsGoesBackToTheProducer) {
  WakeSocket sock;
  TickQueue q(sock.fd, 8, false);
  FieldMap copy = tick(1);
  // push swaps the item with the slot's empty contents instead of copying it, which leaves copy
  // empty.
  q.push(copy);
  EXPECT_TRUE(copy.empty()) << "a free slot holds an empty item";
  FieldMap out;
  ASSERT_TRUE(q.pop(out));
  EXPECT_EQ(seq_of(out), 1);
  const auto* first_storage = &*out.begin();

  q.push(tick(2));
  // pop(out) trades out's old contents into the freed slot, so tick 1's storage now sits in the
  // ring.
  ASSERT_TRUE(q.pop(out));  // hands the storage of tick 1 back
  EXPECT_EQ(seq_of(out), 2);
  copy = tick(3);
  // This push swaps that storage back to the producer, so its first element's address matches tick
  // 1's.
  q.push(copy);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(&*copy.begin(), first_storage) << "the producer got the popped storage back";

  // The arriving item of a full ring without overwrite stays with the producer.
  for (int i = 0; i < 7; ++i) q.push(tick(10 + i));
  // The ring already held tick 3, so the seven pushes above filled all eight slots, and tick 99 is
  // refused and stays in copy.
  copy = tick(99);
  q.push(copy);
  EXPECT_EQ(seq_of(copy), 99);
  EXPECT_EQ(q.dropped_count(), 1u);
}

TEST(AsyncQueue, CandleBatchesComeBackWhole) {
  WakeSocket sock;
  AsyncQueue<CandleBatch> q(sock.fd, 2, true);
  Candle closed;
  closed.exchange = "NSE";
  closed.token = "22";
  // Longer than a small-string buffer, so the name lives on the heap and has to survive the move
  // through the ring.
  closed.trading_symbol = "A-SYMBOL-LONGER-THAN-THE-SMALL-STRING-BUFFER";
  closed.time = 60;
  closed.close = 10.5;
  Candle current = closed;
  current.time = 120;
  current.closed = false;
  current.is_new = true;
  CandleBatch two;
  two.push_back(closed);
  two.push_back(current);
  CandleBatch one;
  one.push_back(current);
  q.push(two);
  // Capacity 2 holds both batches without eviction.
  q.push(one);

  auto a = q.pop();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].trading_symbol, closed.trading_symbol);
  EXPECT_EQ((*a)[0].time, 60);
  EXPECT_TRUE((*a)[0].closed);
  EXPECT_EQ((*a)[1].time, 120);
  EXPECT_TRUE((*a)[1].is_new);
  auto b = q.pop();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_FALSE((*b)[0].closed);
  EXPECT_FALSE(q.pop());
}

TEST(AsyncQueue, OneWakeBytePerArmingAndNoneWhileDisarmed) {
  WakeSocket sock;
  TickQueue q(sock.fd, 100, true);

  q.push(tick(1));
  EXPECT_TRUE(sock.read_all().empty()) << "disarmed";

  q.begin_wait();
  // waiting reads 1 while the queue is armed.
  EXPECT_EQ(q.waiting.load(), 1);
  q.push(tick(2));
  EXPECT_EQ(q.waiting.load(), 0) << "the first push after arming disarms";
  q.push(tick(3));
  q.push(tick(4));
  EXPECT_EQ(sock.read_all(), std::vector<std::string>{kWakeByte});

  q.begin_wait();
  q.end_wait();
  q.push(tick(5));
  EXPECT_TRUE(sock.read_all().empty()) << "armed, then disarmed before the push";

  // Two arming cycles give two wake bytes, one for each.
  q.begin_wait();
  q.push(tick(6));
  q.begin_wait();
  q.push(tick(7));
  EXPECT_EQ(sock.read_all(), (std::vector<std::string>{kWakeByte, kWakeByte}));
  EXPECT_EQ(q.dropped_count(), 0u);
}

TEST(AsyncQueue, DroppedItemStillWakesAnArmedConsumer) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "drop");
    WakeSocket sock;
    TickQueue q(sock.fd, 1, overwrite);
    // Capacity 1 is full after this push, so the armed push below is a loss either way: refused in
    // drop mode, or evicting tick 1 in overwrite mode.
    q.push(tick(1));
    q.begin_wait();
    q.push(tick(2));
    EXPECT_EQ(q.dropped_count(), 1u);
    EXPECT_EQ(sock.read_all(), std::vector<std::string>{kWakeByte});
    auto item = q.pop();
    ASSERT_TRUE(item);
    EXPECT_EQ(seq_of(*item), overwrite ? 2 : 1);
  }
}

// A UDP socket connected to its own address, so a byte sent on it arrives back on it.
TEST(AsyncQueue, WakeSocketIsLoopbackConnectedToItselfAndNonBlocking) {
  WakeSocket sock;
  ASSERT_GE(sock.fd, 0);
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  len = sizeof peer;
  ASSERT_EQ(::getpeername(sock.fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(self.sin_family, AF_INET);
  EXPECT_EQ(ntohl(self.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(self.sin_port, 0);
  EXPECT_EQ(peer.sin_addr.s_addr, self.sin_addr.s_addr);
  EXPECT_EQ(peer.sin_port, self.sin_port);
  EXPECT_NE(::fcntl(sock.fd, F_GETFL) & O_NONBLOCK, 0);
  int type = 0;
  len = sizeof type;
  ASSERT_EQ(::getsockopt(sock.fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
  EXPECT_TRUE(sock.read_all().empty());
}

TEST(AsyncQueue, ConsumerFollowingTheProtocolGetsEveryItemInOrderWithoutLostWakeUps) {
  struct Case {
    const char* name;
    int producers;
    std::int64_t per_producer;
    std::int64_t capacity;
    bool overwrite;
  };
  const Case cases[] = {
      {"one producer, room for all", 1, 50000, 50000, false},
      {"one producer, small ring, overwrite", 1, 50000, 8, true},
      {"three producers, small ring, drop", 3, 20000, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeSocket sock;
    TickQueue q(sock.fd, c.capacity, c.overwrite);
    // Every item ends up either received or counted as dropped, so their sum reaching total marks
    // the end.
    const std::uint64_t total = static_cast<std::uint64_t>(c.producers * c.per_producer);

    // Last seq seen per producer; the initial -1 lets the first item, seq 0, pass the order check.
    std::vector<std::int64_t> last(static_cast<std::size_t>(c.producers), -1);
    std::uint64_t received = 0;
    bool in_order = true, woken_in_time = true;
    std::thread consumer([&] {
      auto take = [&](const FieldMap& m) {
        const auto p = static_cast<std::size_t>(std::get<std::int64_t>(*m.find("producer")));
        const auto s = seq_of(m);
        if (s <= last[p]) in_order = false;
        last[p] = s;
        ++received;
      };
      for (;;) {
        while (auto item = q.pop()) take(*item);
        if (received + q.dropped_count() == total) return;
        // Arms, then pops once more: an item pushed between the drain and the arming sent no wake
        // byte, and this pop catches it before the consumer waits.
        q.begin_wait();
        if (auto item = q.pop()) {
          q.end_wait();
          take(*item);
          continue;
        }
        pollfd pfd{sock.fd, POLLIN, 0};
        // Generous: only a lost wake-up ever gets near it.
        if (::poll(&pfd, 1, 20000) != 1) {
          woken_in_time = false;
          return;
        }
        // Drains the wake byte so that the next poll waits for a fresh one, then disarms.
        sock.read_all();
        q.end_wait();
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&q, p, n = c.per_producer] {
        for (std::int64_t s = 0; s < n; ++s) q.push(tick(s, p));
      });
    }
    for (auto& t : producers) t.join();
    consumer.join();

    EXPECT_TRUE(woken_in_time) << "consumer armed and was never woken";
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received + q.dropped_count(), total);
    // Only with room for every item and no overwrite must nothing be lost.
    if (!c.overwrite && c.capacity >= static_cast<std::int64_t>(total)) {
      EXPECT_EQ(received, total);
    }
    if (c.overwrite && c.producers == 1) {
      // Eviction takes the oldest, so the newest item always arrives.
      for (auto l : last) EXPECT_EQ(l, c.per_producer - 1);
    }
  }
}
