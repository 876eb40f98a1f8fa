include(${CMAKE_CURRENT_LIST_DIR}/../test/oracles.cmake)
quvo_add_test(crypto_kdf_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdf_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support PkgConfig::QUVO_ORACLE_LIBCRYPTO
       PkgConfig::QUVO_ORACLE_ARGON2)
