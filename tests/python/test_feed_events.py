"""MergedFeed against stand-in brokers: logins, subscriptions, events and log lines."""

import json
import re
import socket
import time
import urllib.parse

import pytest

from korvane.feed_merge import AccessType, Credentials, FeedType, LogLevel

INFO, WARN, ERROR = int(LogLevel.INFO), int(LogLevel.WARN), int(LogLevel.ERROR)
SHUTDOWN_LINE = "Websocket disconnected, shutdown complete."


def creds(name, broker, token="tok", user="U1", **kwargs):
    return Credentials(name, broker.endpoint if not isinstance(broker, str) else broker, user, token, **kwargs)


def closed_port_endpoint():
    """An endpoint on loopback where nothing listens: every connect is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"wss://127.0.0.1:{port}/"


def wait_for_stderr(capfd, predicate, timeout=5.0):
    """Standard error captured so far, once `predicate` accepts it."""
    text = ""
    deadline = time.monotonic() + timeout
    while not predicate(text):
        if time.monotonic() > deadline:
            raise TimeoutError(f"stderr not as expected within {timeout} s: {text!r}")
        time.sleep(0.02)
        text += capfd.readouterr().err
    return text


# ---- login ------------------------------------------------------------------


@pytest.mark.parametrize("scheme", ["WSS", "Wss", "WS", "ws"])
def test_feed_given_endpoint_scheme_in_any_case_logs_in(make_broker, run_feed, scheme):
    # A scheme is case-insensitive: each of these is the stand-in's wss:// endpoint.
    broker = make_broker()
    endpoint = scheme + broker.endpoint[broker.endpoint.index("://"):]
    feed, rec = run_feed([creds("a", endpoint)])
    assert feed.wait_connected(10)
    assert [args[0] for args in rec.of("open")] == ["a"]



# Every code point up to U+00FF but the control characters (refused when the
# feed is built), and a few beyond: two, three and four UTF-8 bytes.
EVERY_TEXT = "".join(chr(c) for c in range(0x20, 0x100) if c != 0x7f) + "\u20ac\ufffd\U0001f600"
CONTROLS = [chr(c) for c in range(0x20)] + ["\x7f"]


def test_feed_gives_the_broker_token_user_id_keys_and_endpoint_as_they_were(make_broker, run_feed):
    broker = make_broker()
    # Everything a path and a query may hold, a %XX escape included, goes as it is.
    path = "/ws/a-b_c.d~e!$&'()*+,;=:@%41/?k="
    key = EVERY_TEXT.replace("#", "")  # "#" separates the keys of one request
    feed, rec = run_feed([Credentials("a", broker.endpoint + path[1:], EVERY_TEXT, EVERY_TEXT)])
    feed.subscribe([key, "NSE|22"])
    broker.wait_for(lambda: broker.subscriptions())
    record = broker.connections[0]
    # The request target as received: the endpoint's path, then the token in
    # a form that cannot reshape the request and decodes to the same text.
    assert record.path.startswith(path)
    encoded = record.path[len(path):]
    assert re.fullmatch(r"(?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*", encoded)
    assert urllib.parse.unquote(encoded, errors="strict") == EVERY_TEXT
    assert (record.login["uid"], record.login["actid"], record.login["accesstoken"]) == (EVERY_TEXT,) * 3
    assert broker.subscriptions() == [("t", [key, "NSE|22"])]
    # A control character never leaves the process; the token is not shown.
    for c in CONTROLS:
        for token, user in ((f"t{c}", "U1"), ("tok", f"U{c}")):
            with pytest.raises(ValueError, match=r"^(token|user_id) of broker 'a' contains the control character "):
                run_feed([Credentials("a", broker.endpoint, user, token)], start=False)
        with pytest.raises(ValueError, match=r"^ws_endpoint of broker 'a' contains the control character "):
            run_feed([Credentials("a", broker.endpoint + c, "U1", "tok")], start=False)
        with pytest.raises(ValueError, match=r"control character$"):
            feed.subscribe([f"NSE|{c}"])



# The access type as an AccessType member or as the plain text of its value.
@pytest.mark.parametrize("given", [lambda member: member, lambda member: member.value], ids=["member", "text"])
def test_feed_logs_in_with_the_shape_of_each_access_type(make_broker, run_feed, given):
    broker = make_broker()
    user = 'U"\\1'  # escaped by JSON's rules in the login
    brokers = [creds(name, broker, token=f"tok-{name}", user=user, access_type=given(access))
               for name, access in (("api", AccessType.API), ("web", AccessType.WEB), ("mob", AccessType.MOB))]
    feed, rec = run_feed(brokers)
    broker.wait_logins(3)
    opens = rec.wait_count("open", 3)

    expected = {
        "tok-api": '{"t":"a","uid":"U\\"\\\\1","actid":"U\\"\\\\1","accesstoken":"tok-api","source":"API"}',
        "tok-web": '{"t":"c","uid":"U\\"\\\\1","actid":"U\\"\\\\1","susertoken":"tok-web","source":"WEB"}',
        "tok-mob": '{"t":"c","uid":"U\\"\\\\1","actid":"U\\"\\\\1","susertoken":"tok-mob","source":"MOB"}',
    }
    records = {record.token: record for record in broker.connections}
    assert sorted(records) == sorted(expected)
    for token, login in expected.items():
        record = records[token]
        assert (record.messages[0].text, record.messages[0].binary) == (login, True)
        assert json.loads(record.messages[0].text)["uid"] == user
        assert record.headers["User-Agent"] == "korvane-broker-ws-client/1.0"
    # on_open gets the broker's name and its acknowledgement decoded
    assert sorted(opens) == [
        ("api", {"t": "ak", "uid": user, "s": "OK"}),
        ("mob", {"t": "ck", "uid": user, "s": "OK"}),
        ("web", {"t": "ck", "uid": user, "s": "OK"}),
    ]
    assert feed.broker_count == 3


def test_feed_given_refused_login_reports_error_then_1008_ends_the_broker(make_broker, run_feed):
    broker = make_broker()
    broker.login_status = "NOT_OK"
    broker.refusal_close = (1008, "Invalid session")
    feed, rec = run_feed([creds("a", broker)])

    rec.wait_count("shutdown", 1)
    (error,) = rec.of("error")
    assert error == ("a", {"t": "ak", "s": "NOT_OK", "emsg": "Session Expired :  Invalid Session Key"})
    assert rec.of("close") == [("a",)]
    assert rec.of("shutdown") == [()]
    assert rec.of("open") == []
    assert ("a", ERROR, "Invalid credentials, closing (Invalid session)") in rec.logs()
    # said even without on_error, before the broker's close
    refused = ("a", ERROR, 'Login refused by the broker ("s": "NOT_OK"); the session stays open and not logged '
               'in until the broker closes it (this line repeats at most once a minute, with counts)')
    assert rec.logs().index(refused) < rec.logs().index(("a", ERROR, "Invalid credentials, closing (Invalid session)"))
    # error, then the session's end, then the broker's end
    kinds = [k for k in rec.kinds() if k in ("error", "close", "shutdown")]
    assert kinds == ["error", "close", "shutdown"]
    assert len(broker.connections) == 1  # no retry after 1008


@pytest.mark.parametrize("status", [401, 403, 404])
def test_feed_given_upgrade_refused_with_4xx_stops_that_broker(make_broker, run_feed, status):
    broker = make_broker()
    broker.reject_status = status
    feed, rec = run_feed([creds("a", broker)])

    rec.wait_count("shutdown", 1)
    line = f"WebSocket upgrade rejected (HTTP {status}), not retrying"
    assert ("a", ERROR, line) in rec.logs()
    assert rec.of("error") == [("a", {"t": "upgrade_rejected", "s": "NOT_OK", "http_status": status,
                                      "reason": line})]
    assert rec.of("close") == [("a",)]
    assert len(broker.connections) == 1


@pytest.mark.parametrize("status", [408, 429, 503])
def test_feed_given_upgrade_refused_with_retry_status_tries_again(make_broker, run_feed, status):
    broker = make_broker()
    broker.reject_status = status
    feed, rec = run_feed([creds("a", broker)])
    rec.wait_count("close", 1)
    broker.reject_status = None
    rec.wait_count("open", 1, timeout=10)
    assert ("a", WARN, "Connect failed (The WebSocket handshake was declined by the remote peer "
                       f"[HTTP {status}]), backing off") in rec.logs()
    assert rec.of("error") == [] and rec.of("shutdown") == []
    broker.wait_logins(1)
    assert broker.connections[0].rejected_status == status


def test_feed_given_1008_while_logged_in_ends_the_broker(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)])
    rec.wait_count("open", 1)
    broker.close_connections(1008, "Session expired")
    rec.wait_count("shutdown", 1)
    assert ("a", ERROR, "Invalid credentials, closing (Session expired)") in rec.logs()
    assert rec.of("close") == [("a",)]
    assert len(broker.connections) == 1


def test_feed_given_silent_broker_pings_then_reconnects(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker, idle_ping_timeout=0.3, ping_reply_timeout=0.3)])
    rec.wait_count("open", 1)
    broker.silence_connections()  # the ping gets no answer
    rec.wait_count("close", 1, timeout=5)
    rec.wait_count("open", 2, timeout=10)
    # said as such, and followed by a back-off wait however long the session was
    assert ("a", WARN, "No answer to the idle ping within 0.3 s of its sending, and none of what was sent was "
            "taken meanwhile; ending the session and reconnecting after a back-off") in rec.logs()
    assert len(broker.connections) == 2


@pytest.mark.parametrize(("trusted", "right_host", "verify", "connects"), [
    (True, True, True, True),
    (True, False, True, False),  # certificate for another host name
    (False, True, True, False),  # signed by a CA nobody trusts
    (True, False, False, True),
    (False, True, False, True),
])
def test_feed_verifies_the_broker_certificate_when_asked(make_broker, run_feed, trusted, right_host, verify,
                                                          connects):
    from standin import StandinBroker, TestCA

    with TestCA() as stranger:
        if trusted:
            broker = make_broker(other_host_cert=not right_host)
        else:
            broker = StandinBroker(stranger, name="stranger")
        try:
            feed, rec = run_feed([creds("a", broker, verify_ssl=verify)])
            if connects:
                rec.wait_count("open", 1)
            else:
                warnings = lambda: [text for _, level, text in rec.logs() if level == WARN]
                rec.wait_for(warnings, what="a failed connect")
                line = warnings()[0]
                assert line.startswith("Connect failed (") and line.endswith("), backing off")
                assert rec.of("open") == [] and broker.logins == 0
            feed.stop()
            rec.wait_count("shutdown", 1)
        finally:
            if not trusted:
                broker.close()


def test_feed_stop_closes_with_1000_then_reports_close_log_and_shutdown(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)])
    rec.wait_count("open", 1)
    assert ("a", INFO, f"Connected to {broker.endpoint}") in rec.logs()

    feed.stop()
    rec.wait_count("shutdown", 1)
    broker.wait_for(lambda: broker.connections[0].closed)
    record = broker.connections[0]
    assert (record.close_code, record.close_reason) == (1000, "Connection closed by the user.")
    after_open = rec.events[[k for k, _ in rec.events].index("open") + 1:]
    assert [(k, a) for k, a in after_open if k != "log" or a[2] == SHUTDOWN_LINE] == [
        ("close", ("a",)), ("log", ("a", INFO, SHUTDOWN_LINE)), ("shutdown", ())]
    feed.stop()  # again: nothing more happens
    assert rec.of("shutdown") == [()]
    assert all(len(args) == 3 and [type(x) for x in args] == [str, int, str] for args in rec.of("log"))
    assert [type(x) for x in rec.of("open")[0]] == [str, dict]


def test_feed_given_unreachable_broker_reports_stalled_every_fifth_backoff(run_feed):
    feed, rec = run_feed([creds("a", closed_port_endpoint())])
    # four back-off waits of about 0.25, 0.5, 1 and 2 s come before the fifth
    (stalled,) = rec.wait_count("stalled", 1, timeout=10)
    assert stalled == ("a", 5) and type(stalled[1]) is int
    refused = [text for _, level, text in rec.logs("a") if level == WARN]
    assert refused[0] == "Connect failed (Connection refused), backing off"
    assert len(rec.of("close")) >= 5  # every failed attempt ends a session
    assert rec.of("open") == []


def test_feed_delivers_order_updates_decoded(make_broker, run_feed):
    broker = make_broker()
    order = {"t": "om", "norenordno": "24012000000123", "tsym": "ACC-EQ", "qty": "1", "status": "COMPLETE",
             "prc": "2101.50", "nested": {"a": [1, 2.5, None, True]}}
    broker.send(order)
    feed, rec = run_feed([creds("a", broker)])
    (got,) = rec.wait_count("order", 1)
    assert got == ("a", order)


# ---- subscriptions -------------------------------------------------------------


def test_feed_subscribe_reaches_the_target_brokers_with_the_feed_type(make_broker, run_feed):
    a, b = make_broker("a"), make_broker("b")
    feed, rec = run_feed([creds("a", a), creds("b", b)])
    rec.wait_count("open", 2)  # both logged in: each request goes out on its own

    feed.subscribe(["NSE|22", "NSE|2885"])
    feed.subscribe(["NFO|35001"], FeedType.SnapQuote, "a")
    feed.subscribe(["MCX|1"], target="nobody")  # names no broker: nothing is sent
    feed.unsubscribe(["NSE|22"], target="b")
    feed.unsubscribe(["NFO|35001"], feed_type=FeedType.SnapQuote, target="a")
    feed.unsubscribe(["BSE|9"])  # not subscribed: still sent
    a.wait_for(lambda: len(a.subscriptions()) == 4)
    b.wait_for(lambda: len(b.subscriptions()) == 3)

    assert a.subscriptions() == [("t", ["NSE|22", "NSE|2885"]), ("d", ["NFO|35001"]),
                                 ("ud", ["NFO|35001"]), ("u", ["BSE|9"])]
    assert b.subscriptions() == [("t", ["NSE|22", "NSE|2885"]), ("u", ["NSE|22"]), ("u", ["BSE|9"])]
    assert all(m.binary for m in a.messages() + b.messages())


def test_feed_subscribe_sends_batches_of_thirty(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)])
    rec.wait_count("open", 1)
    instruments = [f"NFO|{40000 + i}" for i in range(61)]
    feed.subscribe(instruments)
    broker.wait_for(lambda: len(broker.subscriptions()) == 3)
    assert broker.subscriptions() == [("t", instruments[:30]), ("t", instruments[30:60]), ("t", instruments[60:])]


def test_feed_resends_its_lists_after_a_reconnect_depth_first(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)])
    feed.subscribe(["NSE|1", "NSE|2", "NSE|1"])  # before the login: only remembered
    feed.subscribe(["NFO|7"], FeedType.SnapQuote)
    feed.unsubscribe(["NSE|1"])
    broker.wait_logins(1)
    # The lists went out with the login, or the requests one by one after it.
    broker.drop_connections()
    broker.wait_logins(2, timeout=10)
    broker.wait_for(lambda: len(broker.connections[1].subscriptions()) == 2)
    assert broker.connections[1].subscriptions() == [("d", ["NFO|7"]), ("t", ["NSE|2"])]
    rec.wait_count("open", 2)
    assert rec.of("close") == [("a",)]


def test_feed_subscribe_before_start_is_forgotten(make_broker, run_feed):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)], start=False)
    assert feed.subscribe(["NSE|22"]) is None
    assert feed.unsubscribe(["NSE|22"], target="x") is None
    feed.start(on_shutdown=rec.on_shutdown, on_open=rec.on_open)
    run_feed.started(feed)
    rec.wait_count("open", 1)
    feed.subscribe(["NSE|5"])
    broker.wait_for(lambda: broker.subscriptions())
    assert broker.subscriptions() == [("t", ["NSE|5"])]


# ---- log lines, failing callbacks, malformed JSON --------------------------------


def test_feed_without_on_log_writes_log_lines_to_stderr(make_broker, run_feed, capfd):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)], without=("on_log",))
    rec.wait_count("open", 1)
    feed.stop()
    rec.wait_count("shutdown", 1)
    err = capfd.readouterr().err
    assert f"[korvane][INFO] a: Connected to {broker.endpoint}\n" in err
    assert f"[korvane][INFO] a: {SHUTDOWN_LINE}\n" in err
    assert rec.of("log") == []


def test_feed_log_lines_return_to_stderr_when_on_log_is_cleared(make_broker, run_feed, capfd):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker, min_log_level=LogLevel.DEBUG)])
    rec.wait_count("open", 1)
    assert ("a", INFO, f"Connected to {broker.endpoint}") in rec.logs()
    assert "[korvane]" not in capfd.readouterr().err
    feed.on_log = None
    feed.stop()
    rec.wait_count("shutdown", 1)
    assert f"[korvane][INFO] a: {SHUTDOWN_LINE}\n" in capfd.readouterr().err
    assert all(text != SHUTDOWN_LINE for _, _, text in rec.logs())


def test_feed_given_raising_callbacks_prints_them_and_goes_on(make_broker, run_feed, capfd):
    broker = make_broker()
    feed, rec = run_feed([creds("a", broker)])
    calls = []

    def failing_tick(tick):
        calls.append(tick["lp"])
        if len(calls) == 1:
            raise ValueError("tick callback failed on purpose")

    def failing_order(name, order):
        raise KeyError("order callback failed on purpose")

    feed.on_tick = failing_tick
    feed.on_order = failing_order
    rec.wait_count("open", 1)
    broker.send({"t": "tf", "e": "NSE", "tk": "22", "lp": "1.5", "ft": "1700000000"},
                {"t": "om", "norenordno": "1"},
                {"t": "tf", "e": "NSE", "tk": "22", "lp": "2.5", "ft": "1700000001"})
    broker.wait_drained()
    rec.wait_for(lambda: len(calls) == 2, what="the tick after the failing one")
    assert calls == [1.5, 2.5]
    feed.stop()
    rec.wait_count("shutdown", 1)
    err = capfd.readouterr().err
    assert "ValueError: tick callback failed on purpose" in err
    assert "KeyError: 'order callback failed on purpose'" in err
    assert err.count("Traceback (most recent call last)") == 2


def test_feed_given_frames_that_are_not_json_for_python_warns_and_skips(make_broker, run_feed, capfd):
    # A byte-order mark is skipped by the broker connection's router, but is not
    # JSON to the decoder of the callbacks' arguments.
    a, b, c = make_broker("a"), make_broker("b"), make_broker("c")
    b.login_reply = '\ufeff{"t":"ck","s":"NOT_OK"}'  # refused
    c.login_reply = '\ufeff{"t":"ck","s":"OK"}'  # accepted
    # Without on_log: with it, the lines go there (see the flood below).
    feed, rec = run_feed([creds("a", a), creds("b", b), creds("c", c)], without=("on_log",))
    a.send(b'\xef\xbb\xbf{"t":"om","norenordno":"1"}', {"t": "om", "norenordno": "2"})
    expected = [f"[korvane][WARN] malformed JSON from [{name}] on {which}, skipped: "
                "JSON is malformed: invalid character (byte 0) (this line repeats at most once a minute, "
                "with counts)\n"
                for name, which in (("a", "on_order"), ("b", "on_error"), ("c", "on_open"))]
    # Three logins, each answered by its own stand-in: generous under a sanitizer on a loaded machine.
    err = wait_for_stderr(capfd, lambda text: all(line in text for line in expected), timeout=30.0)
    rec.wait_count("order", 1)
    # c counts as logged in: a subscription goes out at once
    feed.subscribe(["NSE|22"], target="c")
    c.wait_for(lambda: c.subscriptions() == [("t", ["NSE|22"])])
    feed.stop()
    rec.wait_count("shutdown", 1)
    assert rec.of("order") == [("a", {"t": "om", "norenordno": "2"})]
    assert rec.of("error") == []
    assert [name for name, _ in rec.of("open")] == ["a"]
    err += capfd.readouterr().err
    assert err.count("malformed JSON") == 3


class SteppedClock:
    """A monotonic clock that moves only when told to."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("through_on_log", [True, False], ids=["on_log", "stderr"])
