# libFuzzer targets, built with clang and sanitizers by run.sh apart from the main build and run
# for a bounded time each.
find_program(QUVO_FUZZ_CXX clang++-14)
if(QUVO_FUZZ_CXX)
  add_test(NAME crypto_fuzz
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set(QUVO_OLM_FUZZ_TARGETS "message_decode_fuzz pickle_open_fuzz")
  set_tests_properties(crypto_fuzz PROPERTIES LABELS "crypto;crypto-fuzz" TIMEOUT 170
    ENVIRONMENT "FUZZ_CXX=${QUVO_FUZZ_CXX};FUZZ_SKIP=${QUVO_OLM_FUZZ_TARGETS}")
  # The Olm and Megolm decoders, in a build directory of their own so both tests can run at once.
  add_test(NAME olm_fuzz
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/olm)
  set_tests_properties(olm_fuzz PROPERTIES LABELS "olm;crypto-fuzz" TIMEOUT 170
    ENVIRONMENT "FUZZ_CXX=${QUVO_FUZZ_CXX};FUZZ_ONLY=${QUVO_OLM_FUZZ_TARGETS}")
endif()
