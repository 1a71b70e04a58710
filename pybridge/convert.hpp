// Ticks and candle batches as Python dicts. Every function needs the
// interpreter lock and returns a new reference, or null with a Python
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "merge/candle.hpp"
#include "merge/field_map.hpp"

namespace korvane::pybridge {

// One entry per field: the 50 known keys first in their fixed order, then
// the other fields in the map's own order.
PyObject* tick_to_dict(const merge::FieldMap& tick);
// The twelve candle keys, without "is_new".
PyObject* candle_to_dict(const merge::Candle& candle);
// Stores the candle's dict (with "is_new" when asked) under `key` ("previous"
// or "current") of `pair`; false with a Python exception set on failure.
bool put_candle(PyObject* pair, PyObject* key, const merge::Candle& candle, bool with_is_new);
// {"previous": ..., "current": ...} of a batch of one or two candles.
PyObject* candle_pair_to_dict(const merge::CandleBatch& batch);
// What a candle callback receives for a batch: the plain candle dict for one
// candle of a timeframe that is not live, the pair dict otherwise.
PyObject* candle_batch_to_py(const merge::CandleBatch& batch);

// The interned key strings "previous" and "current" (borrowed), for callers of put_candle.
PyObject* previous_key();
PyObject* current_key();

// Drops `ref` (may be null) with the interpreter lock, from any thread,
// whether or not it holds the lock already.
void release_under_gil(PyObject* ref);

}  // namespace korvane::pybridge
