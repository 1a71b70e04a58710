#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/merged_feed.hpp"
#include "sink/timescale_sink.hpp"
#include "support/fake_broker.hpp"
#include "support/pg_cluster.hpp"
#include "support/tls_ws_server.hpp"

using korvane::kLogInfo;
using korvane::kLogWarn;
using korvane::merge::BrokerSpec;
using korvane::merge::Candle;
using korvane::merge::CandleBatch;
using korvane::merge::MergedFeed;
using korvane::merge::TimescaleParams;
using korvane::merge::TimescaleSink;
using korvane::test::PgClient;
using korvane::test::PgCluster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- helpers

struct LogLine {
  int level;
  std::string text;
  // Taken when the callback runs, so a test can compare when a line was logged with later events,
  // such as the moment rows appear after an announced reconnect delay.
  Clock::time_point at;
};

// Collects the sink's log lines; must outlive the sink.
class LogRecorder {
 public:
  // The lambda captures this, so the recorder must stay alive until the sink stops calling it.
  // Each line is appended under the mutex, and all waiters are woken only after the lock is
  // released, so a woken waiter can take the mutex at once.
  korvane::LogCallback callback() {
    return [this](int level, std::string_view text) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back({level, std::string(text), Clock::now()});
      }
      cv.notify_all();
    };
  }

  // Returns a copy taken under the lock, so callers can iterate over it while the sink goes on
  // logging from its own thread.
  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return all;
  }

  // Counts the lines that contain needle as a substring at the moment of the call. It does not
  // wait, so callers stop the sink or wait first when they need a final count.
  std::size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogLine& l) { return l.text.find(needle) != std::string::npos; }));
  }

  // The n-th (1-based) line containing `needle`, waiting up to `timeout` for it.
  std::optional<LogLine> wait_for(const std::string& needle, std::size_t n = 1, Clock::duration timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<LogLine> found;
    // The predicate rescans every line from the start on each wakeup and counts matches, so with n
    // = 2 it holds only once a second matching line exists. Spurious wakeups simply rescan. On
    // timeout found stays empty, so the caller's ASSERT fails instead of the test hanging.
    cv.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (const auto& l : all) {
        if (l.text.find(needle) != std::string::npos && ++seen == n) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Formats each line as '  [level] text' for failure messages. It goes through lines(), so it
  // holds the lock only while copying.
  std::string dump() const {
    std::string out;
    for (const auto& l : lines()) out += "  [" + std::to_string(l.level) + "] " + l.text + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<LogLine> all;
};

// Polls `condition` (an exception counts as false) until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, Clock::duration timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    try {
      // A throw, such as a query on a table that does not exist yet, counts as not yet true, and
      // polling goes on.
      if (condition()) return true;
    } catch (const std::exception&) {
    }
    // The condition is always evaluated before the deadline check, so even a zero timeout tries it
    // once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Builds a closed candle with a fixed exchange, token and symbol, and with open, high, low and
// close all equal to price. Tests vary period and time to get distinct primary keys, since the key
// is (exchange, token, period, time).
Candle closed_candle(std::int64_t period, std::int64_t time, double price = 100.5) {
  Candle c;
  c.exchange = "NSE";
  c.token = "26000";
  c.trading_symbol = "NIFTY";
  c.period = period;
  c.time = time;
  c.open = c.high = c.low = c.close = price;
  c.volume = 10;
  c.closed = true;
  return c;
}

// Wraps candles in a CandleBatch in the given order. Most tests enqueue one candle per batch, so
// that queue counts match candle counts.
CandleBatch batch_of(std::initializer_list<Candle> candles) {
  CandleBatch b;
  for (const auto& c : candles) b.push_back(c);
  return b;
}

// Points the sink at the cluster's Unix socket directory instead of a TCP host, as the postgres
// user, and leaves the password unset.
TimescaleParams params_for(const PgCluster& cluster, const std::string& dbname) {
  TimescaleParams p;
  p.host = cluster.socket_dir();
  p.port = cluster.port();
  p.dbname = dbname;
  p.user = "postgres";
  return p;
}

// A loopback listener that never accepts: the TCP handshake completes in the
// kernel, then libpq waits for an answer that never comes.
class SilentListener {
 public:
  // Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads
  // back. On any failure the socket is closed before throwing, so no descriptor is left open.
  SilentListener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // After listen the kernel completes incoming handshakes into the backlog without accept ever
    // being called. That is why the client sees a connected socket that never answers.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close(fd);
      throw std::runtime_error("cannot listen on loopback");
    }
    // getsockname fills sin_port in network byte order, hence ntohs.
    port = ntohs(addr.sin_port);
  }
  // shut sets fd to -1, so a test may call it early and the destructor then does nothing more.
  ~SilentListener() { shut(); }

  // Connects over TCP to the silent port. A connect attempt therefore waits for the server's first
  // reply until its timeout, or until shut closes the listener.
  TimescaleParams params() const {
    TimescaleParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.user = "postgres";
    return p;
  }
  // Closing the listener resets the connections it never accepted.
  void shut() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  int fd;
  std::uint16_t port = 0;
};

