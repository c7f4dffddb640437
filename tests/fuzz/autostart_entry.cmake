kelvora_fuzz_target(autostart_entry
  SOURCES AutostartEntryFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/inventory/AutostartEntry.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/StrictUtf8.cpp"
  LIBRARIES Qt6::Core)
