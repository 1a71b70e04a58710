// Runs WsSessions on an event loop of their own thread, as a broker thread
// would, and records everything their callbacks report.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/ip_pinning.hpp"
#include "connection/ws_session.hpp"
#include "support/test_certs.hpp"
#include "support/tls_ws_server.hpp"

namespace korvane::test {

// One frame as the harness saw it; `size` keeps the true length even when `data` was left empty
// for a frame over 1 MiB, so tests can still check large payloads by length.
struct SessionFrame {
  FrameType kind;
  std::string data;  // the bytes, unless larger than 1 MiB
  std::size_t size;
};

// Everything one session reported, copied out whole by snapshot() under the mutex; ec, close_code,
// close_reason and http_status hold the latest on_close call's values, while closes counts how
// many calls came.
struct SessionEvents {
  std::vector<std::string> order;  // "open", "frame", "close" as they happened
  std::vector<SessionFrame> frames;
  std::vector<std::string> logs;
  int opens = 0;
  int closes = 0;
  error_code ec;
  std::uint16_t close_code = 0;
  std::string close_reason;
  std::uint16_t http_status = 0;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point closed_at;
};

class SessionHarness {
 public:
  // The loop thread starts at once and keeps running with no session yet because `guard` holds
  // work on io; without it io.run() would return immediately and later posts would never run.
  // pinning and guard take io's executor, which works only because io is declared before them.
  explicit SessionHarness(bool trust_test_ca_in = true)
      : tls(net::ssl::context::tls_client), pinning(io.get_executor()), guard(io.get_executor()) {
    if (trust_test_ca_in) trust_test_ca(tls);
    runner = std::thread([this] { io.run(); });
  }

  // A live session is force-closed and given up to ten seconds to report on_close; then the guard
  // is dropped and the loop stopped before the join, so the runner thread has exited before the
  // members its callbacks touch are destroyed.
  ~SessionHarness() {
    if (session && !closed()) {
      session->force_close();
      wait_closed(std::chrono::seconds(10));
    }
    guard.reset();
    io.stop();
    runner.join();
  }

  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  // Creates the session and runs it from the event loop's thread. Returns the
  // number of on_close calls seen when async_run returned (always expected 0).
  int start(const std::string& url, const SessionOptions& options, bool use_pinning = false) {
    // The lambda below captures by reference, which holds only because start blocks on this
    // promise until the lambda has finished on the loop thread.
    std::promise<int> started;
    net::post(io, [&] {
      session = std::make_shared<WsSession>(io.get_executor(), tls, &pinning, options);
      {
        std::lock_guard<std::mutex> lock(mutex);
        events.started_at = std::chrono::steady_clock::now();
      }
      session->async_run(
          url, use_pinning,
          [this](FrameType kind, const char* data, std::size_t size) {
            {
              std::lock_guard<std::mutex> lock(mutex);
              events.order.push_back("frame");
              events.frames.push_back(
                  {kind, size <= (1u << 20) ? std::string(data, size) : std::string(), size});
            }
            // The hook runs after the lock is released, so it may call snapshot() or the wait
            // members without deadlocking on the non-recursive mutex.
            if (frame_hook) frame_hook(kind, data, size);
          },
          [this] {
            std::lock_guard<std::mutex> lock(mutex);
            events.order.push_back("open");
            events.opens += 1;
            events.opened_at = std::chrono::steady_clock::now();
          },
          [this](const error_code& ec, std::uint16_t code, const std::string& reason, std::uint16_t status) {
            std::lock_guard<std::mutex> lock(mutex);
            events.order.push_back("close");
            events.closes += 1;
            events.ec = ec;
            events.close_code = code;
            events.close_reason = reason;
            events.http_status = status;
            events.closed_at = std::chrono::steady_clock::now();
          },
          [this](int level, std::string_view text) {
            std::lock_guard<std::mutex> lock(mutex);
            events.logs.push_back(std::to_string(level) + ":" + std::string(text));
          });
      std::lock_guard<std::mutex> lock(mutex);
      // closes is read on the loop thread right after async_run returned, so a value above zero
      // means on_close ran synchronously inside async_run.
      started.set_value(events.closes);
    });
    return started.get_future().get();
  }

  SessionEvents snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Each call copies the whole event record, frames included, so polling with many large frames is
  // costly.
  bool opened() { return snapshot().opens > 0; }
  bool closed() { return snapshot().closes > 0; }
  bool wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Waiting also ends on a close, so a failed connection returns false promptly instead of
    // sitting out the timeout.
    return wait_until([this] { return opened() || closed(); }, timeout) && opened();
  }
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_until([this] { return closed(); }, timeout);
  }
  std::size_t frame_count() { return snapshot().frames.size(); }

  // Runs `work` on the event loop's thread and waits for it.
  template <typename F>
  void on_loop(F&& work) {
    std::promise<void> done;
    // Same by-reference capture as in start, kept valid by blocking on `done`.
    net::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().get();
  }

  net::ssl::context tls;
  net::io_context io;
  IpPinning pinning;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::shared_ptr<WsSession> session;
  // Called inside on_frame, after the frame was recorded.
  std::function<void(FrameType, const char*, std::size_t)> frame_hook;

 private:
  std::mutex mutex;
  SessionEvents events;
  std::thread runner;
};

// Small limits so that timer-driven tests finish quickly.
inline SessionOptions quick_options() {
  SessionOptions options;
  options.resolve_timeout_ms = 2000;
  options.connect_timeout_ms = 2000;
  options.idle_ping_ms = 5000;
  options.ping_reply_ms = 5000;
  return options;
}

}  // namespace korvane::test
