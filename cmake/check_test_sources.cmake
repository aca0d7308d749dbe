# Fails when a test program's source defines no test (a file emptied by mistake would otherwise
# still be compiled and pass unnoticed). -DSOURCES=<list> -DSTAMP=<file written when all do>.
foreach(src IN LISTS SOURCES)
  file(STRINGS ${src} tests REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  if(NOT tests)
    message(FATAL_ERROR "${src} defines no test (TEST, TEST_F, TEST_P, TYPED_TEST or TYPED_TEST_P)")
  endif()
endforeach()
file(TOUCH ${STAMP})
