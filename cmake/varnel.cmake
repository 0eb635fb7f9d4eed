# A module is one folder under src/: every .cpp below it goes into the
# library varnel_<name>, so adding a file needs no edit here.
function(varnel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    # A module whose first source has not been written yet.
    return()
  endif()
  add_library(varnel_${name} STATIC ${sources})
  target_include_directories(varnel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # A module listed as a dependency but not written yet is skipped, so the
  # tree builds at every step.
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(varnel_${name} PUBLIC $<TARGET_NAME_IF_EXISTS:varnel_${dep}>)
  endforeach()
  target_link_libraries(varnel_${name} PUBLIC ${ARG_LIBS})
endfunction()

# Code of the test programs. Every suite of tests starts its program afresh:
# a program that is not position independent starts without relocating the
# sanitizers' data, millions of pointers in a large sanitized program.
function(varnel_test_code target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fno-pie)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# A test program built from the *_test.cpp files of the folders given (a
# folder of tests/, e.g. tests/transport/fec), linking the modules given.
# Each of its test suites is a test of its own for ctest.
function(varnel_test_program tname)
  cmake_parse_arguments(ARG "SERIAL" "COST" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    return()
  endif()
  # Every program shares one compiled main, and one small file that knows
  # where the clone lies: the other files' compile commands name no folder of
  # it, so that a compile cache filled by one clone serves another.
  if(NOT TARGET varnel_test_main)
    set(paths_file ${PROJECT_SOURCE_DIR}/tests/support/source_paths.cpp)
    add_library(varnel_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp ${paths_file})
    target_include_directories(varnel_test_main PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(varnel_test_main PRIVATE GTest::gtest)
    varnel_test_code(varnel_test_main)
    set_property(SOURCE ${paths_file} APPEND PROPERTY COMPILE_DEFINITIONS
      VARNEL_VECTORS_DIR="${VARNEL_VECTORS_DIR}"
      VARNEL_TEST_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  # The test files compile in batches of up to eight, one compiler run per
  # batch: each test file includes much of the code base and of GoogleTest,
  # which a batch parses, instantiates and instruments once instead of eight
  # times. A batch names its files relative to tests/, so that it reads the
  # same in every clone (and the compile cache serves them all). Files listed
  # in VARNEL_TESTS_COMPILED_ALONE keep a compiler run of their own.
  set(batches "")
  set(alone "")
  set(batch "")
  set(in_batch 0)
  list(LENGTH sources left)
  foreach(f IN LISTS sources)
    math(EXPR left "${left} - 1")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${f})
    if(rel IN_LIST VARNEL_TESTS_COMPILED_ALONE)
      list(APPEND alone ${f})
    else()
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
    endif()
    if(in_batch EQUAL 8 OR (left EQUAL 0 AND in_batch GREATER 0))
      list(LENGTH batches k)
      set(batch_file ${CMAKE_CURRENT_BINARY_DIR}/${tname}_batches/batch_${k}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${batch}" @ONLY)
      list(APPEND batches ${batch_file})
      set(batch "")
      set(in_batch 0)
    endif()
  endforeach()
  add_executable(${tname} ${batches} ${alone} $<TARGET_OBJECTS:varnel_test_main>)
  varnel_test_code(${tname})
  target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${tname} PRIVATE $<TARGET_NAME_IF_EXISTS:varnel_${dep}>)
  endforeach()
  target_link_libraries(${tname} PRIVATE GTest::gmock GTest::gtest)
  # Tests that measure real arrival times run one at a time (see
  # suite_tests.cmake), so two bottlenecks never share the machine.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  # The tests of one suite run in one process: a fixture's start (a window,
  # its fonts, a stream) is paid once, not by each of its tests. Listing the
  # tests runs the program while building; on a loaded machine a large
  # sanitized program takes a while to start.
  # A cold run has no record of the tests' times: the suites of the programs
  # that open windows and streams are the slowest, and start first so that
  # the run's tail is short.
  set(weight 1)
  if(ARG_COST)
    set(weight ${ARG_COST})
  endif()
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${tname}_suites.cmake)
  set(lister ${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake)
  # What the test run checks its tally against: every program the build
  # makes is named in one list when the build is configured, and its count
  # of tests is written when it is listed.
  set(programs_dir ${PROJECT_BINARY_DIR}/tests/programs)
  set(count_file ${programs_dir}/${tname}.count)
  set_property(GLOBAL APPEND PROPERTY VARNEL_TEST_PROGRAMS ${tname})
  add_custom_command(OUTPUT ${suites_file} ${count_file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${tname}> -DOUT=${suites_file} -DCOUNT=${count_file}
      -DSERIAL=${serial} -DWEIGHT=${weight} -DTIMEOUT=300 -P ${lister}
    DEPENDS ${tname} ${lister}
    VERBATIM)
  add_custom_target(${tname}_suites ALL DEPENDS ${suites_file})
  # ctest reads the list once the program is built.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${tname}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test(${tname}_NOT_BUILT ${tname}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
