/*
 * Reads, stores and deletes secrets in the user's keyring through libsecret, one item per service
 * and account pair under a fixed schema. Each operation opens its own blocking connection, builds
 * the two-attribute table and searches without unlocking anything. A locked match, or a locked
 * default collection when nothing matched, becomes the kLocked failure rather than an empty
 * answer. Keychain::system hands out one process-wide SecretKeychain, whose entry() gives each
 * caller a SecretEntry holding its own copies of the service and account.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <cstring>
#include <vector>

#include "platform/glib_holders.h"

namespace glimwade::platform {
namespace {

// Our own schema. Lookups match on service and account alone, so an item
// another program stored under the same two attributes is found as well.
const SecretSchema* token_schema() {
  // Built once, on first use, by a function-local static. The memset zeroes every unused attribute
  // slot, so the list ends at the first entry with a null name, which is where libsecret stops
  // reading it.
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = "ch.corvanel.glimwade.Token";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Prefixes the GError's message with the step that failed, e.g. "keyring search failed: " followed
// by the message.
std::string error_text(const GErrorHolder& err, const char* what) {
  return std::string(what) + ": " + err.message("unknown error");
}

const char kLocked[] = "the keyring is locked";

// Owns the list a search returns, so every early return in the callers frees it. The list stays
// null when nothing matched.
struct ItemList {
  GList* list = nullptr;
  // g_list_free_full drops each item's reference with the list.
  ~ItemList() {
    if (list) g_list_free_full(list, g_object_unref);
  }
};

// The table is made without key or value destructors, so it only points into the two strings. They
// must outlive the table; here they are the entry's members, which do.
struct Attributes {
  GHashTable* table;
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// The session that SECRET_SERVICE_OPEN_SESSION opens is what lets secret values be transferred.
// The call blocks until the service answers, and a null service is turned into an error.
Result<GObjectRef<SecretService>> connect() {
  GErrorHolder err;
  GObjectRef<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
  if (!service) return Err(error_text(err, "Secret Service unavailable"));
  return service;
}

// Every matching item, locked ones included; nothing is unlocked (that could
// ask the user) and a locked match is reported by the caller as a failure.
Status search(SecretService* service, const Attributes& attrs, bool load_secrets, ItemList& out) {
  GErrorHolder err;
  // SECRET_SEARCH_ALL returns every match, not only the first. LOAD_SECRETS asks for the values of
  // unlocked items together with the search.
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  out.list = secret_service_search_sync(service, token_schema(), attrs.table,
                                        static_cast<SecretSearchFlags>(flags), nullptr, err.out());
  // The error is tested, not the list: a null list with no error only means that nothing matched.
  if (err) return Err(error_text(err, "keyring search failed"));
  return {};
}

// Whether the default collection is locked. Not every Secret Service lists
// the items of a locked collection, so "no match" while it is locked is no
// answer at all.
Status check_default_unlocked(SecretService* service) {
  GErrorHolder err;
  GObjectRef<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, err.out()));
  if (err) return Err(error_text(err, "keyring unavailable"));
  // No default collection and no error counts as unlocked.
  if (!collection) return {};
  if (secret_collection_get_locked(collection.get())) return Err(std::string(kLocked));
  return {};
}

class SecretEntry final : public KeychainEntry {
 public:
  SecretEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  // Returns the first unlocked match's secret. Locked matches are skipped but remembered. If only
  // locked matches exist the result is kLocked, and if nothing matched, the default collection's
  // lock state decides between kLocked and an empty optional.
  Result<std::optional<std::string>> get_password() override {
    auto svc = connect();
    if (!svc) return Err(svc.error());
    GObjectRef<SecretService> ref = std::move(*svc);
    Attributes attrs(service_, account_);
    ItemList items;
    if (auto s = search(ref.get(), attrs, true, items); !s) return Err(s.error());
    bool locked = false;
    for (GList* l = items.list; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      // This may be null when the search did not load the value, hence the explicit load. The
      // value returned is a reference that is dropped at the unref below.
      SecretValue* value = secret_item_get_secret(item);
      if (!value) {
        GErrorHolder err;
        if (!secret_item_load_secret_sync(item, nullptr, err.out()))
          return Err(error_text(err, "reading the secret failed"));
        value = secret_item_get_secret(item);
      }
      if (!value) return Err(std::string("reading the secret failed"));
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      // Copied with its length, so embedded NUL bytes survive; a null data pointer gives an empty
      // string.
      std::string secret(data ? data : "", data ? len : 0);
      secret_value_unref(value);
      return std::optional<std::string>(std::move(secret));
    }
    if (locked) return Err(std::string(kLocked));
    if (auto s = check_default_unlocked(ref.get()); !s) return Err(s.error());
    return std::optional<std::string>();
  }

  Status set_password(const std::string& secret) override {
    auto svc = connect();
    if (!svc) return Err(svc.error());
    GObjectRef<SecretService> ref = std::move(*svc);
    // A locked keyring fails here instead of asking to be unlocked.
    if (auto s = check_default_unlocked(ref.get()); !s) return Err(s.error());
    GErrorHolder err;
    Attributes attrs(service_, account_);
    // The explicit size keeps a secret with NUL bytes whole. Storing into the default collection
    // under the same attributes updates a matching item there instead of adding one.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // The item's visible label, e.g. service "s" and account "a" give "s (a)".
    std::string label = service_ + " (" + account_ + ")";
    gboolean stored = secret_service_store_sync(ref.get(), token_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, err.out());
    secret_value_unref(value);
    if (!stored) return Err(error_text(err, "storing the secret failed"));
    return {};
  }

  // Any locked match fails the whole call before anything is deleted. With no match, success
  // depends on the default collection being unlocked. Deletion goes item by item, and a failure
  // stops there, leaving earlier items already deleted.
  Status delete_password() override {
    auto svc = connect();
    if (!svc) return Err(svc.error());
    GObjectRef<SecretService> ref = std::move(*svc);
    Attributes attrs(service_, account_);
    ItemList items;
    if (auto s = search(ref.get(), attrs, false, items); !s) return Err(s.error());
    for (GList* l = items.list; l; l = l->next)
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return Err(std::string(kLocked));
    if (!items.list) {
      if (auto s = check_default_unlocked(ref.get()); !s) return Err(s.error());
    }
    for (GList* l = items.list; l; l = l->next) {
      GErrorHolder err;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, err.out()))
        return Err(error_text(err, "deleting the secret failed"));
    }
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretKeychain final : public Keychain {
 public:
  Result<std::unique_ptr<KeychainEntry>> entry(const std::string& service, const std::string& account) override {
    // Both parts are required, since a search on an empty attribute would name no single item.
    if (service.empty() || account.empty()) return Err(std::string("keychain entry needs a service and an account"));
    return std::unique_ptr<KeychainEntry>(std::make_unique<SecretEntry>(service, account));
  }
};

}  // namespace

// One instance for the whole process, created on first call.
Keychain& Keychain::system() {
  static SecretKeychain keychain;
  return keychain;
}

}  // namespace glimwade::platform
