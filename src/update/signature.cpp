// minisign signatures of update packages, checked with libsodium.
#include "update/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "update/feed.h"
#include "util/sys_error.h"

namespace glimwade::update {
namespace {

// Every signature error begins with this text, so callers see "The update's signature" in each
// message from parsing or verification.
const char kSigError[] = "The update's signature is not valid: ";

// verify_file_signature runs this before any libsodium call, and std::call_once ensures concurrent
// first calls initialise the library only once.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    [[maybe_unused]] int ready = sodium_init();
  });
}

// Decodes padded standard base64 and skips no characters; any malformed text gives nullopt. The
// buffer sized to the text is an upper bound, and len trims it, so a 56-character key line gives
// 42 bytes.
std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a text, each without its "\n" (and a "\r" before it).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // Blank lines inside the text stay as empty entries so line positions hold, but a final "\n"
  // adds no empty line: "a\nb" and "a\nb\n" both give {"a", "b"}, and empty text gives none.
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// rfind from position 0 can only match at the start.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

Result<PublicKey> parse_public_key_file(const std::string& file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:"))
    return Err("the updater's public key is not a minisign public-key file");
  auto raw = base64_bytes(lines[1]);
  // A key line holds 42 bytes: the two-byte algorithm tag "Ed", an 8-byte key id and a 32-byte
  // Ed25519 key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Err("the updater's public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key(const std::string& config_text) {
  // The configuration holds the whole key file in base64, so the text is decoded twice: here, and
  // again for the key line inside the file.
  auto file = base64_bytes(config_text);
  if (!file || file->empty()) return Err("the updater's public key is not base64");
  return parse_public_key_file(std::string(file->begin(), file->end()));
}

Result<SignatureFile> parse_signature_file(const std::string& text) {
  auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature; any further lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:"))
    return Err(std::string(kSigError) + "it is not a minisign signature file");
  auto sig = base64_bytes(lines[1]);
  // 74 bytes: a 2-byte algorithm, an 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 74) return Err(std::string(kSigError) + "its signature line is malformed");
  const char* tc = "trusted comment: ";
  if (!starts_with(lines[2], tc)) return Err(std::string(kSigError) + "it has no trusted comment");
  auto global = base64_bytes(lines[3]);
  if (!global || global->size() != 64) return Err(std::string(kSigError) + "its global signature is malformed");
  SignatureFile out;
  std::copy(sig->begin(), sig->begin() + 2, out.algorithm.begin());
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  out.trusted_comment = lines[2].substr(std::char_traits<char>::length(tc));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Status verify_file_signature(const PublicKey& key, const SignatureFile& sig, const std::string& path) {
  init_sodium();
  // The key id is checked before the algorithm, so a file signed with another key reports that
  // first.
  if (sig.key_id != key.key_id) return Err(std::string(kSigError) + "it was made with another key");
  // "Ed" signs the raw file and is refused; only "ED", which signs the file's hash, goes on.
  if (sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd')
    return Err(std::string(kSigError) + "it uses the legacy algorithm, which is not accepted");
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D')
    return Err(std::string(kSigError) + "it uses an unknown algorithm");

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("cannot read the downloaded update: " + last_os_error());
  crypto_generichash_state state;
  // The whole file is streamed in 64 KiB reads into an unkeyed BLAKE2b hash with the largest
  // (64-byte) digest.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = last_os_error();
      ::close(fd);
      return Err("cannot read the downloaded update: " + err);
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);

  // The package signature covers the 64-byte digest, not the file bytes.
  if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) != 0)
    return Err(std::string(kSigError) + "the package does not match it");

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so a
  // changed comment fails here.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return Err(std::string(kSigError) + "its trusted comment does not match it");
  return {};
}

Status check_release_binding(const SignatureFile& sig, const std::string& version, const std::string& file_name) {
  // This needs an exact match, and the comment can be trusted only after verify_file_signature has
  // passed.
  const std::string expected = expected_trusted_comment(version, file_name);
  if (sig.trusted_comment != expected)
    return Err(std::string(kSigError) + "it is for \"" + sig.trusted_comment + "\", not for \"" + expected + "\"");
  return {};
}

}  // namespace glimwade::update
