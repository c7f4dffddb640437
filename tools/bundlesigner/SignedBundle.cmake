# kelvora_add_signed_bundle(<target>
#     BUNDLE <bundle folder to make, e.g. ${CMAKE_CURRENT_BINARY_DIR}/X.plugin>
#     INFO_PLIST <file>
#     EXECUTABLE <target or file> [EXECUTABLE_NAME <its name in Contents/MacOS>]
#     [RESOURCES <files>...]       copied into Contents/Resources
#     [KEY <private key PEM>])      the test build's own key when none is given
#
# Assembles the bundle at build time (folders and the executable 0755, other files 0644) and signs
# it with kelvora-bundle-signer. The Info.plist must name the executable in "CFBundleExecutable".
function(kelvora_add_signed_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BUNDLE;INFO_PLIST;EXECUTABLE;EXECUTABLE_NAME;KEY" "RESOURCES")
  if(NOT arg_BUNDLE OR NOT arg_INFO_PLIST OR NOT arg_EXECUTABLE)
    message(FATAL_ERROR "kelvora_add_signed_bundle(${target}): BUNDLE, INFO_PLIST and EXECUTABLE are needed")
  endif()
  if(NOT arg_KEY)
    if(NOT KELVORA_TEST_SIGNING_KEY)
      message(FATAL_ERROR "kelvora_add_signed_bundle(${target}): give KEY; only a test build has a key of its own")
    endif()
    set(arg_KEY "${KELVORA_TEST_SIGNING_KEY}")
  endif()
  if(TARGET "${arg_EXECUTABLE}")
    set(executable_file "$<TARGET_FILE:${arg_EXECUTABLE}>")
    set(executable_depends "${arg_EXECUTABLE}")
    if(NOT arg_EXECUTABLE_NAME)
      set(arg_EXECUTABLE_NAME "$<TARGET_FILE_NAME:${arg_EXECUTABLE}>")
    endif()
  else()
    set(executable_file "${arg_EXECUTABLE}")
    set(executable_depends "${arg_EXECUTABLE}")
    if(NOT arg_EXECUTABLE_NAME)
      get_filename_component(arg_EXECUTABLE_NAME "${arg_EXECUTABLE}" NAME)
    endif()
  endif()
  string(REPLACE ";" "|" resources "${arg_RESOURCES}")
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AssembleBundle.cmake")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DBUNDLE=${arg_BUNDLE}" "-DINFO_PLIST=${arg_INFO_PLIST}"
            "-DEXECUTABLE=${executable_file}" "-DEXECUTABLE_NAME=${arg_EXECUTABLE_NAME}"
            "-DRESOURCES=${resources}" "-DSIGNER=$<TARGET_FILE:kelvora-bundle-signer>" "-DKEY=${arg_KEY}"
            -P "${script}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${arg_INFO_PLIST}" ${arg_RESOURCES} ${executable_depends} kelvora-bundle-signer "${arg_KEY}" "${script}"
    COMMENT "Assembling and signing ${arg_BUNDLE}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
endfunction()

# kelvora_add_plugin(<target>
#     BUNDLE <bundle folder to make, e.g. ${CMAKE_CURRENT_BINARY_DIR}/X.plugin>
#     INFO_PLIST <file>
#     SOURCES <files>...
#     [EXECUTABLE_NAME <its name in Contents/MacOS>]
#     [DEFINITIONS <compile definitions>...]
#     [RESOURCES <files>...]
#     [KEY <private key PEM>])
#
# Builds a plugin's code, the module <target>_code linked to libkelvora (so that every shared
# instance is the daemon's), and assembles and signs its bundle with kelvora_add_signed_bundle.
# -fno-gnu-unique keeps the compiler from marking symbols unique, which would keep the code
# mapped after the daemon releases it.
function(kelvora_add_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BUNDLE;INFO_PLIST;EXECUTABLE_NAME;KEY" "SOURCES;DEFINITIONS;RESOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "kelvora_add_plugin(${target}): SOURCES are needed")
  endif()
  add_library(${target}_code MODULE ${arg_SOURCES})
  target_link_libraries(${target}_code PRIVATE kelvora)
  target_compile_options(${target}_code PRIVATE -fno-gnu-unique)
  target_compile_definitions(${target}_code PRIVATE ${arg_DEFINITIONS})
  if(NOT arg_EXECUTABLE_NAME)
    set(arg_EXECUTABLE_NAME "${target}")
  endif()
  set(forwarded BUNDLE "${arg_BUNDLE}" INFO_PLIST "${arg_INFO_PLIST}" EXECUTABLE ${target}_code
                EXECUTABLE_NAME "${arg_EXECUTABLE_NAME}")
  if(arg_RESOURCES)
    list(APPEND forwarded RESOURCES ${arg_RESOURCES})
  endif()
  if(arg_KEY)
    list(APPEND forwarded KEY "${arg_KEY}")
  endif()
  kelvora_add_signed_bundle(${target} ${forwarded})
endfunction()
