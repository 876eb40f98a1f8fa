#include "qt/keychain_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace quvo {
namespace {

// Entries as earlier versions wrote them (through a keychain library): user and server name
// the entry, type tells how the secret is encoded.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "org.qt.keychain";
    out.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    out.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {"type", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Live calls, so that the end of the program can cut them short.
std::mutex g_mu;
bool g_ended = false;
std::set<GCancellable*> g_live;

// Call is one store operation's cancellation: by the end of the program, or when the store
// has not answered within the wait (a prompt that never shows, a daemon that hangs).
class Call {
 public:
  explicit Call(std::chrono::milliseconds wait) : cancel_(g_cancellable_new()) {
    {
      std::lock_guard lock(g_mu);
      if (g_ended) g_cancellable_cancel(cancel_);
      g_live.insert(cancel_);
    }
    timer_ = std::thread([this, wait] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, wait, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancel_);
      }
    });
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    {
      std::lock_guard lock(g_mu);
      g_live.erase(cancel_);
    }
    g_object_unref(cancel_);
  }

  GCancellable* get() const { return cancel_; }
  std::string why_cancelled() const {
    return timed_out_ ? "credential store: it did not answer in time" : "the program is ending";
  }

 private:
  GCancellable* cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> timed_out_{false};
  std::thread timer_;
};

struct ErrorBox {
  GError* e = nullptr;
  ErrorBox() = default;
  ErrorBox(const ErrorBox&) = delete;
  ErrorBox& operator=(const ErrorBox&) = delete;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
};

CredentialStore::Error failure(const Call& call, GError* e) {
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {call.why_cancelled()};
  g_dbus_error_strip_remote_error(e);
  const std::string text = e->message ? e->message : "unknown failure";
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
       e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED)) {
    return {"credential store: no service: " + text};
  }
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return {"credential store: locked: " + text};
  }
  return {"credential store: " + text};
}

const char* const kStayedLocked =
    "credential store: locked: the keyring stayed locked (its unlock prompt was dismissed)";

struct Service {
  SecretService* service = nullptr;
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    if (service) g_object_unref(service);
  }
};

struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& service, const std::string& user) {
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    g_hash_table_insert(table, const_cast<char*>("server"), const_cast<char*>(service.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

// Lookup is the store's entry as found: the service and every matching item, locked or not.
struct Lookup {
  Service service;
  Items items;
};

std::optional<CredentialStore::Error> find(const Call& call, const std::string& service,
                                           const std::string& user, Lookup& out) {
  ErrorBox err;
  out.service.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.get(), &err.e);
  if (!out.service.service) return failure(call, err.e);
  const Attributes attributes(service, user);
  // Without the unlock flag the search finds locked items too: an entry behind a locked
  // keyring is still an entry, never "none".
  out.items.list = secret_service_search_sync(out.service.service, schema(), attributes.table,
                                              SECRET_SEARCH_ALL, call.get(), &err.e);
  if (err.e) return failure(call, err.e);
  return std::nullopt;
}

const char* const kDismissed = "credential store: dismissed: the keyring prompt was dismissed";

bool is_locked_error(const GError* e) {
  return g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

// unlock asks the store to unlock the items of `lookup` (it may prompt); an error when they
// stay locked.
std::optional<CredentialStore::Error> unlock(const Call& call, Lookup& lookup) {
  ErrorBox err;
  GList* opened = nullptr;
  secret_service_unlock_sync(lookup.service.service, lookup.items.list, call.get(), &opened,
                             &err.e);
  const bool any = opened != nullptr;
  g_list_free_full(opened, g_object_unref);
  if (err.e) return failure(call, err.e);
  if (!any) return CredentialStore::Error{kStayedLocked};
  return std::nullopt;
}

// with_unlocked runs `op` on the first item of `lookup` once its keyring is open: it unlocks
// first when the item says it is locked, and once more when the store refuses `op` as locked
// (the item's locked flag is a cached property and may be stale).
template <class Op>
std::optional<CredentialStore::Error> with_unlocked(const Call& call, Lookup& lookup, Op op) {
  auto* item = static_cast<SecretItem*>(lookup.items.list->data);
  if (secret_item_get_locked(item)) {
    if (auto err = unlock(call, lookup)) return err;
  }
  for (int attempt = 0;; ++attempt) {
    ErrorBox err;
    if (op(item, &err.e)) return std::nullopt;
    if (!err.e) return CredentialStore::Error{kDismissed};
    if (attempt > 0 || !is_locked_error(err.e)) return failure(call, err.e);
    if (auto locked = unlock(call, lookup)) return locked;
  }
}

}  // namespace

void end_credential_store_waits() {
  std::lock_guard lock(g_mu);
  g_ended = true;
  for (GCancellable* c : g_live) g_cancellable_cancel(c);
}

KeychainStore::KeychainStore(std::string service, std::string user, std::chrono::milliseconds wait)
    : service_(std::move(service)), user_(std::move(user)), wait_(wait) {}

std::variant<std::string, CredentialStore::NoEntry, CredentialStore::Error> KeychainStore::read() {
  const Call call(wait_);
  Lookup lookup;
  if (auto err = find(call, service_, user_, lookup)) return *err;
  if (!lookup.items.list) return NoEntry{};
  auto* item = static_cast<SecretItem*>(lookup.items.list->data);
  if (auto err = with_unlocked(call, lookup, [&](SecretItem* it, GError** e) {
        return secret_item_load_secret_sync(it, call.get(), e);
      })) {
    return *err;
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return Error{"credential store: the entry holds no secret"};
  const gchar* text = secret_value_get_text(value);
  std::string secret = text ? text : "";
  const bool is_text = text != nullptr;
  secret_value_unref(value);
  if (!is_text) return Error{"credential store: the entry's secret is not text"};
  return secret;
}

std::optional<CredentialStore::Error> KeychainStore::write(std::string_view secret) {
  const Call call(wait_);
  Lookup lookup;
  if (auto err = find(call, service_, user_, lookup)) return err;
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  std::optional<Error> result;
  if (lookup.items.list) {
    result = with_unlocked(call, lookup, [&](SecretItem* it, GError** e) {
      return secret_item_set_secret_sync(it, value, call.get(), e);
    });
  } else {
    Attributes attributes(service_, user_);
    g_hash_table_insert(attributes.table, const_cast<char*>("type"),
                        const_cast<char*>("plaintext"));
    const std::string label = service_ + "/" + user_;
    ErrorBox err;
    // The default keyring; the store may ask to create or unlock it first.
    if (!secret_service_store_sync(lookup.service.service, schema(), attributes.table,
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value, call.get(),
                                   &err.e)) {
      result = err.e ? failure(call, err.e) : Error{kDismissed};
    }
  }
  secret_value_unref(value);
  return result;
}

std::variant<std::monostate, CredentialStore::NoEntry, CredentialStore::Error>
KeychainStore::remove() {
  const Call call(wait_);
  Lookup lookup;
  if (auto err = find(call, service_, user_, lookup)) return *err;
  if (!lookup.items.list) return NoEntry{};
  if (auto err = with_unlocked(call, lookup, [&](SecretItem* it, GError** e) {
        return secret_item_delete_sync(it, call.get(), e);
      })) {
    return *err;
  }
  // Any further copies (older entries in other keyrings) go too.
  for (GList* l = lookup.items.list->next; l; l = l->next) {
    ErrorBox err;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), call.get(), &err.e)) {
      return failure(call, err.e);
    }
  }
  return std::monostate{};
}

}  // namespace quvo
