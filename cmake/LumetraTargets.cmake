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
  if(LUMETRA_STATIC_GRPC)
    # gRPC, protobuf and abseil as the program decides (LumetraStaticGrpc).
    lum_static_grpc_items(L_DEPS ${L_DEPS})
    lum_static_grpc_items(L_PRIVATE_DEPS ${L_PRIVATE_DEPS})
  endif()
  if(L_HEADER_ONLY)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  else()
    add_library(${name} ${LUM_LIBRARY_KIND} ${L_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
    get_target_property(kind ${name} TYPE)
    if(kind STREQUAL "SHARED_LIBRARY")
      # A static library's private dependencies still reach the programs that
      # link it; a shared one's would not. Programs link the same libraries
      # either way.
      target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_PRIVATE_DEPS})
    else()
      target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    endif()
  endif()
  # What the library links privately, as declared: a shared library links
  # it publicly (above), and the include check still holds its users to the
  # declaration.
  set_property(TARGET ${name} PROPERTY LUM_DEPS ${L_DEPS})
  set_property(TARGET ${name} PROPERTY LUM_PRIVATE_DEPS ${L_PRIVATE_DEPS})
  set(LUM_LIBRARY ${name} PARENT_SCOPE)
endfunction()

# lum_test_library(<the arguments of lum_library>)
# A library of the tests' helpers (fixtures, fake peers, recordings for
# tests): built like any other library, and declared as the tests' own, so
# that the include check refuses it to production code (no library or program
# outside the tests may link it or include its headers) and lets it use every
# floor, as the tests do. A helper library made otherwise (add_library) or a
# program that only tests start is declared with lum_test_helper.
function(lum_test_library)
  lum_library(${ARGN})
  lum_test_helper(${LUM_LIBRARY})
  set(LUM_LIBRARY ${LUM_LIBRARY} PARENT_SCOPE)
endfunction()

# lum_test_helper(<target>...)
# Declares targets that exist only for the tests (a program a test starts, a
# library a test loads) as test code, like lum_test_library's.
function(lum_test_helper)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY LUM_TEST_HELPER TRUE)
  endforeach()
endfunction()

