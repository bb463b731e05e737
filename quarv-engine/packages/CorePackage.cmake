# The core package beside `quvex`: tools/quvex-agent/<release>/
# quvex-agent-Linux-<architecture>.tar.gz holding the agent, its group
# controller program and its launch script at the top level, and an empty
# tool-integrations folder. The deploy stages copy the archive to a target and unpack it into
# <deploy root>/quvex-agent/<release>, where the launch script starts the
# agent. Rebuilt whenever the agent or the script changes; `quvex` depends on
# it so a built `quvex` always has its core package.
# The architecture word of the build host as the engine spells it.
set(_lum_arch "${CMAKE_HOST_SYSTEM_PROCESSOR}")
if(_lum_arch MATCHES "^(arm64|ARM64|aarch64)$")
  set(_lum_arch "aarch64")
elseif(_lum_arch MATCHES "^(AMD64|amd64|x86_64|x64)$")
  set(_lum_arch "x86_64")
endif()

set(LUMETRA_AGENT_BUNDLE_RELATIVE
  "tools/quvex-agent/${PROJECT_VERSION}/quvex-agent-Linux-${_lum_arch}.tar.gz"
  CACHE INTERNAL "The agent bundle's path inside the core package")
set(_lum_script "${PROJECT_SOURCE_DIR}/quarv-engine/agent/verify-and-launch.sh")
set(_lum_stamp "${CMAKE_CURRENT_BINARY_DIR}/core_package.stamp")

add_custom_command(
  OUTPUT "${_lum_stamp}"
  COMMAND "${CMAKE_COMMAND}"
    "-DAGENT=$<TARGET_FILE:quvex-agent>"
    "-DCONTROLLER=$<TARGET_FILE:quvex-agent-gc>"
    "-DSCRIPT=${_lum_script}"
    "-DOUTPUT=$<TARGET_FILE_DIR:quvex>/${LUMETRA_AGENT_BUNDLE_RELATIVE}"
    "-DINTEGRATIONS=$<TARGET_FILE_DIR:quvex>/tool-integrations"
    "-DSTAGING=${CMAKE_CURRENT_BINARY_DIR}/core_package_staging"
    "-DSTAMP=${_lum_stamp}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/MakeToolBundle.cmake"
  DEPENDS quvex-agent quvex-agent-gc "$<TARGET_FILE:quvex-agent>" "$<TARGET_FILE:quvex-agent-gc>" "${_lum_script}" "${CMAKE_CURRENT_SOURCE_DIR}/MakeToolBundle.cmake"
  COMMENT "Packing the core agent bundle"
  VERBATIM)
add_custom_target(quvex_core_package ALL DEPENDS "${_lum_stamp}")
