// The updater's configuration (signature public key, install mode, no endpoint) and the
// minisign (Ed25519) check of downloaded update packages.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::manifest {

struct UpdaterConfig {
  // Standard Base64 of a minisign public-key file (152 characters).
  std::string_view pubkey;
  std::string_view install_mode;  // "passive"
  bool has_endpoints = false;
};

const UpdaterConfig& updater_config();

// The module configuration handed to modules when they are registered: exactly one entry,
// {"updater": {"pubkey": ..., "windows": {"installMode": "passive"}}}.
const nlohmann::json& module_configuration();

// Refusal texts of the signature check.
inline constexpr std::string_view kSignatureKeyMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kSignatureVerificationFailed =
    "The signature verification failed";
// An update check with no endpoint configured ends with this before any request.
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";

// Checks `data` against a minisign signature with the manifest's public key. `signature_text`
// is the signature file as the updater receives it: Base64 of the file, or the file itself.
Result<void, std::string> verify_update_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature_text);
Result<void, std::string> verify_update_signature(std::string_view data,
                                                  std::string_view signature_text);

// The same check with another public key (Base64 of a public-key file, the file itself, or
// only its second line).
Result<void, std::string> verify_minisign_signature(std::span<const std::uint8_t> data,
                                                    std::string_view signature_text,
                                                    std::string_view public_key);

}  // namespace zephyn::manifest
