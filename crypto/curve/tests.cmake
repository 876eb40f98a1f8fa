# X25519 and Ed25519: known answers, differential tests against libsodium, the constant-time
# check under valgrind, fuzz targets and the benchmark.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURVE_SODIUM REQUIRED IMPORTED_TARGET libsodium)

quvo_add_test(curve_test LABELS crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/x25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ed25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scalar25519_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support PkgConfig::CURVE_SODIUM)
