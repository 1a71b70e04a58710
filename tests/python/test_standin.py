"""The stand-in services themselves, driven by a plain `websockets` client and psycopg."""

import asyncio
import json
import os
import signal
import ssl
import time

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from standin import compact_json

API_LOGIN = '{"t":"a","uid":"U1","actid":"U1","accesstoken":"tok","source":"API"}'
WEB_LOGIN = '{"t":"c","uid":"U1","actid":"U1","susertoken":"tok","source":"WEB"}'


def run(coroutine, timeout=10):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def client(broker, ca, token="tok", context=None):
    return connect(broker.endpoint + token, ssl=context or ca.client_context(), compression=None,
                   user_agent_header="standin-selftest", ping_interval=None, close_timeout=0.2)


@pytest.mark.parametrize(("login", "ack"), [(API_LOGIN, "ak"), (WEB_LOGIN, "ck")])
def test_standin_given_login_answers_ok_and_records_it(make_broker, test_ca, login, ack):
    broker = make_broker()

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(login.encode())  # binary, as the feed sends it
            reply = json.loads(await ws.recv())
            await ws.send(b'{"t":"t","k":"NSE|22#NSE|2885"}')
            await ws.send(b'{"t":"ud","k":"NFO|35001"}')
            broker.wait_for(lambda: len(broker.messages()) == 3)
            return reply

    assert run(session()) == {"t": ack, "uid": "U1", "s": "OK"}
    broker.wait_for(lambda: broker.connections[0].closed)
    (record,) = broker.connections
    assert (record.close_code, record.close_reason) == (1000, "")
    assert record.path == "/tok" and record.token == "tok"
    assert record.headers["User-Agent"] == "standin-selftest"
    assert record.logged_in and record.login == json.loads(login)
    assert [(m.text, m.binary) for m in record.messages][0] == (login, True)
    assert record.subscriptions() == [("t", ["NSE|22", "NSE|2885"]), ("ud", ["NFO|35001"])]
    assert broker.subscriptions() == record.subscriptions()
    assert broker.logins == 1


def test_standin_given_frames_before_login_sends_them_after_in_order(make_broker, test_ca):
    broker = make_broker()
    broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "1"}, '{"t":"om","norenordno":"7"}')
    broker.send(b'{"t":"tf","ts":"\xff"}')  # text that is not UTF-8
    broker.send('{"t":"x"}', binary=True)
    assert not broker.drained()

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(WEB_LOGIN)
            received = [await ws.recv(decode=False) for _ in range(5)]
            broker.wait_drained()
            return received

    received = run(session())
    assert received[0].startswith(b'{"t":"ck"')
    assert received[1:] == [b'{"t":"tf","e":"NSE","tk":"22","lp":"1"}', b'{"t":"om","norenordno":"7"}',
                            b'{"t":"tf","ts":"\xff"}', b'{"t":"x"}']
    assert broker.drained()


def test_standin_sends_each_frame_to_every_logged_in_connection(make_broker, test_ca):
    broker = make_broker()

    async def session():
        async with client(broker, test_ca, "one") as a, client(broker, test_ca, "two") as b:
            await a.send(WEB_LOGIN)
            await b.send(API_LOGIN)
            await a.recv()
            await b.recv()
            broker.send({"t": "dk", "e": "NSE"})
            return await a.recv(), await b.recv()

    assert run(session()) == ('{"t":"dk","e":"NSE"}',) * 2
    assert [r.token for r in broker.connections] == ["one", "two"]


@pytest.mark.parametrize("status", [401, 403, 404, 429, 503])
def test_standin_given_reject_status_refuses_upgrade_with_it(make_broker, test_ca, status):
    broker = make_broker()
    broker.reject_status = status

    async def session():
        with pytest.raises(InvalidStatus) as refused:
            async with client(broker, test_ca):
                pass
        return refused.value.response.status_code

    assert run(session()) == status
    (record,) = broker.connections
    assert record.rejected_status == status and record.closed and not record.messages


def test_standin_given_refused_login_replies_not_ok_then_closes_1008(make_broker, test_ca):
    broker = make_broker()
    broker.login_status = "NOT_OK"
    broker.refusal_close = (1008, "bad token")

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(WEB_LOGIN)
            reply = json.loads(await ws.recv())
            with pytest.raises(ConnectionClosed) as closed:
                await ws.recv()
            return reply, closed.value.rcvd.code, closed.value.rcvd.reason

    reply, code, reason = run(session())
    assert reply["t"] == "ck" and reply["s"] == "NOT_OK"
    assert (code, reason) == (1008, "bad token")
    assert broker.logins == 0


