quvo_add_test(olm_session_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS quvo_crypto)

# Constant-time check of Olm, Megolm and pickles: against the checking build of the library
# (quvo_crypto_consttime, made in crypto/test/tests.cmake), run under valgrind.
find_program(QUVO_OLM_VALGRIND valgrind)
if(QUVO_OLM_VALGRIND AND NOT QUVO_SANITIZE)
  add_executable(olm_consttime ${CMAKE_CURRENT_LIST_DIR}/consttime_test.cpp)
  target_link_libraries(olm_consttime PRIVATE quvo_crypto_consttime)
  add_test(NAME olm_consttime
    COMMAND ${QUVO_OLM_VALGRIND} --error-exitcode=1 --track-origins=yes --quiet
            $<TARGET_FILE:olm_consttime>)
  set_tests_properties(olm_consttime PROPERTIES LABELS "olm;valgrind" TIMEOUT 300)
endif()
