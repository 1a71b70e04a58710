/*
 * Turns engine ticks and candle batches into Python dicts, under the interpreter lock. Every
 * conversion first calls ensure_keys, which interns all dict keys once into a process-wide cache;
 * the tick keys also keep their hashes, so storing a tick field skips hashing. tick_to_dict puts
 * known field names in a fixed 50-key order, looked up through a table built at compile time, and
 * appends any other fields after them. candle_batch_to_py returns a plain candle dict or a
 * previous/current pair dict, depending on the batch. release_under_gil drops a reference with the
 * lock taken.
 */
#include "pybridge/convert.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "pybridge/gil.hpp"

#if PY_VERSION_HEX >= 0x030D0000
// Exported by the interpreter, but no longer declared by its public headers.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item, Py_hash_t hash);
#endif

namespace korvane::pybridge {

namespace {

// Must equal the length of kTickKeyNames; the static_assert below checks that every one of these
// keys is a known field name.
constexpr std::size_t kTickKeyCount = 50;

constexpr std::array<const char*, kTickKeyCount> kTickKeyNames = {
    "t",   "e",   "tk",  "ts",  "ft",  "broker", "lp",  "pc",  "v",   "ap",  "oi",  "poi", "toi",
    "o",   "h",   "l",   "c",   "pp",  "ti",     "ls",  "bp1", "bq1", "bo1", "sp1", "sq1", "so1",
    "bp2", "bq2", "bo2", "sp2", "sq2", "so2",    "bp3", "bq3", "bo3", "sp3", "sq3", "so3", "bp4",
    "bq4", "bo4", "sp4", "sq4", "so4", "bp5",    "bq5", "bo5", "sp5", "sq5", "so5"};

// The enumerators index kCandleKeyNames and the candle cache, and kCandleKeyCount, being last,
// gives their size.
enum CandleKey { kE, kTk, kTs, kPeriod, kTime, kO, kH, kL, kC, kV, kOi, kOiDelta, kIsNew, kCandleKeyCount };

constexpr std::array<const char*, kCandleKeyCount> kCandleKeyNames = {
    "e", "tk", "ts", "period", "time", "o", "h", "l", "c", "v", "oi", "oi_delta", "is_new"};

// Interned once per process, under the interpreter lock, and never released.
struct KeyCache {
  // Set only once every key and hash has been made, so until then each call tries again.
  bool ready = false;
  std::array<PyObject*, kTickKeyCount> tick{};
  // Passed to _PyDict_SetItem_KnownHash, so a tick store does not hash the key again.
  std::array<Py_hash_t, kTickKeyCount> tick_hash{};
  std::array<PyObject*, kCandleKeyCount> candle{};
  PyObject* previous = nullptr;
  PyObject* current = nullptr;
};

KeyCache g_keys;

// A slot that is already filled is kept, so a retry after a failure only makes the keys that are
// still missing.
bool intern(PyObject*& slot, const char* text) {
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

// A failure leaves what was made in place; the next call completes it.
bool ensure_keys() {
  if (g_keys.ready) return true;
  for (std::size_t i = 0; i < kTickKeyCount; ++i) {
    if (!intern(g_keys.tick[i], kTickKeyNames[i])) return false;
    // -1 means hashing failed with a Python error set, so the hash is not cached.
    const Py_hash_t hash = PyObject_Hash(g_keys.tick[i]);
    if (hash == -1) return false;
    g_keys.tick_hash[i] = hash;
  }
  for (std::size_t i = 0; i < kCandleKeyCount; ++i) {
    if (!intern(g_keys.candle[i], kCandleKeyNames[i])) return false;
  }
  if (!intern(g_keys.previous, "previous") || !intern(g_keys.current, "current")) return false;
  g_keys.ready = true;
  return true;
}

// Position in the 50 tick keys of every interned field name number, or -1:
// the dict's key order is a table lookup per field.
constexpr std::array<std::int8_t, merge::kKnownNameCount> make_tick_positions() {
  std::array<std::int8_t, merge::kKnownNameCount> positions{};
  for (std::size_t id = 0; id < merge::kKnownNameCount; ++id) {
    // Names that match no tick key stay at -1 and go to the list of other fields in tick_to_dict.
    positions[id] = -1;
    for (std::size_t p = 0; p < kTickKeyCount; ++p) {
      if (merge::kKnownNames[id] == std::string_view(kTickKeyNames[p])) positions[id] = static_cast<std::int8_t>(p);
    }
  }
  return positions;
}

constexpr std::array<std::int8_t, merge::kKnownNameCount> kTickPositions = make_tick_positions();

// Every one of the 50 keys is a known name.
static_assert([] {
  int found = 0;
  for (const std::int8_t p : kTickPositions) found += p >= 0 ? 1 : 0;
  return found == static_cast<int>(kTickKeyCount);
}());

int known_position(merge::FieldName name) noexcept {
  // A name that is not interned has no id and is always treated as an other field.
  return name.is_known() ? kTickPositions[name.id()] : -1;
}

PyObject* value_to_py(const merge::FieldValue& value) {
  // Decoded strictly as UTF-8: invalid bytes give null with a Python error set, which fails the
  // whole dict.
  if (const auto* text = std::get_if<std::string>(&value)) {
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), nullptr);
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return PyLong_FromLongLong(*integer);
  if (const auto* real = std::get_if<double>(&value)) return PyFloat_FromDouble(*real);
  // A value holding none of the three types becomes None.
  return Py_NewRef(Py_None);
}

// Stores `value` (a new reference, or null after a failure) and drops it.
bool set_new(PyObject* dict, PyObject* key, PyObject* value) {
  // A null value means building it already failed with an error set; nothing is stored.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItem(dict, key, value);
  // The dict takes its own reference, so the new one is dropped whether or not the store
  // succeeded.
  Py_DECREF(value);
  return rc == 0;
}

bool set_new_known_hash(PyObject* dict, PyObject* key, Py_hash_t hash, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = _PyDict_SetItem_KnownHash(dict, key, value, hash);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* text_to_py(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The candle dict, with "is_new" when asked.
PyObject* candle_dict(const merge::Candle& candle, bool with_is_new) {
  if (!ensure_keys()) return nullptr;
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  const auto& k = g_keys.candle;
  // The && chain stops at the first failure, and the dict is then dropped with whatever it already
  // holds.
  const bool ok = set_new(dict, k[kE], text_to_py(candle.exchange)) &&
                  set_new(dict, k[kTk], text_to_py(candle.token)) &&
                  set_new(dict, k[kTs], text_to_py(candle.trading_symbol)) &&
                  set_new(dict, k[kPeriod], PyLong_FromLongLong(candle.period)) &&
                  set_new(dict, k[kTime], PyLong_FromLongLong(candle.time)) &&
                  set_new(dict, k[kO], PyFloat_FromDouble(candle.open)) &&
                  set_new(dict, k[kH], PyFloat_FromDouble(candle.high)) &&
                  set_new(dict, k[kL], PyFloat_FromDouble(candle.low)) &&
                  set_new(dict, k[kC], PyFloat_FromDouble(candle.close)) &&
                  set_new(dict, k[kV], PyLong_FromLongLong(candle.volume)) &&
                  set_new(dict, k[kOi], PyLong_FromLongLong(candle.open_interest)) &&
                  set_new(dict, k[kOiDelta], PyLong_FromLongLong(candle.oi_delta)) &&
                  (!with_is_new || set_new(dict, k[kIsNew], PyBool_FromLong(candle.is_new)));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

}  // namespace

PyObject* tick_to_dict(const merge::FieldMap& tick) {
  if (!ensure_keys()) return nullptr;
  using Entry = merge::FieldMap::value_type;

  // One walk sorts the fields into the known positions and the rest; the
  // work tables live on the stack unless a tick has many unknown fields.
  std::array<const Entry*, kTickKeyCount> known{};
  // Up to 16 other fields are kept on the stack; from the 17th on they go to the vector, which
  // reserves 32 the first time.
  constexpr std::size_t kInlineOthers = 16;
  std::array<const Entry*, kInlineOthers> others_inline;
  std::vector<const Entry*> others_heap;
  std::size_t others = 0;
  for (const Entry& entry : tick) {
    const int pos = known_position(entry.first);
    if (pos >= 0) {
      known[static_cast<std::size_t>(pos)] = &entry;
    } else if (others < kInlineOthers) {
      others_inline[others++] = &entry;
    } else {
      if (others_heap.empty()) others_heap.reserve(2 * kInlineOthers);
      others_heap.push_back(&entry);
    }
  }

  // Sized for the 50 known keys, the most the known fields can fill; other fields may make it
  // grow.
  PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(kTickKeyCount));
  if (dict == nullptr) return nullptr;
  // Walking the positions in order gives the dict the order of kTickKeyNames whatever the map's
  // order: a tick holding "c" and "lp" gets "lp" (position 6) before "c" (position 16).
  for (std::size_t i = 0; i < kTickKeyCount; ++i) {
    if (known[i] == nullptr) continue;
    if (!set_new_known_hash(dict, g_keys.tick[i], g_keys.tick_hash[i], value_to_py(known[i]->second))) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  // Other field names are decoded anew for each tick, are not interned, and are hashed by the dict
  // as usual.
  auto put_other = [dict](const Entry* entry) {
    const std::string_view name = entry->first.view();
    PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (key == nullptr) return false;
    const bool ok = set_new(dict, key, value_to_py(entry->second));
    Py_DECREF(key);
    return ok;
  };
  for (std::size_t i = 0; i < others; ++i) {
    if (!put_other(others_inline[i])) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  for (const Entry* entry : others_heap) {
    if (!put_other(entry)) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject* candle_to_dict(const merge::Candle& candle) { return candle_dict(candle, false); }

bool put_candle(PyObject* pair, PyObject* key, const merge::Candle& candle, bool with_is_new) {
  return set_new(pair, key, candle_dict(candle, with_is_new));
}

// Borrowed references from the cache, which is never released; null with an error set when the
// keys cannot be made.
PyObject* previous_key() { return ensure_keys() ? g_keys.previous : nullptr; }
PyObject* current_key() { return ensure_keys() ? g_keys.current : nullptr; }

PyObject* candle_pair_to_dict(const merge::CandleBatch& batch) {
  if (!ensure_keys()) return nullptr;
  PyObject* pair = PyDict_New();
  if (pair == nullptr) return nullptr;
  bool ok;
  // Two candles: the first is "previous" without "is_new", the second is "current" with it. Reads
  // batch[0], so the batch needs at least one candle.
  if (batch.size() == 2) {
    ok = put_candle(pair, g_keys.previous, batch[0], false) && put_candle(pair, g_keys.current, batch[1], true);
  } else if (batch[0].closed) {
    ok = put_candle(pair, g_keys.previous, batch[0], false) && PyDict_SetItem(pair, g_keys.current, Py_None) == 0;
  } else {
    ok = PyDict_SetItem(pair, g_keys.previous, Py_None) == 0 && put_candle(pair, g_keys.current, batch[0], true);
  }
  if (!ok) {
    Py_DECREF(pair);
    return nullptr;
  }
  return pair;
}

PyObject* candle_batch_to_py(const merge::CandleBatch& batch) {
  // One candle that is not live becomes a plain dict without "is_new"; every other batch becomes a
  // pair dict.
  if (batch.size() == 1 && !batch[0].live) return candle_to_dict(batch[0]);
  return candle_pair_to_dict(batch);
}

void release_under_gil(PyObject* ref) {
  // A null reference returns without taking the lock; otherwise the lock is taken because the last
  // reference's finalizer may run Python code.
  if (ref == nullptr) return;
  GilAcquire gil;
  Py_DECREF(ref);
}

}  // namespace korvane::pybridge
