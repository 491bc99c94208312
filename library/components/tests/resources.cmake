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
kv_embed_resources(${target} HEADER kv_component_test_models.h ENTRIES ${_entries})
# The re-identification network's check runs the face-api package's own JavaScript.
target_compile_definitions(${target} PRIVATE KV_DEPS_DIR="${KV_DEPS_DIR}" KV_PYTHON="${KV_PYTHON}")
