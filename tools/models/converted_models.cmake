# Networks and tables that the model tools convert or train from sources on the machine and
# that the shared library embeds in place of the manifest's stand-ins (the manifest's
# "converted" list). Unit tests keep the stand-ins: they link the library core, which carries
# the manifest's own entries.
#
# Included by library/models/CMakeLists.txt after the manifest's resources are set up, with
#   _manifest  the manifest text
#   _entries   name/path pairs of the manifest's resources
# It sets KV_LIBRARY_MODEL_ENTRIES: the name/path pairs the shared library embeds.
#
# The landmark chain (about a minute; re-run only when its inputs change), from the face
# landmarker bundle of the public model folder (KV_MODEL_DIR):
#   face_mesh.py points   the mesh behind the tracker's crop (tflite_onnx.py converts it)
#   face_mesh.py fit      the map from the mesh's 478 points to the 68-point layout, fitted on
#                         dlib's annotated example faces (run with kv_onnx_run)
#   face_mesh.py tracker  the landmark network the library embeds
#   face_mesh.py tables   its two uncertainty tables
# Its outputs are face_tracking_mesh.onnx, face_tracking_mesh_uncertainty_mean.txt and
# face_tracking_mesh_uncertainty_std.txt: the manifest's "converted" files must carry these names.
# The head-pose network is trained by head_pose.py on views of the bundle's canonical 3-D face,
# mapped to the 68 points as the landmark network maps them, carrying the shapes of the real faces
# of dlib's example photographs as the mesh sees them (run with kv_onnx_run).
# The action-unit network (action_units.py network) is the same bundle's mesh and blendshape
# network on the action-unit component's crop, with a fixed map to the action units.

set(KV_LIBRARY_MODEL_ENTRIES ${_entries})
set(_kv_tools "${CMAKE_SOURCE_DIR}/tools/models")
set(KV_FACE_BUNDLE "${KV_MODEL_DIR}/face_landmarker_v2_with_blendshapes.task" CACHE FILEPATH
    "The face landmarker bundle (face mesh, blendshapes, canonical face) the landmark network is made from")
set(KV_DLIB_FACES "/usr/share/doc/libdlib19.1/examples/faces" CACHE PATH
    "dlib's annotated example faces (the mesh-to-68 map, the uncertainty tables, checks)")

function(_kv_entry_path name out)
  list(FIND _entries "${name}" _i)
  if(_i LESS 0)
    set(${out} "" PARENT_SCOPE)
  else()
    math(EXPR _j "${_i} + 1")
    list(GET _entries ${_j} _p)
    set(${out} "${_p}" PARENT_SCOPE)
  endif()
endfunction()

string(JSON _kv_nconv ERROR_VARIABLE _kv_noconv LENGTH "${_manifest}" converted)
if(NOT KV_USE_CONVERTED_MODELS OR _kv_noconv OR _kv_nconv EQUAL 0)
  return()
endif()
if(NOT EXISTS "${KV_FACE_BUNDLE}" OR NOT EXISTS "${KV_DLIB_FACES}/training_with_face_landmarks.xml")
  message(STATUS "face landmarker bundle or dlib's annotated faces not found: the library keeps the stand-in landmark and action-unit networks")
  return()
endif()

set(_kv_points "${KV_MODEL_BUILD_DIR}/face_mesh_points.onnx")
set(_kv_map "${KV_MODEL_BUILD_DIR}/face_mesh_map.txt")
set(_kv_tracker "${KV_MODEL_BUILD_DIR}/face_tracking_mesh.onnx")
set(_kv_mean "${KV_MODEL_BUILD_DIR}/face_tracking_mesh_uncertainty_mean.txt")
set(_kv_dev "${KV_MODEL_BUILD_DIR}/face_tracking_mesh_uncertainty_std.txt")
set(_kv_mesh_tools "${_kv_tools}/face_mesh.py" "${_kv_tools}/tflite_onnx.py")
option(KV_MESH_INT8 "Quantise the tracker's face mesh to int8 (int8_quant.py): slower and less accurate than the float mesh with ONNX Runtime's CPU kernels, kept for measuring" OFF)
set(_kv_mesh_int8)
if(KV_MESH_INT8)
  set(_kv_mesh_int8 --int8 "$<TARGET_FILE:kv_onnx_run>" "${KV_DLIB_FACES}")
  list(APPEND _kv_mesh_tools "${_kv_tools}/int8_quant.py" kv_onnx_run)
