# Shared build settings and helpers for every component.

set(VARDENNE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VARDENNE_WERROR)
  list(APPEND VARDENNE_WARNINGS -Werror)
endif()
set(VARDENNE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Compile options every target of ours gets.
function(vardenne_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:${VARDENNE_WARNINGS}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(VARDENNE_TSAN)
    # With debug information: reports name the inlined functions they pass through.
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=thread -fno-omit-frame-pointer -g>)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# vardenne_add_library(name [STATIC|SHARED|OBJECT|INTERFACE] SOURCES ... [PCH header...]
#                      [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir...])
# A library per subsystem keeps rebuilds small. Heavy headers (Vulkan-Hpp, Boost) go into PCH,
# never into headers that are widely included.
function(vardenne_add_library name)
  cmake_parse_arguments(A "STATIC;SHARED;OBJECT;INTERFACE" "" "SOURCES;PCH;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  set(kind STATIC)
  foreach(k SHARED OBJECT INTERFACE)
    if(A_${k})
      set(kind ${k})
    endif()
  endforeach()
  if(kind STREQUAL INTERFACE)
    add_library(${name} INTERFACE)
    if(A_INCLUDE)
      target_include_directories(${name} INTERFACE ${A_INCLUDE})
    endif()
    if(A_PUBLIC_LIBS)
      target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    endif()
    return()
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  vardenne_target_defaults(${name})
  if(A_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
endfunction()

# vardenne_add_test(name SOURCES ... [LIBS ...] [LABELS unit|guest|gpu|window|slow ...]
#                   [SANITIZE] [TIMEOUT seconds] [ENVIRONMENT VAR=value ...] [RUN_SERIAL])
# One GoogleTest executable is one CTest test. SANITIZE builds it with ASan/UBSan when
# VARDENNE_SANITIZE is on: only for tests that never reserve the guest address range.
function(vardenne_add_test name)
  cmake_parse_arguments(A "SANITIZE;RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vardenne_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(A_SANITIZE AND VARDENNE_SANITIZE)
    target_compile_options(${name} PRIVATE ${VARDENNE_SANITIZER_FLAGS})
    target_link_options(${name} PRIVATE ${VARDENNE_SANITIZER_FLAGS})
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests that open windows run under a virtual X server.
  set(launcher)
  if("window" IN_LIST A_LABELS)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    set(launcher ${XVFB_RUN} -a -s "-screen 0 1280x720x24")
  endif()
  add_test(NAME ${name}
           COMMAND ${launcher} $<TARGET_FILE:${name}> --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()

# vardenne_runtime_part(target ENTRIES symbol...)
# Declares a library as a part of the runtime program that the program's entry reaches only
# through weak references (so that a build without the part still links). The program links
# every part and asks the linker for each entry symbol, which pulls in the objects that define
# them; a weak reference alone would not.
function(vardenne_runtime_part target)
  cmake_parse_arguments(A "" "" "ENTRIES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VARDENNE_RUNTIME_PARTS ${target})
  set_property(GLOBAL APPEND PROPERTY VARDENNE_RUNTIME_ENTRIES ${A_ENTRIES})
endfunction()

# Links the declared parts into a program; runs once every component has been read.
function(vardenne_link_runtime_parts program)
  get_property(parts GLOBAL PROPERTY VARDENNE_RUNTIME_PARTS)
  get_property(entries GLOBAL PROPERTY VARDENNE_RUNTIME_ENTRIES)
  target_link_libraries(${program} PRIVATE ${parts})
  foreach(entry IN LISTS entries)
    target_link_options(${program} PRIVATE "LINKER:--undefined=${entry}")
  endforeach()
endfunction()
