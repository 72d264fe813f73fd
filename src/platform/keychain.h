#pragma once
// Generic-password items of the user's keyring (the Secret Service), found by
// service and account. A missing item is told apart from every other failure:
// a locked keyring or an absent Secret Service is a failure, never "no item".
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace glimwade::platform {

class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  // The stored secret, none when no item exists, or an error text.
  virtual Result<std::optional<std::string>> get_password() = 0;
  // Stores the secret as text, creating or replacing the item.
  virtual Status set_password(const std::string& secret) = 0;
  // Deletes the item; a missing item counts as success.
  virtual Status delete_password() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Result<std::unique_ptr<KeychainEntry>> entry(const std::string& service,
                                                        const std::string& account) = 0;
  // The user's keyring through the session bus.
  static Keychain& system();
};

}  // namespace glimwade::platform
