// A throw-away PostgreSQL cluster for tests, and a small libpq client to set
// up and read back databases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct pg_conn;

namespace korvane::test {

// initdb + pg_ctl from the installed server (KORVANE_PG_BINDIR, else the newest
// /usr/lib/postgresql/*/bin), listening only on a Unix socket in its own
// temporary directory, which is removed with the cluster. Run as root, the
// server runs as user "postgres". The superuser "postgres" connects without a
// password; every other role must use its password (scram-sha-256).
// A watchdog process stops the server and removes the directory should the
// test process die without running the destructor.
class PgCluster {
 public:
  PgCluster();  // initdb and start; throws std::runtime_error with the tool's output
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // One cluster per test process, created at first use.
  static PgCluster& shared();

  const std::string& socket_dir() const { return dir; }
  std::uint16_t port() const { return 5432; }
  // keyword/value connection string for `dbname` as the superuser.
  std::string conninfo(const std::string& dbname = "postgres") const;

  // A fresh, empty database with a unique name starting with `prefix`.
  std::string create_database(const std::string& prefix);

  // Kills the server at once (no shutdown checkpoint, clients see the socket close).
  void stop_immediate();
  // Starts it again on the same socket and port; waits until it accepts connections.
  void start();

  // Everything the server has logged so far.
  std::string server_log() const;

  // The postmaster's process id while the server runs (from postmaster.pid).
  pid_t server_pid() const;

 private:
  void run_tool(const std::vector<std::string>& args) const;
  void start_watchdog();
  // Stops the server and removes its directory; for the destructor and a failed start.
  void tear_down() noexcept;

  std::string bindir;
  std::string dir;
  std::string data_dir;
  std::string log_path;
  bool as_postgres = false;
  uid_t postgres_uid = 0;
  gid_t postgres_gid = 0;
  bool running = false;
  int watchdog_fd = -1;
  pid_t watchdog_pid = -1;
  unsigned database_counter = 0;
};

// One libpq connection; every failure throws std::runtime_error with the
// server's message.
class PgClient {
 public:
  explicit PgClient(const std::string& conninfo);
  ~PgClient();
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;

  using Row = std::vector<std::optional<std::string>>;  // nullopt for SQL NULL

  // Runs `sql` with text parameters and returns its rows as text.
  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {});
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { query(sql, params); }
  // The first column of the first row; throws when there is none or it is NULL.
  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {});

  // The client library's quoting, for building setup statements.
  std::string identifier(const std::string& name);
  std::string literal(const std::string& text);

  int backend_pid();

 private:
  pg_conn* conn = nullptr;
};

}  // namespace korvane::test
