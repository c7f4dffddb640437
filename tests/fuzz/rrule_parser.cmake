kelvora_fuzz_target(rrule_parser
  SOURCES RRuleParserFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/policy/RRuleParser.cpp"
          "${PROJECT_SOURCE_DIR}/policy/ScheduledTask.cpp"
          "${PROJECT_SOURCE_DIR}/agent/RecordFields.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/AgentClock.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/DateExtensions.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/LocalTimeZone.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/ValueReading.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/ValueDescription.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/JSONConvert.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/JSONSerialization.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/OrderedDictionary.cpp"
  LIBRARIES Qt6::Core PkgConfig::ICU)
