#include "engine/delivery_turns.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace korvane::merge {

namespace {

// How long a thread spins for its turn before it sleeps: a delivery into
// Python takes about a microsecond, a sleep and wake-up several.
constexpr std::chrono::microseconds kTurnSpin{20};

// A sweep is due when the table reaches twice the turns the last one kept,
// and never below this: small tables are not worth a sweep.
constexpr std::size_t kFirstSweep = 256;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// One instrument's turn: two cache lines of its own, so that a busy
// instrument's turn shares none with another's; the first is the ticket
// holders', the second the lock holder's. Tickets are 64-bit: they never
// wrap around.
struct alignas(128) DeliveryTurns::Turn {
  std::atomic<std::uint64_t> serving{0};   // the ticket whose tick may be delivered now
  std::atomic<std::uint64_t> released{0};  // tickets passed on or given up
  std::atomic<std::uint64_t> cut{0};       // tickets below this were taken before an unsubscribe
  std::atomic<std::uint32_t> sleepers{0};  // threads asleep on `bell`, or about to be
  std::atomic<std::uint32_t> bell{0};      // rung when `serving` moves while someone sleeps, and on a stop
  alignas(64) std::uint64_t issued = 0;    // tickets handed out; under the lock
  bool used = false;                       // took a ticket since the last sweep; under the lock
  std::string key;

  // No ticket is out, so no thread holds the turn or waits on it: only then
  // may it be freed. Under the lock, which orders every take.
  bool idle() const noexcept { return released.load(std::memory_order_acquire) == issued; }
};

DeliveryTurns::Key::Key(const FieldMap& tick)
    : text_(get_text_view(tick, FieldName::known(name_id::e)), get_text_view(tick, FieldName::known(name_id::tk))),
      hash_(hash_of(text_.view())) {}

std::size_t DeliveryTurns::hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

DeliveryTurns::DeliveryTurns(std::chrono::steady_clock::duration idle_for)
    : sweep_at_(kFirstSweep), idle_for_(idle_for), swept_at_(std::chrono::steady_clock::now()) {
  static_assert(sizeof(Turn) == 128);
}

DeliveryTurns::~DeliveryTurns() {
  // The engine joins every broker thread first: no ticket is in use.
  for (Slot& slot : slots_) delete slot.turn;
}

void DeliveryTurns::prefetch(const Key& key) const noexcept {
  // Only the slot: reading it to reach the turn would make the lock holder
  // wait for memory here, also for the many ticks that are not merged.
  if (!slots_.empty()) __builtin_prefetch(&slots_[key.hash() & (slots_.size() - 1)]);
}

DeliveryTurns::Ticket DeliveryTurns::take(const Key& key) {
  const std::size_t found = locate(key.view(), key.hash());
  Turn* turn = found != static_cast<std::size_t>(-1) ? slots_[found].turn : nullptr;
  if (turn == nullptr) {
    // Whatever throws here throws before the table changes.
    auto fresh = std::make_unique<Turn>();
    fresh->key.assign(key.view());
    make_room();
    place(Slot{key.hash(), fresh.get()});
    ++size_;
    turn = fresh.release();
  }
  turn->used = true;
  return Ticket(*this, *turn, turn->issued++);
}

void DeliveryTurns::cut(std::string_view key) noexcept {
  const std::size_t found = locate(key, hash_of(key));
  if (found == static_cast<std::size_t>(-1)) return;
  Turn* turn = slots_[found].turn;
  if (turn->idle()) {
    erase_at(found);
    delete turn;
    return;
  }
  // Still in use: freed by a later sweep, once idle.
  turn->cut.store(turn->issued, std::memory_order_release);
}

void DeliveryTurns::stop() noexcept {
  stopped_.store(true, std::memory_order_seq_cst);
  // A sleeper counts itself, then reads the stop: one of the two sees the
  // other. A turn with a sleeper has a ticket out, so it is in the table.
  for (Slot& slot : slots_) {
    if (slot.turn != nullptr && slot.turn->sleepers.load(std::memory_order_seq_cst) != 0) ring(*slot.turn);
  }
}

std::size_t DeliveryTurns::locate(std::string_view key, std::size_t hash) const noexcept {
  if (size_ == 0) return static_cast<std::size_t>(-1);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.turn == nullptr) return static_cast<std::size_t>(-1);
    if (s.hash == hash && s.turn->key == key) return i;
  }
}

void DeliveryTurns::place(Slot slot) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.hash & mask;
  while (slots_[i].turn != nullptr) i = (i + 1) & mask;
  slots_[i] = slot;
}

void DeliveryTurns::erase_at(std::size_t hole) noexcept {
  // Backward shift: later members of the probe run move into the hole as
  // long as they stay reachable from their first slot; no tombstones.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j].turn != nullptr; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    if (((j - home) & mask) < ((j - hole) & mask)) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
}

