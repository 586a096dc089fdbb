#pragma once
// An identity's certificate and private key as PEM files, for the peers
// written in Python (tests/interop) that load them with the ssl module.
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <string>

#include "base/model.hpp"
#include "temp_dir.hpp"
#include "util/openssl.hpp"
#include "util/x509.hpp"

namespace test {

class PemFiles {
 public:
  // Writes both files; a failure fails the test. Call it from SetUp.
  void write(const model::Identity& identity) {
    const auto cert = util::x509::parse_certificate(identity.certificate).value();
    const auto key = util::x509::parse_private_key(identity.key).value();
    util::openssl::Bio cert_file(BIO_new_file(certificate().c_str(), "w"));
    util::openssl::Bio key_file(BIO_new_file(private_key().c_str(), "w"));
    ASSERT_TRUE(cert_file && key_file);
    ASSERT_EQ(PEM_write_bio_X509(cert_file.get(), cert.get()), 1);
    ASSERT_EQ(PEM_write_bio_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }

  [[nodiscard]] std::string certificate() const { return (dir_ / "cert.pem").string(); }
  [[nodiscard]] std::string private_key() const { return (dir_ / "key.pem").string(); }

 private:
  TempDir dir_;
};

}  // namespace test
