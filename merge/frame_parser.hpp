// Turns one broker's market-data text frame into that broker's full known
// state of the frame's instrument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "merge/feed_state.hpp"
#include "merge/field_map.hpp"

namespace korvane::merge {

// Value of the first member named `name` when it is a JSON string; empty
// otherwise. The view points into `object`.
std::string_view json_string_member(const rapidjson::Value& object, std::string_view name);

// The latest feed time a caller accepts, and the latest it trusts; what
// parse_frame refused for going past the first, and where an accepted
// frame's feed time came from.
struct FeedTimeLimit {
  std::int64_t max_ft = std::numeric_limits<std::int64_t>::max();
  // A frame whose "ft" is later than this is accepted (up to max_ft), but
  // its feed time is not kept as the broker's last: one bad stamp must not
  // make the broker's later frames stale.
  std::int64_t max_trusted_ft = std::numeric_limits<std::int64_t>::max();
  // When given, the broker's clock judges its explicit feed times instead
  // (BrokerClock::judge, at `now`), and max_trusted_ft is set from it.
  BrokerClock* clock = nullptr;
  std::int64_t now = 0;
  bool refused = false;
  std::int64_t refused_ft = 0;  // the refused frame's feed time
  std::string key;              // and its instrument
  // With a result: its feed time, and whether the frame carried a valid
  // "ft" of its own (otherwise it is this machine's clock at parsing).
  std::int64_t ft = 0;
  bool ft_sent = false;
  // With a clock and a result whose "ft" is not trusted: the best estimate
  // of the frame's time, its broker's time now, but not before the
  // broker's last trusted feed time of the instrument nor after its own.
  std::optional<std::int64_t> estimate;
};

// Parses `data` (length bytes, need not be zero-terminated) with the broker's
// parse state (its fields and last feed time per instrument). Returns the
// instrument's full state after this frame, or nothing when the frame is
// unusable, when its "ft" is older than the last one kept, or when its feed
// time passes `limit` (which then says so); a refused frame leaves the stored
// feed time as it was. A frame without "ft" is stamped with its broker's
// time as best known (this machine's clock without a broker clock; with
// one, its estimate, but not before the broker's last trusted feed time of
// the instrument); it is never stale, and its stamp is not kept: only
// explicit trusted feed times order the broker's frames.
std::optional<FieldMap> parse_frame(const std::string& broker_name, InstrumentStates& instrument_states,
                                    const char* data, std::size_t length, FeedTimeLimit* limit = nullptr);

// Conversions of one JSON value by schema type (exposed for tests).
std::optional<std::int64_t> json_to_integer(const rapidjson::Value& value);
std::optional<double> json_to_real(const rapidjson::Value& value);
std::optional<std::string> json_to_text(const rapidjson::Value& value);
// Whole-text integer: the decimal rule, else an integral parse_double value.
std::optional<std::int64_t> text_to_integer(std::string_view text);

}  // namespace korvane::merge
