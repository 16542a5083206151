# Run at build time (cmake -P) by web/CMakeLists.txt: copies the site's
# FILES ('|' between them) into SITE, each with mode 0644, and packs them,
# under TOP/, into ZIP with PYTHON (web/make_zip.py), so that the same commit
# makes the same ZIP: the files in the order of their names, with one time,
# SOURCE_DATE_EPOCH where set, otherwise the commit's (as
# reproducible_zip.cmake gives the Windows ZIP), and no owner.
string(REPLACE "|" ";" FILES "${FILES}")
file(REMOVE_RECURSE "${SITE}")
foreach(file IN LISTS FILES)
  file(COPY "${file}" DESTINATION "${SITE}"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C "${REPOSITORY}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  set(epoch 0)  # no commit to take a time from: still one time for all
endif()
execute_process(COMMAND "${PYTHON}" "${REPOSITORY}/web/make_zip.py" "${ZIP}" "${epoch}" "${TOP}"
  ${FILES} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not make ${ZIP}")
endif()
