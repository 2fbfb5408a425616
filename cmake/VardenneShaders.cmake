# Host shader programs held in the executable: GLSL compiled at build time by glslangValidator,
# checked by spirv-val, and turned into a header with the module's words.

find_program(GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)
set(VARDENNE_EMBED_SPIRV_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_spirv.cmake" CACHE INTERNAL "")

# vardenne_spirv_program(<header_var> NAME symbol SOURCE file [DEFINES NAME=value ...]
#                        [VALIDATOR_OPTIONS option ...] [DEPENDS included_file ...]
#                        [TARGET_ENV vulkan1.2])
#
# Compiles SOURCE for Vulkan 1.3 (or TARGET_ENV) with the given defines into <binary dir>/spirv/<NAME>.spv,
# validates it (spirv-val --target-env vulkan1.3 plus VALIDATOR_OPTIONS, e.g.
# --uniform-buffer-standard-layout for std430 uniform blocks) and writes
# <binary dir>/spirv/<NAME>.h, which defines `inline constexpr std::uint32_t NAME[]`. The
# header's path goes into <header_var>; add it to a target's sources and put
# <binary dir>/spirv on its include path. DEPENDS names files the source includes
# (GL_GOOGLE_include_directive, relative to the source), so that editing them recompiles it.
function(vardenne_spirv_program header_var)
  cmake_parse_arguments(A "" "NAME;SOURCE;TARGET_ENV" "DEFINES;VALIDATOR_OPTIONS;DEPENDS" ${ARGN})
  if(NOT A_NAME OR NOT A_SOURCE)
    message(FATAL_ERROR "vardenne_spirv_program needs NAME and SOURCE")
  endif()
  if(NOT A_TARGET_ENV)
    set(A_TARGET_ENV vulkan1.3)
  endif()
  get_filename_component(source "${A_SOURCE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/spirv")
  set(spv "${out_dir}/${A_NAME}.spv")
  set(header "${out_dir}/${A_NAME}.h")
  set(defines)
  foreach(define IN LISTS A_DEFINES)
    list(APPEND defines "-D${define}")
  endforeach()
  add_custom_command(
    OUTPUT "${header}"
    BYPRODUCTS "${spv}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
    COMMAND ${GLSLANG_VALIDATOR} --quiet -V --target-env ${A_TARGET_ENV} ${defines} -o "${spv}" "${source}"
    COMMAND ${SPIRV_VAL} --target-env ${A_TARGET_ENV} ${A_VALIDATOR_OPTIONS} "${spv}"
    COMMAND ${CMAKE_COMMAND} -DSPV=${spv} -DHEADER=${header} -DNAME=${A_NAME}
            -P "${VARDENNE_EMBED_SPIRV_SCRIPT}"
    DEPENDS "${source}" "${VARDENNE_EMBED_SPIRV_SCRIPT}" ${A_DEPENDS}
    COMMENT "Compiling shader program ${A_NAME}"
    VERBATIM)
  set(${header_var} "${header}" PARENT_SCOPE)
endfunction()
