# Builds the clip pipeline into one script (runtime/pipeline/pipeline.mjs in the build tree, installed
# beside the executable) and the header that holds its digest, which the program checks before running it.
set(TROVALEX_PIPELINE_BUILT "${CMAKE_BINARY_DIR}/runtime/pipeline/pipeline.mjs")
set(TROVALEX_PIPELINE_DIGEST_HEADER "${TROVALEX_GENERATED_DIR}/pipeline_digest.hpp")

file(GLOB_RECURSE TROVALEX_PIPELINE_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/runtime/pipeline/*.mjs"
  "${CMAKE_SOURCE_DIR}/renderer/src/editor/*.js"
  "${CMAKE_SOURCE_DIR}/renderer/src/app/*.js")
list(FILTER TROVALEX_PIPELINE_SOURCES EXCLUDE REGEX "/runtime/pipeline/live\\.mjs$")

add_custom_command(
  OUTPUT "${TROVALEX_PIPELINE_BUILT}" "${TROVALEX_PIPELINE_DIGEST_HEADER}"
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/runtime/pipeline/bundle.mjs" --out "${TROVALEX_PIPELINE_BUILT}"
  COMMAND "${CMAKE_COMMAND}" -DSCRIPT=${TROVALEX_PIPELINE_BUILT} -DHEADER=${TROVALEX_PIPELINE_DIGEST_HEADER}
          -P "${CMAKE_SOURCE_DIR}/cmake/PipelineDigest.cmake"
  DEPENDS ${TROVALEX_PIPELINE_SOURCES} "${CMAKE_SOURCE_DIR}/cmake/PipelineDigest.cmake"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Building the clip pipeline"
  VERBATIM)

# The caption fonts beside it (runtime/fonts), which the export hands to libass.
set(TROVALEX_FONTS_DIR "${CMAKE_BINARY_DIR}/runtime/fonts")
set(TROVALEX_FONTS_STAMP "${CMAKE_BINARY_DIR}/runtime/fonts.stamp")
add_custom_command(
  OUTPUT "${TROVALEX_FONTS_STAMP}"
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/runtime/pipeline/collect-fonts.mjs" --out "${TROVALEX_FONTS_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${TROVALEX_FONTS_STAMP}"
  DEPENDS "${CMAKE_SOURCE_DIR}/renderer/src/editor/captions/fonts.js" "${CMAKE_SOURCE_DIR}/runtime/pipeline/collect-fonts.mjs"
          "${CMAKE_SOURCE_DIR}/runtime/pipeline/render-export.mjs" "${CMAKE_SOURCE_DIR}/renderer/tools/preview-fonts.mjs"
          "${CMAKE_SOURCE_DIR}/package-lock.json"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Collecting the caption fonts"
  VERBATIM)
# The live clipper, beside the pipeline it runs.
set(TROVALEX_LIVE_BUILT "${CMAKE_BINARY_DIR}/runtime/pipeline/live.mjs")
add_custom_command(
  OUTPUT "${TROVALEX_LIVE_BUILT}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/runtime/pipeline/live.mjs" "${TROVALEX_LIVE_BUILT}"
  DEPENDS "${CMAKE_SOURCE_DIR}/runtime/pipeline/live.mjs"
  COMMENT "Copying the live clipper"
  VERBATIM)
add_custom_target(trovalex_pipeline ALL DEPENDS "${TROVALEX_PIPELINE_BUILT}" "${TROVALEX_PIPELINE_DIGEST_HEADER}" "${TROVALEX_FONTS_STAMP}"
                                                "${TROVALEX_LIVE_BUILT}")
