# The site in Chromium (web/browser_test.py, Python with Debian's Selenium),
# held against a native build's romtest and make_rom: ROMTEST_NATIVE_BUILD
# names that build's directory. Without it, or without Chromium, the tests
# say why and are skipped. browser_largest checks the two largest images
# (sparse files, 6 GiB of reading in the browser) and runs alone.
set(ROMTEST_NATIVE_BUILD "" CACHE PATH "A native build directory (romtest, make_rom) for the browser tests")
# Debian's python3 first: python3-selenium is installed for it.
find_program(ROMTEST_BROWSER_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(ROMTEST_BROWSER_PYTHON python3 NO_CMAKE_FIND_ROOT_PATH)
foreach(test browser browser_largest)
  set(largest)
  if(test STREQUAL browser_largest)
    set(largest --largest)
  endif()
  add_test(NAME ${test} COMMAND ${ROMTEST_BROWSER_PYTHON} ${PROJECT_SOURCE_DIR}/web/browser_test.py
    --site ${PROJECT_BINARY_DIR}/site --native=${ROMTEST_NATIVE_BUILD}
    --out ${PROJECT_BINARY_DIR}/${test} ${largest})
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
endforeach()
set_tests_properties(browser_largest PROPERTIES RUN_SERIAL TRUE)
