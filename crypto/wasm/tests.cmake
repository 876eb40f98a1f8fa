# The WebAssembly build of the crypto module, for the web client (rebuilt only when a crypto
# source changed), and the C interface's own tests, run natively.
find_program(QUVO_EMXX em++)
if(QUVO_EMXX)
  add_custom_target(quvo_crypto_wasm ALL
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/build.sh
    COMMENT "crypto module (WebAssembly)"
    VERBATIM)
else()
  message(WARNING "em++ not found: the crypto module's WebAssembly file is not built")
endif()

quvo_add_test(crypto_exports_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_test.cpp ${CMAKE_CURRENT_LIST_DIR}/exports.cpp
  LIBS quvo_crypto)
