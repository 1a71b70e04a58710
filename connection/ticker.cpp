#include "connection/ticker.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "connection/ws_session.hpp"
#include "connection/ws_url.hpp"
#include "merge/log.hpp"

namespace korvane {

namespace {

// Reads a whole JSON document without building it, noting the first member
// named `key` of the root object. Same grammar and verdict as a DOM parse
// (iterative, so deep nesting from a hostile peer cannot exhaust the stack).
class RootMemberScan : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootMemberScan> {
 public:
  explicit RootMemberScan(std::string_view key) : key(key) {}

  // The frame is valid JSON whose root is an object.
  bool root_is_object = false;
  // The first member named `key` exists and holds a string (copied here).
  bool found = false;
  bool is_string = false;
  std::string value;

  bool Default() { return value_seen(); }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (capture) {
      is_string = true;
      value.assign(str, length);
    }
    return value_seen();
  }
  bool StartObject() {
    if (depth == 0) root_is_object = true;
    const bool ok = value_seen();
    ++depth;
    return ok;
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth == 1 && !found && std::string_view(str, length) == key) {
      found = true;
      capture = true;
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() {
    const bool ok = value_seen();
    ++depth;
    return ok;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }

  // Parses `data` (leading byte-order-mark bytes skipped); false when it is
  // not one well-formed JSON document.
  bool parse(const char* data, std::size_t size) {
    rapidjson::MemoryStream bytes(data, size);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(bytes);
    rapidjson::Reader reader;
    return !reader.Parse<rapidjson::kParseIterativeFlag>(input, *this).IsError();
  }

 private:
  bool value_seen() {
    capture = false;
    return true;
  }

  std::string_view key;
  int depth = 0;
  bool capture = false;
};

std::string join_batch(const std::vector<std::string>& list, std::size_t begin, std::size_t end) {
  std::size_t total = 0;
  for (std::size_t i = begin; i < end; ++i) total += list[i].size() + 1;
  std::string joined;
  joined.reserve(total);
  for (std::size_t i = begin; i < end; ++i) {
    if (i != begin) joined += '#';
    joined += list[i];
  }
  return joined;
}

void write_string(rapidjson::Writer<rapidjson::StringBuffer>& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The most of a frame's member a line quotes: a peer may send megabytes.
constexpr std::size_t kQuotedMemberLimit = 64;

// " (close code 1011, reason: ...)" for the peer's close frame; empty without
// one. The reason is the peer's text, shown as printable_peer_text makes it.
std::string close_text(std::uint16_t code, const std::string& reason) {
  if (code == 0) return {};
  std::string out = " (close code " + std::to_string(code);
  if (!reason.empty()) out += ", reason: " + printable_peer_text(reason);
  return out + ")";
}

// A setting in milliseconds as seconds, shortest form: "10", "0.3".
std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
  return text;
}

double seconds_of(Ticker::Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
}

}  // namespace

Ticker::Ticker(net::any_io_executor executor_in, TickerCredentials credentials_in, TickerCallbacks callbacks_in,
               const TickerOptions& options_in)
    : executor(std::move(executor_in)),
      tls_context(net::ssl::context::tls_client),
      credentials(std::move(credentials_in)),
      callbacks(std::move(callbacks_in)),
      options(options_in),
      ip_pinning(executor),
      backoff(options.backoff),
      reconnect_timer(executor),
      login_timer(executor) {
  load_trust_store(tls_context, kCaBundlePaths);
}

Ticker::~Ticker() = default;

void Ticker::load_trust_store(net::ssl::context& context, std::span<const char* const> bundle_paths) {
  SSL_CTX* ctx = context.native_handle();
  // The library reads SSL_CERT_FILE and SSL_CERT_DIR itself here.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ::ERR_clear_error();
  // A variable set to anything, even empty, is the user's choice of store.
  if (std::getenv("SSL_CERT_FILE") != nullptr) return;
  if (std::getenv("SSL_CERT_DIR") != nullptr) return;
  for (const char* path : bundle_paths) {
    struct stat status {};
    if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (SSL_CTX_load_verify_locations(ctx, path, nullptr) == 1) return;
    ::ERR_clear_error();
  }
}

std::string Ticker::login_message(const TickerCredentials& credentials) {
  const bool api = credentials.access_type == 0;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("t");
  writer.String(api ? "a" : "c");
  writer.Key("uid");
  write_string(writer, credentials.user_id);
  writer.Key("actid");
  write_string(writer, credentials.user_id);
  writer.Key(api ? "accesstoken" : "susertoken");
  write_string(writer, credentials.token);
  writer.Key("source");
  writer.String(credentials.access_type == 1 ? "WEB" : credentials.access_type == 2 ? "MOB" : "API");
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool Ticker::is_no_network_error(const error_code& ec) {
  // Identity (value and category), not equivalence: an EHOSTUNREACH reported
  // by the per-IP path when it had nothing to try is the system's code too.
  return ec == error_code(net::error::network_unreachable) || ec == error_code(net::error::network_down) ||
         ec == error_code(net::error::host_unreachable) || ec == error_code(net::error::host_not_found) ||
         ec == error_code(net::error::host_not_found_try_again);
}

std::string Ticker::upgrade_rejected_payload(std::uint16_t http_status) {
  const std::string reason =
      "WebSocket upgrade rejected (HTTP " + std::to_string(http_status) + "), not retrying";
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("t");
  writer.String("upgrade_rejected");
  writer.Key("s");
  writer.String("NOT_OK");
  writer.Key("http_status");
  writer.Uint(http_status);
  writer.Key("reason");
  write_string(writer, reason);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Ticker::log(int level, std::string_view text) const {
  write_log(level, options.min_log_level, callbacks.on_log, text);
}

// ---- public operations -----------------------------------------------------

void Ticker::start() {
  net::post(executor, [self = shared_from_this()] { self->run_connect_cycle(); });
}

void Ticker::stop() {
  // Counted first: subscription changes queued ahead of the posted stop act
  // on it when they run (see take_stop_requests).
  stop_requests.fetch_add(1, std::memory_order_release);
  net::post(executor, [self = shared_from_this()] { self->take_stop_requests(); });
}

void Ticker::take_stop_requests() {
  const std::uint64_t requested = stop_requests.load(std::memory_order_acquire);
  // One stop_now per stop(), as if each had been posted alone: a second one
  // ends a graceful close at once.
  while (stops_taken < requested) {
    ++stops_taken;
    stop_now();
  }
}

void Ticker::add_subscriptions(std::vector<std::string> instruments, bool depth) {
  take_stop_requests();
  auto& list = depth ? depth_subscriptions : touchline_subscriptions;
  for (const auto& text : instruments) list.add(text);
  // A stopping session is closing: nothing more goes out on it.
  if (logged_in.load() != 0 && !stopping) send_subscription(instruments, depth, true);
}

void Ticker::remove_subscriptions(std::vector<std::string> instruments, bool depth) {
  take_stop_requests();
  auto& list = depth ? depth_subscriptions : touchline_subscriptions;
  for (const auto& text : instruments) list.remove(text);
  if (logged_in.load() != 0 && !stopping) send_subscription(instruments, depth, false);
}

void Ticker::clear_callbacks() {
  // Releasing the slots may drop the last reference to whoever owns this
  // Ticker; stay alive until done.
  const auto keep = weak_from_this().lock();
  auto old_callbacks = std::exchange(callbacks, TickerCallbacks{});
  auto old_shutdown = std::exchange(on_shutdown, nullptr);
}

// ---- protocol ----------------------------------------------------------------

void Ticker::on_open() {
  connected = true;
  connected_at = clock();
  if (pinned_mode) {
    log(kLogInfo, "Connected via pinned IP " + ip_pinning.last_good_ip);
  } else {
    log(kLogInfo, "Connected to " + credentials.ws_endpoint);
  }
  send_login();
  arm_login_timer();
}

void Ticker::arm_login_timer() {
  login_answered = false;
  if (options.login_timeout_ms <= 0) return;
  login_timer.expires_after(clamped_ms(options.login_timeout_ms));
  login_timer.async_wait([self = shared_from_this(), armed_for = std::weak_ptr<WsSession>(session)](
                             const error_code& ec) {
    if (!ec) self->on_login_timeout(armed_for);
  });
}

void Ticker::on_login_timeout(const std::weak_ptr<WsSession>& armed_for) {
  // An expiry that raced with the answer, the session's end or a stop.
  const auto armed_session = armed_for.lock();
  if (stopping || !connected || login_answered || !armed_session || armed_session != session) return;
  // The broker's pongs keep the heartbeat content, so nothing else would end
  // a session whose login is never answered.
  login_timed_out = true;
  log(kLogWarn, "Login not answered within " + seconds_text(options.login_timeout_ms) +
                    " s; ending the session and reconnecting after a back-off");
  session->force_close();
}

void Ticker::send_login() {
  if (session) session->send(login_message(credentials), true);
}

void Ticker::route_frame(FrameType kind, const char* data, std::size_t size) {
  if (callbacks.on_raw_frame) callbacks.on_raw_frame(kind, data, size);
  if (kind != FrameType::Text) return;

  RootMemberScan scan("t");
  if (!scan.parse(data, size) || !scan.root_is_object) {
    log_repeated(non_json_frames, kLogWarn, "Received non-JSON text frame; skipping routed dispatch");
    return;
  }
  if (!scan.found || !scan.is_string) {
    log_repeated(untyped_frames, kLogWarn, "Text frame missing 't' field; skipping routed dispatch");
    return;
  }
  const std::string& type = scan.value;
  const auto deliver = [&](const std::function<void(const char*, std::size_t)>& slot) {
    if (slot) slot(data, size);
  };
  if (type == "ak" || type == "ck") {
    on_login_ack(data, size);
  } else if (type == "udk" || type == "uk") {
    deliver(callbacks.on_unsubscribe_ack);
  } else if (type == "am" || type == "ms") {
    deliver(callbacks.on_alert);
  } else if (type == "om") {
    deliver(callbacks.on_order);
  } else if (type == "tf" || type == "df" || type == "tk" || type == "dk") {
    deliver(callbacks.on_market_data);
  } else {
    log_repeated(unrouted_frames, kLogDebug,
                 "Unrouted message type: " + printable_peer_text(type, kQuotedMemberLimit));
  }
}

void Ticker::log_repeated(RepeatedLine& line, int level, std::string_view text) {
  // Below the minimum the line is never written: neither its text nor its
  // counts are worth building.
  if (level < options.min_log_level) return;
  const auto now = clock();
  ++line.total;
  if (line.logged && now - line.logged_at < kMalformedLogInterval) {
    ++line.unlogged;
    return;
  }
  std::string out(text);
  if (!line.logged) {
    out += " (this line repeats at most once a minute, with counts)";
  } else {
    out += " (" + std::to_string(line.unlogged) + " more since the last such line, " + std::to_string(line.total) +
           " in all)";
  }
  log(level, out);
  line.logged = true;
  line.logged_at = now;
  line.unlogged = 0;
}

void Ticker::on_login_ack(const char* data, std::size_t size) {
  login_answered = true;
  login_timer.cancel();
  RootMemberScan scan("s");
  scan.parse(data, size);
  const bool accepted = scan.is_string && scan.value == "OK";
  if (!accepted) {
    // Without an on_error callback this line is the only sign of it. The
    // broker may refuse at any rate, hence the repeat rule.
    const std::string status =
        scan.is_string ? "\"" + printable_peer_text(scan.value, kQuotedMemberLimit) + "\"" : "missing";
    log_repeated(refused_logins, kLogError,
                 "Login refused by the broker (\"s\": " + status +
                     "); the session stays open and not logged in until the broker closes it");
    if (callbacks.on_login_rejected) callbacks.on_login_rejected(data, size);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    logged_in.store(1);
  }
  if (!depth_subscriptions.empty()) send_subscription(depth_subscriptions.texts(), true, true);
  if (!touchline_subscriptions.empty()) send_subscription(touchline_subscriptions.texts(), false, true);
  if (callbacks.on_login_ok) callbacks.on_login_ok(data, size);
}

void Ticker::send_subscription(const std::vector<std::string>& list, bool depth, bool subscribe) {
  if (list.empty() || !session) return;
  const char* type = subscribe ? (depth ? "d" : "t") : (depth ? "ud" : "u");
  // A batch size of 0 would never advance; treat it as 1.
  const std::size_t batch = options.subscribe_batch_size == 0 ? 1 : options.subscribe_batch_size;
  for (std::size_t start = 0; start < list.size(); start += batch) {
    const std::size_t end = list.size() - start < batch ? list.size() : start + batch;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("t");
    writer.String(type);
    writer.Key("k");
    write_string(writer, join_batch(list, start, end));
    writer.EndObject();
    session->send(std::string(buffer.GetString(), buffer.GetSize()), true);
  }
}

// ---- reconnect policy ------------------------------------------------------

void Ticker::run_connect_cycle() {
  if (stopping) {
    finish_shutdown();
    return;
  }
  // An endpoint no attempt could use would be retried for good.
  if (const std::string problem = ws_endpoint_problem(credentials.ws_endpoint); !problem.empty()) {
    stopping = true;
    log(kLogError, "WebSocket endpoint cannot be used (" + problem + "), not retrying");
    finish_shutdown();
    return;
  }
  if (pinned_mode && last_pinned_uptime_s >= options.pinned_min_uptime_s) {
    const auto now = clock();
    if (seconds_of(now - last_probe_at) >= options.pinned_probe_interval_s) {
      last_probe_at = now;
      log(kLogInfo, "Pinned session was stable -- probing normal path for recovery");
      pinned_mode = false;
    }
  }

  SessionOptions session_options;
  session_options.resolve_timeout_ms = options.resolve_timeout_ms;
  session_options.connect_timeout_ms = options.connect_timeout_ms;
  session_options.idle_ping_ms = options.idle_ping_ms;
  session_options.ping_reply_ms = options.ping_reply_ms;
  session_options.ping_payload = options.ping_payload;
  session_options.bad_ip_seconds = options.bad_ip_seconds;
  session_options.verify_ssl = credentials.verify_ssl;
  session_options.write_stall_ms = options.write_stall_ms;
  session_options.ip_pinning_enabled = credentials.enable_ip_pinning;

  session = std::make_shared<WsSession>(executor, tls_context, &ip_pinning, session_options);
  connected = false;
  logged_in.store(0);

  auto self = shared_from_this();
  // The URL carries the session token: it goes to the session only, never to
  // a log line. Encoded, so that no byte of it can reshape the request.
  session->async_run(
      credentials.ws_endpoint + encode_url_token(credentials.token), pinned_mode,
      [self](FrameType kind, const char* data, std::size_t size) { self->route_frame(kind, data, size); },
      [self] { self->on_open(); },
      [self](const error_code& ec, std::uint16_t close_code, const std::string& close_reason,
             std::uint16_t http_status) { self->on_session_closed(close_code, close_reason, http_status, ec); },
      [self](int level, std::string_view text) { self->log(level, text); });
}

void Ticker::on_session_closed(std::uint16_t close_code, const std::string& close_reason, std::uint16_t http_status,
                               const error_code& ec) {
  const bool had_opened = connected;
  connected = false;
  logged_in.store(0);
  login_timer.cancel();
  // Never logged in, or its broker stopped answering: however long it
  // lasted, such a session is no stable one.
  const bool login_unanswered = std::exchange(login_timed_out, false);
  const bool ping_unanswered = had_opened && session && session->ended_by_unanswered_ping();

  bool stable = false;
  if (had_opened) {
    const auto lifetime = clock() - connected_at;
    if (lifetime >= kStableSession && !login_unanswered && !ping_unanswered) {
      backoff.attempts = 0;
      stable = true;
    }
    if (pinned_mode) last_pinned_uptime_s = seconds_of(lifetime);
  }

  if (callbacks.on_disconnected) callbacks.on_disconnected();

  if (stopping) {
    finish_shutdown();
    return;
  }
  if (close_code == kInvalidCredentialsCode) {
    stopping = true;
    log(kLogError, "Invalid credentials, closing (" + printable_peer_text(close_reason) + ")");
    finish_shutdown();
    return;
  }
  if (!had_opened && http_status >= 400 && http_status <= 499 && http_status != 408 && http_status != 429) {
    stopping = true;
    log(kLogError, "WebSocket upgrade rejected (HTTP " + std::to_string(http_status) + "), not retrying");
    if (callbacks.on_login_rejected) {
      const std::string payload = upgrade_rejected_payload(http_status);
      callbacks.on_login_rejected(payload.data(), payload.size());
    }
    finish_shutdown();
    return;
  }

  if (had_opened) {
    no_network_failures = 0;
    if (login_unanswered) {  // its WARN line has said why
      sleep_backoff_then_reconnect();
      return;
    }
    if (ping_unanswered) {
      log(kLogWarn, "No answer to the idle ping within " + seconds_text(options.ping_reply_ms) +
                        " s of its sending, and none of what was sent was taken meanwhile; ending the session "
                        "and reconnecting after a back-off");
    } else if (ec == error_code(net::error::no_buffer_space)) {
      // The session ended itself: its write queue passed its bound while
      // the broker took none of it.
      log(kLogWarn, "The broker stopped reading what is sent to it (more than " +
                        std::to_string(WsSession::kMaxQueuedWriteBytes >> 20) +
                        " MiB waiting to be written, none of it taken for " + seconds_text(options.write_stall_ms) +
                        " s); ending the session and reconnecting" + (stable ? "" : " after a back-off") +
                        ", the subscriptions are sent again after the next login");
    } else if (stable) {
      log(kLogInfo, "Disconnected" + close_text(close_code, close_reason) + ", reconnecting...");
    } else {
      log(kLogWarn, "Session dropped shortly after connecting" + close_text(close_code, close_reason) +
                        ", backing off");
    }
    if (stable) {
      schedule_reconnect_immediate();
    } else {
      sleep_backoff_then_reconnect();
    }
    return;
  }

  if (is_no_network_error(ec)) {
    log_no_network(ec);
    sleep_no_network_then_reconnect();
    return;
  }
  no_network_failures = 0;
  std::string description = ec.message();
  if (http_status != 0) description += " [HTTP " + std::to_string(http_status) + "]";
  if (session && !session->timeout_detail().empty()) {
    // Which step timed out, and where, says more than "timed out".
    description = session->timeout_detail();
    const std::size_t addresses = session->resolved_address_count();
    if (!credentials.enable_ip_pinning && addresses > 1) {
      description += "; the host has " + std::to_string(addresses) +
                     " addresses and every attempt starts with the first: enable_ip_pinning lets the next "
                     "attempts try the others";
    }
  }
  if (credentials.enable_ip_pinning && !pinned_mode) {
    pinned_mode = true;
    log(kLogWarn, "Connect failed (" + description + "), switching to per-IP failover");
    schedule_reconnect_immediate();
    return;
  }
  log(kLogWarn, "Connect failed (" + description + "), backing off");
  sleep_backoff_then_reconnect();
}

void Ticker::schedule_reconnect_immediate() {
  net::post(executor, [self = shared_from_this()] { self->run_connect_cycle(); });
}

void Ticker::log_no_network(const error_code& ec) {
  // Retried twice a second, forever: one line per attempt would bury every
  // other line, so the first of a run is logged, then at most one a minute.
  const auto now = clock();
  ++no_network_failures;
  if (no_network_failures > 1 && now - no_network_logged_at < kNoNetworkLogInterval) {
    ++no_network_unlogged;
    return;
  }
  std::string line = "No local network path (" + ec.message() + "), retrying shortly (every " +
                     std::to_string(options.no_network_retry_ms) + " ms; ";
  if (no_network_failures == 1) {
    line += "this line repeats at most once a minute)";
  } else {
    line += std::to_string(no_network_unlogged) + " more failed attempts since the last such line, " +
            std::to_string(no_network_failures) + " in a row)";
  }
  if (ec == error_code(net::error::host_not_found)) {
    // No such name: far more often a typo in the endpoint than a network fault.
    std::string host;
    try {
      host = WsSession::parse_url(credentials.ws_endpoint).host;
    } catch (const std::exception&) {
    }
    line += ". The host name" + (host.empty() ? std::string() : " '" + host + "'") +
            " does not resolve: it may be wrong";
  }
  log(kLogWarn, line);
  no_network_logged_at = now;
  no_network_unlogged = 0;
}

void Ticker::sleep_no_network_then_reconnect() { wait_then_reconnect(options.no_network_retry_ms); }

void Ticker::sleep_backoff_then_reconnect() {
  const std::int64_t delay_ms = backoff.next_delay();
  const std::uint32_t attempts = backoff.attempts;
  if (callbacks.on_stalled && options.stall_period != 0 && attempts % options.stall_period == 0) {
    callbacks.on_stalled(attempts);
  }
  wait_then_reconnect(delay_ms);
}

void Ticker::wait_then_reconnect(std::int64_t delay_ms) {
  reconnect_timer.expires_after(clamped_ms(delay_ms));
  // Expiry and cancellation alike lead to the cycle, which decides whether
  // to stop.
  reconnect_timer.async_wait([self = shared_from_this()](const error_code&) { self->run_connect_cycle(); });
}

void Ticker::stop_now() {
  if (connected && !stopping) {
    stopping = true;
    reconnect_timer.cancel();
    if (session) session->send_close(kUserCloseCode, kUserCloseReason);
  } else {
    // Not open yet, waiting, already closing gracefully (a second stop) or
    // already shut down: end whatever is left at once.
    stopping = true;
    reconnect_timer.cancel();
    if (session) session->force_close();
  }
}

void Ticker::finish_shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (shutdown_done.load()) return;
    shutdown_done.store(true);
  }
  login_timer.cancel();
  log(kLogInfo, "Websocket disconnected, shutdown complete.");
  if (on_shutdown) on_shutdown();
  // The last session's callbacks hold this Ticker; letting it go breaks the
  // cycle.
  session.reset();
}

}  // namespace korvane
