// A name table for the tests, answered by the process's own getaddrinfo.
//
// A test executable that calls any function below links in a getaddrinfo that
// answers names ending in ".korvane.test" from this table (with an optional
// delay, to stand in for a slow resolver), passes numeric addresses, "localhost"
// and empty names to the system, and refuses every other name with EAI_NONAME,
// so that no test can send a DNS query off this machine.
#pragma once

#include <string>
#include <vector>

namespace korvane::test {

struct FakeHost {
  // Returned in this order; may repeat, may hold IPv6 texts. Empty: the lookup
  // succeeds with no address at all.
  std::vector<std::string> addresses;
  int delay_ms = 0;
  // A getaddrinfo error (EAI_*) to fail with instead; 0 for none.
  int error = 0;
};

void set_fake_host(const std::string& name, FakeHost host);
void clear_fake_hosts();
// How many lookups of table names have been answered.
int fake_lookup_count();

}  // namespace korvane::test
