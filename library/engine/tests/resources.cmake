# The stand-in descriptor network for the re-identification task tests (quick, meaningless
# descriptors), embedded the same way the library embeds its models.
set(_gen "${CMAKE_BINARY_DIR}/models/engine_test")
file(MAKE_DIRECTORY "${_gen}")
add_custom_command(
  OUTPUT "${_gen}/reidentification_standin.onnx"
  COMMAND "${KV_PYTHON}" "${CMAKE_SOURCE_DIR}/tools/models/standin_networks.py" reidentification "${_gen}/reidentification_standin.onnx"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/standin_networks.py" "${CMAKE_SOURCE_DIR}/tools/models/onnx_graph.py"
  VERBATIM)
kv_embed_resources(${target} HEADER kv_engine_test_models.h DIR engine_test_models
                   ENTRIES test_reidentification_standin "${_gen}/reidentification_standin.onnx")
