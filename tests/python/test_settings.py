import gc
import weakref
from decimal import Decimal

import pytest

from korvane.feed_merge import AccessType, Credentials, LogLevel, TableMode, TimescaleConfig
from numpy_values import np, with_numpy

CRED_ARGS = ("broker-a", "wss://127.0.0.1:9443/ws", "user-1", "token-1")
TS_ARGS = ("127.0.0.1", "market", "writer", "secret")


class StrSub(str):
    pass


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __int__(self):
        return 77


class FloatOnly:
    def __float__(self):
        return 1.25


class HasValue:
    def __init__(self, value):
        self.value = value


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


def test_credentials_given_required_texts_only_has_defaults():
    c = Credentials(*CRED_ARGS)
    assert (c.name, c.ws_endpoint, c.user_id, c.token) == CRED_ARGS
    assert c.access_type is AccessType.API
    assert c.verify_ssl is True
    assert c.enable_ip_pinning is False
    assert c.idle_ping_timeout == 3.0 and type(c.idle_ping_timeout) is float
    assert c.ping_reply_timeout == 2.0
    assert c.ping_payload == '{"t":"h"}'
    assert c.min_log_level is LogLevel.INFO


def test_credentials_given_every_argument_by_keyword_stores_them():
    marker = object()
    c = Credentials(
        token="t", user_id="u", ws_endpoint="w", name="n", access_type=marker,
        verify_ssl=False, enable_ip_pinning=True, idle_ping_timeout=7,
        ping_reply_timeout=IndexOnly(4), ping_payload="ping", min_log_level=42,
    )
    assert (c.name, c.ws_endpoint, c.user_id, c.token) == ("n", "w", "u", "t")
    assert c.access_type is marker
    assert (c.verify_ssl, c.enable_ip_pinning) == (False, True)
    assert (c.idle_ping_timeout, c.ping_reply_timeout) == (7.0, 4.0)
    assert c.ping_payload == "ping"
    assert c.min_log_level == 42


def test_timescale_config_given_required_texts_only_has_defaults():
    t = TimescaleConfig(*TS_ARGS)
    assert (t.host, t.dbname, t.user, t.password) == TS_ARGS
    assert t.port == 5432 and type(t.port) is int
    assert t.table == "candles"
    assert t.table_mode == "per_timeframe" and type(t.table_mode) is str
    assert t.connect_timeout == 5.0
    assert t.auto_bootstrap_schema is True


