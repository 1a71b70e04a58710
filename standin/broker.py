"""A stand-in broker: a loopback TLS WebSocket server speaking the broker protocol.

It runs its own asyncio event loop on its own thread, so synchronous code (a
pytest test, a demo's main thread) drives it with plain method calls:

    with StandinBroker(ca) as broker:
        creds = Credentials("a", broker.endpoint, "user", "tok")
        ...
        broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "101.5"})
        broker.wait_for(lambda: broker.logins >= 1)

What it speaks: it records every upgrade request (path, headers), refuses the
upgrade with an HTTP status when asked, reads the client's login and answers it
with an acknowledgement ("ak" for an API login, "ck" otherwise) whose "s" is
"OK" or a refusal, records every later message (subscriptions), and sends the
frames it is given, in order, to the logged-in connections. On demand it closes
its connections with a code (1008 ends the client for good), goes silent
(stops reading, so pings get no answer) or drops them (TCP abort, no close).
"""

import asyncio
import json
import threading
import time
import urllib.parse

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed

SUBSCRIPTION_TYPES = ("t", "d", "u", "ud")


def compact_json(value):
    """JSON text without blanks, as brokers send it."""
    return json.dumps(value, separators=(",", ":"))


class Message:
    """One message a client sent."""

    __slots__ = ("text", "binary")

    def __init__(self, text, binary):
        self.text = text
        self.binary = binary

    def json(self):
        return json.loads(self.text)

    def __repr__(self):
        return f"Message({self.text!r}, binary={self.binary})"


class ConnectionRecord:
    """What the stand-in saw of one connection attempt.

    Fields are written on the stand-in's thread under its lock; read them through
    `StandinBroker.connections`, which hands out copies.
    """

    def __init__(self, path, headers):
        self.path = path
        self.headers = headers
        self.rejected_status = None  # the HTTP status when the upgrade was refused
        self.messages = []  # every Message, the login first
        self.login = None  # the login message decoded, once received
        self.logged_in = False
        self.closed = False
        self.opened_at = time.monotonic()
        self.closed_at = None
        # Code and reason of the client's close frame, when one arrived.
        self.close_code = None
        self.close_reason = None
        self._ws = None
        self.silent = False

    @property
    def token(self):
        """The path without its leading "/", decoded as a broker reads it: the
        session token appended to the endpoint (the client percent-encodes it)."""
        return urllib.parse.unquote(self.path[1:] if self.path.startswith("/") else self.path)

    def subscriptions(self):
        """(type, [instrument texts]) for each subscription message, in order."""
        out = []
        for message in self.messages[1:]:
            try:
                value = message.json()
            except ValueError:
                continue
            if isinstance(value, dict) and value.get("t") in SUBSCRIPTION_TYPES:
                out.append((value["t"], value.get("k", "").split("#")))
        return out

    def _copy(self):
        other = ConnectionRecord.__new__(ConnectionRecord)
        other.__dict__.update(self.__dict__)
        other.messages = list(self.messages)
        other._ws = None
        return other

    def __repr__(self):
        state = "refused %s" % self.rejected_status if self.rejected_status else (
            "logged in" if self.logged_in else "not logged in")
        return f"<ConnectionRecord {self.path} {state}{' closed' if self.closed else ''} {len(self.messages)} messages>"


