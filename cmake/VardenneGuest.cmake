# Build-time helpers around guest programs: NID tables generated from symbol names, and
# freestanding C guest programs turned into boot files by tools/ps4boot.py.

set(VARDENNE_TOOLS_DIR "${CMAKE_CURRENT_LIST_DIR}/../tools" CACHE INTERNAL "")
get_filename_component(VARDENNE_TOOLS_DIR "${VARDENNE_TOOLS_DIR}" ABSOLUTE)

# vardenne_nid_table(TARGET target NAMES names.txt [more.txt ...] [HEADER file.h] [NAMESPACE ns])
#
# Generates, at build time, a C++20 header with the NID of every symbol listed in the names files
# (one "symbol [library]" per line; '#' starts a comment; a symbol may be listed once per library)
# and adds it to target; the header's folder goes on the target's include path (PUBLIC). HEADER
# defaults to <stem of the first names file>.h, NAMESPACE to vardenne::nid::<that stem>. The
# header offers, inside the namespace:
#   rows[] / row_count               {symbol, library, nid, import_name} per listed symbol
#   nid("sceKernelUsleep")           consteval; an unlisted symbol fails to compile
#   import_name("sceKernelUsleep")   consteval "NID#library" (the NID alone without a library);
#                                    import_name(symbol, library) for a symbol of several libraries
#   find_symbol / find_nid / find_import   constexpr lookups, nullptr when absent
function(vardenne_nid_table)
  cmake_parse_arguments(A "" "TARGET;HEADER;NAMESPACE" "NAMES" ${ARGN})
  if(NOT A_TARGET OR NOT A_NAMES)
    message(FATAL_ERROR "vardenne_nid_table needs TARGET and NAMES")
  endif()
  set(names)
  foreach(file IN LISTS A_NAMES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND names "${file}")
  endforeach()
  list(GET names 0 first)
  get_filename_component(stem "${first}" NAME_WE)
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
    COMMAND ${Python3_EXECUTABLE} -B "${VARDENNE_TOOLS_DIR}/nid.py" cxx
            --names ${names} --out "${header}" --namespace "${A_NAMESPACE}"
    DEPENDS ${names} "${VARDENNE_TOOLS_DIR}/nid.py" "${VARDENNE_TOOLS_DIR}/ps4tools/nid.py"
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
    set(A_TIMEOUT 900)
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} -B -m unittest discover -s "${A_DIR}" -t "${A_DIR}" -p "test_*.py"
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       ENVIRONMENT "VARDENNE_TOOLS_DIR=${VARDENNE_TOOLS_DIR};${A_ENVIRONMENT}")
endfunction()

