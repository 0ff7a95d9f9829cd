/*
 * Checks that the updater's built-in minisign public key and module configuration have the
 * expected shape, and that signature checking accepts good signatures and refuses bad ones with
 * the updater's texts. b64 and unb64 wrap OpenSSL's block base64. TestKey makes an Ed25519 key
 * with a random 8-byte id, writes its public key file and signs data in either tag form, adding
 * the global signature over the signature and its trusted comment. verify turns string data into a
 * byte span for verify_minisign_signature.
 */
#include "manifest/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace zephyn::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string b64(const Bytes& in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes give 4*2+1 = 9, then the string is resized to n = 8, dropping the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
std::string b64(std::string_view s) { return b64(Bytes(s.begin(), s.end())); }

std::optional<Bytes> unb64(std::string_view s) {
  // Decoding never gives more bytes than it reads, so the input size is always enough room.
  Bytes out(s.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts each '=' as a zero byte: "QQ==" gives n = 3, and dropping pad 2 leaves
  // the single real byte.
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A minisign key pair made for the test, and a signer that writes minisign signature files.
class TestKey {
 public:
  TestKey() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // A random id gives each TestKey its own id, so a signature from another key is caught by the
    // id check before its signature is checked.
    RAND_bytes(id_.data(), static_cast<int>(id_.size()));
  }
  void set_id(const std::array<std::uint8_t, 8>& id) { id_ = id; }

  std::string public_key_file() const {
    std::array<std::uint8_t, 32> pk{};
    size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pk.data(), &len);
    // The key line is the tag "Ed", the 8-byte id and the 32-byte key, 42 bytes or 56 base64
    // characters. The 56-character comment and its newline put the key line at offset 57, which
    // the tests' substr(57, 56) relies on.
    Bytes line{'E', 'd'};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key: 0000000000000000\n" + b64(line) + "\n";
  }

  // The signature file for `data`; `prehashed` signs the BLAKE2b-512 digest ("ED").
  std::string sign(std::string_view data, bool prehashed,
                   std::string trusted = "timestamp:1 file:z.tar.gz") const {
    Bytes msg(data.begin(), data.end());
    // A prehashed signature covers the 64-byte BLAKE2b-512 digest instead of the data and is
    // tagged "ED" instead of "Ed".
    if (prehashed) {
      Bytes digest(64);
      unsigned int n = 0;
      EVP_Digest(msg.data(), msg.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
      msg = digest;
    }
    Bytes sig = raw_sign(msg);
    Bytes line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id_.begin(), id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The global signature covers the detached signature followed by the trusted comment text, so
    // editing the comment without re-signing makes verification fail.
    Bytes global = sig;
    global.insert(global.end(), trusted.begin(), trusted.end());
    return "untrusted comment: signature from test key\n" + b64(line) +
           "\ntrusted comment: " + trusted + "\n" + b64(raw_sign(global)) + "\n";
  }

 private:
  Bytes raw_sign(const Bytes& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    // Ed25519 signatures are 64 bytes, so len is not read back.
    Bytes sig(64);
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size());
    return sig;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<std::uint8_t, 8> id_{};
};

Result<void, std::string> verify(std::string_view data, std::string_view sig, std::string_view pk) {
  return verify_minisign_signature(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size()),
      sig, pk);
}

