# gRPC, protobuf and abseil from their static archives.
#
# Linked as shared libraries they are some fifty of the sixty libraries the
# loader maps, relocates and binds before `quvex` runs its first line: most
# of what a short command costs (`quvex version`). With LUMETRA_STATIC_GRPC
# every imported target of the three packages (and of the c-ares and RE2
# libraries behind gRPC) gets a static twin, lumstatic::<name>, on the
# package's archive, and the folders' libraries (lum_library) link a choice
# of the two that the program decides: a program with the target property
# LUM_STATIC_GRPC (lum_static_grpc) links the twins, every other program the
# shared libraries as before. The libraries they sit on (OpenSSL, zlib, the
# C and C++ libraries) stay shared: libraries the program loads later use
# them too, and must find the same ones.
#
# The program exports none of the archives' symbols (an executable exports
# only what a shared library it links refers to), so a library loaded later
# cannot bind to them.
#
# On by default in the optimised builds, the ones deployed and measured. The
# sanitizer build links the folders' libraries as shared libraries, each of
# which would carry a copy of its own: with those it is off and cannot be
# turned on. The global property LUM_STATIC_GRPC_SONAMES lists the shared
# libraries that the archives replace, for the check that a program linking
# the twins needs none of them.

if(LUMETRA_SANITIZE OR LUMETRA_TSAN OR LUMETRA_SHARED_LIBS)
  set(_lum_static_grpc_default OFF)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_lum_static_grpc_default ON)
else()
  set(_lum_static_grpc_default OFF)
endif()
option(LUMETRA_STATIC_GRPC "Link gRPC, protobuf and abseil from their static archives" ${_lum_static_grpc_default})

if(NOT LUMETRA_STATIC_GRPC)
  return()
endif()
# (LUMETRA_SHARED_LIBS is defined later; it defaults to LUMETRA_SANITIZE.)
if(LUMETRA_SHARED_LIBS OR (LUMETRA_SANITIZE AND NOT DEFINED LUMETRA_SHARED_LIBS))
  message(FATAL_ERROR "LUMETRA_STATIC_GRPC needs the folders' libraries to be static (LUMETRA_SHARED_LIBS=OFF): "
    "each shared one would carry a copy of its own")
endif()

# The archive beside a shared library file: <dir>/libx.so[.N...] -> <dir>/libx.a.
function(_lum_static_archive out file)
  if(NOT file MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    message(FATAL_ERROR "LUMETRA_STATIC_GRPC: ${file} is not a shared library file")
  endif()
  set(archive "${CMAKE_MATCH_1}.a")
  if(NOT EXISTS "${archive}")
    message(FATAL_ERROR "LUMETRA_STATIC_GRPC: no static archive ${archive} beside ${file}")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# Appends the SONAME of a shared library file to the list `out`.
function(_lum_soname out file)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${file}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT headers MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\n]+)")
    message(FATAL_ERROR "LUMETRA_STATIC_GRPC: no SONAME in ${file}")
  endif()
  set(list ${${out}})
  list(APPEND list "${CMAKE_MATCH_1}")
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# The packages' targets whose archives stand in for them.
set(_lum_static_grpc_pattern "^(gRPC::|absl::|protobuf::libprotobuf$|c-ares::cares$|re2::re2$)")

# The static twin of a package target: lumstatic::<name, "::" as "__">.
function(_lum_static_twin_name out target)
  string(REPLACE "::" "__" name "${target}")
  set(${out} "lumstatic::${name}" PARENT_SCOPE)
endfunction()

set(_lum_static_sonames "")
get_property(_lum_imported DIRECTORY PROPERTY IMPORTED_TARGETS)
foreach(target IN LISTS _lum_imported)
  # (The code generator's library, on protoc's, is no program's.)
  if(NOT target MATCHES "${_lum_static_grpc_pattern}" OR target STREQUAL "gRPC::grpc_plugin_support")
    continue()
  endif()
  get_target_property(type ${target} TYPE)
  _lum_static_twin_name(twin ${target})
  if(type MATCHES "^(SHARED|UNKNOWN)_LIBRARY$")
    get_target_property(file ${target} IMPORTED_LOCATION)
    if(NOT file)
      get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
      list(GET configs 0 config)
      get_target_property(file ${target} IMPORTED_LOCATION_${config})
    endif()
    _lum_soname(_lum_static_sonames "${file}")
    _lum_static_archive(archive "${file}")
    add_library(${twin} STATIC IMPORTED GLOBAL)
    set_target_properties(${twin} PROPERTIES IMPORTED_LOCATION "${archive}" IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX")
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    add_library(${twin} INTERFACE IMPORTED GLOBAL)
  else()
    continue()
  endif()
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
      INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES INTERFACE_LINK_OPTIONS INTERFACE_LINK_DIRECTORIES)
    get_target_property(value ${target} ${property})
    if(value)
      set_target_properties(${twin} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  # What the target links, with the package targets replaced by their twins
  # (and RE2's -lre2 by its archive).
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  set(twin_links "")
  foreach(item IN LISTS links)
    if(item MATCHES "^\\$<LINK_ONLY:([^<>]+)>$")
      set(inner "${CMAKE_MATCH_1}")
      if(inner MATCHES "${_lum_static_grpc_pattern}")
        _lum_static_twin_name(inner_twin "${inner}")
        set(item "$<LINK_ONLY:${inner_twin}>")
      endif()
    elseif(item MATCHES "${_lum_static_grpc_pattern}")
      _lum_static_twin_name(item "${item}")
    elseif(item STREQUAL "-lre2")
      find_library(LUM_RE2_LIBRARY NAMES re2)
      if(NOT LUM_RE2_LIBRARY)
        message(FATAL_ERROR "LUMETRA_STATIC_GRPC: RE2's library not found")
      endif()
      _lum_soname(_lum_static_sonames "${LUM_RE2_LIBRARY}")
      _lum_static_archive(item "${LUM_RE2_LIBRARY}")
    elseif(item MATCHES "(gRPC|absl|protobuf|re2|c-ares)::")
      message(FATAL_ERROR "LUMETRA_STATIC_GRPC: ${target} links ${item}, which has no static twin")
    endif()
    list(APPEND twin_links "${item}")
  endforeach()
  if(twin_links)
    set_target_properties(${twin} PROPERTIES INTERFACE_LINK_LIBRARIES "${twin_links}")
  endif()
endforeach()

list(REMOVE_DUPLICATES _lum_static_sonames)
set_property(GLOBAL PROPERTY LUM_STATIC_GRPC_SONAMES "${_lum_static_sonames}")

# The link items ARGN of a folder's library, each package target replaced by
# the choice between it and its twin (the twin for the programs that set
# LUM_STATIC_GRPC).
function(lum_static_grpc_items out)
  set(result "")
  foreach(item IN LISTS ARGN)
    if(item MATCHES "${_lum_static_grpc_pattern}" AND TARGET "${item}")
      _lum_static_twin_name(twin "${item}")
      set(item "$<IF:$<BOOL:$<TARGET_PROPERTY:LUM_STATIC_GRPC>>,${twin},${item}>")
    endif()
    list(APPEND result "${item}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Links `target` (a program) with the archives instead of the shared
# libraries.
function(lum_static_grpc target)
  set_target_properties(${target} PROPERTIES LUM_STATIC_GRPC ON)
endfunction()
