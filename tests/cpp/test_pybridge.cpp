// The Python bridge with an embedded interpreter and real broker threads:
// deliveries from engine threads under the interpreter lock, callbacks
// replaced while ticks flow, the thread state an engine thread keeps, and a
// teardown that lets the sink's last log line reach Python.
#include <Python.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/merged_feed.hpp"
#include "merge/field_map.hpp"
#include "pybridge/async_queue.hpp"
#include "pybridge/bridge.hpp"
#include "pybridge/gil.hpp"
#include "pybridge/signal_guard.hpp"
#include "pybridge/waits.hpp"
#include "support/fake_broker.hpp"

// The interpreter keeps some allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

using namespace std::chrono_literals;
using korvane::pybridge::CallbackSlot;
using korvane::pybridge::GilAcquire;
using korvane::pybridge::GilRelease;
using korvane::pybridge::PyBrokerSpec;
using korvane::pybridge::PyMergedFeedBridge;
using korvane::test::FakeBroker;
using korvane::test::wait_until;

namespace {

// One interpreter for the whole binary; the main thread drops the lock
// between tests, like a Python thread blocked in a wait.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    saved_ = PyEval_SaveThread();
  }
  void TearDown() override {
    PyEval_RestoreThread(saved_);
    Py_FinalizeEx();
  }

 private:
  PyThreadState* saved_ = nullptr;
};

const auto* const kPython = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// Python helpers: recorders that keep what they are called with.
constexpr const char* kHelpers = R"(
events = []
def record(kind):
    def cb(*args):
        events.append((kind,) + args)
    return cb
def count(kind):
    return sum(1 for e in events if e[0] == kind)
)";

class PyBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::test::trust_test_ca_for_tickers();
    GilAcquire gil;
    globals_ = PyDict_New();
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    PyObject* r = PyRun_String(kHelpers, Py_file_input, globals_, globals_);
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
  }
  void TearDown() override {
    GilAcquire gil;
    Py_CLEAR(globals_);
  }

  // A new reference to the value of a Python expression (lock held).
  PyObject* eval(const char* expr) {
    PyObject* r = PyRun_String(expr, Py_eval_input, globals_, globals_);
    if (r == nullptr) PyErr_Print();
    return r;
  }
  long count(const char* kind) {
    GilAcquire gil;
    PyObject* r = eval((std::string("count('") + kind + "')").c_str());
    const long n = r ? PyLong_AsLong(r) : -1;
    Py_XDECREF(r);
    return n;
  }
  void set(PyMergedFeedBridge& bridge, CallbackSlot slot, const char* expr) {
    GilAcquire gil;
    PyObject* cb = eval(expr);
    bridge.set_callback(slot, cb);
    Py_XDECREF(cb);
  }

  static PyBrokerSpec spec(const std::string& name, const std::string& endpoint) {
    PyBrokerSpec s;
    s.name = name;
    s.ws_endpoint = endpoint;
    s.user_id = "U1";
    s.token = FakeBroker::kToken;
    s.access_type = "API";
    s.idle_ping_ms = 60000;
    s.ping_reply_ms = 2000;
    s.min_log_level = 2;
    return s;
  }

  // Made and destroyed with the lock held, stopped and joined without it,
  // as the Python object does.
  std::unique_ptr<PyMergedFeedBridge> make_bridge(std::vector<PyBrokerSpec> specs) {
    GilAcquire gil;
    return std::make_unique<PyMergedFeedBridge>(std::move(specs));
  }
  static void start(PyMergedFeedBridge& bridge) {
    GilAcquire gil;
    bridge.start();
  }
  static void stop_and_destroy(std::unique_ptr<PyMergedFeedBridge>& bridge) {
    ASSERT_TRUE(bridge->stop_and_join(5000));
    GilAcquire gil;
    bridge.reset();
  }

  PyObject* globals_ = nullptr;
};

std::string tf(int token, int ft) {
  return R"({"t":"tf","e":"NSE","tk":")" + std::to_string(token) + R"(","lp":)" + std::to_string(100 + ft % 50) +
         R"(,"v":)" + std::to_string(1000 + ft) + R"(,"ft":)" + std::to_string(1700000000 + ft) + "}";
}

}  // namespace