def test_feed_given_a_flood_of_order_updates_that_are_not_json_says_so_once_a_minute_with_counts(
        make_broker, run_feed, capfd, through_on_log):
    from korvane import _bridge_probe as probe

    a, b = make_broker("a"), make_broker("b")
    feed, rec = run_feed([creds("a", a), creds("b", b)], without=() if through_on_log else ("on_log",))
    clock = SteppedClock()
    probe.malformed_lines(feed).clock = clock
    rec.wait_count("open", 2)
    bom = '\ufeff{"t":"om","norenordno":"1"}'
    lone_surrogate = '{"t":"om","norenordno":"\\udc00"}'

    def flood(frame, marker):
        # 25,000 that cannot be decoded, then one that can, to know they all arrived.
        a.send(*([frame] * 25_000), {"t": "om", "norenordno": marker})
        rec.wait_for(lambda: ("a", {"t": "om", "norenordno": marker}) in rec.of("order"), timeout=60,
                     what=f"order update {marker}")

    flood(bom, "m1")
    clock.now += 59.9  # within the minute: still one line
    b.send(bom, {"t": "om", "norenordno": "m2"})  # another broker has lines of its own
    rec.wait_for(lambda: ("b", {"t": "om", "norenordno": "m2"}) in rec.of("order"), what="order update m2")
    flood(lone_surrogate, "m3")
    clock.now += 0.2  # a minute after the first line
    flood(lone_surrogate, "m4")

    said = "(this line repeats at most once a minute, with counts)"
    expected = [
        ("a", f"malformed JSON from [a] on on_order, skipped: JSON is malformed: invalid character (byte 0) {said}"),
        ("b", f"malformed JSON from [b] on on_order, skipped: JSON is malformed: invalid character (byte 0) {said}"),
        ("a", "malformed JSON from [a] on on_order, skipped: JSON is malformed: invalid utf-16 surrogate pair "
              "(byte 30) (49999 more since the last such line, 50001 in all)"),
    ]
    if through_on_log:
        assert [(name, text) for name, level, text in rec.logs() if "malformed" in text] == expected
        assert all(level == WARN for name, level, text in rec.logs() if "malformed" in text)
        assert "malformed" not in capfd.readouterr().err
    else:
        err = capfd.readouterr().err
        assert [line for line in err.splitlines() if "malformed" in line] == [
            f"[korvane][WARN] {text}" for name, text in expected]
    assert len(rec.of("order")) == 4


