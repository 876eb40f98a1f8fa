quvo_add_test(olm_protocol_test LABELS olm
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
  LIBS quvo_crypto)
