// Makes the updater's test key pair in minisign's file formats, into the
// folder given: updater-test.pub (the public-key file the build embeds when
// no release key is set) and updater-test.key (its secret key, unencrypted,
// mode 0600), for tests that sign update packages. Run at configure time;
// the pair never leaves the build folder.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string base64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string key_id_hex(const unsigned char* id) {
  // minisign prints the 8-byte id as a little-endian number.
  std::string out;
  char buf[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << text;
  f.close();
  return f.good() && chmod(path.c_str(), mode) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string dir = argv[1];

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], id[8];
  crypto_sign_keypair(pk, sk);
  randombytes_buf(id, sizeof id);

  // Public key: "Ed", key id, Ed25519 public key.
  unsigned char pub[2 + 8 + crypto_sign_PUBLICKEYBYTES];
  pub[0] = 'E';
  pub[1] = 'd';
  std::copy(id, id + 8, pub + 2);
  std::copy(pk, pk + sizeof pk, pub + 10);
  const std::string hex = key_id_hex(id);
  const std::string pub_file =
      "untrusted comment: minisign public key: " + hex + "\n" + base64(pub, sizeof pub) + "\n";

  // Secret key: "Ed", no key derivation, "B2" checksum, unused salt and
  // limits, then key id, Ed25519 secret key and BLAKE2b-256 of
  // ("Ed", key id, secret key).
  unsigned char sec[2 + 2 + 2 + 32 + 8 + 8 + 8 + crypto_sign_SECRETKEYBYTES + 32] = {};
  size_t at = 0;
  sec[at++] = 'E';
  sec[at++] = 'd';
  at += 2;  // key derivation: none
  sec[at++] = 'B';
  sec[at++] = '2';
  at += 32 + 8 + 8;
  std::copy(id, id + 8, sec + at);
  at += 8;
  std::copy(sk, sk + sizeof sk, sec + at);
  at += sizeof sk;
  unsigned char chk_in[2 + 8 + crypto_sign_SECRETKEYBYTES];
  chk_in[0] = 'E';
  chk_in[1] = 'd';
  std::copy(id, id + 8, chk_in + 2);
  std::copy(sk, sk + sizeof sk, chk_in + 10);
  crypto_generichash(sec + at, 32, chk_in, sizeof chk_in, nullptr, 0);
  const std::string sec_file =
      "untrusted comment: minisign secret key (test only, unencrypted)\n" + base64(sec, sizeof sec) + "\n";
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(chk_in, sizeof chk_in);

  if (!write_file(dir + "/updater-test.key", sec_file, 0600) || !write_file(dir + "/updater-test.pub", pub_file, 0644)) {
    std::fprintf(stderr, "cannot write the test key pair into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