# lum_test(NAME name SOURCES ... [DEPS ...] [LABELS label] [RESOURCE_LOCK name
#          [LOCKED_CASES pattern ...]] [SERIAL_CASES pattern ...]
#          [ENVIRONMENT_MODIFICATION op ...])
# RESOURCE_LOCK keeps ctest from running the test cases together with other
# tests holding the same lock, for tests that share something of the machine
# that cannot be made their own. Every case of the program takes it, unless
# LOCKED_CASES names the ones that need it: GoogleTest patterns
# ("Suite.Case", "Suite.*"), each case registered once, with the lock when a
# pattern matches it and without it otherwise. Loopback ports need no lock:
# testsupport's FreePort reserves each port for its process across every test
# run on the machine. The locks in use:
#   local_agent_target_lock   the target lock of the agents the product starts
#                             on this machine: one file, /tmp/quvex/lockfile_v2,
#                             whatever the agent's user, home or TMPDIR, which
#                             runs, readiness and option checks, target info
#                             and Android package lists hold while they work.
#                             Cases that make an agent take it would wait for
#                             each other's runs and time out, and the cases
#                             that check the lock's own waits and time-outs
#                             would see another test's holder; cases that
#                             only start a daemon, deploy or test a
#                             connection do not take it
#   quvex_agent_sudo_users    the sudoers rule of the agent's sudo test users
#   corlith_annotate_names    the annotation channel's abstract socket names,
#                             where a test cannot get a network namespace
#   script_cpu_limits         the script calls that load the machine most
#                             (each runs for seconds of CPU time in one engine
#                             call), so that they do not run together
# SERIAL_CASES names cases (patterns as above) that ctest runs with no other
# test beside them: a script call that must reach its heap limit within its
# CPU time limit, which a loaded machine's shared caches and memory bandwidth
# (and a busy sibling of its core) can slow past it. A serial case needs no
# lock.
# ENVIRONMENT_MODIFICATION changes the environment of the test cases (ctest's
# property of that name), e.g. "ASAN_OPTIONS=path_list_append:detect_leaks=0".
function(lum_test)
  if(NOT LUMETRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT"
    "SOURCES;DEPS;LABELS;ENVIRONMENT_MODIFICATION;LOCKED_CASES;SERIAL_CASES" ${ARGN})
  if(T_LOCKED_CASES AND NOT T_RESOURCE_LOCK)
    message(FATAL_ERROR "lum_test(${T_NAME}): LOCKED_CASES without a RESOURCE_LOCK")
  endif()
  foreach(pattern IN LISTS T_LOCKED_CASES T_SERIAL_CASES)
    # The patterns are joined into one GoogleTest filter, and its negation
    # registers the other cases: a pattern of its own must not hold the
    # filter's separators.
    if(pattern MATCHES "[-:]" OR NOT pattern MATCHES "\\.")
      message(FATAL_ERROR "lum_test(${T_NAME}): LOCKED_CASES pattern \"${pattern}\" is not Suite.Case")
    endif()
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock lum_test_main)
  target_compile_definitions(${T_NAME} PRIVATE
    LUMETRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMETRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A test that hangs fails after five minutes instead of holding the run;
  # TIMEOUT gives a program whose cases are long by design (kill-and-rerun
  # loops, replays of every seed prefix) more room under a loaded machine.
  set(props TIMEOUT 300)
  if(T_TIMEOUT)
    set(props TIMEOUT ${T_TIMEOUT})
  endif()
  if(LUMETRA_TSAN)
    # ThreadSanitizer runs our code about five times slower than the
    # AddressSanitizer build (the kill-and-reread crash tests, under half a
    # minute there, take two to three minutes under it), so its limit is
    # fifteen minutes.
    set(props TIMEOUT 900)
    # Whether the program links a library ThreadSanitizer cannot see into is
    # known only once every folder is added (lum_mark_tsan_blind_tests); the
    # label is filled in when the build files are generated.
    # The label is never empty: an empty value would shift the properties
    # that follow it (the resource lock, the environment) onto wrong names.
    set_property(GLOBAL APPEND PROPERTY LUM_TEST_PROGRAMS ${T_NAME})
    set(seen_label "${T_LABELS}")
    if(NOT seen_label)
      set(seen_label "tsan-seen")
    endif()
    list(APPEND props LABELS
      "$<IF:$<BOOL:$<TARGET_PROPERTY:${T_NAME},LUM_TSAN_BLIND>>,tsan-blind,${seen_label}>")
  elseif(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT_MODIFICATION)
    list(APPEND props ENVIRONMENT_MODIFICATION "${T_ENVIRONMENT_MODIFICATION}")
  endif()
  if(T_LOCKED_CASES OR T_SERIAL_CASES)
    list(JOIN T_LOCKED_CASES ":" locked)
    list(JOIN T_SERIAL_CASES ":" serial)
    # Each case is registered once: a serial case never also as a locked one.
    set(apart "${locked}")
    if(serial)
      gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        TEST_FILTER "${serial}"
        PROPERTIES ${props} RUN_SERIAL TRUE
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      set(apart "${serial}")
      if(locked)
        set(apart "${locked}:${serial}")
      endif()
    endif()
    if(locked)
      set(locked_filter "${locked}")
      if(serial)
        set(locked_filter "${locked}-${serial}")
      endif()
      gtest_discover_tests(${T_NAME}
        DISCOVERY_MODE PRE_TEST
        TEST_FILTER "${locked_filter}"
        PROPERTIES ${props} RESOURCE_LOCK "${T_RESOURCE_LOCK}"
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-${apart}"
      PROPERTIES ${props}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    return()
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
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

# lum_check_not_linked(<program> <sonames> [TEST <name>] [COMMAND <var>])
# Fails every link of `program` after which it, a library it loads at start
# or a library file of its LUM_LAZY_FILES (those it opens once running)
# needs one of the `sonames` (a list): a program linked from archives must
# not load a shared copy as well. With TEST, the same check is a test of
# that name where tests are built; COMMAND gives the check's command line.
function(lum_check_not_linked program sonames)
  cmake_parse_arguments(C "" "TEST;COMMAND" "" ${ARGN})
  find_program(LUM_LDD ldd)
  list(JOIN sonames ":" joined)
  set(check ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOBJDUMP=${CMAKE_OBJDUMP} -DLDD=${LUM_LDD}
    -DLIBRARIES=${joined} "-DLATER=$<JOIN:$<TARGET_PROPERTY:${program},LUM_LAZY_FILES>,:>"
    -P ${PROJECT_SOURCE_DIR}/cmake/check_not_linked.cmake)
  add_custom_command(TARGET ${program} POST_BUILD COMMAND ${check} VERBATIM)
  if(C_TEST AND LUMETRA_BUILD_TESTS)
    add_test(NAME ${C_TEST} COMMAND ${check})
  endif()
  if(C_COMMAND)
    set(${C_COMMAND} "${check}" PARENT_SCOPE)
  endif()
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

# Gathers every *_fuzzer program of the tree into the `fuzzers` target, which
# is what the fuzz preset builds: the rest of the tree (tests, benchmarks,
# programs) is not compiled for fuzzing. Called once every folder is added.
function(lum_fuzzers_target)
  set(found "")
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      if(t MATCHES "_fuzzer$")
        list(APPEND found "${t}")
      endif()
    endforeach()
  endwhile()
  if(NOT found)
    message(FATAL_ERROR "the fuzz build found no *_fuzzer program")
  endif()
  add_custom_target(fuzzers)
  add_dependencies(fuzzers ${found})
endfunction()

# ThreadSanitizer only sees the locks of code compiled with it. Debian's gRPC,
# protobuf (whose headers compiled for ThreadSanitizer do not match the
# uninstrumented library), JavaScriptCore, DuckDB, Mesa's EGL and Vulkan
# drivers and the JVM are not, so a test program that links one of them
# reports races inside them and can crash in them; so does one that starts or
# loads a program or library of ours that links them (its build dependencies
# count as links here). Such programs get the ctest
# label "tsan-blind", which the tsan test preset leaves out. Protobuf counts
# through the api_* schema libraries and gRPC; libraries that link it for
# other reasons (the analyser's core routes its log lines, the engine's
# utilities and the Perfetto reader use its messages) stay in the run, and
# the test programs that exercise protobuf messages themselves say so with
# lum_tsan_blind_test.
set(LUM_TSAN_BLIND_LIBRARIES "^(gRPC::|api_|PkgConfig::JSC$|duckdb::|EGL$|Vulkan::Vulkan$|JNI::|JVM$)")

# Marks a test program as one that runs code ThreadSanitizer cannot see into
# although no link says so (protobuf's message code, or DuckDB behind a
# library declared with lum_tsan_unseen_links), or whose outcome depends on
# asynchronous signals reaching a program of ours, which ThreadSanitizer's
# runtime delays and now and then loses (the reason is given where it is
# called).
function(lum_tsan_blind_test program)
  set_property(GLOBAL PROPERTY _LUM_TSAN_BLIND_TEST_${program} TRUE)
endfunction()

# Marks a test program as one that ThreadSanitizer sees whole although a
# program it starts links such a library: what it runs of that program never
# reaches the library (the reason is given where it is called). Its own links
# still count.
function(lum_tsan_seen_test program)
  set_property(GLOBAL PROPERTY _LUM_TSAN_SEEN_STARTS_${program} TRUE)
endfunction()

# A library whose own links to such libraries do not make its users blind:
# it calls into them only on paths that the tests running those paths mark
# with lum_tsan_blind_test (the Parquet writer reaches DuckDB only when a
# table is written).
function(lum_tsan_unseen_links target)
  set_property(GLOBAL PROPERTY _LUM_TSAN_UNSEEN_LINKS_${target} TRUE)
endfunction()

function(_lum_links_tsan_blind target out)
  get_property(known GLOBAL PROPERTY _LUM_TSAN_BLIND_${target} SET)
  if(known)
    get_property(result GLOBAL PROPERTY _LUM_TSAN_BLIND_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # Marks the target as being visited, so a cycle of static libraries ends.
  set_property(GLOBAL PROPERTY _LUM_TSAN_BLIND_${target} FALSE)
  set(result FALSE)
  get_target_property(type ${target} TYPE)
  set(items "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND items ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND items ${iface})
  endif()
  # Programs and libraries a test starts or loads are its build dependencies.
  get_target_property(started ${target} MANUALLY_ADDED_DEPENDENCIES)
  get_property(seenStarts GLOBAL PROPERTY _LUM_TSAN_SEEN_STARTS_${target})
  if(started AND NOT seenStarts)
    list(APPEND items ${started})
  endif()
  get_property(unseen GLOBAL PROPERTY _LUM_TSAN_UNSEEN_LINKS_${target})
  foreach(item IN LISTS items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" item "${item}")
    if(item MATCHES "${LUM_TSAN_BLIND_LIBRARIES}")
      if(unseen)
        # Neither the library nor what it links in turn.
        continue()
      endif()
      set(result TRUE)
      break()
    endif()
    if(TARGET "${item}")
      _lum_links_tsan_blind("${item}" sub)
      if(sub)
        set(result TRUE)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _LUM_TSAN_BLIND_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Sets LUM_TSAN_BLIND on every test program that links such a library; called
# once every folder is added.
function(lum_mark_tsan_blind_tests)
  get_property(programs GLOBAL PROPERTY LUM_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    _lum_links_tsan_blind(${program} blind)
    get_property(declared GLOBAL PROPERTY _LUM_TSAN_BLIND_TEST_${program})
    if(declared)
      set(blind TRUE)
    endif()
    set_target_properties(${program} PROPERTIES LUM_TSAN_BLIND ${blind})
  endforeach()
endfunction()
