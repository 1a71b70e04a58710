/*
 * Runs a private PostgreSQL server for tests and gives them a small libpq client. The PgCluster
 * constructor picks the server's bin folder and makes a private temporary folder, owned by user
 * postgres when run as root. It then starts a watchdog shell, runs initdb, appends settings to
 * postgresql.conf, replaces pg_hba.conf and starts the server; any failure on that path runs
 * tear_down and rethrows. Every server tool goes through run_tool, which runs it inside the
 * cluster folder and throws with the tool's output and the server log when it fails. PgClient
 * wraps one connection and turns each failed call into std::runtime_error.
 */
#include "support/pg_cluster.hpp"

#include <libpq-fe.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Declared so that posix_spawn can hand the test process's own environment to the tools and the
// watchdog.
extern char** environ;

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("PgCluster: " + what); }

// A file that cannot be opened gives an empty string rather than an exception, so error messages
// can always include the logs.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The newest installed server unless KORVANE_PG_BINDIR names one.
std::string find_bindir() {
  if (const char* env = std::getenv("KORVANE_PG_BINDIR"); env != nullptr && *env != '\0') return env;
  std::string best;
  long best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    // Only folder names that are wholly a decimal number count: "16" is kept, while "16.2" or
    // "common" stop strtol early and are skipped.
    const long version = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    if (!fs::exists(entry.path() / "bin" / "initdb")) continue;
    // Strictly greater, so with folders 14 and 16 the walk keeps 16 whatever order the directory
    // lists them in.
    if (version > best_version) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  if (best.empty()) throw failure("no PostgreSQL server found under /usr/lib/postgresql (set KORVANE_PG_BINDIR)");
  return best;
}

std::string find_runuser() {
  // The first of these paths that is executable wins.
  for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  throw failure("running as root needs runuser to start the server as user postgres");
}

// Whether a user other than the folder's owner may pass through every folder
// on the way to `path`.
bool others_can_enter(const fs::path& path) {
  std::error_code ec;
  // canonical resolves symbolic links, so the walk checks the real folders; a path that does not
  // exist counts as unreachable.
  fs::path at = fs::canonical(path, ec);
  if (ec) return false;
  for (;;) {
    struct stat st {};
    // Each folder must grant search (execute) permission to others; a folder that cannot be read
    // with stat also counts as closed.
    if (stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The root itself is checked before the loop ends.
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// Where the cluster's folder goes: the temporary folder (TMPDIR), unless the
// server's socket name would not fit in a socket address (107 bytes) or the
// server, run as user postgres, could not reach it; then /tmp.
std::string cluster_parent(bool as_postgres) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return "/tmp";
  const std::string parent = tmp.string();
  // The suffix is 33 bytes, so a TMPDIR of 80 bytes gives 113 > 107 and the cluster goes under
  // /tmp (4 + 33 = 37).
  if (parent.size() + std::strlen("/korvane-pg-XXXXXX/.s.PGSQL.65535") > 107) return "/tmp";
  if (as_postgres && !others_can_enter(tmp)) return "/tmp";
  return parent;
}

// Holds pointers into the strings of `args`, which must outlive it; the trailing null ends the
// argument list as posix_spawn requires.
struct Argv {
  explicit Argv(const std::vector<std::string>& args) {
    for (const auto& a : args) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
  }
  std::vector<char*> pointers;
};

// Removes the cluster should the test process die: the watchdog waits for the
// end of its standard input, whose only writer is this process.
constexpr const char* kWatchdogScript = R"sh(
cat >/dev/null
if [ -f "$1/data/postmaster.pid" ]; then
  pid=$(head -n 1 "$1/data/postmaster.pid")
  kill -QUIT "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
fi
rm -rf "$1"
)sh";

}  // namespace