class StandinBroker:
    """A loopback TLS WebSocket server playing one broker's market-data service.

    Behaviour for new connections, settable at any time:
      reject_status   None, or the HTTP status with which every upgrade is refused
      login_status    "OK" accepts the login; any other text refuses it; None
                      leaves the login unanswered
      login_reply     None, or the exact text sent in answer to a login (replaces
                      the acknowledgement built from login_status)
      refusal_close   None, or (code, reason): close a connection after refusing
                      its login, as a broker does
    """

    def __init__(self, ca, host="127.0.0.1", port=0, other_host_cert=False, name="standin"):
        self.name = name
        self.host = host
        self.reject_status = None
        self.login_status = "OK"
        self.login_reply = None
        self.refusal_close = None

        self._ssl = ca.server_context(other_host=other_host_cert)
        self._cond = threading.Condition()
        self._records = []
        self._pending = 0  # frames handed to send() but not yet written
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._outbox = None
        self._login_event = None
        self._sender = None
        self._port = None
        self._start_error = None
        ready = threading.Event()
        self._thread = threading.Thread(
            target=self._run, args=(port, ready), name=f"standin-{name}", daemon=True)
        self._thread.start()
        ready.wait()
        if self._start_error is not None:
            self._thread.join()
            self._loop.close()
            raise self._start_error

    # ---- addresses ---------------------------------------------------------

    @property
    def port(self):
        return self._port

    @property
    def endpoint(self):
        """The endpoint to give a `Credentials`: the client appends its token."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"wss://{host}:{self._port}/"

    # ---- observation -------------------------------------------------------

    @property
    def connections(self):
        """Copies of the records of every connection attempt so far, in order."""
        with self._cond:
            return [record._copy() for record in self._records]

    @property
    def logins(self):
        """Logins accepted so far."""
        with self._cond:
            return sum(1 for record in self._records if record.logged_in)

    def messages(self, token=None):
        """Every message the clients sent (logins included), in arrival order per
        connection, connections in order; only those of `token` when given."""
        return [message for record in self.connections
                if token is None or record.token == token
                for message in record.messages]

    def subscriptions(self, token=None):
        """(type, [instruments]) of every subscription message, connections in order."""
        return [entry for record in self.connections
                if token is None or record.token == token
                for entry in record.subscriptions()]

    def drained(self):
        """Whether every frame given to `send` has been written."""
        with self._cond:
            return self._pending == 0

    def wait_for(self, predicate, timeout=5.0):
        """Waits until `predicate()` is true; re-checked on every change the
        stand-in sees and every 20 ms. Raises TimeoutError after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"stand-in {self.name}: condition not met within {timeout} s; "
                                       f"connections: {self._records}")
                self._cond.wait(min(left, 0.02))

    def wait_logins(self, count, timeout=5.0):
        self.wait_for(lambda: sum(1 for r in self._records if r.logged_in) >= count, timeout)

    def wait_drained(self, timeout=5.0):
        self.wait_for(lambda: self._pending == 0, timeout)

    # ---- actions -----------------------------------------------------------

    def send(self, *frames, binary=False):
        """Queues frames (dicts become compact JSON; str and bytes go as they are)
        for every connection that is logged in when the frame's turn comes; while
        none is, frames wait for the next login. Sent in order, as text messages
        unless `binary`."""
        encoded = [compact_json(f) if isinstance(f, (dict, list)) else f for f in frames]
        with self._cond:
            self._pending += len(encoded)
        self._loop.call_soon_threadsafe(self._enqueue, encoded, binary)

    def close_connections(self, code=1000, reason=""):
        """Starts the closing handshake with `code` on every open connection."""
        self._call(self._close_all, code, reason)

    def drop_connections(self):
        """Ends every open connection at the TCP level: no close frame, no TLS close."""
        self._call(self._drop_all)

    def silence_connections(self):
        """Stops reading from (so no pong answers a ping) and writing to every
        open connection, leaving TCP up."""
        self._call(self._silence_all)

    def run_coroutine(self, coroutine, timeout=None):
        """Runs a coroutine on the stand-in's loop; returns its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    def close(self):
        """Stops the server (open connections are aborted) and its thread."""
        if self._loop.is_closed():
            return
        if self._thread.is_alive():
            try:
                self.run_coroutine(self._shutdown(), timeout=10)
            finally:
                self._loop.call_soon_threadsafe(self._loop.stop)
                self._thread.join(10)
        if not self._thread.is_alive():
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    # ---- the stand-in's own thread ------------------------------------------

    def _call(self, function, *args):
        done = threading.Event()

        def run():
            try:
                function(*args)
            finally:
                done.set()

        self._loop.call_soon_threadsafe(run)
        done.wait(5)

    def _run(self, port, ready):
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._start(port))
        except BaseException as error:  # reported to the constructor
            self._start_error = error
            ready.set()
            return
        ready.set()
        try:
            self._loop.run_forever()
        finally:
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            if pending:
                self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))

    async def _start(self, port):
        self._outbox = asyncio.Queue()
        self._login_event = asyncio.Event()
        self._server = await serve(
            self._handle, self.host, port, ssl=self._ssl,
            process_request=self._process_request,
            compression=None,  # the client offers no extension
            ping_interval=None,  # liveness is the client's job
            max_size=None, max_queue=None,
            close_timeout=2,
        )
        self._port = self._server.sockets[0].getsockname()[1]
        self._sender = asyncio.ensure_future(self._send_loop())

    async def _shutdown(self):
        self._sender.cancel()
        self._server.close(close_connections=False)
        self._drop_all()
        await self._server.wait_closed()

    def _process_request(self, connection, request):
        record = ConnectionRecord(request.path, dict(request.headers.raw_items()))
        with self._cond:
            self._records.append(record)
            self._cond.notify_all()
        status = self.reject_status
        if status is not None:
            with self._cond:
                record.rejected_status = status
                record.closed = True
                record.closed_at = time.monotonic()
                self._cond.notify_all()
            return connection.respond(status, "refused by the stand-in broker\n")
        connection.standin_record = record
        return None

    async def _handle(self, ws):
        record = ws.standin_record
        with self._cond:
            record._ws = ws
        try:
            async for data in ws:
                binary = isinstance(data, bytes)
                text = data.decode("utf-8", "replace") if binary else data
                with self._cond:
                    record.messages.append(Message(text, binary))
                    first = record.login is None
                    self._cond.notify_all()
                if first:
                    await self._answer_login(ws, record, text)
        except ConnectionClosed:
            pass
        finally:
            with self._cond:
                record.closed = True
                record.closed_at = time.monotonic()
                if ws.protocol.close_rcvd is not None:
                    record.close_code = ws.protocol.close_rcvd.code
                    record.close_reason = ws.protocol.close_rcvd.reason
                self._cond.notify_all()

    async def _answer_login(self, ws, record, text):
        try:
            login = json.loads(text)
        except ValueError:
            login = {}
        if not isinstance(login, dict):
            login = {}
        with self._cond:
            record.login = login
        status = self.login_status
        if self.login_reply is not None:
            reply = self.login_reply
        elif status is None:
            return
        else:
            ack = "ak" if login.get("t") == "a" else "ck"
            if status == "OK":
                reply = compact_json({"t": ack, "uid": login.get("uid", ""), "s": "OK"})
            else:
                reply = compact_json({"t": ack, "s": status, "emsg": "Session Expired :  Invalid Session Key"})
        accepted = self.login_reply is None and status == "OK"
        await ws.send(reply)
        if accepted:
            with self._cond:
                record.logged_in = True
                self._cond.notify_all()
            self._login_event.set()
        elif self.refusal_close is not None:
            code, reason = self.refusal_close
            await ws.close(code, reason)

    def _enqueue(self, frames, binary):
        for frame in frames:
            self._outbox.put_nowait((frame, binary))

    def _receivers(self):
        with self._cond:
            return [r._ws for r in self._records
                    if r.logged_in and not r.closed and not r.silent and r._ws is not None]

    async def _send_loop(self):
        while True:
            frame, binary = await self._outbox.get()
            receivers = self._receivers()
            while not receivers:
                self._login_event.clear()
                await self._login_event.wait()
                receivers = self._receivers()
            if binary and isinstance(frame, str):
                frame = frame.encode()
            for ws in receivers:
                try:
                    # Bytes given for a text message go out unchecked, so a test
                    # can send text that is not valid UTF-8.
                    await ws.send(frame, text=not binary)
                except ConnectionClosed:
                    pass
            with self._cond:
                self._pending -= 1
                self._cond.notify_all()

    def _open_records(self):
        with self._cond:
            return [r for r in self._records if not r.closed and r._ws is not None]

    def _close_all(self, code, reason):
        for record in self._open_records():
            asyncio.ensure_future(record._ws.close(code, reason))

    def _drop_all(self):
        for record in self._open_records():
            record._ws.transport.abort()

    def _silence_all(self):
        for record in self._open_records():
            with self._cond:
                record.silent = True
            record._ws.transport.pause_reading()