// Destroys `sink` on another thread. True when that ended within `limit`;
// otherwise `unblock` runs, so that the destruction can end, and the result is false.
bool destroyed_within(std::unique_ptr<TimescaleSink>& sink, Clock::duration limit,
                      const std::function<void()>& unblock) {
  // The waiting happens on the test thread, so a hanging destructor is detected instead of hanging
  // the test. done is set under the mutex and checked by the wait predicate, so a notify that
  // comes before the wait starts is not lost.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // The destroyer resets the caller's unique_ptr. The caller must not touch sink until this
  // function returns, because join is what makes the reset finished and visible.
  std::thread destroyer([&] {
    sink.reset();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  // On timeout, unblock releases whatever holds the sink, such as a lock or a frozen process.
  // Without it, join below would wait for a destructor that never ends.
  if (!in_time) unblock();
  destroyer.join();
  return in_time;
}

// The sink's messages, as the user's on_log sees them.
std::string extension_info(const std::string& table) {
  // These helpers rebuild the exact texts the sink logs, and tests compare whole lines against
  // them. Every wording change in the sink must be mirrored here, or many tests fail at once.
  return "TimescaleDB extension unavailable (missing privilege, or not installed on the server) -- '" + table +
         "' will be a regular Postgres table, not a hypertable. Everything still works.";
}
std::string function_info(const std::string& table) {
  return "could not create korvane_sec_now() -- '" + table + "' will be a regular Postgres table, not a hypertable.";
}
std::string hypertable_warning(const std::string& table) {
  return "create_hypertable() on '" + table +
         "' failed -- continuing as a regular Postgres table. This is unexpected with korvane's own schema; if "
         "you're using auto_bootstrap_schema=False with a hand-written table, make sure its primary key/unique "
         "index includes the partitioning column ('time').";
}
std::string integer_now_info(const std::string& table) {
  return "set_integer_now_func() on '" + table +
         "' failed -- hypertable created, but time_bucket_gapfill/retention policies relying on \"now\" may not "
         "work correctly for this table.";
}
// The line logged when the very first connection fails, with libpq's error between prefix and
// ending. After it the sink is disabled for good.
const std::string kConnectPrefix = "TimescaleDB sink: cannot connect (";
const std::string kConnectEnding = ") -- candle persistence disabled; everything else continues normally.";
// Prefix for a failed reconnect. Unlike kConnectPrefix, this one leaves the sink running and
// retrying.
const std::string kReconnectPrefix = "TimescaleDB sink: cannot reconnect (";
const std::string kReconnected = "TimescaleDB sink: reconnected; writing the queued candles again.";
// Followed by the delay chosen for the next attempt and kLostTail.
const std::string kLostEnding = " -- connection lost, reconnecting in ";
// Ends every line about an insert whose candle is kept and retried. announced_delay relies on it
// to tell such lines from others.
const std::string kLostTail = " s; this candle is tried again first, the next ones wait in the queue.";
// Ending for an insert refused while the connection still works: that candle is dropped, not
// retried.
const std::string kHealthyEnding = " -- dropping this candle, connection still healthy.";

// Checks the sizes first, so a tail longer than s gives false instead of an out-of-range compare.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// rfind starting at position 0 can match only at the start, so this is a prefix test.
bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// The delay a line of an insert tried again announces, in seconds; -1 when it has none.
double announced_delay(const std::string& text) {
  // Takes the last 'reconnecting in ' and requires kLostTail, so any line without a retry gives
  // -1. stod stops at the blank before 's;', so '... reconnecting in 0.2 s; this candle ...' gives
  // 0.2.
  const auto at = text.rfind("reconnecting in ");
  if (at == std::string::npos || !ends_with(text, kLostTail)) return -1;
  return std::stod(text.substr(at + std::string("reconnecting in ").size()));
}

// libpq's texts span several lines; every log line must be one line.
void expect_single_lines(const LogRecorder& log) {
  // Fails for each recorded line that holds a CR or LF, and prints that line.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find_first_of("\n\r"), std::string::npos) << line.text;
  }
}

// A database of its own for each test (several in one test where cases need them).
struct TestDb {
  // Creates a fresh database on the given cluster (the shared one by default) and connects a
  // client to it. Members are initialised in declaration order (cluster, name, client), and that
  // order is needed because name uses cluster and client uses name.
  explicit TestDb(PgCluster& c = PgCluster::shared()) : cluster(c), name(c.create_database("sink")), client(c.conninfo(name)) {}

  TimescaleParams params() const { return params_for(cluster, name); }

  std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (const auto& row : client.query("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = "
                                        "'public'::regnamespace AND relname <> 'stand_in_calls' ORDER BY relname")) {
      out.push_back(*row[0]);
    }
    return out;
  }

  bool has_table(const std::string& table) {
    // relkind 'r' matches only ordinary tables, and the count comes back as text, hence the
    // comparison with "1".
    return client.scalar("SELECT count(*) FROM pg_class WHERE relname = $1 AND relkind = 'r'", {table}) == "1";
  }

  std::size_t row_count(const std::string& table) {
    // The table name goes through identifier before being spliced into the SQL, so names with
    // quotes are counted under their exact spelling. A missing table throws, and eventually treats
    // that as not yet.
    return std::stoul(client.scalar("SELECT count(*) FROM " + client.identifier(table)));
  }

  bool wait_rows(const std::string& table, std::size_t n) {
    // Waits up to the default 15 s for at least n rows, so extra rows do not fail the wait; tests
    // that need an exact count check it separately.
    return eventually([&] { return row_count(table) >= n; });
  }

  // Bucket times in the order the rows were inserted (one transaction each).
  std::vector<std::string> times_in_insert_order(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row :
         client.query("SELECT \"time\" FROM " + client.identifier(table) + " ORDER BY xmin::text::bigint")) {
      out.push_back(*row[0]);
    }
    return out;
  }

  // The backend serving the sink: the only other client of this database.
  std::string other_backend_pid() {
    // Leaves out this client's own backend and non-client processes, and returns the pid as text,
    // ready to splice into SQL or to read with std::stol.
    return client.scalar(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend'");
  }

  // A stand-in for the TimescaleDB extension: the catalog row makes CREATE
  // EXTENSION IF NOT EXISTS a no-op, and functions with the extension's names
  // record how the sink called them. Like the real one, create_hypertable
  // refuses a unique index without the partitioning column, and
  // set_integer_now_func refuses a second function without its replace flag.
  void install_timescale_stand_in() {
    // Inserts a catalog row for timescaledb directly, owned by the current user and placed in
    // public, with a fixed oid. The functions below are created beside it in public.
    client.exec(
        "INSERT INTO pg_extension (oid, extname, extowner, extnamespace, extrelocatable, extversion) "
        "VALUES (4000000000, 'timescaledb', (SELECT oid FROM pg_roles WHERE rolname = current_user), "
        "'public'::regnamespace, false, 'stand-in')");
    // stand_in_calls keeps, per call: the function name, the target table's oid, the dimension or
    // function text, and up to two flags. For create_hypertable the flags are if_not_exists and
    // migrate_data; for set_integer_now_func only replace_if_exists is kept.
    client.exec(
        "CREATE TABLE stand_in_calls (id serial PRIMARY KEY, fn text NOT NULL, rel oid NOT NULL, arg text, "
        "flag_a boolean, flag_b boolean)");
    // Returns the text 'column type interval'. For example by_range('time', 86400::bigint) gives
    // 'time bigint 86400', which create_hypertable stores as arg and the tests compare.
    client.exec(
        "CREATE FUNCTION by_range(column_name name, partition_interval anyelement) RETURNS text "
        "LANGUAGE sql IMMUTABLE AS $$ SELECT format('%s %s %s', column_name, pg_typeof(partition_interval), "
        "partition_interval) $$");
    // The checks come in this order: a unique index without time fails first, then a second call
    // for the same table fails unless if_not_exists is set. Only a call that passes both is
    // recorded.
    client.exec(R"sql(
      CREATE FUNCTION create_hypertable(relation regclass, dimension text, create_default_indexes boolean DEFAULT true,
                                        if_not_exists boolean DEFAULT false, migrate_data boolean DEFAULT false)
      RETURNS text LANGUAGE plpgsql AS $$
      BEGIN
        IF EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = relation AND i.indisunique AND NOT EXISTS (
                     SELECT 1 FROM pg_attribute a
                     WHERE a.attrelid = relation AND a.attname = 'time' AND a.attnum = ANY (i.indkey))) THEN
          RAISE EXCEPTION 'cannot create a unique index without the column "time"';
        END IF;
        IF NOT if_not_exists AND EXISTS (SELECT 1 FROM stand_in_calls WHERE fn = 'create_hypertable' AND rel = relation) THEN
          RAISE EXCEPTION 'table is already a hypertable';
        END IF;
        INSERT INTO stand_in_calls (fn, rel, arg, flag_a, flag_b)
        VALUES ('create_hypertable', relation, dimension, if_not_exists, migrate_data);
        RETURN 'created';
      END $$)sql");
    // Requires a recorded create_hypertable for the same table, then refuses a second call unless
    // replace_if_exists is set. flag_b stays null, which stand_in_calls() shows as '-'.
    client.exec(R"sql(
      CREATE FUNCTION set_integer_now_func(hypertable regclass, integer_now_func regproc,
                                           replace_if_exists boolean DEFAULT false)
      RETURNS void LANGUAGE plpgsql AS $$
      BEGIN
        IF NOT EXISTS (SELECT 1 FROM stand_in_calls WHERE fn = 'create_hypertable' AND rel = hypertable) THEN
          RAISE EXCEPTION 'table is not a hypertable';
        END IF;
        IF NOT replace_if_exists AND EXISTS (SELECT 1 FROM stand_in_calls WHERE fn = 'set_integer_now_func' AND rel = hypertable) THEN
          RAISE EXCEPTION 'custom time function already set for hypertable';
        END IF;
        INSERT INTO stand_in_calls (fn, rel, arg, flag_a) VALUES ('set_integer_now_func', hypertable, integer_now_func::text, replace_if_exists);
      END $$)sql");
  }

  // "fn(table oid matches?) arg flags" per recorded call, in call order.
  std::vector<std::string> stand_in_calls() {
    std::vector<std::string> out;
    // Each row becomes 'fn table arg flag_a flag_b', with null values shown as '' or '-', for
    // example 'create_hypertable candles time bigint 86400 true true'. Ordering by the serial id
    // keeps the call order.
    for (const auto& row : client.query(
             "SELECT fn || ' ' || rel::regclass::text || ' ' || coalesce(arg, '') || ' ' || "
             "coalesce(flag_a::text, '-') || ' ' || coalesce(flag_b::text, '-') FROM stand_in_calls ORDER BY id")) {
      out.push_back(*row[0]);
    }
    return out;
  }

  // Public so tests can query through client directly and reach cluster for its server log and
  // processes.
  PgCluster& cluster;
  std::string name;
  PgClient client;
};

// ------------------------------------------------- writing in both table modes

TEST(TimescaleSinkWrites, SingleTableBootstrapsAtConnectAndStoresClosedCandles) {
  TestDb db;
  LogRecorder log;
  // The sink connects and bootstraps in the background. The test sees its work only through the
  // database and the log callback.
  auto sink = std::make_unique<TimescaleSink>(db.params(), log.callback());

  // The table exists before any candle: it is created right after connecting.
  ASSERT_TRUE(eventually([&] { return db.has_table("candles"); })) << log.dump();
  // On a server without the extension this INFO line is the only one logged, and it also marks the
  // end of bootstrap.
  ASSERT_TRUE(log.wait_for(extension_info("candles")));

  Candle full = closed_candle(60, 1700000000);
  full.trading_symbol = "NIFTY23NOVFUT";
  full.open = 101.5;
  full.high = 1.23456789;  // more than six decimals, stored as delivered
  // The server prints it in its shortest exact form, 4e-07, as the expected row below shows.
  full.low = 0.0000004;
  full.close = -2.5;
  full.volume = 1234567890123;
  full.open_interest = 42;
  full.oi_delta = -7;
  Candle in_progress = closed_candle(60, 1700000060);
  // Not closed, so it is never stored: no row at 1700000060 appears below.
  in_progress.closed = false;
  Candle no_symbol = closed_candle(300, 1700000100, 7.25);
  // An empty symbol is stored as '', not as NULL, as checked below.
  no_symbol.trading_symbol.clear();
  Candle live_update = closed_candle(60, 1700000120);
  live_update.closed = false;
  // Live but not closed, so it is skipped like the in-progress candle.
  live_update.live = true;
  Candle same_key = full;  // an already stored candle is left unchanged
  same_key.close = 999;
  const Candle last = closed_candle(60, 1700000180);

  sink->enqueue(batch_of({full, in_progress}));
  sink->enqueue(batch_of({no_symbol}));
  sink->enqueue(batch_of({live_update}));
  // The same key again: ON CONFLICT DO NOTHING keeps the first row and logs no failure. same_key
  // shows that a changed close does not overwrite either.
  sink->enqueue(batch_of({full}));
  sink->enqueue(batch_of({same_key}));
  sink->enqueue(batch_of({last}));
  // Both conditions are needed: three rows can exist while later candles are still queued, and the
  // duplicates add no rows of their own.
  ASSERT_TRUE(eventually([&] { return db.times_in_insert_order("candles").size() == 3 && sink->queued_count() == 0; }));
  // The sink is destroyed before the checks, so no insert can still be running while rows and log
  // lines are compared.
  sink.reset();

  // Only closed candles remain, in enqueue order: full, the 300 s candle at 1700000100, then last.
  EXPECT_EQ(db.times_in_insert_order("candles"), (std::vector<std::string>{"1700000000", "1700000100", "1700000180"}));
  const auto rows = db.client.query(
      "SELECT exchange, token, trading_symbol, period, open, high, low, close, volume, open_interest, oi_delta, "
      "ts::text FROM candles WHERE \"time\" = $1",
      {"1700000000"});
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<std::optional<std::string>> expected = {
      "NSE", "26000", "NIFTY23NOVFUT", "60", "101.5", "1.23456789", "4e-07", "-2.5", "1234567890123", "42", "-7",
      "2023-11-15 03:43:20"};  // 1700000000 is 2023-11-14 22:13:20 UTC, 05:30 later in India
  EXPECT_EQ(rows[0], expected);
  // 't' is PostgreSQL's text for boolean true.
  EXPECT_EQ(db.client.scalar("SELECT trading_symbol IS NOT NULL AND trading_symbol = '' FROM candles "
                             "WHERE \"time\" = 1700000100"),
            "t");
  EXPECT_EQ(db.client.scalar("SELECT period FROM candles WHERE \"time\" = 1700000100"), "300");
  // Single-table mode puts every period into 'candles', so only one table exists.
  EXPECT_EQ(db.tables(), std::vector<std::string>{"candles"});

  // Only the one INFO line of the plain server; duplicates are no failure.
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].level, kLogInfo);
}

