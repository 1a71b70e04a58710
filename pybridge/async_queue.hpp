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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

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
// type whose default value is cheap and empty and whose swap never allocates.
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
  // the loss. The slot's previous content leaves through `item` and is
  // destroyed after the lock is released, so nothing is freed under it.
  void push(Item item) {
    {
      std::lock_guard lock(mutex);
      bool take = true;
      if (size == capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        if (overwrite) {
          head = (head + 1) % capacity;
          size = capacity - 1;
        } else {
          take = false;
        }
      }
      if (take) {
        using std::swap;
        swap(slots[(head + size) % capacity], item);
        ++size;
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

  // Consumer side: the oldest item, or nothing when empty. The slot keeps an
  // empty item.
  std::optional<Item> pop() {
    std::optional<Item> out;
    std::lock_guard lock(mutex);
    if (size == 0) return out;
    out.emplace();
    using std::swap;
    swap(*out, slots[head]);
    head = (head + 1) % capacity;
    --size;
    return out;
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

  std::mutex mutex;  // guards slots, head and size only
  std::unique_ptr<Item[]> slots;
  const std::uint64_t capacity;
  std::uint64_t head = 0;  // index of the oldest item
  std::uint64_t size = 0;
  const bool overwrite;
};

}  // namespace korvane::pybridge