PgCluster::PgCluster() : bindir(find_bindir()) {
  // Also decides whether run_tool prefixes every tool with runuser and whether the folder is
  // chowned.
  as_postgres = geteuid() == 0;  // initdb refuses to run as root
  if (as_postgres) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw failure("running as root needs the user postgres");
    postgres_uid = pw->pw_uid;
    postgres_gid = pw->pw_gid;
  }

  std::string pattern = cluster_parent(as_postgres) + "/korvane-pg-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `pattern` becomes the created folder's name.
  if (mkdtemp(pattern.data()) == nullptr) throw failure(std::string("mkdtemp: ") + std::strerror(errno));
  dir = pattern;
  data_dir = dir + "/data";
  log_path = dir + "/server.log";
  // The server and its tools, running as postgres, must be able to create data/ and the logs
  // inside the folder; on failure the folder is removed here because tear_down's try block has not
  // begun.
  if (as_postgres && chown(dir.c_str(), postgres_uid, postgres_gid) != 0) {
    const std::string error = std::strerror(errno);
    fs::remove_all(dir);
    throw failure("chown " + dir + ": " + error);
  }

  try {
    // Started before initdb so that a test process dying during initdb or start still leaves the
    // folder to be removed.
    start_watchdog();
    run_tool({bindir + "/initdb", "-D", data_dir, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C",
              "--no-sync"});
    {
      // Appended, so these lines come after initdb's own and take effect; an empty
      // listen_addresses leaves only the Unix socket in `dir`.
      std::ofstream conf(data_dir + "/postgresql.conf", std::ios::app);
      conf << "\nlisten_addresses = ''\n"
           << "port = " << port() << "\n"
           << "unix_socket_directories = '" << dir << "'\n"
           // Commits reach the WAL before returning (the tests kill the server),
           // but nothing waits for the disk.
           << "fsync = off\nfull_page_writes = off\n"
           << "shared_buffers = 16MB\nmax_connections = 40\n"
           << "log_line_prefix = '%m [%p] %q%d '\n";
      // Truncated to replace initdb's rules: only the superuser postgres connects without a
      // password.
      std::ofstream hba(data_dir + "/pg_hba.conf", std::ios::trunc);
      hba << "local all postgres trust\nlocal all all scram-sha-256\n";
      // Checked while both streams are still open; the enclosing block closes them before the
      // server starts and reads them.
      if (!conf || !hba) throw failure("cannot write the server configuration");
    }
    start();
  } catch (...) {
    // With `running` still false this only removes the folder and ends the watchdog.
    tear_down();
    throw;
  }
}

PgCluster::~PgCluster() { tear_down(); }

void PgCluster::tear_down() noexcept {
  // `running` is set only after a successful start, so a cluster whose start failed skips pg_ctl
  // stop.
  if (running) {
    try {
      stop_immediate();
    } catch (...) {
      // The watchdog below still removes what is left.
    }
  }
  std::error_code ec;
  // The error_code form never throws, which the noexcept signature needs.
  fs::remove_all(dir, ec);
  // Closing the only write end gives the watchdog end of input; with the folder already gone its
  // script finds no pid file, and waitpid reaps it.
  if (watchdog_fd >= 0) close(watchdog_fd);
  if (watchdog_pid > 0) waitpid(watchdog_pid, nullptr, 0);
}

PgCluster& PgCluster::shared() {
  // A function-local static: built on the first call, destroyed at process exit.
  static PgCluster cluster;
  return cluster;
}

