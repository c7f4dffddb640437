# Run at build time by kelvora_add_signed_bundle (SignedBundle.cmake): assembles a bundle folder
# from its parts and signs it.
set(folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS" "${BUNDLE}/Contents/Resources")
foreach(folder "${BUNDLE}" "${BUNDLE}/Contents" "${BUNDLE}/Contents/MacOS" "${BUNDLE}/Contents/Resources")
  file(CHMOD "${folder}" PERMISSIONS ${folder_mode})
endforeach()

file(COPY_FILE "${INFO_PLIST}" "${BUNDLE}/Contents/Info.plist")
file(CHMOD "${BUNDLE}/Contents/Info.plist" PERMISSIONS ${file_mode})
file(COPY_FILE "${EXECUTABLE}" "${BUNDLE}/Contents/MacOS/${EXECUTABLE_NAME}")
file(CHMOD "${BUNDLE}/Contents/MacOS/${EXECUTABLE_NAME}" PERMISSIONS ${folder_mode})

string(REPLACE "|" ";" RESOURCES "${RESOURCES}")
foreach(resource IN LISTS RESOURCES)
  get_filename_component(name "${resource}" NAME)
  file(COPY_FILE "${resource}" "${BUNDLE}/Contents/Resources/${name}")
  file(CHMOD "${BUNDLE}/Contents/Resources/${name}" PERMISSIONS ${file_mode})
endforeach()

execute_process(COMMAND "${SIGNER}" sign "${KEY}" "${BUNDLE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE_RECURSE "${BUNDLE}")
  message(FATAL_ERROR "signing ${BUNDLE} failed")
endif()
