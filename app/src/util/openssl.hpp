#pragma once
// Owning handles for OpenSSL objects, and the error-queue helpers.
//
// OpenSSL keeps its errors in a queue per thread. An entry left behind by one
// operation would otherwise be reported by the next one on the same thread, so
// every fallible sequence starts with clear_ssl_errors() and reports its
// failure with ssl_error_text(), which empties the queue again.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace util::openssl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
// Frees the whole chain, as a filter BIO owns the BIOs below it.
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL_free>>;

// Empties this thread's error queue.
void clear_ssl_errors() noexcept;

// Frees what the library keeps for the calling thread (its error queue, its
// random generators); the next call on the thread makes them anew. A thread
// that outlives its task, such as a pooled one, calls it after each task so
// that it holds none of it while idle.
void release_thread_state() noexcept;

// Every entry of this thread's error queue, oldest first, joined with "; ";
// the queue is empty afterwards. A fixed text when the queue held nothing, so
// that a failure never reaches the user as an empty message.
std::string ssl_error_text();

}  // namespace util::openssl
