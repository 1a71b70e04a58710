// Candle persistence: closed candles go through a bounded queue to one worker
// thread that writes them into PostgreSQL (TimescaleDB hypertables where the
// server has that extension), so that candle building never waits for the
// database.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "merge/backoff.hpp"
#include "merge/candle.hpp"
#include "merge/log.hpp"

// libpq's connection and result handles; its header stays out of ours.
struct pg_conn;
struct pg_result;

namespace korvane::merge {

struct TimescaleParams {
  std::string host;  // handed to libpq as is: a host name, an address or a socket directory
  std::uint16_t port = 5432;
  std::string dbname;
  std::string user;
  std::string password;
  // 0: every candle goes to `table`; 1: one table per timeframe, `table` + "_" + seconds.
  // Any other value counts as 0.
  std::int32_t table_mode = 0;
  std::string table = "candles";
  // Limit of one connection attempt; 0 or below means the default of 5000.
  std::int64_t connect_timeout_ms = 5000;
  std::uint64_t queue_capacity = 50000;    // at least 1
  bool queue_overwrite = true;             // full queue: evict the oldest (true) or drop the new one
  double backoff_initial_seconds = 1.0;
  double backoff_max_seconds = 30.0;
  bool auto_bootstrap_schema = true;
  std::int32_t min_log_level = 1;  // INFO
  // Longest wait for one statement's answer; past it the statement is
  // cancelled, the connection closed and a reconnect follows, as after a lost
  // connection, and the candle is tried again. 0 or below means the default
  // of 10000. (The Python layer always uses the default.)
  std::int64_t statement_timeout_ms = 10000;
};

// The statement limit in milliseconds: `statement_timeout_ms`, or 10000 when
// that is 0 or below.
std::int64_t effective_statement_timeout_ms(const TimescaleParams& params);

// The connection attempt's limit in milliseconds: `connect_timeout_ms`, or
// 5000 when that is 0 or below.
std::int64_t effective_connect_timeout_ms(const TimescaleParams& params);

// The libpq connection string for `params`: every value single-quoted with
// backslash escapes, connect_timeout in whole seconds of the effective limit
// (truncated, but 1 under a second).
std::string timescale_connection_string(const TimescaleParams& params);

class TimescaleSink {
 public:
  struct QueuedCandle {
    Candle candle;
    std::string table;  // fixed when queued
  };

  // Starts the worker, whose first connection attempt begins at once. If that
  // attempt fails, persistence stays off for the life of the sink. Throws
  // std::invalid_argument when `queue_capacity` is 0.
  TimescaleSink(TimescaleParams params, LogCallback log);

  // Stops and joins the worker; candles still queued are dropped. Returns
  // within about a second whatever the database does: a connection attempt is
  // abandoned at once, a statement in progress gets half a second to finish,
  // is then cancelled and, half a second later, abandoned with its connection.
  // The worker's log lines may still arrive until the join returns.
  ~TimescaleSink();

  TimescaleSink(const TimescaleSink&) = delete;
  TimescaleSink& operator=(const TimescaleSink&) = delete;

  // Queues the closed candles of `batch` and wakes the worker. Never waits for
  // the database. A full queue drops a candle and counts it; the worker
  // reports the count in a WARN line at most once a minute.
  void enqueue(const CandleBatch& batch);

  bool is_disabled() const noexcept { return disabled.load(); }
  std::size_t queued_count() const;
  // Candles a full queue has dropped since the sink was built.
  std::uint64_t dropped_count() const;

  // Drop lines come at most this often.
  static constexpr std::chrono::seconds kDropReportInterval{60};

 private:
  void run();
  bool connect();
  void bootstrap_schema(const std::string& table, std::int64_t period);
  // What became of one candle's insert.
  enum class Insert {
    Stored,     // written, or already there
    Refused,    // the server refused it: dropped, with its line
    Retry,      // no answer in time, or the connection went: back to the head of the queue
    Cut,        // destruction cut it short; not stored
    Uncertain,  // destruction abandoned it unanswered: the server may still store it
  };
  Insert insert_candle(const std::string& table, const Candle& candle);
  // The server's or the library's error text goes to `error` when one is given.
  bool exec_sql(const std::string& sql, std::string* error = nullptr);

