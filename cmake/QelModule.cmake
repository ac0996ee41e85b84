# One library per subsystem folder, with its tests beside the sources.
#
#   qel_module(NAME <name> [DIR <dir>] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Every *.cpp in DIR except *_test.cpp goes into the library qel_<name>;
# every *_test.cpp goes into the test program <name>_tests, registered with
# ctest test by test. A folder without sources yet gives an INTERFACE library
# so that dependants link to it already.

set(QEL_WARNINGS -Wall -Wextra)
if(QEL_WERROR)
  list(APPEND QEL_WARNINGS -Werror)
endif()

set(QEL_SAN_FLAGS "")
if(QEL_SANITIZE)
  set(QEL_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${QEL_SAN_FLAGS})
  add_link_options(${QEL_SAN_FLAGS})
  # Our copies of the standard library's inline member functions stay inside
  # our programs. Exported, they take the place of the copies that the
  # shared libraries carry (a program's definition wins), so WebKit's
  # JavaScriptCore, built without RTTI, released its own shared_ptr through
  # our instrumented copy, whose vptr check cannot find a type in an object
  # without RTTI and stopped the host a few seconds after its page loaded
  # (on X11 and Wayland alike). Hidden, each side runs its own copy and the
  # check still covers every object of ours.
  add_compile_options(-fvisibility-inlines-hidden)
endif()

# ThreadSanitizer cannot share a program with AddressSanitizer: a build of
# its own (scripts/test-tsan.sh builds only the tests of the threaded
# subsystems in it).
option(QEL_TSAN "Build with ThreadSanitizer" OFF)
if(QEL_TSAN)
  if(QEL_SANITIZE)
    message(FATAL_ERROR "QEL_TSAN and QEL_SANITIZE exclude each other: use two build folders")
  endif()
  set(QEL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${QEL_SAN_FLAGS})
  add_link_options(${QEL_SAN_FLAGS})
endif()

# Sanitizer options and the test environment are built into each test
# program (tests/support/test_defaults.cpp): ctest's ENVIRONMENT property
# does not survive gtest_discover_tests as a list.

function(qel_module)
  cmake_parse_arguments(M "" "NAME;DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB all_src CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  set(lib_src "")
  set(test_src "")
  foreach(f ${all_src})
    if(f MATCHES "/main\\.cpp$")
      # a program entry, built by the folder's own add_executable
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()

  set(lib qel_${M_NAME})
  if(lib_src)
    add_library(${lib} STATIC ${lib_src})
    target_compile_options(${lib} PRIVATE ${QEL_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()

  if(QEL_TESTS AND test_src)
    set(exe ${M_NAME}_tests)
    add_executable(${exe} ${test_src})
    target_compile_options(${exe} PRIVATE ${QEL_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${lib} qel_test_support qel_test_defaults ${M_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Each test carries its module's name as a label, so that a run can be
    # narrowed to some subsystems (ctest -L).
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${M_NAME})
  endif()
endfunction()
