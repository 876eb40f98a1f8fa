# The compiled application context: configuration sources turned into constants, and the web
# client's build output packed into the asset table.

file(READ ${PROJECT_SOURCE_DIR}/config/app.json _quvo_app_json)

set(QUVO_APP_VERSION "1.0.1" CACHE STRING "Program version")
set(QUVO_APP_IDENTIFIER "im.quvo.desktop" CACHE STRING "Reverse-domain application identifier")
set(QUVO_WEB_HOST "quvo.app" CACHE STRING "The product's web host")
set(QUVO_UPDATE_ENDPOINT "https://${QUVO_WEB_HOST}/desktop/latest.json" CACHE STRING
    "Where the program reads its update manifest (https; plain http only to loopback)")
set(QUVO_API_ORIGINS "https://api.quvo.app wss://api.quvo.app" CACHE STRING
    "API server origins the page may connect to (https and wss)")
set(QUVO_MEDIA_ORIGINS "https://media.quvo.app wss://media.quvo.app" CACHE STRING
    "Media server origins the page may connect to (https and wss)")
set(QUVO_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEU3NzYzNzFBNkRFNjZBNwpSV1NuWnQ2bWNXTjNUbFhKS2R1ZEIzZWhhbE5zMTF6NDVyMHFLbkIvN3psSHkyQ1dDZ05UZTRsYQo="
    CACHE STRING "Public key that update packages must be signed with (Base64 minisign key file)")
# webAssetsDir of config/app.json, relative to config/, unless the cache names another folder.
string(JSON QUVO_WEB_ASSETS_DIR GET "${_quvo_app_json}" webAssetsDir)
get_filename_component(QUVO_WEB_ASSETS_DEFAULT "${PROJECT_SOURCE_DIR}/config/${QUVO_WEB_ASSETS_DIR}"
                       ABSOLUTE)
set(QUVO_WEB_DIST "${QUVO_WEB_ASSETS_DEFAULT}" CACHE PATH
    "The web client's desktop build, embedded into the shell")

if(NOT EXISTS "${QUVO_WEB_DIST}/index.html")
  message(FATAL_ERROR
    "The web client's desktop build is missing (${QUVO_WEB_DIST}/index.html).\n"
    "Build the web client first: `npm run build -w web` (scripts/build does it), "
    "or configure with -DQUVO_BUILD_SHELL=OFF for the portable code only.")
endif()

set(QUVO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/context)
file(MAKE_DIRECTORY ${QUVO_GENERATED_DIR})

function(quvo_raw_literal out_var text)
  set(${out_var} "R\"quvo(${text})quvo\"" PARENT_SCOPE)
endfunction()

configure_file(${PROJECT_SOURCE_DIR}/config/app.json ${QUVO_GENERATED_DIR}/app.json @ONLY)
file(READ ${QUVO_GENERATED_DIR}/app.json config_text)
file(READ ${PROJECT_SOURCE_DIR}/config/package.json package_text)
quvo_raw_literal(config_literal "${config_text}")
quvo_raw_literal(package_literal "${package_text}")

set(manifest_entries "")
file(READ ${PROJECT_SOURCE_DIR}/config/permissions/app.json app_manifest_text)
quvo_raw_literal(literal "${app_manifest_text}")
string(APPEND manifest_entries "    {\"__app__\", ${literal}},\n")
file(GLOB facility_manifests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/manifests/*.json)
foreach(file IN LISTS facility_manifests)
  file(READ ${file} text)
  string(JSON name GET "${text}" name)
  quvo_raw_literal(literal "${text}")
  string(APPEND manifest_entries "    {\"${name}\", ${literal}},\n")
endforeach()

set(capability_entries "")
file(GLOB capabilities CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/capabilities/*.json)
foreach(file IN LISTS capabilities)
  file(READ ${file} text)
  string(JSON id GET "${text}" identifier)
  quvo_raw_literal(literal "${text}")
  string(APPEND capability_entries "    {\"${id}\", ${literal}},\n")
endforeach()

set(script_entries "")
foreach(name IN ITEMS core autostart deep-link notification opener updater window-state)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/page/${name}.js text)
  quvo_raw_literal(literal "${text}")
  string(APPEND script_entries "    ${literal},\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/config/app.json ${PROJECT_SOURCE_DIR}/config/package.json
  ${PROJECT_SOURCE_DIR}/config/permissions/app.json)
foreach(name IN ITEMS core autostart deep-link notification opener updater window-state)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/page/${name}.js)
endforeach()

file(CONFIGURE OUTPUT ${QUVO_GENERATED_DIR}/context_sources.cpp CONTENT [[
// Generated from config/, src/manifests/ and src/page/ at configure time. Do not edit.
#include "context/context_sources.h"

namespace quvo::generated {
namespace {

const NamedText kManifestTable[] = {
${manifest_entries}};

const NamedText kCapabilityTable[] = {
${capability_entries}};

const std::string_view kScriptTable[] = {
${script_entries}};

}  // namespace

extern const std::string_view kConfigJson = ${config_literal};
extern const std::string_view kPackageJson = ${package_literal};
extern const std::span<const NamedText> kManifests{kManifestTable};
extern const std::span<const NamedText> kCapabilities{kCapabilityTable};
extern const std::span<const std::string_view> kPageScripts{kScriptTable};

}  // namespace quvo::generated
]])

# The asset packer runs on the build machine.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(quvo_asset_pack ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_pack.cpp)
target_link_libraries(quvo_asset_pack PRIVATE quvo_core OpenSSL::Crypto)

file(GLOB_RECURSE QUVO_WEB_DIST_FILES CONFIGURE_DEPENDS ${QUVO_WEB_DIST}/*)
add_custom_command(
  OUTPUT ${QUVO_GENERATED_DIR}/embedded_assets.cpp
  COMMAND quvo_asset_pack ${QUVO_WEB_DIST} ${QUVO_GENERATED_DIR}/embedded_assets.cpp
          TrayIconPng ${PROJECT_SOURCE_DIR}/icons/64x64.png
  DEPENDS quvo_asset_pack ${QUVO_WEB_DIST_FILES} ${PROJECT_SOURCE_DIR}/icons/64x64.png
  COMMENT "Packing the web client from ${QUVO_WEB_DIST}"
  VERBATIM)

add_library(quvo_context STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/context/build_context.cpp
  ${QUVO_GENERATED_DIR}/context_sources.cpp
  ${QUVO_GENERATED_DIR}/embedded_assets.cpp)
target_link_libraries(quvo_context PUBLIC quvo_core)
