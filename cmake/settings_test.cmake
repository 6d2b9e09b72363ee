# The build settings' check, run on a table of settings: cmake -DCMAKE_COMMAND=... -P settings_test.cmake
cmake_minimum_required(VERSION 3.25)
set(script "${CMAKE_CURRENT_LIST_DIR}/settings.cmake")
set(hex "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(HEX "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")
# origin | digest | expected: ok, warn or fail
set(rows
  "https://game.example|${hex}|ok"
  "https://game.example:8443|${HEX}|ok"
  "https://127.0.0.1|${hex}|ok"
  "https://[::1]:443|${hex}|ok"
  "https://máy-chủ.example|${hex}|ok"
  "https://game.example|  ${hex} |ok"
  "https://game.example||warn"
  "https://game.example/|${hex}|fail"
  "https://game.example/vn|${hex}|fail"
  "https://game.example?x=1|${hex}|fail"
  "http://game.example|${hex}|fail"
  "game.example|${hex}|fail"
  "https://|${hex}|fail"
  "https://u@game.example|${hex}|fail"
  "https://game.example:0|${hex}|fail"
  "https://game.example:65536|${hex}|fail"
  "https://game.example:|${hex}|fail"
  "https://game.example|${hex}0|fail"
  "https://game.example|0123|fail"
  "https://game.example|g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef|fail")
set(failures 0)
# One row: the check run with the given -D settings gives want (ok, warn or fail); what describes it.
function(expect want what)
  execute_process(COMMAND "${CMAKE_COMMAND}" ${ARGN} -P "${script}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 AND err MATCHES "Warning")
    set(got warn)
  elseif(rc EQUAL 0)
    set(got ok)
  else()
    set(got fail)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}: want ${want}, got ${got}: ${err}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 origin)
  list(GET f 1 digest)
  list(GET f 2 want)
  expect(${want} "origin \"${origin}\", digest \"${digest}\"" "-DKT_SERVER_ORIGIN=${origin}" "-DKT_PLAYER_SHA256=${digest}")
endforeach()
# The update key beside a good origin and digest: key | expected
set(key_rows
  "|ok"
  "${hex}|ok"
  " ${HEX} |ok"
  "${hex}0|fail"
  "0123|fail"
  "z123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef|fail")
foreach(row IN LISTS key_rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 key)
  list(GET f 1 want)
  expect(${want} "update key \"${key}\"" "-DKT_SERVER_ORIGIN=https://game.example" "-DKT_PLAYER_SHA256=${hex}"
         "-DKT_UPDATE_KEY=${key}")
endforeach()
list(APPEND rows ${key_rows})
# The version resource's texts: text | expected
set(texts "Korvi-Tal|ok" "Bản quyền © \"Nhà\" $5 \\ x|ok" "|fail" "hai\ndòng|fail" "tab\there|fail")
foreach(row IN LISTS texts)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 text)
  list(GET f 1 want)
  expect(${want} "text \"${text}\"" "-DKT_SERVER_ORIGIN=https://game.example" "-DKT_PLAYER_SHA256=${hex}"
         "-DKT_TEXT_SETTING=${text}")
endforeach()
list(APPEND rows ${texts})
list(LENGTH rows n)
math(EXPR passed "${n} - ${failures}")
message(STATUS "${passed} passed, ${failures} failed")
