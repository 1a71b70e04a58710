import copy
import pickle

import pytest

import korvane.feed_merge as fm
from korvane.feed_merge import AccessType, Credentials, LogLevel, MergedFeed, TimescaleConfig

CRED_ARGS = ("broker-a", "wss://127.0.0.1:9443/ws", "user-1", "token-1")
TS_ARGS = ("127.0.0.1", "market", "writer", "secret")

CRED_ATTRS = ("access_type", "enable_ip_pinning", "idle_ping_timeout", "min_log_level", "name",
              "ping_payload", "ping_reply_timeout", "token", "user_id", "verify_ssl",
              "ws_endpoint")
TS_ATTRS = ("auto_bootstrap_schema", "connect_timeout", "dbname", "host", "password", "port",
            "table", "table_mode", "user")

CRED_CHECKSUMS = (0x72B5103, 0x173D84C, 0x241825D)
TS_CHECKSUMS = (0xA924288, 0x7CC8513, 0xACE5CE9)


# Module level, so that pickle can find them by name.
class ExtendedCredentials(Credentials):
    pass


class ExtendedTimescaleConfig(TimescaleConfig):
    pass


def attrs(obj, names):
    return tuple(getattr(obj, n) for n in names)


def custom_credentials():
    return Credentials("b", "wss://127.0.0.1:1/x", "u", "t", AccessType.MOB, False, True,
                       1.5, 0.5, "", LogLevel.DEBUG)


def custom_timescale():
    return TimescaleConfig("db.local", "d", "u", "p", 6543, "bars", fm.TableMode.SINGLE, 0.25,
                           False)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "make, names",
    [
        (lambda: Credentials(*CRED_ARGS), CRED_ATTRS),
        (custom_credentials, CRED_ATTRS),
        (lambda: TimescaleConfig(*TS_ARGS), TS_ATTRS),
        (custom_timescale, TS_ATTRS),
    ],
)
def test_pickle_given_settings_object_round_trips(make, names, protocol):
    original = make()
    restored = pickle.loads(pickle.dumps(original, protocol))
    assert type(restored) is type(original)
    assert attrs(restored, names) == attrs(original, names)
    for value, back in zip(attrs(original, names), attrs(restored, names)):
        assert type(back) is type(value)


def test_pickle_given_default_credentials_restores_enum_members():
    restored = pickle.loads(pickle.dumps(Credentials(*CRED_ARGS)))
    assert restored.access_type is AccessType.API
    assert restored.min_log_level is LogLevel.INFO


def test_pickle_given_default_timescale_config_keeps_plain_text_and_int():
    restored = pickle.loads(pickle.dumps(TimescaleConfig(*TS_ARGS)))
    assert restored.table_mode == "per_timeframe" and type(restored.table_mode) is str
    assert restored.port == 5432 and type(restored.port) is int


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copy_given_settings_objects_gives_equal_independent_objects(copier):
    for original, names in ((custom_credentials(), CRED_ATTRS), (custom_timescale(), TS_ATTRS)):
        duplicate = copier(original)
        assert duplicate is not original
        assert attrs(duplicate, names) == attrs(original, names)


def test_reduce_given_default_credentials_is_long_form_in_alphabetical_order():
    c = Credentials(*CRED_ARGS)
    assert c.__reduce__() == (
        fm.__pyx_unpickle_Credentials,
        (Credentials, 0x72B5103, None),
        (AccessType.API, False, 3.0, LogLevel.INFO, "broker-a", '{"t":"h"}', 2.0, "token-1",
         "user-1", True, "wss://127.0.0.1:9443/ws"),
    )


def test_reduce_given_timescale_config_without_texts_is_short_form():
    t = TimescaleConfig(*TS_ARGS)
    for name in ("host", "dbname", "user", "password", "table", "table_mode"):
        delattr(t, name)
    assert t.__reduce__() == (
        fm.__pyx_unpickle_TimescaleConfig,
        (TimescaleConfig, 0xA924288, (True, 5.0, None, None, None, 5432, None, None, None)),
    )
    t.user = "back"
    assert len(t.__reduce__()) == 3


