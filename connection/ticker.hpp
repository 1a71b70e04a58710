// One broker account's connection: logs in, keeps the subscription lists and
// re-sends them after every login, routes received frames by their "t" member,
// and reconnects by policy over a fresh WsSession per attempt until stopped or
// refused for good.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ip_pinning.hpp"
#include "connection/net.hpp"
#include "connection/session_options.hpp"
#include "connection/subscription_list.hpp"
#include "connection/ticker_records.hpp"
#include "merge/backoff.hpp"

namespace korvane {

class WsSession;

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  using Clock = std::chrono::steady_clock;

  // CA bundles tried, in this order, when neither SSL_CERT_FILE nor
  // SSL_CERT_DIR is set; the first that loads is added to the defaults.
  static constexpr std::array<const char*, 6> kCaBundlePaths = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
      "/etc/ssl/cert.pem",                  "/usr/local/share/certs/ca-root-nss.crt"};
  // A session that stayed open this long resets the back-off and is followed
  // by an immediate reconnect.
  static constexpr std::chrono::nanoseconds kStableSession{5'000'000'000};
  // Close code of a broker that refuses the credentials: no retry.
  static constexpr std::uint16_t kInvalidCredentialsCode = 1008;
  static constexpr std::uint16_t kUserCloseCode = 1000;
  static constexpr const char* kUserCloseReason = "Connection closed by the user.";
  // Failed attempts without a network path are retried every
  // no_network_retry_ms; their line repeats at most this often, with a count.
  static constexpr std::chrono::seconds kNoNetworkLogInterval{60};
  // The same for the lines about malformed frames, which a peer can send at
  // any rate.
  static constexpr std::chrono::seconds kMalformedLogInterval{60};

  // Create through std::make_shared. Reads the random device and the trust
  // store files; opens no socket and posts nothing. Throws when the TLS
  // context cannot be made or the random device cannot be read.
  Ticker(net::any_io_executor executor, TickerCredentials credentials, TickerCallbacks callbacks,
         const TickerOptions& options);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Posts the first connection attempt; never runs it inline.
  void start();
  // Callable from any thread: posts the stop and returns. A connected session
  // is closed with 1000 "Connection closed by the user.", one still
  // connecting is ended at once; then on_shutdown runs once. Subscription
  // changes posted before the stop and not yet run find it first: they edit
  // the lists but send nothing, so the stop does not wait behind them.
  void stop();
  // On the executor's thread. The lists keep first-added order without
  // repeats; while logged in the whole request is sent as given. Each call
  // costs time in its own instruments, not in the length of the lists.
  void add_subscriptions(std::vector<std::string> instruments, bool depth);
  void remove_subscriptions(std::vector<std::string> instruments, bool depth);
  // Hands one received frame to its callback slot by its "t" member. On the
  // executor's thread; public for the fuzz harness.
  void route_frame(FrameType kind, const char* data, std::size_t size);
  // Empties the ten callback slots and on_shutdown; the owner calls it after
  // the executor's thread has been joined, to break the reference cycle.
  void clear_callbacks();

  // The trust-store rule for `context`: the library's default locations, then,
  // unless SSL_CERT_FILE or SSL_CERT_DIR is set (even empty), the first of
  // `bundle_paths` that is a regular file and loads. Never fails.
  static void load_trust_store(net::ssl::context& context, std::span<const char* const> bundle_paths);
  // The compact login message for the account's access type.
  static std::string login_message(const TickerCredentials& credentials);
  // Failures that mean this host has no network path right now (retried after
  // a short fixed wait, not counted as back-off attempts).
  static bool is_no_network_error(const error_code& ec);
  // What on_login_rejected receives when the broker declines the upgrade: a
  // JSON object, like every other payload of that slot.
  static std::string upgrade_rejected_payload(std::uint16_t http_status);

  net::any_io_executor executor;
  net::ssl::context tls_context;
  TickerCredentials credentials;
  TickerCallbacks callbacks;
  TickerOptions options;
  IpPinning ip_pinning;
  Backoff backoff;
  std::shared_ptr<WsSession> session;
  SubscriptionList touchline_subscriptions;
  SubscriptionList depth_subscriptions;
  bool pinned_mode = false;
  bool connected = false;
  std::atomic<std::uint8_t> logged_in{0};
  bool stopping = false;
  // stop() calls so far, and how many of them the executor's thread has
  // acted on: the first handler there to see a new one acts on it.
  std::atomic<std::uint64_t> stop_requests{0};
  std::uint64_t stops_taken = 0;
  std::atomic<bool> shutdown_done{false};
  std::mutex state_mutex;
  double last_pinned_uptime_s = 0.0;
  Clock::time_point last_probe_at{};
  Clock::time_point connected_at{};
  // Consecutive attempts that failed without a network path, and when the
  // last line about them was written.
  std::uint64_t no_network_failures = 0;
  std::uint64_t no_network_unlogged = 0;
  Clock::time_point no_network_logged_at{};
  net::steady_timer reconnect_timer;
  // Runs from the login's sending to its answer; on expiry the session is
  // ended (login_timed_out tells on_session_closed why).
  net::steady_timer login_timer;
  bool login_answered = false;
  bool login_timed_out = false;
  // A line about frames a peer can send at any rate: the first is written
  // at once, then at most one per kMalformedLogInterval, with counts.
  struct RepeatedLine {
    std::uint64_t total = 0;
    std::uint64_t unlogged = 0;
    bool logged = false;
    Clock::time_point logged_at{};
  };
  RepeatedLine non_json_frames;
  RepeatedLine untyped_frames;
  RepeatedLine unrouted_frames;
  RepeatedLine refused_logins;
  std::function<void()> on_shutdown;
  // Where session lifetimes and probe intervals are read from; tests replace
  // it to reach the 5 s and 300 s edges without waiting. Set before start().
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };

 private:
  void log(int level, std::string_view text) const;

  // Protocol.
  void on_open();
  void send_login();
  void on_login_ack(const char* data, std::size_t size);
  void send_subscription(const std::vector<std::string>& list, bool depth, bool subscribe);
  void arm_login_timer();
  void on_login_timeout(const std::weak_ptr<WsSession>& armed_for);
  void log_repeated(RepeatedLine& line, int level, std::string_view text);

  // Reconnect policy.
  void run_connect_cycle();
  void on_session_closed(std::uint16_t close_code, const std::string& close_reason, std::uint16_t http_status,
                         const error_code& ec);
  void schedule_reconnect_immediate();
  void log_no_network(const error_code& ec);
  void sleep_no_network_then_reconnect();
  void sleep_backoff_then_reconnect();
  void wait_then_reconnect(std::int64_t delay_ms);
  // Acts on the stop() calls not acted on yet; on the executor's thread.
  void take_stop_requests();
  void stop_now();
  void finish_shutdown();
};

}  // namespace korvane
