quvo_add_test(olm_session_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS quvo_crypto)
