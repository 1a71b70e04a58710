#include "support/fake_broker.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "support/test_certs.hpp"

namespace korvane::test {

FakeBroker::FakeBroker() : server([this](WsPeer& peer) { serve(peer); }) {}

FakeBroker::~FakeBroker() {
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  cv.notify_all();
}

void FakeBroker::push(std::string frame) {
  {
    std::lock_guard lock(mutex);
    outbox.push_back(std::move(frame));
  }
  cv.notify_all();
}

void FakeBroker::set_login_reply(std::string reply) {
  std::lock_guard lock(mutex);
  login_reply = std::move(reply);
}

namespace {
// In the outbox: not a frame but the end of the connection.
const std::string kDropConnection = "\x01 drop the connection";
}  // namespace

void FakeBroker::drop_connection() { push(kDropConnection); }

std::string FakeBroker::endpoint() const { return server.url("/"); }

int FakeBroker::logins() const {
  std::lock_guard lock(mutex);
  return login_count;
}

bool FakeBroker::drained() const {
  std::lock_guard lock(mutex);
  return outbox.empty() && !in_flight;
}

std::vector<std::string> FakeBroker::received() const {
  std::vector<std::string> out;
  for (const auto& record : server.records()) {
    for (const auto& frame : record.frames) {
      if (frame.kind == RecordedFrame::Text || frame.kind == RecordedFrame::Binary) out.push_back(frame.payload);
    }
  }
  return out;
}

void FakeBroker::serve(WsPeer& peer) {
  if (!peer.open()) return;
  if (!peer.read_message()) return;  // the login
  std::string reply;
  {
    std::lock_guard lock(mutex);
    reply = login_reply;
  }
  if (!peer.send_text(reply)) return;
  {
    std::lock_guard lock(mutex);
    ++login_count;
  }
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return closing || !outbox.empty(); });
      if (closing || peer.stopping()) return;
      if (!outbox.empty()) {
        frame = std::move(outbox.front());
        outbox.pop_front();
        in_flight = frame != kDropConnection;
      }
    }
    if (frame == kDropConnection) {
      peer.drop();
      return;
    }
    if (!frame.empty()) {
      const bool ok = peer.send_text(frame);
      std::lock_guard lock(mutex);
      in_flight = false;
      if (!ok) return;
      continue;
    }
    // Subscription messages and the closing handshake.
    if (peer.wait_readable(std::chrono::milliseconds(1)) && !peer.read_message()) return;
  }
}

namespace {

// The test CA's file in the temporary folder, removed when the process ends.
// An object with a destructor, not an exit handler: its path must still exist
// when the file is removed, and a forked child that exits leaves it alone.
class TestCaFile {
 public:
  TestCaFile() {
    std::string name = (std::filesystem::temp_directory_path() / "korvane-test-ca-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    const std::string& pem = test_certs().ca_pem;
    if (write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) std::abort();
    close(fd);
    path = std::move(name);
  }
  ~TestCaFile() {
    if (getpid() == owner) unlink(path.c_str());
  }
  TestCaFile(const TestCaFile&) = delete;
  TestCaFile& operator=(const TestCaFile&) = delete;

  std::string path;
  pid_t owner = getpid();
};

}  // namespace

void trust_test_ca_for_tickers() {
  static const TestCaFile file;
  setenv("SSL_CERT_FILE", file.path.c_str(), 1);
}

}  // namespace korvane::test
