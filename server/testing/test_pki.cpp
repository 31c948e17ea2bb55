/*
 * Makes a certificate authority and a "localhost" server certificate signed by it, both with P-256
 * keys. makeCert() serves both: without an issuer, the certificate names itself as issuer. The
 * constructor has to make the authority first, as its name and key go into the server's
 * certificate. The object owns the keys, certificates and file until it is destroyed.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace halvo::testing {

TestPKI::TestPKI() {
  caKey = EVP_EC_gen("P-256");
  ca = makeCert(
      caKey, "Halvo Test CA", nullptr, caKey,
      {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
  key = EVP_EC_gen("P-256");
  cert = makeCert(key, "localhost", ca, caKey,
                  {{NID_subject_alt_name, "DNS:localhost"}, {NID_ext_key_usage, "serverAuth"}});
  // Several authorities may live in one process at once.
  static std::atomic<int> made{0};
  // Process id and counter keep the names apart: the second authority in process 4321 gets
  // "halvo-test-ca-4321-2.pem".
  caFile = std::filesystem::temp_directory_path() /
           ("halvo-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".pem");
  FILE* f = std::fopen(caFile.c_str(), "w");
  PEM_write_X509(f, ca);
  std::fclose(f);
}

TestPKI::~TestPKI() {
  std::filesystem::remove(caFile);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> TestPKI::serverContext() const {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  // The context takes its own references to the certificate and key, so it may outlive this
  // object.
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  return ctx;
}

X509* TestPKI::makeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                        std::vector<std::pair<int, const char*>> exts) {
  X509* x = X509_new();
  // Version numbers count from 0, so 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, subjectKey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so ours is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

}  // namespace halvo::testing