TEST_F(PyBridgeTest, DeliversTicksCandlesAndEventsFromBrokerThreads) {
  FakeBroker a, b;
  auto bridge = make_bridge({spec("a", a.endpoint()), spec("b", b.endpoint())});
  {
    GilAcquire gil;
    bridge->configure_candles({{60, true, false, 4}}, {{"NSE", 0}});
  }
  set(*bridge, CallbackSlot::on_tick, "record('tick')");
  set(*bridge, CallbackSlot::on_candle, "record('candle')");
  set(*bridge, CallbackSlot::on_open, "record('open')");
  set(*bridge, CallbackSlot::on_close, "record('close')");
  set(*bridge, CallbackSlot::on_shutdown, "record('shutdown')");
  start(*bridge);
  ASSERT_TRUE(wait_until([&] { return count("open") == 2; }));
  // Both brokers deliver the same market: each change reaches Python once.
  for (int ft = 0; ft < 100; ++ft) {
    a.push(tf(1, ft));
    b.push(tf(1, ft));
  }
  ASSERT_TRUE(wait_until([&] { return count("tick") == 100; }));
  // A live timeframe: each tick that the builder takes emits a pair dict
  // (one that loses the race with a newer bucket on the other thread may not).
  EXPECT_TRUE(wait_until([&] { return count("candle") >= 50; }));

  bridge->stop();
  ASSERT_TRUE(wait_until([&] { return bridge->shut_down.load(); }));
  EXPECT_EQ(count("close"), 2);
  EXPECT_EQ(count("shutdown"), 1);
  {
    // Two threads deliver, so Python may see them interleaved; each volume once.
    GilAcquire gil;
    PyObject* ok = eval("sorted(e[1]['v'] for e in events if e[0] == 'tick') == list(range(1000, 1100))");
    EXPECT_EQ(ok, Py_True);
    Py_XDECREF(ok);
    ok = eval("all(list(e[1]) == ['previous', 'current'] for e in events if e[0] == 'candle')");
    EXPECT_EQ(ok, Py_True);
    Py_XDECREF(ok);
  }
  stop_and_destroy(bridge);
}

TEST_F(PyBridgeTest, CallbacksReplacedWhileTicksFlowStayValid) {
  FakeBroker a;
  auto bridge = make_bridge({spec("a", a.endpoint())});
  set(*bridge, CallbackSlot::on_tick, "record('tick')");
  set(*bridge, CallbackSlot::on_open, "record('open')");
  start(*bridge);
  ASSERT_TRUE(wait_until([&] { return count("open") == 1; }));
  for (int ft = 0; ft < 2000; ++ft) a.push(tf(ft % 7, ft));
  // Each new recorder is a new object: the one replaced is freed at once.
  for (int i = 0; i < 200; ++i) {
    set(*bridge, CallbackSlot::on_tick, i % 3 == 2 ? "None" : "record('tick')");
    std::this_thread::yield();
  }
  set(*bridge, CallbackSlot::on_tick, "record('tick')");
  EXPECT_TRUE(wait_until([&] { return a.drained(); }));
  stop_and_destroy(bridge);
  EXPECT_GT(count("tick"), 0);
}

