# Test networks with the voice-activity components' interfaces, embedded the way the library embeds
# its models.
set(_gen "${CMAKE_BINARY_DIR}/models/test")
file(MAKE_DIRECTORY "${_gen}")
set(_entries "")
foreach(_m vad_echo vad_no_state vvad_echo vvad_two_outputs vvad_flat vvad_narrow)
  add_custom_command(
    OUTPUT "${_gen}/${_m}.onnx"
    COMMAND "${KV_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/models/voice_test_models.py" "${_m}" "${_gen}/${_m}.onnx"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/voice_test_models.py" "${CMAKE_SOURCE_DIR}/tools/models/onnx_graph.py"
    VERBATIM)
  list(APPEND _entries "test_${_m}" "${_gen}/${_m}.onnx")
endforeach()
kv_embed_resources(${target} HEADER kv_voice_test_models.h ENTRIES ${_entries})
