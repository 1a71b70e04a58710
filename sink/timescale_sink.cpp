#include "sink/timescale_sink.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvane::merge {

namespace {

constexpr std::int64_t kChunkFactor = 20000;
constexpr std::int64_t kMinChunkSeconds = 86400;    // one day
constexpr std::int64_t kMaxChunkSeconds = 31536000;  // 365 days
// Longer waits are cut here so that the deadline arithmetic cannot overflow.
constexpr std::int64_t kMaxWaitMs = std::int64_t{kMaxChunkSeconds} * 1000;
constexpr std::int64_t kDefaultConnectTimeoutMs = 5000;
// An insert takes milliseconds; one that waits this long waits for a lock
// held elsewhere or for a server that no longer answers.
constexpr std::int64_t kDefaultStatementTimeoutMs = 10000;
// At destruction a statement in flight may still finish within this time;
// then it is cancelled, and this long after the cancel it is abandoned.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

constexpr const char* kInsertColumns =
    " (exchange, token, trading_symbol, period, \"time\", open, high, low, close, volume, "
    "open_interest, oi_delta) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (exchange, token, period, \"time\") DO NOTHING";

constexpr const char* kTableColumns =
    " (exchange TEXT NOT NULL, token TEXT NOT NULL, trading_symbol TEXT, period BIGINT NOT NULL, "
    "\"time\" BIGINT NOT NULL, "
    "ts TIMESTAMP GENERATED ALWAYS AS (to_timestamp(\"time\") AT TIME ZONE 'Asia/Kolkata') STORED, "
    "open DOUBLE PRECISION, high DOUBLE PRECISION, low DOUBLE PRECISION, close DOUBLE PRECISION, "
    "volume BIGINT, open_interest BIGINT, oi_delta BIGINT, "
    "PRIMARY KEY (exchange, token, period, \"time\"))";

// SQLSTATE of a statement naming a table that does not exist.
constexpr const char* kUndefinedTable = "42P01";

// Errors that say nothing against the candle: the connection failed (class
// 08), the statement was cancelled or its session ended by the server or an
// operator, it waited too long for a lock, or it lost a deadlock or
// serialization conflict. The insert is tried again, as after a lost
// connection; any other error is the server refusing the candle.
bool is_transient(const char* sqlstate) {
  if (sqlstate == nullptr) return false;
  const std::string_view state(sqlstate);
  if (state.rfind("08", 0) == 0) return true;
  for (const char* transient : {"57014", "57P01", "57P02", "57P03", "57P05", "55P03", "40001", "40P01"}) {
    if (state == transient) return true;
  }
  return false;
}

// How the line of an insert that is tried again ends, after the delay.
constexpr const char* kRetryTail = " s; this candle is tried again first, the next ones wait in the queue.";

constexpr const char* kSecNowFunction =
    "CREATE OR REPLACE FUNCTION korvane_sec_now() RETURNS BIGINT LANGUAGE SQL STABLE AS "
    "$$ SELECT EXTRACT(EPOCH FROM now())::BIGINT $$";

TimescaleParams checked(TimescaleParams params) {
  if (params.queue_capacity < 1) throw std::invalid_argument("queue_capacity must be at least 1");
  params.table_mode = params.table_mode == 1 ? 1 : 0;
  return params;
}

void append_quoted(std::string& out, const std::string& value) {
  out += '\'';
  for (char ch : value) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += '\'';
}

// The shortest text that reads back as exactly `value`: the server's own
// conversion of it gives the same double, so a stored price equals the
// delivered one ("%f" would keep six decimals and store 1e-7 as 0).
std::string price_text(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// libpq's texts span lines: a hint on an indented second line, a statement
// echoed with a caret under the error's position, a final line break. A log
// line is one line: the message lines are joined with "; ", the echo is left out.
// What is left may quote the server's data: shown as printable_peer_text makes it.
std::string one_line(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const bool echo = line == "^" || (line.rfind("LINE ", 0) == 0 && line.size() > 5 &&
                                      std::isdigit(static_cast<unsigned char>(line[5])) != 0);
    if (echo) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return printable_peer_text(out);
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

std::string candles_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " closed candle" : " closed candles");
}

std::int64_t chunk_interval(std::int64_t period) {
  // Compared before multiplying, so that no period can overflow.
  if (period <= kMinChunkSeconds / kChunkFactor) return kMinChunkSeconds;
  if (period >= kMaxChunkSeconds / kChunkFactor + 1) return kMaxChunkSeconds;
  return std::clamp(period * kChunkFactor, kMinChunkSeconds, kMaxChunkSeconds);
}

// The client library's escaping, so that any table name stays one identifier
// (or one literal) whatever it contains. Empty when the library refuses the
// text (an encoding error, or no connection).
std::string escaped_identifier(pg_conn* conn, const std::string& name) {
  if (conn == nullptr) return {};
  char* escaped = PQescapeIdentifier(conn, name.data(), name.size());
  if (escaped == nullptr) return {};
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

std::string escaped_literal(pg_conn* conn, const std::string& text) {
  if (conn == nullptr) return {};
  char* escaped = PQescapeLiteral(conn, text.data(), text.size());
  if (escaped == nullptr) return {};
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

// Server notices ("relation already exists, skipping") would otherwise go to
// standard error; the sink reports through its log callback only.
void ignore_notice(void*, const char*) {}

// Asks the server to cancel the statement running on `conn`. The request opens
// a connection of its own, which libpq gives no time limit, so it runs on a
// thread of its own that holds nothing of the sink: a server that does not
// answer then holds that thread only, never the sink's destruction.
void cancel_in_background(pg_conn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  try {
    std::thread([cancel] {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);  // no thread: the statement is abandoned uncancelled
  }
}

}  // namespace

std::int64_t effective_connect_timeout_ms(const TimescaleParams& params) {
  if (params.connect_timeout_ms <= 0) return kDefaultConnectTimeoutMs;
  return std::min(params.connect_timeout_ms, kMaxWaitMs);
}

std::int64_t effective_statement_timeout_ms(const TimescaleParams& params) {
  if (params.statement_timeout_ms <= 0) return kDefaultStatementTimeoutMs;
  return std::min(params.statement_timeout_ms, kMaxWaitMs);
}

std::string timescale_connection_string(const TimescaleParams& params) {
  std::string out;
  out += "host=";
  append_quoted(out, params.host);
  out += " port=";
  append_quoted(out, std::to_string(params.port));
  out += " dbname=";
  append_quoted(out, params.dbname);
  out += " user=";
  append_quoted(out, params.user);
  out += " password=";
  append_quoted(out, params.password);
  // The sink enforces the limit itself (libpq ignores this value for the
  // attempts the sink drives); it is sent for the server's and a reader's
  // sake. Whole seconds, truncated, but never 0, which libpq reads as no limit.
  const std::int64_t timeout_seconds = std::max<std::int64_t>(effective_connect_timeout_ms(params) / 1000, 1);
  out += " connect_timeout=";
  append_quoted(out, std::to_string(timeout_seconds));
  return out;
}

TimescaleSink::TimescaleSink(TimescaleParams settings, LogCallback log_callback)
    : params(checked(std::move(settings))),
      log(std::move(log_callback)),
      backoff(BackoffSettings{params.backoff_initial_seconds, params.backoff_max_seconds, 2.0, 0.3}) {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) throw std::system_error(errno, std::system_category(), "korvane: eventfd");
  try {
    worker = std::thread([this] { run(); });
  } catch (...) {
    close(wake_fd);
    throw;
  }
}

TimescaleSink::~TimescaleSink() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  cv.notify_all();
  const std::uint64_t one = 1;
  // Cannot fail short of a counter overflow; the worker reads nothing from it.
  (void)!write(wake_fd, &one, sizeof one);
  if (worker.joinable()) worker.join();
  bootstrapped_tables.clear();
  queue.clear();
  if (conn != nullptr) {
    PQfinish(conn);
    conn = nullptr;
  }
  close(wake_fd);
}

bool TimescaleSink::stop_requested() const {
  std::lock_guard<std::mutex> lock(mutex);
  return stop;
}

TimescaleSink::Wait TimescaleSink::wait_socket(int fd, short events, Clock::time_point deadline,
                                               bool stop_wakes) const {
  if (fd < 0) return Wait::Failed;
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto now = Clock::now();
      if (now >= deadline) return Wait::TimedOut;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
    }
    const int ready = poll(fds, stop_wakes ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (stop_wakes && fds[1].revents != 0) return Wait::Stopped;
    // An error or hang-up counts as ready: libpq finds out what happened.
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

std::size_t TimescaleSink::queued_count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return queue.size();
}

std::uint64_t TimescaleSink::dropped_count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return drops_total;
}

