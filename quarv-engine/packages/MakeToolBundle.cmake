# Packs AGENT, its group controller program CONTROLLER and SCRIPT side by
# side at the top level of the gzip tar archive OUTPUT (written beside its
# final name, then renamed), makes the empty folder INTEGRATIONS and touches
# STAMP. STAGING is a scratch folder.
foreach(var AGENT CONTROLLER SCRIPT OUTPUT INTEGRATIONS STAGING STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeToolBundle.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}")
# file(COPY) keeps the permissions, so the agent stays executable.
file(COPY "${AGENT}" "${CONTROLLER}" "${SCRIPT}" DESTINATION "${STAGING}")
get_filename_component(agent_name "${AGENT}" NAME)
get_filename_component(controller_name "${CONTROLLER}" NAME)
get_filename_component(script_name "${SCRIPT}" NAME)

get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUTPUT}.partial" -- "${agent_name}" "${controller_name}" "${script_name}"
  WORKING_DIRECTORY "${STAGING}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.partial")
  message(FATAL_ERROR "packing ${OUTPUT} failed: ${rc}")
endif()
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${INTEGRATIONS}")
file(TOUCH "${STAMP}")
