// The updater's test fixtures.
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "util/files.h"

namespace glimwade::test {
namespace fs = std::filesystem;

// Throws when the program cannot start or ends without success, with stderr before stdout in the
// message; otherwise answers stdout.
std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
  platform::Command c;
  c.program = program;
  c.args = args;
  auto out = platform::output(c);
  if (!out) throw std::runtime_error("cannot run " + program + ": " + out.error());
  if (!out->status.success())
    throw std::runtime_error(program + " failed: " + out->stderr_text + out->stdout_text);
  return out->stdout_text;
}

// The certificate and key must exist before the server starts, since their paths are its
// arguments; the constructor returns only once the server has named its port.
UpdateServer::UpdateServer() {
  const std::string key = certs_ / "key.pem";
  ca_file_ = certs_ / "cert.pem";
  run_ok("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout",
                     key, "-out", ca_file_});
  platform::Command c;
  c.program = node_exe();
  c.args = {source_dir() + "/tests/support/update_server.mjs", ca_file_, key, files_.path()};
  // The input pipe stays open for the server's whole life; the destructor's closing of it is what
  // ends the server.
  c.stdin_ = platform::Stdio::pipe();
  c.stdout_ = platform::Stdio::pipe();
  auto child = platform::spawn(c);
  if (!child) throw std::runtime_error("cannot start the HTTPS server: " + child.error());
  child_ = std::move(*child);
  std::string line;
  char ch;
  while (::read(child_.stdout_pipe.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  // "PORT 4433" passes the prefix check and substr(5) gives "4433".
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the HTTPS server did not start: " + line);
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

UpdateServer::~UpdateServer() {
  // Input is closed before SIGTERM, and the wait collects the child so no zombie stays behind.
  child_.stdin_pipe.reset();  // the server ends when its input closes
  if (child_.pid() > 0) {
    ::kill(child_.pid(), SIGTERM);
    (void)child_.wait();
  }
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void UpdateServer::set_routes(const nlohmann::json& routes) { write_text(files_ / "routes.json", routes.dump()); }

int UpdateServer::hits(const std::string& path) const {
  // A missing file, unparsable text or an absent key each count as 0 hits; the key carries a
  // leading slash, so hits("latest.json") reads "/latest.json".
  auto text = read_file(files_.path() + "/hits.json");
  if (!text) return 0;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("/" + path)) return 0;
  return j["/" + path].get<int>();
}

void make_app_folder(const std::string& folder, const std::string& marker) {
  fs::create_directories(folder + "/resources/engine");
  write_text(folder + "/glimwade", "#!/bin/sh\necho " + marker + "\n");
  ::chmod((folder + "/glimwade").c_str(), 0755);
  write_text(folder + "/resources/engine/marker.txt", marker + "\n");
  // The link is relative, so it points into the folder's own engine file wherever the folder is
  // copied.
  fs::create_symlink("engine/marker.txt", folder + "/resources/link.txt");
}

std::string make_package(const std::string& app_folder, const std::string& version, const std::string& out,
                         const std::string& secret_key, const std::string& base_url, const std::string& notes) {
  // Without a secret key only folder, version and output folder are passed, and base_url and notes
  // go unused.
  std::vector<std::string> args = {app_folder, version, out};
  if (!secret_key.empty()) {
    args.push_back(secret_key);
    args.push_back(base_url);
    args.push_back(notes);
  }
  run_ok(source_dir() + "/scripts/package.sh", args);
  // The path is built from the version, not checked: "0.7.0" gives out +
  // "/GlimWade_0.7.0_linux-x86_64.tar.gz".
  return out + "/GlimWade_" + version + "_linux-x86_64.tar.gz";
}

// Each entry gives its path relative to the folder and its full st_mode (type and permissions),
// plus a link's target or a file's BLAKE2b-256 hash; folders carry path and mode only.
std::string tree_fingerprint(const std::string& folder) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st;
    // An entry that vanished during the walk is left out rather than failing.
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string line = p.substr(folder.size()) + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      // value() throws if the file cannot be read, so an unreadable file fails the fingerprint.
      auto data = read_file(p).value();
      unsigned char h[32];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      char hex[65];
      // 32 bytes give 64 hex characters plus the terminating NUL, hence 65.
      sodium_bin2hex(hex, sizeof hex, h, sizeof h);
      line += std::string(" ") + hex;
    }
    lines.push_back(line);
  }
  // Sorting makes the result independent of the order the iterator visits entries.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return all;
}

void write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries) {
  // A gzip-filtered archive in restricted pax format, written to path.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + path);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    // Each path goes in exactly as given, so archives can hold whatever names a test needs.
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.type == 'd' ? 0755 : 0755);
    switch (e.type) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
        break;
      case 'd': archive_entry_set_filetype(entry, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.text.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.text.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case 'p': archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_write_header(a, entry);
    // Only plain files carry data; a hard link entry is a file type with a target and no bytes of
    // its own.
    if (e.type == 'f' && !e.text.empty()) archive_write_data(a, e.text.data(), e.text.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string minisign_sign(const std::string& file, const std::string& secret_key, const std::string& comment,
                          bool legacy) {
  std::vector<std::string> args = {"-S", "-s", secret_key, "-m", file, "-x", file + ".minisig", "-t", comment};
  if (legacy) args.push_back("-l");
  run_ok("minisign", args);
  // value() throws if no signature file was written.
  return read_file(file + ".minisig").value();
}

}  // namespace glimwade::test
