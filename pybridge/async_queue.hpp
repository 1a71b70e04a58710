// Bounded ring between engine threads (producers) and one Python consumer,
// with a one-byte wake-up on a loopback datagram socket that the consumer's
// event loop watches. Producers never touch the interpreter: they hand over an
// item already copied and move it into a preallocated slot.
//
// Consumer protocol: drain with pop() until empty; arm with begin_wait(); pop
// once more (an item pushed between the last empty pop and the arming sent no
// byte) and, if one came back, disarm and drain again; otherwise wait until the
// socket is readable, read every datagram there, disarm, drain again. Each
// arming yields at most one byte, sent by the first push after it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "merge/brief_mutex.hpp"

namespace korvane::pybridge {

// A datagram socket bound to 127.0.0.1 on a port the system chooses,
// connected to its own address and non-blocking: what the Python layer builds
// with its socket module, for C++ users (tests, benchmarks). Returns the
// descriptor, or -1 with errno set.
int open_wake_socket() noexcept;

// A close-on-exec duplicate of `fd`; throws std::system_error on failure.
int duplicate_wake_fd(int fd);
// Closes a descriptor the queue owns.
void close_wake_fd(int fd) noexcept;

// Sends one datagram holding the byte 1 on `fd`. The result is not looked at:
// a failed send leaves the socket readable with bytes the consumer has not
// read yet, so the consumer wakes anyway. errno is left as it was.
void send_wake_byte(int fd) noexcept;

// Item is a merge::FieldMap (ticks) or a merge::CandleBatch (candles): any
// type whose default value is empty and owns no storage, and whose swap
// never allocates.
template <class Item>
class AsyncQueue {
 public:
  // Wakes through a descriptor of its own, a duplicate of `socket_fd` (the
  // consumer's socket), closed with the queue: no producer can then send on
  // a descriptor that someone else closed and the process perhaps reused.
  // Throws std::system_error when the descriptor cannot be duplicated,
  // std::invalid_argument for a capacity below 1, std::bad_alloc when the
  // slots cannot be allocated.
  AsyncQueue(int socket_fd, std::int64_t capacity, bool overwrite)
      : wake_fd(duplicate_wake_fd(socket_fd)),
        slots(make_slots(capacity, wake_fd)),
        capacity(static_cast<std::uint64_t>(capacity)),
        overwrite(overwrite) {}
  ~AsyncQueue() { close_wake_fd(wake_fd); }
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Producer side, any thread, without the interpreter lock. Never blocks
  // on a full ring: drops the arriving item or evicts the oldest, counting
  // the loss. `item` (the caller's copy) is moved into the ring; it comes
  // back holding storage the caller may copy its next item into: the evicted
  // item, a buffer the consumer handed back, or the arriving item itself
  // when it was dropped. Nothing is allocated or freed under the lock.
  void push(Item& item) {
    {
      std::lock_guard lock(mutex);
      bool take = true;
      bool evicted = false;
      if (size == capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        if (overwrite) {
          head = (head + 1) % capacity;
          size = capacity - 1;
          evicted = true;
        } else {
          take = false;
        }
      }
      if (take) {
        using std::swap;
        swap(slots[(head + size) % capacity], item);
        ++size;
        // A free slot held an empty item: take a spare buffer instead.
        if (!evicted && spare_count > 0) swap(item, spares[--spare_count]);
      }
    }
    // Also after a dropped item: an armed consumer must hear of the loss.
    // The plain load spares the cache line a locked write while disarmed.
    if (waiting.load(std::memory_order_acquire) == 1) {
      std::uint8_t armed = 1;
      if (waiting.compare_exchange_strong(armed, 0, std::memory_order_acq_rel))
        send_wake_byte(wake_fd);
    }
  }
  void push(Item&& item) { push(item); }

  // Consumer side: moves the oldest item into `out` and returns true, or
  // returns false when the ring is empty. What `out` held before goes back
  // to the producers as a spare buffer (or is freed after the lock when the
  // spares are full); the slot keeps an empty item.
  bool pop(Item& out) {
    Item overflow;
    {
      std::lock_guard lock(mutex);
      if (size == 0) return false;
      using std::swap;
      if (spare_count < kSpares) {
        swap(out, spares[spare_count++]);
      } else {
        swap(out, overflow);
      }
      swap(out, slots[head]);
      head = (head + 1) % capacity;
      --size;
    }
    return true;
  }
  std::optional<Item> pop() {
    Item out;
    if (!pop(out)) return std::nullopt;
    return std::optional<Item>(std::move(out));
  }

  // Arms: the next push sends one wake byte and disarms. Disarm after the
  // wait. Plain stores; producers clear the flag with a compare-and-swap.
  void begin_wait() noexcept { waiting.store(1, std::memory_order_seq_cst); }
  void end_wait() noexcept { waiting.store(0, std::memory_order_seq_cst); }

  std::uint64_t dropped_count() const noexcept { return dropped.load(std::memory_order_relaxed); }
  std::uint64_t slot_count() const noexcept { return capacity; }

  const int wake_fd;
  std::atomic<std::uint8_t> waiting{0};
  // Items lost to a full ring, arriving ones dropped and oldest ones evicted.
  std::atomic<std::uint64_t> dropped{0};

 private:
  static std::unique_ptr<Item[]> make_slots(std::int64_t capacity, int wake_fd) {
    try {
      if (capacity < 1) throw std::invalid_argument("korvane::AsyncQueue: capacity must be at least 1");
      return std::make_unique<Item[]>(static_cast<std::size_t>(capacity));
    } catch (...) {
      close_wake_fd(wake_fd);
      throw;
    }
  }

  // Guards slots, head and size only; both sides hold it for a few instructions.
  merge::BriefMutex mutex;
  std::unique_ptr<Item[]> slots;
  const std::uint64_t capacity;
  std::uint64_t head = 0;  // index of the oldest item
  std::uint64_t size = 0;
  const bool overwrite;
  // Buffers of popped items on their way back to the producers, so that
  // copying a tick in reuses storage instead of allocating it on one thread
  // and freeing it on another. Entries from spare_count on are empty.
  static constexpr std::size_t kSpares = 256;
  std::array<Item, kSpares> spares{};
  std::size_t spare_count = 0;
};

}  // namespace korvane::pybridge
