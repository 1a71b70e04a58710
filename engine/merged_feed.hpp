// The engine: one event loop, connection and thread per broker, the merge of
// what the brokers deliver into one tick stream, and candle building.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connection/ticker_records.hpp"
#include "engine/delivery_turns.hpp"
#include "merge/brief_mutex.hpp"
#include "merge/candle.hpp"
#include "merge/candle_builder.hpp"
#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"

namespace boost::asio {
class io_context;
}

namespace korvane {
class Ticker;
}

namespace korvane::merge {

class TimescaleSink;
struct TimescaleParams;
struct FeedTimeLimit;

struct BrokerSpec {
  std::string name;
  TickerCredentials credentials;
  TickerOptions options;
};

class MergedFeed : public std::enable_shared_from_this<MergedFeed> {
 public:
  using InstrumentState = merge::InstrumentState;
  using MergeRecord = merge::MergeRecord;

  // Frames of one broker dropped on the tick road; read from any thread.
  struct FrameDrops {
    std::atomic<std::uint64_t> future_ft{0};  // feed time too far ahead of the wall clock
    std::atomic<std::uint64_t> failed{0};     // an exception on the road
  };

  // The engine's run-time record of one broker.
  struct BrokerState {
    struct WorkGuard;  // keeps the event loop running while engaged
    struct InFlight;   // the tick its thread has merged and not yet delivered

    BrokerState();
    ~BrokerState();
    BrokerState(BrokerState&&) noexcept;
    BrokerState& operator=(BrokerState&&) = delete;

    std::string name;
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<WorkGuard> work;
    std::shared_ptr<Ticker> ticker;
    InstrumentStates instrument_states;
    BrokerClock clock;  // how far its stamps run ahead; only its own thread touches it
    std::thread thread;
    std::unique_ptr<std::atomic<bool>> finished;
    std::unique_ptr<FrameDrops> drops;
    // When the last warning about a feed time far ahead was written; only
    // the broker's own thread touches it.
    std::optional<std::chrono::steady_clock::time_point> future_warned_at;
    // Likewise for accepted frames whose feed time is well ahead.
    std::optional<std::chrono::steady_clock::time_point> ahead_warned_at;
    std::uint64_t frames_ahead = 0;
    std::unique_ptr<InFlight> in_flight;
  };

  // Throws std::invalid_argument for an empty list or an empty or repeated name.
  static std::shared_ptr<MergedFeed> create(std::vector<BrokerSpec> specs);
  explicit MergedFeed(std::vector<BrokerSpec> specs);
  ~MergedFeed();
  MergedFeed(const MergedFeed&) = delete;
  MergedFeed& operator=(const MergedFeed&) = delete;

  // Creates every broker's event loop, connection and thread and returns
  // without waiting for a connection. A second call throws std::logic_error.
  void start();
  // Asks every broker to stop; returns at once. From now on a broker thread
  // drops a tick rather than wait for its instrument's turn.
  void stop();
  // Posts the subscription change to every broker named `target` (all when
  // empty); does nothing before start().
  void subscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target);
  // Likewise, and drops the brokers' parse state of those instruments; with
  // an empty target also their merged state and candles in progress, and
  // the ticks merged before it that have not reached the candles or on_tick
  // yet never do.
  void unsubscribe(const std::vector<std::string>& instruments, bool depth, const std::string& target);

  // True once every broker thread and the candle thread are joined. Must not
  // be called on a broker thread nor with a lock a broker callback takes.
  bool join_with_grace(std::int64_t grace_ms);

  // Switches candle building on (or off, with no timeframes, or with no
  // callback and no sink); drops candles in progress of an earlier builder.
  void set_candle_callback(std::vector<TimeframeSpec> timeframes, std::function<void(const CandleBatch&)> callback,
                           ExchangeAnchors anchors);
  // Installs (or replaces) the database sink; its worker connects at once.
  void configure_timescale(TimescaleParams params);

  std::size_t broker_count() const noexcept { return specs_.size(); }
  const std::vector<BrokerSpec>& specs() const noexcept { return specs_; }
  // Broker records; empty before start(). Not changed after the first start().
  std::vector<BrokerState>& brokers() noexcept { return brokers_; }
  // Whether the broker has accepted the login of its current session.
  bool broker_logged_in(std::size_t index) const noexcept;
  std::int64_t live_brokers() const noexcept { return live_brokers_.load(); }
  // Frames of the broker dropped because their feed time was more than ten
  // minutes ahead of this machine's clock; 0 before start().
  std::uint64_t future_frames_dropped(std::size_t index) const noexcept;
  // Merged ticks whose broker threads wait for an earlier tick of the same
  // instrument to be delivered; at most one per broker thread.
  std::int32_t waiting_ticks() const noexcept { return turns_.waiting(); }
  // Instruments that have a delivery turn now (see engine/delivery_turns.hpp).
  std::size_t delivery_turn_count();
  // Merged ticks not yet delivered (waiting for their turn, for the candle
  // lock, or in on_tick); at most one per broker thread.
  std::size_t ticks_in_delivery() const noexcept;
  // Asked from inside on_tick on a broker thread: whether an untargeted
  // unsubscribe has dropped the tick being delivered since it was merged
  // (the one on_tick got). An on_tick that may wait before it hands the tick
  // on (for the interpreter lock, say) asks once the wait is over, so that
  // no tick reaches its consumer after the unsubscribe returned. False on
  // any other thread.
  bool tick_withdrawn(const FieldMap& tick) noexcept;
  // Likewise for a candle emission, from the candle callback: whether its
  // instrument was unsubscribed from every broker while the emission's work
  // held the candles (it is dropped from them once that work is done).
  bool candles_withdrawn(const CandleBatch& batch) noexcept;
  // Frames of the broker dropped because an exception left their road.
  std::uint64_t failed_frames_dropped(std::size_t index) const noexcept;
  bool candle_thread_running();
  // Whether the calling thread is one of this engine's broker threads or its
  // candle thread, or the sink's worker while it delivers a log line: the
  // threads that may run the owner's code, and that a join from inside that
  // code would wait for in vain.
  bool on_own_thread() const noexcept;

