# cmake -DOUTPUT=<file.cpp> -DICON=<packaging/quorvelle.svg> -P EmbedProgramIcon.cmake
# Writes the program's icon (SVG text) into a source file as a byte array.
file(READ "${ICON}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
file(WRITE "${OUTPUT}.tmp" "// Generated from packaging/quorvelle.svg by EmbedProgramIcon.cmake.\n#include <cstddef>\nnamespace quorvelle::window::data\n{\nextern const unsigned char programIconSvg[];\nextern const std::size_t programIconSvgSize;\nconst unsigned char programIconSvg[] = { ${bytes} 0 };\nconst std::size_t programIconSvgSize = ${size};\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
