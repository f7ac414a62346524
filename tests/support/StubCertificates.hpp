#pragma once

#include "support/StubServices.hpp"

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace velkora::testing {

/// A certificate and its private key, made once per process and kept for its life.
struct StubIdentity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

/// The server identity for `which`; made on first use.
const StubIdentity& stubIdentity(StubCertificate which);

/// The PEM file of the trusted authority; written on first use, removed at exit.
const std::string& stubAuthorityFile();

}  // namespace velkora::testing
