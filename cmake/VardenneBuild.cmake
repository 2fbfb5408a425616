# Shared build settings and helpers for every component.

set(VARDENNE_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VARDENNE_WERROR)
  list(APPEND VARDENNE_WARNINGS -Werror)
endif()
set(VARDENNE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# The linker: LLVM's where the compiler can use it (it links the several hundred test programs in a
# fraction of the GNU linker's time), otherwise the compiler's own. VARDENNE_LINKER names another
# one for -fuse-ld (bfd, gold, lld, mold); "default" keeps the compiler's own.
set(VARDENNE_LINKER "" CACHE STRING "Linker for -fuse-ld (empty: lld where available)")
if(VARDENNE_LINKER STREQUAL "")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VARDENNE_HAVE_LLD)
  if(VARDENNE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(NOT VARDENNE_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${VARDENNE_LINKER})
endif()

# GCC collects its own garbage once a unit's heap passes a size derived from the machine's memory
# (128 MB at most). A unit of this tree allocates several hundred MB, so the collector runs many
# times, about a tenth of a unit's time; collecting from 512 MB on costs little memory (a unit's
# peak grows by a fifth) and leaves the code unchanged.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=524288>)
endif()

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
#                      [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE dir...] [UNITY])
# A library per subsystem keeps rebuilds small. Heavy headers (Vulkan-Hpp, Boost) stay out of
# headers that are widely included; the shared precompiled headers (below) hold them. PCH names
# headers for a header of the target's own, apart from the shared ones: only for headers no
# layer holds. UNITY compiles the sources VARDENNE_UNITY_BATCH at a time (see the test programs'
# unity builds below): only for a library whose users link it whole, in effect, so that merging
# its objects changes nothing they link (nothing in it is reached by a weak reference, wrapped
# with --wrap or meant to be left out of some programs).
function(vardenne_add_library name)
  cmake_parse_arguments(A "STATIC;SHARED;OBJECT;INTERFACE;UNITY" "" "SOURCES;PCH;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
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
  if(A_UNITY)
    set_target_properties(${name} PROPERTIES VARDENNE_UNITY ON)
  endif()
endfunction()

# vardenne_add_test(name SOURCES ... [LIBS ...] [LABELS unit|guest|gpu|window|slow ...]
#                   [SANITIZE] [TIMEOUT seconds] [ENVIRONMENT VAR=value ...] [RUN_SERIAL]
#                   [SCREEN WIDTHxHEIGHT] [FILTER gtest-filter])
# One GoogleTest executable is one CTest test. SANITIZE builds it with ASan/UBSan when
# VARDENNE_SANITIZE is on: only for tests that never reserve the guest address range. SCREEN is
# the virtual X server's screen size for window tests (default 1280x720). FILTER limits the
# entry to some of the program's tests, as vardenne_add_test_entry's does (a GTEST_FILTER in the
# environment would keep the program from merging).
function(vardenne_add_test name)
  cmake_parse_arguments(A "SANITIZE;RUN_SERIAL" "TIMEOUT;SCREEN;FILTER" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  vardenne_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(A_SANITIZE AND VARDENNE_SANITIZE)
    target_compile_options(${name} PRIVATE ${VARDENNE_SANITIZER_FLAGS})
    target_link_options(${name} PRIVATE ${VARDENNE_SANITIZER_FLAGS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  # The program file comes from a property of the target, so that the program may become one
  # merged with the other test programs of its folder (see vardenne_merge_test_programs).
  set_target_properties(${name} PROPERTIES VARDENNE_TEST_PROGRAM_FILE "$<TARGET_FILE:${name}>")
  set(options)
  if(A_RUN_SERIAL)
    set(options RUN_SERIAL)
  endif()
  vardenne_add_test_entry(NAME ${name} PROGRAM ${name} LABELS ${A_LABELS} TIMEOUT ${A_TIMEOUT}
                          ENVIRONMENT ${A_ENVIRONMENT} SCREEN ${A_SCREEN} FILTER "${A_FILTER}"
                          ${options})
  set_property(DIRECTORY APPEND PROPERTY VARDENNE_TEST_PROGRAMS ${name})
  if(VARDENNE_MERGE_TEST_PROGRAMS)
    get_property(deferred DIRECTORY PROPERTY VARDENNE_TEST_MERGE_DEFERRED)
    if(NOT deferred)
      set_property(DIRECTORY PROPERTY VARDENNE_TEST_MERGE_DEFERRED ON)
      cmake_language(DEFER CALL vardenne_merge_test_programs)
    endif()
  endif()
endfunction()

# vardenne_add_test_entry(NAME entry PROGRAM program [FILTER filter] [ARGS ...]
#                         [LABELS ...] [TIMEOUT seconds] [ENVIRONMENT VAR=value ...] [RUN_SERIAL]
#                         [SCREEN WIDTHxHEIGHT] [WORKING_DIRECTORY dir])
# A CTest entry that runs a program of vardenne_add_test, as the program's own entry does: another
# run of it with a GoogleTest filter, arguments or an environment of its own. FILTER is
# GoogleTest's (positive patterns, then '-' and negative patterns); without one the entry runs
# every test of the program. ARGS follow the filter. The entry runs the merged program when the
# program is merged, with the filter narrowed to the program's own tests. Without LABELS the entry
# is a unit test, without TIMEOUT it has CTest's default, without WORKING_DIRECTORY it runs in the
# folder's build folder. A GTEST_ variable in its environment keeps the program apart (the merged
# program's filter would hide it).
function(vardenne_add_test_entry)
  cmake_parse_arguments(A "RUN_SERIAL" "NAME;PROGRAM;FILTER;TIMEOUT;SCREEN;WORKING_DIRECTORY"
                        "ARGS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_NAME OR NOT TARGET "${A_PROGRAM}" OR A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vardenne_add_test_entry: a NAME and the PROGRAM of a vardenne_add_test "
                        "are needed (${A_NAME} ${A_PROGRAM} ${A_UNPARSED_ARGUMENTS})")
  endif()
  if(A_ARGS MATCHES "(^|;)--gtest_filter")
    message(FATAL_ERROR "Test ${A_NAME}: give the filter as FILTER, not among the ARGS")
  endif()
  get_property(merged TARGET ${A_PROGRAM} PROPERTY VARDENNE_TEST_SUITES)
  if(merged AND A_ENVIRONMENT MATCHES "(^|;)GTEST_")
    message(FATAL_ERROR "Test ${A_NAME}: ${A_PROGRAM} is merged already; an entry with a GTEST_ "
                        "variable belongs in the program's folder")
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # Tests that open windows run under a virtual X server. It never resets: a server resets when
  # its last client leaves, and closes a connection that a test opens at that moment.
  set(launcher)
  if(NOT A_SCREEN)
    set(A_SCREEN 1280x720)
  endif()
  if("window" IN_LIST A_LABELS)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    set(launcher ${XVFB_RUN} -a -s "-screen 0 ${A_SCREEN}x24 -noreset")
  endif()
  # The filter comes from a property of the program, which merging rewrites. Without a filter the
  # argument repeats --gtest_brief, so that no test gets an empty argument or an explicit filter
  # over a GTEST_FILTER of its environment.
  set_property(TARGET ${A_PROGRAM} APPEND PROPERTY VARDENNE_TEST_ENTRIES ${A_NAME})
  set_property(TARGET ${A_PROGRAM} PROPERTY VARDENNE_TEST_ENTRY_FILTER_${A_NAME} "${A_FILTER}")
  _vardenne_entry_filter(${A_PROGRAM} ${A_NAME})
  set(filter "$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_TEST_FILTER_${A_NAME}>")
  add_test(NAME ${A_NAME}
           COMMAND ${launcher}
                   "$<TARGET_GENEX_EVAL:${A_PROGRAM},$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_TEST_PROGRAM_FILE>>"
                   --gtest_brief=1 "$<IF:$<STREQUAL:${filter},>,--gtest_brief=1,--gtest_filter=${filter}>"
                   ${A_ARGS}
           WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  if(A_TIMEOUT)
    set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${A_NAME} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_RUN_SERIAL)
    set_tests_properties(${A_NAME} PROPERTIES RUN_SERIAL ON)
  endif()
endfunction()

# The GoogleTest patterns of every test of the suites.
function(_vardenne_suites_filter suites out)
  set(patterns)
  foreach(suite IN LISTS suites)
    list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
  endforeach()
  string(JOIN ":" patterns ${patterns})
  set(${out} "${patterns}" PARENT_SCOPE)
endfunction()

# The filter an entry of <program> runs with (property VARDENNE_TEST_FILTER_<entry>), from the
# entry's own and, once the program is merged, the suites of the program and of the others merged
# with it. An entry without positive patterns gets the program's own (VARDENNE_TEST_FILTER); one
# whose positive patterns each name a suite of the program keeps its filter (suites are not shared
# inside a merged program); one with other patterns ("*Readback*") gets the other programs' suites
# excluded.
function(_vardenne_entry_filter program entry)
  get_property(filter TARGET ${program} PROPERTY VARDENNE_TEST_ENTRY_FILTER_${entry})
  get_property(suites TARGET ${program} PROPERTY VARDENNE_TEST_SUITES)
  get_property(others TARGET ${program} PROPERTY VARDENNE_TEST_OTHER_SUITES)
  if(suites)
    string(FIND "${filter}" "-" dash)
    set(negative)
    if(dash EQUAL -1)
      set(positive "${filter}")
    else()
      string(SUBSTRING "${filter}" 0 ${dash} positive)
      string(SUBSTRING "${filter}" ${dash} -1 negative)
    endif()
    if("${positive}" STREQUAL "")
      get_property(positive TARGET ${program} PROPERTY VARDENNE_TEST_FILTER)
    elseif(others)
      string(REPLACE ":" ";" patterns "${positive}")
      set(own TRUE)
      foreach(pattern IN LISTS patterns)
        string(REGEX MATCH "^(\\*/)?([A-Za-z_][A-Za-z0-9_]*)[./]" named "${pattern}")
        if(NOT named OR NOT CMAKE_MATCH_2 IN_LIST suites)
          set(own FALSE)
        endif()
      endforeach()
      if(NOT own)
        _vardenne_suites_filter("${others}" excluded)
        if("${negative}" STREQUAL "")
          set(negative "-${excluded}")
        else()
          string(APPEND negative ":${excluded}")
        endif()
      endif()
    endif()
    set(filter "${positive}${negative}")
  endif()
  set_property(TARGET ${program} PROPERTY VARDENNE_TEST_FILTER_${entry} "${filter}")
endfunction()

# ---------------------------------------------------------------------------------------------
# Merged test programs. Each test program of a folder compiles and links the same libraries,
# GoogleTest and the fixtures again; most of them hold a single source. The programs of a folder
# that are compiled and linked with the same options are built as one program instead, with
# their macros, include folders and libraries joined, whose sources the unity build batches.
# Every CTest entry keeps its name, labels, environment, working folder and properties, and runs
# the merged program in a process of its own with only the suites of its own sources
# (--gtest_filter; the further entries of vardenne_add_test_entry with their own filter narrowed
# to them), so what a test sees is unchanged. The original target stays, out of the default build
# and without a shared precompiled header: building it builds the merged program too (what its
# entry runs) and the program alone.
#
# A program stays apart when it has a main(), a global test environment, a C function, an
# operator new or delete or a precompiled header of its own, compiles sources that are not test
# code, has a suite that another program of the folder defines too or no suite found in its
# sources, a GTEST_ variable in the environment of an entry that runs it, or when its folder's
# list names it otherwise than through vardenne_add_test_entry (a plain add_test, or
# $<TARGET_FILE:...>). Programs that give one macro two values, or that link two builds of one
# library's sources, are not merged together. Tests are found by their GoogleTest macros; a test
# defined through a macro of another name is not seen, so its program must stay apart, as must one
# whose tests rely on a weakly referenced function being absent while another program of the
# folder links it: VARDENNE_TEST_APART set to ON on the target. VARDENNE_MERGE_TEST_PROGRAMS=OFF
# builds every program.
option(VARDENNE_MERGE_TEST_PROGRAMS "Build the alike test programs of a folder as one program" ON)

# The test suites the sources define (their suite names), and whether one needs a program of its
# own (<has_main>).
function(_vardenne_test_suites sources out has_main)
  set(suites)
  set(main FALSE)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS "${source}")
      continue()
    endif()
    file(READ "${source}" text)
    string(REGEX MATCHALL
      "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t\r\n]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*,"
      found "${text}")
    foreach(item IN LISTS found)
      string(REGEX REPLACE ".*\\([ \t\r\n]*([A-Za-z_][A-Za-z0-9_]*).*" "\\1" suite "${item}")
      list(APPEND suites ${suite})
    endforeach()
    # A main() of its own, a test environment that would run for every entry of the program, a
    # C function defined in a test (a stand-in for one that a library defines or references
    # weakly, which the other tests would get too) or a replaced operator new or delete.
    if(text MATCHES "(^|[\r\n])[ \t]*int[ \t]+main[ \t]*\\(" OR
       text MATCHES "AddGlobalTestEnvironment" OR
       text MATCHES "extern \"C\"[^;{]*\\)[ \t\r\n]*{" OR
       text MATCHES "operator[ \t]+(new|delete)[ \t]*\\([^;{]*\\)[^;{]*{")
      set(main TRUE)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
  set(${has_main} ${main} PARENT_SCOPE)
endfunction()

# The libraries of ours that <target> links, directly or through the libraries it links, each as
# <code>=<library>, where <code> names the sources it compiles: two libraries with one code are
# two builds of the same sources (with the race detector, say), whose symbols are the same. A
# library of a folder read later is not known yet (vardenne_check_merged_test_programs looks
# again once all are).
function(_vardenne_linked_builds target out)
  _vardenne_usage_closure(${target} closure LINK)
  set(builds)
  foreach(item IN LISTS closure)
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    if(imported OR NOT type MATCHES "^(STATIC|OBJECT|SHARED)_LIBRARY$")
      continue()
    endif()
    get_property(code TARGET ${item} PROPERTY VARDENNE_CODE)
    if(NOT code)
      _vardenne_cxx_sources(${item} sources)
      list(SORT sources)
      string(SHA1 code "${sources}")
      string(SUBSTRING "${code}" 0 12 code)
      set_property(TARGET ${item} PROPERTY VARDENNE_CODE ${code})
    endif()
    list(APPEND builds "${code}=${item}")
  endforeach()
  set(${out} ${builds} PARENT_SCOPE)
endfunction()

# Whether two lists of _vardenne_linked_builds hold two builds of one code.
function(_vardenne_builds_clash first second out)
  set(clash FALSE)
  foreach(build IN LISTS first)
    string(REGEX REPLACE "=.*" "" code "${build}")
    foreach(other IN LISTS second)
      if(other MATCHES "^${code}=" AND NOT other STREQUAL build)
        set(clash TRUE)
      endif()
    endforeach()
  endforeach()
  set(${out} ${clash} PARENT_SCOPE)
endfunction()

# Runs at the end of a folder that defines test programs (deferred by vardenne_add_test).
function(vardenne_merge_test_programs)
  get_property(programs DIRECTORY PROPERTY VARDENNE_TEST_PROGRAMS)
  list(LENGTH programs count)
  if(count LESS 2)
    return()
  endif()
  # What the folder's own list says of the programs beside their vardenne_add_test.
  file(READ "${CMAKE_CURRENT_LIST_FILE}" lists_text)
  string(REGEX MATCHALL "(^|[^A-Za-z0-9_])add_test[ \t\r\n]*\\([^)]*\\)" plain_tests "${lists_text}")
  string(REGEX MATCHALL "TARGET_FILE:[A-Za-z0-9_.+-]+>" file_references "${lists_text}")
  set(referenced)
  foreach(block IN LISTS plain_tests file_references)
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+" words "${block}")
    list(APPEND referenced ${words})
  endforeach()

  # What must be the same; the definitions, include folders and libraries are joined.
  set(key_properties COMPILE_OPTIONS LINK_OPTIONS LINK_DIRECTORIES COMPILE_FEATURES)
  set(joined_properties COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
  set(apart_properties PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM
      VARDENNE_NO_SHARED_PCH VARDENNE_TEST_APART OUTPUT_NAME RUNTIME_OUTPUT_DIRECTORY
      POSITION_INDEPENDENT_CODE ENABLE_EXPORTS INTERPROCEDURAL_OPTIMIZATION LINK_DEPENDS)
  set(groups)
  foreach(program IN LISTS programs)
    set(apart FALSE)
    foreach(property IN LISTS apart_properties)
      get_target_property(value ${program} ${property})
      if(value)
        set(apart TRUE)
      endif()
    endforeach()
    if(program IN_LIST referenced)
      set(apart TRUE)
    endif()
    get_property(entries TARGET ${program} PROPERTY VARDENNE_TEST_ENTRIES)
    foreach(entry IN LISTS entries)
      get_test_property(${entry} ENVIRONMENT environment)
      if(environment MATCHES "(^|;)GTEST_")
        set(apart TRUE)
      endif()
    endforeach()
    _vardenne_cxx_sources(${program} sources)
    _vardenne_test_suites("${sources}" suites has_main)
    # Code under test compiled into the program (a library's sources, for a sanitizer build of
    # them, say) could meet the library itself in the joined link.
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${source}")
      if(NOT where MATCHES "(^|/)tests?/|test[^/]*$")
        set(apart TRUE)
      endif()
    endforeach()
    if(apart OR has_main OR NOT suites)
      continue()
    endif()
    set(key)
    foreach(property IN LISTS key_properties)
      get_target_property(value ${program} ${property})
      string(APPEND key "${property}=${value}|")
    endforeach()
    # A group links one build of each library.
    _vardenne_linked_builds(${program} builds)
    # Its macros by name: a group may not give one macro two values.
    get_target_property(definitions ${program} COMPILE_DEFINITIONS)
    set(macros)
    foreach(definition IN LISTS definitions)
      string(REGEX REPLACE "=.*" "" macro "${definition}")
      list(APPEND macros "${macro}")
      set(definition_${program}_${macro} "${definition}")
    endforeach()
    # The first group of the same build whose suites and sources it does not share.
    set(chosen)
    set(index 0)
    foreach(group IN LISTS groups)
      if(NOT key_${group} STREQUAL key)
        continue()
      endif()
      set(shared ${suites})
      list(REMOVE_ITEM shared ${suites_${group}})
      list(LENGTH shared left)
      list(LENGTH suites all)
      set(common ${sources})
      list(REMOVE_ITEM common ${sources_${group}})
      list(LENGTH common own_sources)
      list(LENGTH sources all_sources)
      set(clash FALSE)
      foreach(macro IN LISTS macros)
        if(DEFINED definition_${group}_${macro} AND
           NOT definition_${group}_${macro} STREQUAL definition_${program}_${macro})
          set(clash TRUE)
        endif()
      endforeach()
      if(NOT clash)
        _vardenne_builds_clash("${builds}" "${builds_${group}}" clash)
      endif()
      if(left EQUAL all AND own_sources EQUAL all_sources AND NOT clash)
        set(chosen ${group})
        break()
      endif()
    endforeach()
    if(NOT chosen)
      list(LENGTH groups index)
      set(chosen g${index})
      list(APPEND groups ${chosen})
      set(key_${chosen} "${key}")
      set(members_${chosen})
      set(suites_${chosen})
      set(sources_${chosen})
      set(builds_${chosen})
    endif()
    list(APPEND builds_${chosen} ${builds})
    list(REMOVE_DUPLICATES builds_${chosen})
    list(APPEND members_${chosen} ${program})
    list(APPEND suites_${chosen} ${suites})
    list(APPEND sources_${chosen} ${sources})
    foreach(macro IN LISTS macros)
      set(definition_${chosen}_${macro} "${definition_${program}_${macro}}")
    endforeach()
    set(suites_of_${program} ${suites})
  endforeach()

  file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(MAKE_C_IDENTIFIER "${where}" where)
  set(number 0)
  foreach(group IN LISTS groups)
    list(LENGTH members_${group} count)
    if(count LESS 2)
      continue()
    endif()
    math(EXPR number "${number} + 1")
    set(merged test_programs_${where})
    if(number GREATER 1)
      string(APPEND merged _${number})
    endif()
    list(GET members_${group} 0 first)
    set(sources)
    set(dependencies)
    foreach(property IN LISTS joined_properties)
      set(joined_${property})
    endforeach()
    foreach(member IN LISTS members_${group})
      get_target_property(member_sources ${member} SOURCES)
      list(APPEND sources ${member_sources})
      foreach(property IN LISTS joined_properties)
        get_target_property(value ${member} ${property})
        if(value)
          list(APPEND joined_${property} ${value})
        endif()
      endforeach()
      get_target_property(member_dependencies ${member} MANUALLY_ADDED_DEPENDENCIES)
      if(member_dependencies)
        list(APPEND dependencies ${member_dependencies})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES sources)
    add_executable(${merged} ${sources})
    foreach(property IN LISTS key_properties)
      get_target_property(value ${first} ${property})
      if(value)
        set_property(TARGET ${merged} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    foreach(property IN LISTS joined_properties)
      list(REMOVE_DUPLICATES joined_${property})
      set_property(TARGET ${merged} PROPERTY ${property} "${joined_${property}}")
    endforeach()
    if(dependencies)
      list(REMOVE_DUPLICATES dependencies)
      add_dependencies(${merged} ${dependencies})
    endif()
    foreach(member IN LISTS members_${group})
      set(others ${suites_${group}})
      list(REMOVE_ITEM others ${suites_of_${member}})
      _vardenne_suites_filter("${suites_of_${member}}" filter)
      set_target_properties(${member} PROPERTIES
        EXCLUDE_FROM_ALL ON
        VARDENNE_NO_SHARED_PCH ON
        VARDENNE_TEST_PROGRAM_FILE "$<TARGET_FILE:${merged}>"
        VARDENNE_TEST_FILTER "${filter}"
        VARDENNE_TEST_SUITES "${suites_of_${member}}"
        VARDENNE_TEST_OTHER_SUITES "${others}")
      get_property(entries TARGET ${member} PROPERTY VARDENNE_TEST_ENTRIES)
      foreach(entry IN LISTS entries)
        _vardenne_entry_filter(${member} ${entry})
      endforeach()
      add_dependencies(${member} ${merged})
    endforeach()
    set_property(TARGET ${merged} PROPERTY VARDENNE_TEST_MEMBERS ${members_${group}})
    set_property(GLOBAL APPEND PROPERTY VARDENNE_MERGED_TEST_PROGRAMS ${merged})
    message(VERBOSE "Merged test program ${merged}: ${members_${group}}")
  endforeach()
endfunction()

# A folder's programs are merged when the folder has been read, when the libraries of folders
# read later are not known yet; once all are, this checks that no merged program links two builds
# of one library's sources (a linker takes the symbols of whichever comes first).
function(vardenne_check_merged_test_programs)
  get_property(merged_programs GLOBAL PROPERTY VARDENNE_MERGED_TEST_PROGRAMS)
  set(merged_count 0)
  foreach(merged IN LISTS merged_programs)
    get_target_property(members ${merged} VARDENNE_TEST_MEMBERS)
    list(LENGTH members count)
    math(EXPR merged_count "${merged_count} + ${count}")
    set(seen)
    set(seen_by)
    foreach(member IN LISTS members)
      _vardenne_linked_builds(${member} builds)
      _vardenne_builds_clash("${builds}" "${seen}" clash)
      if(clash)
        message(FATAL_ERROR "The test program ${member}, merged as ${merged} with ${seen_by}, links "
                            "another build of a library they link: set VARDENNE_TEST_APART to ON "
                            "on it.")
      endif()
      list(APPEND seen ${builds})
      list(REMOVE_DUPLICATES seen)
      list(APPEND seen_by ${member})
    endforeach()
  endforeach()
  if(merged_programs)
    list(LENGTH merged_programs count)
    message(STATUS "Test programs: ${merged_count} built as ${count} merged programs")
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

# ---------------------------------------------------------------------------------------------
# Test code: the tests, their fixtures and helper libraries, and anything else defined in a
# tests folder. In an optimised build it is compiled with VARDENNE_TEST_OPTIMIZE (-Og unless set
# otherwise; empty keeps the build type's level): the code under test keeps the build's own level,
# and most of the time of compiling a test goes into optimising its assertions. Benchmarks keep
# the build's level. -Og rather than -O1: it costs the same, and GCC 12 at -O1 or -O2 warns
# falsely (-Warray-bounds) about strings joined with + in units that use a precompiled header.
set(VARDENNE_TEST_OPTIMIZE "-Og" CACHE STRING
    "Optimisation of test code in optimised builds (empty: the build type's own)")
# Trees configured while -O1 was the default move to -Og.
if(VARDENNE_TEST_OPTIMIZE STREQUAL "-O1" AND NOT VARDENNE_TEST_OPTIMIZE_OG)
  set_property(CACHE VARDENNE_TEST_OPTIMIZE PROPERTY VALUE "-Og")
endif()
set(VARDENNE_TEST_OPTIMIZE_OG ON CACHE INTERNAL "")

function(_vardenne_is_test_code target out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${source_dir}")
  set(test FALSE)
  if(where MATCHES "^bench(/|$)")
    set(test FALSE)
  elseif(where MATCHES "(^|/)tests(/|$)" OR target MATCHES "(^|_)test(s|_|$)")
    set(test TRUE)
  else()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      _vardenne_usage_closure(${target} closure)
      _vardenne_real_target(GTest::gtest gtest)
      if(gtest IN_LIST closure)
        set(test TRUE)
      endif()
    endif()
  endif()
  set(${out} ${test} PARENT_SCOPE)
endfunction()

# Applies VARDENNE_TEST_OPTIMIZE to every test target; runs once all components are read.
function(vardenne_optimize_test_code)
  if(NOT VARDENNE_TEST_OPTIMIZE)
    return()
  endif()
  _vardenne_compiled_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    _vardenne_is_test_code(${target} test)
    if(test)
      target_compile_options(${target} PRIVATE
        $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:${VARDENNE_TEST_OPTIMIZE}>)
    endif()
  endforeach()
endfunction()

# The C++ sources of <target>, as absolute paths (generator expressions left out).
function(_vardenne_cxx_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(found)
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    list(APPEND found "${source}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ---------------------------------------------------------------------------------------------
# Unity builds: the sources of a test program, and of a library declared with UNITY, are compiled
# VARDENNE_UNITY_BATCH at a time, included into one unit, so the precompiled header is loaded and
# the shared templates (GoogleTest's, the fixtures', Vulkan-Hpp's) are instantiated and optimised
# once per batch instead of once per file. Of a program only its test sources: every object of a
# program is linked anyway, while a library's objects are pulled in one by one, so merging them
# changes what a program links unless the library says it may (UNITY). A source with options,
# macros or include folders of its own, or without the precompiled header, stays a unit of its
# own. The files of a batch share one unit, so names private to a file (anonymous namespaces,
# static functions) must differ between the files of a target. VARDENNE_UNITY_BUILD=OFF compiles
# every file alone.
option(VARDENNE_UNITY_BUILD "Compile test programs and UNITY libraries in batches of sources" ON)
set(VARDENNE_UNITY_BATCH 8 CACHE STRING "Source files per unit of a unity build")

function(vardenne_unity_builds)
  # A tree without precompiled headers checks that every file includes what it uses: so does
  # each file alone.
  if(NOT VARDENNE_UNITY_BUILD OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  _vardenne_compiled_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(library ${target} VARDENNE_UNITY)
    if(NOT library)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      _vardenne_is_test_code(${target} test)
      if(NOT test)
        continue()
      endif()
    endif()
    _vardenne_cxx_sources(${target} sources)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(count 0)
    foreach(source IN LISTS sources)
      # Code under test compiled into a program (a sanitizer build of a library, say) keeps its
      # own units, as in the library.
      file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${source}")
      get_source_file_property(skip "${source}" DIRECTORY "${source_dir}" SKIP_PRECOMPILE_HEADERS)
      if(skip OR (NOT library AND NOT where MATCHES "(^|/)tests?/|test[^/]*$"))
        set_source_files_properties("${source}" DIRECTORY "${source_dir}"
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
      math(EXPR count "${count} + 1")
    endforeach()
    if(count GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VARDENNE_UNITY_BATCH})
    endif()
  endforeach()
endfunction()

# ---------------------------------------------------------------------------------------------
# Shared precompiled headers.
#
# Every C++ target of the tree gets one precompiled header, compiled once for all targets that
# see the same heavy headers and reused by them (REUSE_FROM), instead of each target parsing them
# again or compiling a copy of its own. A precompiled header is made of layers; a target gets each
# layer whose marker target is among its usage requirements (what it links, and what those pass
# on), so the macros the layer's headers depend on are the same in every target that reuses it.
#
# vardenne_precompiled_layer(name HEADERS header... [WHEN marker-target...] [WITH layer...])
#   Declares a layer. Without WHEN the layer is in every target's header; with WITH, only in
#   headers that hold those layers too (test helpers: WITH gtest). The headers are compiled in
#   the order the layers were declared. A layer's headers may include headers generated by the
#   markers' dependencies, not by the markers themselves.
#
# A target keeps a header of its own when it names headers (PCH of vardenne_add_library, or
# target_precompile_headers) that its layers do not hold; a source file opts out with the
# SKIP_PRECOMPILE_HEADERS property, and a target with VARDENNE_NO_SHARED_PCH set to ON does.
# Targets built with their own code-generation options (sanitizers, for example) share headers
# among themselves, compiled with those options, where enough of them do.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without any, which checks that every file includes
# what it uses.
function(vardenne_precompiled_layer name)
  cmake_parse_arguments(A "" "" "HEADERS;WHEN;WITH" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VARDENNE_PCH_LAYERS ${name})
  set_property(GLOBAL PROPERTY VARDENNE_PCH_LAYER_${name}_HEADERS ${A_HEADERS})
  set_property(GLOBAL PROPERTY VARDENNE_PCH_LAYER_${name}_WHEN ${A_WHEN})
  set_property(GLOBAL PROPERTY VARDENNE_PCH_LAYER_${name}_WITH ${A_WITH})
endfunction()

# A shared header is worth compiling once it serves this many compiled units (a unity build's
# batch counts once).
set(VARDENNE_PCH_MIN_SOURCES 8)

# The C++ standard library headers most units include.
vardenne_precompiled_layer(std HEADERS
  <algorithm> <array> <atomic> <bit> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <tuple> <unordered_map> <utility>
  <vector>)
vardenne_precompiled_layer(fmt HEADERS <fmt/format.h> WHEN fmt::fmt)
vardenne_precompiled_layer(gtest HEADERS <gtest/gtest.h> WHEN GTest::gtest)

# A list item without the conditions around it: "$<$<COMPILE_LANGUAGE:CXX>:-Wall" gives "-Wall",
# "-Wextra>" gives "-Wextra" (a condition spanning several items splits at their separators).
function(_vardenne_strip_condition item out)
  string(REGEX REPLACE "^\\$<.*:" "" item "${item}")
  if(item MATCHES "^<")
    string(REGEX REPLACE ">>+$" ">" item "${item}")
  else()
    string(REGEX REPLACE ">+$" "" item "${item}")
  endif()
  set(${out} "${item}" PARENT_SCOPE)
endfunction()

# The target an alias or an imported alias stands for.
function(_vardenne_real_target name out)
  set(real ${name})
  if(TARGET ${name})
    get_target_property(aliased ${name} ALIASED_TARGET)
    if(aliased)
      set(real ${aliased})
    endif()
  endif()
  set(${out} ${real} PARENT_SCOPE)
endfunction()

# <target> and the targets whose usage requirements reach its compilation: what it links, and
# recursively what those pass on through their interfaces (link-only dependencies excluded).
# With INTERFACE: what <target> passes on to its users instead of what it uses itself. With LINK:
# everything its link reaches (link-only dependencies, and what the libraries of ours link).
function(_vardenne_usage_closure target out)
  set(start LINK_LIBRARIES)
  if(ARGV2 STREQUAL "INTERFACE")
    set(start INTERFACE_LINK_LIBRARIES)
  endif()
  set(link FALSE)
  if(ARGV2 STREQUAL "LINK")
    set(link TRUE)
  endif()
  get_target_property(queue ${target} ${start})
  if(NOT queue)
    set(queue)
  endif()
  set(seen ${target})
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<BUILD_INTERFACE:(.*)>$" OR (link AND item MATCHES "^\\$<LINK_ONLY:(.*)>$"))
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item MATCHES "^\\$<" OR item MATCHES "^::@" OR NOT TARGET "${item}")
      continue()
    endif()
    _vardenne_real_target(${item} item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
    if(link)
      get_target_property(type ${item} TYPE)
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        get_target_property(next ${item} LINK_LIBRARIES)
        if(next)
          list(APPEND queue ${next})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The options of <target> (own and inherited) that change code generation, which a shared
# precompiled header must be compiled with too: <out> gets them without their conditions (the
# key of a family), <out>_RAW as they were given (what the header is compiled with). The
# optimisation level counts: GCC keeps the level a header was compiled at for the inline
# functions it defines, so a -O1 unit with a -O3 header optimises those at -O3 and warns falsely
# about the mix.
function(_vardenne_codegen_options target closure out)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT options)
    set(options)
  endif()
  foreach(dep IN LISTS closure)
    get_target_property(more ${dep} INTERFACE_COMPILE_OPTIONS)
    if(more)
      list(APPEND options ${more})
    endif()
  endforeach()
  set(kept)
  set(raw)
  foreach(given IN LISTS options)
    _vardenne_strip_condition("${given}" option)
    # Warnings, macros and include folders do not change the code.
    if(option STREQUAL "" OR option MATCHES "^-[WDUI]" OR option IN_LIST kept)
      continue()
    endif()
    list(APPEND kept "${option}")
    list(APPEND raw "${given}")
  endforeach()
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  get_target_property(type ${target} TYPE)
  if((pic OR type MATCHES "^(SHARED|MODULE)_LIBRARY$") AND NOT "-fPIC" IN_LIST kept)
    list(APPEND kept -fPIC)
    list(APPEND raw -fPIC)
  endif()
  set(${out} ${kept} PARENT_SCOPE)
  set(${out}_RAW ${raw} PARENT_SCOPE)
endfunction()

# The targets defined in <dir> and below that compile sources of their own.
function(_vardenne_compiled_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(compiled)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND compiled ${target})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    _vardenne_compiled_targets(${sub} more)
    list(APPEND compiled ${more})
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()

# The C++ sources of <target> that may use a precompiled header.
function(_vardenne_pch_sources target out)
  _vardenne_cxx_sources(${target} sources)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept)
  foreach(source IN LISTS sources)
    get_source_file_property(skip "${source}" DIRECTORY "${source_dir}" SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(options "${source}" DIRECTORY "${source_dir}" COMPILE_OPTIONS)
    get_source_file_property(flags "${source}" DIRECTORY "${source_dir}" COMPILE_FLAGS)
    if(options OR flags)
      # Own code-generation options: a shared header would not match them.
      set_source_files_properties("${source}" DIRECTORY "${source_dir}"
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      continue()
    endif()
    if(NOT skip)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Headers named by a target for its own precompiled header, as absolute paths or <names>.
function(_vardenne_normal_headers headers base out)
  set(normal)
  foreach(header IN LISTS headers)
    _vardenne_strip_condition("${header}" header)
    if(NOT header MATCHES "^<")
      cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY "${base}" NORMALIZE)
    endif()
    list(APPEND normal "${header}")
  endforeach()
  set(${out} ${normal} PARENT_SCOPE)
endfunction()

# The family (list of layers) left when <layer> is dropped from <family>, with the layers that
# need it (WITH).
function(_vardenne_drop_layer family layer out)
  list(REMOVE_ITEM family ${layer})
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    foreach(kept IN LISTS family)
      get_property(with GLOBAL PROPERTY VARDENNE_PCH_LAYER_${kept}_WITH)
      foreach(needed IN LISTS with)
        if(NOT needed IN_LIST family)
          list(REMOVE_ITEM family ${kept})
          set(changed TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${family} PARENT_SCOPE)
endfunction()

# Gives every eligible target its shared precompiled header; runs once all components are read.
function(vardenne_share_precompiled_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  get_property(layers GLOBAL PROPERTY VARDENNE_PCH_LAYERS)
  _vardenne_compiled_targets(${CMAKE_SOURCE_DIR} targets)

  # Each eligible target's layers, the markers that brought them, its code-generation options and
  # its number of sources.
  set(users)
  foreach(target IN LISTS targets)
    get_target_property(opt_out ${target} VARDENNE_NO_SHARED_PCH)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(opt_out OR reuse)
      continue()
    endif()
    _vardenne_pch_sources(${target} sources)
    if(NOT sources)
      continue()
    endif()
    _vardenne_usage_closure(${target} closure)
    set(family)
    set(family_headers)
    foreach(layer IN LISTS layers)
      get_property(when GLOBAL PROPERTY VARDENNE_PCH_LAYER_${layer}_WHEN)
      get_property(with GLOBAL PROPERTY VARDENNE_PCH_LAYER_${layer}_WITH)
      set(applies FALSE)
      if(NOT when)
        set(applies TRUE)
      endif()
      set(markers)
      foreach(marker IN LISTS when)
        _vardenne_real_target(${marker} real)
        if(real IN_LIST closure)
          set(applies TRUE)
          list(APPEND markers ${marker})
        endif()
      endforeach()
      set(missing ${with})
      if(family)
        list(REMOVE_ITEM missing ${family})
      endif()
      if(missing)
        set(applies FALSE)
      endif()
      if(applies)
        get_property(headers GLOBAL PROPERTY VARDENNE_PCH_LAYER_${layer}_HEADERS)
        list(APPEND family ${layer})
        list(APPEND family_headers ${headers})
        set_property(TARGET ${target} PROPERTY VARDENNE_PCH_MARKERS_${layer} ${markers})
      endif()
    endforeach()
    # A header of the target's own that the layers hold is dropped; any other keeps it apart.
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(own)
      get_target_property(source_dir ${target} SOURCE_DIR)
      _vardenne_normal_headers("${own}" "${source_dir}" own)
      _vardenne_normal_headers("${family_headers}" "${CMAKE_SOURCE_DIR}" held)
      set(apart ${own})
      if(held)
        list(REMOVE_ITEM apart ${held})
      endif()
      if(apart)
        continue()
      endif()
    endif()
    _vardenne_codegen_options(${target} "${closure}" options)
    # What a header saves is counted in compiled units: a unity build's batch is one.
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(count 0)
    set(batched 0)
    foreach(source IN LISTS sources)
      get_source_file_property(alone "${source}" DIRECTORY "${source_dir}" SKIP_UNITY_BUILD_INCLUSION)
      if(unity AND NOT alone)
        math(EXPR batched "${batched} + 1")
      else()
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(batched GREATER 0)
      get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
      math(EXPR count "${count} + (${batched} + ${batch} - 1) / ${batch}")
    endif()
    set_property(TARGET ${target} PROPERTY VARDENNE_PCH_LAYERS ${family})
    set_property(TARGET ${target} PROPERTY VARDENNE_PCH_OPTIONS ${options})
    set_property(TARGET ${target} PROPERTY VARDENNE_PCH_RAW_OPTIONS ${options_RAW})
    set_property(TARGET ${target} PROPERTY VARDENNE_PCH_SOURCES ${count})
    list(APPEND users ${target})
  endforeach()

  # A family that serves too few sources gives up a layer, the one that leaves it in the largest
  # family, until it serves enough or holds only the first layer. Its headers are still right for
  # every target: they hold less than the target's own layers.
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    set(families)
    foreach(target IN LISTS users)
      get_target_property(family ${target} VARDENNE_PCH_LAYERS)
      get_target_property(options ${target} VARDENNE_PCH_OPTIONS)
      get_target_property(count ${target} VARDENNE_PCH_SOURCES)
      string(JOIN "_" name ${family} ${options})
      if(NOT name IN_LIST families)
        list(APPEND families ${name})
        set(total_${name} 0)
        set(targets_${name})
      endif()
      math(EXPR total_${name} "${total_${name}} + ${count}")
      list(APPEND targets_${name} ${target})
    endforeach()
    foreach(name IN LISTS families)
      list(GET targets_${name} 0 first)
      get_target_property(family ${first} VARDENNE_PCH_LAYERS)
      list(LENGTH family depth)
      if(total_${name} GREATER_EQUAL VARDENNE_PCH_MIN_SOURCES OR depth LESS 2)
        continue()
      endif()
      get_target_property(options ${first} VARDENNE_PCH_OPTIONS)
      set(best)
      set(best_total -1)
      list(SUBLIST family 1 -1 droppable)
      foreach(layer IN LISTS droppable)
        _vardenne_drop_layer("${family}" ${layer} smaller)
        string(JOIN "_" smaller_name ${smaller} ${options})
        set(smaller_total 0)
        if(smaller_name IN_LIST families)
          set(smaller_total ${total_${smaller_name}})
        endif()
        if(smaller_total GREATER_EQUAL best_total)
          set(best "${smaller}")
          set(best_total ${smaller_total})
        endif()
      endforeach()
      foreach(target IN LISTS targets_${name})
        set_property(TARGET ${target} PROPERTY VARDENNE_PCH_LAYERS ${best})
      endforeach()
      set(changed TRUE)
      break()
    endforeach()
  endwhile()

  foreach(name IN LISTS families)
    set(total ${total_${name}})
    set(members ${targets_${name}})
    if(total LESS VARDENNE_PCH_MIN_SOURCES)
      continue()
    endif()
    list(GET members 0 first)
    get_target_property(family ${first} VARDENNE_PCH_LAYERS)
    get_target_property(options ${first} VARDENNE_PCH_OPTIONS)
    set(headers)
    set(libs)
    foreach(layer IN LISTS family)
      get_property(layer_headers GLOBAL PROPERTY VARDENNE_PCH_LAYER_${layer}_HEADERS)
      list(APPEND headers ${layer_headers})
      foreach(member IN LISTS members)
        get_target_property(markers ${member} VARDENNE_PCH_MARKERS_${layer})
        if(markers)
          list(APPEND libs ${markers})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES libs)
    string(JOIN "_" donor_name ${family})
    if(options)
      string(SHA1 key "${options}")
      string(SUBSTRING "${key}" 0 8 key)
      string(APPEND donor_name "_${key}")
    endif()
    set(donor vardenne_pch_${donor_name})
    set(stub ${CMAKE_BINARY_DIR}/pch/${donor}.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// Compiles the shared precompiled header ${donor}.\n")
    endif()
    add_library(${donor} OBJECT ${stub})
    vardenne_target_defaults(${donor})
    # The markers' compile definitions, options and include folders, without linking them: a
    # marker may itself reuse this header. What the markers use is built first (headers it
    # generates included).
    foreach(lib IN LISTS libs)
      _vardenne_real_target(${lib} lib)
      _vardenne_usage_closure(${lib} lib_closure INTERFACE)
      foreach(dep IN LISTS lib_closure)
        get_target_property(dep_imported ${dep} IMPORTED)
        if(NOT dep_imported AND NOT dep STREQUAL lib)
          add_dependencies(${donor} ${dep})
        endif()
        target_compile_definitions(${donor} PRIVATE
          $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_DEFINITIONS>)
        target_compile_options(${donor} PRIVATE
          $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_OPTIONS>)
        target_include_directories(${donor} PRIVATE
          $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
      endforeach()
    endforeach()
    get_target_property(raw_options ${first} VARDENNE_PCH_RAW_OPTIONS)
    if(raw_options)
      target_compile_options(${donor} PRIVATE ${raw_options})
    endif()
    if("-fPIC" IN_LIST options)
      set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    set(cxx_headers)
    foreach(header IN LISTS headers)
      list(APPEND cxx_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${donor} PRIVATE ${cxx_headers})
    foreach(member IN LISTS members)
      get_target_property(own ${member} PRECOMPILE_HEADERS)
      if(own)
        set_property(TARGET ${member} PROPERTY PRECOMPILE_HEADERS)
      endif()
      set_target_properties(${member} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${donor})
    endforeach()
    list(LENGTH members member_count)
    message(VERBOSE "Shared precompiled header ${donor}: ${member_count} targets, ${total} sources")
  endforeach()
endfunction()
