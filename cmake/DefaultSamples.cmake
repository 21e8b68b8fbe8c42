# The program's own default click and spoken cue samples, made at build time by
# scripts/make-default-samples.sh into ${PROJECT_BINARY_DIR}/share/quorvelle/{clicks,cues}: beside
# build/quorvelle, where the program looks for them when no packaged front end brings its own.
# Included after the program's target exists; the program depends on them.

set(QUORVELLE_SAMPLE_SCRIPT "${PROJECT_SOURCE_DIR}/scripts/make-default-samples.sh")
set(QUORVELLE_SAMPLE_FOLDER "${PROJECT_BINARY_DIR}/share/quorvelle")

find_program(QUORVELLE_SOX sox)
find_program(QUORVELLE_ESPEAK espeak-ng)
if(NOT QUORVELLE_SOX OR NOT QUORVELLE_ESPEAK)
  message(WARNING "sox or espeak-ng is missing (bash scripts/setup.sh installs them): the program is built "
                  "without its default click and spoken cues")
  return()
endif()

# The script names the files it writes; CMake re-reads the list when the script changes.
execute_process(COMMAND bash "${QUORVELLE_SAMPLE_SCRIPT}" --list
                OUTPUT_VARIABLE sample_list
                RESULT_VARIABLE sample_list_result)
if(NOT sample_list_result EQUAL 0)
  message(FATAL_ERROR "scripts/make-default-samples.sh --list failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVELLE_SAMPLE_SCRIPT}")
string(STRIP "${sample_list}" sample_list)
string(REPLACE "\n" ";" sample_list "${sample_list}")
set(sample_files "")
foreach(relative IN LISTS sample_list)
  list(APPEND sample_files "${QUORVELLE_SAMPLE_FOLDER}/${relative}")
endforeach()

add_custom_command(
  OUTPUT ${sample_files}
  COMMAND bash "${QUORVELLE_SAMPLE_SCRIPT}" "${QUORVELLE_SAMPLE_FOLDER}"
  DEPENDS "${QUORVELLE_SAMPLE_SCRIPT}"
  COMMENT "Making the default click and spoken cue samples in share/quorvelle"
  VERBATIM)
add_custom_target(quorvelle_default_samples DEPENDS ${sample_files})
add_dependencies(quorvelle quorvelle_default_samples)