def test_standin_given_no_login_status_leaves_the_login_unanswered(make_broker, test_ca):
    broker = make_broker()
    broker.login_status = None
    broker.send({"t": "tf"})  # waits for a login that never comes

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(WEB_LOGIN)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ws.recv(), 0.2)

    run(session())
    (record,) = broker.connections
    assert record.login["t"] == "c" and not record.logged_in
    assert not broker.drained()


def test_standin_given_login_reply_sends_it_verbatim(make_broker, test_ca):
    broker = make_broker()
    broker.login_reply = '\ufeff{"t":"ck","s":"OK"}'

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(WEB_LOGIN)
            return await ws.recv()

    assert run(session()) == '\ufeff{"t":"ck","s":"OK"}'
    assert broker.logins == 0  # only its own acknowledgement counts as a login


@pytest.mark.parametrize("action", ["close", "drop", "silence"])
def test_standin_ends_or_silences_open_connections(make_broker, test_ca, action):
    broker = make_broker()

    async def session():
        async with client(broker, test_ca) as ws:
            await ws.send(WEB_LOGIN)
            await ws.recv()
            if action == "close":
                broker.close_connections(1008, "Invalid session")
                with pytest.raises(ConnectionClosed) as closed:
                    await ws.recv()
                return closed.value.rcvd.code, closed.value.rcvd.reason
            if action == "drop":
                broker.drop_connections()
                with pytest.raises(ConnectionClosed) as closed:
                    await ws.recv()
                return closed.value.rcvd  # no close frame arrived
            broker.silence_connections()
            broker.send({"t": "tf"})  # not written to a silent connection
            pong = await ws.ping()
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(asyncio.shield(pong), 0.3)
            return "no pong"

    expected = {"close": (1008, "Invalid session"), "drop": None, "silence": "no pong"}[action]
    assert run(session()) == expected


def test_standin_ca_is_trusted_through_ssl_cert_file(make_broker, test_ca):
    # The session's CA fixture points SSL_CERT_FILE at the CA: a context built
    # from the default locations alone trusts the stand-in, host name included.
    broker = make_broker()
    context = ssl.create_default_context()

    async def session():
        async with client(broker, test_ca, context=context) as ws:
            await ws.send(API_LOGIN)
            return json.loads(await ws.recv())["s"]

    assert run(session()) == "OK"


def test_standin_given_other_host_cert_fails_host_name_check(make_broker, test_ca):
    broker = make_broker(other_host_cert=True)

    async def session():
        with pytest.raises(ssl.SSLCertVerificationError):
            async with client(broker, test_ca):
                pass

    run(session())


def test_standin_close_ends_its_thread_and_frees_the_port(test_ca):
    from standin import StandinBroker

    broker = StandinBroker(test_ca)
    port = broker.port
    broker.close()
    broker.close()  # twice is harmless
    again = StandinBroker(test_ca, port=port)
    assert again.port == port
    again.close()


def test_compact_json_has_no_blanks():
    assert compact_json({"t": "tf", "lp": 1.5, "k": ["a", "b"]}) == '{"t":"tf","lp":1.5,"k":["a","b"]}'


def test_pg_cluster_creates_databases_and_survives_a_restart(pg_cluster):
    name = pg_cluster.create_database("selftest")
    with pg_cluster.connect(name, autocommit=True) as conn:
        conn.execute("CREATE TABLE t (x int)")
        conn.execute("INSERT INTO t VALUES (42)")
    pg_cluster.stop_immediate()
    pg_cluster.start()
    with pg_cluster.connect(name) as conn:
        assert conn.execute("SELECT x FROM t").fetchall() == [(42,)]
    assert pg_cluster.create_database("selftest") != name


class Interrupted(BaseException):
    """What a program may turn a signal into (the demo does, for SIGTERM)."""


@pytest.mark.parametrize("after", [0.01, 0.03, 0.06, 0.1, 0.15])
def test_pg_cluster_close_interrupted_at_any_moment_still_stops_the_server_and_removes_its_folder(after):
    from standin import PgCluster

    cluster = PgCluster()
    with open(os.path.join(cluster.data_dir, "postmaster.pid")) as pid_file:
        server = int(pid_file.readline())

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        try:
            signal.setitimer(signal.ITIMER_REAL, after or 1e-6)
            cluster.close()
            time.sleep(1)  # an alarm not yet due lands here instead
        except Interrupted:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert not os.path.exists(cluster.dir)
    assert process_ends(server)


def process_ends(pid, timeout=5.0):
    """Whether process `pid` is gone (or a zombie: ended, not yet reaped) within `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
