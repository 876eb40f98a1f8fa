# Benchmarks of the crypto primitives beside the peer libraries (built, never run by ctest).
# Every .cpp in this directory joins the one program, so each area keeps its own file here.
include(${CMAKE_CURRENT_LIST_DIR}/../test/oracles.cmake)
find_package(benchmark REQUIRED)
file(GLOB QUVO_CRYPTO_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(quvo_crypto_bench ${QUVO_CRYPTO_BENCH_SOURCES})
target_link_libraries(quvo_crypto_bench PRIVATE quvo_crypto benchmark::benchmark_main
  PkgConfig::QUVO_ORACLE_SODIUM PkgConfig::QUVO_ORACLE_LIBCRYPTO PkgConfig::QUVO_ORACLE_ARGON2)
# Olm and Megolm beside libolm, when libolm is there.
pkg_check_modules(QUVO_BENCH_OLM IMPORTED_TARGET olm)
if(QUVO_BENCH_OLM_FOUND)
  target_link_libraries(quvo_crypto_bench PRIVATE PkgConfig::QUVO_BENCH_OLM)
else()
  list(FILTER QUVO_CRYPTO_BENCH_SOURCES EXCLUDE REGEX "/olm_bench\\.cpp$")
  set_property(TARGET quvo_crypto_bench PROPERTY SOURCES ${QUVO_CRYPTO_BENCH_SOURCES})
endif()