TEST(TimescaleSinkWrites, PricesReadBackAsTheDeliveredDoubles) {
  // Prices with more than six decimals, tiny and huge ones, and neighbours
  // one step apart: each must read back as exactly the double delivered.
  const double prices[] = {101.5,
                           24567.05,
                           1e-7,
                           123.4567891,
                           0.1,
                           1.0 / 3.0,
                           -2.5,
                           0.0,
                           -0.0,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           9007199254740993.0,
                           0.30000000000000004};
  // Each price is checked four ways: as open and low, as its neighbour one step toward zero in
  // high, and negated in close. That makes 56 values compared bit for bit, including -0.0, the
  // smallest subnormal and the largest finite double.
  TestDb db;
  LogRecorder log;
  TimescaleSink sink(db.params(), log.callback());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));
  std::vector<Candle> sent;
  for (std::size_t i = 0; i < std::size(prices); ++i) {
    // Times 60 s apart give each candle its own key, so every candle becomes a row.
    Candle c = closed_candle(60, 1700000000 + 60 * static_cast<std::int64_t>(i), prices[i]);
    c.high = std::nextafter(prices[i], 0.0);  // one step nearer zero
    c.close = -prices[i];
    sent.push_back(c);
    sink.enqueue(batch_of({c}));
  }
  ASSERT_TRUE(db.wait_rows("candles", sent.size())) << log.dump();

  // memcmp compares bit patterns, so -0.0 and 0.0 count as different here, while == would call
  // them equal.
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (const Candle& c : sent) {
    SCOPED_TRACE(std::to_string(c.time) + ": " + std::to_string(c.open));
    const auto rows = db.client.query("SELECT open, high, low, close FROM candles WHERE \"time\" = $1",
                                      {std::to_string(c.time)});
    ASSERT_EQ(rows.size(), 1u);
    const double expected[] = {c.open, c.high, c.low, c.close};
    for (int k = 0; k < 4; ++k) {
      // The server's text is parsed with strtod. A value printed with too few digits would parse
      // to a neighbouring double and fail the comparison.
      const double stored = std::strtod(rows[0][k]->c_str(), nullptr);
      EXPECT_TRUE(same(stored, expected[k])) << *rows[0][k];
    }
  }
  // Still only the bootstrap line, so no insert failed.
  EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST(TimescaleSinkWrites, CreatedTableHasTheCandleColumnsGeneratedTimestampAndKey) {
  TestDb db;
  LogRecorder log;
  TimescaleSink sink(db.params(), log.callback());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));

  // Each column reads 'name type nullable generated expression'. Ordinary columns have an empty
  // expression, hence the trailing blank in the expected strings.
  std::vector<std::string> columns;
  for (const auto& row : db.client.query(
           "SELECT column_name || ' ' || data_type || ' ' || is_nullable || ' ' || is_generated || ' ' || "
           "coalesce(generation_expression, '') FROM information_schema.columns "
           "WHERE table_name = 'candles' ORDER BY ordinal_position")) {
    columns.push_back(*row[0]);
  }
  const std::vector<std::string> expected = {
      "exchange text NO NEVER ",
      "token text NO NEVER ",
      "trading_symbol text YES NEVER ",
      "period bigint NO NEVER ",
      "time bigint NO NEVER ",
      "ts timestamp without time zone YES ALWAYS (to_timestamp((\"time\")::double precision) AT TIME ZONE "
      "'Asia/Kolkata'::text)",
      "open double precision YES NEVER ",
      "high double precision YES NEVER ",
      "low double precision YES NEVER ",
      "close double precision YES NEVER ",
      "volume bigint YES NEVER ",
      "open_interest bigint YES NEVER ",
      "oi_delta bigint YES NEVER ",
  };
  EXPECT_EQ(columns, expected);
  // period is part of the key along with time, so one instrument can hold candles of several
  // periods starting at the same second.
  EXPECT_EQ(db.client.scalar("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                             "WHERE conrelid = 'candles'::regclass AND contype = 'p'"),
            "PRIMARY KEY (exchange, token, period, \"time\")");
}

TEST(TimescaleSinkWrites, PerTimeframeModeCreatesEachTableAtItsFirstCandle) {
  TestDb db;
  LogRecorder log;
  TimescaleParams p = db.params();
  // Mode 1 names each table after the stem and the period, here bars_60 and bars_300, and creates
  // it when its first candle arrives instead of at connect.
  p.table_mode = 1;
  p.table = "bars";
  auto sink = std::make_unique<TimescaleSink>(p, log.callback());

  sink->enqueue(batch_of({closed_candle(60, 1700000040)}));
  sink->enqueue(batch_of({closed_candle(300, 1700000100)}));
  sink->enqueue(batch_of({closed_candle(60, 1700000100)}));
  ASSERT_TRUE(db.wait_rows("bars_60", 2)) << log.dump();
  ASSERT_TRUE(db.wait_rows("bars_300", 1)) << log.dump();
  sink.reset();

  EXPECT_EQ(db.tables(), (std::vector<std::string>{"bars_300", "bars_60"}));
  // Within one table the enqueue order holds, even with the other table's candle in between.
  EXPECT_EQ(db.times_in_insert_order("bars_60"), (std::vector<std::string>{"1700000040", "1700000100"}));
  // One INFO line per table and connection, naming the table.
  std::vector<std::string> texts;
  for (const auto& l : log.lines()) texts.push_back(l.text);
  // bars_60 is logged first because its candle was enqueued first. With no candle, no table and no
  // line would exist.
  EXPECT_EQ(texts, (std::vector<std::string>{extension_info("bars_60"), extension_info("bars_300")}));
}

TEST(TimescaleSinkWrites, ZeroQueueCapacityIsRefused) {
  TimescaleParams p;
  // Only queue_capacity is set. A capacity of 0 must make the constructor throw
  // std::invalid_argument.
  p.queue_capacity = 0;
  EXPECT_THROW(TimescaleSink(p, [](int, std::string_view) {}), std::invalid_argument);
}

// ------------------------------------------------------- hypertable bootstrap

TEST(TimescaleSinkHypertable, ChunkIntervalIsPeriodTimes20000ClampedToADayAndAYear) {
  TestDb db;
  db.install_timescale_stand_in();
  LogRecorder log;
  TimescaleParams p = db.params();
  p.table_mode = 1;
  struct Case {
    std::int64_t period;
    const char* interval;
  };
  // The interval is period × 20000 s, clamped to 86400 and 31536000. Period 4 gives 80000, raised
  // to 86400; 5 gives 100000; 1576 gives 31520000; 1577 would give 31540000, cut to 31536000.
  const Case cases[] = {{1, "86400"},       {4, "86400"},       {5, "100000"},      {60, "1200000"},
                        {1576, "31520000"}, {1577, "31536000"}, {3600, "31536000"}};
  {
    TimescaleSink sink(p, log.callback());
    // Every candle has the same time but its own period, so each one creates and bootstraps its
    // own table candles_<period>.
    for (const auto& c : cases) sink.enqueue(batch_of({closed_candle(c.period, 1700000000)}));
    // candles_3600 is enqueued last. The scope then ends and destroys the sink before the recorded
    // calls are read.
    ASSERT_TRUE(db.wait_rows("candles_3600", 1)) << log.dump();
  }
  const auto calls = db.stand_in_calls();
  ASSERT_EQ(calls.size(), 2 * std::size(cases)) << log.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string table = "candles_" + std::to_string(cases[i].period);
    SCOPED_TRACE(table);
    // The two trailing trues are if_not_exists and migrate_data, passed on every bootstrap.
    EXPECT_EQ(calls[2 * i], "create_hypertable " + table + " time bigint " + cases[i].interval + " true true");
    // Called without replace_if_exists. The second flag is not recorded for this function, hence
    // '-'.
    EXPECT_EQ(calls[2 * i + 1], "set_integer_now_func " + table + " korvane_sec_now false -");
    EXPECT_EQ(db.row_count(table), 1u);
  }

  // Single-table mode bootstraps with period 0: one day.
  TimescaleParams single = db.params();
  // table_mode is left at its default, so this sink bootstraps at connect with no candle. It uses
  // period 0, which clamps to 86400.
  single.table = "single";
  {
    TimescaleSink sink(single, log.callback());
    // Two more recorded calls mean both TimescaleDB steps ran for 'single'.
    ASSERT_TRUE(eventually([&] { return db.stand_in_calls().size() == 2 * std::size(cases) + 2; }));
  }
  EXPECT_EQ(db.stand_in_calls()[2 * std::size(cases)], "create_hypertable single time bigint 86400 true true");
  EXPECT_TRUE(log.lines().empty()) << log.dump();

  // The integer-now function: whole epoch seconds, stable.
  EXPECT_EQ(db.client.scalar("SELECT abs(korvane_sec_now() - extract(epoch FROM clock_timestamp())::bigint) <= 1"), "t");
  // provolatile 's' means STABLE, and bigint matches the bigint time column. The check above
  // allows one second, since the server's now and the clock are rounded separately.
  EXPECT_EQ(db.client.scalar("SELECT provolatile::text || ' ' || prorettype::regtype::text FROM pg_proc "
                             "WHERE proname = 'korvane_sec_now'"),
            "s bigint");
}