endif()
add_custom_command(
  OUTPUT "${_kv_points}"
  COMMAND "${KV_PYTHON}" "${_kv_tools}/face_mesh.py" points ${_kv_mesh_int8} "${KV_FACE_BUNDLE}" "${_kv_points}"
  DEPENDS "${KV_FACE_BUNDLE}" ${_kv_mesh_tools}
  COMMENT "Converting the face mesh"
  VERBATIM)
add_custom_command(
  OUTPUT "${_kv_map}"
  COMMAND "${KV_PYTHON}" "${_kv_tools}/face_mesh.py" fit "${KV_FACE_BUNDLE}" "${_kv_points}"
          "$<TARGET_FILE:kv_onnx_run>" "${KV_DLIB_FACES}" "${_kv_map}"
  DEPENDS "${_kv_points}" kv_onnx_run ${_kv_mesh_tools}
  COMMENT "Fitting the map from the face mesh to the 68-point layout"
  VERBATIM)
add_custom_command(
  OUTPUT "${_kv_tracker}"
  COMMAND "${KV_PYTHON}" "${_kv_tools}/face_mesh.py" tracker ${_kv_mesh_int8} "${KV_FACE_BUNDLE}" "${_kv_map}" "${_kv_tracker}"
  DEPENDS "${_kv_map}" ${_kv_mesh_tools}
  COMMENT "Writing the landmark network"
  VERBATIM)
add_custom_command(
  OUTPUT "${_kv_mean}" "${_kv_dev}"
  COMMAND "${KV_PYTHON}" "${_kv_tools}/face_mesh.py" tables "${_kv_tracker}" "$<TARGET_FILE:kv_onnx_run>"
          "${KV_DLIB_FACES}" "${_kv_mean}" "${_kv_dev}"
  DEPENDS "${_kv_tracker}" kv_onnx_run ${_kv_mesh_tools}
  COMMENT "Measuring the landmark network's uncertainty tables"
  VERBATIM)

