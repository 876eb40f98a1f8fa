# Test-only support shared by the crypto suites: the vector-file reader.
add_library(quvo_crypto_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/vector_file.cpp)
target_include_directories(quvo_crypto_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quvo_crypto_test_support
  PUBLIC QUVO_CRYPTO_VECTOR_DIR="${CMAKE_CURRENT_LIST_DIR}/vectors")

quvo_add_test(crypto_vector_file_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vector_file_test.cpp LIBS quvo_crypto_test_support)

# Published known answers for the hash, cipher and KDF primitives.
quvo_add_test(crypto_vectors_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vectors_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support)

# Constant-time check under valgrind memcheck: a second build of the library in which secret
# markers become memcheck requests, and a program that runs the primitives on marked secrets.
find_program(QUVO_VALGRIND valgrind)
if(QUVO_VALGRIND AND NOT QUVO_SANITIZE)
  add_library(quvo_crypto_consttime STATIC ${QUVO_CRYPTO_SOURCES})
  target_include_directories(quvo_crypto_consttime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(quvo_crypto_consttime PUBLIC QUVO_CONSTTIME_CHECK=1)
  add_executable(crypto_consttime_check ${CMAKE_CURRENT_LIST_DIR}/consttime_check.cpp)
  target_link_libraries(crypto_consttime_check PRIVATE quvo_crypto_consttime)
  add_test(NAME crypto_consttime_check
    COMMAND ${QUVO_VALGRIND} --error-exitcode=1 --track-origins=yes --quiet
            $<TARGET_FILE:crypto_consttime_check>)
  set_tests_properties(crypto_consttime_check PROPERTIES LABELS crypto TIMEOUT 300)
endif()