TEST(TimescaleSinkHypertable, EachFailingBootstrapStepLogsItsLineAndStopsThere) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    int level;
    std::string (*message)(const std::string&);
    std::vector<std::string> calls;  // recorded stand-in calls afterwards
  };
  // First case: an existing integer-now function returning integer cannot be changed by CREATE OR
  // REPLACE into a bigint one, so bootstrap stops before create_hypertable. Second case: a key
  // without time makes create_hypertable raise. Third case: on an existing hypertable,
  // create_hypertable with if_not_exists is recorded, and set_integer_now_func without replace
  // raises.
  const Case cases[] = {
      {"integer-now function cannot be replaced",
       {"CREATE FUNCTION korvane_sec_now() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$"},
       kLogInfo,
       function_info,
       {}},
      {"hand-written table whose key lacks time",
       {"CREATE TABLE candles (exchange text, token text, trading_symbol text, period bigint, \"time\" bigint, "
        "PRIMARY KEY (exchange, token, period))"},
       kLogWarn,
       hypertable_warning,
       {}},
      {"hypertable already has an integer-now function",
       {"CREATE TABLE candles (exchange text, token text, period bigint, \"time\" bigint, "
        "PRIMARY KEY (exchange, token, period, \"time\"))",
        "SELECT create_hypertable('candles', by_range('time', 100::bigint))",
        "SELECT set_integer_now_func('candles', 'now')"},
       kLogInfo,
       integer_now_info,
       {"create_hypertable candles time bigint 100 false false", "set_integer_now_func candles now false -",
        "create_hypertable candles time bigint 86400 true true"}},
  };
  // A new database per case, so recorded calls, tables and log lines do not carry over from one
  // case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    db.install_timescale_stand_in();
    for (const auto& sql : c.setup) db.client.exec(sql);
    LogRecorder log;
    {
      TimescaleSink sink(db.params(), log.callback());
      // Waiting shows only that the message appeared. The scope's end then stops the sink, so the
      // count below includes everything it logged.
      ASSERT_TRUE(log.wait_for(c.message("candles"))) << log.dump();
    }
    // Exactly one line: the failing step's own, with no later bootstrap step or insert reporting
    // anything.
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].level, c.level);
    EXPECT_EQ(db.stand_in_calls(), c.calls);
  }
}

TEST(TimescaleSinkHypertable, ServerSeesTheBootstrapAndInsertStatements) {
  TestDb db;
  db.install_timescale_stand_in();
  // Every statement the sink runs. (Parameters are logged as converted by the
  // server, so the price texts are checked by reading the prices back elsewhere.)
  db.client.exec("ALTER DATABASE " + db.client.identifier(db.name) + " SET log_statement = 'all'");
  LogRecorder log;
  TimescaleParams p = db.params();
  // The name holds both quote kinds. It must appear as the identifier "o'd""d", and inside
  // create_hypertable's string argument as '"o''d""d"'.
  p.table = "o'd\"d";
  {
    TimescaleSink sink(p, log.callback());
    sink.enqueue(batch_of({closed_candle(60, 1700000000)}));
    ASSERT_TRUE(db.wait_rows("o'd\"d", 1)) << log.dump();
  }
  std::vector<std::string> statements;
  // Lines are picked by the database name between blanks. This relies on the cluster's log line
  // prefix containing the database name, and it keeps other databases' statements out.
  const std::string marker = " " + db.name + " ";
  const std::string server_log = db.cluster.server_log();
  std::size_t pos = 0;
  while (pos < server_log.size()) {
    std::size_t end = server_log.find('\n', pos);
    if (end == std::string::npos) end = server_log.size();
    const std::string line = server_log.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    // Simple-query statements and unnamed prepared executions are both collected. The
    // parameterised insert appears as the second kind.
    for (const char* kind : {"LOG:  statement: ", "LOG:  execute <unnamed>: "}) {
      if (starts_with(rest, kind)) statements.push_back(rest.substr(std::string(kind).size()));
    }
  }
  // The test's own setup connection logs nothing: log_statement applies to later sessions only.
  const std::vector<std::string> expected = {
      "CREATE TABLE IF NOT EXISTS \"o'd\"\"d\" (exchange TEXT NOT NULL, token TEXT NOT NULL, trading_symbol TEXT, "
      "period BIGINT NOT NULL, \"time\" BIGINT NOT NULL, ts TIMESTAMP GENERATED ALWAYS AS (to_timestamp(\"time\") "
      "AT TIME ZONE 'Asia/Kolkata') STORED, open DOUBLE PRECISION, high DOUBLE PRECISION, low DOUBLE PRECISION, "
      "close DOUBLE PRECISION, volume BIGINT, open_interest BIGINT, oi_delta BIGINT, PRIMARY KEY (exchange, token, "
      "period, \"time\"))",
      "CREATE EXTENSION IF NOT EXISTS timescaledb",
      "CREATE OR REPLACE FUNCTION korvane_sec_now() RETURNS BIGINT LANGUAGE SQL STABLE AS $$ SELECT EXTRACT(EPOCH "
      "FROM now())::BIGINT $$",
      "SELECT create_hypertable('\"o''d\"\"d\"', by_range('time', 86400::BIGINT), if_not_exists => TRUE, "
      "migrate_data => TRUE)",
      "SELECT set_integer_now_func('\"o''d\"\"d\"', 'korvane_sec_now')",
      "INSERT INTO \"o'd\"\"d\" (exchange, token, trading_symbol, period, \"time\", open, high, low, close, volume, "
      "open_interest, oi_delta) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) ON CONFLICT (exchange, "
      "token, period, \"time\") DO NOTHING",
  };
  // The order is fixed: the table first, then the extension, the integer-now function,
  // create_hypertable, set_integer_now_func, and last the insert.
  EXPECT_EQ(statements, expected);
}

// ------------------------------------------- names and settings with quotes

TEST(TimescaleSinkNames, TableNamesWithQuotesAreCreatedAndWrittenUnderExactlyThatName) {
  TestDb db;
  db.install_timescale_stand_in();
  // victim must survive every name below. Its presence at the end shows that no name was ever run
  // as SQL.
  db.client.exec("CREATE TABLE victim (x int)");
  // Each name tries to close a quoted identifier or string literal early. The backslash case
  // checks that a backslash is kept as an ordinary character.
  const std::string names[] = {"we\"ird'name", "x\"; DROP TABLE victim; --", "back\\slash'", "'); DROP TABLE victim; --"};
  for (const std::string& stem : names) {
    for (int mode : {0, 1}) {
      // In per-timeframe mode the 60 s candle lands in the stem plus '_60'.
      const std::string table = mode == 0 ? stem : stem + "_60";
      SCOPED_TRACE(table);
      LogRecorder log;
      TimescaleParams p = db.params();
      p.table = stem;
      p.table_mode = mode;
      {
        TimescaleSink sink(p, log.callback());
        sink.enqueue(batch_of({closed_candle(60, 1700000000)}));
        ASSERT_TRUE(db.wait_rows(table, 1)) << log.dump();
      }
      EXPECT_TRUE(db.has_table(table));
      EXPECT_TRUE(log.lines().empty()) << log.dump();
      // The TimescaleDB calls named the very same table.
      EXPECT_EQ(db.client.scalar("SELECT count(*) FROM stand_in_calls WHERE rel = $1::regclass",
                                 {db.client.identifier(table)}),
                "2");
    }
  }
  EXPECT_TRUE(db.has_table("victim"));
  // victim plus one table per name and mode.
  EXPECT_EQ(db.tables().size(), 1u + 2 * std::size(names));
}

TEST(TimescaleSinkNames, ConnectionStringQuotesEveryValueAndSendsWholeSeconds) {
  struct Case {
    std::int64_t timeout_ms;
    const char* sent;
  };
  // Under a second stays positive: libpq reads 0 as no limit at all. 0 and
  // below mean the default of 5 s.
  const Case cases[] = {{5000, "5"}, {2500, "2"}, {60999, "60"}, {999, "1"}, {1, "1"}, {0, "5"}, {-1, "5"}};
  // Whole seconds are taken by truncation, except that any positive value under a second becomes
  // 1. So 2500 gives 2, 60999 gives 60, and 999 and 1 both give 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    TimescaleParams p;
    p.host = "/tmp/a dir";
    p.port = 6543;
    p.dbname = "d b'\\x";
    p.user = "u'";
    p.password = "p w\\'";
    p.connect_timeout_ms = c.timeout_ms;
    const std::string conninfo = korvane::merge::timescale_connection_string(p);
    // Every value is single-quoted, and each backslash and single quote inside gets a backslash
    // before it. For example the database name d b'\x is sent as 'd b\'\\x'.
    EXPECT_EQ(conninfo, "host='/tmp/a dir' port='6543' dbname='d b\\'\\\\x' user='u\\'' password='p w\\\\\\'' "
                        "connect_timeout='" + std::string(c.sent) + "'");
    // The client library reads back every value unchanged.
    char* error = nullptr;
    // PQconninfoParse reads the string as libpq would and returns every known keyword. Unset
    // keywords have a null val, which the loop skips.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    ASSERT_NE(options, nullptr) << (error ? error : "");
    std::map<std::string, std::string> parsed;
    for (auto* o = options; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) parsed[o->keyword] = o->val;
    }
    // The array from PQconninfoParse must be released with PQconninfoFree.
    PQconninfoFree(options);
    EXPECT_EQ(parsed, (std::map<std::string, std::string>{{"host", p.host},
                                                          {"port", "6543"},
                                                          {"dbname", p.dbname},
                                                          {"user", p.user},
                                                          {"password", p.password},
                                                          {"connect_timeout", c.sent}}));
  }
}