TEST_F(PyBridgeTest, ATickStillWaitingForTheLockWhenItsInstrumentIsUnsubscribedIsNotDelivered) {
  // The caller holds the interpreter lock, as a Python thread calling
  // unsubscribe() does before and after the call; the tick merged before it,
  // and its live candle, wait for that lock meanwhile, and must not reach
  // Python afterwards.
  for (const int brokers : {1, 2}) {
    SCOPED_TRACE(brokers == 1 ? "one broker" : "two brokers");
    FakeBroker a, b;
    std::vector<PyBrokerSpec> specs{spec("a", a.endpoint())};
    if (brokers == 2) specs.push_back(spec("b", b.endpoint()));
    auto bridge = make_bridge(std::move(specs));
    {
      GilAcquire gil;
      bridge->configure_candles({{60, true, false, 0}}, {{"NSE", 0}});
    }
    set(*bridge, CallbackSlot::on_candle, "record('candle')");
    set(*bridge, CallbackSlot::on_tick, "record('tick')");
    set(*bridge, CallbackSlot::on_open, "record('open')");
    start(*bridge);
    ASSERT_TRUE(wait_until([&] { return count("open") == brokers; }));
    {
      GilAcquire gil;
      a.push(tf(1, 0));
      ASSERT_TRUE(wait_until([&] { return bridge->feed->ticks_in_delivery() == 1; }));
      // Long past the engine's own questions: the tick waits for the lock.
      std::this_thread::sleep_for(50ms);
      bridge->unsubscribe({"NSE|1"}, false, "");
    }
    // Broker a's next frame, delivered after the first one went its way.
    a.push(tf(2, 1));
    auto tokens = [&] {
      GilAcquire gil;
      PyObject* r = eval("repr([e[1]['tk'] for e in events if e[0] == 'tick'])");
      std::string text = r != nullptr ? PyUnicode_AsUTF8(r) : "";
      Py_XDECREF(r);
      return text;
    };
    ASSERT_TRUE(wait_until([&] { return tokens().find("'2'") != std::string::npos; }));
    EXPECT_EQ(tokens(), "['2']");
    {
      GilAcquire gil;
      PyObject* r = eval("repr([e[1]['current']['tk'] for e in events if e[0] == 'candle'])");
      EXPECT_STREQ(r != nullptr ? PyUnicode_AsUTF8(r) : "", "['2']");
      Py_XDECREF(r);
    }
    {
      GilAcquire gil;
      PyObject* r = PyRun_String("events.clear()", Py_single_input, globals_, globals_);
      Py_XDECREF(r);
    }
    // The stand-ins read only between the frames they send: once they have
    // the unsubscribe, the close at the end finds them reading.
    for (FakeBroker* broker : {&a, &b}) {
      if (broker == &b && brokers == 1) continue;
      ASSERT_TRUE(wait_until([&] { return broker->received().size() >= 2; }));  // the login, the unsubscribe
    }
    stop_and_destroy(bridge);
  }
}

TEST_F(PyBridgeTest, EngineThreadKeepsOneThreadStateForItsLife) {
  PyThreadState* states[3] = {};
  bool none_before = false, none_after = false;
  std::thread thread([&] {
    none_before = PyGILState_GetThisThreadState() == nullptr;
    korvane::pybridge::attach_engine_thread();
    for (auto& state : states) {
      GilAcquire gil;
      state = PyThreadState_Get();
    }
    korvane::pybridge::detach_engine_thread();
    none_after = PyGILState_GetThisThreadState() == nullptr;
  });
  thread.join();
  EXPECT_TRUE(none_before);
  ASSERT_NE(states[0], nullptr);
  EXPECT_EQ(states[1], states[0]);
  EXPECT_EQ(states[2], states[0]);
  EXPECT_TRUE(none_after);
}

TEST_F(PyBridgeTest, TeardownLetsTheSinksLogLinesReachPython) {
  auto bridge = make_bridge({spec("a", "wss://127.0.0.1:9/")});
  set(*bridge, CallbackSlot::on_log, "record('log')");
  {
    GilAcquire gil;
    korvane::pybridge::PyTimescaleParams params;
    params.host = "/nonexistent-korvane-socket-dir";
    params.dbname = "db";
    params.user = "u";
    bridge->configure_candles({{60, false, false, 4}}, {});
    bridge->configure_timescale(params);
  }
  // The sink's failed first connection is logged through Python from the
  // sink's own thread. A destruction that begins first abandons the attempt
  // without a line, so wait for it (the lock is free between polls).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count("log") < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop_and_destroy(bridge);
  EXPECT_GE(count("log"), 1);
}

