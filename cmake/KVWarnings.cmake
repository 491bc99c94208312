# Warnings of every C and C++ target of the project (library, desktop, tests, tools), set once here
# so that no target can be added without them. Assembly sources (the embedded resources) take none.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra>")
