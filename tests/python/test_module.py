import pydoc

import pytest

import korvane.feed_merge as fm


PUBLIC = ["Credentials", "TimescaleConfig", "MergedFeed", "FeedType", "AccessType", "TableMode", "LogLevel"]


def test_module_given_import_namespace_holds_public_names_in_creation_order():
    names = [n for n in vars(fm) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "Credentials", "TimescaleConfig", "MergedFeed",
        "FeedType",
        "_threading", "_IntEnum", "_StrEnum", "_msgspec",
        "AccessType", "TableMode", "LogLevel",
        "__pyx_unpickle_Credentials", "__pyx_unpickle_TimescaleConfig",
    ]


def test_module_given_import_has_a_docstring_and_no_stray_entries():
    assert fm.__doc__.startswith("Merged live market data from several broker accounts, with candles.\n")
    assert fm.__name__ == "korvane.feed_merge"
    dunders = {n for n in vars(fm) if n.startswith("__") and not n.startswith("__pyx_")}
    assert dunders <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                       "__file__", "__builtins__", "__all__"}


def test_module_given_import_lists_only_its_own_names_as_public():
    assert fm.__all__ == PUBLIC
    # The modules it uses are there under private names only.
    assert [n for n in dir(fm) if not n.startswith("_")] == sorted(PUBLIC)
    namespace = {}
    exec("from korvane.feed_merge import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(PUBLIC)


@pytest.mark.parametrize(
    "enum_cls, base, members",
    [
        ("FeedType", "IntEnum", {"Touchline": 0, "SnapQuote": 1}),
        ("AccessType", "StrEnum", {"API": "API", "WEB": "WEB", "MOB": "MOB"}),
        ("TableMode", "StrEnum", {"SINGLE": "single", "TIMEFRAME": "per_timeframe"}),
        ("LogLevel", "IntEnum", {"DEBUG": 0, "INFO": 1, "WARN": 2, "ERROR": 3}),
    ],
)
def test_enum_given_class_has_its_base_members_and_module(enum_cls, base, members):
    import enum

    cls = getattr(fm, enum_cls)
    assert cls.__module__ == "korvane.feed_merge"
    assert cls.__bases__ == (getattr(enum, base),)
    assert {m.name: m.value for m in cls} == members
    for name, value in members.items():
        member = cls(value)
        assert member is getattr(cls, name)
        assert member == value
        assert type(member.value) is type(value)


def test_enum_given_values_behaves_as_ints_and_strs():
    assert fm.FeedType(1) is fm.FeedType.SnapQuote
    assert fm.FeedType.Touchline == 0
    assert int(fm.LogLevel.ERROR) == 3
    assert fm.AccessType.MOB == "MOB"
    assert fm.AccessType("WEB") is fm.AccessType.WEB
    assert fm.TableMode.TIMEFRAME.value == "per_timeframe"
    assert fm.TableMode("single") is fm.TableMode.SINGLE
    assert all(isinstance(m, str) for m in fm.TableMode)


def test_feed_type_given_unknown_value_raises_value_error():
    with pytest.raises(ValueError, match=r"^2 is not a valid FeedType$"):
        fm.FeedType(2)
    with pytest.raises(ValueError, match=r"^-1 is not a valid FeedType$"):
        fm.FeedType(-1)


def test_module_given_removal_from_sys_modules_reimport_gives_same_object(run_fresh):
    result = run_fresh(
        """
        import sys
        import korvane.feed_merge as first
        # socket is imported only when an asyncio queue is first enabled
        assert "socket" not in sys.modules, "socket imported"
        cls = first.Credentials
        del sys.modules["korvane.feed_merge"]
        import korvane.feed_merge as second
        assert second is first, "new module object"
        assert second.Credentials is cls, "classes rebuilt"
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_module_given_second_module_object_exec_raises_runtime_error(run_fresh):
    # Two module objects can only exist when both are created before either is
    # executed; executing the second must be refused.
    result = run_fresh(
        """
        import _imp, importlib.util
        spec = importlib.util.find_spec("korvane.feed_merge")
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        _imp.exec_dynamic(first)  # the same object again is a no-op
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "Module 'feed_merge' has already been imported. Re-initialisation is not supported.\n"
    )


def test_module_given_subinterpreter_import_raises_import_error(run_fresh):
    _interpreters = pytest.importorskip(
        "_interpreters", reason="this CPython has no low-level subinterpreter module"
    )
    # A legacy-config subinterpreter shares the GIL and allows any extension,
    # so the module's own one-interpreter check is what refuses it.
    result = run_fresh(
        """
        import _interpreters
        import korvane.feed_merge
        interp = _interpreters.create("legacy")
        try:
            err = _interpreters.run_string(interp, "import korvane.feed_merge")
        finally:
            _interpreters.destroy(interp)
        print(err.type.__name__ + ": " + err.msg)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "ImportError: Interpreter change detected - this module can only be loaded "
        "into one interpreter per process.\n"
    )


def test_module_given_msgspec_missing_import_fails_with_its_import_error(run_fresh):
    result = run_fresh(
        """
        import sys
        import traceback

        class NotInstalled:
            def find_spec(self, name, path=None, target=None):
                if name == "msgspec":
                    raise ModuleNotFoundError("No module named 'msgspec'", name=name)

        sys.meta_path.insert(0, NotInstalled())
        try:
            import korvane.feed_merge
        except ImportError as e:
            print(type(e).__name__, e)
            print([f.name for f in traceback.extract_tb(e.__traceback__)])
        print("korvane.feed_merge" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    error, frames, registered = result.stdout.splitlines()
    assert error == "ModuleNotFoundError No module named 'msgspec'"
    assert "'init korvane.feed_merge'" in frames
    assert registered == "False"


# ---- help() ------------------------------------------------------------------------


def _signature_items(doc):
    """(name, default text or None) of each parameter of a class docstring's
    first line, "Name(type a, b=1, ...)"."""
    line = doc.split("\n", 1)[0]
    inner = line[line.index("(") + 1:line.rindex(")")]
    items, depth, current = [], 0, ""
    for ch in inner:
        depth += (ch in "{[(") - (ch in "}])")
        if ch == "," and depth == 0:
            items.append(current.strip())
            current = ""
        else:
            current += ch
    items.append(current.strip())
    out = []
    for item in items:
        head, eq, default = item.partition("=")
        out.append((head.split()[-1], default if eq else None))
    return out


@pytest.mark.parametrize("cls, required", [
    (fm.Credentials, ("a", "wss://h.example/", "U1", "tok")),
    (fm.TimescaleConfig, ("h", "db", "u", "pw")),
])
def test_docstring_given_a_settings_class_its_signature_line_is_the_constructors(cls, required):
    # The signature line is written out in the docstring: it must name the
    # constructor's parameters in their order, with their real defaults.
    items = _signature_items(cls.__doc__)
    assert [default is None for _, default in items] == [True] * len(required) + \
        [False] * (len(items) - len(required))
    plain = cls(*required)
    for name, default in items[len(required):]:
        assert getattr(plain, name) == eval(default, vars(fm)), name
    values = list(required) + [eval(default, vars(fm)) for _, default in items[len(required):]]
    by_keyword = cls(**{name: value for (name, _), value in zip(items, values)})
    for name, _ in items:
        assert getattr(by_keyword, name) == getattr(plain, name), name


def test_docstring_given_merged_feed_its_signature_line_names_the_constructors_parameters():
    items = _signature_items(fm.MergedFeed.__doc__)
    assert items[0] == ("brokers", None)
    arguments = {name: eval(default, vars(fm)) for name, default in items[1:]}
    assert arguments["exchange_anchors"] == {
        "NSE": 13500, "BSE": 13500, "NFO": 13500, "BFO": 13500, "MCX": 12600, "CDS": 12600, "BCD": 12600}
    feed = fm.MergedFeed(brokers=[fm.Credentials("a", "wss://h.example/", "U1", "tok")], **arguments)
    assert feed.broker_count == 1


def test_help_given_the_module_documents_every_public_name_without_c_types():
    text = pydoc.render_doc(fm, renderer=pydoc.plaintext)
    assert "-> void" not in text
    for name in PUBLIC:
        doc = getattr(fm, name).__doc__
        assert doc and len(doc.split()) > 8, name
    # Every method and property a program uses, the asyncio ones included.
    members = [name for name in vars(fm.MergedFeed) if not name.startswith("__")]
    assert {"start", "stop", "subscribe", "unsubscribe", "wait_connected", "run", "broker_count",
            "dropped_ticks", "dropped_candles", "on_tick", "on_log", "_enable_async_ticks",
            "_pop_tick"} <= set(members)
    for name in members:
        assert getattr(fm.MergedFeed, name).__doc__, name
