# The updater's public key: the minisign public-key file named by the build
# setting GLIMWADE_UPDATER_PUBKEY_FILE, embedded as text (the configuration
# encodes it as base64). Without the setting (development and test builds)
# the build makes a test key pair of its own in test-keys/ of the build
# folder, once; tests sign update packages with its secret key. No secret
# key lives in the source tree.
set(GLIMWADE_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
if(NOT EXISTS ${GLIMWADE_TEST_KEY_DIR}/updater-test.pub OR NOT EXISTS ${GLIMWADE_TEST_KEY_DIR}/updater-test.key)
  file(MAKE_DIRECTORY ${GLIMWADE_TEST_KEY_DIR})
  try_run(keygen_run keygen_compiled ${CMAKE_BINARY_DIR}/test-keygen
    SOURCES ${CMAKE_SOURCE_DIR}/tools/test_key_gen.cpp
    LINK_LIBRARIES PkgConfig::SODIUM
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE keygen_compile_log
    RUN_OUTPUT_VARIABLE keygen_run_log
    ARGS ${GLIMWADE_TEST_KEY_DIR})
  if(NOT keygen_compiled OR NOT keygen_run EQUAL 0)
    message(FATAL_ERROR "cannot make the updater's test key pair:\n${keygen_compile_log}\n${keygen_run_log}")
  endif()
endif()
set(GLIMWADE_TEST_UPDATER_SECRET_KEY ${GLIMWADE_TEST_KEY_DIR}/updater-test.key)

set(GLIMWADE_UPDATER_PUBKEY_IN_USE "${GLIMWADE_UPDATER_PUBKEY_FILE}")
# Build folders configured when the test key still lay in the source tree.
if(GLIMWADE_UPDATER_PUBKEY_IN_USE STREQUAL "${CMAKE_SOURCE_DIR}/config/updater-test.pub"
   AND NOT EXISTS ${GLIMWADE_UPDATER_PUBKEY_IN_USE})
  set(GLIMWADE_UPDATER_PUBKEY_IN_USE "")
endif()
if(GLIMWADE_UPDATER_PUBKEY_IN_USE STREQUAL "")
  set(GLIMWADE_UPDATER_PUBKEY_IN_USE ${GLIMWADE_TEST_KEY_DIR}/updater-test.pub)
elseif(NOT EXISTS ${GLIMWADE_UPDATER_PUBKEY_IN_USE})
  message(FATAL_ERROR "GLIMWADE_UPDATER_PUBKEY_FILE names no file: ${GLIMWADE_UPDATER_PUBKEY_IN_USE}")
endif()
file(READ ${GLIMWADE_UPDATER_PUBKEY_IN_USE} GLIMWADE_UPDATER_PUBKEY_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GLIMWADE_UPDATER_PUBKEY_IN_USE})
configure_file(${CMAKE_SOURCE_DIR}/cmake/gen/updater_pubkey.h.in
  ${CMAKE_BINARY_DIR}/generated/updater_pubkey.h @ONLY)
