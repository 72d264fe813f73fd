#pragma once
// The token-store mode of the executable: `--glimwade-token-store
// get|set|delete <key>` keeps one token per key in the user's keyring and
// answers only through standard output and its exit code (0 done, 1 no valid
// token, 2 bad call or input, 3 keyring or output failure). It never writes
// to standard error.
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain.h"
#include "util/result.h"

namespace glimwade {

inline constexpr std::string_view kTokenStoreFlag = "--glimwade-token-store";
inline constexpr std::string_view kTokenService = "ch.corvanel.glimwade";

// 8 to 4,096 bytes, each from A-Z a-z 0-9 + - . / = _ ~.
bool is_valid_token(std::string_view text);
// The text without its trailing CR and LF bytes (any number, any mix).
std::string trim_line_ends(std::string_view text);
// The keyring entry of a key under the fixed service.
Result<std::unique_ptr<platform::KeychainEntry>> token_entry(platform::Keychain& keychain, const std::string& key);

// Runs the token store on the arguments after the program path (the flag
// first), reading standard input from in_fd and writing the token to out_fd.
int run_token_store(const std::vector<std::string>& args, platform::Keychain& keychain, int in_fd, int out_fd);
// The same with the user's keyring and the process's standard streams.
int run_token_store(const std::vector<std::string>& args);

// True when the first argument after the program path is exactly the flag.
inline bool is_token_store_call(int argc, char** argv) {
  return argc >= 2 && argv[1] && std::string_view(argv[1]) == kTokenStoreFlag;
}
// The whole process in token-store mode: standard error goes nowhere, every
// argument must be UTF-8, then run_token_store. Answers the exit code.
int token_store_process(int argc, char** argv);

}  // namespace glimwade
