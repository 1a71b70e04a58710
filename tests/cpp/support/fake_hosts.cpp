/*
 * Defines getaddrinfo for the test program. Names ending in ".korvane.test" are answered from a
 * table that set_fake_host fills under a mutex. Numeric addresses, "localhost", empty names and
 * null names go to the next getaddrinfo in link order; any other name is refused. A table answer
 * builds its list by calling that next function once per stored address with AI_NUMERICHOST and
 * chaining the pieces together.
 */
#include "support/fake_hosts.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace korvane::test {

namespace {

std::mutex table_mutex;
std::map<std::string, FakeHost>& table() {
  static std::map<std::string, FakeHost> hosts;
  return hosts;
}
std::atomic<int> lookups{0};

bool is_table_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".korvane.test";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool is_numeric(const char* node) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, node, buffer) == 1 || inet_pton(AF_INET6, node, buffer) == 1;
}

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetaddrinfoFn real_getaddrinfo() {
  // Looked up once; RTLD_NEXT finds the definition after this one, so calling it does not recurse
  // into the override below.
  static const auto fn = reinterpret_cast<GetaddrinfoFn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return fn;
}

int answer_from_table(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  FakeHost host;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(node);
    if (it == table().end()) return EAI_NONAME;
    host = it->second;
  }
  // The entry was copied so that this sleep runs without table_mutex held, and a slow entry blocks
  // no other lookup or table change.
  if (host.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(host.delay_ms));
  // Counts answered table names, failing ones included; a name missing from the table returned
  // EAI_NONAME above without being counted.
  lookups.fetch_add(1);
  if (host.error != 0) return host.error;
  *res = nullptr;
  addrinfo** tail = res;
  for (const auto& address : host.addresses) {
    // Each entry comes from the system's own numeric conversion, so the list
    // is one the system's freeaddrinfo can release; the family of the hints
    // is ignored on purpose, to hand back what a real resolver might.
    addrinfo numeric{};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_socktype = hints != nullptr ? hints->ai_socktype : SOCK_STREAM;
    numeric.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
    addrinfo* entry = nullptr;
    const int rc = real_getaddrinfo()(address.c_str(), service, &numeric, &entry);
    if (rc != 0) {
      // Entries already chained are released, so the caller never gets a partial list alongside an
      // error.
      if (*res != nullptr) freeaddrinfo(*res);
      *res = nullptr;
      return rc;
    }
    *tail = entry;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  // With an empty address list the lookup succeeds with *res left null.
  return 0;
}

}  // namespace

void set_fake_host(const std::string& name, FakeHost host) {
  std::lock_guard<std::mutex> lock(table_mutex);
  table()[name] = std::move(host);
}

void clear_fake_hosts() {
  std::lock_guard<std::mutex> lock(table_mutex);
  table().clear();
}

int fake_lookup_count() { return lookups.load(); }

}  // namespace korvane::test

extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict res) {
  using namespace korvane::test;
  if (node != nullptr && is_table_name(node)) return answer_from_table(node, service, hints, res);
  if (node != nullptr && *node != '\0' && !is_numeric(node) && std::strcmp(node, "localhost") != 0) {
    return EAI_NONAME;  // never a DNS query from a test
  }
  return real_getaddrinfo()(node, service, hints, res);
}
