# Helpers shared by the subsystem folders.
#
# station_library(NAME [LIBS ...])
#   A static library from every *.cpp / *.c directly in the calling folder.
# station_unit_tests(PREFIX [LIBS ...])
#   One GoogleTest program per tests/unit/*_test.cpp, labelled "unit".
# station_system_tests(PREFIX [LIBS ...])
#   One GoogleTest program per tests/system/*_test.cpp, run inside the station
#   sandbox with its test shim preloaded, and labelled "system". Link the
#   harness (station_harness) to drive programs and devices from the test.
# station_gui_tests(PREFIX [LIBS ...])
#   One GoogleTest program per tests/gui/*_test.cpp, run inside the station
#   sandbox (for its avahi-daemon) under a private X server (xvfb-run -a),
#   and labelled "gui".

set(STATION_SANDBOX ${PROJECT_SOURCE_DIR}/sandbox/station-sandbox CACHE INTERNAL "")

function(station_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

function(_station_test_common target)
  target_compile_definitions(${target} PRIVATE
    STATION_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    STATION_BINARY_DIR="${PROJECT_BINARY_DIR}"
    STATION_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
endfunction()

# A GoogleTest program from one source; its target name goes to out_var.
function(_station_test_program prefix src out_var)
  get_filename_component(stem ${src} NAME_WE)
  set(target ${prefix}_${stem})
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  _station_test_common(${target})
  set(${out_var} ${target} PARENT_SCOPE)
endfunction()

function(station_unit_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/unit/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    _station_test_common(${target})
    # The longest case takes about 12 s alone; the suite runs beside other
    # copies of itself and busy loops, and again under the sanitizers.
    gtest_discover_tests(${target} PROPERTIES LABELS unit TIMEOUT 300 DISCOVERY_TIMEOUT 300)
  endforeach()
endfunction()

function(station_system_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/system/*_test.cpp)
  foreach(src ${srcs})
    _station_test_program(${prefix} ${src} target ${ARG_LIBS})
    # The whole program runs in one fresh sandbox; its cases share it. The
    # sandbox takes its helpers from this build and preloads the test shim.
    add_test(NAME ${target}
      COMMAND ${STATION_SANDBOX} --build-dir ${PROJECT_BINARY_DIR} --shim -- $<TARGET_FILE:${target}>)
    # The longest program takes about a minute alone (its cases wait on
    # real timers); a loaded machine stretches that several times.
    set_tests_properties(${target} PROPERTIES LABELS system TIMEOUT 1800)
  endforeach()
endfunction()

function(station_gui_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/gui/*_test.cpp)
  foreach(src ${srcs})
    _station_test_program(${prefix} ${src} target ${ARG_LIBS})
    # The X server runs inside the sandbox too: its socket lives in the
    # sandbox's /tmp and network namespace.
    add_test(NAME ${target}
      COMMAND ${STATION_SANDBOX} --build-dir ${PROJECT_BINARY_DIR} -- xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:${target}>)
    # The longest takes 100 s alone: every case draws and grabs its windows.
    set_tests_properties(${target} PROPERTIES LABELS gui TIMEOUT 1800)
    add_dependencies(${target} station-sandbox-agent)
  endforeach()
endfunction()
