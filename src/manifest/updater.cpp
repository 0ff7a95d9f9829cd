/*
 * Checks downloaded update packages against minisign signatures with Ed25519 through OpenSSL, and
 * serves the updater's fixed configuration. Signature and public-key texts are first unwrapped
 * from optional Base64 into the minisign file. That file is split into lines, and its Base64
 * fields are cut into an algorithm tag, a key id and key or signature bytes.
 * verify_minisign_signature then requires matching key ids and verifies the data, or its
 * BLAKE2b-512 digest when prehashed. Last, it verifies the global signature over the signature
 * plus the trusted comment.
 */
#include "manifest/updater.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"

namespace zephyn::manifest {
namespace {

// Base64 of our minisign public-key file (key id CB7311756F7FD7B0). The private half is kept
// off the repository; a release signs its packages with it.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENCNzMxMTc1NkY3RkQ3QjAKUldTdzEzOXZkUkZ6eT"
    "BJZ28wRHFvb0c1"
    "RTlLemJvSEJEMlZvdytwWjNMSXliR3BjRUdiL1pxeTEK";

// The untrusted prefix is only matched at a line start, while the trusted prefix, with its
// trailing space, is cut off to leave the trusted comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips only space, tab, CR and LF from both ends; other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Minisign writes padded standard Base64: the unpadded form is refused; whitespace is not skipped.
std::optional<std::string> padded_base64(std::string_view in) {
  // Only the length is checked here, so a 55-character input is refused before any decoding is
  // tried.
  if (in.size() % 4 != 0) return std::nullopt;
  return text::base64_decode(in);
}

// Splits on LF and drops one CR before it; interior empty lines are kept, but a final newline adds
// no empty line, e.g. "a\r\nb\n" gives {"a", "b"}.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A minisign file given either as itself or as Base64 of itself.
std::optional<std::string> minisign_file(std::string_view text) {
  text = trim(text);
  // A plain file is recognised by its first line; any other text must be padded Base64 of the
  // whole file, whose first line the callers check after decoding.
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto raw = padded_base64(text);
  if (!raw) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

std::optional<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  std::string file;
  std::string_view b64 = text;
  // A bare key line is Base64 of 42 bytes, exactly 56 characters, so only text of that length is
  // taken as the key line itself; otherwise the key is the second line of the file.
  if (text.size() != 56) {  // not just the key line: the whole file, maybe in Base64
    auto f = minisign_file(text);
    if (!f) return std::nullopt;
    file = std::move(*f);
    auto ls = lines(file);
    if (ls.size() < 2 || !ls[0].starts_with(kUntrusted)) return std::nullopt;
    b64 = trim(ls[1]);
  }
  auto raw = padded_base64(b64);
  // The 42 bytes are a 2-byte "Ed" tag, an 8-byte key id and a 32-byte Ed25519 key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  PublicKey pk;
  std::copy(raw->begin() + 2, raw->begin() + 10, pk.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), pk.key.begin());
  return pk;
}

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 64> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature;
};

// Needs at least four lines: untrusted comment, signature, trusted comment and global signature;
// further lines are ignored.
Result<Signature, std::string> parse_signature(std::string_view text) {
  auto bad = [](std::string_view why) {
    return Err(fmt::format("Invalid update signature: {}", why));
  };
  auto file = minisign_file(text);
  if (!file) return bad("not Base64");
  auto ls = lines(*file);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted))
    return bad("not a minisign signature");
  auto sig = padded_base64(trim(ls[1]));
  // The 74 bytes are a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 74) return bad("malformed signature line");
  Signature s;
  // "Ed" signs the data itself and "ED" its BLAKE2b-512 digest; any other tag is refused.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else {
    return bad("unknown signature algorithm");
  }
  std::copy(sig->begin() + 2, sig->begin() + 10, s.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), s.signature.begin());
  // Kept untrimmed after the prefix, because the global signature covers these exact bytes.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = padded_base64(trim(ls[3]));
  if (!global || global->size() != 64) return bad("malformed trusted comment signature");
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

// Deleters let unique_ptr release the OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& pk, const std::uint8_t* sig, const std::uint8_t* msg,
                    size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.key.data(), pk.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Ed25519 is verified one-shot with no digest given, and the signature is always 64 bytes.
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  // Fails unless the digest succeeds and yields all 64 bytes.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != 64)
    return std::nullopt;
  return out;
}

}  // namespace

const UpdaterConfig& updater_config() {
  // The built-in public key, "passive" install mode and no endpoints.
  static const UpdaterConfig c{kPublicKey, "passive", false};
  return c;
}

const nlohmann::json& module_configuration() {
  static const nlohmann::json c = {
      {"updater",
       {{"pubkey", std::string(kPublicKey)}, {"windows", {{"installMode", "passive"}}}}}};
  return c;
}

Result<void, std::string> verify_minisign_signature(std::span<const std::uint8_t> data,
                                                    std::string_view signature_text,
                                                    std::string_view public_key) {
  auto pk = parse_public_key(public_key);
  if (!pk) return Err(std::string("Invalid updater public key"));
  auto sig = parse_signature(signature_text);
  if (!sig) return Err(std::move(sig).error());
  // A key id mismatch is refused before any verification, with its own text.
  if (sig->key_id != pk->key_id) return Err(std::string(kSignatureKeyMismatch));

  std::array<std::uint8_t, 64> digest{};
  const std::uint8_t* msg = data.data();
  size_t len = data.size();
  // The digest lives in a local array so that msg stays valid until the verification below.
  if (sig->prehashed) {
    auto d = blake2b512(data);
    if (!d) return Err(std::string(kSignatureVerificationFailed));
    digest = *d;
    msg = digest.data();
    len = digest.size();
  }
  if (!ed25519_verify(*pk, sig->signature.data(), msg, len))
    return Err(std::string(kSignatureVerificationFailed));

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  // The message is the 64 signature bytes followed by the comment, so a 20-byte comment gives an
  // 84-byte message.
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(*pk, sig->global_signature.data(), global.data(), global.size()))
    return Err(std::string(kSignatureVerificationFailed));
  return {};
}

Result<void, std::string> verify_update_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature_text) {
  // Uses the built-in key from updater_config().
  return verify_minisign_signature(data, signature_text, kPublicKey);
}

Result<void, std::string> verify_update_signature(std::string_view data,
                                                  std::string_view signature_text) {
  // Views the characters as bytes in place, with no copy of the data.
  return verify_update_signature(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size()),
      signature_text);
}

}  // namespace zephyn::manifest
