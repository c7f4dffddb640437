kelvora_fuzz_target(content_decoding
  SOURCES ContentDecodingFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/cloud/ContentDecoding.cpp"
  LIBRARIES Qt6::Core ZLIB::ZLIB)
