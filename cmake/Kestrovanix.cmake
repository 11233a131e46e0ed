# Build helpers shared by every folder.

# The layering of the top folders is checked once every folder has defined its targets: at the
# end of the top-level CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/Layering.cmake)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kx_check_layering)

# kx_deliverable_library(<target> OUTPUT_NAME <name> SOURCES <files...>
#                        [C_EXPORTS <symbols...>] [CXX_EXPORTS <demangled signatures...>]
#                        [LIBRARIES <libs...>] [OUTPUT_DIRECTORY <dir>])
# A run-time library of the box: hidden visibility, a version script that exports
# getLibraryInterface plus the listed symbols, and a test that checks the export list.
function(kx_deliverable_library target)
  cmake_parse_arguments(KX "" "OUTPUT_NAME;OUTPUT_DIRECTORY" "SOURCES;C_EXPORTS;CXX_EXPORTS;LIBRARIES" ${ARGN})
  add_library(${target} SHARED ${KX_SOURCES})
  if(KX_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${KX_OUTPUT_NAME})
  endif()
  if(KX_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KX_OUTPUT_DIRECTORY})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "lib")
  target_link_libraries(${target} PRIVATE ${KX_LIBRARIES})

  set(c_symbols getLibraryInterface ${KX_C_EXPORTS})
  set(script "{\n  global:\n")
  foreach(sym IN LISTS c_symbols)
    string(APPEND script "    ${sym};\n")
  endforeach()
  if(KX_CXX_EXPORTS)
    string(APPEND script "    extern \"C++\" {\n")
    foreach(sym IN LISTS KX_CXX_EXPORTS)
      string(APPEND script "      \"${sym}\";\n")
    endforeach()
    string(APPEND script "    };\n")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.version)
  file(WRITE ${version_script} "${script}")
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${version_script} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})

  if(KX_BUILD_TESTS)
    set(expected ${c_symbols} ${KX_CXX_EXPORTS})
    list(SORT expected)
    string(REPLACE ";" "|" expected_arg "${expected}")
    add_test(NAME exports.${target}
      COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${target}> "-DEXPECTED=${expected_arg}"
              -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
    set_tests_properties(exports.${target} PROPERTIES LABELS exports)
  endif()
endfunction()

# A test on the fixed loopback ports (the web frontend's 80, FreeD's 40000, the tracker link's
# 48101 and 48052) runs in a network namespace of its own, so such tests run side by side. Where
# the machine allows no namespace, it runs under the machine-wide lock of those ports, which other
# build folders and other runs take too, and under the resource lock that keeps CTest from
# starting two of them at once, each then holding a slot while it waits for the other.
set(KX_FIXED_PORTS_LAUNCHER sh ${PROJECT_SOURCE_DIR}/tests/support/fixed_ports.sh)
execute_process(COMMAND unshare --net true RESULT_VARIABLE kx_no_namespace OUTPUT_QUIET ERROR_QUIET)
if(kx_no_namespace EQUAL 0)
  set(KX_FIXED_PORTS_RESOURCE "")
else()
  set(KX_FIXED_PORTS_RESOURCE fixed_ports)
endif()

# kx_test(<target> SOURCES <files...> [LIBRARIES <libs...>] [LABELS <labels...>]
#         [PROPERTIES <ctest properties...>] [FIXED_PORTS] [NO_THREADS])
# One GoogleTest executable, registered with CTest as one test per executable so that
# tests that share files can be serialised with a resource lock. FIXED_PORTS runs it under the
# locks of the fixed ports. NO_THREADS marks a program that starts no thread, so gives TSan
# nothing to check: the TSan build neither builds nor runs it.

function(kx_test target)
  cmake_parse_arguments(KX "FIXED_PORTS;NO_THREADS" "" "SOURCES;LIBRARIES;LABELS;PROPERTIES" ${ARGN})
  add_executable(${target} ${KX_SOURCES})
  # One compiler run per test program: its files share the heavy test headers. The test code
  # itself is not what is measured: -Og compiles it in about three quarters of -O2's time.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${target} PRIVATE -Og)
  target_link_libraries(${target} PRIVATE ${KX_LIBRARIES} kx_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(KX_NO_THREADS AND KX_SANITIZE STREQUAL "thread")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # A test on fixed ports also waits for those of other build folders.
  set(launcher "")
  if(KX_FIXED_PORTS)
    set(launcher ${KX_FIXED_PORTS_LAUNCHER})
  endif()
  add_test(NAME ${target} COMMAND ${launcher} $<TARGET_FILE:${target}> WORKING_DIRECTORY ${KX_OUTPUT_DIR})
  if(KX_SANITIZE STREQUAL "address")
    # g++ 12's leak checker follows the thread-local blocks of loaded libraries and crashes at
    # exit on those of one already unloaded (tests load and unload the deliverables, each with
    # thread-local data); not intercepting __tls_get_addr keeps it off them.
    set_property(TEST ${target} APPEND PROPERTY
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::intercept_tls_get_addr=0")
  endif()
  if(KX_LABELS)
    set_tests_properties(${target} PROPERTIES LABELS "${KX_LABELS}")
  endif()
  if(KX_PROPERTIES)
    set_tests_properties(${target} PROPERTIES ${KX_PROPERTIES})
  endif()
  if(KX_FIXED_PORTS)
    set_property(TEST ${target} APPEND PROPERTY RESOURCE_LOCK ${KX_FIXED_PORTS_RESOURCE})
  endif()
endfunction()

# kx_lab_test(<name> SCRIPT <runner> TIMEOUT <seconds> [THREADED] ARGS <arguments...>)
# A test inside the USB lab's VM: `sh <runner> <lab folder> <arguments...>`, one at a time, skipped
# (77) where the VM cannot run. The VM is emulated and slow, so the TSan build runs only the lab
# tests of THREADED paths. The runner gives the guest command three quarters of the time-out
# (KX_LAB_COMMAND_LIMIT), leaving the rest to the lab's boot and power-off on a loaded machine, so
# that an overrun is reported by the lab. A time-out is twice the test's worst time measured with
# the run on two cores and the machine's other cores loaded.
function(kx_lab_test name)
  cmake_parse_arguments(KX "THREADED" "SCRIPT;TIMEOUT" "ARGS" ${ARGN})
  if(KX_SANITIZE STREQUAL "thread" AND NOT KX_THREADED)
    return()
  endif()
  math(EXPR command_limit "${KX_TIMEOUT} * 3 / 4")
  add_test(NAME ${name} COMMAND sh ${KX_SCRIPT} "${KX_USBLAB_DIR}" ${KX_ARGS} WORKING_DIRECTORY ${KX_OUTPUT_DIR})
  set_tests_properties(${name} PROPERTIES LABELS usblab SKIP_RETURN_CODE 77 RESOURCE_LOCK usblab TIMEOUT ${KX_TIMEOUT}
    ENVIRONMENT KX_LAB_COMMAND_LIMIT=${command_limit})
endfunction()

# Adds every child folder of the current source folder that holds a CMakeLists.txt,
# so that a new component joins the build without touching its parent.
function(kx_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The service's Debian package and the systemd unit it installs; the updater installs that
# package and restarts that unit, so both are named here once.
set(KX_PACKAGE_NAME kestrovanix-norvo)
set(KX_SERVICE_UNIT ${KX_PACKAGE_NAME}.service)
# The unit starts the program in the folder that holds it, its libraries and www/.
set(KX_INSTALL_DIR /opt/${KX_PACKAGE_NAME})
