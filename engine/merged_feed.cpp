#include "engine/merged_feed.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <cxxabi.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "connection/ticker.hpp"
#include "connection/ws_session.hpp"
#include "merge/frame_parser.hpp"
#include "merge/log.hpp"
#include "merge/tick_merge.hpp"
#include "sink/timescale_sink.hpp"

namespace korvane::merge {

namespace net = boost::asio;

namespace {

// A feed time further ahead of this machine's clock than this is a
// corrupted value (a time-zone offset added twice, milliseconds) or a clock
// that is wrong here: accepted, it would make the broker's own later frames
// of the instrument stale until then, and put its ticks into candles that
// far on. Brokers stamp ticks within seconds of the exchange's clock, so
// ten minutes leaves room for any honest skew.
constexpr std::int64_t kMaxFeedTimeAheadS = 10 * 60;
constexpr std::chrono::seconds kFutureWarningInterval{60};
// The most of an instrument key (the frame's own "e" and "tk") a line quotes.
constexpr std::size_t kQuotedKeyLimit = 64;
// Accepted, a feed time this far ahead still says that a clock is wrong.
constexpr std::int64_t kNoteFeedTimeAheadS = 60;

// The engine whose thread this is (broker or candle thread, or the sink's
// worker while it delivers a log line); null elsewhere.
thread_local const MergedFeed* t_own_engine = nullptr;
// The engine whose candle_mutex_ this thread holds around an emission.
thread_local const MergedFeed* t_candle_emitter = nullptr;
// Index of the broker whose thread this is; none elsewhere.
constexpr std::size_t kNoBroker = static_cast<std::size_t>(-1);
thread_local std::size_t t_broker_index = kNoBroker;

// Runs `call`; an exception it throws goes to `failed` (with its text, or
// null) and no further. A forced unwind (the thread being ended) goes on.
template <class Call, class Failed>
void contain(Call&& call, Failed&& failed) {
  try {
    call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed(nullptr);
  }
}

// Whether `key` is exchange, "|", token, without making that text.
bool is_key_of(std::string_view key, std::string_view exchange, std::string_view token) noexcept {
  return key.size() == exchange.size() + 1 + token.size() && key.starts_with(exchange) &&
         key[exchange.size()] == '|' && key.ends_with(token);
}

// Marks the calling thread as one of `feed`'s for a scope.
class OwnThreadScope {
 public:
  explicit OwnThreadScope(const MergedFeed* feed) noexcept : previous_(std::exchange(t_own_engine, feed)) {}
  ~OwnThreadScope() { t_own_engine = previous_; }
  OwnThreadScope(const OwnThreadScope&) = delete;
  OwnThreadScope& operator=(const OwnThreadScope&) = delete;

 private:
  const MergedFeed* previous_;
};

}  // namespace

class MergedFeed::CandleEmitLock {
 public:
  explicit CandleEmitLock(MergedFeed& feed) : feed_(feed) {
    feed_.candle_mutex_.lock();
    feed_.apply_candle_drops();
    previous_ = std::exchange(t_candle_emitter, &feed_);
  }
  ~CandleEmitLock() {
    t_candle_emitter = previous_;
    feed_.apply_candle_drops();
    feed_.candle_mutex_.unlock();
  }
  CandleEmitLock(const CandleEmitLock&) = delete;
  CandleEmitLock& operator=(const CandleEmitLock&) = delete;

