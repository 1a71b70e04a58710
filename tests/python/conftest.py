import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_fresh(tmp_path):
    """Runs Python code in a new interpreter process and returns its result.

    For behaviour that depends on the module's process-wide state (first
    import, re-import, other interpreters), which one test process cannot reset.
    """

    def run(code):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=tmp_path,  # so the source tree's korvane/ cannot shadow the install
            capture_output=True,
            text=True,
            timeout=60,
        )

    return run
