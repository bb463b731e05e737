# Binding a shared library on first use (see quarv-engine/util/lazylib/lazylib.h).
#
#   lum_lazy_library(<target> NAME <tag> FROM <imported library target>
#                    [LIBRARY <name>] MATCH <regex of the function names>)
#
# Takes the library's file from the target that the dependency lookup made
# (an imported shared library, or a pkg-config target, whose first library
# is the package's own; LIBRARY picks lib<name>.so among a pkg-config
# target's libraries instead, for one that comes only with another
# package), lists the functions that it exports and whose
# names match, and
# adds to <target> one entry point for each (generated assembly) with the
# table that binds them (generated C++, linking quarv_engine_util_lazylib).
# The library is opened by its SONAME, where the loader would have found it.
# The target is linked with --as-needed, so that the library, whose
# functions the program now defines itself, is no longer among the libraries
# the loader maps at start. A function or data object of the library that
# the program uses but MATCH leaves out keeps the library needed at start:
# nothing breaks, nothing is gained (the LazyLibraries tests of quvex and
# cr-vavuziz say so). The target's property LUM_LAZY_SONAMES lists the libraries bound this
# way, and
# LUM_LAZY_FILES the files of those taken from a dependency.
#
#   lum_lazy_library(<target> NAME <tag> SONAME <soname> FUNCTIONS <name>...)
#
# names the functions instead, for a library that is built with the tree.
#
# Only x86-64 Linux gets the entry points; elsewhere the function does
# nothing and the library is linked as before.

set(LUM_LAZY_LIBRARIES_SUPPORTED FALSE)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(LUM_LAZY_LIBRARIES_SUPPORTED TRUE)
endif()
option(LUMETRA_LAZY_LIBRARIES "Bind the program's rarely used big libraries on first use" ON)
if(LUM_LAZY_LIBRARIES_SUPPORTED AND LUMETRA_LAZY_LIBRARIES)
  enable_language(ASM)
endif()

# The shared library file behind an imported target: its location (of its
# first imported configuration where it has no plain one), or else the first
# of the libraries it links.
function(_lum_library_file out imported)
  if(NOT TARGET ${imported})
    message(FATAL_ERROR "lum_lazy_library: no target ${imported}")
  endif()
  if(ARGC GREATER 2)
    # lib<name>.so among the target's libraries.
    set(wanted "${ARGV2}")
    get_target_property(libraries ${imported} INTERFACE_LINK_LIBRARIES)
    foreach(library IN LISTS libraries)
      get_filename_component(file_name "${library}" NAME)
      if(file_name STREQUAL "lib${wanted}.so")
        set(${out} "${library}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    message(FATAL_ERROR "lum_lazy_library: ${imported} links no lib${wanted}.so")
  endif()
  get_target_property(file ${imported} IMPORTED_LOCATION)
  if(NOT file)
    get_target_property(configs ${imported} IMPORTED_CONFIGURATIONS)
    if(configs)
      list(GET configs 0 config)
      get_target_property(file ${imported} IMPORTED_LOCATION_${config})
    endif()
  endif()
  if(NOT file)
    get_target_property(libraries ${imported} INTERFACE_LINK_LIBRARIES)
    if(libraries)
      list(GET libraries 0 file)
    endif()
  endif()
  if(NOT file)
    message(FATAL_ERROR "lum_lazy_library: ${imported} names no library file")
  endif()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

function(lum_lazy_library target)
  cmake_parse_arguments(LL "" "NAME;FROM;LIBRARY;SONAME;MATCH" "FUNCTIONS" ${ARGN})
  if(NOT LUM_LAZY_LIBRARIES_SUPPORTED OR NOT LUMETRA_LAZY_LIBRARIES)
    return()
  endif()
  if(LL_FUNCTIONS)
    _lum_lazy_entry_points(${target} "${LL_NAME}" "${LL_SONAME}" ${LL_FUNCTIONS})
    return()
  endif()
  foreach(arg NAME FROM MATCH)
    if(NOT LL_${arg})
      message(FATAL_ERROR "lum_lazy_library(${target}): ${arg} is required")
    endif()
  endforeach()
  _lum_library_file(LL_FILE ${LL_FROM} ${LL_LIBRARY})
  if(NOT EXISTS "${LL_FILE}")
    message(FATAL_ERROR "lum_lazy_library(${target}): ${LL_FILE} does not exist")
  endif()
  execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${LL_FILE}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lum_lazy_library(${target}): ${CMAKE_NM} ${LL_FILE} failed: ${err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${LL_FILE}")
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${LL_FILE}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\n]+)")
    message(FATAL_ERROR "lum_lazy_library(${target}): no SONAME in ${LL_FILE}")
  endif()
  set(LL_SONAME "${CMAKE_MATCH_1}")

  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    # "<address> T <name>[@[@]<version>]"
    if(line MATCHES "^[0-9a-fA-F]+ T ([A-Za-z_][A-Za-z0-9_]*)")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "${LL_MATCH}")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "lum_lazy_library(${target}): no function of ${LL_FILE} matches ${LL_MATCH}")
  endif()
  _lum_lazy_entry_points(${target} "${LL_NAME}" "${LL_SONAME}" ${names})
  set_property(TARGET ${target} APPEND PROPERTY LUM_LAZY_FILES "${LL_FILE}")
