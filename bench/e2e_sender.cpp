// The broker side of the end-to-end benchmark: a loopback TLS WebSocket server
// that answers each login and then writes the same pre-built touchline frames
// as fast as the connection takes them, followed by one end marker
// ({"t":"om","end":1}, an order update, so that every client sees it).
//
//   e2e_sender --frames N [--instruments K] [--ca FILE]
//       serves until its standard input closes; prints "port P" once listening.
//   e2e_sender --frames N [--instruments K] --ceiling [--connections C]
//       measures its own ceiling: C counting clients in this process, each
//       reading whole messages and doing nothing else; prints frames/s.
//
// The frames are framed beforehand (server frames are not masked) and written
// below the WebSocket layer in large chunks, so that the sender spends its
// time in TLS only.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frames.hpp"
#include "support/test_certs.hpp"
#include "support/tls_ws_server.hpp"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kEndMarker = R"({"t":"om","end":1})";

void append_frame(std::string& wire, std::string_view payload) {
  wire += static_cast<char>(0x81);  // FIN, text
  const std::size_t n = payload.size();
  if (n < 126) {
    wire += static_cast<char>(n);
  } else if (n < 65536) {
    wire += static_cast<char>(126);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xff);
  } else {
    wire += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>((n >> shift) & 0xff);
  }
  wire.append(payload);
}

// Round r carries every instrument once with feed time start + r, so the
// frames of one connection never go back in time.
std::string build_wire(long frames, int instruments) {
  std::string wire;
  wire.reserve(static_cast<std::size_t>(frames) * 170 + 64);
  for (long i = 0; i < frames; ++i) {
    const int instrument = static_cast<int>(i % instruments);
    const int round = static_cast<int>(i / instruments);
    append_frame(wire, korvane::bench::make_frame(korvane::bench::Shape::Touchline, instrument, round, 0));
  }
  append_frame(wire, kEndMarker);
  return wire;
}

void serve(korvane::test::WsPeer& peer, const std::string& wire) {
  if (!peer.open()) return;
  auto login = peer.read_message();
  if (!login) return;
  // An API login ("t":"a") is acknowledged with "ak", any other with "ck".
  const bool api = login->payload.find(R"("t":"a")") != std::string::npos;
  if (!peer.send_text(api ? R"({"t":"ak","s":"OK"})" : R"({"t":"ck","s":"OK"})")) return;
  constexpr std::size_t kChunk = 1 << 18;
  for (std::size_t at = 0; at < wire.size(); at += kChunk) {
    if (!peer.send_raw(std::string_view(wire).substr(at, kChunk))) return;
  }
  peer.read_until_closed();
}

// A client that only counts whole messages until the end marker.
long count_messages(std::uint16_t port) {
  net::io_context io;
  ssl::context tls(ssl::context::tls_client);
  korvane::test::trust_test_ca(tls);
  tls.set_verify_mode(ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  tcp::resolver resolver(io);
  net::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/token");
  ws.binary(true);
  ws.write(net::buffer(std::string_view(R"({"t":"a","uid":"u","actid":"u","accesstoken":"x","source":"API"})")));
  long count = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer);
    ++count;
    if (buffer.size() == kEndMarker.size() &&
        std::memcmp(buffer.data().data(), kEndMarker.data(), kEndMarker.size()) == 0) {
      break;
    }
  }
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  return count - 2;  // neither the acknowledgement nor the marker is a frame
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 200000;
  int instruments = 500;
  int connections = 2;
  bool ceiling = false;
  std::string ca_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--frames") {
      frames = std::atol(value());
    } else if (arg == "--instruments") {
      instruments = std::max(1, std::atoi(value()));
    } else if (arg == "--connections") {
      connections = std::max(1, std::atoi(value()));
    } else if (arg == "--ca") {
      ca_path = value();
    } else if (arg == "--ceiling") {
      ceiling = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  const std::string wire = build_wire(frames, instruments);
  korvane::test::TlsWsServer server([&wire](korvane::test::WsPeer& peer) { serve(peer, wire); });

  if (ceiling) {
    std::vector<long> counts(static_cast<std::size_t>(connections));
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back(
          [&counts, &server, c] { counts[static_cast<std::size_t>(c)] = count_messages(server.port()); });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long total = 0;
    for (long n : counts) total += n;
    std::printf("frames %ld seconds %.6f frames_per_s %.0f bytes_per_frame %.1f\n", total, seconds,
                static_cast<double>(total) / seconds,
                static_cast<double>(wire.size()) / static_cast<double>(frames + 1));
    return total == frames * connections ? 0 : 1;
  }

  if (!ca_path.empty()) {
    std::ofstream(ca_path) << korvane::test::test_certs().ca_pem;
  }
  std::printf("port %u\n", server.port());
  std::fflush(stdout);
  // Serves until the parent closes our standard input (or dies).
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
