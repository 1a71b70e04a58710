/*
 * Tests IpPinning at three levels: its host lookup, run on a private io_context against fake host
 * entries; order_candidates, which puts quarantined addresses after the rest, shuffles both groups
 * and purges expired entries of bad_until; and connects to pinned URLs made through a
 * SessionHarness. The lookup keeps each IPv4 address once in resolver order and reports resolver
 * errors and timeouts. In the session tests, last_good_ip and bad_until are read on the session's
 * loop through on_loop, after the session has opened or closed, so the reads see what the connect
 * code wrote.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <netdb.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connection/ip_pinning.hpp"
#include "support/fake_hosts.hpp"
#include "support/session_harness.hpp"
#include "support/tls_ws_server.hpp"

using namespace std::chrono_literals;
using korvane::IpPinning;
using korvane::test::FakeHost;
using korvane::test::quick_options;
using korvane::test::SessionHarness;
using korvane::test::set_fake_host;
using korvane::test::SilentListener;
using korvane::test::TlsWsServer;
using korvane::test::WsPeer;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What one resolve_now callback reported; calls lets a test check that the handler ran exactly
// once, and elapsed is measured from just before async_resolve.
struct LookupResult {
  korvane::error_code ec;
  std::vector<std::string> addresses;
  int calls = 0;
  Clock::duration elapsed{};
};

// Runs one lookup to completion on its own io_context: io.run() returns only when no work is left,
// so result is filled in by the time it is returned.
LookupResult resolve_now(const std::string& host, std::int64_t timeout_ms) {
  net::io_context io;
  IpPinning pinning(io.get_executor());
  LookupResult result;
  const auto start = Clock::now();
  pinning.async_resolve(host, 443, timeout_ms,
                        [&](const korvane::error_code& ec, std::vector<std::string> addresses) {
                          result.ec = ec;
                          result.addresses = std::move(addresses);
                          result.calls += 1;
                          result.elapsed = Clock::now() - start;
                        });
  io.run();
  return result;
}

// Server handler that keeps the connection up until the peer closes it, and only when the
// WebSocket opening succeeds.
void open_and_read(WsPeer& peer) {
  if (peer.open()) peer.read_until_closed();
}

std::string pinned_url(const std::string& host, std::uint16_t port) {
  return "wss://" + host + ":" + std::to_string(port) + "/feed";
}

// Copies the quarantine map on the session's loop, so the read does not race the connect code that
// writes it; out is returned as soon as on_loop returns.
std::map<std::string, Clock::time_point> bad_until_of(SessionHarness& harness) {
  std::map<std::string, Clock::time_point> out;
  harness.on_loop([&] { out.insert(harness.pinning.bad_until.begin(), harness.pinning.bad_until.end()); });
  return out;
}

}  // namespace

// ---- lookup ------------------------------------------------------------------

TEST(IpPinningLookup, KeepsIpv4AddressesOnceInResolverOrder) {
  // Each FakeHost gives the resolver's answer, a delay in milliseconds (400 below makes a slow
  // lookup) and a getaddrinfo error code.
  set_fake_host("dup.korvane.test", FakeHost{{"127.0.0.4", "127.0.0.4", "127.0.0.2"}, 0, 0});
  set_fake_host("mixed.korvane.test", FakeHost{{"::1", "127.0.0.3", "::1", "127.0.0.2", "127.0.0.3"}, 0, 0});
  set_fake_host("v6only.korvane.test", FakeHost{{"::1"}, 0, 0});
  set_fake_host("gone.korvane.test", FakeHost{{"127.0.0.1"}, 0, EAI_NONAME});
  struct Case {
    const char* host;
    korvane::error_code ec;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"dup.korvane.test", {}, {"127.0.0.4", "127.0.0.2"}},
      {"mixed.korvane.test", {}, {"127.0.0.3", "127.0.0.2"}},
      {"v6only.korvane.test", {}, {}},
      {"127.0.0.9", {}, {"127.0.0.9"}},
      {"gone.korvane.test", net::error::host_not_found, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto result = resolve_now(c.host, 2000);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.ec, c.ec) << result.ec.message();
    EXPECT_EQ(result.addresses, c.addresses);
  }
}

// A 400 ms lookup against a 100 ms limit: the handler still runs once, with timed_out and no
// addresses, and only when the lookup returns, hence elapsed of at least 400 ms.
TEST(IpPinningLookup, SlowerThanItsLimitTimesOutWhenTheLookupReturns) {
  set_fake_host("slow.korvane.test", FakeHost{{"127.0.0.2"}, 400, 0});
  const auto result = resolve_now("slow.korvane.test", 100);
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.ec, net::error::timed_out);
  EXPECT_TRUE(result.addresses.empty()) << "found addresses are dropped after the limit";
  EXPECT_GE(result.elapsed, 400ms);
}

// ---- candidate order ----------------------------------------------------------

TEST(IpPinningOrder, QuarantinedAddressesGoLastAndExpiredEntriesArePurged) {
  net::io_context io;
  IpPinning pinning(io.get_executor());
  const auto now = Clock::now();
  // Expiry is compared against the now passed in, so an entry equal to it counts as expired.
  pinning.bad_until = {
      {"10.0.0.1", now},                        // expires exactly now: counts as expired
      {"10.0.0.2", now + 1ns},                  // still bad
      {"10.0.0.3", now - 1s},                   // long expired
      {"10.0.0.9", now + 10s},                  // not in this lookup: kept
  };
  const auto order = pinning.order_candidates({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, now);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(pinning.good_count, 3u);
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3),
            (std::set<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(order[3], "10.0.0.2");
  // The expired entries of .1 and .3 are purged, while .9 stays although it is not among the
  // candidates, because its expiry is still ahead.
  EXPECT_EQ(pinning.bad_until.size(), 2u);
  EXPECT_EQ(pinning.bad_until.count("10.0.0.2"), 1u);
  EXPECT_EQ(pinning.bad_until.count("10.0.0.9"), 1u);

  // Set to 7 first so that the check below shows an empty call overwrites good_count rather than
  // leaving it as it was.
  pinning.good_count = 7;
  EXPECT_TRUE(pinning.order_candidates({}).empty());
  EXPECT_EQ(pinning.good_count, 0u);
}

// Over 200 orderings, each of the three good addresses must come first at least once and each
// quarantined one must open the bad group; the chance that a given good address is never first is
// (2/3)^200.
TEST(IpPinningOrder, BothGroupsAreShuffled) {
  net::io_context io;
  IpPinning pinning(io.get_executor());
  const std::vector<std::string> input{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"};
  pinning.bad_until = {{"10.0.0.4", Clock::now() + 1h}, {"10.0.0.5", Clock::now() + 1h}};
  std::set<std::string> first_good;
  std::set<std::string> first_bad;
  for (int i = 0; i < 200; ++i) {
    const auto order = pinning.order_candidates(input);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(pinning.good_count, 3u);
    first_good.insert(order[0]);
    first_bad.insert(order[3]);
    EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()),
              (std::set<std::string>{"10.0.0.4", "10.0.0.5"}));
  }
  EXPECT_EQ(first_good.size(), 3u);
  EXPECT_EQ(first_bad.size(), 2u);
}

// ---- pinned connect through a session -----------------------------------------

TEST(PinnedConnect, OpensThroughTheResolvedAddressAndRemembersIt) {
  TlsWsServer server(open_and_read, {"127.0.0.4", 0, korvane::test::ServerCert::Loopback});
  set_fake_host("pin.korvane.test", FakeHost{{"127.0.0.4"}, 0, 0});
  SessionHarness harness;
  harness.start(pinned_url("pin.korvane.test", server.port()), quick_options(), true);
  ASSERT_TRUE(harness.wait_open());
  std::string last_good;
  harness.on_loop([&] { last_good = harness.pinning.last_good_ip; });
  EXPECT_EQ(last_good, "127.0.0.4");
  // TLS and the upgrade still name the URL's host, not the address.
  EXPECT_EQ(server.record(0).server_name, "pin.korvane.test");
  EXPECT_EQ(server.record(0).header("Host"), "pin.korvane.test");
}

TEST(PinnedConnect, LastGoodAddressIsNeverQuarantined) {
  const std::uint16_t port = korvane::test::closed_port("127.0.0.3");
  set_fake_host("refuse.korvane.test", FakeHost{{"127.0.0.3"}, 0, 0});
  SessionHarness harness;
  harness.start(pinned_url("refuse.korvane.test", port), quick_options(), true);
  ASSERT_TRUE(harness.wait_closed());
  EXPECT_EQ(harness.snapshot().ec, net::error::connection_refused);
  EXPECT_TRUE(bad_until_of(harness).empty());
}

TEST(PinnedConnect, AllTimingOutQuarantinesAllButTheLastTried) {
  // Three listeners that never answer, all on the first one's port, so every candidate attempt
  // waits out the connect timeout.
  SilentListener first("127.0.0.2");
  SilentListener second("127.0.0.3", first.port());
  SilentListener third("127.0.0.4", first.port());
  set_fake_host("silent.korvane.test", FakeHost{{"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 0, 0});
  SessionHarness harness;
  auto options = quick_options();
  options.connect_timeout_ms = 300;
  options.bad_ip_seconds = 20;
  harness.start(pinned_url("silent.korvane.test", first.port()), options, true);
  ASSERT_TRUE(harness.wait_closed());
  const auto events = harness.snapshot();
  EXPECT_EQ(events.ec, net::error::timed_out);
  // Three attempts of 300 ms each take at least 900 ms in total.
  EXPECT_GE(events.closed_at - events.started_at, 900ms);
  EXPECT_LT(events.closed_at - events.started_at, 5000ms);
  const auto bad = bad_until_of(harness);
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& [address, until] : bad) {
    // With bad_ip_seconds at 20, expiries lie up to 20 s ahead; checked after the close, so up to
    // 5 s of the test may already have passed.
    EXPECT_GT(until, Clock::now() + 15s) << address;
    EXPECT_LE(until, Clock::now() + 20s) << address;
  }
}

TEST(PinnedConnect, QuarantinedAddressIsTriedLastAndCanStillSucceed) {
  TlsWsServer server(open_and_read, {"127.0.0.4", 0, korvane::test::ServerCert::Loopback});
  set_fake_host("recover.korvane.test", FakeHost{{"127.0.0.4", "127.0.0.2", "127.0.0.3"}, 0, 0});
  SessionHarness harness;
  harness.pinning.bad_until["127.0.0.4"] = Clock::now() + 60s;
  harness.start(pinned_url("recover.korvane.test", server.port()), quick_options(), true);
  ASSERT_TRUE(harness.wait_open());
  const auto bad = bad_until_of(harness);
  // Both good addresses refused first; the first of them was quarantined.
  EXPECT_EQ(bad.count("127.0.0.4"), 0u);
  EXPECT_EQ(bad.size(), 1u);
  std::string last_good;
  harness.on_loop([&] { last_good = harness.pinning.last_good_ip; });
  EXPECT_EQ(last_good, "127.0.0.4");
}

TEST(PinnedConnect, FailureOfAQuarantinedAddressKeepsItsExpiry) {
  const std::uint16_t port = korvane::test::closed_port("127.0.0.2");
  set_fake_host("stale.korvane.test", FakeHost{{"127.0.0.2", "127.0.0.3"}, 0, 0});
  SessionHarness harness;
  const auto expiry = Clock::now() + 60s;
  harness.pinning.bad_until["127.0.0.3"] = expiry;
  harness.start(pinned_url("stale.korvane.test", port), quick_options(), true);
  ASSERT_TRUE(harness.wait_closed());
  EXPECT_EQ(harness.snapshot().ec, net::error::connection_refused);
  const auto bad = bad_until_of(harness);
  ASSERT_EQ(bad.size(), 1u);
  // The refused attempt leaves the expiry exactly as set, not extended.
  EXPECT_EQ(bad.at("127.0.0.3"), expiry);
}

TEST(PinnedConnect, LookupOutcomesEndTheSession) {
  set_fake_host("none.korvane.test", FakeHost{{"::1"}, 0, 0});
  set_fake_host("unknown.korvane.test", FakeHost{{}, 0, EAI_NONAME});
  set_fake_host("late.korvane.test", FakeHost{{"127.0.0.1"}, 500, 0});
  struct Case {
    const char* host;
    korvane::error_code ec;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"none.korvane.test", net::error::host_unreachable, 0ms},
      {"unknown.korvane.test", net::error::host_not_found, 0ms},
      // Ends when the slow lookup returns, although it found an address.
      {"late.korvane.test", net::error::timed_out, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    SessionHarness harness;
    auto options = quick_options();
    // The 100 ms limit ends the lookups; port 443 is never reached, so no case opens.
    options.resolve_timeout_ms = 100;
    harness.start(pinned_url(c.host, 443), options, true);
    ASSERT_TRUE(harness.wait_closed());
    const auto events = harness.snapshot();
    EXPECT_EQ(events.ec, c.ec) << events.ec.message();
    EXPECT_EQ(events.opens, 0);
    EXPECT_GE(events.closed_at - events.started_at, c.at_least);
  }
}

TEST(PinnedConnect, ForceCloseAbandonsAnAttemptWithoutQuarantine) {
  SilentListener first("127.0.0.2");
  SilentListener second("127.0.0.3", first.port());
  set_fake_host("stuck.korvane.test", FakeHost{{"127.0.0.2", "127.0.0.3"}, 0, 0});
  SessionHarness harness;
  auto options = quick_options();
  // The 5000 ms timeout keeps the first attempt hanging well past the 200 ms wait, so force_close
  // interrupts it.
  options.connect_timeout_ms = 5000;
  harness.start(pinned_url("stuck.korvane.test", first.port()), options, true);
  std::this_thread::sleep_for(200ms);
  harness.session->force_close();
  ASSERT_TRUE(harness.wait_closed(2000ms));
  EXPECT_EQ(harness.snapshot().ec, net::error::operation_aborted);
  // An attempt cut short by force_close quarantines nothing.
  EXPECT_TRUE(bad_until_of(harness).empty());
}