void DeliveryTurns::make_room() {
  if (size_ >= sweep_at_) {
    const auto now = std::chrono::steady_clock::now();
    if (now - swept_at_ >= idle_for_) {
      rebuild(slots_.size(), true);
      swept_at_ = now;
    } else {
      sweep_at_ *= 2;
    }
  }
  if ((size_ + 1) * 2 > slots_.size()) rebuild(std::max(kFirstSlots, slots_.size() * 2), false);
}

void DeliveryTurns::rebuild(std::size_t slot_count, bool sweep) {
  // A sweep keeps the turns in use since the last one and those with
  // tickets out. Tickets come back meanwhile, so this count may keep a few
  // that the sweep then frees; none come out while the lock is held.
  if (sweep) {
    std::size_t keep = 0;
    for (const Slot& s : slots_) keep += s.turn != nullptr && (s.turn->used || !s.turn->idle());
    // Room to reach the next sweep without growing on the way.
    slot_count = std::max(kFirstSlots, std::bit_ceil(4 * std::max(kFirstSweep / 2, keep)));
  }
  std::vector<Slot> old(slot_count);  // the only step that may throw
  old.swap(slots_);
  size_ = 0;
  for (Slot& s : old) {
    if (s.turn == nullptr) continue;
    if (sweep) {
      if (!s.turn->used && s.turn->idle()) {
        delete s.turn;
        continue;
      }
      s.turn->used = false;
    }
    place(s);
    ++size_;
  }
  if (sweep) sweep_at_ = std::max(kFirstSweep, 2 * size_);
}

DeliveryTurns::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(other.owner_),
      turn_(std::exchange(other.turn_, nullptr)),
      number_(other.number_),
      served_(other.served_) {}

DeliveryTurns::Ticket& DeliveryTurns::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    finish();
    owner_ = other.owner_;
    turn_ = std::exchange(other.turn_, nullptr);
    number_ = other.number_;
    served_ = other.served_;
  }
  return *this;
}

DeliveryTurns::Ticket::~Ticket() { finish(); }

void DeliveryTurns::Ticket::finish() noexcept {
  if (turn_ == nullptr) return;
  // Left without a pass (an unwinding delivery): the ticks after it must
  // still get their turn.
  if (served_ || await()) pass();
}

bool DeliveryTurns::Ticket::await() noexcept {
  assert(turn_ != nullptr && !served_);
  Turn& turn = *turn_;
  if (turn.serving.load(std::memory_order_acquire) == number_) return served_ = true;
  DeliveryTurns& turns = *owner_;
  // After a stop a waiter gives its ticket up, so the turn may never come.
  if (!turns.stopped_.load(std::memory_order_acquire)) {
    turns.waiting_.fetch_add(1, std::memory_order_release);
    const bool served = turns.wait_for(turn, number_);
    turns.waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (served) return served_ = true;
  }
  release();
  return false;
}

bool DeliveryTurns::wait_for(Turn& turn, std::uint64_t number) noexcept {
  const auto spin_until = std::chrono::steady_clock::now() + kTurnSpin;
  for (unsigned i = 1;; ++i) {
    if (turn.serving.load(std::memory_order_acquire) == number) return true;
    cpu_relax();
    if (i % 64 == 0) {
      if (stopped_.load(std::memory_order_acquire)) break;
      if (std::chrono::steady_clock::now() >= spin_until) break;
    }
  }
  // The sleeper counts itself before it looks at the turn and the stop
  // again; pass() and stop() change those before they read the count. So
  // either the sleeper sees the change, or the bell rings after it read
  // the bell, and the wait returns at once.
  turn.sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const std::uint32_t bell = turn.bell.load(std::memory_order_seq_cst);
    if (turn.serving.load(std::memory_order_seq_cst) == number) break;
    if (stopped_.load(std::memory_order_seq_cst)) break;
    turn.bell.wait(bell, std::memory_order_seq_cst);
  }
  turn.sleepers.fetch_sub(1, std::memory_order_release);
  // A turn that came together with the stop is still taken: the tick is
  // in order, and those after it need it passed on.
  return turn.serving.load(std::memory_order_acquire) == number;
}

bool DeliveryTurns::Ticket::cut_off() const noexcept {
  return turn_ != nullptr && number_ < turn_->cut.load(std::memory_order_acquire);
}

void DeliveryTurns::Ticket::pass() noexcept {
  assert(turn_ != nullptr && served_);
  Turn& turn = *turn_;
  turn.serving.store(number_ + 1, std::memory_order_seq_cst);
  if (turn.sleepers.load(std::memory_order_seq_cst) != 0) ring(turn);
  release();
}

void DeliveryTurns::Ticket::release() noexcept {
  // The last touch: once every ticket is released the turn may be freed.
  std::exchange(turn_, nullptr)->released.fetch_add(1, std::memory_order_release);
  served_ = false;
}

void DeliveryTurns::ring(Turn& turn) noexcept {
  turn.bell.fetch_add(1, std::memory_order_seq_cst);
  turn.bell.notify_all();
}

}  // namespace korvane::merge
