// A throwaway certificate authority and a server certificate for "localhost" only, made in
// memory for a test's TLS stand-in; the authority's certificate is written to a file of its own
// (caFile) for a client to trust. Each one made is a different authority.
//
//   TestPKI pki;
//   auto server = pki.serverContext();   // serves the certificate for "localhost"
//   ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvo::testing {

struct TestPKI {
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // A server context presenting `cert` with its key.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverContext() const;

  static X509* makeCert(EVP_PKEY* subjectKey, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                        std::vector<std::pair<int, const char*>> exts);

  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string caFile;
};

}  // namespace halvo::testing
