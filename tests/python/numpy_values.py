"""numpy for the argument tables' rows of numpy values: the module where it
is installed; elsewhere a stand-in whose values are never looked at, because
those rows are skipped."""

import pytest

try:
    import numpy as _numpy
except ImportError:
    _numpy = None


class _Absent:
    def __getattr__(self, name):
        return lambda *args: None


np = _numpy if _numpy is not None else _Absent()


def with_numpy(*values):
    """A table row that needs numpy's values."""
    return pytest.param(*values, marks=pytest.mark.skipif(_numpy is None, reason="numpy is not installed"))