@pytest.mark.parametrize(
    "kwargs, attr, stored",
    [
        ({"verify_ssl": False}, "verify_ssl", False),
        ({"enable_ip_pinning": True}, "enable_ip_pinning", True),
        ({"idle_ping_timeout": 5}, "idle_ping_timeout", 5.0),
        ({"idle_ping_timeout": IndexOnly(9)}, "idle_ping_timeout", 9.0),
        ({"ping_reply_timeout": FloatOnly()}, "ping_reply_timeout", 1.25),
        ({"ping_payload": ""}, "ping_payload", ""),
        ({"access_type": "WEB"}, "access_type", "WEB"),
        ({"min_log_level": None}, "min_log_level", None),
        # what a DataFrame or an array gives
        with_numpy({"verify_ssl": np.False_}, "verify_ssl", False),
        with_numpy({"enable_ip_pinning": np.True_}, "enable_ip_pinning", True),
        with_numpy({"idle_ping_timeout": np.float32(1.5)}, "idle_ping_timeout", 1.5),
        with_numpy({"ping_reply_timeout": np.int64(4)}, "ping_reply_timeout", 4.0),
    ],
)
def test_credentials_given_accepted_argument_stores_converted_value(kwargs, attr, stored):
    args = dict(zip(("name", "ws_endpoint", "user_id", "token"), CRED_ARGS))
    args.update(kwargs)
    value = getattr(Credentials(**args), attr)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"name": StrSub("x")}, TypeError,
         "Argument 'name' has incorrect type (expected str, got StrSub)"),
        ({"ws_endpoint": b"wss://x"}, TypeError,
         "Argument 'ws_endpoint' has incorrect type (expected str, got bytes)"),
        ({"token": AccessType.API}, TypeError,
         "Argument 'token' has incorrect type (expected str, got AccessType)"),
        ({"verify_ssl": 1}, TypeError,
         "Argument 'verify_ssl' has incorrect type (expected bool, got int)"),
        ({"enable_ip_pinning": "yes"}, TypeError,
         "Argument 'enable_ip_pinning' has incorrect type (expected bool, got str)"),
        ({"ping_payload": 7}, TypeError,
         "Argument 'ping_payload' has incorrect type (expected str, got int)"),
        ({"idle_ping_timeout": "5"}, TypeError,
         "idle_ping_timeout of broker 'broker-a' must be a number of seconds, got str"),
        ({"ping_reply_timeout": None}, TypeError,
         "ping_reply_timeout of broker 'broker-a' must be a number of seconds, got None"),
        ({"ping_reply_timeout": True}, TypeError,
         "ping_reply_timeout of broker 'broker-a' must be a number of seconds, got bool"),
        # numbers that have no float value
        ({"idle_ping_timeout": Decimal("sNaN")}, ValueError,
         "idle_ping_timeout of broker 'broker-a' must be a finite number of seconds, got Decimal('sNaN')"),
        ({"ping_reply_timeout": 10**400}, ValueError,
         f"ping_reply_timeout of broker 'broker-a' must be a finite number of seconds, got {10**400}"),
        ({"ping_reply_timeout": 10**5000}, ValueError,
         "ping_reply_timeout of broker 'broker-a' must be a finite number of seconds, got an int of 16610 bits"),
        # a type outside the builtins by its full name
        with_numpy({"name": np.str_("x")}, TypeError,
                   "Argument 'name' has incorrect type (expected str, got numpy.str_)"),
        with_numpy({"verify_ssl": np.int64(1)}, TypeError,
                   "Argument 'verify_ssl' has incorrect type (expected bool, got numpy.int64)"),
        with_numpy({"ping_payload": np.str_("ping")}, TypeError,
                   "Argument 'ping_payload' has incorrect type (expected str, got numpy.str_)"),
        with_numpy({"idle_ping_timeout": np.True_}, TypeError,
                   "idle_ping_timeout of broker 'broker-a' must be a number of seconds, got numpy.bool"),
        # a required text, or a flag, is never None: an unset environment
        # variable would give a token of None, verify_ssl=None would turn
        # certificate checking off
        ({"name": None}, TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"token": None}, TypeError, "Argument 'token' has incorrect type (expected str, got NoneType)"),
        ({"ping_payload": None}, TypeError,
         "Argument 'ping_payload' has incorrect type (expected str, got NoneType)"),
        ({"verify_ssl": None}, TypeError, "Argument 'verify_ssl' has incorrect type (expected bool, got NoneType)"),
        ({"enable_ip_pinning": None}, TypeError,
         "Argument 'enable_ip_pinning' has incorrect type (expected bool, got NoneType)"),
        # The types are checked in parameter order, before the numbers are converted.
        ({"name": 1, "idle_ping_timeout": "x"}, TypeError,
         "Argument 'name' has incorrect type (expected str, got int)"),
        ({"verify_ssl": 1, "user_id": 2}, TypeError,
         "Argument 'user_id' has incorrect type (expected str, got int)"),
        ({"ping_payload": 1, "enable_ip_pinning": 0}, TypeError,
         "Argument 'enable_ip_pinning' has incorrect type (expected bool, got int)"),
    ],
)
def test_credentials_given_refused_argument_raises(kwargs, error, message):
    args = dict(zip(("name", "ws_endpoint", "user_id", "token"), CRED_ARGS))
    args.update(kwargs)
    with pytest.raises(error) as info:
        Credentials(**args)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, attr, stored",
    [
        ({"port": 5432.9}, "port", 5432),
        ({"port": 1}, "port", 1),
        ({"port": 65535}, "port", 65535),
        ({"port": 1.9}, "port", 1),
        ({"port": LogLevel.ERROR}, "port", 3),
        ({"port": IntOnly()}, "port", 77),
        # an integer by operator.index
        ({"port": IndexOnly(6543)}, "port", 6543),
        with_numpy({"port": np.int64(6543)}, "port", 6543),
        with_numpy({"port": np.uint16(5433)}, "port", 5433),
        with_numpy({"auto_bootstrap_schema": np.False_}, "auto_bootstrap_schema", False),
        with_numpy({"auto_bootstrap_schema": np.int8(1)}, "auto_bootstrap_schema", True),
        with_numpy({"connect_timeout": np.float64(2.5)}, "connect_timeout", 2.5),
        ({"table_mode": TableMode.SINGLE}, "table_mode", "single"),
        # a plain text naming a member's value stands for that member
        ({"table_mode": "single"}, "table_mode", "single"),
        ({"table_mode": "per_timeframe"}, "table_mode", "per_timeframe"),
        ({"table_mode": StrSub("single")}, "table_mode", "single"),
        ({"table_mode": HasValue("custom")}, "table_mode", "custom"),
        ({"table_mode": HasValue(None)}, "table_mode", None),
        ({"auto_bootstrap_schema": 0}, "auto_bootstrap_schema", False),
        ({"auto_bootstrap_schema": 1}, "auto_bootstrap_schema", True),
        ({"auto_bootstrap_schema": False}, "auto_bootstrap_schema", False),
        ({"connect_timeout": 1}, "connect_timeout", 1.0),
        ({"password": ""}, "password", ""),
    ],
)
def test_timescale_config_given_accepted_argument_stores_converted_value(kwargs, attr, stored):
    args = dict(zip(("host", "dbname", "user", "password"), TS_ARGS))
    args.update(kwargs)
    value = getattr(TimescaleConfig(**args), attr)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        # a port no server listens on is refused here, not at the first connection
        (TS_ARGS, {"port": 0}, ValueError, "port must be at least 1, got 0"),
        (TS_ARGS, {"port": 0.5}, ValueError, "port must be at least 1, got 0.5"),
        (TS_ARGS, {"port": -7.9}, ValueError, "port must be at least 1, got -7.9"),
        (TS_ARGS, {"port": 65536}, ValueError, "port must be at most 65535, got 65536"),
        (TS_ARGS, {"port": 2**31}, ValueError, "port must be at most 65535, got 2147483648"),
        (TS_ARGS, {"port": 2**70}, ValueError, "port must be at most 65535, got 1180591620717411303424"),
        (TS_ARGS, {"port": float("inf")}, ValueError, "port must be a finite number, got inf"),
        (TS_ARGS, {"port": True}, TypeError, "port must be a number, got bool"),
        (TS_ARGS, {"port": "5432"}, TypeError, "port must be an int, got str"),
        (TS_ARGS, {"port": None}, TypeError, "port must be an int, got None"),
        (TS_ARGS, {"connect_timeout": "5"}, TypeError, "connect_timeout must be a number of seconds, got str"),
        (TS_ARGS, {"connect_timeout": Decimal("sNaN")}, ValueError,
         "connect_timeout must be a finite number of seconds, got Decimal('sNaN')"),
        (TS_ARGS, {"auto_bootstrap_schema": BadBool()}, TypeError,
         f"auto_bootstrap_schema must be True or False, got {__name__}.BadBool"),
        (TS_ARGS, {"auto_bootstrap_schema": None}, TypeError, "auto_bootstrap_schema must be True or False, got None"),
        (TS_ARGS, {"auto_bootstrap_schema": "no"}, TypeError, "auto_bootstrap_schema must be True or False, got str"),
        (TS_ARGS, {"auto_bootstrap_schema": []}, TypeError, "auto_bootstrap_schema must be True or False, got list"),
        (TS_ARGS, {"table": None}, TypeError, "Argument 'table' has incorrect type (expected str, got NoneType)"),
        (("h", "d", "u", None), {}, TypeError, "Argument 'password' has incorrect type (expected str, got NoneType)"),
        ((None, "d", "u", "p"), {}, TypeError, "Argument 'host' has incorrect type (expected str, got NoneType)"),
        (TS_ARGS, {"table_mode": "weekly"}, ValueError,
         "table_mode must be a member of TableMode or one of its values 'single', 'per_timeframe', "
         "got 'weekly'"),
        (TS_ARGS, {"table_mode": AccessType.API}, ValueError,
         "table_mode must be a member of TableMode or one of its values 'single', 'per_timeframe', "
         "got <AccessType.API: 'API'>"),
        (TS_ARGS, {"table_mode": 5}, TypeError, "table_mode must be a TableMode, got 5"),
        (TS_ARGS, {"table_mode": -10**5000}, TypeError, "table_mode must be a TableMode, got an int of 16610 bits"),
        (TS_ARGS, {"table_mode": HasValue(3)}, TypeError, "Expected str, got int"),
        (TS_ARGS, {"table_mode": HasValue(StrSub("s"))}, TypeError, "Expected str, got StrSub"),
        (TS_ARGS, {"table": StrSub("t")}, TypeError,
         "Argument 'table' has incorrect type (expected str, got StrSub)"),
        (("h", "d", "u", 1), {}, TypeError,
         "Argument 'password' has incorrect type (expected str, got int)"),
        with_numpy(TS_ARGS, {"port": np.True_}, TypeError, "port must be a number, got numpy.bool"),
        with_numpy(TS_ARGS, {"port": np.float64("nan")}, ValueError, "port must be a finite number, got np.float64(nan)"),
        with_numpy(TS_ARGS, {"port": np.int64(70000)}, ValueError, "port must be at most 65535, got np.int64(70000)"),
        with_numpy(TS_ARGS, {"auto_bootstrap_schema": np.int64(2)}, ValueError,
                   "auto_bootstrap_schema must be True or False, got np.int64(2)"),
        with_numpy(TS_ARGS, {"auto_bootstrap_schema": np.str_("no")}, TypeError,
                   "auto_bootstrap_schema must be True or False, got numpy.str_"),
        with_numpy(TS_ARGS, {"connect_timeout": np.True_}, TypeError,
                   "connect_timeout must be a number of seconds, got numpy.bool"),
        with_numpy(("h", "d", np.str_("u"), "p"), {}, TypeError,
                   "Argument 'user' has incorrect type (expected str, got numpy.str_)"),
        # the texts are checked with the arguments, before port is converted
        ((1, "d", "u", "p"), {"port": "x"}, TypeError, "Argument 'host' has incorrect type (expected str, got int)"),
    ],
)
def test_timescale_config_given_refused_argument_raises(args, kwargs, error, message):
    with pytest.raises(error) as info:
        TimescaleConfig(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Credentials(), "__init__() takes at least 4 positional arguments (0 given)"),
        (lambda: Credentials("a", "b", "c"),
         "__init__() takes at least 4 positional arguments (3 given)"),
        (lambda: Credentials(*CRED_ARGS, *range(8)),
         "__init__() takes at most 11 positional arguments (12 given)"),
        (lambda: TimescaleConfig(*TS_ARGS, *range(6)),
         "__init__() takes at most 9 positional arguments (10 given)"),
        (lambda: Credentials(*CRED_ARGS, bogus=1),
         "__init__() got an unexpected keyword argument 'bogus'"),
        (lambda: Credentials(*CRED_ARGS, name="x"),
         "__init__() got multiple values for keyword argument 'name'"),
        (lambda: TimescaleConfig(*TS_ARGS, host="x"),
         "__init__() got multiple values for keyword argument 'host'"),
    ],
)
def test_constructor_given_wrong_arguments_raises_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_constructor_given_called_again_replaces_fields():
    c = Credentials(*CRED_ARGS, verify_ssl=False)
    c.__init__("n2", "w2", "u2", "t2")
    assert (c.name, c.token, c.verify_ssl) == ("n2", "t2", True)


