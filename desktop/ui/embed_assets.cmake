# Run as a script at build time: compresses every file of DIST with brotli into
# STORED and writes OUT, the C++ source of the asset table, with the SHA-256
# of BRIDGE as the table's global policy hash.
include(${CMAKE_CURRENT_LIST_DIR}/../config/embed.cmake)

# Base64 of a hexadecimal text.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} part)
    string(LENGTH "${part}" len)
    while(len LESS 6)
      string(APPEND part "0")
      string(LENGTH "${part}" len)
    endwhile()
    math(EXPR v "0x${part}")
    math(EXPR chars "${take} * 2 / 3 + 1")
    if(take EQUAL 6)
      set(chars 4)
    endif()
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${v} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND result "${c}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR i "${i} + ${take}")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(mime_of path out)
  get_filename_component(ext "${path}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types ".html=text/html" ".js=text/javascript" ".css=text/css" ".png=image/png"
            ".svg=image/svg+xml" ".json=application/json" ".woff2=font/woff2")
  set(mime "application/octet-stream")
  foreach(t ${types})
    string(REPLACE "=" ";" pair "${t}")
    list(GET pair 0 e)
    list(GET pair 1 m)
    if(ext STREQUAL e)
      set(mime "${m}")
    endif()
  endforeach()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
file(REMOVE_RECURSE ${STORED})
file(MAKE_DIRECTORY ${STORED})
set(asm "")
set(externs "")
set(entries "")
set(i 0)
foreach(rel ${files})
  set(symbol "tarnwick_asset_${i}")
  set(stored "${STORED}/${i}.br")
  execute_process(COMMAND ${BROTLI} -q 11 -f -o ${stored} ${DIST}/${rel} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "brotli failed on ${rel}")
  endif()
  file(SIZE ${DIST}/${rel} size)
  mime_of(${rel} mime)
  tarnwick_embed_asm(asm ${symbol} ${stored})
  string(APPEND externs "extern const unsigned char ${symbol}[];\nextern const unsigned char ${symbol}_end[];\n")
  string(APPEND entries "    {\"/${rel}\", \"${mime}\", {${symbol}, ${symbol}_end}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(SHA256 ${BRIDGE} digest)
hex_to_base64(${digest} digest64)
tarnwick_embed_block(block "${asm}")

file(WRITE ${OUT}
"// Generated from the built page.
#include \"desktop/ui/ui_assets.hpp\"

${block}
extern \"C\" {
${externs}}

namespace tarnwick::desktop::ui {

const config::AssetTable& ui_assets() {
  static const config::Asset assets[] = {
${entries}  };
  static const config::AssetTable table{assets, \"'sha256-${digest64}'\"};
  return table;
}

}  // namespace tarnwick::desktop::ui
")