std::string TimescaleSink::table_for(const Candle& candle) const {
  if (params.table_mode == 0) return params.table;
  return params.table + "_" + std::to_string(candle.period);
}

void TimescaleSink::log_line(int level, const std::string& text) const {
  write_log(level, params.min_log_level, log, text);
}

double TimescaleSink::next_nominal_delay_seconds() const {
  const BackoffSettings& s = backoff.settings();
  return std::min(s.initial_seconds * std::pow(s.multiplier, static_cast<double>(backoff.attempts)), s.max_seconds);
}

void TimescaleSink::enqueue(const CandleBatch& batch) {
  if (disabled.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Candle& candle : batch) {
      if (!candle.closed) continue;  // in-progress and live updates are never stored
      if (queue.size() >= params.queue_capacity) {
        // Counted here, reported by the worker: this thread is emitting
        // candles and must not wait for a log callback.
        ++drops_total;
        ++drops_unreported;
        if (!params.queue_overwrite) continue;
        queue.pop_front();
      }
      queue.push_back(QueuedCandle{candle, table_for(candle)});
    }
  }
  cv.notify_one();
}

TimescaleSink::Clock::time_point TimescaleSink::drop_report_due() const {
  if (drops_unreported == 0) return Clock::time_point::max();
  if (!drops_reported) return Clock::time_point::min();
  return drops_reported_at + kDropReportInterval;
}

