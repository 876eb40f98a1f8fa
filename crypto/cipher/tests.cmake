include(${CMAKE_CURRENT_LIST_DIR}/../test/oracles.cmake)
quvo_add_test(crypto_cipher_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/aes256_cbc_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support PkgConfig::QUVO_ORACLE_LIBCRYPTO)