TEST_F(PyBridgeTest, StopAndJoinRefusesToWaitOnlyOnTheFeedsOwnThreads) {
  auto bridge = make_bridge({spec("a", "wss://127.0.0.1:9/")});
  auto other = make_bridge({spec("x", "wss://127.0.0.1:9/")});
  // As when a callback on the broker thread drops the last reference to its
  // own feed, or to another one.
  std::atomic<int> own{-1}, foreign{-1};
  bridge->feed->on_thread_start = [&] {
    foreign = other->stop_and_join(5000);
    own = bridge->stop_and_join(5000);
  };
  start(*bridge);
  ASSERT_TRUE(bridge->stop_and_join(5000));
  EXPECT_EQ(own.load(), 0);
  EXPECT_EQ(foreign.load(), 1);
  // Not on any thread of the feed: an ordinary join.
  std::thread thread([&] { foreign = bridge->stop_and_join(5000); });
  thread.join();
  EXPECT_EQ(foreign.load(), 1);
  stop_and_destroy(bridge);
  stop_and_destroy(other);
}

TEST_F(PyBridgeTest, DisposedOnTheFeedsOwnThreadIsDestroyedOnceThatThreadHasEnded) {
  // As when a callback on the broker thread lets go of its own feed: the
  // teardown waits for the thread, elsewhere, then releases the callbacks.
  auto* bridge = make_bridge({spec("a", "wss://127.0.0.1:9/")}).release();
  PyObject* on_log;
  {
    GilAcquire gil;
    on_log = eval("record('log')");
    ASSERT_NE(on_log, nullptr);
    bridge->set_callback(CallbackSlot::on_log, on_log);
  }
  std::atomic<bool> disposed{false};
  bridge->feed->on_thread_start = [&] {
    GilAcquire gil;
    korvane::pybridge::dispose_bridge(bridge);
    disposed = true;  // the bridge is still whole while its thread runs
    EXPECT_NE(bridge->feed, nullptr);
  };
  start(*bridge);
  ASSERT_TRUE(wait_until([&] { return disposed.load(); }));
  const auto released = [&] {
    GilAcquire gil;
    return Py_REFCNT(on_log) == 1;
  };
  EXPECT_TRUE(wait_until(released, std::chrono::seconds(15)));
  GilAcquire gil;
  Py_DECREF(on_log);
}

TEST_F(PyBridgeTest, EveryEngineThreadAttachesOnceAndDetachesBeforeItIsJoined) {
  auto bridge = make_bridge({spec("a", "wss://127.0.0.1:9/"), spec("b", "wss://127.0.0.1:9/")});
  std::atomic<int> attached{0}, detached{0}, with_state{0};
  bridge->feed->on_thread_start = [&] {
    korvane::pybridge::attach_engine_thread();
    ++attached;
  };
  bridge->feed->on_thread_end = [&] {
    if (PyGILState_GetThisThreadState() != nullptr) ++with_state;
    korvane::pybridge::detach_engine_thread();
    ++detached;
  };
  {
    GilAcquire gil;
    bridge->configure_candles({{60, false, true, 4}}, {});  // auto-finalizing: a candle thread too
  }
  start(*bridge);
  ASSERT_TRUE(bridge->stop_and_join(5000));
  EXPECT_EQ(attached.load(), 3);
  EXPECT_EQ(with_state.load(), 3);
  EXPECT_EQ(detached.load(), 3);
  stop_and_destroy(bridge);
}

