# The build settings of the desktop program, in one place. Each is a CMake cache variable:
#   cmake -S . -B build -DCORVEL_API_URL=https://api.example.org ...
# The asset step (corvel-assets) checks their form and fails the build with a message naming the
# setting; the context library reads them from the generated header build_settings.hpp, the page
# from the generated config.js.

set(CORVEL_API_URL "https://api.corvel.app" CACHE STRING
  "Hosted API base URL: an https origin, no path, no trailing slash; apiUrl of config.js and the API origin of connect-src")
set(CORVEL_GOOGLE_CLIENT_ID "" CACHE STRING
  "Public OAuth client id of the Google web client (empty: Google sign-in shown as unavailable)")
set(CORVEL_APPLE_SERVICES_ID "app.halvoreen.web" CACHE STRING
  "Apple Services ID used by Sign in with Apple on the web (empty: unavailable)")
set(CORVEL_GOOGLE_SCRIPT_ORIGIN "https://accounts.google.com" CACHE STRING
  "Origin of Google's sign-in client script (/gsi/client), loaded by the page in a browser only")
set(CORVEL_APPLE_SCRIPT_ORIGIN "https://appleid.cdn-apple.com" CACHE STRING
  "Origin of Apple's sign-in script, loaded by the page in a browser only")
set(CORVEL_SUPPORT_EMAIL "support@corvel.app" CACHE STRING
  "Support mailbox of the offline support page")
set(CORVEL_MANUAL_DOWNLOAD_URL "https://corvel.app/download" CACHE STRING
  "Public download page behind the manual update link (https)")
set(CORVEL_RELEASE_FEED_URL
  "https://github.com/corvel-app/corvel-desktop/releases/latest/download/latest.json" CACHE STRING
  "Release feed of the updater (https, ending in /releases/latest/download/latest.json)")
# Base64 of the minisign public-key file of the release signing key (152 characters).
set(CORVEL_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjlGMkUxRDU4RjZDRTBERApSV1RkNEd5UDFlSHlLWTRrV1ZjWU10SXZBUTUzZ0ErODJ4bkQ0aHpuQmJnVk9OVzRpVDh6V013dgo="
  CACHE STRING "Updater public key: Base64 of a minisign public-key file")

set(corvel_setting_names API_URL GOOGLE_CLIENT_ID APPLE_SERVICES_ID GOOGLE_SCRIPT_ORIGIN APPLE_SCRIPT_ORIGIN
  SUPPORT_EMAIL MANUAL_DOWNLOAD_URL RELEASE_FEED_URL UPDATER_PUBKEY)

# The settings as a JSON object for corvel-assets, and as a header for the context library.
set(corvel_settings_dir ${CMAKE_BINARY_DIR}/generated)
set(CORVEL_SETTINGS_JSON ${corvel_settings_dir}/settings.json)
set(json "{")
set(header "// Written by CMake from the build settings (apps/desktop/settings.cmake). Do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace corvel::build_settings {\n\n")
set(separator "")
foreach(name IN LISTS corvel_setting_names)
  set(value "${CORVEL_${name}}")
  if(value MATCHES "[\"\\\\\n\r\t]")
    message(FATAL_ERROR "CORVEL_${name} must not hold quotes, backslashes or control characters")
  endif()
  string(APPEND json "${separator}\n  \"${name}\": \"${value}\"")
  set(separator ",")
  string(TOLOWER "${name}" lower)
  string(REPLACE "_" ";" words "${lower}")
  set(constant "k")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(TOUPPER "${first}" first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(APPEND constant "${first}${rest}")
  endforeach()
  string(APPEND header "inline constexpr std::string_view ${constant} = \"${value}\";\n")
endforeach()
string(APPEND json "\n}\n")
string(APPEND header "\n}  // namespace corvel::build_settings\n")
file(CONFIGURE OUTPUT ${CORVEL_SETTINGS_JSON} CONTENT "${json}" @ONLY)
file(CONFIGURE OUTPUT ${corvel_settings_dir}/build_settings.hpp CONTENT "${header}" @ONLY)
