/*
 * Builds one self-signed test authority and three server certificates on fresh P-256 keys, and
 * writes the authority to a temporary PEM file that clients can trust. identities() makes all of
 * it on its first call and keeps it for the life of the process, so every later server shares the
 * same keys and certificates. stubIdentity picks one of the three leaves, and stubAuthorityFile
 * returns the path of the file. The untrusted leaf is signed by a second authority that is freed
 * right after signing, so only the two leaves signed by the kept authority chain to the file.
 */
#include "support/StubCertificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velkora::testing {

namespace {

// Each call generates a new key. A null result is turned into an exception, so callers never
// receive a null key.
EVP_PKEY* makeKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("stub services: key generation failed");
    return key;
}

// The context names the issuer so that "keyid:always" in the authority key identifier can read the
// issuer's subject key identifier. No configuration database is set, so only literal extension
// values work here.
void addExtension(X509* subject, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(subject, extension, -1) != 1) {
        throw std::runtime_error("stub services: certificate extension failed");
    }
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, named `commonName`, signed by `issuerKey` (self-signed when the
// issuer is null) and valid from an hour ago for two days.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                      const std::vector<std::pair<int, const char*>>& extensions) {
    X509* certificate = X509_new();
    // The value 2 selects X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit of the 16 random bytes keeps the serial positive when it is encoded as
    // a DER INTEGER.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 2 * 24 * 60 * 60);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velkora Tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate names itself as issuer, using the O and CN it was just given.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    // Each list puts the subject key identifier before the authority key identifier, because on a
    // self-signed certificate "keyid:always" reads the identifier from the certificate itself.
    X509* signer = issuer ? issuer : certificate;
    for (const auto& [nid, value] : extensions) addExtension(certificate, signer, nid, value);
    // X509_sign returns the signature size, or zero on failure. makeAuthority passes the
    // certificate's own key here, which makes the authority self-signed.
    if (X509_sign(certificate, issuerKey, EVP_sha256()) == 0) throw std::runtime_error("stub services: signing failed");
    return certificate;
}

struct Authority {
    X509* certificate;
    EVP_PKEY* key;
};

// A self-signed CA that may only sign certificates and CRLs. The caller owns both returned
// pointers.
Authority makeAuthority(const char* name) {
    EVP_PKEY* key = makeKey();
    X509* certificate = makeCertificate(key, name, nullptr, key,
                                        {{NID_basic_constraints, "critical,CA:TRUE"},
                                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
    return {certificate, key};
}

StubIdentity makeLeaf(const Authority& authority, const char* names) {
    EVP_PKEY* key = makeKey();
    X509* certificate = makeCertificate(key, "stub services", authority.certificate, authority.key,
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, names},
                                         {NID_subject_key_identifier, "hash"},
                                         {NID_authority_key_identifier, "keyid:always"}});
    return {certificate, key};
}

struct Identities {
    Authority trustedAuthority;
    StubIdentity trusted;
    StubIdentity untrusted;
    StubIdentity wrongHost;
    std::string authorityFile;
};

// Removes the authority file when the process ends.
struct FileRemover {
    std::string path;
    ~FileRemover() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const Identities& identities() {
    // Made once per process and kept: servers of later tests use the same identities.
    static const Identities* made = [] {
        auto* result = new Identities();
        result->trustedAuthority = makeAuthority("Velkora Tests Authority");
        const Authority stranger = makeAuthority("Unknown Authority");
        result->trusted = makeLeaf(result->trustedAuthority, "IP:127.0.0.1,DNS:localhost");
        result->untrusted = makeLeaf(stranger, "IP:127.0.0.1,DNS:localhost");
        result->wrongHost = makeLeaf(result->trustedAuthority, "DNS:wrong-host.example");
        X509_free(stranger.certificate);  // only its signature on the untrusted leaf is needed
        EVP_PKEY_free(stranger.key);

        // Putting the process id in the name keeps test processes that run at the same time from
        // overwriting each other's file.
        result->authorityFile =
            (std::filesystem::temp_directory_path() / ("velkora-stub-authority-" + std::to_string(::getpid()) + ".pem"))
                .string();
        FILE* file = std::fopen(result->authorityFile.c_str(), "w");
        if (!file || PEM_write_X509(file, result->trustedAuthority.certificate) != 1) {
            throw std::runtime_error("stub services: cannot write " + result->authorityFile);
        }
        std::fclose(file);
        // This static is created only after the file is written, and its destructor removes the
        // file at normal exit.
        static FileRemover remover{result->authorityFile};
        return result;
    }();
    return *made;
}

}  // namespace

const StubIdentity& stubIdentity(StubCertificate which) {
    const auto& all = identities();
    switch (which) {
        case StubCertificate::trusted:
            return all.trusted;
        case StubCertificate::untrustedAuthority:
            return all.untrusted;
        case StubCertificate::wrongHostName:
            return all.wrongHost;
    }
    // This return is reached only for a value outside the three named enumerators.
    return all.trusted;
}

const std::string& stubAuthorityFile() { return identities().authorityFile; }

}  // namespace velkora::testing
