# ONNX Runtime as fetched by scripts/fetch-onnxruntime.sh: the shared library
# from the npm package, the headers from Debian 13's development package.
set(KV_ORT_VERSION 1.21.1)
set(KV_ORT_ROOT "${KV_DEPS_DIR}/onnxruntime-${KV_ORT_VERSION}")
if(NOT EXISTS "${KV_ORT_ROOT}/include/onnxruntime/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${KV_ORT_ROOT}: run scripts/setup.sh first")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${KV_ORT_ROOT}/lib/libonnxruntime.so.${KV_ORT_VERSION}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${KV_ORT_ROOT}/include/onnxruntime"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT")

# Ship the runtime beside the library (the library's rpath is $ORIGIN).
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
file(COPY "${KV_ORT_ROOT}/lib/libonnxruntime.so.${KV_ORT_VERSION}" DESTINATION "${CMAKE_BINARY_DIR}/bin")
file(CREATE_LINK "libonnxruntime.so.${KV_ORT_VERSION}" "${CMAKE_BINARY_DIR}/bin/libonnxruntime.so.1" SYMBOLIC)
