#pragma once

#include <functional>
#include <memory>

#include "core/command_table.h"
#include "core/db_key.h"

namespace quvo {

// DbKeyAccess is what one data-key command works on, made on its task's
// thread.
struct DbKeyAccess {
  std::unique_ptr<CredentialStore> store;
  std::unique_ptr<KeyFiles> files;
  std::function<PathResult()> legacy_path;
};

// add_db_key_commands puts keychain_get, keychain_set and keychain_delete
// into `table` as task commands over what `access` makes.
void add_db_key_commands(CommandTable& table, std::function<DbKeyAccess()> access);

}  // namespace quvo
