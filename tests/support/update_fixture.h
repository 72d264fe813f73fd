#pragma once
// The updater's test fixtures: a loopback HTTPS server in Node with a
// certificate made by openssl, small application folders, packages made by
// scripts/package.sh with the build's test key, and a fingerprint of a
// folder tree to tell whether anything in it changed.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "test_env.h"

namespace glimwade::test {

class UpdateServer {
 public:
  UpdateServer();   // throws when the server cannot be started
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>/<path>"
  const std::string& ca_file() const { return ca_file_; }
  // The folder the server serves files from.
  const std::string& root() const { return files_.path(); }
  void set_routes(const nlohmann::json& routes);
  // How many requests reached this path.
  int hits(const std::string& path) const;

 private:
  TempDir certs_;
  TempDir files_;
  std::string ca_file_;
  platform::Child child_;
  uint16_t port_ = 0;
};

// An application folder: an executable "glimwade" printing `marker`, a
// "resources" folder with a file holding it.
void make_app_folder(const std::string& folder, const std::string& marker);

// Runs scripts/package.sh; with a key it signs and writes latest.json whose
// package address is base_url + file name. Answers the package's path.
std::string make_package(const std::string& app_folder, const std::string& version, const std::string& out,
                         const std::string& secret_key = "", const std::string& base_url = "",
                         const std::string& notes = "");

// A fingerprint of a whole tree: paths, types, modes, link targets and file
// contents (BLAKE2b).
std::string tree_fingerprint(const std::string& folder);

// One entry of a hand-made archive: type 'f' file (text), 'd' folder,
// 'l' symbolic link (text = target), 'h' hard link (text = target path),
// 'c' character device, 'p' FIFO.
struct TarEntry {
  std::string path;
  char type = 'f';
  std::string text;
};
void write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries);

// Signs a file with minisign and the given trusted comment (legacy: the
// unhashed algorithm); answers the signature file's text.
std::string minisign_sign(const std::string& file, const std::string& secret_key, const std::string& comment,
                          bool legacy = false);

// Runs a command to its end; throws when it fails.
std::string run_ok(const std::string& program, const std::vector<std::string>& args);

}  // namespace glimwade::test
