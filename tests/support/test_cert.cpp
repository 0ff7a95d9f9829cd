/*
 * Builds P-256 keys and X.509 certificates with OpenSSL at test time and returns them as PEM text.
 * make_test_ca yields a self-signed authority. make_leaf_certificate reads that authority back
 * from its PEM, issues a server leaf with caller-given alternative names and signs it with the
 * authority's key. make_test_certificate makes one self-signed certificate for loopback. Every
 * OpenSSL failure goes to fail, which aborts, so no function returns an error; owned OpenSSL
 * objects sit in unique_ptrs with their free functions, and only PEM strings are returned.
 */
#include "support/test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zephyn::testing {
namespace {

// Prints which OpenSSL step failed, then aborts the whole test program.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "make_test_certificate: %s failed\n", what);
  std::abort();
}

// Copies what a memory BIO holds into a string, so the text outlives the BIO that the caller
// frees.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The context names the certificate as both issuer and subject, which is what a self-signed
// certificate needs for identifier extensions.
void add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Like add_ext, but extensions that look at the issuer, such as the authority key identifier, read
// it from issuer. That one needs issuer to carry a subject key identifier already.
void add_ext_signed_by(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3, which extensions need. The serial is masked to 31 bits and
// raised by one, so it lies in 1..2^31 and is never zero or negative. Validity runs from 60
// seconds before now to one day after.
CertPtr new_cert(EVP_PKEY* key, const char* cn) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::rand() & 0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

std::string cert_text(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string key_text(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    fail("PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

// The memory BIO only views pem's bytes; the parsed object it returns is owned by the caller.
template <class T, class Read>
T read_pem(const std::string& pem, Read read) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  auto* out = read(bio.get(), nullptr, nullptr, nullptr);
  if (!out) fail("PEM_read_bio");
  return out;
}

}  // namespace

// The issuer name and extensions are set before X509_sign, because any change after signing would
// void the signature.
TestCa make_test_ca() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("EVP_EC_gen");
  CertPtr cert = new_cert(key.get(), "Zephyn Test CA");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext_signed_by(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext_signed_by(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier added here is what a leaf's keyid:always authority key identifier
  // copies.
  add_ext_signed_by(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("X509_sign");
  return TestCa{cert_text(cert.get()), key_text(key.get())};
}

TestCertificate make_leaf_certificate(const TestCa& ca, const std::string& subject_alt_names) {
  // The authority comes back from PEM text, so a TestCa can be passed around as plain strings.
  CertPtr ca_cert(read_pem<X509*>(ca.cert_pem, PEM_read_bio_X509), &X509_free);
  KeyPtr ca_key(read_pem<EVP_PKEY*>(ca.key_pem, PEM_read_bio_PrivateKey), &EVP_PKEY_free);
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("EVP_EC_gen");
  CertPtr cert = new_cert(key.get(), "zephyn-test-server");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  add_ext_signed_by(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext_signed_by(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext_signed_by(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext_signed_by(cert.get(), ca_cert.get(), NID_subject_alt_name, subject_alt_names.c_str());
  add_ext_signed_by(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  // This is signed with the authority's key, not the leaf's own; the leaf's key goes into the
  // result for the server.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) fail("X509_sign");
  return TestCertificate{cert_text(cert.get()), key_text(key.get())};
}

TestCertificate make_test_certificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("EVP_EC_gen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::rand() & 0x7fffffff) + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  // Unlike the authority, this certificate is both CA-capable and fit for signing, so one PEM
  // serves as the server certificate and as the client's trust anchor.
  add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("X509_sign");

  TestCertificate out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get())) fail("PEM_write_bio_X509");
  if (!PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    fail("PEM_write_bio_PrivateKey");
  out.cert_pem = bio_text(cert_bio.get());
  out.key_pem = bio_text(key_bio.get());
  return out;
}

}  // namespace zephyn::testing