void TimescaleSink::report_drops(std::unique_lock<std::mutex>& lock, bool now_anyway) {
  if (drops_unreported == 0) return;
  const auto now = Clock::now();
  if (!now_anyway && now < drop_report_due()) return;
  const bool first = !drops_reported;
  const std::uint64_t since = std::exchange(drops_unreported, 0);
  const std::uint64_t total = drops_total;
  drops_reported = true;
  drops_reported_at = now;
  std::string line = "TimescaleDB sink: candle queue full (capacity " + std::to_string(params.queue_capacity) +
                     ") -- " + candles_text(since) + " dropped" + (first ? "" : " since the last such line") +
                     (params.queue_overwrite ? " (the oldest waiting ones)" : " (the arriving ones)") + ", " +
                     std::to_string(total) + " in all";
  line += first ? "; the database is not keeping up. This line repeats at most once a minute while candles are "
                  "dropped."
                : ".";
  lock.unlock();
  log_line(kLogWarn, line);
  lock.lock();
}

bool TimescaleSink::wait_for_work(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    report_drops(lock, false);
    if (stop) return false;
    if (!queue.empty()) return true;
    const auto due = drop_report_due();
    if (due == Clock::time_point::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, due);
    }
  }
}

bool TimescaleSink::wait_before_reconnect(std::unique_lock<std::mutex>& lock) {
  // The delay was chosen, and logged, when the connection was found lost.
  const auto deadline = Clock::now() + std::chrono::milliseconds(retry_delay_ms);
  for (;;) {
    report_drops(lock, false);
    if (stop) return false;
    if (Clock::now() >= deadline) return true;
    cv.wait_until(lock, std::min(deadline, drop_report_due()));
  }
}

