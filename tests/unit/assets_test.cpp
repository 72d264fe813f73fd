// The embedded pages, their content types and policy, and the application
// configuration.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/dispatcher.h"
#include "store/config.h"
#include "test_env.h"

namespace glimwade {
namespace {

namespace fs = std::filesystem;

// No error check: a missing file reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a CSP hash source from the SHA-256 of the bytes in padded standard Base64.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The encoded length counts the terminating NUL: 44 characters plus one.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

TEST(AssetStore, EveryPageFileIsEmbeddedAndDecodesToItsContent) {
  AssetStore store = AssetStore::embedded();
  fs::path ui = fs::path(test::source_dir()) / "ui";
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The key is "/" plus the path below ui with forward slashes, e.g. ui/fonts/x.woff2 gives
    // "/fonts/x.woff2".
    std::string key = "/" + fs::relative(e.path(), ui).generic_string();
    auto got = store.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, slurp(e.path())) << key;
  }
  // Equal counts mean the store holds no entry without a matching file.
  EXPECT_EQ(store.entries().size(), files);
  EXPECT_TRUE(store.get("/index.html").has_value());
  EXPECT_TRUE(store.get("/settings.html").has_value());
  // Exact paths only.
  EXPECT_FALSE(store.get("/Index.html").has_value());
  EXPECT_FALSE(store.get("index.html").has_value());
  EXPECT_FALSE(store.get("/index.html?stopped=again").has_value());
  EXPECT_FALSE(store.get("/missing.html").has_value());
}

TEST(AssetStore, ScriptHashesComeSettingsFirstAndMatchTheFiles) {
  AssetStore store = AssetStore::embedded();
  fs::path ui = fs::path(test::source_dir()) / "ui";
  auto hashes = store.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  // Order matters: settings.js comes before app.js.
  EXPECT_EQ(hashes[0].source, sha256_source(slurp(ui / "settings.js")));
  EXPECT_EQ(hashes[1].source, sha256_source(slurp(ui / "app.js")));
  for (const auto& h : hashes) {
    EXPECT_EQ(h.kind, PolicyHash::Kind::Script);
    // 8 characters of "'sha256-", 44 of Base64 for 32 bytes and the closing quote: 53.
    EXPECT_EQ(h.source.size(), 53u);
  }
  EXPECT_EQ(store.policy_hashes("/settings.html").size(), 2u);
  // Any page, even an unknown one, gets the same two hashes.
  EXPECT_EQ(store.policy_hashes("/not-a-page.html").size(), 2u);
}

TEST(AssetStore, BrokenOrTruncatedStreamIsNoAsset) {
  // 64 bytes are the output room; n goes in as that room and comes back as the compressed size.
  std::string good(64, '\0');
  size_t n = good.size();
  const std::string text = "hello, page";
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &n,
                                    reinterpret_cast<uint8_t*>(good.data())));
  good.resize(n);
  // AssetEntry is built from a pointer and a length, so the bytes must outlive the store; statics
  // outlive the whole test.
  static std::string keep_good, keep_cut, keep_junk, keep_tail;
  keep_good = good;
  // Dropping the last two bytes leaves an unfinished stream.
  keep_cut = good.substr(0, good.size() - 2);
  keep_junk = "\xff\xfe not brotli at all";
  // A complete stream followed by extra bytes must be refused too.
  keep_tail = good + "trailing";
  auto entry = [](const char* path, const std::string& s) {
    return AssetEntry{path, reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  };
  AssetStore store({entry("/good.txt", keep_good), entry("/cut.txt", keep_cut), entry("/junk.txt", keep_junk),
                    entry("/tail.txt", keep_tail)},
                   {}, {});
  EXPECT_EQ(store.get("/good.txt"), std::optional<std::string>(text));
  EXPECT_FALSE(store.get("/cut.txt").has_value());
  EXPECT_FALSE(store.get("/junk.txt").has_value());
  EXPECT_FALSE(store.get("/tail.txt").has_value());
}

