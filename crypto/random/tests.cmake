quvo_add_test(random_test LABELS crypto
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/random_source_test.cpp
  LIBS quvo_crypto)