def test_constructor_given_refused_text_stores_nothing():
    c = Credentials(*CRED_ARGS)
    with pytest.raises(TypeError):
        c.__init__("n2", "w2", "u2", "t2", verify_ssl=0)
    assert (c.name, c.verify_ssl) == (CRED_ARGS[0], True)


def test_timescale_config_given_table_mode_without_value_keeps_earlier_fields():
    t = TimescaleConfig(*TS_ARGS)
    with pytest.raises(TypeError):
        t.__init__("h2", "d2", "u2", "p2", 6000, "t2", 5, 9.0, False)
    assert (t.host, t.port, t.password, t.table) == ("h2", 6000, "p2", "t2")
    assert (t.table_mode, t.connect_timeout, t.auto_bootstrap_schema) == (
        "per_timeframe", 5.0, True)


def test_docstrings_given_classes_start_with_their_signatures():
    assert Credentials.__doc__.split("\n")[0] == (
        "Credentials(str name, str ws_endpoint, str user_id, str token, "
        "access_type=AccessType.API, bool verify_ssl=True, bool enable_ip_pinning=False, "
        "double idle_ping_timeout=3.0, double ping_reply_timeout=2.0, "
        "str ping_payload='{\"t\":\"h\"}', min_log_level=LogLevel.INFO)"
    )
    assert TimescaleConfig.__doc__.split("\n")[0] == (
        "TimescaleConfig(str host, str dbname, str user, str password, int port=5432, "
        "str table='candles', table_mode=TableMode.TIMEFRAME, double connect_timeout=5.0, "
        "bool auto_bootstrap_schema=True)"
    )


