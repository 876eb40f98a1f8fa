quvo_add_test(ct_test LABELS crypto SOURCES ${CMAKE_CURRENT_LIST_DIR}/ct_test.cpp LIBS quvo_crypto)
