// Candle persistence: closed candles go through a bounded queue to one worker
// thread that writes them into PostgreSQL (TimescaleDB hypertables where the
// server has that extension), so that candle building never waits for the
// database.
#pragma once

#include <atomic>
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

// libpq's connection handle; its header stays out of ours.
struct pg_conn;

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
  std::int64_t connect_timeout_ms = 5000;  // libpq receives whole seconds, at least 1 when positive
  std::uint64_t queue_capacity = 50000;    // at least 1
  bool queue_overwrite = true;             // full queue: evict the oldest (true) or drop the new one
  double backoff_initial_seconds = 1.0;
  double backoff_max_seconds = 30.0;
  bool auto_bootstrap_schema = true;
  std::int32_t min_log_level = 1;  // INFO
};

// The libpq connection string for `params`: every value single-quoted with
// backslash escapes, connect_timeout in whole seconds (truncated, but 1 for a
// positive timeout under a second).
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

  // Stops and joins the worker; candles still queued are dropped. May wait for
  // a connection attempt or statement in progress (up to the connect timeout).
  // The worker's log lines may still arrive until the join returns.
  ~TimescaleSink();

  TimescaleSink(const TimescaleSink&) = delete;
  TimescaleSink& operator=(const TimescaleSink&) = delete;

  // Queues the closed candles of `batch` and wakes the worker. Never waits for
  // the database; a full queue drops a candle silently.
  void enqueue(const CandleBatch& batch);

  bool is_disabled() const noexcept { return disabled.load(); }
  std::size_t queued_count() const;

 private:
  void run();
  bool connect();
  void bootstrap_schema(const std::string& table, std::int64_t period);
  bool insert_candle(const std::string& table, const Candle& candle);
  bool exec_sql(const std::string& sql);

  std::string table_for(const Candle& candle) const;
  void log_line(int level, const std::string& text) const;

  TimescaleParams params;
  LogCallback log;
  Backoff backoff;
  pg_conn* conn = nullptr;
  std::thread worker;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<QueuedCandle> queue;
  bool stop = false;
  bool first_connect = true;
  std::set<std::string> bootstrapped_tables;
  std::atomic<bool> disabled{false};
};

}  // namespace korvane::merge