void TimescaleSink::requeue(QueuedCandle entry) {
  std::lock_guard<std::mutex> lock(mutex);
  if (queue.size() >= params.queue_capacity) {
    ++drops_total;
    ++drops_unreported;
    return;
  }
  queue.push_front(std::move(entry));
}

void TimescaleSink::report_at_end(const char* why) {
  std::unique_lock<std::mutex> lock(mutex);
  report_drops(lock, true);
  const std::size_t left = queue.size();
  lock.unlock();
  if (left != 0) {
    log_line(kLogWarn, "TimescaleDB sink: " + candles_text(left) + " still in the queue " +
                           (left == 1 ? "is" : "are") + " not written (" + why + ").");
  }
  if (unanswered) {
    // Sent, but neither confirmed nor refused: a server that comes back may
    // still commit it, so it is counted neither as written nor as lost.
    log_line(kLogWarn, "TimescaleDB sink: the insert of 1 closed candle into '" + unanswered_table +
                           "' got no answer before the sink stopped; the server may or may not store it.");
  }
}

void TimescaleSink::run() {
  for (;;) {
    statement_timed_out = false;
    if (!connect()) {
      // The very first attempt failed (persistence is off for good), or the
      // sink is being destroyed.
      report_at_end(interrupted || stop_requested() ? "the sink is stopping" : "persistence is disabled");
      return;
    }

    // A statement of the table set-up right after connecting may have timed out.
    bool lost = statement_timed_out;
    while (!lost) {
      QueuedCandle entry;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!wait_for_work(lock)) break;
        entry = std::move(queue.front());
        queue.pop_front();
      }
      if (params.table_mode == 1) bootstrap_schema(entry.table, entry.candle.period);
      if (statement_timed_out) {
        // Setting up its table timed out: the candle was not tried.
        requeue(std::move(entry));
        lost = true;
        continue;
      }
      switch (insert_candle(entry.table, entry.candle)) {
        case Insert::Stored:
        case Insert::Refused:
          break;
        case Insert::Retry:  // tried again after the reconnect
        case Insert::Cut:    // not stored: counted with the queue in the last line
          // The insert leaves a stored candle as it is, so trying again cannot
          // store one twice, even one whose answer was lost.
          requeue(std::move(entry));
          lost = true;
          break;
        case Insert::Uncertain:
          unanswered = true;
          unanswered_table = entry.table;
          lost = true;
          break;
      }
    }

    std::unique_lock<std::mutex> lock(mutex);
    if (stop || !wait_before_reconnect(lock)) break;
  }
  report_at_end("the sink is stopping");
}

bool TimescaleSink::finish_connect(pg_conn* fresh, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(effective_connect_timeout_ms(params));
  if (PQstatus(fresh) == CONNECTION_BAD) {
    error = PQerrorMessage(fresh);
    return false;
  }
  // libpq's own connect_timeout does not apply to an attempt driven this way:
  // the deadline here is the only limit, and destruction ends the wait.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) return true;
    if (status == PGRES_POLLING_FAILED) {
      error = PQerrorMessage(fresh);
      return false;
    }
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (wait_socket(PQsocket(fresh), events, deadline, true)) {
      case Wait::Ready:
        status = PQconnectPoll(fresh);
        break;
      case Wait::TimedOut:
        error = std::string(PQerrorMessage(fresh)) + "timeout expired";
        return false;
      case Wait::Stopped:
        interrupted = true;
        return false;
      case Wait::Failed:
        error = std::string(PQerrorMessage(fresh)) + "cannot wait for the server's socket";
        return false;
    }
  }
}

