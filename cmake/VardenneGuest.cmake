# Build-time helpers around guest programs: NID tables generated from symbol names, and
# freestanding C guest programs turned into boot files by tools/ps4boot.py.

set(VARDENNE_TOOLS_DIR "${CMAKE_CURRENT_LIST_DIR}/../tools" CACHE INTERNAL "")
get_filename_component(VARDENNE_TOOLS_DIR "${VARDENNE_TOOLS_DIR}" ABSOLUTE)

# vardenne_nid_table(TARGET target NAMES names.txt [HEADER file.h] [NAMESPACE ns])
#
# Generates, at build time, a C++20 header with the NID of every symbol listed in names.txt
# (one "symbol [library]" per line; '#' starts a comment) and adds it to target; the header's
# folder goes on the target's include path (PUBLIC). HEADER defaults to <stem of names>.h,
# NAMESPACE to vardenne::nid::<stem>. The header offers, inside the namespace:
#   rows[] / row_count               {symbol, nid, import_name} per listed symbol
#   nid("sceKernelUsleep")           consteval; an unlisted symbol fails to compile
#   import_name("sceKernelUsleep")   consteval "NID#library" (the NID alone without a library)
#   find_symbol / find_nid / find_import   constexpr lookups, nullptr when absent
function(vardenne_nid_table)
  cmake_parse_arguments(A "" "TARGET;NAMES;HEADER;NAMESPACE" "" ${ARGN})
  if(NOT A_TARGET OR NOT A_NAMES)
    message(FATAL_ERROR "vardenne_nid_table needs TARGET and NAMES")
  endif()
  get_filename_component(names "${A_NAMES}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(stem "${names}" NAME_WE)
  string(MAKE_C_IDENTIFIER "${stem}" stem_id)
  if(NOT A_HEADER)
    set(A_HEADER "${stem}.h")
  endif()
  if(NOT A_NAMESPACE)
    set(A_NAMESPACE "vardenne::nid::${stem_id}")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/nid_tables/${A_TARGET}")
  set(header "${out_dir}/${A_HEADER}")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${Python3_EXECUTABLE} "${VARDENNE_TOOLS_DIR}/nid.py" cxx
            --names "${names}" --out "${header}" --namespace "${A_NAMESPACE}"
    DEPENDS "${names}" "${VARDENNE_TOOLS_DIR}/nid.py" "${VARDENNE_TOOLS_DIR}/ps4tools/nid.py"
    COMMENT "Generating NID table ${A_HEADER} for ${A_TARGET}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE "${header}")
  target_include_directories(${A_TARGET} PUBLIC "${out_dir}")
endfunction()

# vardenne_add_python_test(name [DIR dir] [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...])
# Runs the unittest modules test_*.py of dir (default: the current source folder) as one CTest
# test, so Python tests are counted with the rest. No bytecode is written into the source tree.
function(vardenne_add_python_test name)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} -B -m unittest discover -s "${A_DIR}" -t "${A_DIR}" -p "test_*.py"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "VARDENNE_TOOLS_DIR=${VARDENNE_TOOLS_DIR};${A_ENVIRONMENT}")
endfunction()
