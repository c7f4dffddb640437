kelvora_fuzz_target(comm_socket_framing
  SOURCES CommSocketFramingFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/useragent/CommSocketMessageBuffer.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/KeyedArchive.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/ValueReading.cpp"
  LIBRARIES Qt6::Core PkgConfig::PLIST)
