# The updater's public key: the minisign public-key file named by the build
# setting, embedded as text (the configuration encodes it as base64).
file(READ ${GLIMWADE_UPDATER_PUBKEY_FILE} GLIMWADE_UPDATER_PUBKEY_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${GLIMWADE_UPDATER_PUBKEY_FILE})
configure_file(${CMAKE_SOURCE_DIR}/cmake/gen/updater_pubkey.h.in
  ${CMAKE_BINARY_DIR}/generated/updater_pubkey.h @ONLY)
