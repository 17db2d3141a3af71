# The packet codec's sources, shared by the build and the fuzz build.
set(MQTT_CODEC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/packet_bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixed_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/publish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscribe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_encoders.cpp)