TEST(TimescaleSinkNames, PasswordAndDatabaseNameWithBlankQuoteAndBackslashReachTheServer) {
  PgCluster& cluster = PgCluster::shared();
  const std::string role = "sink wri'ter";
  const std::string password = "pa ss'w\\ord";
  const std::string dbname = "we ird'\\db";
  {
    // Role and database names go through identifier and the password through literal. The scope
    // closes this admin connection before the sink connects.
    PgClient admin(cluster.conninfo());
    admin.exec("CREATE ROLE " + admin.identifier(role) + " LOGIN PASSWORD " + admin.literal(password));
    admin.exec("CREATE DATABASE " + admin.identifier(dbname) + " OWNER " + admin.identifier(role));
  }
  struct Case {
    const char* name;
    std::string password;
    bool connects;
  };
  // Dropping the backslash gives a different password, so only a password that reached the server
  // unchanged can log in.
  const Case cases[] = {
      {"the password as set", password, true},
      {"the backslash lost", "pa ss'word", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    TimescaleParams p = params_for(cluster, dbname);
    p.user = role;
    p.password = c.password;
    // A new sink per case, destroyed at the end of each pass.
    TimescaleSink sink(p, log.callback());
    if (c.connects) {
      sink.enqueue(batch_of({closed_candle(60, 1700000000)}));
      PgClient reader(cluster.conninfo(dbname));
      ASSERT_TRUE(eventually([&] {
        // Joining pg_tables also checks the owner, which shows the sink created candles as this
        // role in this database.
        return reader.scalar("SELECT count(*) || ' ' || min(tableowner) FROM candles JOIN pg_tables "
                             "ON tablename = 'candles'") == "1 " + role;
      })) << log.dump();
    } else {
      const auto line = log.wait_for(kConnectPrefix);
      ASSERT_TRUE(line) << log.dump();
      // The server's authentication error is carried inside the connect line.
      EXPECT_NE(line->text.find("password authentication failed for user \"" + role + "\""), std::string::npos)
          << line->text;
      // A failed first connection turns the sink off for good.
      EXPECT_TRUE(eventually([&] { return sink.is_disabled(); }));
    }
  }
}

// --------------------------------------------------------------- full queue

// Holds an exclusive lock on `table` so that the sink's next insert waits.
class TableLock {
 public:
  // Uses a connection of its own, so the lock lives in a transaction separate from db.client. It
  // is held until release commits.
  TableLock(TestDb& db, const std::string& table) : client(db.cluster.conninfo(db.name)) {
    client.exec("BEGIN");
    client.exec("LOCK TABLE " + client.identifier(table) + " IN ACCESS EXCLUSIVE MODE");
  }
  void release() { client.exec("COMMIT"); }

 private:
  PgClient client;
};

bool insert_is_waiting_for_lock(TestDb& db) {
  // True once exactly one backend of this database waits on a lock. In these tests that backend is
  // the sink's insert.
  return eventually([&] {
    return db.client.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                            "AND wait_event_type = 'Lock'") == "1";
  });
}

// The first line about candles a full queue dropped.
std::string first_drop_line(std::size_t capacity, std::uint64_t dropped, bool overwrite) {
  // The first report gives the same number twice, once as the new drops and once as the total.
  // Later reports in the same run use the 'since the last such line' wording.
  return "TimescaleDB sink: candle queue full (capacity " + std::to_string(capacity) + ") -- " +
         std::to_string(dropped) + " closed candles dropped" +
         (overwrite ? " (the oldest waiting ones)" : " (the arriving ones)") + ", " + std::to_string(dropped) +
         " in all; the database is not keeping up. This line repeats at most once a minute while candles are "
         "dropped.";
}

TEST(TimescaleSinkQueue, FullQueueEvictsTheOldestOrDropsTheArrivingCandle) {
  struct Case {
    bool overwrite;
    std::vector<std::string> stored;
  };
  // Candle 0 is taken by the worker, then 1 to 5 arrive at a queue of 3. Overwrite evicts 1 and 2
  // and keeps 3, 4, 5; without overwrite, 4 and 5 are refused and 1, 2, 3 stay.
  const Case cases[] = {
      {true, {"0", "3", "4", "5"}},
      {false, {"0", "1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite ? "overwrite" : "drop");
    TestDb db;
    LogRecorder log;
    TimescaleParams p = db.params();
    p.queue_capacity = 3;
    p.queue_overwrite = c.overwrite;
    TimescaleSink sink(p, log.callback());
    ASSERT_TRUE(log.wait_for(extension_info("candles")));  // bootstrap done

    // Locked after bootstrap has finished, so it is the next insert that blocks.
    TableLock lock(db, "candles");
    sink.enqueue(batch_of({closed_candle(60, 0)}));
    ASSERT_TRUE(insert_is_waiting_for_lock(db));  // the worker holds candle 0
    for (int t = 1; t <= 5; ++t) sink.enqueue(batch_of({closed_candle(60, t)}));
    // Full at 3 while candle 0 is already out of the queue, held by the waiting insert.
    EXPECT_EQ(sink.queued_count(), 3u);
    lock.release();

    // 4 rows: candle 0 plus the three kept in the queue.
    ASSERT_TRUE(eventually([&] { return db.row_count("candles") == 4 && sink.queued_count() == 0; }));
    EXPECT_EQ(db.times_in_insert_order("candles"), c.stored);
    // The two candles the full queue dropped are counted and reported.
    EXPECT_EQ(sink.dropped_count(), 2u);
    const auto line = log.wait_for("candle queue full");
    ASSERT_TRUE(line) << log.dump();
    EXPECT_EQ(line->level, kLogWarn);
    EXPECT_EQ(line->text, first_drop_line(3, 2, c.overwrite));
    // Two lines: the bootstrap INFO and the single drop warning.
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
  }
}

TEST(TimescaleSinkQueue, AStatementPastItsLimitReconnectsAndDropsAreReportedOnceAMinuteWithCounts) {
  TestDb db;
  LogRecorder log;
  TimescaleParams p = db.params();
  p.queue_capacity = 3;
  // A 2 s statement limit and a fixed 0.2 s back-off keep the failure and the reconnect within a
  // few seconds.
  p.statement_timeout_ms = 2000;
  p.backoff_initial_seconds = 0.2;
  p.backoff_max_seconds = 0.2;
  auto sink = std::make_unique<TimescaleSink>(p, log.callback());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));

  // Another client holds the table: the insert of candle 0 waits, the queue
  // fills and drops 1 and 2.
  std::optional<TableLock> lock;
  lock.emplace(db, "candles");
  sink->enqueue(batch_of({closed_candle(60, 0)}));
  ASSERT_TRUE(insert_is_waiting_for_lock(db));
  // With a capacity of 3, candles 1 and 2 are evicted and 3, 4, 5 stay.
  for (int t = 1; t <= 5; ++t) sink->enqueue(batch_of({closed_candle(60, t)}));

  // Past the limit the insert fails as on a lost connection: cancelled, a
  // reconnect after the back-off delay, and its candle back at the head of
  // the queue, which is full: the queue drops it as its oldest.
  const auto lost = log.wait_for("TimescaleDB insert into 'candles' failed (");
  ASSERT_TRUE(lost) << log.dump();
  EXPECT_EQ(lost->level, kLogWarn);
  EXPECT_TRUE(starts_with(lost->text, "TimescaleDB insert into 'candles' failed (no answer within 2.0 s; the "
                                      "statement is cancelled and the connection closed)" + kLostEnding))
      << lost->text;
  EXPECT_GE(announced_delay(lost->text), 0.1) << lost->text;  // 0.2 s +-30 %, one decimal
  // Candle 0 goes back to the head of the full queue and is evicted as the oldest. The first
  // report therefore counts 3 drops: 1, 2 and 0.
  const auto first = log.wait_for("candle queue full");
  ASSERT_TRUE(first) << log.dump();
  EXPECT_EQ(first->text, first_drop_line(3, 3, true));

  // Reconnected, the next insert (candle 3) waits for the lock again; four
  // more drops within the minute give no line of their own.
  ASSERT_TRUE(log.wait_for(kReconnected)) << log.dump();
  ASSERT_TRUE(insert_is_waiting_for_lock(db));
  // Candle 3 is in flight, so the queue holds 4 and 5. Adding 6 to 10 fills it and then evicts 4,
  // 5, 6 and 7, which brings dropped_count to 3 + 4 = 7.
  for (int t = 6; t <= 10; ++t) sink->enqueue(batch_of({closed_candle(60, t)}));
  EXPECT_EQ(sink->dropped_count(), 7u);
  lock->release();
  ASSERT_TRUE(eventually([&] { return db.row_count("candles") == 4 && sink->queued_count() == 0; })) << log.dump();
  EXPECT_EQ(db.times_in_insert_order("candles"), (std::vector<std::string>{"3", "8", "9", "10"}));
  // Leaves time for a second drop line to show up. None is expected, since it repeats at most once
  // a minute.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.count("candle queue full"), 1u) << log.dump();

  // The drops since the last line are reported when the sink stops.
  sink.reset();
  // The report made when the sink stops covers the 4 drops since the first line.
  const auto last = log.wait_for("candle queue full", 2);
  ASSERT_TRUE(last) << log.dump();
  EXPECT_EQ(last->text,
            "TimescaleDB sink: candle queue full (capacity 3) -- 4 closed candles dropped since the last such line "
            "(the oldest waiting ones), 7 in all.");
  // Only the one timeout. Candle 3's insert waited on the lock too, but was released within its
  // limit.
  EXPECT_EQ(log.count("TimescaleDB insert into"), 1u) << log.dump();
  expect_single_lines(log);
}