endfunction()

# Writes and adds the entry points of `names` (see above).
function(_lum_lazy_entry_points target tag soname)
  set(names ${ARGN})
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(LENGTH names count)
  set(LL_NAME "${tag}")
  set(LL_SONAME "${soname}")
  if(NOT LL_NAME OR NOT LL_SONAME)
    message(FATAL_ERROR "lum_lazy_library(${target}): NAME and SONAME are required")
  endif()

  set(slots "lumetra_lazy_${LL_NAME}_slots")
  set(bind "lumetra_lazy_${LL_NAME}_bind")
  set(common "lumetra_lazy_${LL_NAME}_common")
  set(asm "/* Generated by lum_lazy_library for ${LL_SONAME}; do not edit. */\n")
  string(APPEND asm "\t.text\n")
  set(cpp "// Generated by lum_lazy_library for ${LL_SONAME}; do not edit.\n")
  string(APPEND cpp "#include <atomic>\n#include <cstddef>\n\n#include \"quarv-engine/util/lazylib/lazylib.h\"\n\n")
  string(APPEND cpp "namespace {\nconstexpr const char* kNames[${count}] = {\n")
  set(index 0)
  foreach(name IN LISTS names)
    math(EXPR offset "${index} * 8")
    string(APPEND asm "\t.p2align 4\n\t.globl ${name}\n\t.type ${name}, @function\n${name}:\n")
    string(APPEND asm "\tmovq ${slots}+${offset}(%rip), %r11\n\ttestq %r11, %r11\n\tjz 1f\n\tjmp *%r11\n")
    string(APPEND asm "1:\tmovl $${index}, %r11d\n\tjmp ${common}\n\t.size ${name}, .-${name}\n")
    string(APPEND cpp "    \"${name}\",\n")
    math(EXPR index "${index} + 1")
  endforeach()
  # The first call of an entry point: keep every register that can carry an
  # argument (and %al, the vector count of a variadic call, and %r10), bind,
  # and go on to the bound function as if it had been called directly.
  string(APPEND asm "\t.p2align 4\n\t.type ${common}, @function\n${common}:\n")
  foreach(reg rdi rsi rdx rcx r8 r9 rax r10)
    string(APPEND asm "\tpushq %${reg}\n")
  endforeach()
  string(APPEND asm "\tsubq $136, %rsp\n")
  foreach(i RANGE 7)
    math(EXPR offset "${i} * 16")
    string(APPEND asm "\tmovdqu %xmm${i}, ${offset}(%rsp)\n")
  endforeach()
  string(APPEND asm "\tmovl %r11d, %edi\n\tcall ${bind}@PLT\n\tmovq %rax, %r11\n")
  foreach(i RANGE 7)
    math(EXPR offset "${i} * 16")
    string(APPEND asm "\tmovdqu ${offset}(%rsp), %xmm${i}\n")
  endforeach()
  string(APPEND asm "\taddq $136, %rsp\n")
  foreach(reg r10 rax r9 r8 rcx rdx rsi rdi)
    string(APPEND asm "\tpopq %${reg}\n")
  endforeach()
  string(APPEND asm "\tjmp *%r11\n\t.size ${common}, .-${common}\n")
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")

  string(APPEND cpp "};\n}  // namespace\n\n")
  string(APPEND cpp "extern \"C\" {\nstd::atomic<void*> ${slots}[${count}];\n}\n\n")
  string(APPEND cpp "namespace {\nconstinit lumetra::lazylib::Library library{\"${LL_SONAME}\", kNames, ${slots}, ${count}, {}, nullptr};\n}  // namespace\n\n")
  string(APPEND cpp "extern \"C\" void* ${bind}(unsigned index) { return lumetra::lazylib::Resolve(library, index); }\n")

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/lazy_${LL_NAME}")
  file(MAKE_DIRECTORY "${dir}")
  # Written only when changed, so that a new configure rebuilds nothing.
  foreach(pair "entry_points.S;asm" "binding.cpp;cpp")
    list(GET pair 0 file)
    list(GET pair 1 var)
    file(WRITE "${dir}/${file}.new" "${${var}}")
    file(COPY_FILE "${dir}/${file}.new" "${dir}/${file}" ONLY_IF_DIFFERENT)
    file(REMOVE "${dir}/${file}.new")
  endforeach()
  target_sources(${target} PRIVATE "${dir}/entry_points.S" "${dir}/binding.cpp")
  set_property(TARGET ${target} APPEND PROPERTY LUM_LAZY_SONAMES "${LL_SONAME}")
  target_link_libraries(${target} PRIVATE quarv_engine_util_lazylib)
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
endfunction()
