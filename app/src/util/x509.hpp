#pragma once
// Self-signed certificates: making one, and reading certificates and keys back.
//
// The certificate is meant to be its own and only trust anchor: a peer pins
// the exact certificate and lets the TLS library verify the chain (of length
// one), the validity period and the DNS name against it. So it carries the one
// DNS name every client asks for, and no extended key usage, since one that
// listed only serverAuth would make the same certificate unusable for client
// authentication.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "util/openssl.hpp"
#include "util/result.hpp"

namespace util::x509 {

using util::Result;
using Bytes = std::vector<std::uint8_t>;

struct SelfSignedRequest {
  // The subject's only attribute.
  std::string common_name;
  // The only subject alternative name.
  std::string dns_name;
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
};

struct SelfSigned {
  Bytes certificate;  // X.509, DER
  Bytes key;          // PKCS#8 PrivateKeyInfo, DER, unencrypted
};

// A new ECDSA P-256 key pair and a certificate for it, signed by itself with
// ECDSA-SHA256. The error text carries OpenSSL's own errors.
Result<SelfSigned> make_self_signed(const SelfSignedRequest& request);

// One DER certificate that fills `der` exactly; trailing bytes are an error.
Result<openssl::Cert> parse_certificate(std::span<const std::uint8_t> der);

// One PKCS#8 DER private key that fills `der` exactly.
Result<openssl::Pkey> parse_private_key(std::span<const std::uint8_t> der);

}  // namespace util::x509