TEST(TimescaleSinkQueue, DestructionCountsEveryCandleAsStoredOrNotWritten) {
  // Candle 0 is being written when the sink is destroyed, 1 and 2 wait.
  struct Case {
    const char* name;
    bool lock_goes_meanwhile;  // within the grace destruction gives a statement
    std::vector<std::string> stored;
    const char* line;
  };
  // In the first case the lock goes 300 ms into destruction, within the grace, so candle 0
  // commits. In the second the insert is cancelled when the grace ends and rolls back, so it is
  // counted with the queue.
  const Case cases[] = {
      {"the insert ends in time", true, {"0"},
       "TimescaleDB sink: 2 closed candles still in the queue are not written (the sink is stopping)."},
      // Cancelled: rolled back, so counted with the queue, not lost unsaid.
      {"the insert is stuck", false, {},
       "TimescaleDB sink: 3 closed candles still in the queue are not written (the sink is stopping)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    LogRecorder log;
    auto sink = std::make_unique<TimescaleSink>(db.params(), log.callback());
    ASSERT_TRUE(log.wait_for(extension_info("candles")));

    std::optional<TableLock> lock;
    lock.emplace(db, "candles");
    sink->enqueue(batch_of({closed_candle(60, 0)}));
    ASSERT_TRUE(insert_is_waiting_for_lock(db));
    sink->enqueue(batch_of({closed_candle(60, 1)}));
    sink->enqueue(batch_of({closed_candle(60, 2)}));
    // The releaser runs while sink.reset() blocks, so the lock goes while the destructor is
    // waiting on the insert.
    std::thread releaser([&] {
      if (c.lock_goes_meanwhile) {
        std::this_thread::sleep_for(300ms);
        lock->release();
      }
    });
    sink.reset();
    releaser.join();
    // Released only after destruction, so the cancelled insert never got the lock.
    if (!c.lock_goes_meanwhile) lock->release();
    // Stored + not written = the 3 delivered, whatever the moment.
    EXPECT_EQ(db.times_in_insert_order("candles"), c.stored);
    EXPECT_EQ(log.count(c.line), 1u) << log.dump();
    // Two lines: the bootstrap INFO and the not-written report.
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
  }
}

TEST(TimescaleSinkQueue, AnInsertTheServerGaveUpIsTriedAgainUntilStored) {
  // The table stays locked past several statement limits, or an operator
  // cancels the waiting insert: each time the candle goes back to the head of
  // the queue, and once the lock goes every candle is stored, in order.
  enum GiveUp { PastTheLimit, CancelledByAnOperator };
  struct Case {
    const char* name;
    GiveUp how;
    const char* failure;
  };
  // Both texts end in 'reconnecting in', so in both cases the candle is kept, the back-off runs
  // and the insert is tried again. The first closes the connection after the limit; the second
  // quotes the server's cancel.
  const Case cases[] = {
      {"past the statement limit", PastTheLimit,
       "TimescaleDB insert into 'candles' failed (no answer within 1.0 s; the statement is cancelled and the "
       "connection closed) -- connection lost, reconnecting in "},
      {"cancelled by an operator", CancelledByAnOperator,
       "TimescaleDB insert into 'candles' failed (ERROR:  canceling statement due to user request) -- not "
       "refused, only given up by the server; reconnecting in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    LogRecorder log;
    TimescaleParams p = db.params();
    p.statement_timeout_ms = 1000;
    p.backoff_initial_seconds = 0.2;
    p.backoff_max_seconds = 0.2;
    auto sink = std::make_unique<TimescaleSink>(p, log.callback());
    ASSERT_TRUE(log.wait_for(extension_info("candles")));

    std::optional<TableLock> lock;
    lock.emplace(db, "candles");
    sink->enqueue(batch_of({closed_candle(60, 0)}));
    // Two failures in a row. Each time the test waits for the insert to block again, which shows
    // the same candle was retried after reconnecting.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      ASSERT_TRUE(insert_is_waiting_for_lock(db));
      if (attempt == 1) {
        // Candles 1 to 4 queue up behind the failing one only during the first attempt. The
        // dropped_count of 0 below shows they all fit.
        for (int t = 1; t <= 4; ++t) sink->enqueue(batch_of({closed_candle(60, t)}));
      }
      if (c.how == CancelledByAnOperator) {
        // Cancels the blocked insert as an operator would. In the statement-limit case the test
        // only waits for the limit instead.
        db.client.exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock'");
      }
      // wait_for counts matches from the start, so attempt n waits for the n-th failure line.
      ASSERT_TRUE(log.wait_for(c.failure, static_cast<std::size_t>(attempt))) << log.dump();
    }
    // The third attempt is waiting. Releasing the lock now lets it and the four candles behind it
    // through, in order.
    ASSERT_TRUE(insert_is_waiting_for_lock(db));
    lock->release();

    ASSERT_TRUE(eventually([&] { return db.row_count("candles") == 5; })) << log.dump();
    EXPECT_EQ(db.times_in_insert_order("candles"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(sink->dropped_count(), 0u);
    for (const auto& line : log.lines()) {
      if (!starts_with(line.text, "TimescaleDB insert into")) continue;
      EXPECT_EQ(line.level, kLogWarn);
      EXPECT_TRUE(starts_with(line.text, c.failure)) << line.text;
      EXPECT_GE(announced_delay(line.text), 0.1) << line.text;
    }
    // Nothing is left over to report at the end.
    sink.reset();
    // No queue is left over and no candle was dropped, so no final report appears.
    EXPECT_EQ(log.count("not written"), 0u) << log.dump();
    EXPECT_EQ(log.count("dropping this candle"), 0u) << log.dump();
    expect_single_lines(log);
  }
}

// ------------------------------------------------------ connection failures

TEST(TimescaleSinkConnection, UnreachableAtConstructionDisablesPersistenceForGood) {
  PgCluster cluster;
  // Stopped at once, so its socket file is gone and the connect fails immediately with 'No such
  // file or directory'.
  cluster.stop_immediate();
  LogRecorder log;
  TimescaleSink sink(params_for(cluster, "postgres"), log.callback());
  const auto line = log.wait_for(kConnectPrefix);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, kLogWarn);
  // libpq's hint, on a line of its own there, joins the message.
  EXPECT_EQ(line->text, kConnectPrefix + "connection to server on socket \"" + cluster.socket_dir() +
                            "/.s.PGSQL.5432\" failed: No such file or directory; Is the server running locally "
                            "and accepting connections on that socket?" + kConnectEnding);
  ASSERT_TRUE(eventually([&] { return sink.is_disabled(); }));

  // Reachable now, but nothing is queued or written any more.
  cluster.start();
  sink.enqueue(batch_of({closed_candle(60, 1700000000)}));
  // A disabled sink does not even queue the candle.
  EXPECT_EQ(sink.queued_count(), 0u);
  std::this_thread::sleep_for(300ms);
  PgClient reader(cluster.conninfo());
  // Even after a pause no table exists, so nothing reconnected once the server came back.
  EXPECT_EQ(reader.scalar("SELECT count(*) FROM pg_class WHERE relname = 'candles'"), "0");
  EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST(TimescaleSinkConnection, AConnectToASilentServerEndsAtItsTimeout) {
  struct Case {
    std::int64_t timeout_ms;
    Clock::duration at_least;
  };
  // Exactly the configured limit, also under a second; 0 means the default 5 s.
  const Case cases[] = {{999, 990ms}, {0, 4990ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    SilentListener server;
    LogRecorder log;
    TimescaleParams p = server.params();
    p.connect_timeout_ms = c.timeout_ms;
    const auto started = Clock::now();
    auto sink = std::make_unique<TimescaleSink>(p, log.callback());
    // 20 s leaves room beyond the 5 s default while still bounding a connect that never ends.
    const auto line = log.wait_for(kConnectPrefix, 1, 20s);
    if (!line) {
      ADD_FAILURE() << "still connecting after 20 s";
      server.shut();  // so that the attempt, and with it the destruction, can end
      continue;
    }
    EXPECT_NE(line->text.find("timeout expired"), std::string::npos) << line->text;
    // Measured from before construction to the line's own timestamp, so the attempt lasted at
    // least the configured limit.
    EXPECT_GE(line->at - started, c.at_least);
    EXPECT_TRUE(eventually([&] { return sink->is_disabled(); }));
  }
}

TEST(TimescaleSinkConnection, ServerKilledAndRestartedLosesNoCandleAndWritesInOrder) {
  // A cluster of its own, since this test stops and restarts the server.
  PgCluster cluster;
  {
    PgClient admin(cluster.conninfo());
    admin.exec("CREATE DATABASE sinkdb");
  }
  // Its connection dies with the server, so it is only used before the restart.
  PgClient reader_before(cluster.conninfo("sinkdb"));
  LogRecorder log;
  TimescaleSink sink(params_for(cluster, "sinkdb"), log.callback());  // default back-off: about 1 s first
  ASSERT_TRUE(log.wait_for(extension_info("candles")));
  sink.enqueue(batch_of({closed_candle(60, 1)}));
  ASSERT_TRUE(eventually([&] { return reader_before.scalar("SELECT count(*) FROM candles") == "1"; }));

  // The sink's connection dies with the server; it notices at its next insert.
  cluster.stop_immediate();
  // Restarted at once. The sink's next insert still fails on its dead connection, and the
  // reconnect after the delay then succeeds.
  cluster.start();
  sink.enqueue(batch_of({closed_candle(60, 2)}));
  const auto lost = log.wait_for("TimescaleDB insert into 'candles' failed (");
  ASSERT_TRUE(lost) << log.dump();
  EXPECT_EQ(lost->level, kLogWarn);
  const double delay = announced_delay(lost->text);
  EXPECT_GE(delay, 0.69) << lost->text;  // the first back-off delay: 0.7 s to 1.3 s
  EXPECT_LE(delay, 1.31) << lost->text;
  // These wait in the queue behind candle 2 during the back-off.
  for (int t = 3; t <= 5; ++t) sink.enqueue(batch_of({closed_candle(60, t)}));

  PgClient reader(cluster.conninfo("sinkdb"));
  ASSERT_TRUE(eventually([&] { return reader.scalar("SELECT count(*) FROM candles") == "5"; })) << log.dump();
  // The 0.1 s allowance below covers the announced delay being rounded to one decimal.
  const auto written = Clock::now();
  // The reconnect waited out the delay the line announced.
  EXPECT_GE(written - lost->at, std::chrono::duration<double>(delay - 0.1));
  EXPECT_LE(written - lost->at, 10s);
  const auto back = log.wait_for(kReconnected);
  ASSERT_TRUE(back) << log.dump();
  EXPECT_EQ(back->level, kLogInfo);

  std::vector<std::string> times;
  for (const auto& row : reader.query("SELECT \"time\" FROM candles ORDER BY xmin::text::bigint")) times.push_back(*row[0]);
  // The candle whose insert found the connection gone was tried again first.
  EXPECT_EQ(times, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // One insert failure: only candle 2 met the dead connection.
  EXPECT_EQ(log.count("TimescaleDB insert into"), 1u) << log.dump();
  EXPECT_EQ(log.count(kConnectPrefix), 0u) << log.dump();
  EXPECT_EQ(log.count(kReconnected), 1u) << log.dump();
  EXPECT_EQ(log.count(extension_info("candles")), 2u) << log.dump();  // bootstrapped again after reconnecting
  EXPECT_FALSE(sink.is_disabled());
  expect_single_lines(log);
}

TEST(TimescaleSinkConnection, FailedReconnectKeepsTheSinkRunningWithGrowingDelays) {
  PgCluster cluster;
  LogRecorder log;
  TimescaleParams p = params_for(cluster, "postgres");
  p.backoff_initial_seconds = 0.2;  // delays about 0.2 s, then 0.4 s
  p.backoff_max_seconds = 0.4;
  TimescaleSink sink(p, log.callback());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));

  cluster.stop_immediate();
  // Stopped and not restarted until later, so the insert of 1 fails and each reconnect is refused
  // until cluster.start below.
  sink.enqueue(batch_of({closed_candle(60, 1)}));
  const auto lost = log.wait_for(kLostEnding);
  ASSERT_TRUE(lost) << log.dump();
  EXPECT_LE(announced_delay(lost->text), 0.3) << lost->text;  // 0.2 s +-30 %
  // The reconnect after the first delay fails: logged as a retry, and the sink stays on.
  const auto refused = log.wait_for(kReconnectPrefix);
  ASSERT_TRUE(refused) << log.dump();
  EXPECT_EQ(refused->level, kLogWarn);
  EXPECT_TRUE(ends_with(refused->text,
                        ") -- still retrying: the next insert fails on the broken connection, then the next "
                        "attempt follows about 0.4 s later; the candles wait in the queue."))
      << refused->text;
  EXPECT_FALSE(sink.is_disabled());

  // The waiting candle finds the handle broken: the second, longer delay (the
  // attempt count was not reset), and the candle waits again.
  const auto lost_again = log.wait_for(kLostEnding, 2);
  ASSERT_TRUE(lost_again) << log.dump();
  EXPECT_GE(announced_delay(lost_again->text), 0.25) << lost_again->text;  // 0.4 s +-30 %
  cluster.start();
  // Once the server is back, the next reconnect succeeds; candle 1 is written first, then 2 to 4.
  for (int t = 2; t <= 4; ++t) sink.enqueue(batch_of({closed_candle(60, t)}));
  PgClient reader(cluster.conninfo());
  ASSERT_TRUE(eventually([&] { return reader.scalar("SELECT count(*) FROM candles") == "4"; })) << log.dump();

  std::vector<std::string> times;
  for (const auto& row : reader.query("SELECT \"time\" FROM candles ORDER BY xmin::text::bigint")) times.push_back(*row[0]);
  EXPECT_EQ(times, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(log.count(kReconnected), 1u) << log.dump();
  // Each failed attempt is one retry line and one insert that found it broken.
  EXPECT_EQ(log.count(kLostEnding), log.count(kReconnectPrefix) + 1) << log.dump();
  // "Disabled" is said only when persistence really is off.
  EXPECT_EQ(log.count(kConnectPrefix), 0u) << log.dump();
  // Case-sensitive: it matches the 'persistence disabled' wording of the first-connect line.
  EXPECT_EQ(log.count("disabled"), 0u) << log.dump();
  expect_single_lines(log);
}

TEST(TimescaleSinkConnection, WithoutBootstrapAMissingTableCostsEachCandleButNotTheSink) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "single table" : "per timeframe");
    TestDb db;
    LogRecorder log;
    TimescaleParams p = db.params();
    // With bootstrap off nothing is created, neither at connect nor at a table's first candle.
    p.auto_bootstrap_schema = false;
    p.table_mode = mode;
    const std::string table = mode == 0 ? "candles" : "candles_60";
    TimescaleSink sink(p, log.callback());
    sink.enqueue(batch_of({closed_candle(60, 1)}));
    sink.enqueue(batch_of({closed_candle(60, 2)}));
    // Both inserts fail on a healthy connection, so each candle is dropped on its own and not
    // retried.
    ASSERT_TRUE(log.wait_for("TimescaleDB insert into", 2)) << log.dump();
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.level, kLogWarn);
      // One line: the server's echo of the statement is left out. No table
      // creation was tried, so nothing points to one.
      EXPECT_EQ(line.text, "TimescaleDB insert into '" + table + "' failed (ERROR:  relation \"" + table +
                               "\" does not exist)" + kHealthyEnding);
    }
    // Nothing but the inserts ran: no table, no function.
    EXPECT_TRUE(db.tables().empty());
    EXPECT_EQ(db.client.scalar("SELECT count(*) FROM pg_proc WHERE proname = 'korvane_sec_now'"), "0");

    // Still running: a hand-made table receives the next candle.
    db.client.exec("CREATE TABLE " + table +
                   " (exchange text, token text, trading_symbol text, period bigint, \"time\" bigint, "
                   "open float8, high float8, low float8, close float8, volume bigint, open_interest bigint, "
                   "oi_delta bigint, PRIMARY KEY (exchange, token, period, \"time\"))");
    // The hand-made table has no generated ts column. The insert names its own columns, so it does
    // not need one.
    sink.enqueue(batch_of({closed_candle(60, 3)}));
    ASSERT_TRUE(db.wait_rows(table, 1)) << log.dump();
    // Still only the two failures, since the third insert succeeded without logging.
    EXPECT_EQ(log.lines().size(), 2u) << log.dump();
  }
}

