kelvora_fuzz_target(keyed_archive
  SOURCES KeyedArchiveFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/foundation/KeyedArchive.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/BinaryPropertyListWriter.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/ValueReading.cpp"
  LIBRARIES Qt6::Core PkgConfig::PLIST)