TEST(AssetStore, ContentTypesByFileKind) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/fonts/Manrope-Variable-latin.woff2", "font/woff2"},
      {"/fonts/Manrope-OFL.txt", "text/plain; charset=utf-8"},
      {"/fonts.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(AssetStore, LookupKeyIsThePathOfAnAppAddress) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  } cases[] = {
      {"glimwade-app://localhost/index.html?stopped=again", "/index.html"},
      {"glimwade-app://localhost/settings.html#updates", "/settings.html"},
      {"glimwade-app://localhost/fonts/Manrope-OFL.txt", "/fonts/Manrope-OFL.txt"},
      {"glimwade-app://localhost", "/"},
      {"glimwade-app://elsewhere/index.html", std::nullopt},
      {"glimwade-app://localhost:8080/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_asset_key(c.url), c.key) << c.url;
}

TEST(ContentPolicy, HtmlPolicyListsTheHashesAfterSelf) {
  AppConfiguration cfg = app_configuration();
  EXPECT_EQ(cfg.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'");
  std::vector<PolicyHash> hashes = {{PolicyHash::Kind::Script, "'sha256-AAA='"},
                                    {PolicyHash::Kind::Script, "'sha256-BBB='"}};
  // Hashes join script-src after 'self', in the order given, and nothing else changes.
  EXPECT_EQ(policy_with_hashes(cfg.content_security_policy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'none'");
  // With no hashes the policy comes back unchanged.
  EXPECT_EQ(policy_with_hashes(cfg.content_security_policy, {}), cfg.content_security_policy);
  // A style hash goes to style-src only.
  EXPECT_EQ(policy_with_hashes("script-src 'self'; style-src 'self'", {{PolicyHash::Kind::Style, "'sha256-S='"}}),
            "script-src 'self'; style-src 'self' 'sha256-S='");
}

TEST(AppConfiguration, IdentityFacilitiesAndPackage) {
  AppContext ctx = build_app_context(AssetStore::embedded(), app_command_list());
  EXPECT_EQ(ctx.config.product_name, "GlimWade");
  EXPECT_EQ(ctx.config.identifier, "ch.corvanel.glimwade");
  EXPECT_EQ(ctx.config.version, "0.6.3");
  EXPECT_EQ(ctx.package.version_text, "0.6.3");
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 6u);
  EXPECT_EQ(ctx.package.version.patch, 3u);
  EXPECT_EQ(ctx.package.description, "GlimWade desktop app");
  EXPECT_EQ(ctx.package.package_name, "glimwade-desktop");
  EXPECT_EQ(ctx.config.deep_link_schemes(), std::vector<std::string>{"glimwade"});
  EXPECT_TRUE(ctx.config.plugins["updater"]["endpoints"].empty());
  EXPECT_TRUE(ctx.permissions->check("main", "glimwade-app://localhost/index.html", "start_engine"));
  EXPECT_TRUE(ctx.assets->get("/index.html").has_value());

  // The updater key: base64 of the public-key file the build names.
  std::string key = ctx.config.updater_pubkey();
  // 152 Base64 characters are the encoding of 114 bytes.
  EXPECT_EQ(key.size(), 152u);
  std::string file = slurp(test::updater_pubkey_file());
  std::string decoded(key.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), key.data(), key.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded, file);
  // The decoded file starts with minisign's comment line.
  EXPECT_EQ(decoded.rfind("untrusted comment: ", 0), 0u);
}

std::string base64_decode(const std::string& text) {
  // The decoded text is shorter than its Base64, so a buffer of the input's size suffices; any
  // failure answers "".
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "";
  out.resize(len);
  return out;
}

// The second line of a minisign key file, decoded.
std::string key_bytes(const std::string& file) {
  auto first = file.find('\n');
  if (first == std::string::npos) return "";
  auto second = file.find('\n', first + 1);
  // With no second newline the rest of the file is taken as the second line.
  return base64_decode(file.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

TEST(AppConfiguration, TestBuildsTrustTheTestKeyPairOfTheBuildFolder) {
  ASSERT_GE(sodium_init(), 0);
  // The test key pair lives in one folder; a release key sits elsewhere, and then there is no
  // matching secret key to check.
  if (fs::path(test::updater_pubkey_file()).parent_path() != fs::path(test::updater_test_secret_key_file()).parent_path())
    GTEST_SKIP() << "this build trusts a release key";

  AppContext ctx = build_app_context(AssetStore::embedded(), app_command_list());
  std::string pub_file = base64_decode(ctx.config.updater_pubkey());
  std::string pub = key_bytes(pub_file);
  // 42 bytes: the two-letter algorithm "Ed", an 8-byte key id and a 32-byte public key.
  ASSERT_EQ(pub.size(), 42u);
  EXPECT_EQ(pub.substr(0, 2), "Ed");
  std::string sec = key_bytes(slurp(test::updater_test_secret_key_file()));
  // 158 bytes: the id starts at 54, the 64-byte secret key at 62 and the 32-byte checksum at 126,
  // ending exactly at 158.
  ASSERT_EQ(sec.size(), 158u);
  EXPECT_EQ(sec.substr(0, 6), std::string("Ed\0\0B2", 6));  // Ed25519, no key derivation, BLAKE2b checksum
  const std::string id = sec.substr(54, 8), sk = sec.substr(62, 64);
  EXPECT_EQ(pub.substr(2, 8), id);
  // The comment names the key id as minisign prints it.
  char hex[17];
  // The id is printed from its last byte to its first, two uppercase hex digits each, 16
  // characters in all.
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>(id[7 - i]));
  EXPECT_EQ(pub_file.substr(0, pub_file.find('\n')), std::string("untrusted comment: minisign public key: ") + hex);
  // The checksum covers algorithm, id and key.
  std::string chk_in = "Ed" + id + sk;
  unsigned char chk[32];
  crypto_generichash(chk, sizeof chk, reinterpret_cast<const unsigned char*>(chk_in.data()), chk_in.size(), nullptr, 0);
  EXPECT_EQ(sec.substr(126, 32), std::string(reinterpret_cast<char*>(chk), 32));
  // What the secret key signs, the embedded key verifies.
  const std::string message = "an update package";
  unsigned char sig[crypto_sign_BYTES];
  // sk is libsodium's 64-byte Ed25519 secret key, which signs directly.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(sk.data()));
  EXPECT_EQ(crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        reinterpret_cast<const unsigned char*>(pub.data() + 10)),
            0);
}

TEST(AppConfiguration, SemanticVersions) {
  EXPECT_TRUE(parse_semver("0.6.3"));
  EXPECT_TRUE(parse_semver("1.2.3-beta.1+build.5"));
  // Rejected: missing or extra parts, leading zeros in a number or a numeric pre-release part,
  // letters, an empty pre-release and an empty part.
  for (const char* bad : {"", "0.6", "0.6.3.1", "01.2.3", "a.b.c", "1.2.3-", "1.2.3-01", "1..3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(DesktopFile, DeclaresTheSchemeAndOpenedFileTypes) {
  std::string text = slurp(fs::path(test::source_dir()) / "config" / "ch.corvanel.glimwade.desktop");
  EXPECT_NE(text.find("Exec=glimwade %U\n"), std::string::npos);
  EXPECT_NE(text.find("x-scheme-handler/glimwade;"), std::string::npos);
  // Each type is looked for with its ';' so that it matches a whole list item, not the start of a
  // longer type.
  for (const char* type : {"text/html;", "application/xhtml+xml;", "application/x-mswinurl;", "application/x-webloc;"})
    EXPECT_NE(text.find(type), std::string::npos) << type;
}

}  // namespace
}  // namespace glimwade
