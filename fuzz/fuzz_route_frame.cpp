// libFuzzer harness: any bytes a broker sends go through the Ticker's routing
// by "t", and where they land is checked against a DOM reading of the frame.
// A first byte of 1 to 4 sends the rest as a binary, ping, pong or close frame.
#include <boost/asio/io_context.hpp>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ticker.hpp"
#include "merge/log.hpp"

using namespace korvane;

namespace {

enum class Route { NonJson, MissingT, Unrouted, LoginOk, LoginRejected, UnsubscribeAck, Alert, Order, MarketData };

constexpr std::string_view kNonJson = "Received non-JSON text frame; skipping routed dispatch";
constexpr std::string_view kMissingT = "Text frame missing 't' field; skipping routed dispatch";
constexpr std::string_view kUnrouted = "Unrouted message type: ";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "route mismatch: %s\n", what);
  std::abort();
}

// What the routing must do with a text frame, read with the DOM parser (its
// iterative form: a deeply nested frame must not overflow this stack either).
Route expected_route(const char* data, std::size_t size, std::string& type) {
  rapidjson::MemoryStream bytes(data, size);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
  rapidjson::Document doc;
  doc.ParseStream<rapidjson::kParseIterativeFlag, rapidjson::UTF8<>>(input);
  if (doc.HasParseError() || !doc.IsObject()) return Route::NonJson;
  const auto first_string = [&doc](std::string_view name, bool& found) -> const rapidjson::Value* {
    // Members lie in one array (RapidJSON's iterator comparisons are ambiguous in C++20).
    const rapidjson::Value::Member* members = doc.MemberCount() == 0 ? nullptr : &*doc.MemberBegin();
    for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i) {
      const auto& m = members[i];
      if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == name) {
        found = true;
        return m.value.IsString() ? &m.value : nullptr;
      }
    }
    found = false;
    return nullptr;
  };
  bool found = false;
  const rapidjson::Value* t = first_string("t", found);
  if (t == nullptr) return Route::MissingT;
  type.assign(t->GetString(), t->GetStringLength());
  if (type == "ak" || type == "ck") {
    const rapidjson::Value* s = first_string("s", found);
    const bool ok = s != nullptr && std::string_view(s->GetString(), s->GetStringLength()) == "OK";
    return ok ? Route::LoginOk : Route::LoginRejected;
  }
  if (type == "udk" || type == "uk") return Route::UnsubscribeAck;
  if (type == "am" || type == "ms") return Route::Alert;
  if (type == "om") return Route::Order;
  if (type == "tf" || type == "df" || type == "tk" || type == "dk") return Route::MarketData;
  return Route::Unrouted;
}

struct Harness {
  boost::asio::io_context io{1};
  std::shared_ptr<Ticker> ticker;
  // The frame being routed, and what happened to it.
  const char* data = nullptr;
  std::size_t size = 0;
  int raw_frames = 0;
  std::vector<Route> routes;
  std::string unrouted_type;

  Harness() {
    TickerCallbacks cb;
    const auto slot = [this](Route route) {
      return [this, route](const char* d, std::size_t n) {
        if (d != data || n != size) fail("a slot got other bytes than the frame");
        routes.push_back(route);
      };
    };
    cb.on_market_data = slot(Route::MarketData);
    cb.on_order = slot(Route::Order);
    cb.on_login_rejected = slot(Route::LoginRejected);
    cb.on_login_ok = slot(Route::LoginOk);
    cb.on_unsubscribe_ack = slot(Route::UnsubscribeAck);
    cb.on_alert = slot(Route::Alert);
    cb.on_raw_frame = [this](FrameType, const char* d, std::size_t n) {
      if (d != data || n != size) fail("on_raw_frame got other bytes than the frame");
      ++raw_frames;
    };
    cb.on_log = [this](int level, std::string_view text) {
      // Each line carries its counts after the text.
      if (level == kLogWarn && text.substr(0, kNonJson.size()) == kNonJson) {
        routes.push_back(Route::NonJson);
      } else if (level == kLogWarn && text.substr(0, kMissingT.size()) == kMissingT) {
        routes.push_back(Route::MissingT);
      } else if (level == kLogDebug && text.substr(0, kUnrouted.size()) == kUnrouted) {
        routes.push_back(Route::Unrouted);
        unrouted_type.assign(text.substr(kUnrouted.size()));
      } else {
        fail("unexpected log line");
      }
    };
    TickerCredentials credentials;
    credentials.ws_endpoint = "wss://127.0.0.1:1/";
    credentials.user_id = "U1";
    credentials.token = "tok";
    TickerOptions options;
    options.min_log_level = kLogDebug;
    ticker = std::make_shared<Ticker>(io.get_executor(), credentials, std::move(cb), options);
    // A minute passes between any two frames, so that every malformed one is
    // logged in spite of the once-a-minute limit.
    ticker->clock = [this] {
      minutes += 1;
      return Ticker::Clock::time_point(std::chrono::minutes(minutes));
    };
  }
  std::int64_t minutes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  static Harness* harness = new Harness;
  Harness& h = *harness;
  FrameType kind = FrameType::Text;
  const char* data = reinterpret_cast<const char*>(bytes);
  std::size_t size = length;
  if (size > 0 && bytes[0] >= 1 && bytes[0] <= 4) {
    kind = static_cast<FrameType>(bytes[0]);
    ++data;
    --size;
  }
  h.data = data;
  h.size = size;
  h.raw_frames = 0;
  h.routes.clear();
  h.unrouted_type.clear();
  h.ticker->route_frame(kind, data, size);

  if (h.raw_frames != 1) fail("on_raw_frame was not called once");
  if (kind != FrameType::Text) {
    if (!h.routes.empty()) fail("a control or binary frame was routed");
    return 0;
  }
  std::string type;
  const Route expected = expected_route(data, size, type);
  if (h.routes.size() != 1) fail("a text frame did not take exactly one route");
  if (h.routes[0] != expected) fail("a text frame took another route than its \"t\" names");
  if (expected == Route::Unrouted && h.unrouted_type != type) fail("the unrouted type was logged wrongly");
  return 0;
}
