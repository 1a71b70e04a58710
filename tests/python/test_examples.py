"""The examples for real accounts, run as a user runs them, against stand-in brokers."""

import os
import signal
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = ["real_accounts.py", "asyncio_consumer.py"]


@pytest.mark.parametrize("script", EXAMPLES)
def test_example_given_no_accounts_file_says_to_copy_the_example(script, tmp_path):
    result = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), "accounts.toml"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    example = os.path.join(ROOT, "examples", "accounts.example.toml")
    assert result.stderr.strip() == (
        f"accounts.toml: no such file. Copy {example} to accounts.toml and edit it: "
        "the brokers' endpoints, user ids and the variables that hold their tokens.")


@pytest.mark.parametrize("script", EXAMPLES)
def test_example_given_both_lists_subscribes_touchline_and_snap_quote(script, tmp_path, make_broker):
    # The feed trusts the stand-ins' CA through SSL_CERT_FILE, which the
    # session's CA fixture has set and the example inherits.
    primary, backup = make_broker("primary"), make_broker("backup")
    (tmp_path / "accounts.toml").write_text(f"""
[[broker]]
name = "primary"
ws_endpoint = "{primary.endpoint}"
user_id = "AB1234"
token_env = "EXAMPLE_PRIMARY_TOKEN"

[[broker]]
name = "backup"
ws_endpoint = "{backup.endpoint}"
user_id = "CD5678"
token_env = "EXAMPLE_BACKUP_TOKEN"
access_type = "WEB"

[subscribe]
touchline = ["NSE|26000", "NFO|35001"]
snap_quote = ["NSE|2885"]
""")
    env = dict(os.environ, EXAMPLE_PRIMARY_TOKEN="tok-p", EXAMPLE_BACKUP_TOKEN="tok-b")
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", script), "accounts.toml"],
                               cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for broker in (primary, backup):
            # "t" is the touchline request, "d" the snap-quote (depth) one.
            broker.wait_for(lambda b=broker: {kind for kind, _ in b.subscriptions()} >= {"t", "d"}, timeout=20)
            assert sorted(broker.subscriptions()) == [("d", ["NSE|2885"]), ("t", ["NSE|26000", "NFO|35001"])]
    finally:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    assert "Traceback" not in err, err
