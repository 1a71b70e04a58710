// Delivery order with several brokers.
//
// Merged ticks must reach the candle builder and on_tick in merge order per
// instrument, yet each on the thread of the broker that sent it and after
// the feed mutex is let go. So the merge hands each merged tick a ticket of
// its instrument's turn, in the same critical section, and the thread
// delivers when the turn serves that ticket, waiting meanwhile with its one
// tick: a slow consumer slows the brokers down instead of piling ticks up.
//
// Every instrument has a turn of its own: a thread waits only for earlier
// ticks of its own instrument, and sleeps on that turn alone, so a delivery
// wakes no thread that waits for another instrument and takes no lock.
//
// Turns come and go with the instruments' ticks. A turn lives while it has
// tickets out (a thread holding one may be asleep on it), so it is freed only
// when idle: at once when its instrument is unsubscribed from every broker,
// or by a sweep that frees the turns no tick has used since the sweep before.
// Sweeps are looked for only when a new turn is made: one is due when the
// table has doubled since the last, and runs if that was `idle_for` ago;
// else the table grows instead (it doubled within `idle_for`: most of its
// turns are in recent use, and freed they would only be made again).
// So the table's memory follows its peak, not the instruments ticking now:
// while new instruments come, it holds about twice those that ticked since
// the sweep before the last, or a few hundred if that is more; when they
// stop coming no sweep runs, and the turns of instruments that fell silent
// stay (5,000 instruments that tick and then stop keep their 5,000 turns)
// until new instruments bring the table to its next sweep, or an untargeted
// unsubscribe frees them. An instrument costs two cache lines (128 bytes)
// for its turn and two to four table slots of 16 bytes: 160 to 192 bytes,
// and its key on the heap when longer than 15 characters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "merge/field_map.hpp"
#include "merge/string_map.hpp"

namespace korvane::merge {

class DeliveryTurns {
  struct Turn;

 public:
  // The merge's own key of a tick's instrument (exchange and token as the
  // tick carries them) and its hash: made before the lock is taken.
  class Key {
   public:
    explicit Key(const FieldMap& tick);
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    std::string_view view() const noexcept { return text_.view(); }
    std::size_t hash() const noexcept { return hash_; }

   private:
    InstrumentKeyText text_;
    std::size_t hash_;
  };

  // A merged tick's place in its instrument's turn. Whoever holds one must
  // let it go in order: await() it, deliver, pass() it. One that goes out of
  // scope still pending waits for its turn and passes it on, so that no later
  // tick of the instrument waits for it in vain.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    // Whether this is a ticket at all (a default one is none).
    explicit operator bool() const noexcept { return turn_ != nullptr; }
    // Waits until the turn serves this ticket and says true; after stop()
    // says false instead of waiting, and the ticket is given up.
    bool await() noexcept;
    // Whether the instrument was unsubscribed from every broker after this
    // ticket was taken: its tick must not reach the candles. Asked once the
    // turn serves the ticket.
    bool cut_off() const noexcept;
    // Serves the next ticket; after this the ticket is none.
    void pass() noexcept;

   private:
    friend class DeliveryTurns;
    Ticket(DeliveryTurns& owner, Turn& turn, std::uint64_t number) noexcept
        : owner_(&owner), turn_(&turn), number_(number) {}
    void finish() noexcept;
    void release() noexcept;

    DeliveryTurns* owner_ = nullptr;
    Turn* turn_ = nullptr;
    std::uint64_t number_ = 0;
    bool served_ = false;
  };

  // A turn that no tick used for `idle_for` may be freed by a sweep.
  explicit DeliveryTurns(std::chrono::steady_clock::duration idle_for = std::chrono::seconds(10));
  ~DeliveryTurns();
  DeliveryTurns(const DeliveryTurns&) = delete;
  DeliveryTurns& operator=(const DeliveryTurns&) = delete;

  // These run under the lock that orders the merge (the engine's feed
  // mutex): tickets follow merge order only when taken with the merge.

  // Starts loading the table slot where take() will begin to look, so that
  // the merge in between hides the wait for memory.
  void prefetch(const Key& key) const noexcept;
  // The next ticket of the instrument's turn, made when it has none. Throws
  // std::bad_alloc (nothing taken then).
  Ticket take(const Key& key);
  // The instrument is unsubscribed from every broker: tickets taken so far
  // are cut off, and an idle turn is freed now.
  void cut(std::string_view key) noexcept;
  // From now on no thread waits for its turn; every waiter wakes, and gives
  // its ticket up unless its turn came with the stop. Ticks whose turn has
  // come are still delivered, in order.
  void stop() noexcept;
  // Turns that exist now.
  std::size_t size() const noexcept { return size_; }

  // Threads waiting for their turn now; at most one per broker thread. A
  // thread counted here has merged its tick (what it did before is seen).
  std::int32_t waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

  // How the table spreads keys: slot `hash_of(key) & (slots - 1)` first, with
  // kFirstSlots slots at the start. For tests that need keys that share one.
  static std::size_t hash_of(std::string_view key) noexcept;
  static constexpr std::size_t kFirstSlots = 16;

 private:
  struct Slot {
    std::size_t hash = 0;
    Turn* turn = nullptr;  // null: a free slot
  };

  std::size_t locate(std::string_view key, std::size_t hash) const noexcept;
  void place(Slot slot) noexcept;
  void erase_at(std::size_t index) noexcept;
  void make_room();
  void rebuild(std::size_t slot_count, bool sweep);
  bool wait_for(Turn& turn, std::uint64_t number) noexcept;
  static void ring(Turn& turn) noexcept;

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::size_t size_ = 0;
  std::size_t sweep_at_;
  const std::chrono::steady_clock::duration idle_for_;
  std::chrono::steady_clock::time_point swept_at_;
  std::atomic<bool> stopped_{false};
  alignas(64) std::atomic<std::int32_t> waiting_{0};
};

}  // namespace korvane::merge
