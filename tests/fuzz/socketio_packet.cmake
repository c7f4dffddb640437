kelvora_fuzz_target(socketio_packet
  SOURCES SocketIOPacketFuzzer.cpp
          "${PROJECT_SOURCE_DIR}/cloud/SocketIOPacket.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/JSONSerialization.cpp"
          "${PROJECT_SOURCE_DIR}/foundation/ValueReading.cpp"
  LIBRARIES Qt6::Core)
