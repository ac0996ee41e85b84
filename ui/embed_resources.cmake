# Writes a C++ source that carries files as byte arrays, so the program needs
# nothing beside itself at run time.
#
#   cmake -DOUT=<file.cpp> -DRESOURCES="<symbol>=<file>;..." -P embed_resources.cmake
#
# Each <symbol> becomes `extern const unsigned char <symbol>[]` and
# `extern const unsigned long <symbol>_size` in namespace qel::res.
set(body "// Generated at build time from the files named below; do not edit.\n")
string(APPEND body "namespace qel::res {\n")
foreach(pair ${RESOURCES})
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 sym)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep lines short enough for editors and compilers' diagnostics.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "// ${file}\n")
  string(APPEND body "extern const unsigned char ${sym}[] = {\n${bytes}0x00};\n")
  string(APPEND body "extern const unsigned long ${sym}_size = ${size};\n")
endforeach()
string(APPEND body "}  // namespace qel::res\n")
file(WRITE "${OUT}.tmp" "${body}")
# Only touch the output when it changed, so an unchanged page rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
