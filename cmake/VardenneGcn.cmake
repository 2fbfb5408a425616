# Guest GCN programs assembled at build time by LLVM's AMDGPU assembler (an encoder written apart
# from our decoder), for tests and benchmarks.

find_program(LLVM_MC llvm-mc REQUIRED)
find_program(LLVM_OBJCOPY llvm-objcopy REQUIRED)
find_program(LLVM_NM llvm-nm REQUIRED)

# vardenne_gcn_programs(<target> SOURCE_DIR dir OUTPUT_DIR dir NAMES name ... [FOOTER])
#
# Assembles SOURCE_DIR/<name>.s for bonaire into OUTPUT_DIR/<name>.bin (the .text section's
# bytes) and OUTPUT_DIR/<name>.sym (its labels as "llvm-nm -n --defined-only" lists them), and
# adds the custom target <target> that builds them all. With FOOTER, each program (which must
# begin with "s_mov_b32 vcc_hi, #imm") also becomes OUTPUT_DIR/<name>.shader: the code followed
# by the guest binary header (tools/gcn_footer.py).
function(vardenne_gcn_programs target)
  cmake_parse_arguments(A "FOOTER" "SOURCE_DIR;OUTPUT_DIR" "NAMES" ${ARGN})
  if(NOT A_SOURCE_DIR OR NOT A_OUTPUT_DIR OR NOT A_NAMES)
    message(FATAL_ERROR "vardenne_gcn_programs needs SOURCE_DIR, OUTPUT_DIR and NAMES")
  endif()
  set(outputs)
  foreach(name IN LISTS A_NAMES)
    set(object ${A_OUTPUT_DIR}/${name}.o)
    add_custom_command(
      OUTPUT ${A_OUTPUT_DIR}/${name}.bin ${A_OUTPUT_DIR}/${name}.sym
      BYPRODUCTS ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUTPUT_DIR}
      COMMAND ${LLVM_MC} -arch=amdgcn -mcpu=bonaire -filetype=obj ${A_SOURCE_DIR}/${name}.s -o ${object}
      COMMAND ${LLVM_OBJCOPY} -O binary --only-section=.text ${object} ${A_OUTPUT_DIR}/${name}.bin
      COMMAND ${LLVM_NM} -n --defined-only ${object} > ${A_OUTPUT_DIR}/${name}.sym
      DEPENDS ${A_SOURCE_DIR}/${name}.s
      COMMENT "Assembling GCN program ${name}.s"
      VERBATIM)
    list(APPEND outputs ${A_OUTPUT_DIR}/${name}.bin ${A_OUTPUT_DIR}/${name}.sym)
    if(A_FOOTER)
      add_custom_command(
        OUTPUT ${A_OUTPUT_DIR}/${name}.shader
        COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/tools/gcn_footer.py
                ${A_OUTPUT_DIR}/${name}.bin ${A_OUTPUT_DIR}/${name}.shader
        DEPENDS ${A_OUTPUT_DIR}/${name}.bin ${CMAKE_SOURCE_DIR}/tools/gcn_footer.py
        COMMENT "Adding the binary header to ${name}"
        VERBATIM)
      list(APPEND outputs ${A_OUTPUT_DIR}/${name}.shader)
    endif()
  endforeach()
  add_custom_target(${target} DEPENDS ${outputs})
endfunction()
