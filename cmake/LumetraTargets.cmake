# Helpers that keep the tree's shape visible in the build: every source folder
# is one library whose target name follows its path (quarv-engine/message ->
# quarv_engine_message), tests sit next to the code they test.

function(lum_path_target_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# lum_library(SOURCES a.cpp b.cpp [DEPS x y] [PRIVATE_DEPS z] [HEADER_ONLY])
# Creates the folder's library; its include root is the repository root so
# code includes "quarv-engine/message/message.h".
function(lum_library)
  cmake_parse_arguments(L "HEADER_ONLY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  lum_path_target_name(name)
  if(L_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  else()
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  endif()
  set(LUM_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# lum_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK name]
#          [ENVIRONMENT_MODIFICATION op ...])
# RESOURCE_LOCK keeps ctest from running the test cases together with other
# tests holding the same lock (used by tests that hand loopback ports from one
# process to another, which parallel tests could otherwise take meanwhile).
# ENVIRONMENT_MODIFICATION changes the environment of the test cases (ctest's
# property of that name), e.g. "ASAN_OPTIONS=path_list_append:detect_leaks=0".
function(lum_test)
  if(NOT LUMETRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENVIRONMENT_MODIFICATION" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    LUMETRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMETRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A test that hangs fails after five minutes instead of holding the run.
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENVIRONMENT_MODIFICATION)
    list(APPEND props ENVIRONMENT_MODIFICATION "${T_ENVIRONMENT_MODIFICATION}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# lum_embed(TARGET tgt FILE path SYMBOL name [NAMESPACE ns])
# Compiles a file's bytes into `tgt` as `std::string_view ns::name()`.
function(lum_embed)
  cmake_parse_arguments(E "" "TARGET;FILE;SYMBOL;NAMESPACE" "" ${ARGN})
  get_filename_component(abs "${E_FILE}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${abs} -DOUTPUT=${out} -DSYMBOL=${E_SYMBOL}
            -DNAMESPACE=${E_NAMESPACE} -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    DEPENDS "${abs}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${out}")
endfunction()

# Adds every direct child folder that has a CMakeLists.txt, in name order, so
# a new package only needs its own folder (the build notices new folders
# without a manual re-configure).
function(lum_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
