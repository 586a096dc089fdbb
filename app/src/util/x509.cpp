/*
 * Makes a self-signed P-256 certificate with its private key through OpenSSL, and reads DER
 * certificates and keys back. `make_self_signed` generates the key, has `build_certificate` fill
 * in and sign the certificate, and encodes both. The three public functions clear OpenSSL's errors
 * first, so that the text `failure` adds does not stem from an earlier call.
 */
#include "util/x509.hpp"

#include <openssl/pem.h>

#include <climits>
#include <ctime>

namespace util::x509 {

namespace {

using openssl::ssl_error_text;

// 127 random bits with the top one set: a positive serial number of 16 DER
// octets, below the 20-octet limit and never zero.
constexpr int serial_bits = 127;

// For steps where OpenSSL itself failed and left an error to report. Checks made by this code,
// such as those for size and trailing bytes, use `util::failure`, as OpenSSL has nothing to add
// there.
std::unexpected<std::string> failure(std::string_view step) {
  return std::unexpected(std::string(step) + ": " + ssl_error_text());
}

Result<openssl::Pkey> generate_p256_key() {
  openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failure("could not generate the key pair");
  return key;
}

Status set_random_serial(X509* cert) {
  openssl::Bignum serial(BN_new());
  // Bit 126 is set, so the leading octet lies between 0x40 and 0x7F and DER needs no zero octet in
  // front to keep the number positive.
  if (!serial || BN_rand(serial.get(), serial_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    return failure("could not make the serial number");
  }
  openssl::Asn1Integer number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (!number || X509_set_serialNumber(cert, number.get()) != 1) return failure("could not set the serial number");
  return {};
}

// ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime beyond, as RFC 5280 asks.
Status set_validity(X509* cert, std::chrono::sys_seconds not_before, std::chrono::sys_seconds not_after) {
  openssl::Asn1Time from(ASN1_TIME_set(nullptr, static_cast<std::time_t>(not_before.time_since_epoch().count())));
  openssl::Asn1Time until(ASN1_TIME_set(nullptr, static_cast<std::time_t>(not_after.time_since_epoch().count())));
  // The `set1` calls copy the times, so `from` and `until` stay owned here.
  if (!from || !until || X509_set1_notBefore(cert, from.get()) != 1 || X509_set1_notAfter(cert, until.get()) != 1) {
    return failure("could not set the validity period");
  }
  return {};
}

Status set_subject_and_issuer(X509* cert, const std::string& common_name) {
  openssl::Name name(X509_NAME_new());
  // OpenSSL takes the length as an int, so a longer name is refused before the cast could change
  // its value.
  if (!name || common_name.size() > INT_MAX ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return failure("could not build the subject name");
  }
  // The same name as subject and issuer makes the certificate its own issuer. Both calls copy
  // `name`.
  if (X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return failure("could not set the subject name");
  }
  return {};
}

// Built from a GENERAL_NAME rather than a configuration string, so that no
// character of the name is read as configuration syntax.
Status add_dns_name(X509* cert, const std::string& dns_name) {
  openssl::GeneralNames names(GENERAL_NAMES_new());
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || !entry || !text || dns_name.size() > INT_MAX ||
      ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
    // Until the calls below hand them over, `entry` and `text` have no owner and must be freed by
    // hand. Both free functions accept null, so it does not matter which allocation failed.
    GENERAL_NAME_free(entry);
    ASN1_IA5STRING_free(text);
    return failure("could not build the subject alternative name");
  }
  // From here `entry` owns `text`, so freeing `entry` alone is enough if the push fails. After a
  // successful push `names` owns them both.
  GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
    GENERAL_NAME_free(entry);
    return failure("could not build the subject alternative name");
  }
  // The extension gets its own encoding of `names`, which is still freed here. The 0 marks it as
  // not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return failure("could not add the subject alternative name");
  }
  return {};
}

Result<Bytes> certificate_der(X509* cert) {
  // With a null output the call only measures. The second call writes and moves its pointer
  // forward, so it gets `cursor`, a copy of the start address.
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return failure("could not encode the certificate");
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* cursor = out.data();
  if (i2d_X509(cert, &cursor) != size) return failure("could not encode the certificate");
  return out;
}

Result<Bytes> pkcs8_der(EVP_PKEY* key) {
  openssl::Bio sink(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written as a plain PrivateKeyInfo, the form
  // `parse_private_key` reads.
  if (!sink || i2d_PKCS8PrivateKey_bio(sink.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failure("could not encode the private key");
  }
  char* data = nullptr;
  // `data` points into memory that `sink` owns, so the bytes are copied out before it is freed.
  const long size = BIO_get_mem_data(sink.get(), &data);
  if (size <= 0 || data == nullptr) return failure("could not encode the private key");
  return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
}

Result<openssl::Cert> build_certificate(const SelfSignedRequest& request, EVP_PKEY* key) {
  openssl::Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure("could not create the certificate");
  TRY(set_random_serial(cert.get()));
  TRY(set_validity(cert.get(), request.not_before, request.not_after));
  TRY(set_subject_and_issuer(cert.get(), request.common_name));
  TRY(add_dns_name(cert.get(), request.dns_name));
  if (X509_set_pubkey(cert.get(), key) != 1) return failure("could not set the public key");
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. `X509_sign` returns the signature's size on success, hence the test against 0
  // and not 1.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return failure("could not sign the certificate");
  return cert;
}

}  // namespace

Result<SelfSigned> make_self_signed(const SelfSignedRequest& request) {
  openssl::clear_ssl_errors();
  const auto key = TRY(generate_p256_key());
  const auto cert = TRY(build_certificate(request, key.get()));
  auto cert_bytes = TRY(certificate_der(cert.get()));
  auto key_bytes = TRY(pkcs8_der(key.get()));
  return SelfSigned{std::move(cert_bytes), std::move(key_bytes)};
}

Result<openssl::Cert> parse_certificate(std::span<const std::uint8_t> der) {
  openssl::clear_ssl_errors();
  if (der.size() > LONG_MAX) return util::failure("certificate too large");
  const unsigned char* cursor = der.data();
  // `d2i_X509` moves `cursor` past what it parsed, so a cursor short of the end shows that bytes
  // follow the certificate.
  openssl::Cert cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return failure("invalid certificate");
  if (cursor != der.data() + der.size()) return util::failure("invalid certificate: trailing bytes");
  return cert;
}

Result<openssl::Pkey> parse_private_key(std::span<const std::uint8_t> der) {
  openssl::clear_ssl_errors();
  if (der.size() > LONG_MAX) return util::failure("private key too large");
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, openssl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info) return failure("invalid private key");
  if (cursor != der.data() + der.size()) return util::failure("invalid private key: trailing bytes");
  // Parsing the wrapper above does not yet prove that the key inside is usable; this step decodes
  // it and can fail by itself.
  openssl::Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return failure("invalid private key");
  return key;
}

}  // namespace util::x509
