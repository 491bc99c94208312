# Test networks of the component tests, embedded the same way the library embeds its models.
set(_gen "${CMAKE_BINARY_DIR}/models/component_test")
file(MAKE_DIRECTORY "${_gen}")
set(_entries "")
# The stand-in descriptor network (quick, meaningless descriptors) for the identity bookkeeping tests.
add_custom_command(
  OUTPUT "${_gen}/reidentification_standin.onnx"
  COMMAND "${KV_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/models/standin_networks.py" reidentification "${_gen}/reidentification_standin.onnx"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/standin_networks.py" "${CMAKE_SOURCE_DIR}/tools/models/onnx_graph.py"
  VERBATIM)
list(APPEND _entries "test_reidentification_standin" "${_gen}/reidentification_standin.onnx")
foreach(_m zero nan)
  add_custom_command(
    OUTPUT "${_gen}/reidentification_${_m}.onnx"
    COMMAND "${KV_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/reid_test_networks.py" "${_m}" "${_gen}/reidentification_${_m}.onnx"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/reid_test_networks.py" "${CMAKE_SOURCE_DIR}/tools/models/onnx_graph.py"
    VERBATIM)
  list(APPEND _entries "test_reidentification_${_m}" "${_gen}/reidentification_${_m}.onnx")
endforeach()
foreach(_m probe small_input few_outputs)
  add_custom_command(
    OUTPUT "${_gen}/action_units_${_m}.onnx"
    COMMAND "${KV_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/action_unit_test_networks.py" "${_m}" "${_gen}/action_units_${_m}.onnx"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/action_unit_test_networks.py"
    VERBATIM)
  list(APPEND _entries "test_action_units_${_m}" "${_gen}/action_units_${_m}.onnx")
endforeach()
kv_embed_resources(${target} HEADER kv_component_test_models.h ENTRIES ${_entries})

# Test networks of the gaze component tests.
set(_gaze_entries "")
foreach(_m probe run_fails short_output)
  add_custom_command(
    OUTPUT "${_gen}/gaze_${_m}.onnx"
    COMMAND "${KV_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/gaze_test_networks.py" "${_m}" "${_gen}/gaze_${_m}.onnx"
    DEPENDS "${CMAKE_CURRENT_LIST_DIR}/gaze_test_networks.py"
    VERBATIM)
  list(APPEND _gaze_entries "test_gaze_${_m}" "${_gen}/gaze_${_m}.onnx")
endforeach()
kv_embed_resources(${target} HEADER kv_gaze_test_models.h ENTRIES ${_gaze_entries})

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

# The re-identification network's check runs the face-api package's own JavaScript.
target_compile_definitions(${target} PRIVATE KV_DEPS_DIR="${KV_DEPS_DIR}" KV_PYTHON="${KV_PYTHON}")