  enum class Wait { Ready, TimedOut, Stopped, Failed };
  using Clock = std::chrono::steady_clock;
  // Waits until `fd` is ready for `events`, `deadline` passes, or (with
  // `stop_wakes`) destruction begins.
  Wait wait_socket(int fd, short events, Clock::time_point deadline, bool stop_wakes) const;
  // Drives the connection attempt `fresh` to its end; the error text of a
  // failure goes to `error`. False also when destruction cut it short.
  bool finish_connect(pg_conn* fresh, std::string& error);
  // Runs one statement on `conn` (with text parameters when `count` > 0) and
  // returns its last result, or null when it could not run; null with
  // `interrupted` set when destruction cut it short; null with
  // `statement_timed_out` set, and the connection closed, when no answer came
  // within the statement limit.
  pg_result* execute(const char* sql, int count = 0, const char* const* values = nullptr);
  // After a statement timed out: the delay before the next connection attempt
  // (chosen now), as the text the log lines announce.
  std::string begin_reconnect_wait();
  // The worker's waits. Both write the drop line when it is due; they return
  // false once destruction has begun. `lock` holds `mutex`.
  bool wait_for_work(std::unique_lock<std::mutex>& lock);
  bool wait_before_reconnect(std::unique_lock<std::mutex>& lock);
  // Writes the drop line when candles were dropped since the last one and a
  // minute has passed since it (or `now_anyway`). Releases `lock` to log.
  void report_drops(std::unique_lock<std::mutex>& lock, bool now_anyway);
  Clock::time_point drop_report_due() const;
  // Puts back, at the head of the queue, a candle that was taken but not
  // written; a full queue drops it instead, counted like any other drop.
  void requeue(QueuedCandle entry);
  // The worker's last lines: drops not yet reported, candles left unwritten,
  // an insert left without an answer.
  void report_at_end(const char* why);
  bool stop_requested() const;
  std::string table_for(const Candle& candle) const;
  void log_line(int level, const std::string& text) const;
  // The wait the next back-off delay is spread around, in seconds.
  double next_nominal_delay_seconds() const;

  TimescaleParams params;
  LogCallback log;
  Backoff backoff;
  pg_conn* conn = nullptr;
  std::thread worker;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<QueuedCandle> queue;
  // Candles a full queue dropped: in all, and since the last drop line.
  std::uint64_t drops_total = 0;
  std::uint64_t drops_unreported = 0;
  // When the last drop line was written (worker only, under `mutex`).
  bool drops_reported = false;
  Clock::time_point drops_reported_at{};
  bool stop = false;
  bool first_connect = true;
  std::set<std::string> bootstrapped_tables;
  // Tables whose creation failed on the current connection: the inserts that
  // then find no table point to that failure. Worker only.
  std::set<std::string> uncreated_tables;
  // Set when an insert found the connection lost, until a reconnect succeeds;
  // with the delay chosen then for the next attempt. Worker only.
  bool connection_lost = false;
  std::int64_t retry_delay_ms = 0;
  std::atomic<bool> disabled{false};
  // An eventfd that turns readable for good when destruction begins, so that a
  // wait on the database ends at once.
  int wake_fd = -1;
  // Destruction cut a connection attempt or statement short; the worker ends
  // without starting another statement or logging the cut. Worker only.
  bool interrupted = false;
  // The last statement got no answer within the limit; its connection has
  // been closed. Cleared by a successful connect. Worker only.
  bool statement_timed_out = false;
  // The last statement reached the server's socket. Worker only.
  bool statement_sent = false;
  // The table of the insert destruction abandoned without an answer, if one
  // was; said in the last line. Worker only.
  std::string unanswered_table;
  bool unanswered = false;
};

}  // namespace korvane::merge