TEST(TimescaleSinkConnection, TheServersErrorTextReachesTheLineOnlyAsPrintableText) {
  // The server quotes names it holds: here a constraint's, made to return
  // to the line's start, drive a terminal and reverse what follows.
  TestDb db;
  LogRecorder log;
  TimescaleParams p = db.params();
  p.auto_bootstrap_schema = false;
  // identifier quotes the name, so the control characters end up inside the constraint's name.
  // CHECK (period < 0) makes every real candle violate it, so the server quotes that name back in
  // its error.
  db.client.exec("CREATE TABLE candles (exchange text, token text, trading_symbol text, period bigint, "
                 "\"time\" bigint, open float8, high float8, low float8, close float8, volume bigint, "
                 "open_interest bigint, oi_delta bigint, PRIMARY KEY (exchange, token, period, \"time\"), "
                 "CONSTRAINT " + db.client.identifier("x\r\x1b]0;y\u2028\u202ez") + " CHECK (period < 0))");
  TimescaleSink sink(p, log.callback());
  sink.enqueue(batch_of({closed_candle(60, 1)}));
  const auto line = log.wait_for("TimescaleDB insert into 'candles' failed (");
  ASSERT_TRUE(line) << log.dump();
  // Each control or format character becomes one '?': the CR, the ESC, and the two Unicode
  // characters, each of which spans several bytes. The printable ']0;y' stays as it was.
  EXPECT_NE(line->text.find("violates check constraint \"x??]0;y??z\""), std::string::npos) << line->text;
  // No CR, LF or ESC survives anywhere in the line.
  EXPECT_EQ(line->text.find_first_of("\r\n\x1b"), std::string::npos);
}

TEST(TimescaleSinkConnection, DestructionDuringTheBackoffWaitReturnsAtOnce) {
  TestDb db;
  LogRecorder log;
  TimescaleParams p = db.params();
  p.backoff_initial_seconds = 30;  // the first wait would last at least 21 s
  auto sink = std::make_unique<TimescaleSink>(p, log.callback());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));

  // Ending the sink's backend breaks its connection without the test touching the sink.
  db.client.exec("SELECT pg_terminate_backend(" + db.other_backend_pid() + ")");
  sink->enqueue(batch_of({closed_candle(60, 1)}));
  // The sink is now in the 30 s back-off wait.
  ASSERT_TRUE(log.wait_for(kLostEnding)) << log.dump();
  const auto before = Clock::now();
  sink.reset();
  // Far below the shortest possible wait, so destruction must have cut the wait short.
  EXPECT_LT(Clock::now() - before, 5s);
}