def test_reduce_given_credentials_without_references_is_short_form():
    # The constructor refuses None texts: the state of a new object serves.
    c = Credentials.__new__(Credentials)
    c.idle_ping_timeout, c.ping_reply_timeout = 1.0, 2.0
    assert c.__reduce__() == (
        fm.__pyx_unpickle_Credentials,
        (Credentials, 0x72B5103,
         (None, False, 1.0, None, None, None, 2.0, None, None, False, None)),
    )
    c.min_log_level = 0  # an object field alone makes the long form
    assert len(c.__reduce__()) == 3


def test_reduce_given_extra_argument_raises_count_error():
    with pytest.raises(TypeError,
                       match=r"^__reduce\w*\(\) takes exactly 0 positional arguments \(1 given\)$"):
        Credentials(*CRED_ARGS).__reduce__(1)


@pytest.mark.parametrize(
    "extended, args, size, checksum",
    [(ExtendedCredentials, CRED_ARGS, 11, 0x72B5103),
     (ExtendedTimescaleConfig, TS_ARGS, 9, 0xA924288)],
)
def test_pickle_given_subclass_instance_keeps_class_and_extra_attributes(extended, args, size,
                                                                          checksum):
    plain = extended(*args)
    func, call_args, state = plain.__reduce__()
    assert call_args[0] is extended and len(state) == size

    obj = extended(*args)
    obj.note = {"desk": 7}
    func, call_args, state = obj.__reduce__()
    assert call_args == (extended, checksum, None)
    assert len(state) == size + 1 and state[-1] == {"note": {"desk": 7}}

    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is extended
    assert restored.note == {"desk": 7}
    assert restored.__reduce__()[2] == state


@pytest.mark.parametrize(
    "unpickle, cls, checksum",
    [(fm.__pyx_unpickle_Credentials, Credentials, c) for c in CRED_CHECKSUMS]
    + [(fm.__pyx_unpickle_TimescaleConfig, TimescaleConfig, c) for c in TS_CHECKSUMS],
)
def test_unpickle_given_accepted_checksum_and_no_state_gives_blank_object(unpickle, cls,
                                                                          checksum):
    obj = unpickle(cls, checksum, None)
    assert type(obj) is cls
    if cls is TimescaleConfig:
        assert attrs(obj, TS_ATTRS) == (False, 0.0, None, None, None, 0, None, None, None)
    else:
        assert attrs(obj, CRED_ATTRS) == (None, False, 0.0, None, None, None, 0.0, None, None,
                                          False, None)


def test_unpickle_given_subclass_type_builds_subclass_without_running_init():
    obj = fm.__pyx_unpickle_Credentials(ExtendedCredentials, CRED_CHECKSUMS[0], None)
    assert type(obj) is ExtendedCredentials and obj.name is None


