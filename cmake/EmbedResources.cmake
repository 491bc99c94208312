# kv_embed_resources(<target> HEADER <header name> [DIR <folder>] ENTRIES <name> <file> [<name> <file> ...])
#
# Encrypts each file with a fresh key pair at build time and compiles the result
# into <target>. A header <header name> in the generated include folder declares,
# per resource <name>: <name>_key(), <name>_wrapped_key(), <name>_data(),
# <name>_wrapped_key_length(), <name>_data_length(), <name>_plain_length() and
# <name>_model() in namespace tvk::models. DIR (default "models") is the folder under the
# generated folder that receives the encrypted files, so that two sets of the same names can
# be built (the library's and the tests').
if(NOT KV_RESOURCE_SALT)
  string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef _salt)
  set(KV_RESOURCE_SALT "${_salt}" CACHE STRING "PBKDF2 salt of the embedded resources (hex)")
endif()
set(KV_RESOURCE_ITERATIONS 10000 CACHE STRING "PBKDF2 iteration count of the embedded resources")
set(KV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${KV_GENERATED_DIR}/models")

function(kv_embed_resources target)
  cmake_parse_arguments(ARG "" "HEADER;DIR" "ENTRIES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR models)
  endif()
  set(out "${KV_GENERATED_DIR}/${ARG_DIR}")
  file(MAKE_DIRECTORY "${out}")
  set(decls "// generated: accessors of the embedded resources\n#pragma once\n#include <cstdint>\n#include \"runtime/KVResourceAPI.h\"\n\nnamespace tvk::models {\n")
  list(LENGTH ARG_ENTRIES n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_ENTRIES ${i} name)
    list(GET ARG_ENTRIES ${j} file)
    add_custom_command(
      OUTPUT "${out}/${name}.enc" "${out}/${name}.S" "${out}/${name}.cpp"
      COMMAND kv_encrypt_resource "${name}" "${file}" "${out}" "${KV_RESOURCE_SALT}" "${KV_RESOURCE_ITERATIONS}"
      DEPENDS kv_encrypt_resource "${file}"
      COMMENT "Encrypting resource ${name}"
      VERBATIM)
    set_source_files_properties("${out}/${name}.S" PROPERTIES OBJECT_DEPENDS "${out}/${name}.enc")
    target_sources(${target} PRIVATE "${out}/${name}.S" "${out}/${name}.cpp")
    string(APPEND decls
      "const unsigned char* ${name}_key();\n"
      "const unsigned char* ${name}_wrapped_key();\n"
      "const unsigned char* ${name}_data();\n"
      "std::uint64_t ${name}_wrapped_key_length();\n"
      "std::uint64_t ${name}_data_length();\n"
      "std::uint64_t ${name}_plain_length();\n"
      "EncryptedModel ${name}_model();\n")
  endforeach()
  string(APPEND decls "}  // namespace tvk::models\n")
  file(CONFIGURE OUTPUT "${out}/${ARG_HEADER}" CONTENT "${decls}")
  target_include_directories(${target} PUBLIC "${KV_GENERATED_DIR}" "${out}")
endfunction()

# The salt and iteration count the library decrypts with.
file(CONFIGURE OUTPUT "${KV_GENERATED_DIR}/kv_resource_params.h" CONTENT
"// generated: key-derivation parameters shared with the resource encrypter\n#pragma once\nnamespace tvk::resource_params {\ninline constexpr const char* kSaltHex = \"${KV_RESOURCE_SALT}\";\ninline constexpr int kIterations = ${KV_RESOURCE_ITERATIONS};\n}\n")
