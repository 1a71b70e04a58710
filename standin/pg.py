"""A throw-away PostgreSQL cluster on a Unix socket in a temporary folder.

Debian's server binaries, initdb and pg_ctl, run as user postgres when this
process is root (initdb refuses root). The superuser postgres connects without a
password over the socket. A watchdog process removes the cluster should this
process die without `close()`.
"""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile

from standin.cleanup import to_the_end

PORT = 5432  # only names the socket file; nothing listens on TCP

# Waits for the end of its standard input (whose only writer is the process that
# started the cluster), then stops the server and removes the folder.
_WATCHDOG = r"""
cat >/dev/null
if [ -f "$1/data/postmaster.pid" ]; then
  pid=$(head -n 1 "$1/data/postmaster.pid")
  kill -QUIT "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
fi
rm -rf "$1"
"""


def _server_environment():
    # The server and its tools are programs of their own: a sanitizer runtime
    # preloaded into the test's interpreter must not be forced on them.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _wait_out(process):
    """Waits for a tool to end through further Ctrl-Cs; kills it after 120 s."""
    while True:
        try:
            process.wait(timeout=120)
            return
        except KeyboardInterrupt:
            continue
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return


def _others_can_enter(path):
    """Whether a user other than the owner may pass through every folder on the way to `path`."""
    path = os.path.realpath(path)
    while True:
        try:
            if not os.stat(path).st_mode & 0o001:
                return False
        except OSError:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def _cluster_parent(as_postgres):
    """The temporary folder (TMPDIR), unless the server's socket name would not
    fit in a socket address (107 bytes) or the server, run as user postgres,
    could not reach it; /tmp then."""
    parent = tempfile.gettempdir()
    if len(parent) + len("/korvane-pg-XXXXXXXX/.s.PGSQL.65535") > 107:
        return "/tmp"
    if as_postgres and not _others_can_enter(parent):
        return "/tmp"
    return parent


def find_bindir():
    """The newest server under /usr/lib/postgresql, unless KORVANE_PG_BINDIR names one."""
    env = os.environ.get("KORVANE_PG_BINDIR")
    if env:
        return env
    best, best_version = None, -1
    try:
        names = os.listdir("/usr/lib/postgresql")
    except OSError:
        names = []
    for name in names:
        if name.isdigit() and os.path.exists(f"/usr/lib/postgresql/{name}/bin/initdb"):
            if int(name) > best_version:
                best, best_version = f"/usr/lib/postgresql/{name}/bin", int(name)
    if best is None:
        raise RuntimeError("no PostgreSQL server found under /usr/lib/postgresql (set KORVANE_PG_BINDIR)")
    return best


class PgCluster:
    """A running cluster; `close()` stops it and removes its files."""

    def __init__(self):
        self.bindir = find_bindir()
        self.as_postgres = os.geteuid() == 0
        self.dir = tempfile.mkdtemp(prefix="korvane-pg-", dir=_cluster_parent(self.as_postgres))
        self.data_dir = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "server.log")
        self.running = False
        self._database_counter = 0
        self._watchdog = None
        try:
            if self.as_postgres:
                user = pwd.getpwnam("postgres")
                os.chown(self.dir, user.pw_uid, user.pw_gid)
            self._watchdog = subprocess.Popen(
                ["/bin/sh", "-c", _WATCHDOG, "korvane-pg-watchdog", self.dir],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=_server_environment(), start_new_session=True)  # outlives a signal to our process group
            self._run_tool("initdb", "-D", self.data_dir, "-U", "postgres", "-A", "trust",
                           "-E", "UTF8", "--locale=C", "--no-sync")
            with open(os.path.join(self.data_dir, "postgresql.conf"), "a") as conf:
                conf.write(
                    "\nlisten_addresses = ''\n"
                    f"port = {PORT}\n"
                    f"unix_socket_directories = '{self.dir}'\n"
                    # Commits reach the WAL before returning, but nothing waits for the disk.
                    "fsync = off\nfull_page_writes = off\n"
                    "shared_buffers = 16MB\nmax_connections = 40\n")
            with open(os.path.join(self.data_dir, "pg_hba.conf"), "w") as hba:
                hba.write("local all postgres trust\nlocal all all scram-sha-256\n")
            self.start()
        except BaseException:
            self.close()
            raise

    @property
    def host(self):
        """The host to give libpq: the socket's folder."""
        return self.dir

    @property
    def port(self):
        return PORT

    def conninfo(self, dbname="postgres"):
        """Keyword arguments for `psycopg.connect` as the superuser."""
        return {"host": self.dir, "port": PORT, "user": "postgres", "dbname": dbname}

    def connect(self, dbname="postgres", **kwargs):
        import psycopg  # only the callers that read back need it
        return psycopg.connect(**self.conninfo(dbname), **kwargs)

    def create_database(self, prefix="korvane"):
        """A fresh, empty database; returns its name."""
        self._database_counter += 1
        name = f"{prefix}_{os.getpid()}_{self._database_counter}"
        import psycopg.sql
        with self.connect(autocommit=True) as conn:
            conn.execute(psycopg.sql.SQL("CREATE DATABASE {}").format(psycopg.sql.Identifier(name)))
        return name

    def start(self):
        """Starts the server (again) on the same socket; waits until it accepts connections."""
        self._run_tool("pg_ctl", "-D", self.data_dir, "-l", self.log_path, "-w", "-t", "60", "start")
        self.running = True

    def stop_immediate(self):
        """Stops the server the way a crash would (no shutdown checkpoint)."""
        self._run_tool("pg_ctl", "-D", self.data_dir, "-m", "immediate", "-w", "stop")
        self.running = False

    def server_log(self):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def close(self):
        """Stops the server and removes the folder. Whatever interrupts it (a
        Ctrl-C, or a signal a program turns into an exception) is raised
        again only once both are done."""
        to_the_end(self._close)

    def _close(self):
        # Each step may run again after an interruption.
        # A server may be up without `running`: a start cut short by Ctrl-C.
        if self.running or os.path.exists(os.path.join(self.data_dir, "postmaster.pid")):
            try:
                self.stop_immediate()
            except Exception:
                pass  # the watchdog below still removes what is left
        shutil.rmtree(self.dir, ignore_errors=True)
        if self._watchdog is not None:
            if not self._watchdog.stdin.closed:
                self._watchdog.stdin.close()
            try:
                self._watchdog.wait(15)
            except subprocess.TimeoutExpired:
                pass
            self._watchdog = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def _run_tool(self, tool, *args):
        command = [os.path.join(self.bindir, tool), *args]
        if self.as_postgres:
            command = ["runuser", "-u", "postgres", "--", *command]
        output_path = os.path.join(self.dir, "tool.log")
        # A file, not a pipe: the server started by pg_ctl must not hold our pipe open.
        with open(output_path, "w+") as output:
            if self.as_postgres:
                os.chmod(output_path, 0o666)
            # Its own process group, so a tool that hangs goes together with what
            # it started (runuser's child runs as another user).
            tool_process = subprocess.Popen(
                command, cwd=self.dir,  # the server's user may not enter the caller's folder
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, env=_server_environment(),
                start_new_session=True)
            try:
                returncode = tool_process.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(tool_process.pid, signal.SIGKILL)
                tool_process.wait()
                returncode = "timeout"
            except BaseException:
                # Ctrl-C: the tool, in a session of its own, did not get it.
                # Let it finish, so that close() finds a server it started.
                _wait_out(tool_process)
                raise
            output.seek(0)
            text = output.read()
        if returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed ({returncode}):\n{text}\n"
                               f"server log:\n{self.server_log()}")
