# Builds the page (renderer/) with Node into ${TROVALEX_PAGE_DIR}; the asset embedder then compiles it in.
find_program(NODE_EXECUTABLE node REQUIRED)
set(TROVALEX_PAGE_DIR "${CMAKE_BINARY_DIR}/page")
set(TROVALEX_PAGE_STAMP "${CMAKE_BINARY_DIR}/page.stamp")

file(GLOB_RECURSE TROVALEX_PAGE_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/renderer/*")
list(FILTER TROVALEX_PAGE_SOURCES EXCLUDE REGEX "/node_modules/")

add_custom_command(
  OUTPUT "${TROVALEX_PAGE_STAMP}"
  COMMAND "${NODE_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/renderer/build.mjs"
          --out "${TROVALEX_PAGE_DIR}" --config "${TROVALEX_CONFIG_FILE}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${TROVALEX_PAGE_STAMP}"
  DEPENDS ${TROVALEX_PAGE_SOURCES} "${TROVALEX_CONFIG_FILE}"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Building the page"
  VERBATIM)
add_custom_target(trovalex_page DEPENDS "${TROVALEX_PAGE_STAMP}")
