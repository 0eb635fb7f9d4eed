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

# One test program per folder under tests/ that holds *_test.cpp files,
# named after the folder (tests/transport/fec -> test_transport_fec).
function(varnel_test_dir dir)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" tname "test_${rel}")
  # Every program shares one compiled main.
  if(NOT TARGET varnel_test_main)
    add_library(varnel_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
    target_link_libraries(varnel_test_main PRIVATE GTest::gtest)
    target_compile_definitions(varnel_test_main PRIVATE
      VARNEL_TEST_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  add_executable(${tname} ${sources} $<TARGET_OBJECTS:varnel_test_main>)
  target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${tname} PRIVATE $<TARGET_NAME_IF_EXISTS:varnel_${dep}>)
  endforeach()
  target_link_libraries(${tname} PRIVATE GTest::gmock GTest::gtest)
  target_compile_definitions(${tname} PRIVATE
    VARNEL_VECTORS_DIR="${VARNEL_VECTORS_DIR}"
    VARNEL_TEST_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  # Tests that measure real arrival times run alone, so a busy machine does
  # not turn into false loss or delay.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60
    PROPERTIES RUN_SERIAL ${serial})
endfunction()