  // Teardown helpers for the owner, after join_with_grace returned true:
  // drop candles in progress and the sink, and empty every connection's
  // callbacks (which hold the engine) and the engine's own slots.
  void destroy_candles_and_sink();
  void clear_callbacks();

  // Callback slots, filled by the owner before start() and emptied only
  // after every broker thread has been joined. An empty slot drops the event.
  std::function<void(const FieldMap& tick)> on_tick;
  std::function<void(const std::string& broker, const char* data, std::size_t size)> on_order;
  std::function<void(const std::string& broker, const char* data, std::size_t size)> on_error;
  std::function<void(const std::string& broker, const char* data, std::size_t size)> on_open;
  std::function<void(const std::string& broker)> on_close;
  std::function<void(const std::string& broker, std::uint32_t attempts)> on_stalled;
  std::function<void()> on_shutdown;
  std::function<void(const std::string& source, int level, std::string_view text)> on_log;
  std::function<void()> on_state_change;
  // Called first and last on every broker thread and on the candle thread
  // (the last call before the thread counts as finished), so that the owner
  // can keep per-thread state for exactly a thread's life. Set before start().
  std::function<void()> on_thread_start;
  std::function<void()> on_thread_end;

  // Internal steps, public for the tests that drive them directly.
  void wire_broker(std::size_t index, const BrokerSpec& spec);
  void on_market_data(std::size_t index, const char* data, std::size_t size);
  void on_broker_shutdown();
  void drop_broker_instruments(BrokerState& broker, const std::vector<std::string>& keys);
  void ensure_candle_thread();

 private:
  // Holds candle_mutex_ around work that may emit candles, and marks the
  // thread as its holder for that time (see unsubscribe).
  class CandleEmitLock;

  void stop_deliveries() noexcept;
  // Hands a merged tick to the candles, then to on_tick, on the thread of
  // broker `index`, whose turn (with several brokers) has come.
  // `time`: what the candles need of the tick's time besides its "ft" (see
  // CandleBuilder::on_tick).
  void deliver(std::size_t index, const FieldMap& tick, const CandleTime& time);
  // Whether an untargeted unsubscribe dropped the tick broker `index` is
  // delivering since it was merged.
  bool withdrawn(std::size_t index, const FieldMap& tick) noexcept;
  void consumer_failed(std::size_t index, const char* step, const char* what) noexcept;
  void drop_future_frame(std::size_t index, const FeedTimeLimit& limit);
  void note_frame_ahead(std::size_t index, const FieldMap& tick, std::int64_t ahead);
  // The broker's session ended: it leads no instrument's merge any more.
  void release_broker_leads(std::size_t index);
  void drop_failed_frame(std::size_t index, const char* what) noexcept;
  void broker_log(std::size_t index, int level, std::string_view text);
  // Calls one of the owner's slots for a broker event; an exception it
  // throws is logged on the broker's log and goes no further.
  template <class Call>
  void run_slot(std::size_t index, const char* slot, Call&& call);
  void slot_failed(std::size_t index, const char* slot, const char* what) noexcept;
  void run_broker_thread(std::size_t index);
  void run_candle_thread();
  void broker_shutdown_hook(std::size_t index);
  void emit_candles(const std::function<void(const CandleBatch&)>& callback, const CandleBatch& batch);
  void sink_log(int level, std::string_view text);

  std::vector<BrokerSpec> specs_;
  std::vector<BrokerState> brokers_;

  // The mutexes and the tables every tick touches each get a cache line of
  // their own: a thread spinning on a mutex must not keep pulling away the
  // line its holder works on.
  alignas(64) BriefMutex feed_mutex_;
  alignas(64) MergeRecords merge_records_;
  bool single_broker_ = false;
  // Delivery order per instrument with several brokers; the table is
  // guarded by feed_mutex_, the turns themselves take no lock.
  DeliveryTurns turns_;

  alignas(64) BriefMutex candle_mutex_;
  alignas(64) std::optional<CandleBuilder> candle_builder_;
  bool auto_finalize_ = false;
  // Keys unsubscribed while a candle emission held candle_mutex_ (from
  // inside it, or from a thread that must not wait for it: the emission may
  // be waiting for that thread, say in another feed's callback). Dropped from
  // the builder when an emission takes or lets go of candle_mutex_.
  BriefMutex candle_drops_mutex_;
  std::vector<std::string> pending_candle_drops_;  // under candle_drops_mutex_
  std::atomic<bool> candle_drops_pending_{false};
  void defer_candle_drops(const std::vector<std::string>& keys);
  void apply_candle_drops();  // the caller holds candle_mutex_

  std::unique_ptr<TimescaleSink> sink_;
  bool started_ = false;

  std::mutex candle_thread_mutex_;
  std::condition_variable candle_thread_cv_;
  bool candle_thread_stop_ = false;
  std::thread candle_thread_;

  std::atomic<std::int64_t> live_brokers_{0};

  std::mutex join_mutex_;
  bool joined_ = false;

  std::mutex state_mutex_;
  std::condition_variable state_cv_;
};

}  // namespace korvane::merge
