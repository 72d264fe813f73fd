#pragma once
// minisign signatures of update packages, checked with libsodium: the
// public key of the configuration, the signature file, the prehashed
// (BLAKE2b-512) Ed25519 signature of the package, the global signature over
// the trusted comment, and the trusted comment's binding to the release.
#include <array>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace glimwade::update {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct SignatureFile {
  std::array<uint8_t, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The configuration's key: base64 of the whole minisign public-key file
// (an untrusted comment line, then the base64 key line).
Result<PublicKey> parse_public_key(const std::string& config_text);
// A minisign public-key file's text.
Result<PublicKey> parse_public_key_file(const std::string& file_text);
// The text of a .minisig file.
Result<SignatureFile> parse_signature_file(const std::string& text);

// Checks, in this order, the key id, the algorithm (prehashed only), the
// signature over the BLAKE2b-512 hash of the file, and the global signature
// over the trusted comment. Errors begin with "The update's signature".
Status verify_file_signature(const PublicKey& key, const SignatureFile& sig, const std::string& path);
// The trusted comment must name this release: "glimwade <version>
// linux-x86_64 <file name>" with the feed's version and file name.
Status check_release_binding(const SignatureFile& sig, const std::string& version, const std::string& file_name);

}  // namespace glimwade::update