bool TimescaleSink::connect() {
  if (stop_requested()) return false;
  const std::string conninfo = timescale_connection_string(params);
  pg_conn* fresh = PQconnectStart(conninfo.c_str());
  pg_conn* previous = std::exchange(conn, fresh);
  if (previous != nullptr) PQfinish(previous);

  std::string error;
  if (fresh == nullptr) {
    error = "PQconnectdb returned null";
  } else if (finish_connect(fresh, error)) {
    PQsetNoticeProcessor(fresh, ignore_notice, nullptr);
    // Statements are sent and awaited without blocking, so that destruction
    // can end any of them.
    PQsetnonblocking(fresh, 1);
    first_connect = false;
    backoff.attempts = 0;
    bootstrapped_tables.clear();
    uncreated_tables.clear();
    if (connection_lost) {
      connection_lost = false;
      log_line(kLogInfo, "TimescaleDB sink: reconnected; writing the queued candles again.");
    }
    if (params.auto_bootstrap_schema && params.table_mode == 0) bootstrap_schema(params.table, 0);
    return true;
  } else if (interrupted) {
    return false;  // the sink is being destroyed
  }

  if (first_connect) {
    log_line(kLogWarn, "TimescaleDB sink: cannot connect (" + one_line(error) +
                           ") -- candle persistence disabled; everything else continues normally.");
    disabled.store(true);
    return false;
  }
  // Later failures keep the worker going; the broken handle shows at the next
  // insert, whose candle goes back to the queue, and leads to the next attempt.
  log_line(kLogWarn, "TimescaleDB sink: cannot reconnect (" + one_line(error) +
                         ") -- still retrying: the next insert fails on the broken connection, then the next "
                         "attempt follows about " +
                         seconds_text(next_nominal_delay_seconds()) + " s later; the candles wait in the queue.");
  return true;
}

void TimescaleSink::bootstrap_schema(const std::string& table, std::int64_t period) {
  if (!params.auto_bootstrap_schema) return;
  // Recorded before trying, so a table is attempted at most once per connection.
  if (!bootstrapped_tables.insert(table).second) return;

  const std::string identifier = escaped_identifier(conn, table);
  if (identifier.empty()) return;
  // A statement without an answer in time has closed the connection: say so
  // once; the set-up is tried again on the next connection.
  const auto timed_out = [&] {
    if (!statement_timed_out) return false;
    log_line(kLogWarn, "TimescaleDB sink: setting up table '" + table + "' got no answer within " +
                           seconds_text(static_cast<double>(effective_statement_timeout_ms(params)) / 1000.0) +
                           " s -- the statement is cancelled and the connection closed; reconnecting in " +
                           begin_reconnect_wait() + " s, the candles wait in the queue.");
    return true;
  };
  std::string error;
  if (!exec_sql("CREATE TABLE IF NOT EXISTS " + identifier + kTableColumns, &error)) {
    // A lost connection is reported by the next insert; anything else (a role
    // without CREATE on the schema, typically) would otherwise show only as
    // "relation does not exist" at every insert.
    if (interrupted || timed_out() || PQstatus(conn) != CONNECTION_OK) return;
    uncreated_tables.insert(table);
    log_line(kLogError, "TimescaleDB sink: cannot create table '" + table + "' (" + one_line(error) +
                            ") -- every candle for it is dropped until the table exists (create it, or give the "
                            "role CREATE on its schema).");
    return;
  }

  if (!exec_sql("CREATE EXTENSION IF NOT EXISTS timescaledb")) {
    if (interrupted || timed_out()) return;
    log_line(kLogInfo,
             "TimescaleDB extension unavailable (missing privilege, or not installed on the server) -- '" +
                 table + "' will be a regular Postgres table, not a hypertable. Everything still works.");
    return;
  }
  if (!exec_sql(kSecNowFunction)) {
    if (interrupted || timed_out()) return;
    log_line(kLogInfo, "could not create korvane_sec_now() -- '" + table +
                           "' will be a regular Postgres table, not a hypertable.");
    return;
  }

  // The TimescaleDB calls take the table as text: the quoted identifier as a literal.
  const std::string relation = escaped_literal(conn, identifier);
  const bool hypertable =
      !relation.empty() &&
      exec_sql("SELECT create_hypertable(" + relation + ", by_range('time', " +
               std::to_string(chunk_interval(period)) + "::BIGINT), if_not_exists => TRUE, migrate_data => TRUE)");
  if (!hypertable) {
    if (interrupted || timed_out()) return;
    log_line(kLogWarn,
             "create_hypertable() on '" + table +
                 "' failed -- continuing as a regular Postgres table. This is unexpected with korvane's own "
                 "schema; if you're using auto_bootstrap_schema=False with a hand-written table, make sure its "
                 "primary key/unique index includes the partitioning column ('time').");
    return;
  }
  if (!exec_sql("SELECT set_integer_now_func(" + relation + ", 'korvane_sec_now')") && !interrupted &&
      !timed_out()) {
    log_line(kLogInfo, "set_integer_now_func() on '" + table +
                           "' failed -- hypertable created, but time_bucket_gapfill/retention policies relying on "
                           "\"now\" may not work correctly for this table.");
  }
}

