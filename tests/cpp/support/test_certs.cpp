/*
 * Generates, once per process, an EC P-256 certificate authority and two server certificates it
 * signs, and hands them out as PEM text. make_key and make_cert build each key and certificate
 * through OpenSSL, cert_pem and key_pem serialise them through memory BIOs, and the unique_ptr
 * aliases with Deleter free every OpenSSL object on any exit, including when check throws midway.
 * test_certs keeps the result in a function-local static, so generation runs on the first call and
 * later calls reuse it; trust_test_ca loads the CA's PEM into a Boost.Asio client context.
 */
#include "support/test_certs.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace korvane::test {

namespace {

// One functor with an overload per OpenSSL type, so each unique_ptr picks the matching free
// function from its pointer type.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

// Any OpenSSL failure becomes a runtime_error naming the step, which unwinds out of generate and
// out of the first test_certs call.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Signs with `issuer_key`; a null `issuer` makes the certificate self-signed.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                  const char* alt_names) {
  // Incremented before each use, so certificates get 1001, 1002 and 1003 in creation order: the
  // CA, then loopback, then other_host.
  static long serial = 1000;
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Valid from an hour back, so a peer whose clock lags slightly still accepts it, to seven days
  // (604800 seconds) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "set public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("korvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // With a null issuer the issuer name is the certificate's own subject, which together with
  // signing by its own key makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer given here is where "keyid:always" takes the authority key identifier from; for the
  // CA the certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage,
                is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Only leaf certificates get serverAuth, the authority key identifier and subject alternative
  // names; the names decide which hosts pass verification, and the CA's null alt_names is never
  // used.
  if (!is_ca) {
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names);
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The BIO's memory has no terminator, so exactly `size` bytes are copied before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bio_text(bio.get());
}

TestCerts generate() {
  TestCerts out;
  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert(ca_key.get(), "korvane test CA", nullptr, ca_key.get(), true, nullptr);
  out.ca_pem = cert_pem(ca.get());

  KeyPtr loopback_key = make_key();
  CertPtr loopback = make_cert(loopback_key.get(), "localhost", ca.get(), ca_key.get(), false,
                               "DNS:localhost,DNS:*.korvane.test,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,"
                               "IP:127.0.0.4,IP:127.0.0.5,IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9");
  out.loopback = {cert_pem(loopback.get()), key_pem(loopback_key.get())};

  KeyPtr other_key = make_key();
  // Signed by the same CA, so its chain verifies and only the host-name check fails.
  CertPtr other = make_cert(other_key.get(), "wrong-host.invalid", ca.get(), ca_key.get(), false,
                            "DNS:wrong-host.invalid");
  out.other_host = {cert_pem(other.get()), key_pem(other_key.get())};
  return out;
}

}  // namespace

const TestCerts& test_certs() {
  // C++ runs this initialisation once, even with concurrent first calls; if generate throws, the
  // next call tries again.
  static const TestCerts certs = generate();
  return certs;
}

void trust_test_ca(boost::asio::ssl::context& context) {
  const auto& pem = test_certs().ca_pem;
  context.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()));
}

}  // namespace korvane::test
