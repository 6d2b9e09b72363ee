# Checks the build settings that go into the launcher's configuration record:
#   KT_SERVER_ORIGIN  an HTTPS origin: "https://" and a host with an optional port, no path
#   KT_PLAYER_SHA256  64 hexadecimal digits, or empty (then the launcher can never download the
#                     projector, so configuring says so)
#   KT_UPDATE_KEY     the self-update's Ed25519 public key, 64 hexadecimal digits, or empty (no
#                     update check at all)
# Included by the project; also runs alone: cmake -DKT_SERVER_ORIGIN=... -DKT_PLAYER_SHA256=... -P settings.cmake

function(kt_check_settings origin digest)
  set(host "([^][/?#@:\\\\ ]+|\\[[0-9A-Fa-f:.]+\\])")
  if(NOT origin MATCHES "^https://${host}(:([0-9]+))?$")
    message(FATAL_ERROR "KT_SERVER_ORIGIN \"${origin}\" is not an HTTPS origin: write https://host or https://host:port, without a path")
  endif()
  if(CMAKE_MATCH_2)
    if(CMAKE_MATCH_3 STREQUAL "" OR CMAKE_MATCH_3 LESS 1 OR CMAKE_MATCH_3 GREATER 65535)
      message(FATAL_ERROR "KT_SERVER_ORIGIN \"${origin}\" has a port out of range")
    endif()
  endif()
  string(STRIP "${digest}" d)
  if(d STREQUAL "")
    message(WARNING "KT_PLAYER_SHA256 is empty: the launcher built here will refuse to download the projector")
    return()
  endif()
  string(REPEAT "[0-9A-Fa-f]" 64 hex64)
  if(NOT d MATCHES "^${hex64}$")
    message(FATAL_ERROR "KT_PLAYER_SHA256 \"${digest}\" is not a SHA-256 digest: it must be 64 hexadecimal digits")
  endif()
endfunction()

function(kt_check_update_key key)
  string(STRIP "${key}" k)
  if(k STREQUAL "")
    return()
  endif()
  string(REPEAT "[0-9A-Fa-f]" 64 hex64)
  if(NOT k MATCHES "^${hex64}$")
    message(FATAL_ERROR "KT_UPDATE_KEY \"${key}\" is not an Ed25519 public key: it must be 64 hexadecimal digits (tools/sign-update.sh prints it)")
  endif()
endfunction()

# A text of the version resource and the installer (KT_COMPANY_NAME, KT_LEGAL_COPYRIGHT): one line,
# not empty, at most 200 characters; quotes and dollar signs are escaped where it is written.
function(kt_check_text_setting name value)
  string(LENGTH "${value}" n)
  if(n EQUAL 0 OR n GREATER 200 OR value MATCHES "[\r\n\t]")
    message(FATAL_ERROR "${name} \"${value}\" must be one line of 1 to 200 characters")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kt_check_settings("${KT_SERVER_ORIGIN}" "${KT_PLAYER_SHA256}")
  kt_check_update_key("${KT_UPDATE_KEY}")
  if(DEFINED KT_TEXT_SETTING)
    kt_check_text_setting(KT_TEXT_SETTING "${KT_TEXT_SETTING}")
  endif()
endif()
