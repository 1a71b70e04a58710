"""The tick road written plainly in Python (json + dicts), for scale.

Reads the frames bench_tick_road wrote (one file per shape and size, one
frame per line, brokers alternating) and runs them through the same rules:
per-broker parse state with typed schema fields and stale feed times, the
cross-broker merge by each instrument's clock, and candles for three
timeframes (one live). Prints the fastest and the median ns per frame.

Usage: python_road.py DIR [repetitions]
"""

import json
import math
import os
import statistics
import sys
import time

T, I, R = 0, 1, 2
TOUCH = {"e": T, "tk": T, "lp": R, "pc": R, "v": I, "o": R, "h": R, "l": R, "c": R, "ap": R, "oi": I,
         "poi": I, "toi": I, "bq1": I, "bp1": R, "sq1": I, "sp1": R, "ft": I, "broker": T}
DEPTH = {"e": T, "tk": T, "ts": T, "pp": T, "ls": T, "ti": T, "lp": R, "pc": R, "v": I, "o": R, "h": R,
         "l": R, "c": R, "ap": R, "ltt": T, "ltq": I, "tbq": I, "tsq": I, "lc": R, "uc": R, "oi": I,
         "poi": I, "toi": I, "ft": I, "broker": T}
for n in "12345":
    DEPTH.update({"bq" + n: I, "bp" + n: R, "bo" + n: I, "sq" + n: I, "sp" + n: R, "so" + n: I})
SCHEMAS = {"tf": TOUCH, "tk": dict(TOUCH, ts=T, pp=I, ti=R, ls=I), "df": DEPTH,
           "dk": dict(DEPTH, ml=T, week52_high=R, week52_low=R)}
META = {"t", "e", "tk", "broker", "ft", "ts", "ml"}
TWO63 = 2.0 ** 63


def to_real(v):
    if isinstance(v, bool) or v is None:
        return None
    if isinstance(v, int):
        return float(v) if -2 ** 63 <= v < 2 ** 63 else None
    if isinstance(v, float):
        return v if math.isfinite(v) else None
    if isinstance(v, str) and v and v.strip() == v:
        try:
            x = float(v)
        except ValueError:
            return None
        return x if math.isfinite(x) else None
    return None


def to_integer(v):
    if isinstance(v, bool) or v is None:
        return None
    if isinstance(v, int):
        return v if -2 ** 63 <= v < 2 ** 63 else None
    if isinstance(v, str):
        digits = v[1:] if v[:1] in "+-" else v
        if digits.isdigit() and digits.isascii():
            n = int(v)
            return n if -2 ** 63 <= n < 2 ** 63 else None
    x = to_real(v)
    if x is not None and -TWO63 <= x < TWO63 and x == math.trunc(x):
        return int(x)
    return None


def to_text(v):
    if isinstance(v, str):
        return v
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int) and -2 ** 63 <= v < 2 ** 63:
        return str(v)
    return None


CONVERT = {T: to_text, I: to_integer, R: to_real}