 private:
  MergedFeed& feed_;
  const MergedFeed* previous_ = nullptr;
};

struct MergedFeed::BrokerState::WorkGuard {
  explicit WorkGuard(net::io_context& io) : guard(net::make_work_guard(io)) {}
  net::executor_work_guard<net::io_context::executor_type> guard;
};

// The tick a broker's thread has merged and not yet delivered, as an
// untargeted unsubscribe finds it. With several brokers the tick's ticket
// knows (the unsubscribe cuts its turn); one broker takes no tickets, so the
// unsubscribe lists its keys here instead, and the tick looks for its own.
// A line of its own: the broker's thread writes it twice a tick.
struct alignas(64) MergedFeed::BrokerState::InFlight {
  // Set with the merge, under feed_mutex_; cleared once the tick is
  // delivered or dropped.
  std::atomic<bool> merged{false};
  // One broker: cut_keys holds keys. Both change under feed_mutex_; the
  // flag is read without it, so that a tick nobody cut looks no further.
  std::atomic<bool> cut{false};
  std::vector<std::string> cut_keys;
  // Several brokers: the tick's ticket while it is delivered; this thread only.
  const DeliveryTurns::Ticket* ticket = nullptr;
};

MergedFeed::BrokerState::BrokerState()
    : finished(std::make_unique<std::atomic<bool>>(false)),
      drops(std::make_unique<FrameDrops>()),
      in_flight(std::make_unique<InFlight>()) {}

MergedFeed::BrokerState::BrokerState(BrokerState&&) noexcept = default;

MergedFeed::BrokerState::~BrokerState() {
  if (thread.joinable()) {
    // Destroying a running thread would end the process without a word; the
    // engine never does it (it joins first or is kept alive), so this is a
    // fault of the caller: say so, then end the process the same way.
    std::fprintf(stderr, "[korvane][FATAL] broker thread '%s' destroyed while running\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
  // Reverse field order, as the members would go anyway; made explicit for
  // the two whose order matters: the guard before its event loop.
  instrument_states.clear();
  ticker.reset();
  work.reset();
  io.reset();
}

std::shared_ptr<MergedFeed> MergedFeed::create(std::vector<BrokerSpec> specs) {
  return std::make_shared<MergedFeed>(std::move(specs));
}

MergedFeed::MergedFeed(std::vector<BrokerSpec> specs) : specs_(std::move(specs)) {
  single_broker_ = specs_.size() == 1;
  if (specs_.empty()) throw std::invalid_argument("korvane::MergedFeed: at least one broker is required");
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || specs_[j].name == specs_[i].name;
    if (specs_[i].name.empty() || repeated) {
      throw std::invalid_argument("korvane::MergedFeed: broker names must be non-empty and unique (got '" +
                                  specs_[i].name + "')");
    }
  }
}

MergedFeed::~MergedFeed() {
  stop();
  if (!join_with_grace(5000)) {
    std::fputs("[korvane][FATAL] MergedFeed destroyed while a worker is stuck in a callback\n", stderr);
    std::fflush(stderr);
    // A broker thread still runs inside this engine: freeing anything could
    // pull state from under it, and returning would pretend all is joined.
    std::_Exit(EXIT_FAILURE);
  }
  // The sink first: its worker may still log through on_log until it is
  // joined, so the slots must outlive it. Then candles in progress go
  // without being emitted.
  sink_.reset();
  candle_builder_.reset();
}

void MergedFeed::start() {
  if (!brokers_.empty()) {
    // Threads exist (or existed): there is nothing to start again, and a
    // finished engine cannot restart its brokers.
    throw std::logic_error("korvane::MergedFeed: already started");
  }
  {
    // A join before start() found nothing to join; the threads made now must
    // still be joined by a later one (the candle thread stays stopped).
    std::lock_guard lock(join_mutex_);
    joined_ = false;
  }
  brokers_.resize(specs_.size());
  live_brokers_.store(static_cast<std::int64_t>(specs_.size()));
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    brokers_[i].name = specs_[i].name;
    brokers_[i].io = std::make_unique<net::io_context>(1);
  }
  for (std::size_t i = 0; i < specs_.size(); ++i) wire_broker(i, specs_[i]);

  bool auto_finalize = false;
  {
    std::lock_guard lock(candle_mutex_);
    auto_finalize = auto_finalize_;
  }
  for (std::size_t i = 0; i < brokers_.size(); ++i) {
    BrokerState& broker = brokers_[i];
    broker.work.reset();
    broker.work = std::make_unique<BrokerState::WorkGuard>(*broker.io);
    broker.thread = std::thread([this, i] { run_broker_thread(i); });
  }
  started_ = true;
  if (auto_finalize) ensure_candle_thread();
}

void MergedFeed::wire_broker(std::size_t index, const BrokerSpec& spec) {
  auto self = shared_from_this();
  const std::size_t i = index;
  TickerCallbacks cb;
  cb.on_market_data = [self, i](const char* data, std::size_t size) { self->on_market_data(i, data, size); };
  cb.on_order = [self, i](const char* data, std::size_t size) {
    if (self->on_order) self->run_slot(i, "on_order", [&] { self->on_order(self->brokers_[i].name, data, size); });
  };
  cb.on_login_rejected = [self, i](const char* data, std::size_t size) {
    if (self->on_error) self->run_slot(i, "on_error", [&] { self->on_error(self->brokers_[i].name, data, size); });
  };
  cb.on_login_ok = [self, i](const char* data, std::size_t size) {
    if (self->on_state_change) self->run_slot(i, "on_state_change", [&] { self->on_state_change(); });
    if (self->on_open) self->run_slot(i, "on_open", [&] { self->on_open(self->brokers_[i].name, data, size); });
  };
  cb.on_disconnected = [self, i] {
    self->release_broker_leads(i);
    if (self->on_close) self->run_slot(i, "on_close", [&] { self->on_close(self->brokers_[i].name); });
  };
  cb.on_stalled = [self, i](std::uint32_t attempts) {
    if (self->on_stalled) {
      self->run_slot(i, "on_stalled", [&] { self->on_stalled(self->brokers_[i].name, attempts); });
    }
  };
  cb.on_log = [self, i](int level, std::string_view text) {
    if (!self->on_log) return;
    try {
      self->on_log(self->brokers_[i].name, level, text);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Reported where it cannot fail again: this very slot would get it.
      write_log(kLogError, kLogDebug, {}, self->brokers_[i].name + ": an exception left on_log; line: " +
                                               std::string(text));
    }
  };
  BrokerState& broker = brokers_[index];
  broker.ticker = std::make_shared<Ticker>(broker.io->get_executor(), spec.credentials, std::move(cb), spec.options);
  broker.ticker->on_shutdown = [self, i] { self->broker_shutdown_hook(i); };
}

template <class Call>
void MergedFeed::run_slot(std::size_t index, const char* slot, Call&& call) {
  // The broker's events are raised inside its connection's handlers (a read
  // completion, the reconnect policy): an exception must end with its event,
  // or it would stop the session's reading, or its reconnecting, for good.
  contain(call, [&](const char* what) { slot_failed(index, slot, what); });
}

void MergedFeed::slot_failed(std::size_t index, const char* slot, const char* what) noexcept {
  try {
    std::string line = "Exception from the ";
    line += slot;
    line += " callback (ignored): ";
    line += what != nullptr ? what : "unknown exception";
    if (index < brokers_.size()) {
      broker_log(index, kLogError, line);
    } else {
      write_log(kLogError, kLogDebug, {}, line);
    }
  } catch (...) {
    // Not even the line could be written; the event is over all the same.
  }
}

void MergedFeed::run_broker_thread(std::size_t index) {
  BrokerState& broker = brokers_[index];
  OwnThreadScope own(this);
  t_broker_index = index;
  if (on_thread_start) on_thread_start();
  broker.ticker->start();
  for (;;) {
    try {
      broker.io->run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws must not take the broker down with the
      // process; say so on the broker's log and keep its loop running.
      broker_log(index, kLogError, std::string("unhandled exception on the broker thread: ") + e.what());
    } catch (...) {
      broker_log(index, kLogError, "unhandled exception of unknown type on the broker thread");
    }
  }
  if (on_thread_end) on_thread_end();
  broker.finished->store(true);
  { std::lock_guard lock(state_mutex_); }
  state_cv_.notify_all();
}

void MergedFeed::on_market_data(std::size_t index, const char* data, std::size_t size) {
  // Runs inside the connection's read completion: whatever goes wrong with
  // one frame must end here, or the connection would stop reading.
  std::optional<FieldMap> merged;
  DeliveryTurns::Ticket ticket;
  BrokerState::InFlight* in_flight = nullptr;
  CandleTime candle_time;
  try {
    BrokerState& broker = brokers_[index];
    FeedTimeLimit limit;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    limit.max_ft = now + kMaxFeedTimeAheadS;
    // Its stamps are judged against its own.
    limit.clock = &broker.clock;
    limit.now = now;
    auto parsed = parse_frame(broker.name, broker.instrument_states, data, size, &limit);
    if (!parsed) {
      if (limit.refused) drop_future_frame(index, limit);
      return;
    }
    // Compared in 128 bits: a feed time comes from the broker, any 64-bit value.
    // Accepted, it is at most kMaxFeedTimeAheadS ahead, so the difference fits.
    if (limit.ft_sent && static_cast<__int128>(limit.ft) - now > kNoteFeedTimeAheadS) {
      note_frame_ahead(index, *parsed, limit.ft - now);
    }
    // One broker's ticks come from one thread, already in order.
    std::optional<DeliveryTurns::Key> turn_key;
    if (!single_broker_) turn_key.emplace(*parsed);
    std::lock_guard lock(feed_mutex_);
    if (turn_key) turns_.prefetch(*turn_key);
    const TickSource source{static_cast<std::uint32_t>(index), limit.ft_sent, now, limit.max_trusted_ft};
    candle_time.now = now;
    candle_time.max_trusted_ft = limit.max_trusted_ft;
    candle_time.estimate = limit.estimate;
    merged = merge_tick(merge_records_, single_broker_, std::move(*parsed), source, &candle_time.other);
    if (!merged) return;
    // Taken with the merge, so tickets follow merge order.
    if (turn_key) ticket = turns_.take(*turn_key);
    // Nothing throws from here: the tick is on its way until delivered.
    in_flight = broker.in_flight.get();
    if (in_flight->cut.load(std::memory_order_relaxed)) {
      // Listed while this thread's previous tick was finishing: not this one's.
      in_flight->cut_keys.clear();
      in_flight->cut.store(false, std::memory_order_relaxed);
    }
    in_flight->merged.store(true, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    drop_failed_frame(index, e.what());
    return;
  } catch (...) {
    drop_failed_frame(index, nullptr);
    return;
  }
  struct Delivered {
    BrokerState::InFlight& in_flight;
    ~Delivered() {
      in_flight.ticket = nullptr;
      in_flight.merged.store(false, std::memory_order_release);
    }
  } delivered{*in_flight};
  if (ticket) in_flight->ticket = &ticket;
  // After a stop a tick whose turn has not come is dropped.
  if (ticket && !ticket.await()) return;
  deliver(index, *merged, candle_time);
  if (ticket) ticket.pass();
}

void MergedFeed::stop_deliveries() noexcept {
  std::lock_guard lock(feed_mutex_);  // the turns' table, not the turns
  turns_.stop();
}

void MergedFeed::deliver(std::size_t index, const FieldMap& tick, const CandleTime& time) {
  // The candles and on_tick are two consumers of a tick that was merged:
  // one that fails costs the other nothing, and drops no frame.
  bool cut_off = false;
  contain(
      [&] {
        CandleEmitLock lock(*this);
        // Unsubscribed from every broker since it was merged: the instrument's
        // candles are gone, and a tick from before must not bring them back.
        // Asked under the candle lock: an unsubscribe that comes after the
        // question drops the candles only once this thread lets go of it.
        cut_off = withdrawn(index, tick);
        if (!cut_off && candle_builder_) candle_builder_->on_tick(tick, time);
      },
      [&](const char* what) { consumer_failed(index, "Candle building", what); });
  // Asked again: the unsubscribe may have come after the candles had it.
  if (cut_off || !on_tick || withdrawn(index, tick)) return;
  contain([&] { on_tick(tick); }, [&](const char* what) { consumer_failed(index, "on_tick", what); });
}

bool MergedFeed::withdrawn(std::size_t index, const FieldMap& tick) noexcept {
  const BrokerState::InFlight& in_flight = *brokers_[index].in_flight;
  if (in_flight.ticket != nullptr) return in_flight.ticket->cut_off();
  if (!in_flight.cut.load(std::memory_order_acquire)) return false;
  const std::string_view exchange = get_text_view(tick, FieldName::known(name_id::e));
  const std::string_view token = get_text_view(tick, FieldName::known(name_id::tk));
  // Asked with the candle lock or the interpreter lock held: whoever holds
  // feed_mutex_ waits for neither.
  std::lock_guard lock(feed_mutex_);
  for (const std::string& key : in_flight.cut_keys) {
    if (is_key_of(key, exchange, token)) return true;
  }
  return false;
}

bool MergedFeed::tick_withdrawn(const FieldMap& tick) noexcept {
  const std::size_t index = t_broker_index;
  if (t_own_engine != this || index >= brokers_.size()) return false;
  if (!brokers_[index].in_flight->merged.load(std::memory_order_relaxed)) return false;
  return withdrawn(index, tick);
}

std::size_t MergedFeed::ticks_in_delivery() const noexcept {
  std::size_t n = 0;
  for (const auto& broker : brokers_) n += broker.in_flight->merged.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

void MergedFeed::consumer_failed(std::size_t index, const char* step, const char* what) noexcept {
  try {
    std::string line = step;
    line += " raised (ignored): ";
    line += what != nullptr ? what : "unknown exception";
    if (index < brokers_.size()) {
      broker_log(index, kLogError, line);
    } else {
      write_log(kLogError, kLogDebug, {}, line);  // the candle thread has no broker's log
    }
  } catch (...) {
    // Not even the line could be written; the next tick is delivered as usual.
  }
}

void MergedFeed::drop_future_frame(std::size_t index, const FeedTimeLimit& limit) {
  BrokerState& broker = brokers_[index];
  const std::uint64_t dropped = broker.drops->future_ft.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto now = std::chrono::steady_clock::now();
  if (broker.future_warned_at && now - *broker.future_warned_at < kFutureWarningInterval) return;
  broker.future_warned_at = now;
  // max_ft was this machine's time plus the limit.
  const std::int64_t ahead = limit.refused_ft - (limit.max_ft - kMaxFeedTimeAheadS);
  broker_log(index, kLogWarn,
             "Dropped a market-data frame for " + printable_peer_text(limit.key, kQuotedKeyLimit) + ": its feed time " + std::to_string(limit.refused_ft) +
                 " is " + std::to_string(ahead) + " s ahead of this machine's clock (at most " +
                 std::to_string(kMaxFeedTimeAheadS) + " s is accepted); check this machine's clock and the " +
                 "broker's time stamps (" + std::to_string(dropped) + " such frames so far)");
}

void MergedFeed::note_frame_ahead(std::size_t index, const FieldMap& tick, std::int64_t ahead) {
  BrokerState& broker = brokers_[index];
  ++broker.frames_ahead;
  const auto now = std::chrono::steady_clock::now();
  if (broker.ahead_warned_at && now - *broker.ahead_warned_at < kFutureWarningInterval) return;
  broker.ahead_warned_at = now;
  const std::string key = printable_peer_text(instrument_key(get_text_view(tick, FieldName::known(name_id::e)),
                                                             get_text_view(tick, FieldName::known(name_id::tk))),
                                              kQuotedKeyLimit);
  broker_log(index, kLogWarn,
             "A market-data frame for " + key + " has a feed time " + std::to_string(ahead) +
                 " s ahead of this machine's clock; check this machine's clock and the broker's time stamps (" +
                 std::to_string(broker.frames_ahead) + " frames more than " + std::to_string(kNoteFeedTimeAheadS) +
                 " s ahead so far)");
}

void MergedFeed::release_broker_leads(std::size_t index) {
  if (single_broker_) return;
  std::lock_guard lock(feed_mutex_);
  release_leads(merge_records_, static_cast<std::uint32_t>(index));
}

void MergedFeed::drop_failed_frame(std::size_t index, const char* what) noexcept {
  try {
    brokers_[index].drops->failed.fetch_add(1, std::memory_order_relaxed);
    std::string line = "Dropped a market-data frame after an exception: ";
    line += what != nullptr ? what : "unknown exception";
    broker_log(index, kLogError, line);
  } catch (...) {
    // Not even the line could be written (memory, or a log callback that
    // throws): the frame is dropped all the same.
  }
}

void MergedFeed::broker_log(std::size_t index, int level, std::string_view text) {
  const BrokerState& broker = brokers_[index];
  const int min_level = specs_[index].options.min_log_level;
  if (on_log) {
    write_log(level, min_level, [&](int l, std::string_view t) { on_log(broker.name, l, t); }, text);
  } else if (level >= min_level) {
    write_log(level, min_level, {}, broker.name + ": " + std::string(text));
  }
}

std::uint64_t MergedFeed::future_frames_dropped(std::size_t index) const noexcept {
  if (index >= brokers_.size()) return 0;
  return brokers_[index].drops->future_ft.load(std::memory_order_relaxed);
}

std::uint64_t MergedFeed::failed_frames_dropped(std::size_t index) const noexcept {
  if (index >= brokers_.size()) return 0;
  return brokers_[index].drops->failed.load(std::memory_order_relaxed);
}

void MergedFeed::broker_shutdown_hook(std::size_t index) {
  brokers_[index].work.reset();
  on_broker_shutdown();
}

void MergedFeed::on_broker_shutdown() {
  const std::int64_t left = live_brokers_.fetch_sub(1) - 1;
  // Raised on the broker's thread, whose log hears of a failure.
  const std::size_t index = t_broker_index;
  if (on_state_change) run_slot(index, "on_state_change", [&] { on_state_change(); });
  if (left != 0) return;
  if (on_shutdown) run_slot(index, "on_shutdown", [&] { on_shutdown(); });
}

void MergedFeed::stop() {
  if (!brokers_.empty()) stop_deliveries();
  for (auto& broker : brokers_) {
    if (broker.ticker) broker.ticker->stop();
  }
}

void MergedFeed::subscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target) {
  for (auto& broker : brokers_) {
    if (!target.empty() && broker.name != target) continue;
    net::post(*broker.io, [ticker = broker.ticker, list = instruments, depth]() mutable {
      ticker->add_subscriptions(std::move(list), depth);
    });
  }
}

void MergedFeed::unsubscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target) {
  for (auto& broker : brokers_) {
    if (!target.empty() && broker.name != target) continue;
    net::post(*broker.io, [ticker = broker.ticker, list = instruments, depth]() mutable {
      ticker->remove_subscriptions(std::move(list), depth);
    });
    // The engine outlives its event loops' pending work: the loops are
    // destroyed with the broker records, before the engine itself.
    net::post(*broker.io, [this, state = &broker, keys = instruments] { drop_broker_instruments(*state, keys); });
  }
  if (!target.empty()) return;
  {
    std::lock_guard lock(feed_mutex_);
    for (const auto& key : instruments) {
      merge_records_.erase(key);
      // Ticks merged before now and still on their way are dropped before
      // they reach the candles dropped below, or on_tick.
      turns_.cut(key);
    }
    if (single_broker_) {
      // One broker takes no tickets: its tick on the way, if any, finds
      // the keys in its record instead.
      for (auto& broker : brokers_) {
        BrokerState::InFlight& in_flight = *broker.in_flight;
        if (!in_flight.merged.load(std::memory_order_acquire)) continue;
        in_flight.cut_keys.insert(in_flight.cut_keys.end(), instruments.begin(), instruments.end());
        in_flight.cut.store(true, std::memory_order_release);
      }
    }
  }
  if (t_candle_emitter == this) {
    // Called from a candle callback: this thread already holds candle_mutex_
    // and the builder is in the middle of its work, so the candles go when
    // that work is done, before the mutex is let go.
    defer_candle_drops(instruments);
    return;
  }
  if (!candle_mutex_.try_lock()) {
    // Another thread is emitting candles, and it may be waiting for this one
    // (this could be another feed's candle callback, unsubscribing here
    // while this feed's callback unsubscribes there): the emission drops
    // them instead, before it lets go, or the next one before it starts.
    defer_candle_drops(instruments);
    // Unless it let go before it could see them.
    if (!candle_mutex_.try_lock()) return;
  }
  std::lock_guard lock(candle_mutex_, std::adopt_lock);
  apply_candle_drops();
  if (candle_builder_) {
    for (const auto& key : instruments) candle_builder_->instruments.erase(key);
  }
}

void MergedFeed::defer_candle_drops(const std::vector<std::string>& keys) {
  std::lock_guard lock(candle_drops_mutex_);
  pending_candle_drops_.insert(pending_candle_drops_.end(), keys.begin(), keys.end());
  candle_drops_pending_.store(true, std::memory_order_release);
}

void MergedFeed::apply_candle_drops() {
  if (!candle_drops_pending_.load(std::memory_order_acquire)) return;
  std::vector<std::string> keys;
  {
    std::lock_guard lock(candle_drops_mutex_);
    keys.swap(pending_candle_drops_);
    candle_drops_pending_.store(false, std::memory_order_relaxed);
  }
  if (candle_builder_) {
    for (const auto& key : keys) candle_builder_->instruments.erase(key);
  }
}

void MergedFeed::drop_broker_instruments(BrokerState& broker, const std::vector<std::string>& keys) {
  for (const auto& key : keys) broker.instrument_states.erase(key);
  if (single_broker_) return;
  // Another broker takes over where this one led.
  std::lock_guard lock(feed_mutex_);
  release_leads(merge_records_, static_cast<std::uint32_t>(&broker - brokers_.data()), keys);
}

bool MergedFeed::join_with_grace(std::int64_t grace_ms) {
  std::lock_guard join_lock(join_mutex_);
  if (joined_) return true;

  auto all_done = [this] {
    for (const auto& broker : brokers_) {
      if (broker.thread.joinable() && !broker.finished->load()) return false;
    }
    return true;
  };
  {
    std::unique_lock lock(state_mutex_);
    const auto grace = std::chrono::milliseconds(grace_ms);
    if (!state_cv_.wait_until(lock, std::chrono::steady_clock::now() + grace, all_done)) {
      // A thread waiting for its turn holds up no event loop's stop.
      stop_deliveries();
      for (auto& broker : brokers_) {
        if (broker.io) broker.io->stop();
      }
      state_cv_.wait_until(lock, std::chrono::steady_clock::now() + grace, all_done);
    }
  }
  bool all_joined = true;
  for (auto& broker : brokers_) {
    if (!broker.thread.joinable()) continue;
    if (broker.finished->load()) {
      broker.thread.join();
    } else {
      all_joined = false;
    }
  }
  joined_ = all_joined;
  if (!all_joined) return false;

  std::thread candle_thread;
  {
    std::lock_guard lock(candle_thread_mutex_);
    candle_thread_stop_ = true;
    candle_thread = std::move(candle_thread_);
  }
  candle_thread_cv_.notify_all();
  if (candle_thread.joinable()) candle_thread.join();
  return true;
}

std::size_t MergedFeed::delivery_turn_count() {
  std::lock_guard lock(feed_mutex_);
  return turns_.size();
}

bool MergedFeed::broker_logged_in(std::size_t index) const noexcept {
  if (index >= brokers_.size() || !brokers_[index].ticker) return false;
  return brokers_[index].ticker->logged_in.load() != 0;
}

bool MergedFeed::candles_withdrawn(const CandleBatch& batch) noexcept {
  if (!candle_drops_pending_.load(std::memory_order_acquire) || batch.empty()) return false;
  std::lock_guard lock(candle_drops_mutex_);
  for (const std::string& key : pending_candle_drops_) {
    if (is_key_of(key, batch[0].exchange, batch[0].token)) return true;
  }
  return false;
}

void MergedFeed::emit_candles(const std::function<void(const CandleBatch&)>& callback, const CandleBatch& batch) {
  // Unsubscribed while the work that emits this was under way: the builder
  // drops the instrument once that work is done, and meanwhile its candles
  // go nowhere.
  if (candles_withdrawn(batch)) return;
  if (sink_) sink_->enqueue(batch);
  if (callback) callback(batch);
}

void MergedFeed::set_candle_callback(std::vector<TimeframeSpec> timeframes,
                                     std::function<void(const CandleBatch&)> callback, ExchangeAnchors anchors) {
  if (timeframes.empty() || (!callback && !sink_)) {
    std::lock_guard lock(candle_mutex_);
    candle_builder_.reset();
    auto_finalize_ = false;
    return;
  }
  bool auto_finalize = false;
  for (const auto& tf : timeframes) auto_finalize = auto_finalize || tf.auto_finalize;
  // Non-owning: the builder, and with it this function, dies with the engine.
  CandleBuilder::EmitFn emit = [this, cb = std::move(callback)](const CandleBatch& batch) { emit_candles(cb, batch); };
  {
    std::lock_guard lock(candle_mutex_);
    candle_builder_.reset();
    candle_builder_.emplace(std::move(timeframes), std::move(emit), std::move(anchors));
    auto_finalize_ = auto_finalize;
  }
  if (auto_finalize && started_) ensure_candle_thread();
}

void MergedFeed::sink_log(int level, std::string_view text) {
  OwnThreadScope own(this);
  if (on_log) on_log("timescale", level, text);
}

void MergedFeed::configure_timescale(TimescaleParams params) {
  // Built before the working sink is touched: refused settings throw here and
  // leave that sink in place.
  auto fresh = std::make_unique<TimescaleSink>(std::move(params),
                                               [this](int level, std::string_view text) { sink_log(level, text); });
  std::unique_ptr<TimescaleSink> old;
  {
    std::lock_guard lock(candle_mutex_);
    old = std::exchange(sink_, std::move(fresh));
  }
  // Emissions see the new sink only; the old one is joined outside the mutex
  // because its worker may be waiting to deliver a log line to a thread that
  // would then wait for the mutex.
  old.reset();
}

void MergedFeed::ensure_candle_thread() {
  std::lock_guard lock(candle_thread_mutex_);
  if (candle_thread_.joinable() || candle_thread_stop_) return;
  candle_thread_ = std::thread([this] {
    OwnThreadScope own(this);
    if (on_thread_start) on_thread_start();
    run_candle_thread();
    if (on_thread_end) on_thread_end();
  });
}

bool MergedFeed::on_own_thread() const noexcept { return t_own_engine == this; }

bool MergedFeed::candle_thread_running() {
  std::lock_guard lock(candle_thread_mutex_);
  return candle_thread_.joinable();
}

void MergedFeed::run_candle_thread() {
  std::unique_lock lock(candle_thread_mutex_);
  for (;;) {
    if (candle_thread_stop_) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    candle_thread_cv_.wait_until(lock, deadline, [this] { return candle_thread_stop_; });
    if (candle_thread_stop_) return;
    lock.unlock();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // An exception left here would end the process. The candles not yet
    // emitted keep their deadlines and go out at the next second.
    contain(
        [&] {
          CandleEmitLock candles(*this);
          if (candle_builder_) candle_builder_->finalize_due(now);
        },
        [&](const char* what) { consumer_failed(kNoBroker, "Finalising candles", what); });
    lock.lock();
  }
}

void MergedFeed::destroy_candles_and_sink() {
  std::unique_ptr<TimescaleSink> sink;
  {
    std::lock_guard lock(candle_mutex_);
    candle_builder_.reset();
    sink = std::move(sink_);
  }
  sink.reset();
}

void MergedFeed::clear_callbacks() {
  for (auto& broker : brokers_) {
    if (!broker.ticker) continue;
    broker.ticker->clear_callbacks();
    if (!broker.ticker->shutdown_done.load() && broker.io && !broker.thread.joinable()) {
      // The join stopped this broker's event loop before its connection
      // shut down (a callback was stuck past the grace). Its session's
      // pending operations hold the session, which holds the connection;
      // some of them live inside the session itself and would never be
      // freed. End it now, on this thread, with every callback already
      // gone, so that all of it is released.
      if (broker.ticker->session) broker.ticker->session->force_close();
      broker.ticker->stop();
      broker.io->restart();
      broker.io->run_for(std::chrono::seconds(1));
    }
    broker.ticker->session.reset();
  }
  on_tick = nullptr;
  on_order = nullptr;
  on_error = nullptr;
  on_open = nullptr;
  on_close = nullptr;
  on_stalled = nullptr;
  on_shutdown = nullptr;
  on_log = nullptr;
  on_state_change = nullptr;
}

}  // namespace korvane::merge
