cmake_policy(SET CMP0057 NEW)
# Fails when a source under SOURCE_DIR includes a folder of the tool that its
# own folder may not use. Each folder may include itself and the folders
# listed for it, which are all below it:
#   run        -> connection, transfer, common, platform
#   connection -> common, platform
#   transfer   -> common, platform
#   common     -> platform
#   platform   -> (nothing else)
set(allowed_run connection transfer common platform)
set(allowed_connection common platform)
set(allowed_transfer common platform)
set(allowed_common platform)
set(allowed_platform)
set(layers run connection transfer common platform)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT folder IN_LIST layers)
    string(APPEND faults "\n  ${source}: its folder is no known layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
    string(REGEX MATCH "^[^/]+" target "${included}")
    if(NOT included MATCHES "/")
      string(APPEND faults "\n  ${source}: \"${included}\" names no layer folder")
    elseif(NOT target STREQUAL folder AND NOT target IN_LIST allowed_${folder})
      string(APPEND faults "\n  ${source}: ${folder}/ may not include ${included}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "layer rule broken:${faults}")
endif()