TEST(UpdaterConfig, CarriesOurMinisignPublicKeyAndPassiveMode) {
  const auto& c = updater_config();
  EXPECT_EQ(c.install_mode, "passive");
  EXPECT_FALSE(c.has_endpoints);
  // 152 base64 characters with no padding decode to 152/4*3 = 114 bytes: two 56-character lines,
  // each ending in a newline.
  ASSERT_EQ(c.pubkey.size(), 152u);
  auto file = unb64(c.pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  std::string text(file->begin(), file->end());
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  std::string comment = text.substr(0, 56), key_line = text.substr(57, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key: "));
  auto key = unb64(key_line);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  // The comment names the key id (stored little-endian) in 16 hexadecimal digits.
  std::uint64_t id = 0;
  // The id is stored little-endian at bytes 2 to 9; reading from byte 9 down leaves byte 2 as the
  // least significant.
  for (int i = 7; i >= 0; --i) id = (id << 8) | (*key)[2 + i];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(comment.substr(40), hex);
}

TEST(UpdaterConfig, ModuleConfigurationHasOnlyTheUpdater) {
  const auto& m = module_configuration();
  ASSERT_TRUE(m.is_object());
  ASSERT_EQ(m.size(), 1u);
  const auto& u = m.at("updater");
  EXPECT_EQ(u.size(), 2u);
  EXPECT_EQ(u.at("pubkey"), std::string(updater_config().pubkey));
  EXPECT_EQ(u.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_FALSE(u.contains("endpoints"));
}

TEST(UpdateSignature, AcceptsGoodSignaturesInEveryForm) {
  TestKey key;
  const std::string data = "update package bytes\x01\x02";
  const std::string pk_file = key.public_key_file();
  for (bool prehashed : {true, false}) {
    std::string sig = key.sign(data, prehashed);
    // Three accepted forms: a base64-wrapped signature file, a whole key file given in base64, and
    // the bare key line.
    EXPECT_TRUE(verify(data, b64(sig), pk_file).ok()) << prehashed;
    EXPECT_TRUE(verify(data, sig, b64(pk_file)).ok()) << prehashed;
    EXPECT_TRUE(verify(data, b64(sig), pk_file.substr(57, 56)).ok()) << prehashed;
  }
  // Empty data still has a digest, so its signature verifies.
  EXPECT_TRUE(verify("", b64(key.sign("", true)), pk_file).ok());
}

TEST(UpdateSignature, RefusesWithTheUpdaterTexts) {
  TestKey key, other;
  const std::string data = "update package bytes";
  const std::string pk = key.public_key_file();
  const std::string good = key.sign(data, true);

  struct Case {
    const char* what;
    std::string data, sig, pk;
    std::string_view expected;
  };
  std::string forged_comment = good;
  // 11 is the length of "timestamp:1"; only the trusted comment changes, not the signatures.
  forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
  TestKey same_id;
  std::array<std::uint8_t, 8> id{};
  {
    // same_id takes our key's id, so its signature passes the id check and fails only on the
    // signature itself.
    auto raw = unb64(pk.substr(57, 56));
    std::copy(raw->begin() + 2, raw->begin() + 10, id.begin());
  }
  same_id.set_id(id);

  const Case cases[] = {
      {"changed data", data + "!", b64(good), pk, kSignatureVerificationFailed},
      {"legacy signature, changed data", "x" + data, b64(key.sign(data, false)), pk,
       kSignatureVerificationFailed},
      {"other key", data, b64(other.sign(data, true)), pk, kSignatureKeyMismatch},
      {"other key under our key id", data, b64(same_id.sign(data, true)), pk,
       kSignatureVerificationFailed},
      {"trusted comment changed", data, b64(forged_comment), pk, kSignatureVerificationFailed},
  };
  for (const auto& c : cases) {
    auto r = verify(c.data, c.sig, c.pk);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
}

TEST(UpdateSignature, ManifestKeyRefusesPackagesSignedElsewhere) {
  TestKey key;
  // The built-in key's id differs from the test key's random id, so the id check refuses the
  // signature.
  auto r = verify_update_signature(std::string_view("package"), b64(key.sign("package", true)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kSignatureKeyMismatch);
}

TEST(UpdateSignature, MalformedInputIsRefusedNotAccepted) {
  TestKey key;
  const std::string pk = key.public_key_file();
  std::string good = key.sign("d", true);
  std::string bad_alg = good;
  {
    // Replace the signature line by one with an unknown algorithm tag.
    auto start = good.find('\n') + 1, end = good.find('\n', start);
    auto raw = *unb64(good.substr(start, end - start));
    // Byte 1 is the algorithm tag ('d' or 'D').
    raw[1] = 'X';
    bad_alg.replace(start, end - start, b64(raw));
  }
  // Empty, not base64, base64 of a non-signature, half a file, and an unknown algorithm tag: each
  // is a malformed signature, not a failed check.
  const std::string sigs[] = {"", "not base64 at all!", b64("hello"),
                              good.substr(0, good.size() / 2), b64(bad_alg)};
  for (const auto& s : sigs) {
    auto r = verify("d", s, pk);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_TRUE(r.error().starts_with("Invalid update signature: ")) << r.error();
  }
  // Four base64 characters decode to three bytes, too short for a key line or key file.
  auto bad_key = verify("d", b64(good), "AAAA");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error(), "Invalid updater public key");
}

}  // namespace
}  // namespace zephyn::manifest
