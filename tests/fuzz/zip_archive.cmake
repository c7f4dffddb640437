kelvora_fuzz_target(zip_archive
  SOURCES ZipArchiveFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/foundation/ZipArchive.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/UserFolderWalk.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/FileSystemCalls.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/PathCodec.cpp"
  LIBRARIES Qt6::Core PkgConfig::MINIZIP ZLIB::ZLIB)