std::string PgCluster::conninfo(const std::string& dbname) const {
  std::string out = "host='" + dir + "' port=" + std::to_string(port()) + " user=postgres dbname='";
  for (char ch : dbname) {
    // Backslash and single quote are backslash-escaped inside the quoted value, so a name o'k
    // becomes dbname='o\'k'.
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string PgCluster::create_database(const std::string& prefix) {
  // The counter is per cluster, so prefix "orders" gives orders_1, then orders_2.
  const std::string name = prefix + "_" + std::to_string(++database_counter);
  // A short superuser connection to the default database, closed when `admin` leaves scope.
  PgClient admin(conninfo());
  admin.exec("CREATE DATABASE " + admin.identifier(name));
  return name;
}

void PgCluster::stop_immediate() {
  // -w makes pg_ctl wait until the server has stopped; if it throws, `running` stays true.
  run_tool({bindir + "/pg_ctl", "-D", data_dir, "-m", "immediate", "-w", "stop"});
  running = false;
}

void PgCluster::start() {
  // Waits up to 60 seconds for the server to accept connections; its output goes to server.log.
  run_tool({bindir + "/pg_ctl", "-D", data_dir, "-l", log_path, "-w", "-t", "60", "start"});
  running = true;
}

std::string PgCluster::server_log() const { return read_file(log_path); }

pid_t PgCluster::server_pid() const {
  // The first line of postmaster.pid is the postmaster's pid; a missing file reads as empty and
  // throws.
  std::istringstream lines(read_file(data_dir + "/postmaster.pid"));
  long pid = 0;
  if (!(lines >> pid) || pid <= 0) throw failure("no postmaster.pid in " + data_dir);
  return static_cast<pid_t>(pid);
}

void PgCluster::run_tool(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  if (as_postgres) full = {find_runuser(), "-u", "postgres", "--"};
  full.insert(full.end(), args.begin(), args.end());
  // tool.log is emptied for each call so an error message shows only this tool's output.
  const std::string output = dir + "/tool.log";
  {
    std::ofstream truncate(output, std::ios::trunc);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's user may not be allowed into the caller's working directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output is appended to tool.log and standard error is a copy of it, so both streams
  // land in one file in order.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Argv argv(full);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so full[0] must be an absolute path, as find_runuser and
  // bindir give.
  const int rc = posix_spawn(&pid, full[0].c_str(), &actions, nullptr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw failure("cannot run " + full[0] + ": " + std::strerror(rc));
  int status = 0;
  // Retries only when interrupted by a signal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal counts as a failure, as does any non-zero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    // The message shows the tool's own arguments, without the runuser prefix.
    for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
    throw failure(command + " failed:\n" + read_file(output) + "\nserver log:\n" + read_file(log_path));
  }
}

void PgCluster::start_watchdog() {
  int fds[2];
  // Both ends are close-on-exec so tools and the server never inherit the write end; otherwise
  // they would hold the pipe open and the watchdog would never see end of input. The dup2 onto fd
  // 0 in the child is not close-on-exec, so the watchdog keeps its read end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw failure(std::string("pipe2: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a signal to the test's process group leaves it alive to clean up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // $0 is korvane-pg-watchdog and $1 the cluster folder. The script blocks in cat until end of
  // input, then sends SIGQUIT to the pid on the pid file's first line, polls up to 100 times at
  // 0.1 s and removes the folder.
  const std::vector<std::string> args = {"/bin/sh", "-c", kWatchdogScript, "korvane-pg-watchdog", dir};
  Argv argv(args);
  const int rc = posix_spawn(&watchdog_pid, "/bin/sh", &actions, &attr, argv.pointers.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The read end now lives only in the watchdog.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    watchdog_pid = -1;
    throw failure(std::string("cannot start the watchdog: ") + std::strerror(rc));
  }
  // Held for the cluster's whole life; when the process dies the kernel closes it, which wakes the
  // watchdog.
  watchdog_fd = fds[1];
}

// ---------------------------------------------------------------------------

namespace {
// Installed as the notice processor so server notices are discarded instead of printed.
void ignore_notice(void*, const char*) {}
}  // namespace

PgClient::PgClient(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {
  if (conn == nullptr) throw std::runtime_error("PgClient: PQconnectdb returned null");
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string error = PQerrorMessage(conn);
    // The destructor does not run when the constructor throws, so the connection is finished here.
    PQfinish(conn);
    throw std::runtime_error("PgClient: cannot connect: " + error);
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
}

PgClient::~PgClient() { PQfinish(conn); }

std::vector<PgClient::Row> PgClient::query(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // Parameters go as text with no declared types, so the server infers them; results come back in
  // text format.
  PGresult* result = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0);
  // A null result counts as a fatal error and takes its message from the connection instead.
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string error = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
    // PQclear does nothing on a null result, so this covers both failure paths.
    PQclear(result);
    throw std::runtime_error("PgClient: " + sql + ": " + error);
  }
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(result); ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        // The length is passed so values containing zero bytes are kept whole.
        row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  PQclear(result);
  return rows;
}

std::string PgClient::scalar(const std::string& sql, const std::vector<std::string>& params) {
  const auto rows = query(sql, params);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) throw std::runtime_error("PgClient: no value from " + sql);
  return *rows[0][0];
}

std::string PgClient::identifier(const std::string& name) {
  // Returns the name in double quotes with embedded quotes doubled; the library's buffer must be
  // freed with PQfreemem.
  char* escaped = PQescapeIdentifier(conn, name.data(), name.size());
  if (escaped == nullptr) throw std::runtime_error("PgClient: " + std::string(PQerrorMessage(conn)));
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

std::string PgClient::literal(const std::string& text) {
  // Returns the text as a single-quoted SQL literal; freed the same way.
  char* escaped = PQescapeLiteral(conn, text.data(), text.size());
  if (escaped == nullptr) throw std::runtime_error("PgClient: " + std::string(PQerrorMessage(conn)));
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

// The pid of the server process serving this connection.
int PgClient::backend_pid() { return PQbackendPID(conn); }

}  // namespace korvane::test