TEXT_ATTRS = [(Credentials, CRED_ARGS, a) for a in
              ("name", "ws_endpoint", "user_id", "token", "ping_payload")]
TEXT_ATTRS += [(TimescaleConfig, TS_ARGS, a) for a in
               ("host", "dbname", "user", "password", "table", "table_mode")]


@pytest.mark.parametrize("cls, args, attr", TEXT_ATTRS)
def test_text_attribute_given_values_accepts_exact_str_or_none(cls, args, attr):
    obj = cls(*args)
    setattr(obj, attr, "new")
    assert getattr(obj, attr) == "new"
    for bad, type_name in ((StrSub("x"), "StrSub"), (1, "int"), (b"x", "bytes"),
                           (TableMode.SINGLE, "TableMode")):
        with pytest.raises(TypeError) as info:
            setattr(obj, attr, bad)
        assert str(info.value) == f"Expected str, got {type_name}"
        assert getattr(obj, attr) == "new"
    setattr(obj, attr, None)
    assert getattr(obj, attr) is None
    setattr(obj, attr, "again")
    delattr(obj, attr)
    assert getattr(obj, attr) is None


@pytest.mark.parametrize("attr", ["access_type", "min_log_level"])
def test_object_attribute_given_any_value_stores_it_and_delete_clears(attr):
    c = Credentials(*CRED_ARGS)
    marker = object()
    setattr(c, attr, marker)
    assert getattr(c, attr) is marker
    delattr(c, attr)
    assert getattr(c, attr) is None


