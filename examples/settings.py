"""Reads an accounts file (see accounts.example.toml) into the feed's arguments."""

import os
import sys
import tomllib

from korvane.feed_merge import AccessType, Credentials, TimescaleConfig


def _secret(section, key):
    name = section.get(key)
    if not name:
        sys.exit(f"{section.get('name', 'timescale')}: '{key}' must name an environment variable")
    value = os.environ.get(name)
    if not value:
        sys.exit(f"environment variable {name} is not set")
    return value


def load(path):
    """Returns (brokers, candle_timeframes, timescale or None, touchline list, snap-quote list)."""
    try:
        with open(path, "rb") as f:
            settings = tomllib.load(f)
    except FileNotFoundError:
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "accounts.example.toml")
        sys.exit(f"{path}: no such file. Copy {example} to {path} and edit it: "
                 "the brokers' endpoints, user ids and the variables that hold their tokens.")
    brokers = [
        Credentials(b["name"], b["ws_endpoint"], b["user_id"], _secret(b, "token_env"),
                    access_type=AccessType(b.get("access_type", "API")))
        for b in settings.get("broker", [])
    ]
    if not brokers:
        sys.exit(f"{path}: no [[broker]] entries")
    timeframes = [(c["seconds"], c.get("live", False), c.get("auto_finalize", True))
                  for c in settings.get("candles", [])]
    timescale = None
    if "timescale" in settings:
        ts = settings["timescale"]
        timescale = TimescaleConfig(ts["host"], ts["dbname"], ts["user"], _secret(ts, "password_env"),
                                    port=ts.get("port", 5432))
    subscribe = settings.get("subscribe", {})
    return brokers, timeframes, timescale, subscribe.get("touchline", []), subscribe.get("snap_quote", [])