if(KV_BUILD_TESTS)
  # The converted mesh and blendshape networks against a NumPy run of the flatbuffers' own operators
  # on a real face; the tracker network's face presence on faces and on pictures without one.
  add_test(NAME Landmarks.ConvertedNetworksMatchTheirFlatbuffers
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" convert "${KV_FACE_BUNDLE}" "$<TARGET_FILE:kv_onnx_run>"
                   "${KV_DLIB_FACES}/2008_002506.jpg" 80,20,180 "${KV_MODEL_BUILD_DIR}/test")
  # The crop placed unscaled in the mesh's input (and read with its mirror image): the same points as
  # the converted mesh on the framed picture (the tracker's crop of a real face).
  add_test(NAME Landmarks.FramedCropMatchesTheMeshOnTheFramedPicture
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" framing "${KV_FACE_BUNDLE}" "$<TARGET_FILE:kv_onnx_run>"
                   "${KV_DLIB_FACES}/2008_002506.jpg" 92,49,135 "${KV_MODEL_BUILD_DIR}/test")
  # The int8 quantiser on a small seeded network of the mesh's kinds of layers, run by ONNX Runtime.
  add_test(NAME Landmarks.Int8QuantisedNetworkFollowsTheFloatOne
           COMMAND "${KV_PYTHON}" "${_kv_tools}/int8_quant.py" check "$<TARGET_FILE:kv_onnx_run>"
                   "${KV_MODEL_BUILD_DIR}/test/int8")
  set(_kv_data "/usr/share/doc/opencv-doc/examples/data")
  add_test(NAME Landmarks.UncertaintyLosesCropsWithoutFaces
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" presence "${_kv_tracker}" "${_kv_mean}" "${_kv_dev}"
                   "$<TARGET_FILE:kv_onnx_run>" "${KV_DLIB_FACES}" "${KV_DLIB_FACES}/dogs.jpg" "${_kv_data}/baboon.jpg"
                   "${_kv_data}/fruits.jpg" "${_kv_data}/building.jpg" "${_kv_data}/starry_night.jpg"
                   "${_kv_data}/board.jpg" "${_kv_data}/home.jpg" "${_kv_data}/aero1.jpg" "${_kv_data}/butterfly.jpg"
                   "${_kv_data}/stuff.jpg")
  # A face turned by about 40 degrees: its far side's outline is hidden, in the photo and its mirror image.
  add_test(NAME Landmarks.FarSideOfATurnedFaceIsOccluded
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" occlusion "${_kv_tracker}" "$<TARGET_FILE:kv_onnx_run>"
                   "${KV_DLIB_FACES}/2007_007763.jpg" 371,70,82)
  # The map's fitting views: turned, scaled and shifted crops carry their annotations along.
  add_test(NAME Landmarks.FittingViewsCarryTheirAnnotations
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" views "${_kv_points}" "$<TARGET_FILE:kv_onnx_run>"
                   "${KV_DLIB_FACES}")
  # The map's cross-validated choice of blends on made-up mesh points.
  add_test(NAME Landmarks.MapChoosesBlendsByCrossValidation
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" selection)
  # The outline's blends follow the yaw: the network applies the map as written, and on the turned
  # face the outline lies nearer its annotation than the blends at yaw 0 put it.
  add_test(NAME Landmarks.OutlineFollowsTheTurnedFace
           COMMAND "${KV_PYTHON}" "${_kv_tools}/mesh_check.py" outline "${KV_FACE_BUNDLE}" "${_kv_points}" "${_kv_tracker}"
                   "${_kv_map}" "$<TARGET_FILE:kv_onnx_run>" "${KV_DLIB_FACES}" "${KV_DLIB_FACES}/2007_007763.jpg" 371,70,82)
  set_tests_properties(Landmarks.ConvertedNetworksMatchTheirFlatbuffers Landmarks.FramedCropMatchesTheMeshOnTheFramedPicture
                       Landmarks.Int8QuantisedNetworkFollowsTheFloatOne Landmarks.UncertaintyLosesCropsWithoutFaces
                       Landmarks.FittingViewsCarryTheirAnnotations Landmarks.MapChoosesBlendsByCrossValidation
                       Landmarks.FarSideOfATurnedFaceIsOccluded Landmarks.OutlineFollowsTheTurnedFace
                       PROPERTIES LABELS "models" TIMEOUT 600)
endif()

math(EXPR _kv_last "${_kv_nconv} - 1")
foreach(i RANGE 0 ${_kv_last})
  string(JSON _replaces GET "${_manifest}" converted ${i} replaces)
  string(JSON _file GET "${_manifest}" converted ${i} file)
  string(JSON _tool GET "${_manifest}" converted ${i} tool)
  _kv_entry_path("${_replaces}" _standin)
  if(NOT _standin)
    message(STATUS "converted model ${_file}: no manifest entry '${_replaces}' to replace; skipped")
    continue()
  endif()
  set(_out "${KV_MODEL_BUILD_DIR}/${_file}")

  if(_tool MATCHES "^face_mesh.py")
    if(NOT _out STREQUAL _kv_tracker AND NOT _out STREQUAL _kv_mean AND NOT _out STREQUAL _kv_dev)
      message(FATAL_ERROR "converted model ${_file}: the landmark chain writes no such file")
    endif()
  elseif(_tool MATCHES "^action_units.py")
    # The action-unit network: the face mesh and the blendshape network on the action-unit crop.
    set(_kv_au_tools "${_kv_tools}/action_units.py" "${_kv_tools}/tflite_onnx.py" "${_kv_tools}/onnx_graph.py")
    add_custom_command(
      OUTPUT "${_out}"
      COMMAND "${KV_PYTHON}" "${_kv_tools}/action_units.py" network "${KV_FACE_BUNDLE}" "${_out}"
      DEPENDS "${KV_FACE_BUNDLE}" ${_kv_au_tools}
      COMMENT "Converting the action-unit network (face mesh and blendshapes on the aligned face crop)"
      VERBATIM)
    if(KV_BUILD_TESTS)
      # The mesh inside the network sees the component's crop as the mesh's own pipeline frames a
      # face: its points on dlib's annotated faces against the mesh run on its own region.
      set(_kv_au_test "${KV_MODEL_BUILD_DIR}/test/action_units")
      add_test(NAME ActionUnits.NetworkMeshAgreesWithTheMeshOnItsOwnRegion
               COMMAND /bin/sh -c "mkdir -p \"$1\" && \"$2\" \"$3/action_units.py\" parts \"$4\" \"$1/parts.onnx\" && \"$2\" \"$3/tflite_onnx.py\" --nchw-input \"$4:face_landmarks_detector.tflite\" \"$1/mesh.onnx\" && \"$2\" \"$3/tflite_onnx.py\" \"$4:face_blendshapes.tflite\" \"$1/blendshapes.onnx\" && \"$5\" agreement --max-point-error 0.04 \"$1/parts.onnx\" \"$1/mesh.onnx\" \"$1/blendshapes.onnx\" \"$6\" \"$7\""
                       sh "${_kv_au_test}" "${KV_PYTHON}" "${_kv_tools}" "${KV_FACE_BUNDLE}" "$<TARGET_FILE:kv_action_unit_check>"
                       "${KV_DLIB_FACES}/training_with_face_landmarks.xml" "${KV_DLIB_FACES}/testing_with_face_landmarks.xml")
      set_tests_properties(ActionUnits.NetworkMeshAgreesWithTheMeshOnItsOwnRegion PROPERTIES LABELS "models" TIMEOUT 600)
    endif()
  elseif(_tool STREQUAL "head_pose.py")
    add_custom_command(
      OUTPUT "${_out}"
      COMMAND "${KV_PYTHON}" "${_kv_tools}/head_pose.py" --report --faces "${KV_DLIB_FACES}"
              --mesh "${_kv_points}" "$<TARGET_FILE:kv_onnx_run>" "${KV_FACE_BUNDLE}" "${_kv_map}" "${_out}"
      DEPENDS "${KV_FACE_BUNDLE}" "${_kv_map}" "${_kv_points}" kv_onnx_run "${_kv_tools}/head_pose.py"
              ${_kv_mesh_tools}
      COMMENT "Training the head-pose network on views of the canonical 3-D face"
      VERBATIM)
    if(KV_BUILD_TESTS)
      # Real faces' shapes carry no pose into the training views, mirror gaps measure only the mesh.
      add_test(NAME Landmarks.HeadPoseRealShapesCarryNoPose
               COMMAND "${KV_PYTHON}" "${_kv_tools}/head_pose.py" --self-test "${KV_FACE_BUNDLE}" "${_kv_map}")
      set_tests_properties(Landmarks.HeadPoseRealShapesCarryNoPose PROPERTIES LABELS "models" TIMEOUT 120)
    endif()
    _kv_entry_path("head_pose_reference" _kv_reference)
    if(KV_BUILD_TESTS AND _kv_reference)
      # Against the pose the mesh's own 3-D points imply, on photographs and their mirror images.
      add_test(NAME Landmarks.HeadPoseAgreesWithTheMesh
               COMMAND "${KV_PYTHON}" "${_kv_tools}/head_pose.py" --check "${_kv_points}" "$<TARGET_FILE:kv_onnx_run>"
                       "${KV_DLIB_FACES}" "${KV_FACE_BUNDLE}" "${_kv_map}" "${_out}" "${_kv_reference}")
      set_tests_properties(Landmarks.HeadPoseAgreesWithTheMesh PROPERTIES LABELS "models" TIMEOUT 600)
    endif()
  else()
    message(FATAL_ERROR "converted model ${_file}: unknown tool '${_tool}'")
  endif()

  list(FIND KV_LIBRARY_MODEL_ENTRIES "${_replaces}" _k)
  math(EXPR _k "${_k} + 1")
  list(REMOVE_AT KV_LIBRARY_MODEL_ENTRIES ${_k})
  list(INSERT KV_LIBRARY_MODEL_ENTRIES ${_k} "${_out}")
  message(STATUS "shared library embeds ${_file} as ${_replaces}")
endforeach()