TimescaleSink::Insert TimescaleSink::insert_candle(const std::string& table, const Candle& candle) {
  PGresult* result = nullptr;
  statement_sent = false;
  const std::string identifier = escaped_identifier(conn, table);
  if (!identifier.empty()) {
    const std::string sql = "INSERT INTO " + identifier + kInsertColumns;
    const std::string texts[12] = {
        candle.exchange,
        candle.token,
        candle.trading_symbol,
        std::to_string(candle.period),
        std::to_string(candle.time),
        price_text(candle.open),
        price_text(candle.high),
        price_text(candle.low),
        price_text(candle.close),
        std::to_string(candle.volume),
        std::to_string(candle.open_interest),
        std::to_string(candle.oi_delta),
    };
    const char* values[12];
    for (int i = 0; i < 12; ++i) values[i] = texts[i].c_str();
    result = execute(sql.c_str(), 12, values);
  }
  if (result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK) {
    PQclear(result);
    return Insert::Stored;
  }
  if (interrupted) {
    // The sink is being destroyed. An error the server sent (the cancel's,
    // typically) means the insert was rolled back; without an answer, or
    // with the connection gone, nobody can tell.
    const bool answered = !statement_sent ||
                          (result != nullptr && conn != nullptr && PQstatus(conn) == CONNECTION_OK &&
                           PQresultErrorField(result, PG_DIAG_SQLSTATE) != nullptr);
    PQclear(result);
    return answered ? Insert::Cut : Insert::Uncertain;
  }
  if (statement_timed_out) {
    log_line(kLogWarn, "TimescaleDB insert into '" + table + "' failed (no answer within " +
                           seconds_text(static_cast<double>(effective_statement_timeout_ms(params)) / 1000.0) +
                           " s; the statement is cancelled and the connection closed) -- connection lost, "
                           "reconnecting in " + begin_reconnect_wait() + kRetryTail);
    return Insert::Retry;
  }

  // When the server went away while the connection was idle, libpq fails the
  // statement but its handle still reads OK until the next call. Reading what
  // is pending brings the status up to date, so that this failure, not the
  // next candle's, starts the reconnect.
  if (conn != nullptr && PQstatus(conn) == CONNECTION_OK) PQconsumeInput(conn);
  const bool healthy = PQstatus(conn) == CONNECTION_OK;
  std::string error;
  if (result != nullptr) {
    error = PQresultErrorMessage(result);
  } else if (conn != nullptr) {
    error = PQerrorMessage(conn);
  } else {
    error = "no connection";
  }
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  Insert outcome = Insert::Retry;
  std::string line = "TimescaleDB insert into '" + table + "' failed (" + one_line(error) + ")";
  if (!healthy) {
    line += " -- connection lost, reconnecting in " + begin_reconnect_wait() + kRetryTail;
  } else if (is_transient(state)) {
    // Given up by the server, not refused: a new connection and another try.
    line += " -- not refused, only given up by the server; reconnecting in " + begin_reconnect_wait() + kRetryTail;
  } else {
    outcome = Insert::Refused;
    line += " -- dropping this candle, connection still healthy.";
    if (state != nullptr && std::strcmp(state, kUndefinedTable) == 0 && uncreated_tables.count(table) != 0) {
      line += " Creating the table failed: see the ERROR line \"cannot create table '" + table + "'\".";
    }
  }
  log_line(kLogWarn, line);
  if (result != nullptr) PQclear(result);
  return outcome;
}