FLAG_ATTRS = [(Credentials, CRED_ARGS, "verify_ssl"), (Credentials, CRED_ARGS, "enable_ip_pinning"),
              (TimescaleConfig, TS_ARGS, "auto_bootstrap_schema")]


def _named(cls, attr):
    # How a refusal names the attribute: a broker's setting with the broker.
    return f"{attr} of broker '{CRED_ARGS[0]}'" if cls is Credentials else attr


@pytest.mark.parametrize("cls, args, attr", FLAG_ATTRS)
def test_flag_attribute_given_values_takes_true_false_one_zero_and_refuses_the_rest(cls, args, attr):
    obj = cls(*args)
    for value, stored in ((1, True), (True, True), (LogLevel.INFO, True), (IndexOnly(1), True), (False, False),
                          (0, False)):
        setattr(obj, attr, value)
        assert getattr(obj, attr) is stored
    # None would have meant off (verify_ssl: no certificate check), "x" on.
    for value, error in ((None, TypeError), ("x", TypeError), ([], TypeError), (0.0, TypeError),
                         (BadBool(), TypeError), (2, ValueError)):
        with pytest.raises(error, match=f"^{_named(cls, attr)} must be True or False, got "):
            setattr(obj, attr, value)
        assert getattr(obj, attr) is False
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(obj, attr)


@pytest.mark.parametrize("value, outcome", [
    with_numpy(np.True_, True),
    with_numpy(np.False_, False),
    with_numpy(np.int64(1), True),
    with_numpy(np.uint8(0), False),
    with_numpy(np.int64(2), (ValueError, "got np.int64(2)")),
    with_numpy(np.float64(1.0), (TypeError, "got numpy.float64")),
    with_numpy(np.str_("yes"), (TypeError, "got numpy.str_")),
])
@pytest.mark.parametrize("cls, args, attr", FLAG_ATTRS)
def test_flag_attribute_given_numpy_value_takes_its_booleans_and_integers(cls, args, attr, value, outcome):
    obj = cls(*args)
    setattr(obj, attr, not outcome)
    if isinstance(outcome, bool):
        setattr(obj, attr, value)
        assert getattr(obj, attr) is outcome
    else:
        error, ending = outcome
        with pytest.raises(error) as info:
            setattr(obj, attr, value)
        assert str(info.value) == f"{_named(cls, attr)} must be True or False, {ending}"


