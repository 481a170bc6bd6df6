# Shared build helpers. Every target of the tree is declared through these, so
# that warnings, sanitizers and output folders are applied in one place.
#
#   vesk_library(NAME <n> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...] [SHARED] [MODULE_SAFE])
#   vesk_executable(NAME <n> SOURCES ... [DEPS ...] [OUTPUT_SUBDIR dir] [NO_SANITIZE])
#   vesk_test(NAME <n> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [ENVIRONMENT ...])
#   vesk_benchmark(NAME <n> SOURCES ... [DEPS ...])
#   vesk_module(NAME <n> SOURCES ... [DEPS ...])       shared library loaded into
#                                                     programs built elsewhere
#
# MODULE_SAFE libraries get a second variant "<n>_nosan", built without
# sanitizers, for code that ends up inside a game process (capture modules,
# stand-in graphics libraries). A MODULE_SAFE library may depend only on other
# MODULE_SAFE libraries (named without the suffix) and on system libraries.

# Warnings of every target, for both compilers; errors with VESK_WERROR.
set(VESK_WARNING_FLAGS -Wall -Wextra)
if(VESK_WERROR)
  list(APPEND VESK_WARNING_FLAGS -Werror)
endif()
# Clang's thread-safety analysis (the annotations of platform/base/thread_annotations.h);
# a broken rule is an error.
if(VESK_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VESK_THREAD_SAFETY needs clang")
  endif()
  list(APPEND VESK_WARNING_FLAGS -Wthread-safety -Werror=thread-safety)
endif()

set(VESK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(_vesk_apply_sanitizers target)
  if(VESK_SANITIZE)
    target_compile_options(${target} PRIVATE ${VESK_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${VESK_SANITIZE_FLAGS})
  endif()
endfunction()

function(_vesk_common target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${VESK_WARNING_FLAGS})
endfunction()

function(_vesk_nosan_deps out)
  set(result)
  foreach(dep ${ARGN})
    if(dep MATCHES "^vesk_")
      list(APPEND result ${dep}_nosan)
    else()
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vesk_library)
  cmake_parse_arguments(A "SHARED;MODULE_SAFE" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${A_SOURCES})
  else()
    add_library(${A_NAME} STATIC ${A_SOURCES})
  endif()
  _vesk_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} PUBLIC ${A_PUBLIC_DEPS})
  _vesk_apply_sanitizers(${A_NAME})
  if(A_MODULE_SAFE)
    add_library(${A_NAME}_nosan STATIC ${A_SOURCES})
    _vesk_common(${A_NAME}_nosan)
    _vesk_nosan_deps(deps ${A_DEPS})
    _vesk_nosan_deps(pdeps ${A_PUBLIC_DEPS})
    target_link_libraries(${A_NAME}_nosan PRIVATE ${deps} PUBLIC ${pdeps})
  endif()
endfunction()

function(vesk_module)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} SHARED ${A_SOURCES})
  _vesk_common(${A_NAME})
  _vesk_nosan_deps(deps ${A_DEPS})
  target_link_libraries(${A_NAME} PRIVATE ${deps})
  target_link_options(${A_NAME} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
endfunction()

function(vesk_executable)
  cmake_parse_arguments(A "NO_SANITIZE" "NAME;OUTPUT_SUBDIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _vesk_common(${A_NAME})
  if(A_NO_SANITIZE)
    _vesk_nosan_deps(deps ${A_DEPS})
    target_link_libraries(${A_NAME} PRIVATE ${deps})
  else()
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
    _vesk_apply_sanitizers(${A_NAME})
  endif()
  if(A_OUTPUT_SUBDIR)
    set_target_properties(${A_NAME} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${A_OUTPUT_SUBDIR})
  endif()
endfunction()

# Tests run from <build>/tests. Each test sees shared-memory objects of its
# own (VESK_SHM_NAMESPACE), so tests that use the same object names can run
# side by side. The time-out only ends a hung test: it holds on a machine
# that is busy with other work (several times what a test takes alone).
function(vesk_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  _vesk_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock_main GTest::gmock GTest::gtest Threads::Threads)
  _vesk_apply_sanitizers(${A_NAME})
  target_compile_definitions(${A_NAME} PRIVATE VESK_DEFAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR};VESK_BUILD_DIR=${CMAKE_BINARY_DIR};VESK_SHM_NAMESPACE=${A_NAME};ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;${A_ENVIRONMENT}")
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

function(vesk_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VESK_BENCHMARKS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  _vesk_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  # Only to link against sanitized libraries; measure with a plain build.
  _vesk_apply_sanitizers(${A_NAME})
  target_compile_definitions(${A_NAME} PRIVATE VESK_DEFAULT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# Adds every folder below <area>, at any depth, that has a CMakeLists.txt (the
# area folder itself included), parents before children. No CMakeLists.txt of
# the tree calls add_subdirectory itself.
function(vesk_add_subdirectories area)
  set(dir ${CMAKE_SOURCE_DIR}/${area})
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${dir}/CMakeLists.txt ${dir}/*/CMakeLists.txt)
  list(REMOVE_DUPLICATES lists)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(folder ${list_file} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${folder})
  endforeach()
endfunction()
