# Interop with Debian's libolm, the reference peer (test-only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUVO_PEER_OLM IMPORTED_TARGET GLOBAL olm)
if(QUVO_PEER_OLM_FOUND)
  quvo_add_test(olm_interop_test LABELS olm
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/interop_test.cpp
    LIBS quvo_crypto quvo_crypto_test_support PkgConfig::QUVO_PEER_OLM)
else()
  message(STATUS "libolm not found: the live interop tests are skipped; the vectors still run")
endif()

# The generator of crypto/test/vectors/olm_libolm.txt (built, not run by ctest).
if(QUVO_PEER_OLM_FOUND)
  add_executable(libolm_vectors ${CMAKE_CURRENT_SOURCE_DIR}/test/gen/libolm_vectors.cpp)
  target_include_directories(libolm_vectors PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(libolm_vectors PRIVATE PkgConfig::QUVO_PEER_OLM)
endif()

# libolm's committed outputs against ours; runs without libolm.
quvo_add_test(olm_vectors_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vectors_test.cpp
  LIBS quvo_crypto quvo_crypto_test_support)
