kelvora_fuzz_target(unarchiver
  SOURCES UnarchiverFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/plugins/Unarchiver.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/UserFolderWalk.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/FileSystemCalls.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/PathCodec.cpp"
  LIBRARIES Qt6::Core PkgConfig::LIBARCHIVE)