TEST_F(PyBridgeTest, QueuesTakeEveryTickAndCandleWithoutTheInterpreterLock) {
  FakeBroker a, b;
  auto bridge = make_bridge({spec("a", a.endpoint()), spec("b", b.endpoint())});
  const int tick_sock = korvane::pybridge::open_wake_socket();
  const int candle_sock = korvane::pybridge::open_wake_socket();
  ASSERT_GE(tick_sock, 0);
  ASSERT_GE(candle_sock, 0);
  {
    GilAcquire gil;
    bridge->configure_candles({{60, true, false, 4}}, {{"NSE", 0}});
    bridge->enable_tick_queue(tick_sock);
    bridge->enable_candle_queue(candle_sock);
  }
  set(*bridge, CallbackSlot::on_tick, "record('tick')");
  set(*bridge, CallbackSlot::on_candle, "record('candle')");
  set(*bridge, CallbackSlot::on_open, "record('open')");
  start(*bridge);
  ASSERT_TRUE(wait_until([&] { return count("open") == 2; }));

  std::vector<std::int64_t> volumes;
  std::size_t candles = 0;
  bool woken = false;
  {
    // Held while the ticks flow: a delivery that wanted the lock would
    // stall its broker thread, and the ticks would never come.
    GilAcquire gil;
    bridge->tick_queue->begin_wait();
    for (int ft = 0; ft < 100; ++ft) {
      a.push(tf(1, ft));
      b.push(tf(1, ft));
    }
    pollfd pfd{tick_sock, POLLIN, 0};
    woken = ::poll(&pfd, 1, 10000) == 1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (volumes.size() < 100 && std::chrono::steady_clock::now() < deadline) {
      if (auto tick = bridge->tick_queue->pop()) {
        volumes.push_back(korvane::merge::get_integer(*tick, "v").value_or(-1));
      } else if (bridge->candle_queue->pop()) {
        ++candles;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(wait_until([&] { return a.drained() && b.drained(); }));
    while (bridge->candle_queue->pop()) ++candles;
  }
  EXPECT_TRUE(woken) << "the armed queue sent no wake byte";
  std::sort(volumes.begin(), volumes.end());
  std::vector<std::int64_t> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = 1000 + i;
  EXPECT_EQ(volumes, expected) << "each change once, through the queue";
  EXPECT_GE(candles, 50u);
  EXPECT_EQ(bridge->dropped_ticks(), 0u);
  EXPECT_EQ(bridge->dropped_candles(), 0u);
  EXPECT_EQ(count("tick"), 0) << "on_tick called although the tick queue is enabled";
  EXPECT_EQ(count("candle"), 0);

  bridge->stop();
  ASSERT_TRUE(wait_until([&] { return bridge->shut_down.load(); }));
  stop_and_destroy(bridge);
  ::close(tick_sock);
  ::close(candle_sock);
}

// run()'s wait with signal handling, on the interpreter's main thread.

TEST_F(PyBridgeTest, SignalWaitGivenHandlersHeldByAnotherWaitRaisesAndLeavesTheFeedRunning) {
  auto bridge = make_bridge({spec("a", "wss://127.0.0.1:9/")});
  start(*bridge);
  korvane::pybridge::SignalGuard other;
  other.install(korvane::pybridge::SignalMode::chain);
  ASSERT_TRUE(other.active);
  {
    GilAcquire gil;
    EXPECT_EQ(korvane::pybridge::wait_handling_signals(*bridge, 2000), -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyObject* type = nullptr;
    PyObject* error = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &error, &traceback);
    PyObject* text = PyObject_Str(error);
    EXPECT_STREQ(PyUnicode_AsUTF8(text),
                 "another MergedFeed.run() already handles SIGINT/SIGTERM; pass handle_signals=False");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
  }
  other.restore();
  EXPECT_FALSE(bridge->shut_down.load());
  stop_and_destroy(bridge);
}

TEST_F(PyBridgeTest, SignalWaitGivenSigintPendingBeforeItBeganStopsJoinsThenRaises) {
  // The SIGINT reached the interpreter's own handler just before the wait
  // put its handlers in place: the wait must not sleep through it.
  auto bridge = make_bridge({spec("a", "wss://127.0.0.1:9/")});
  start(*bridge);
  {
    GilAcquire gil;
    ASSERT_EQ(PyRun_SimpleString("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)"), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(korvane::pybridge::wait_handling_signals(*bridge, 2000), -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
    PyErr_Clear();
    ASSERT_EQ(PyRun_SimpleString("signal.signal(signal.SIGINT, signal.SIG_DFL)"), 0);
  }
  // Stopped and joined before the exception left.
  EXPECT_TRUE(bridge->shut_down.load());
  EXPECT_TRUE(bridge->feed->join_with_grace(0));
  EXPECT_EQ(korvane::pybridge::signals_owned.load(), 0);
  stop_and_destroy(bridge);
}