std::string TimescaleSink::begin_reconnect_wait() {
  connection_lost = true;
  retry_delay_ms = std::min(backoff.next_delay(), kMaxWaitMs);
  return seconds_text(static_cast<double>(retry_delay_ms) / 1000.0);
}

bool TimescaleSink::exec_sql(const std::string& sql, std::string* error) {
  PGresult* result = execute(sql.c_str());
  if (result == nullptr) {
    if (error != nullptr) *error = conn != nullptr ? PQerrorMessage(conn) : "no connection";
    return false;
  }
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok && error != nullptr) *error = PQresultErrorMessage(result);
  PQclear(result);
  return ok;
}

PGresult* TimescaleSink::execute(const char* sql, int count, const char* const* values) {
  statement_timed_out = false;
  statement_sent = false;
  if (conn == nullptr) return nullptr;
  if (interrupted || stop_requested()) {
    interrupted = true;
    return nullptr;
  }
  const int sent = count > 0 ? PQsendQueryParams(conn, sql, count, nullptr, values, nullptr, nullptr, 0)
                             : PQsendQuery(conn, sql);
  if (sent == 0) return nullptr;
  statement_sent = true;

  PGresult* last = nullptr;
  const auto keep = [&last](PGresult* result) {
    PQclear(last);
    last = result;
  };
  auto deadline = Clock::now() + std::chrono::milliseconds(effective_statement_timeout_ms(params));
  bool stopping = false;
  bool cancelled = false;
  bool too_slow = false;
  for (;;) {
    const int flushed = PQflush(conn);  // 0: all sent, 1: more to send, -1: failed
    if (flushed < 0) break;
    if (flushed == 0) {
      // The statement is over when libpq hands out no further result.
      bool over = false;
      while (!over && PQisBusy(conn) == 0) {
        PGresult* result = PQgetResult(conn);
        if (result == nullptr) {
          over = true;
        } else {
          keep(result);
        }
      }
      if (over) {
        if (too_slow && !stopping) break;  // cancelled for its slowness: given up below
        // A statement that ended after destruction began is the worker's last.
        interrupted = stopping;
        return last;
      }
    }
    const short events = flushed == 1 ? POLLIN | POLLOUT : POLLIN;
    const Wait wait = wait_socket(PQsocket(conn), events, deadline, !stopping);
    if (wait == Wait::Ready) {
      if (PQconsumeInput(conn) == 0) break;
    } else if (wait == Wait::Stopped) {
      stopping = true;
      if (!cancelled) deadline = Clock::now() + kStopGrace;
    } else if (wait == Wait::TimedOut && !cancelled) {
      // Past the statement limit (a lock held elsewhere, a server that no
      // longer answers) or past the grace destruction gives: ask the server
      // to cancel, and wait a little for it.
      cancelled = true;
      too_slow = !stopping;
      cancel_in_background(conn);
      deadline = Clock::now() + kCancelGrace;
    } else if (wait == Wait::TimedOut) {
      // The server did not even act on the cancel: leave the statement to the
      // connection's close.
      PQclear(last);
      last = nullptr;
      if (stopping) {
        interrupted = true;
        return nullptr;
      }
      break;
    } else {
      break;
    }
  }
  if (too_slow && !stopping) {
    // Whatever the cancel brought, the statement failed for want of an answer
    // and the connection is given up, as a lost one would be.
    PQclear(last);
    PQfinish(conn);
    conn = nullptr;
    statement_timed_out = true;
    return nullptr;
  }
  // The connection failed: libpq turns that into the statement's error result
  // without waiting once the connection is marked bad.
  if (PQstatus(conn) == CONNECTION_BAD) {
    while (PGresult* result = PQgetResult(conn)) keep(result);
  }
  interrupted = stopping;
  return last;
}

}  // namespace korvane::merge
