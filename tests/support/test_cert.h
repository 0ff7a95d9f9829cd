// A self-signed certificate for 127.0.0.1 and localhost, made at test time with OpenSSL.
#pragma once

#include <string>

namespace zephyn::testing {

struct TestCertificate {
  std::string cert_pem;  // also the trust anchor a client needs
  std::string key_pem;
};

// A fresh P-256 key and a CA-capable certificate valid for one day, with the subject
// alternative names IP 127.0.0.1 and DNS localhost. Aborts the test program on failure.
TestCertificate make_test_certificate();

// A test-made certificate authority: trusted by a client through cert_pem, it signs leaves.
struct TestCa {
  std::string cert_pem;
  std::string key_pem;
};
TestCa make_test_ca();

// A leaf certificate for a server, signed by `ca`, valid for one day, with the given subject
// alternative names in OpenSSL's form ("IP:127.0.0.1,DNS:localhost").
TestCertificate make_leaf_certificate(const TestCa& ca, const std::string& subject_alt_names);

}  // namespace zephyn::testing
