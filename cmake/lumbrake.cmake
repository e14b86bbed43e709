# Shared build settings and helpers for every lumbrake library and program.

set(LUMBRAKE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # What a mutex guards is used only under it (LB_GUARDED_BY and the like,
  # common/thread_annotations.h); g++ has no such analysis.
  list(APPEND LUMBRAKE_WARNINGS -Wthread-safety)
endif()

if(LUMBRAKE_SANITIZE OR LUMBRAKE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit UBSan's function-type checks for split coroutines ("Cannot
    # represent a difference across sections", llvm-project issue 49689).
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(LUMBRAKE_TSAN)
  if(LUMBRAKE_SANITIZE OR LUMBRAKE_FUZZ)
    message(FATAL_ERROR "ThreadSanitizer does not combine with AddressSanitizer or the fuzzers")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(LUMBRAKE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
if(LUMBRAKE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# lumbrake_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(lumbrake_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${LUMBRAKE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# lumbrake_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [PREFIX <text>] [TSAN_OPTIONS <text>])
# One gtest binary per call; every test in it is registered with ctest under the labels
# (unit when none is given), its name preceded by PREFIX when one is given. TSAN_OPTIONS adds
# to ThreadSanitizer's options in the tsan preset.
function(lumbrake_test name)
  if(NOT LUMBRAKE_TESTS OR LUMBRAKE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX;TSAN_OPTIONS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE ${LUMBRAKE_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    LUMBRAKE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    LUMBRAKE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(environment "")
  if(LUMBRAKE_TSAN)
    # Also reaches the programs that a test starts.
    set(environment ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan-suppressions.txt:${ARG_TSAN_OPTIONS}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${environment} DISCOVERY_TIMEOUT 60)
endfunction()

# lumbrake_program(<name> SOURCES ... DEPS ...): an executable in bin/ built with the warnings.
function(lumbrake_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LUMBRAKE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# GCC 12 sees Asio's coroutine frames allocated with operator new and freed through the
# frame's own operator delete once a test's coroutine lambda is inlined, and warns falsely
# (-Wmismatched-new-delete); targets whose code runs coroutine lambdas turn that one warning off.
function(quiet_coroutine_frames target)
  if(TARGET ${target} AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
endfunction()

# lumbrake_fuzzer(<target> SOURCES ... DEPS ...): build-fuzz/bin/fuzz_<target>. Every target
# lives in fuzz/ as <target>_fuzz.cpp, with its seed inputs in fuzz/corpus/<target>/.
function(lumbrake_fuzzer target)
  if(NOT LUMBRAKE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${target} ${ARG_SOURCES})
  target_compile_options(fuzz_${target} PRIVATE ${LUMBRAKE_WARNINGS} -fsanitize=fuzzer)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${target} PRIVATE ${ARG_DEPS})
endfunction()
