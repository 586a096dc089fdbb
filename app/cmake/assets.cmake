# The page, compiled into the program: the front end's tool chain builds it
# into the build folder (dist/ at the top of the source tree), and pack-assets
# turns that folder into one generated source, the library tlm_assets.
#
# The generated source depends on every file of the front end that can change
# its output, the lock file included, so a changed dependency rebuilds the
# page. pack-assets leaves an unchanged source untouched, and the custom
# command restats its output, so an unchanged page recompiles nothing.

find_program(TLM_NPM npm REQUIRED)

add_executable(pack-assets build-tools/pack_assets.cpp)
# The shell library brings the Brotli encoder, OpenSSL and the table's types.
target_link_libraries(pack-assets PRIVATE tlm_shell)

set(TLM_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(TLM_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)
set(TLM_EMBEDDED_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)

file(GLOB_RECURSE TLM_WEB_SOURCES CONFIGURE_DEPENDS ${TLM_WEB_DIR}/src/*)
file(GLOB TLM_WEB_PROJECT_FILES CONFIGURE_DEPENDS
  ${TLM_WEB_DIR}/index.html
  ${TLM_WEB_DIR}/package.json
  ${TLM_WEB_DIR}/package-lock.json
  ${TLM_WEB_DIR}/vite.config.*
  ${TLM_WEB_DIR}/tsconfig*.json
  ${TLM_WEB_DIR}/svelte.config.*)

add_custom_command(
  OUTPUT ${TLM_EMBEDDED_ASSETS}
  COMMAND ${TLM_NPM} run build
  COMMAND pack-assets ${TLM_DIST_DIR} ${TLM_EMBEDDED_ASSETS}
  WORKING_DIRECTORY ${TLM_WEB_DIR}
  DEPENDS ${TLM_WEB_SOURCES} ${TLM_WEB_PROJECT_FILES} pack-assets
  COMMENT "Building the front end and packing it into embedded_assets.cpp"
  VERBATIM)

add_library(tlm_assets STATIC ${TLM_EMBEDDED_ASSETS})
target_link_libraries(tlm_assets PUBLIC tlm_shell)
