# The public key that update packages are checked with (generated/update_key.hpp): config/app.json's
# "updater.pubkey" as shipped. The test build makes its own key pair once per build tree (minisign, no
# password) and compiles in its public key, so its tests and the packaging script sign with the secret key.
set(TROVALEX_UPDATE_PUBKEY "${CFG_UPDATER_PUBKEY}")
if(TROVALEX_TEST_HOOKS)
  find_program(MINISIGN_EXECUTABLE minisign REQUIRED)
  find_program(BASE64_EXECUTABLE base64 REQUIRED)
  set(TROVALEX_TEST_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-key")
  set(TROVALEX_TEST_UPDATE_SECRET_KEY "${TROVALEX_TEST_UPDATE_KEY_DIR}/test.key")
  set(TROVALEX_TEST_UPDATE_PUBLIC_KEY "${TROVALEX_TEST_UPDATE_KEY_DIR}/test.pub")
  if(NOT EXISTS "${TROVALEX_TEST_UPDATE_SECRET_KEY}")
    file(MAKE_DIRECTORY "${TROVALEX_TEST_UPDATE_KEY_DIR}")
    execute_process(
      COMMAND "${MINISIGN_EXECUTABLE}" -G -W -f -p "${TROVALEX_TEST_UPDATE_PUBLIC_KEY}"
              -s "${TROVALEX_TEST_UPDATE_SECRET_KEY}"
      RESULT_VARIABLE _minisign_rc OUTPUT_QUIET)
    if(NOT _minisign_rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test build's update key pair")
    endif()
  endif()
  execute_process(COMMAND "${BASE64_EXECUTABLE}" -w0 "${TROVALEX_TEST_UPDATE_PUBLIC_KEY}"
                  OUTPUT_VARIABLE TROVALEX_UPDATE_PUBKEY RESULT_VARIABLE _base64_rc)
  if(NOT _base64_rc EQUAL 0)
    message(FATAL_ERROR "could not read the test build's update public key")
  endif()
endif()
configure_file("${CMAKE_SOURCE_DIR}/src/update/update_key.hpp.in" "${TROVALEX_GENERATED_DIR}/update_key.hpp" @ONLY)
