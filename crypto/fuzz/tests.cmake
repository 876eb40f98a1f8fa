# libFuzzer targets, built with clang and sanitizers by run.sh apart from the main build and run
# for a bounded time each.
find_program(QUVO_FUZZ_CXX clang++-14)
if(QUVO_FUZZ_CXX)
  add_test(NAME crypto_fuzz
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(crypto_fuzz PROPERTIES LABELS "crypto;crypto-fuzz" TIMEOUT 170
    ENVIRONMENT "FUZZ_CXX=${QUVO_FUZZ_CXX}")
endif()
