# joviad_embed_files(<target> NAMESPACE <ns> BASE_DIR <dir> FILES <files...>)
#
# A static library <target> that holds the bytes of <files> in the program,
# read when it is built (an assembler .incbin, so large files cost no
# compile time). Its header <target>.hpp declares, in namespace <ns>:
#
#   struct EmbeddedFile { std::string_view name; std::string_view bytes; };
#   std::span<const EmbeddedFile> files();                      // in the order given
#   std::optional<std::string_view> find(std::string_view name);
#
# Relative FILES are read from the current source folder; a file's name is its
# path relative to BASE_DIR, with "/" between parts. A file may be the output of
# a custom command of the same folder (marked GENERATED): it is made first.
# Changing a file's bytes rebuilds only the library.
function(joviad_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE_DIR" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_BASE_DIR OR NOT ARG_FILES)
    message(FATAL_ERROR "joviad_embed_files(${target}) needs NAMESPACE, BASE_DIR and FILES")
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  string(MAKE_C_IDENTIFIER "${target}" _sym)
  set(_asm "")
  set(_decls "")
  set(_table "")
  set(_deps "")
  set(_index 0)
  foreach(_file ${ARG_FILES})
    get_filename_component(_abs "${_file}" ABSOLUTE)
    get_source_file_property(_generated "${_abs}" GENERATED)
    if(NOT EXISTS "${_abs}" AND NOT _generated)
      message(FATAL_ERROR "joviad_embed_files(${target}): no file ${_abs}")
    endif()
    file(RELATIVE_PATH _name "${ARG_BASE_DIR}" "${_abs}")
    set(_label "joviad_embed_${_sym}_${_index}")
    string(APPEND _asm
      "  .section .rodata.${_label},\"a\"\n"
      "  .balign 16\n"
      "  .globl ${_label}_begin\n"
      "${_label}_begin:\n"
      "  .incbin \"${_abs}\"\n"
      "  .globl ${_label}_end\n"
      "${_label}_end:\n"
      "  .byte 0\n")
    string(APPEND _decls "extern \"C\" const char ${_label}_begin[];\nextern \"C\" const char ${_label}_end[];\n")
    string(APPEND _table
      "    {\"${_name}\", std::string_view(${_label}_begin, static_cast<std::size_t>(${_label}_end - ${_label}_begin))},\n")
    list(APPEND _deps "${_abs}")
    math(EXPR _index "${_index} + 1")
  endforeach()
  string(APPEND _asm "  .section .note.GNU-stack,\"\",@progbits\n")

  file(CONFIGURE OUTPUT ${_out}/${target}.S CONTENT "${_asm}")
  file(CONFIGURE OUTPUT ${_out}/include/${target}.hpp CONTENT
"// Files embedded at build time (joviad_embed_files).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ${ARG_NAMESPACE} {

struct EmbeddedFile {
  std::string_view name;   // the path below the embedded folder, \"/\" between parts
  std::string_view bytes;  // the whole file
};

std::span<const EmbeddedFile> files();
std::optional<std::string_view> find(std::string_view name);

}  // namespace ${ARG_NAMESPACE}
")
  file(CONFIGURE OUTPUT ${_out}/${target}.cpp CONTENT
"#include \"${target}.hpp\"

#include <array>

${_decls}
namespace ${ARG_NAMESPACE} {
namespace {
const std::array<EmbeddedFile, ${_index}> kFiles{{
${_table}}};
}  // namespace

std::span<const EmbeddedFile> files() { return kFiles; }

std::optional<std::string_view> find(std::string_view name) {
  for (const auto& file : kFiles)
    if (file.name == name) return file.bytes;
  return std::nullopt;
}

}  // namespace ${ARG_NAMESPACE}
")
  set_source_files_properties(${_out}/${target}.S PROPERTIES OBJECT_DEPENDS "${_deps}")
  add_library(${target} STATIC ${_out}/${target}.S ${_out}/${target}.cpp)
  target_include_directories(${target} PUBLIC ${_out}/include)
endfunction()