NUMBER_ATTRS = [(Credentials, CRED_ARGS, "idle_ping_timeout"),
                (Credentials, CRED_ARGS, "ping_reply_timeout"),
                (TimescaleConfig, TS_ARGS, "connect_timeout")]


@pytest.mark.parametrize("value", [
    True, "3", None, Decimal("sNaN"), 10**400, -2.5, IndexOnly(7), FloatOnly(),
    with_numpy(np.True_), with_numpy(np.float32(0.5)), with_numpy(np.int64(-3)), with_numpy(np.str_("3")),
])
@pytest.mark.parametrize("cls, args, attr", NUMBER_ATTRS + [(TimescaleConfig, TS_ARGS, "port"),
                                                            (TimescaleConfig, TS_ARGS, "auto_bootstrap_schema")])
def test_attribute_given_value_takes_or_refuses_it_as_the_constructor_argument_of_its_name(cls, args, attr, value):
    # Each attribute is also a constructor argument: assigning it must not
    # let through what the constructor refuses (True as 1.0 s), nor refuse
    # in other words.
    try:
        built = getattr(cls(*args, **{attr: value}), attr)
    except (TypeError, ValueError) as e:
        built = (type(e), str(e))
    obj = cls(*args)
    before = getattr(obj, attr)
    try:
        setattr(obj, attr, value)
        assigned = getattr(obj, attr)
    except (TypeError, ValueError) as e:
        assigned = (type(e), str(e))
        assert getattr(obj, attr) == before
    assert assigned == built


@pytest.mark.parametrize("cls, args, attr", NUMBER_ATTRS)
def test_float_attribute_given_values_converts_or_refuses(cls, args, attr):
    obj = cls(*args)
    setattr(obj, attr, 4)
    assert getattr(obj, attr) == 4.0 and type(getattr(obj, attr)) is float
    with pytest.raises(TypeError):
        setattr(obj, attr, "3")
    assert getattr(obj, attr) == 4.0
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(obj, attr)


def test_port_attribute_given_values_converts_or_refuses():
    t = TimescaleConfig(*TS_ARGS)
    t.port = 6543.7
    assert t.port == 6543
    for value, error, message in (("1", TypeError, "port must be an int, got str"),
                                  (2**31, ValueError, "port must be at most 65535, got 2147483648"),
                                  (0, ValueError, "port must be at least 1, got 0"),
                                  (True, TypeError, "port must be a number, got bool")):
        with pytest.raises(error) as info:
            t.port = value
        assert str(info.value) == message
    assert t.port == 6543
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del t.port


@pytest.mark.parametrize("cls, args", [(Credentials, CRED_ARGS), (TimescaleConfig, TS_ARGS)])
def test_unknown_attribute_given_class_or_subclass_instance(cls, args):
    obj = cls(*args)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1

    sub = type("Sub", (cls,), {})(*args)
    sub.extra = 1
    assert sub.__dict__ == {"extra": 1}


def test_credentials_given_cycle_through_object_fields_is_collected():
    class Holder:
        pass

    for attr in ("access_type", "min_log_level"):
        c = Credentials(*CRED_ARGS)
        holder = Holder()
        holder.credentials = c
        setattr(c, attr, holder)
        alive = weakref.ref(holder)
        del c, holder
        gc.collect()
        assert alive() is None, attr


def test_gc_tracking_given_settings_objects():
    assert gc.is_tracked(Credentials(*CRED_ARGS))
    # Texts and numbers only: nothing to collect.
    assert not gc.is_tracked(TimescaleConfig(*TS_ARGS))


def test_subclass_given_resurrecting_finaliser_keeps_object_intact():
    saved = []

    class Keeper(Credentials):
        def __del__(self):
            saved.append(self)

    k = Keeper(*CRED_ARGS)
    k.extra = "kept"
    del k
    gc.collect()
    assert len(saved) == 1
    assert (saved[0].name, saved[0].access_type, saved[0].extra) == (
        CRED_ARGS[0], AccessType.API, "kept")
