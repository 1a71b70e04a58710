"""The demo's check of its own stream.

The demo knows the market it makes: every frame, and which broker was handed
it in what order. From that and from what the feed delivered it counts

- merged ticks whose "v" fell (the market's volume never starts afresh, so a
  whole run is one trading day),
- merged ticks that repeat a trade: each of the market's trades has a "v" of
  its own, so a "v" delivered a second time repeats a price and volume,
- stored candles that differ from the candles of the market's own frames
  (open, high, low, close and volume, bucket by bucket as the feed aligns
  them), and apart from those, the differences that are explained.

A difference is explained when the stored candle is the candle of the
market's frames without those that may have been late by the merge's rule:
frames of which every copy a broker carried came behind a higher "v" of the
instrument, in that broker's own stream (which the feed reads in order) or
delivered by the feed before the copy may have been read. The feed closes a
candle only on a tick of a later bucket, which in this market carries a
higher "v", so a frame that came after its bucket's candle closed is late by
the same test. A frame no broker carried counts as late too.

When the feed read a copy that gave no tick cannot be seen; a merged tick
from a broker tells that its copies before the tick's own have been read,
at the latest then. Frames are kept only until every copy has been read (a
fraction of a second while the feed keeps up; at most MAX_UNREAD copies per
broker), and one candle per instrument and bucket of the shortest
timeframe; the longer ones are made of those.
"""

import collections
import threading

DAY = 86400
# The trading-day anchors the demo hands the feed (seconds after 00:00 UTC):
# the buckets here are aligned as the feed aligns them.
ANCHORS = {"NSE": 13500, "NFO": 13500}
# Prices are sent with two decimals; the stored doubles may differ in the
# last bits only.
PRICE_TOLERANCE = 1e-6
# Copies of one broker kept while the feed may not have read them. When the
# feed falls this far behind the stand-ins, the oldest are taken as read now
# (a repeat of such a frame then goes uncounted), so that memory stays
# bounded: about 400 bytes a frame.
MAX_UNREAD = 100_000
# A copy as read: handed not behind a higher "v" of its stream, behind one, or delivered.
ON_TIME, BEHIND, DELIVERED = 0, 1, 2


