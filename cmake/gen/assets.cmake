# The embedded pages: tools/asset_gen compresses every file of ui/ with
# Brotli and computes the script hashes of the content security policy.
file(GLOB_RECURSE GLIMWADE_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
add_executable(glimwade_asset_gen ${CMAKE_SOURCE_DIR}/tools/asset_gen.cpp)
target_compile_features(glimwade_asset_gen PRIVATE cxx_std_20)
target_compile_options(glimwade_asset_gen PRIVATE ${GLIMWADE_WARNINGS})
target_link_libraries(glimwade_asset_gen PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
set(GLIMWADE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets_data.cpp)
add_custom_command(OUTPUT ${GLIMWADE_ASSETS_CPP}
  COMMAND glimwade_asset_gen ${CMAKE_SOURCE_DIR}/ui ${GLIMWADE_ASSETS_CPP}
  DEPENDS glimwade_asset_gen ${GLIMWADE_UI_FILES}
  COMMENT "Embedding ui/"
  VERBATIM)
list(APPEND GENERATED_SOURCES ${GLIMWADE_ASSETS_CPP})
