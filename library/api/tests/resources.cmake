# The export test opens the built shared library.
add_dependencies(${target} KV.Quorin-lib)
target_compile_definitions(${target} PRIVATE KV_LIBRARY_FILE="$<TARGET_FILE:KV.Quorin-lib>")
