#pragma once
// A throwaway certificate authority for the tests of outgoing TLS: made with the OpenSSL library
// when the test runs, kept in a temporary folder of its own that goes with the object, and
// trusted only where a test hands its file over (VM_CA_FILE, web::Trust::FromFile). Nothing of it
// is ever committed, so no build of the product trusts it.
//
//   TestCa ca;
//   ASSERT_TRUE(ca.Ok()) << ca.Error();
//   auto cert = ca.Issue({"127.0.0.1", "localhost", "bot.test"});
//   standin::StandIn server({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
//   srv.SetEnv("VM_CA_FILE", ca.CaFile());
//
// The keys are P-256, the certificates valid from an hour ago for two days.
#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace vm::testsupport {

class TestCa {
 public:
  // One server certificate with its key, as PEM text and as files beside the CA's.
  struct Issued {
    std::string certPem;
    std::string keyPem;
    std::string certFile;
    std::string keyFile;
  };

  explicit TestCa(const std::string& commonName = "VornaMarks test CA") : dir_("test-ca") {
    if (dir_.path().empty()) {
      error_ = "no temporary folder";
      return;
    }
    key_.reset(EVP_EC_gen("P-256"));
    if (!key_) {
      error_ = "cannot make the CA's key";
      return;
    }
    cert_.reset(X509_new());
    if (!cert_ || !Fill(cert_.get(), commonName, key_.get()) ||
        !X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get())) ||
        !Extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !Extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !Extend(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash") ||
        !Extend(cert_.get(), cert_.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) {
      error_ = "cannot make the CA's certificate";
      return;
    }
    caPem_ = CertPem(cert_.get());
    caFile_ = dir_ / "ca.pem";
    WriteFile(caFile_, caPem_);
  }

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  // The CA's certificate as a PEM file: the value for VM_CA_FILE.
  const std::string& CaFile() const { return caFile_; }
  const std::string& CaPem() const { return caPem_; }
  // The folder the files lie in, removed with the object.
  const std::string& Dir() const { return dir_.path(); }

  // A server certificate signed by the CA for `names`: address literals become IP names, others
  // DNS names; the first is also the common name. Empty texts when it could not be made.
  Issued Issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) {
    Issued out;
    if (!Ok() || names.empty()) return out;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return out;
    std::string alt;
    for (const auto& n : names) {
      unsigned char buf[16];
      const bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    if (!Fill(cert.get(), names.front(), key.get()) ||
        !X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get())) ||
        !Extend(cert_.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !Extend(cert_.get(), cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !Extend(cert_.get(), cert.get(), NID_ext_key_usage, "serverAuth") ||
        !Extend(cert_.get(), cert.get(), NID_subject_alt_name, alt) ||
        !Extend(cert_.get(), cert.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(cert.get(), key_.get(), EVP_sha256()) == 0)
      return out;
    const std::string stem = dir_ / ("server-" + std::to_string(++issued_));
    out.certPem = CertPem(cert.get());
    out.keyPem = KeyPem(key.get());
    out.certFile = stem + ".pem";
    out.keyFile = stem + ".key";
    WriteFile(out.certFile, out.certPem);
    WriteFile(out.keyFile, out.keyPem);
    return out;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };

  // Version 3, a random serial, the validity, the subject's common name and its key.
  static bool Fill(X509* cert, const std::string& commonName, EVP_PKEY* key) {
    if (X509_set_version(cert, 2) == 0) return false;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 0 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
      return false;
    if (X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), 2L * 24 * 3600) == nullptr)
      return false;
    X509_NAME* name = X509_get_subject_name(cert);
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 0 &&
           X509_set_pubkey(cert, key) != 0;
  }

  static bool Extend(X509* issuer, X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    const bool added = X509_add_ext(cert, ext, -1) != 0;
    X509_EXTENSION_free(ext);
    return added;
  }

  static std::string Drain(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data != nullptr && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string());
    BIO_free(bio);
    return out;
  }
  static std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    PEM_write_bio_X509(bio, cert);
    return Drain(bio);
  }
  static std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return Drain(bio);
  }

  TempDir dir_;
  std::string error_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::string caPem_;
  std::string caFile_;
  int issued_ = 0;
};

}  // namespace vm::testsupport