# Guest programs: freestanding C (and assembly) built by the system gcc as position-independent
# shared objects, then turned into boot files.
set(VARDENNE_GUEST_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/../tests/guest" CACHE INTERNAL "")
get_filename_component(VARDENNE_GUEST_INCLUDE "${VARDENNE_GUEST_INCLUDE}" ABSOLUTE)
set(VARDENNE_GUEST_CFLAGS -O2 -ffreestanding -fPIC -fno-plt -nostdlib -shared -mstack-protector-guard=global
    -Wall -Wextra CACHE INTERNAL "")
set(VARDENNE_GUEST_LDFLAGS -z,now,-z,max-page-size=0x4000,-z,separate-code CACHE INTERNAL "")
set(VARDENNE_BOOT_TOOL_SOURCES
    "${VARDENNE_TOOLS_DIR}/ps4boot.py"
    "${VARDENNE_TOOLS_DIR}/ps4tools/bootfile.py"
    "${VARDENNE_TOOLS_DIR}/ps4tools/builder.py"
    "${VARDENNE_TOOLS_DIR}/ps4tools/elf.py"
    "${VARDENNE_TOOLS_DIR}/ps4tools/nid.py"
    "${VARDENNE_TOOLS_DIR}/ps4tools/sfo.py" CACHE INTERNAL "")

# Compiles guest sources into one shared object; internal to the two functions below.
function(_vardenne_guest_object out_var name entry)
  cmake_parse_arguments(A "" "" "SOURCES;CFLAGS;DEPENDS" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "guest ${name}: no SOURCES")
  endif()
  set(sources)
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${src}")
  endforeach()
  set(object "${CMAKE_CURRENT_BINARY_DIR}/${name}.so")
  add_custom_command(
    OUTPUT "${object}"
    COMMAND ${CMAKE_C_COMPILER} ${VARDENNE_GUEST_CFLAGS} ${A_CFLAGS}
            -I "${VARDENNE_GUEST_INCLUDE}" -I "${CMAKE_CURRENT_SOURCE_DIR}"
            "-Wl,-e,${entry},${VARDENNE_GUEST_LDFLAGS}" -o "${object}" ${sources}
    DEPENDS ${sources} "${VARDENNE_GUEST_INCLUDE}/ps4_guest.h"
            "${VARDENNE_GUEST_INCLUDE}/ps4_guest_check.h"
            "${VARDENNE_GUEST_INCLUDE}/ps4_guest_memory.h" ${A_DEPENDS}
    COMMENT "Building guest object ${name}.so"
    VERBATIM)
  set(${out_var} "${object}" PARENT_SCOPE)
endfunction()

# vardenne_guest_module(name SOURCES ... [CFLAGS ...] [DEPENDS ...] [ENTRY symbol])
#
# A linked module for guest programs: <binary dir>/<name>.so, whose entry (default
# module_start, int module_start(void)) is the module's initialiser. Custom target <name>.
function(vardenne_guest_module name)
  cmake_parse_arguments(A "" "ENTRY" "SOURCES;CFLAGS;DEPENDS" ${ARGN})
  if(NOT A_ENTRY)
    set(A_ENTRY module_start)
  endif()
  _vardenne_guest_object(object ${name} ${A_ENTRY} SOURCES ${A_SOURCES} CFLAGS ${A_CFLAGS} DEPENDS ${A_DEPENDS})
  add_custom_target(${name} ALL DEPENDS "${object}")
  set_property(TARGET ${name} PROPERTY VARDENNE_ELF_FILE "${object}")
endfunction()

# vardenne_guest_program(name SOURCES ... [FORMAT 1-5] [CAPABILITIES 0|1] [MODULES module...]
#                        [NO_NATIVE_BINDINGS] [CFLAGS ...] [DEPENDS ...] [ENTRY symbol]
#                        [APP0 folder] [SFO_TEXT KEY=VALUE ...] [SFO_INT KEY=VALUE ...])
#
# Builds the guest program <binary dir>/<name>.so (entry default _start) and its boot file
# <binary dir>/<name>.boot in the given format (default 5; capabilities default 1 in formats 2
# to 5). MODULES are targets of vardenne_guest_module, linked into the image in that order
# (formats 3 to 5; without any, an empty module stands in). With APP0 or SFO_* values an app0
# folder <binary dir>/<name>.app0 is made: a copy of APP0 plus sce_sys/param.sfo holding the
# given text and integer values. Custom target <name> (built by default) with the properties
# VARDENNE_BOOT_FILE, VARDENNE_ELF_FILE and VARDENNE_APP0_DIR.
function(vardenne_guest_program name)
  cmake_parse_arguments(A "NO_NATIVE_BINDINGS" "FORMAT;CAPABILITIES;ENTRY;APP0"
                        "SOURCES;CFLAGS;DEPENDS;MODULES;SFO_TEXT;SFO_INT" ${ARGN})
  if(NOT A_FORMAT)
    set(A_FORMAT 5)
  endif()
  if(NOT A_ENTRY)
    set(A_ENTRY _start)
  endif()
  _vardenne_guest_object(object ${name} ${A_ENTRY} SOURCES ${A_SOURCES} CFLAGS ${A_CFLAGS} DEPENDS ${A_DEPENDS})

  set(boot "${CMAKE_CURRENT_BINARY_DIR}/${name}.boot")
  set(build_args build "${object}" --format ${A_FORMAT} -o "${boot}")
  if(NOT "${A_CAPABILITIES}" STREQUAL "")
    list(APPEND build_args --capabilities ${A_CAPABILITIES})
  endif()
  if(A_NO_NATIVE_BINDINGS)
    list(APPEND build_args --no-native-bindings)
  endif()
  set(module_files)
  foreach(module IN LISTS A_MODULES)
    set(module_file "$<TARGET_PROPERTY:${module},VARDENNE_ELF_FILE>")
    list(APPEND build_args --module "${module_file}")
    list(APPEND module_files "${module_file}")
  endforeach()
  add_custom_command(
    OUTPUT "${boot}"
    COMMAND ${Python3_EXECUTABLE} -B "${VARDENNE_TOOLS_DIR}/ps4boot.py" ${build_args}
    DEPENDS "${object}" ${module_files} ${A_MODULES} ${VARDENNE_BOOT_TOOL_SOURCES}
    COMMENT "Writing boot file ${name}.boot (PS4BOOT${A_FORMAT})"
    VERBATIM)
  set(outputs "${boot}")

  set(app0)
  if(A_APP0 OR A_SFO_TEXT OR A_SFO_INT)
    set(app0 "${CMAKE_CURRENT_BINARY_DIR}/${name}.app0")
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.app0.stamp")
    set(commands COMMAND ${CMAKE_COMMAND} -E rm -rf "${app0}"
                 COMMAND ${CMAKE_COMMAND} -E make_directory "${app0}/sce_sys")
    set(app0_files)
    if(A_APP0)
      get_filename_component(app0_source "${A_APP0}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(GLOB_RECURSE app0_files CONFIGURE_DEPENDS "${app0_source}/*")
      list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_directory "${app0_source}" "${app0}")
    endif()
    if(A_SFO_TEXT OR A_SFO_INT)
      set(sfo_args sfo -o "${app0}/sce_sys/param.sfo")
      foreach(value IN LISTS A_SFO_TEXT)
        list(APPEND sfo_args --text "${value}")
      endforeach()
      foreach(value IN LISTS A_SFO_INT)
        list(APPEND sfo_args --int "${value}")
      endforeach()
      list(APPEND commands COMMAND ${Python3_EXECUTABLE} -B "${VARDENNE_TOOLS_DIR}/ps4boot.py" ${sfo_args})
    endif()
    add_custom_command(
      OUTPUT "${stamp}"
      ${commands}
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS ${app0_files} ${VARDENNE_BOOT_TOOL_SOURCES}
      COMMENT "Making app0 folder ${name}.app0"
      VERBATIM)
    list(APPEND outputs "${stamp}")
  endif()

  add_custom_target(${name} ALL DEPENDS ${outputs})
  set_property(TARGET ${name} PROPERTY VARDENNE_BOOT_FILE "${boot}")
  set_property(TARGET ${name} PROPERTY VARDENNE_ELF_FILE "${object}")
  set_property(TARGET ${name} PROPERTY VARDENNE_APP0_DIR "${app0}")
endfunction()

# vardenne_guest_patch(name PROGRAM program [BASE address] [WRITE offset=hex ...]
#                      [POINTER offset=image_offset ...])
#
# A patch file <binary dir>/<name>.patch for a guest program of vardenne_guest_program, checked
# against its boot file as the runtime will check it. Offsets may be numbers or SYMBOL[+N] of the
# program (global or local labels of its assembly, for instance). Custom target <name> with the
# property VARDENNE_PATCH_FILE.
function(vardenne_guest_patch name)
  cmake_parse_arguments(A "" "PROGRAM;BASE" "WRITE;POINTER" ${ARGN})
  if(NOT A_PROGRAM)
    message(FATAL_ERROR "vardenne_guest_patch ${name}: no PROGRAM")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.patch")
  set(boot "$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_BOOT_FILE>")
  set(object "$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_ELF_FILE>")
  set(args patch -o "${out}" --boot "${boot}" --elf "${object}")
  if(A_BASE)
    list(APPEND args --base ${A_BASE})
  endif()
  foreach(value IN LISTS A_WRITE)
    list(APPEND args --write "${value}")
  endforeach()
  foreach(value IN LISTS A_POINTER)
    list(APPEND args --pointer "${value}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${Python3_EXECUTABLE} -B "${VARDENNE_TOOLS_DIR}/ps4boot.py" ${args}
    DEPENDS ${A_PROGRAM} "${boot}" ${VARDENNE_BOOT_TOOL_SOURCES} "${VARDENNE_TOOLS_DIR}/ps4tools/patchfile.py"
    COMMENT "Writing patch file ${name}.patch"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_property(TARGET ${name} PROPERTY VARDENNE_PATCH_FILE "${out}")
endfunction()

# vardenne_guest_isa_table(name PROGRAM program SITES sites.json [UNSUPPORTED count])
#
# An ISA-rewrite table <binary dir>/<name>.isa for the memory image of a guest program's boot
# file. sites.json is a list of site records (offset, length, kind, width, mode, dst, src1, src2,
# mem_slot, base, index, scale, mem_flags, disp, original, relocated_length, relocated); offsets
# may be SYMBOL[+N] of the program, and original/relocated bytes default to the image's. Custom
# target <name> with the property VARDENNE_ISA_FILE.
function(vardenne_guest_isa_table name)
  cmake_parse_arguments(A "" "PROGRAM;SITES;UNSUPPORTED" "" ${ARGN})
  if(NOT A_PROGRAM OR NOT A_SITES)
    message(FATAL_ERROR "vardenne_guest_isa_table ${name}: needs PROGRAM and SITES")
  endif()
  get_filename_component(sites "${A_SITES}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.isa")
  set(boot "$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_BOOT_FILE>")
  set(object "$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_ELF_FILE>")
  set(args isa -o "${out}" --boot "${boot}" --elf "${object}" --sites "${sites}")
  if(A_UNSUPPORTED)
    list(APPEND args --unsupported ${A_UNSUPPORTED})
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${Python3_EXECUTABLE} -B "${VARDENNE_TOOLS_DIR}/ps4boot.py" ${args}
    DEPENDS ${A_PROGRAM} "${boot}" "${sites}" ${VARDENNE_BOOT_TOOL_SOURCES}
            "${VARDENNE_TOOLS_DIR}/ps4tools/isatable.py"
    COMMENT "Writing ISA-rewrite table ${name}.isa"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_property(TARGET ${name} PROPERTY VARDENNE_ISA_FILE "${out}")
endfunction()

# vardenne_add_guest_test(name SOURCES ... PROGRAMS program... [LIBS ...] [WINDOW [SCREEN WxH]])
#
# A GoogleTest executable (label guest; with WINDOW also window, so under a virtual X server of
# 1920 x 1080 or the SCREEN given, for programs that show frames) that runs the runtime program on
# guest programs of vardenne_guest_program. It gets VARDENNE_RUNTIME_PATH and, for each program,
# the definitions VARDENNE_<PROGRAM>_BOOT and VARDENNE_<PROGRAM>_ELF (the name in upper case) with
# its boot file and ELF object, and is built after the runtime and the programs. Only when the
# runtime program is part of the build.
function(vardenne_add_guest_test name)
  cmake_parse_arguments(A "WINDOW" "SCREEN" "SOURCES;PROGRAMS;LIBS" ${ARGN})
  if(NOT TARGET vardenne-runtime)
    return()
  endif()
  if(NOT A_SCREEN)
    set(A_SCREEN 1920x1080)
  endif()
  if(A_WINDOW)
    vardenne_add_test(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} LABELS guest window
                      SCREEN ${A_SCREEN})
  else()
    vardenne_add_test(${name} SOURCES ${A_SOURCES} LIBS ${A_LIBS} LABELS guest)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE VARDENNE_RUNTIME_PATH="$<TARGET_FILE:vardenne-runtime>")
  foreach(program IN LISTS A_PROGRAMS)
    string(TOUPPER "${program}" upper)
    target_compile_definitions(${name} PRIVATE
      VARDENNE_${upper}_BOOT="$<TARGET_PROPERTY:${program},VARDENNE_BOOT_FILE>"
      VARDENNE_${upper}_ELF="$<TARGET_PROPERTY:${program},VARDENNE_ELF_FILE>")
  endforeach()
  add_dependencies(${name} vardenne-runtime ${A_PROGRAMS})
endfunction()

# vardenne_add_window_run_test(name SOURCES ... PROGRAM program)
#
# A GoogleTest executable (labels window and guest, so under a virtual X server) that starts the
# runtime program with its window on a guest program and may press keys in that window through
# xdotool: it gets VARDENNE_RUNTIME_PATH, <PROGRAM>_BOOT and <PROGRAM>_APP0 (the program's name in
# upper case) and XDOTOOL, and sees gpu/shim/tests (the runtime-child helper) and src. Only when
# the runtime program is part of the build.
function(vardenne_add_window_run_test name)
  cmake_parse_arguments(A "" "PROGRAM" "SOURCES" ${ARGN})
  if(NOT TARGET vardenne-runtime)
    return()
  endif()
  find_program(XDOTOOL xdotool)
  string(TOUPPER "${A_PROGRAM}" upper)
  vardenne_add_test(${name} SOURCES ${A_SOURCES} LABELS window guest)
  add_dependencies(${name} vardenne-runtime ${A_PROGRAM})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/gpu/shim/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE
    VARDENNE_RUNTIME_PATH="$<TARGET_FILE:vardenne-runtime>"
    ${upper}_BOOT="$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_BOOT_FILE>"
    ${upper}_APP0="$<TARGET_PROPERTY:${A_PROGRAM},VARDENNE_APP0_DIR>"
    XDOTOOL="${XDOTOOL}")
endfunction()