TEST(TimescaleSinkConnection, TableThatCannotBeCreatedIsReportedOnceAndEveryInsertPointsToIt) {
  // A role that may connect but not create anything in the schema public: the
  // default for a database it does not own from PostgreSQL 15 on.
  PgCluster& cluster = PgCluster::shared();
  PgClient admin(cluster.conninfo());
  // Roles are cluster-wide, so the pid keeps the name apart from other test processes sharing the
  // cluster.
  const std::string role = "no_create_" + std::to_string(getpid());
  admin.exec("CREATE ROLE " + admin.identifier(role) + " LOGIN PASSWORD 'pw'");
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode == 0 ? "single table" : "per timeframe");
    TestDb db;
    db.client.exec("REVOKE CREATE ON SCHEMA public FROM PUBLIC");  // servers before 15 grant it to all
    const std::string table = mode == 0 ? "candles" : "candles_60";
    LogRecorder log;
    TimescaleParams p = db.params();
    p.user = role;
    p.password = "pw";
    p.table_mode = mode;
    TimescaleSink sink(p, log.callback());
    sink.enqueue(batch_of({closed_candle(60, 1)}));
    sink.enqueue(batch_of({closed_candle(60, 2)}));
    // Two failing inserts follow the one creation error.
    ASSERT_TRUE(log.wait_for("TimescaleDB insert into", 2)) << log.dump();

    // The cause, once, at ERROR; each insert that then finds no table says where to look.
    const auto lines = log.lines();
    // Creation fails once, and its ERROR is logged once even though two candles arrive. Each of
    // the two inserts then adds its own WARN.
    ASSERT_EQ(lines.size(), 3u) << log.dump();
    EXPECT_EQ(lines[0].level, korvane::kLogError);
    EXPECT_EQ(lines[0].text, "TimescaleDB sink: cannot create table '" + table +
                                 "' (ERROR:  permission denied for schema public) -- every candle for it is dropped "
                                 "until the table exists (create it, or give the role CREATE on its schema).");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, kLogWarn);
      EXPECT_EQ(lines[i].text, "TimescaleDB insert into '" + table + "' failed (ERROR:  relation \"" + table +
                                   "\" does not exist)" + kHealthyEnding +
                                   " Creating the table failed: see the ERROR line \"cannot create table '" + table +
                                   "'\".");
    }

    // Made by hand, the table takes the next candle; nothing else is logged.
    db.client.exec("CREATE TABLE " + table +
                   " (exchange text, token text, trading_symbol text, period bigint, \"time\" bigint, "
                   "open float8, high float8, low float8, close float8, volume bigint, open_interest bigint, "
                   "oi_delta bigint, PRIMARY KEY (exchange, token, period, \"time\"))");
    // ON CONFLICT (...) reads the key columns: INSERT alone is refused.
    db.client.exec("GRANT SELECT, INSERT ON " + table + " TO " + db.client.identifier(role));
    sink.enqueue(batch_of({closed_candle(60, 3)}));
    ASSERT_TRUE(db.wait_rows(table, 1)) << log.dump();
    // The next candle goes in without any new line.
    EXPECT_EQ(log.lines().size(), 3u) << log.dump();
  }
}

// ------------------------------------------------------------- destruction

// Stopped processes of the server, continued however the test ends.
class Frozen {
 public:
  // SIGSTOP freezes the process, so its connection stays open but never answers. Each pid is
  // recorded so resume and the destructor can continue it.
  void stop(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGSTOP), 0) << "cannot stop process " << pid;
    pids.push_back(pid);
  }
  void resume() {
    // kill's result is ignored and the list is cleared, so calling resume again does nothing.
    for (pid_t pid : pids) kill(pid, SIGCONT);
    pids.clear();
  }
  // Resumes even when an ASSERT returns early, so a failing case leaves no stopped server process
  // behind.
  ~Frozen() { resume(); }

 private:
  std::vector<pid_t> pids;
};

TEST(TimescaleSinkShutdown, DestructionEndsAConnectionAttemptAtOnce) {
  // A limit of 0 used to mean no limit at all: destruction never returned.
  for (std::int64_t timeout_ms : {std::int64_t{0}, std::int64_t{60000}}) {
    SCOPED_TRACE(timeout_ms);
    SilentListener server;
    LogRecorder log;
    TimescaleParams p = server.params();
    // 0 stands for the 5 s default and 60000 for a minute. Both are longer than the 4 s that
    // destruction is given.
    p.connect_timeout_ms = timeout_ms;
    auto sink = std::make_unique<TimescaleSink>(p, log.callback());
    std::this_thread::sleep_for(200ms);  // the attempt is waiting for the server
    // If destruction is late, server.shut resets the pending connection, so the destroyer thread
    // can still finish and be joined.
    EXPECT_TRUE(destroyed_within(sink, 4s, [&] { server.shut(); }));
    EXPECT_TRUE(log.lines().empty()) << log.dump();  // destruction is no connection failure
  }
}

TEST(TimescaleSinkShutdown, DestructionDoesNotWaitForAStatementTheDatabaseHolds) {
  enum Hold { TableLocked, BackendStopped, ServerStopped };
  struct Case {
    const char* name;
    Hold hold;
  };
  const Case cases[] = {
      {"the insert waits for a lock", TableLocked},
      {"the backend is stopped", BackendStopped},
      {"the whole server is stopped", ServerStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db;
    LogRecorder log;
    auto sink = std::make_unique<TimescaleSink>(db.params(), log.callback());
    ASSERT_TRUE(log.wait_for(extension_info("candles")));

    std::optional<TableLock> lock;
    Frozen frozen;
    if (c.hold == TableLocked) {
      lock.emplace(db, "candles");
    } else {
      // The sink's backend is frozen mid-connection. In the ServerStopped case the server's main
      // process is frozen first as well.
      const pid_t backend = static_cast<pid_t>(std::stol(db.other_backend_pid()));
      if (c.hold == ServerStopped) frozen.stop(db.cluster.server_pid());
      frozen.stop(backend);
    }
    sink->enqueue(batch_of({closed_candle(60, 0)}));
    if (c.hold == TableLocked) {
      ASSERT_TRUE(insert_is_waiting_for_lock(db));
    } else {
      ASSERT_TRUE(eventually([&] { return sink->queued_count() == 0; }));  // the insert is under way
      // A short pause so the insert reaches the frozen backend before destruction starts.
      std::this_thread::sleep_for(100ms);
    }

    // If destruction takes too long, unblock frees the lock and the processes so the test can go
    // on.
    const bool in_time = destroyed_within(sink, 4s, [&] {
      if (lock) lock->release();
      frozen.resume();
    });
    EXPECT_TRUE(in_time);
    // Called again in case unblock never ran. After the first call the list is empty, so this is
    // harmless.
    frozen.resume();
    // The cut is no failure to report, but the candle is accounted for: not
    // written when the server cancelled the insert; said to be unknown when
    // the server never answered, since a server that goes on may still store it.
    const std::string last =
        c.hold == TableLocked
            ? "TimescaleDB sink: 1 closed candle still in the queue is not written (the sink is stopping)."
            : "TimescaleDB sink: the insert of 1 closed candle into 'candles' got no answer before the sink "
              "stopped; the server may or may not store it.";
    const auto lines = log.lines();
    // The bootstrap INFO plus one final report.
    ASSERT_EQ(lines.size(), 2u) << log.dump();
    EXPECT_EQ(lines[1].level, kLogWarn);
    EXPECT_EQ(lines[1].text, last);

    // The server log shows that the cancel reached this database. Once the lock is released, no
    // row appears, so the insert really rolled back.
    if (c.hold == TableLocked && in_time) {
      // The server was asked to cancel the insert, and it did.
      ASSERT_TRUE(eventually([&] {
        return db.cluster.server_log().find(" " + db.name + " ERROR:  canceling statement due to user request") !=
               std::string::npos;
      }));
      lock->release();
      EXPECT_EQ(db.row_count("candles"), 0u);
    }
  }
}

// ---------------------------------------------------- the engine's sink slot

std::string touchline(std::int64_t volume, std::int64_t ft) {
  // Builds one tick for a single instrument with the given volume and time, as the fake broker
  // sends it.
  return R"({"t":"tf","e":"NSE","tk":"22","lp":10.5,"v":)" + std::to_string(volume) + R"(,"ft":)" +
         std::to_string(ft) + "}";
}

TEST(TimescaleSinkInEngine, RefusedSecondConfigurationKeepsTheWorkingSink) {
  // Lets the feed's TLS client accept the fake broker's certificate.
  korvane::test::trust_test_ca_for_tickers();
  TestDb db;
  korvane::test::FakeBroker broker;
  BrokerSpec spec;
  spec.name = "a";
  spec.credentials.ws_endpoint = broker.endpoint();
  spec.credentials.user_id = "U1";
  spec.credentials.token = korvane::test::FakeBroker::kToken;
  spec.options.idle_ping_ms = 60000;  // the stand-in answers no pings
  spec.options.min_log_level = 2;
  auto feed = MergedFeed::create({spec});
  LogRecorder log;
  // Feed log lines start with a source name. It is dropped and level and text go to the recorder.
  feed->on_log = [cb = log.callback()](const std::string&, int level, std::string_view text) { cb(level, text); };

  feed->configure_timescale(db.params());
  ASSERT_TRUE(log.wait_for(extension_info("candles")));
  TimescaleParams refused = db.params();
  refused.queue_capacity = 0;
  // The refused configuration throws, and the sink that was already working stays in place.
  EXPECT_THROW(feed->configure_timescale(refused), std::invalid_argument);

  // The first sink still receives the candles: the builder is switched on by
  // the sink alone and the closed candle reaches the database.
  feed->set_candle_callback({{60, false, false, 0}}, {}, {});
  feed->start();
  ASSERT_TRUE(korvane::test::wait_until([&] { return feed->broker_logged_in(0); }));
  // The two ticks fall in different 60 s buckets: 120 in [120, 180), 185 in [180, 240). So the
  // second tick closes the first bucket.
  broker.push(touchline(100, 120));
  broker.push(touchline(110, 185));  // closes the bucket at 120
  EXPECT_TRUE(db.wait_rows("candles", 1)) << log.dump();

  // The shutdown order matters: stop, join, destroy candles and sink, then clear callbacks. log is
  // declared after feed and is destroyed first, so the callbacks must be gone before the scope
  // ends.
  feed->stop();
  ASSERT_TRUE(feed->join_with_grace(5000));
  feed->destroy_candles_and_sink();
  feed->clear_callbacks();
}

}  // namespace
