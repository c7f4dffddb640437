kelvora_fuzz_target(external_settings
  SOURCES ExternalSettingsFileFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/agent/ExternalSettingsFile.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/StrictUtf8.cpp"
  LIBRARIES Qt6::Core)
