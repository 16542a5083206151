# Run at build time (cmake -P) by web/CMakeLists.txt: copies the site's
# FILES ('|' between them) into SITE and packs them, under TOP/, into ZIP, so that the same
# commit makes the same ZIP: the files in a fixed order, each with mode 0644
# and one time, SOURCE_DATE_EPOCH where set, otherwise the commit's (as
# reproducible_zip.cmake gives the Windows ZIP); where strip-nondeterminism
# is installed it also gives every entry owner 0.
string(REPLACE "|" ";" FILES "${FILES}")
file(REMOVE_RECURSE "${SITE}")
get_filename_component(stage "${ZIP}.stage" ABSOLUTE)
file(REMOVE_RECURSE "${stage}")
set(names)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  list(APPEND names "${name}")
  foreach(to "${SITE}" "${stage}/${TOP}")
    file(COPY "${file}" DESTINATION "${to}"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
endforeach()
list(SORT names)

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C "${REPOSITORY}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch 0)  # no commit to take a time from: still one time for all
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%Y-%m-%d %H:%M:%S UTC" UTC)

set(entries)
foreach(name IN LISTS names)
  list(APPEND entries "${TOP}/${name}")
endforeach()
file(REMOVE "${ZIP}")
# The entries' DOS times are local times: UTC, whatever the builder's zone.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
    ${CMAKE_COMMAND} -E tar cf "${ZIP}" --format=zip "--mtime=${date}" -- ${entries}
  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${ZIP}")
endif()
find_program(STRIP_NONDETERMINISM strip-nondeterminism)
if(STRIP_NONDETERMINISM)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
    "${STRIP_NONDETERMINISM}" --timestamp "${epoch}" "${ZIP}" RESULT_VARIABLE failed
    OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "strip-nondeterminism failed on ${ZIP}")
  endif()
endif()
file(REMOVE_RECURSE "${stage}")
