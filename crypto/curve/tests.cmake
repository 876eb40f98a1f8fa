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
