# cmake -DOUTPUT=<file.cpp> -DFOLDER=<app/console> -P EmbedConsole.cmake
# Writes the console page's three files into a source file as byte arrays.
function(embed_bytes variable file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  set(${out} "const unsigned char ${variable}[] = { ${bytes} 0 };\nconst std::size_t ${variable}Size = ${size};\n" PARENT_SCOPE)
endfunction()

embed_bytes(consoleHtml "${FOLDER}/index.html" html)
embed_bytes(consoleScript "${FOLDER}/console.js" script)
embed_bytes(consoleStyle "${FOLDER}/console.css" style)
file(WRITE "${OUTPUT}.tmp" "// Generated from app/console/ by EmbedConsole.cmake.\n#include <cstddef>\nnamespace quorvelle::console::data\n{\nextern const unsigned char consoleHtml[], consoleScript[], consoleStyle[];\nextern const std::size_t consoleHtmlSize, consoleScriptSize, consoleStyleSize;\n${html}${script}${style}}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