def bucket_start(ft, seconds, anchor):
    """The start of the bucket of feed time `ft`: the grid restarts at each
    UTC day's anchor (floor divisions, as the feed's)."""
    day = DAY * (ft // DAY) + anchor
    return day + seconds * ((ft - day) // seconds)


class _CandleRun:
    """The candles of one instrument in buckets of the shortest timeframe,
    built from frames in market order."""

    __slots__ = ("seconds", "anchor", "bucket", "o", "h", "l", "c", "v_end", "v_before")

    def __init__(self, seconds, anchor):
        self.seconds = seconds
        self.anchor = anchor
        self.bucket = None
        self.v_end = 0  # cumulative volume at the candle's last frame
        self.v_before = 0  # at the end of the previous candle

    def add(self, ft, lp, v):
        """Adds a frame; returns (bucket, piece) of the candle it closed, if any."""
        seconds = self.seconds
        day = DAY * (ft // DAY) + self.anchor  # bucket_start(), inline: once per frame
        bucket = day + seconds * ((ft - day) // seconds)
        closed = None
        if self.bucket is None or bucket > self.bucket:
            if self.bucket is not None:
                closed = (self.bucket, self.piece())
                self.v_before = self.v_end
            self.bucket = bucket
            self.o = self.h = self.l = lp
        elif bucket < self.bucket:
            return None  # the market's clock never goes back
        elif lp > self.h:
            self.h = lp
        elif lp < self.l:
            self.l = lp
        self.c = lp
        if v > 0:  # the feed ignores a volume of 0
            self.v_end = v
        return closed

    def piece(self):
        return (self.o, self.h, self.l, self.c, self.v_before, self.v_end)


def _joined(pieces):
    """The candle (o, h, l, c, volume) of consecutive pieces, None for none."""
    pieces = [p for p in pieces if p is not None]
    if not pieces:
        return None
    return (pieces[0][0], max(p[1] for p in pieces), min(p[2] for p in pieces), pieces[-1][3],
            pieces[-1][5] - pieces[0][4])


class _Instrument:
    __slots__ = ("key", "anchor", "pending", "by_v", "exact", "allowed", "handed_max", "last_v",
                 "delivered_by")

    def __init__(self, key, seconds, anchor):
        self.key = key
        self.anchor = anchor
        self.pending = collections.deque()  # frames not yet in the candles, in market order
        self.by_v = {}  # v -> the pending frame
        self.exact = _CandleRun(seconds, anchor)
        self.allowed = _CandleRun(seconds, anchor)  # without the frames that may have been late
        self.handed_max = collections.defaultdict(lambda: -1)  # broker -> highest "v" handed to it
        self.last_v = None  # of the last merged tick that carried "v"
        self.delivered_by = collections.defaultdict(lambda: -1)  # broker -> highest "v" it delivered


class _Frame:
    __slots__ = ("inst", "ft", "lp", "v", "copies", "on_time", "delivered", "at")

    def __init__(self, inst, ft, lp, v, copies, brokers):
        self.inst = inst
        self.ft = ft
        self.lp = lp
        self.v = v
        self.copies = copies  # copies to be handed, or handed and perhaps not yet read by the feed
        self.on_time = False  # some copy was surely read before a higher "v" was delivered
        self.delivered = False
        # Per broker: the copy's position in its stream, times 2, plus 1 when
        # it came behind a higher "v" of the instrument; None before it is handed.
        self.at = [None] * brokers


class CheckResult:
    """The counts, and the lines the summary prints."""

    def __init__(self, ticks, falls, repeats, candles, wrong, missing, explained):
        self.ticks = ticks
        self.falls = falls
        self.repeats = repeats
        self.candles = candles
        self.wrong = wrong
        self.missing = missing
        self.explained = explained

    @property
    def faults(self):
        return self.falls + self.repeats + self.wrong + self.missing

    def lines(self):
        return [
            f"  v fell              {self.falls} of {self.ticks} merged ticks",
            f"  trades repeated     {self.repeats}",
            f"  candles wrong       {self.wrong} of {self.candles} stored, {self.missing} missing",
            f"  candles explained   {self.explained} (they differ only by frames late by the merge's rule)",
        ]


class StreamCheck:
    """Told by the market of each frame it makes (`generated`) and hands to a
    broker (`handed`), and by the feed of each merged tick (`on_tick`);
    `result` compares the stored candles once the run is over."""

    def __init__(self, timeframes, brokers, anchors=ANCHORS):
        self.timeframes = sorted(timeframes)
        self.base = self.timeframes[0]
        for seconds in self.timeframes:
            if seconds % self.base or DAY % seconds:
                raise ValueError(f"timeframes {self.timeframes}: each must divide a day and be a multiple "
                                 f"of the shortest")
        self.anchors = anchors
        self.instruments = {}
        self.brokers = {name: index for index, name in enumerate(brokers)}
        # Per broker, its copies in the order it was handed them while the
        # feed may not have read them yet: a merged tick from that broker
        # tells that it has read its copies up to the tick's, at the latest then.
        self.streams = [collections.deque() for _ in brokers]
        self.next_position = [0] * len(brokers)
        self.callbacks = [0] * len(brokers)  # merged ticks each broker delivered
        # Copies read, waiting to be judged: (broker, callbacks when read, [(frame, state)]).
        self.judging = collections.deque()
        # (key, bucket of the shortest timeframe) -> [piece of the market's candle, piece without the
        # frames that may have been late]
        self.pieces = {}
        # The market's thread and the feed's broker threads meet here.
        self.lock = threading.Lock()
        self.ticks = 0
        self.falls = 0
        self.repeats = 0

    # ---- the market's side -------------------------------------------------

    def generated(self, made):
        """The frames of `made`, (frame, copies) pairs, were made in this
        order; each will be handed to `copies` brokers."""
        brokers = len(self.streams)
        with self.lock:
            for frame, copies in made:
                key = f"{frame['e']}|{frame['tk']}"
                inst = self.instruments.get(key)
                if inst is None:
                    inst = _Instrument(key, self.base, self.anchors.get(frame["e"], 0))
                    self.instruments[key] = inst
                record = _Frame(inst, int(frame["ft"]), float(frame["lp"]), int(frame["v"]), copies, brokers)
                inst.pending.append(record)
                inst.by_v[record.v] = record
                if copies == 0:
                    self._settle(inst)

    def handed(self, broker, frames):
        """`frames` go to `broker` now, in this order (called before they are sent)."""
        index = self.brokers[broker]
        stream = self.streams[index]
        with self.lock:
            position = self.next_position[index]
            for frame in frames:
                v = int(frame["v"])
                inst = self.instruments[f"{frame['e']}|{frame['tk']}"]
                highest = inst.handed_max[index]
                if v > highest:
                    inst.handed_max[index] = v
                record = inst.by_v[v]
                record.at[index] = position * 2 + (v < highest)
                position += 1
                stream.append(record)
            self.next_position[index] = position
            while len(stream) > MAX_UNREAD:
                self._read(index, stream[0].at[index] // 2, None)
                self._judge(*self.judging.pop())

    # ---- the feed's side (its broker threads) ------------------------------

    def on_tick(self, tick):
        with self.lock:
            self.ticks += 1
            v = tick.get("v")
            inst = self.instruments.get(f"{tick['e']}|{tick['tk']}")
            if v is None or inst is None:
                return
            if inst.last_v is not None and v < inst.last_v:
                self.falls += 1
            inst.last_v = v
            # The frame stays pending while a copy of it may still come.
            record = inst.by_v.get(v)
            index = self.brokers.get(tick.get("broker"))
            if index is None:
                return
            self.callbacks[index] += 1
            if v > inst.delivered_by[index]:
                inst.delivered_by[index] = v
            if record is not None:
                if record.delivered:
                    self.repeats += 1
                record.delivered = True
                if record.at[index] is not None:
                    self._read(index, record.at[index] // 2, record)
            self._judge_ready()

    # ---- both ----------------------------------------------------------------

    def _read(self, index, up_to, delivered):
        """The feed has read the copies of broker `index` up to position
        `up_to` by now; the copy of frame `delivered` gave the tick that
        tells so. They are judged once every other broker has delivered a
        tick since: each broker's thread has at most one tick merged and not
        yet delivered, so a higher "v" merged before a copy was read is then
        known."""
        stream = self.streams[index]
        read = []
        while stream:
            record = stream[0]
            at = record.at[index]
            if at // 2 > up_to:
                break
            stream.popleft()
            read.append((record, DELIVERED if record is delivered else at % 2))
        if read:
            self.judging.append((index, tuple(self.callbacks), read))
        while len(self.judging) > MAX_UNREAD:
            self._judge(*self.judging.popleft())

    def _judge_ready(self):
        judging = self.judging
        callbacks = self.callbacks
        while judging:
            index, then, _ = judging[0]
            if any(callbacks[other] <= then[other] for other in range(len(callbacks)) if other != index):
                return
            self._judge(*judging.popleft())

    def _judge(self, index, then, read):
        for record, state in read:
            # Late for certain when behind a higher "v" of its own stream;
            # perhaps when another broker delivered a higher "v" by now.
            inst = record.inst
            if state == DELIVERED or not (
                    state == BEHIND or any(v > record.v for other, v in inst.delivered_by.items() if other != index)):
                record.on_time = True
            record.copies -= 1
            if record.copies == 0:
                self._settle(inst)

    def _settle(self, inst):
        # Frames go into the candles in market order, once every copy is read.
        pending = inst.pending
        while pending and pending[0].copies == 0:
            record = pending.popleft()
            del inst.by_v[record.v]
            closed = inst.exact.add(record.ft, record.lp, record.v)
            if closed is not None:
                self.pieces.setdefault((inst.key, closed[0]), [None, None])[0] = closed[1]
            if record.on_time:
                closed = inst.allowed.add(record.ft, record.lp, record.v)
                if closed is not None:
                    self.pieces.setdefault((inst.key, closed[0]), [None, None])[1] = closed[1]

    # ---- after the run -------------------------------------------------------

    def result(self, stored_rows):
        """Compares `stored_rows(seconds)`, an iterable of (exchange, token,
        time, open, high, low, close, volume) per timeframe, with the
        market's candles. Call once the market has stopped and the feed has
        delivered all it will."""
        with self.lock:
            return self._result(stored_rows)

    def _result(self, stored_rows):
        # Every copy handed has been read; one not handed by now never will be.
        for index, position in enumerate(self.next_position):
            self._read(index, position, None)
        while self.judging:
            self._judge(*self.judging.popleft())
        for inst in self.instruments.values():
            for record in inst.pending:
                record.copies = 0
            self._settle(inst)
            # The candles in progress: the feed's are not stored, but a stored
            # candle of that bucket is compared all the same.
            for slot, run in enumerate((inst.exact, inst.allowed)):
                if run.bucket is not None:
                    self.pieces.setdefault((inst.key, run.bucket), [None, None])[slot] = run.piece()
        candles = wrong = missing = explained = 0
        pieces = sorted(self.pieces.items())
        for seconds in self.timeframes:
            expected = collections.defaultdict(lambda: ([], []))
            for (key, piece_bucket), (exact, allowed) in pieces:
                bucket = bucket_start(piece_bucket, seconds, self.instruments[key].anchor)
                exact_pieces, allowed_pieces = expected[(key, bucket)]
                exact_pieces.append(exact)
                allowed_pieces.append(allowed)
            last_stored = {}
            for exchange, token, bucket, o, h, low, c, v in stored_rows(seconds):
                key = f"{exchange}|{token}"
                candles += 1
                last_stored[key] = max(bucket, last_stored.get(key, bucket))
                exact_pieces, allowed_pieces = expected.pop((key, bucket), ((), ()))
                stored = (o, h, low, c, v)
                if _same(stored, _joined(exact_pieces)):
                    continue
                if _same(stored, _joined(allowed_pieces)):
                    explained += 1
                else:
                    wrong += 1
            # A candle the feed should have closed (a later one of the
            # instrument is stored) but did not store.
            for (key, bucket), (_, allowed_pieces) in expected.items():
                if bucket < last_stored.get(key, bucket):
                    if _joined(allowed_pieces) is None:
                        explained += 1  # all its frames came late: the feed never opened it
                    else:
                        missing += 1
        return CheckResult(self.ticks, self.falls, self.repeats, candles, wrong, missing, explained)


def _same(stored, expected):
    if expected is None:
        return False
    return (all(abs(a - b) <= PRICE_TOLERANCE for a, b in zip(stored[:4], expected[:4]))
            and stored[4] == expected[4])


def stored_candles(conn, seconds):
    """The stored candles of one timeframe, as `StreamCheck.result` reads them."""
    try:
        with conn.cursor() as cur:
            cur.execute(f"SELECT exchange, token, time, open, high, low, close, volume FROM candles_{seconds}")
            return cur.fetchall()
    except Exception:  # the table is made at its first candle
        conn.rollback()
        return []
