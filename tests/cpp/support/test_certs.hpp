// Throw-away certificates for the loopback TLS servers of the tests, made once
// per process with OpenSSL: a CA, a server certificate it signed for the
// loopback names, and one it signed for an unrelated host name.
#pragma once

#include <string>

namespace boost::asio::ssl {
class context;
}

namespace korvane::test {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

struct TestCerts {
  std::string ca_pem;
  // "localhost", "*.korvane.test" and 127.0.0.1 to 127.0.0.9.
  CertAndKey loopback;
  // Only "wrong-host.invalid": fails host-name verification here.
  CertAndKey other_host;
};

const TestCerts& test_certs();

// Adds the test CA to a client context's trust store.
void trust_test_ca(boost::asio::ssl::context& context);

}  // namespace korvane::test
