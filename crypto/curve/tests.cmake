# X25519 and Ed25519: known answers, differential tests against libsodium (the field arithmetic
# against OpenSSL's big numbers) and the constant-time check under valgrind. The fuzz targets
# (fuzz/x25519_fuzz.cpp, fuzz/ed25519_verify_fuzz.cpp) run through fuzz/run.sh, the benchmark
# (bench/curve_bench.cpp) in the shared benchmark program.
include(${CMAKE_CURRENT_SOURCE_DIR}/test/oracles.cmake)

quvo_add_test(curve_test LABELS crypto
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/x25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ed25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scalar25519_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/field25519_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support PkgConfig::QUVO_ORACLE_SODIUM
       PkgConfig::QUVO_ORACLE_LIBCRYPTO)

# Constant-time check: the crypto sources again, with the secret markers turned into memcheck
# requests and without sanitizers, which cannot run under valgrind.
find_program(CURVE_VALGRIND valgrind REQUIRED)
add_executable(curve_consttime ${CMAKE_CURRENT_LIST_DIR}/consttime_test.cpp ${QUVO_CRYPTO_SOURCES})
target_include_directories(curve_consttime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(curve_consttime PRIVATE QUVO_CONSTTIME_CHECK=1)
target_compile_options(curve_consttime PRIVATE -fno-sanitize=all)
target_link_options(curve_consttime PRIVATE -fno-sanitize=all)
add_test(NAME curve_consttime
  COMMAND ${CURVE_VALGRIND} --error-exitcode=1 --quiet --track-origins=yes
          $<TARGET_FILE:curve_consttime>)
set_tests_properties(curve_consttime PROPERTIES LABELS crypto)

# The radix-2^25.5 field arithmetic and the verifying-key cache that the WebAssembly build uses,
# run natively: against the radix-2^51 arithmetic, then the whole library with them through the
# curve tests and the constant-time check.
add_library(quvo_crypto_radix25 STATIC ${QUVO_CRYPTO_SOURCES})
target_include_directories(quvo_crypto_radix25 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quvo_crypto_radix25 PUBLIC QUVO_FE_RADIX_25=1 QUVO_ED25519_KEY_CACHE=1)
# Its test names repeat the radix-2^51 suite's, so CTest lists them under a prefix.
add_executable(curve_radix25_test
  ${CMAKE_CURRENT_LIST_DIR}/field25519_radix25_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x25519_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ed25519_test.cpp)
target_link_libraries(curve_radix25_test PRIVATE quvo_crypto_radix25 quvo_crypto_test_support
  PkgConfig::QUVO_ORACLE_SODIUM PkgConfig::QUVO_ORACLE_LIBCRYPTO
  GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(curve_radix25_test TEST_PREFIX radix25.
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  PROPERTIES LABELS crypto
  DISCOVERY_TIMEOUT 60)

add_executable(curve_radix25_consttime ${CMAKE_CURRENT_LIST_DIR}/consttime_test.cpp
  ${QUVO_CRYPTO_SOURCES})
target_include_directories(curve_radix25_consttime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(curve_radix25_consttime PRIVATE QUVO_CONSTTIME_CHECK=1 QUVO_FE_RADIX_25=1
  QUVO_ED25519_KEY_CACHE=1)
target_compile_options(curve_radix25_consttime PRIVATE -fno-sanitize=all)
target_link_options(curve_radix25_consttime PRIVATE -fno-sanitize=all)
add_test(NAME curve_radix25_consttime
  COMMAND ${CURVE_VALGRIND} --error-exitcode=1 --quiet --track-origins=yes
          $<TARGET_FILE:curve_radix25_consttime>)
set_tests_properties(curve_radix25_consttime PROPERTIES LABELS crypto)
