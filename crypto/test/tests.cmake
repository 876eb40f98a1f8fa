# Test-only support shared by the crypto suites: the vector-file reader.
add_library(quvo_crypto_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/vector_file.cpp)
target_include_directories(quvo_crypto_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quvo_crypto_test_support
  PUBLIC QUVO_CRYPTO_VECTOR_DIR="${CMAKE_CURRENT_LIST_DIR}/vectors")

# Published known answers for the hash, cipher and KDF primitives.
quvo_add_test(crypto_vectors_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vectors_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support)
