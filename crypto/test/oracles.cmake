# The peer libraries that the crypto tests compare against (test-only dependencies).
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUVO_ORACLE_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(QUVO_ORACLE_LIBCRYPTO REQUIRED IMPORTED_TARGET GLOBAL libcrypto)
pkg_check_modules(QUVO_ORACLE_ARGON2 REQUIRED IMPORTED_TARGET GLOBAL libargon2)
