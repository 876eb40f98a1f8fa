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