def test_feed_given_a_broker_at_log_level_error_writes_no_line_about_messages_that_are_not_json(
        make_broker, run_feed, capfd):
    a = make_broker("a")
    feed, rec = run_feed([creds("a", a, min_log_level=LogLevel.ERROR)])
    rec.wait_count("open", 1)
    a.send('\ufeff{"t":"om","norenordno":"1"}', {"t": "om", "norenordno": "2"})
    rec.wait_count("order", 1)
    assert [text for name, level, text in rec.logs() if "malformed" in text] == []
    assert "malformed" not in capfd.readouterr().err


@pytest.mark.parametrize("text, shown", [
    ("plain text, caf\u00e9 \u20ac \U0001f600", "plain text, caf\u00e9 \u20ac \U0001f600"),
    ("a\nforged line\r\x1b]0;title\x07 and \x00 \x7f", "a?forged line??]0;title? and ? ?"),
    ("next line\x85, C1 \x9b31m", "next line?, C1 ?31m"),
    ("separators \u2028 \u2029", "separators ? ?"),
    ("bidi \u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069 end",
     "bidi ???????????? end"),
    ("zero width joiner \u200d stays, lone surrogate \udc00 goes", "zero width joiner \u200d stays, lone surrogate ? goes"),
], ids=["printable", "c0-del", "c1", "separators", "direction-controls", "surrogate"])
def test_peer_text_quoted_in_a_python_line_shows_unprintable_and_direction_characters_as_question_marks(
        text, shown):
    from korvane import _bridge_probe as probe

    assert probe.printable(text) == shown
