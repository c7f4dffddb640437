kelvora_fuzz_target(upload_error_document
  SOURCES UploadErrorDocumentFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/cloud/UploadErrorDocument.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/XMLElementExtensions.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/StrictUtf8.cpp"
  LIBRARIES Qt6::Core Qt6::Xml)
