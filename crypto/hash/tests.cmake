include(${CMAKE_CURRENT_LIST_DIR}/../test/oracles.cmake)
quvo_add_test(crypto_hash_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support PkgConfig::QUVO_ORACLE_SODIUM)
