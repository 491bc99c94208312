# Networks and tables that the model tools convert or train from sources on the machine and
# that the shared library embeds in place of the manifest's stand-ins (the manifest's
# "converted" list). Unit tests keep the stand-ins: they link the library core, which carries
# the manifest's own entries.
#
# Included by library/models/CMakeLists.txt after the manifest's resources are set up, with
#   _manifest  the manifest text
#   _entries   name/path pairs of the manifest's resources
# It sets KV_LIBRARY_MODEL_ENTRIES: the name/path pairs the shared library embeds. The landmark
# chain's outputs are face_tracking_dlib.onnx, face_tracking_dlib_uncertainty_mean.txt and
# face_tracking_dlib_uncertainty_std.txt: the manifest's "converted" files must carry these names.
#
# The landmark chain (a few seconds; re-run only when its inputs change):
#   kv_dlib_shape_dump    dlib's predictor file -> plain arrays
#   dlib_landmarks.py     arrays -> network (uncalibrated occlusion score)
#   kv_dlib_check         network + dlib's annotated faces -> the two uncertainty tables
#   dlib_landmarks.py     arrays + tables -> the network the library embeds
# The head-pose network is trained by head_pose.py on views of the 3-D shape model entry.

set(KV_LIBRARY_MODEL_ENTRIES ${_entries})
set(_kv_tools "${CMAKE_SOURCE_DIR}/tools/models")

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

set(_kv_dump "${KV_MODEL_BUILD_DIR}/dlib_shape_predictor_68.bin")
set(_kv_base "${KV_MODEL_BUILD_DIR}/face_tracking_dlib_uncalibrated.onnx")
set(_kv_chain_ready OFF)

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

  if(_tool MATCHES "^dlib_landmarks.py|^kv_dlib_check")
    if(NOT KV_DLIB_TOOLS)
      continue()
    endif()
    if(NOT _kv_chain_ready)
      set(_kv_chain_ready ON)
      add_custom_command(
        OUTPUT "${_kv_dump}"
        COMMAND kv_dlib_shape_dump "${KV_DLIB_PREDICTOR}" "${_kv_dump}"
        DEPENDS kv_dlib_shape_dump "${KV_DLIB_PREDICTOR}"
        COMMENT "Reading dlib's shape predictor"
        VERBATIM)
      add_custom_command(
        OUTPUT "${_kv_base}"
        COMMAND "${KV_PYTHON}" "${_kv_tools}/dlib_landmarks.py" "${_kv_dump}" "${_kv_base}"
        DEPENDS "${_kv_dump}" "${_kv_tools}/dlib_landmarks.py"
        COMMENT "Converting dlib's shape predictor into the landmark network"
        VERBATIM)
      set(_kv_mean "${KV_MODEL_BUILD_DIR}/face_tracking_dlib_uncertainty_mean.txt")
      set(_kv_dev "${KV_MODEL_BUILD_DIR}/face_tracking_dlib_uncertainty_std.txt")
      add_custom_command(
        OUTPUT "${_kv_mean}" "${_kv_dev}"
        COMMAND kv_dlib_check calibrate "${_kv_base}" "${_kv_mean}" "${_kv_dev}"
                "${KV_DLIB_FACES}/testing_with_face_landmarks.xml" "${KV_DLIB_FACES}/training_with_face_landmarks.xml"
        DEPENDS kv_dlib_check "${_kv_base}"
        COMMENT "Calibrating the landmark network's uncertainty tables"
        VERBATIM)
      add_custom_command(
        OUTPUT "${KV_MODEL_BUILD_DIR}/face_tracking_dlib.onnx"
        COMMAND "${KV_PYTHON}" "${_kv_tools}/dlib_landmarks.py" --tables "${_kv_mean}" "${_kv_dev}"
                "${_kv_dump}" "${KV_MODEL_BUILD_DIR}/face_tracking_dlib.onnx"
        DEPENDS "${_kv_dump}" "${_kv_mean}" "${_kv_dev}" "${_kv_tools}/dlib_landmarks.py"
        COMMENT "Writing the landmark network with its calibrated occlusion score"
        VERBATIM)
      if(KV_BUILD_TESTS)
        set(_kv_faces "${KV_DLIB_FACES}/testing_with_face_landmarks.xml" "${KV_DLIB_FACES}/training_with_face_landmarks.xml")
        # One run of the converted cascade on a fixed box gives dlib's own points.
        set(_kv_single "${KV_MODEL_BUILD_DIR}/test/face_tracking_dlib_single_box.onnx")
        add_test(NAME Landmarks.ConvertedCascadeMatchesDlib
                 COMMAND /bin/sh -c "mkdir -p \"$1\" && \"$2\" \"$3\" --single --rect 32,16,188,172 \"$4\" \"$5\" && \"$6\" verify \"$5\" \"$7\" \"$8\" \"$9\""
                         sh "${KV_MODEL_BUILD_DIR}/test" "${KV_PYTHON}" "${_kv_tools}/dlib_landmarks.py" "${_kv_dump}"
                         "${_kv_single}" "$<TARGET_FILE:kv_dlib_check>" "${KV_DLIB_PREDICTOR}" ${_kv_faces})
        # The uncertainty tables hold a face's track and lose one on crops without a face.
        set(_kv_data "/usr/share/doc/opencv-doc/examples/data")
        add_test(NAME Landmarks.UncertaintyLosesCropsWithoutFaces
                 COMMAND kv_dlib_check loss "${KV_MODEL_BUILD_DIR}/face_tracking_dlib.onnx" "${_kv_mean}" "${_kv_dev}"
                         ${_kv_faces} "${KV_DLIB_FACES}/dogs.jpg" "${_kv_data}/baboon.jpg" "${_kv_data}/fruits.jpg"
                         "${_kv_data}/building.jpg" "${_kv_data}/starry_night.jpg" "${_kv_data}/board.jpg"
                         "${_kv_data}/home.jpg" "${_kv_data}/aero1.jpg" "${_kv_data}/butterfly.jpg" "${_kv_data}/stuff.jpg")
        set_tests_properties(Landmarks.ConvertedCascadeMatchesDlib Landmarks.UncertaintyLosesCropsWithoutFaces
                             PROPERTIES LABELS "models" TIMEOUT 600)
      endif()
    endif()
  elseif(_tool STREQUAL "head_pose.py")
    _kv_entry_path("pose_shape_model" _shape)
    if(NOT _shape)
      message(STATUS "converted model ${_file}: no shape model entry; skipped")
      continue()
    endif()
    add_custom_command(
      OUTPUT "${_out}"
      COMMAND "${KV_PYTHON}" "${_kv_tools}/head_pose.py" --report --faces "${KV_DLIB_FACES}" "${_shape}" "${_out}"
      DEPENDS "${_shape}" "${_kv_tools}/head_pose.py"
      COMMENT "Training the head-pose network on views of the 3-D face"
      VERBATIM)
  else()
    message(FATAL_ERROR "converted model ${_file}: unknown tool '${_tool}'")
  endif()

  list(FIND KV_LIBRARY_MODEL_ENTRIES "${_replaces}" _k)
  math(EXPR _k "${_k} + 1")
  list(REMOVE_AT KV_LIBRARY_MODEL_ENTRIES ${_k})
  list(INSERT KV_LIBRARY_MODEL_ENTRIES ${_k} "${_out}")
  message(STATUS "shared library embeds ${_file} as ${_replaces}")
endforeach()