class Road:
    """The rules for `brokers` brokers (numbered from 0), with candles for
    `timeframes` ((seconds, live) pairs); `on_candle`, when given, receives
    every candle (a dict) the road produces."""

    def __init__(self, brokers=2, timeframes=((60, True), (300, False), (900, False)), anchors=None,
                 on_candle=None):
        self.states = [{} for _ in range(brokers)]   # per broker: key -> (depth, fields)
        self.last_ft = [{} for _ in range(brokers)]
        self.records = {}            # key -> the merge's state of the instrument
        self.last_emitted = {}
        self.timeframes = list(timeframes)
        self.anchors = {"NSE": 13500, "NFO": 13500} if anchors is None else anchors
        self.on_candle = on_candle
        self.candles = {}
        self.emitted = 0
        self.broker = 0        # the last parsed tick's broker, and whether its frame had "ft"
        self.ft_sent = True
        self.now = 0           # this machine's clock at the last parse
        self.trusted = None    # the last merged instrument's latest trusted (ft, now + 3), of all ticks
        self.trusted_mark = None  # now + 3 when the latest trusted "ft" came

    def parse(self, b, name, text):
        try:
            doc = json.loads(text)
        except ValueError:
            return None
        return self.parse_doc(b, name, doc)

    def parse_doc(self, b, name, doc):
        if not isinstance(doc, dict):
            return None
        t = doc.get("t")
        schema = SCHEMAS.get(t) if isinstance(t, str) else None
        if not schema:
            return None
        e, tk = doc.get("e"), doc.get("tk")
        key = (e if isinstance(e, str) else "") + "|" + (tk if isinstance(tk, str) else "")
        depth = t not in ("tf", "tk")
        state = self.states[b].get(key)
        if state is None or state[0] != depth:
            state = self.states[b][key] = (depth, {})
        work = dict(state[1])
        ft = None
        for k, v in doc.items():
            kind = schema.get(k)
            if kind is None or k == "t":
                continue
            value = CONVERT[kind](v)
            if k == "ft":
                if value is not None:
                    ft = value
            elif value is None:
                work.pop(k, None)
            else:
                work[k] = value
        work["t"] = t
        work["broker"] = name
        self.broker, self.ft_sent = b, ft is not None
        # Only the frame's own "ft" can be stale, and only a trusted one (at
        # most 3 s ahead of this machine's clock) is kept; without one the
        # frame is stamped with this machine's clock.
        self.now = int(time.time())
        if ft is None:
            ft = self.now
        else:
            last = self.last_ft[b].get(key)
            if last is not None and last > ft:
                return None
            if ft - self.now <= 3:
                self.last_ft[b][key] = ft
        work["ft"] = ft
        self.states[b][key] = (depth, work)
        return dict(work)

    def merge(self, tick):
        """The merge of the tick the last parse gave: each instrument has a
        clock, (v, ft) of the tick that last moved it, and the broker that
        moved it leads. Ahead of the clock a tick passes whatever of its
        broker's state differs from what the feed shows; at the clock only
        the leader's does; behind it nothing. The volume orders first; a
        lower one is a new trading day's only when the broker's own volume
        fell, or when the clock's volume has stood 10 minutes."""
        b, now = self.broker, self.now
        key = tick.get("e", "") + "|" + tick.get("tk", "")
        kind = 0 if tick["t"] in ("tf", "tk") else 1
        ft = tick["ft"]
        last = self.last_emitted.setdefault(key, {})
        record = self.records.get(key)
        if record is None:
            # started, clock ft, clock v, when v last changed, its day, leader, leader's ticks at the
            # clock, per broker: [last kind, alternates, kept states, (ft, v) key, ticks at that key,
            # per kind (its last v, the day it came)]
            record = self.records[key] = {"started": False, "ft": None, "v": None, "v_at": 0, "day": 0,
                                          "leader": None, "leader_ticks": 0, "brokers": {}}
        view = record["brokers"].setdefault(b, [None, False, [None, None], None, 0, [None, None]])
        if view[0] is not None and view[0] != kind:
            view[1] = True
        view[0] = kind
        state = tick
        if view[1]:
            if tick["t"] in ("tk", "dk"):
                view[2][kind] = dict(tick)
            else:
                if view[2][kind] is None:
                    schema = SCHEMAS[tick["t"]]
                    view[2][kind] = {k: v for k, v in (view[2][1 - kind] or {}).items() if k not in META and k in schema}
                view[2][kind].update(tick)
            state = view[2][kind]
        v = state.get("v")
        v = v if type(v) is int else None
        by_ft = self.ft_sent and ft - now <= 3
        if by_ft:
            trusted = record.get("trusted")
            record["trusted"] = (ft if trusted is None else max(trusted[0], ft), now + 3)
        self.trusted = record.get("trusted")
        position = (ft if by_ft else None, v)
        if view[3] != position:
            view[3], view[4] = position, 0
        view[4] += 1
        own = view[5][kind]
        order, new_day = 1, False
        if record["started"]:
            order = 0
            if v is not None and record["v"] is not None:
                if own is not None and own[0] == v and own[1] != record["day"]:
                    order = -1  # still its volume from before the day started afresh
                else:
                    order = (v > record["v"]) - (v < record["v"])
                    if order < 0 and ((own is not None and v < own[0] and own[1] == record["day"])
                                      or now - record["v_at"] >= 600):
                        order, new_day = 1, True
            if order == 0 and by_ft and record["ft"] is not None:
                order = (ft > record["ft"]) - (ft < record["ft"])
        if v is not None and (own is None or own[0] != v):
            view[5][kind] = (v, record["day"] + new_day)
        if order < 0:
            return None
        leads = record["leader"] == b
        if order == 0:
            if leads:
                record["leader_ticks"] = view[4]
            elif record["leader"] is not None:
                return None
        result = {k: x for k, x in state.items()
                  if k not in META and not (k in last and last[k] == x and type(last[k]) is type(x))}
        if order == 0 and not leads:
            if not result and view[4] >= record["leader_ticks"]:
                record["leader"], record["leader_ticks"] = b, view[4]
            return None
        if not result:
            return None
        if order > 0:
            record["started"] = True
            record["ft"] = ft if by_ft else None
            record["day"] += new_day
        if v is not None:
            if record["v"] != v:
                record["v_at"] = now
            record["v"] = v
        record["leader"], record["leader_ticks"] = b, view[4]
        last.update(result)
        result.update((k, x) for k, x in tick.items() if k in META)
        return result

    def on_tick(self, tick):
        ft = tick.get("ft")
        e, tk = tick.get("e", ""), tick.get("tk", "")
        inst = self.candles.get(e + "|" + tk)
        if inst is None:
            inst = self.candles[e + "|" + tk] = {"lp": 0.0, "v": 0, "oi": 0, "trusted": None,
                                                 "states": [[None, None, False, -1, False] for _ in self.timeframes]}
        lp, v, oi = tick.get("lp"), tick.get("v"), tick.get("oi")
        if isinstance(lp, float) and lp > 0:
            inst["lp"] = lp
        if isinstance(v, int) and v > 0:
            inst["v"] = v
        if isinstance(oi, int) and oi > 0:
            inst["oi"] = oi
        # A stamp more than 3 s ahead of this machine's clock goes by the
        # instrument's latest trusted one (of its ticks, or of all brokers'
        # ticks) if that came within a second; without one, into no candle;
        # but by its own (provisionally) when no trusted one has come for
        # more than a second, or ever.
        provisional = False
        limit = self.now + 3
        if ft <= limit:
            trusted = inst["trusted"]
            inst["trusted"] = (ft if trusted is None else max(trusted[0], ft), limit)
            self.trusted_mark = limit
        else:
            at = None
            if inst["trusted"] is not None and limit - inst["trusted"][1] <= 1:
                at = inst["trusted"][0]
            other = self.trusted
            if other is not None and limit - other[1] <= 1:
                if at is None or other[0] > at:
                    at = other[0]
                self.trusted_mark = other[1] if self.trusted_mark is None else max(self.trusted_mark, other[1])
            if at is not None:
                ft = at
            elif self.trusted_mark is not None and limit - self.trusted_mark <= 1:
                return
            else:
                provisional = True
        price = inst["lp"] if inst["lp"] > 0 else None
        anchor = self.anchors.get(e, 0)
        for (period, live), st in zip(self.timeframes, inst["states"]):
            day = 86400 * (ft // 86400) + anchor
            bucket = day + period * ((ft - day) // period)
            if st[4] and not provisional:
                # A trusted tick: a provisional candle after it goes unclosed.
                if (st[0] is not None and st[0]["time"] > bucket) or st[3] >= bucket:
                    st[0], st[2], st[3] = None, False, -1
                st[4] = False
            if bucket <= st[3]:
                continue
            cur = st[0]
            opened = False
            if cur is None:
                if price is None:
                    continue
                cur = st[0] = {"time": bucket, "o": price, "h": price, "l": price, "c": price}
                st[4] = provisional
                opened = True
            elif cur["time"] > bucket:
                continue
            elif cur["time"] < bucket:
                st[1], st[2], st[3] = cur, True, cur["time"]
                cur = st[0] = {"time": bucket, "o": price, "h": price, "l": price, "c": price}
                st[4] = provisional
                opened = True
            else:
                cur["c"] = price
                cur["h"] = max(cur["h"], price)
                cur["l"] = min(cur["l"], price)
            prev = st[1] or {}
            ref = prev.get("cum", 0)
            cur["v"] = inst["v"] if ref > inst["v"] else inst["v"] - ref
            cur["cum"] = inst["v"]
            cur["oi"] = inst["oi"]
            cur["oi_delta"] = inst["oi"] - prev.get("last_oi", 0)
            cur["last_oi"] = inst["oi"]
            batch = []
            if opened and st[2]:
                batch.append(dict(st[1], closed=True, live=live))
            if live:
                batch.append(dict(cur, closed=False, live=True, is_new=opened))
            if batch:
                self.emitted += len(batch)
                if self.on_candle is not None:
                    for candle in batch:
                        self.on_candle(candle)


def run(frames):
    road = Road()
    names = ("alpha", "beta")
    start = time.perf_counter_ns()
    for i, text in enumerate(frames):
        b = i & 1
        tick = road.parse(b, names[b], text)
        if tick is None:
            continue
        merged = road.merge(tick)
        if merged is not None:
            road.on_tick(merged)
    return (time.perf_counter_ns() - start) / len(frames)


def main():
    folder = sys.argv[1]
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    results = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            frames = f.read().splitlines()
        runs = [run(frames) for _ in range(repetitions)]
        results[name[:-4]] = {"min": min(runs), "median": statistics.median(runs)}
        print(f"python road {name[:-4]:16s}: {min(runs):7.0f} ns/frame (median {statistics.median(runs):7.0f})")
    with open(os.path.join(folder, "python_road.json"), "w", encoding="utf-8") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
