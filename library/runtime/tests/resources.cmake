# Test networks for the runtime tests, embedded the same way the library embeds its models.
set(_gen "${CMAKE_BINARY_DIR}/models/test")
file(MAKE_DIRECTORY "${_gen}")
set(_entries "")
foreach(_m identity_float identity_int8 identity_uint8 identity_uint16 identity_uint32 identity_int64 two_inputs open_dim big_gather)
  add_custom_command(
    OUTPUT "${_gen}/${_m}.onnx"
    COMMAND "${KV_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/models/test_models.py" "${_m}" "${_gen}/${_m}.onnx"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/test_models.py"
    VERBATIM)
  list(APPEND _entries "test_${_m}" "${_gen}/${_m}.onnx")
endforeach()
kv_embed_resources(${target} HEADER kv_test_models.h ENTRIES ${_entries})
add_dependencies(${target} KV.Quorin-lib)
string(REPLACE ";" "|" _plain "${KV_PLAIN_MODEL_FILES}")
target_compile_definitions(${target} PRIVATE
  KV_LIBRARY_FILE="$<TARGET_FILE:KV.Quorin-lib>"
  KV_PLAIN_MODEL_FILES="${_plain}"
  KV_TEST_MODEL_DIR="${_gen}")