@pytest.mark.parametrize(
    "unpickle, cls, checksum, shown, fields",
    [
        (fm.__pyx_unpickle_Credentials, Credentials, 0x1234, "0x1234",
         "(0x72b5103, 0x173d84c, 0x241825d) = (access_type, enable_ip_pinning, "
         "idle_ping_timeout, min_log_level, name, ping_payload, ping_reply_timeout, token, "
         "user_id, verify_ssl, ws_endpoint)"),
        (fm.__pyx_unpickle_TimescaleConfig, TimescaleConfig, 0x72B5103, "0x72b5103",
         "(0xa924288, 0x7cc8513, 0xace5ce9) = (auto_bootstrap_schema, connect_timeout, dbname, "
         "host, password, port, table, table_mode, user)"),
        # only the low 32 bits are shown
        (fm.__pyx_unpickle_Credentials, Credentials, 0x100001234, "0x1234", None),
    ],
)
def test_unpickle_given_unknown_checksum_raises_pickle_error(unpickle, cls, checksum, shown,
                                                             fields):
    with pytest.raises(pickle.PickleError) as info:
        unpickle(cls, checksum, None)
    assert type(info.value) is pickle.PickleError
    message = str(info.value)
    assert message.startswith(f"Incompatible checksums ({shown} vs ")
    if fields is not None:
        assert message == f"Incompatible checksums ({shown} vs {fields})"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: fm.__pyx_unpickle_Credentials(Credentials, CRED_CHECKSUMS[0]), TypeError,
         "__pyx_unpickle_Credentials() takes exactly 3 positional arguments (2 given)"),
        (lambda: fm.__pyx_unpickle_TimescaleConfig(TimescaleConfig, 1, None, 4), TypeError,
         "__pyx_unpickle_TimescaleConfig() takes exactly 3 positional arguments (4 given)"),
        (lambda: fm.__pyx_unpickle_Credentials(Credentials, CRED_CHECKSUMS[0], []), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        (lambda: fm.__pyx_unpickle_Credentials(Credentials, "x", None), TypeError, None),
        (lambda: fm.__pyx_unpickle_Credentials(Credentials, 2**64, None), OverflowError, None),
        (lambda: fm.__pyx_unpickle_Credentials(TimescaleConfig, CRED_CHECKSUMS[0], None),
         TypeError, None),
        (lambda: fm.__pyx_unpickle_TimescaleConfig(int, TS_CHECKSUMS[0], None), TypeError,
         None),
    ],
)
def test_unpickle_given_bad_arguments_raises(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_setstate_given_non_tuple_raises_type_error():
    c = Credentials(*CRED_ARGS)
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        c.__setstate__(list(c.__reduce__()[2]))
    with pytest.raises(TypeError):
        c.__setstate__(None)
    with pytest.raises(TypeError,
                       match=r"^__setstate\w*\(\) takes exactly 1 positional argument \(0 given\)$"):
        c.__setstate__()


def test_setstate_given_short_tuple_applies_items_then_raises_index_error():
    c = Credentials(*CRED_ARGS)
    state = (AccessType.WEB, True, 9.0, 3, "n", "p", 8.0, "t", "u", False)
    with pytest.raises(IndexError):
        c.__setstate__(state)
    assert attrs(c, CRED_ATTRS[:10]) == state
    assert c.ws_endpoint == CRED_ARGS[1]


def test_setstate_given_bad_item_keeps_earlier_items_applied():
    t = TimescaleConfig(*TS_ARGS)
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        t.__setstate__((0, 7, "d2", 99, "p2", 1, "t", "single", "u"))
    assert (t.auto_bootstrap_schema, t.connect_timeout, t.dbname) == (False, 7.0, "d2")
    assert t.host == TS_ARGS[0]


def test_setstate_given_items_converts_like_the_setters():
    t = TimescaleConfig(*TS_ARGS)
    t.__setstate__(("yes", 3, None, "h", None, 80.9, None, None, None))
    assert attrs(t, TS_ATTRS) == (True, 3.0, None, "h", None, 80, None, None, None)


def test_setstate_given_extra_dict_on_class_without_dict_raises_attribute_error():
    c = Credentials(*CRED_ARGS)
    state = c.__reduce__()[2] + ({"note": 1},)
    with pytest.raises(AttributeError):
        c.__setstate__(state)
    # An empty extra dict is not applied at all.
    c.__setstate__(c.__reduce__()[2] + ({},))


def test_setstate_given_extra_dict_updates_subclass_instance_dict():
    obj = ExtendedCredentials(*CRED_ARGS)
    obj.kept = 1
    obj.__setstate__(obj.__reduce__()[2][:11] + ({"note": 2},))
    assert obj.__dict__ == {"kept": 1, "note": 2}


@pytest.mark.parametrize(
    "action",
    [
        lambda f: pickle.dumps(f),
        lambda f: copy.copy(f),
        lambda f: copy.deepcopy(f),
        lambda f: f.__reduce__(),
        lambda f: f.__reduce_ex__(2),
        lambda f: f.__setstate__(()),
    ],
)
def test_merged_feed_given_pickling_refuses(action):
    feed = MergedFeed.__new__(MergedFeed)
    with pytest.raises(TypeError) as info:
        action(feed)
    assert str(info.value) == "self._bridge cannot be converted to a Python object for pickling"
