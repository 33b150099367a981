# brevol_web_assets(<target> <web folder>): compresses every file of the
# folder with Brotli at build time and links the table of them into <target>
# as brevol::embedded_assets().
find_program(BREVOL_BROTLI brotli REQUIRED)

function(brevol_web_assets target web_dir)
  file(GLOB_RECURSE files RELATIVE "${web_dir}" CONFIGURE_DEPENDS "${web_dir}/*")
  list(SORT files)
  # One folder per target: a test folder may embed several fixture sites.
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}-web")
  set(asm "")
  set(table "")
  set(declarations "")
  set(index 0)
  set(compressed_files "")
  foreach(file IN LISTS files)
    set(compressed "${out}/${index}.br")
    add_custom_command(OUTPUT "${compressed}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out}"
      COMMAND ${BREVOL_BROTLI} -q 11 -f -o "${compressed}" "${web_dir}/${file}"
      DEPENDS "${web_dir}/${file}"
      COMMENT "Compressing web/${file}"
      VERBATIM)
    list(APPEND compressed_files "${compressed}")
    string(APPEND asm "    .global brevol_asset_${index}\n    .global brevol_asset_${index}_end\n    .balign 16\nbrevol_asset_${index}:\n    .incbin \"${compressed}\"\nbrevol_asset_${index}_end:\n")
    string(APPEND declarations "extern const std::uint8_t brevol_asset_${index}[];\nextern const std::uint8_t brevol_asset_${index}_end[];\n")
    string(APPEND table "    {\"${file}\", {brevol_asset_${index}, brevol_asset_${index}_end}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "${web_dir} holds no files")
  endif()

  set(asm_file "${out}/assets.S")
  file(CONFIGURE OUTPUT "${asm_file}" CONTENT "    .section .rodata\n${asm}    .section .note.GNU-stack,\"\",@progbits\n" @ONLY)
  set(cpp_file "${out}/embedded_assets.cpp")
  file(CONFIGURE OUTPUT "${cpp_file}" CONTENT "#include \"embedded_assets.h\"

#include <array>
#include <cstdint>

extern \"C\" {
${declarations}}

namespace brevol {

std::span<const shell::Asset> embedded_assets() {
  static const std::array<shell::Asset, ${index}> files{{
${table}  }};
  return files;
}

}  // namespace brevol
" @ONLY)
  set_source_files_properties("${asm_file}" PROPERTIES OBJECT_DEPENDS "${compressed_files}")
  target_sources(${target} PRIVATE "${asm_file}" "${cpp_file}")
endfunction()
