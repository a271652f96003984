# joviad_local_web_vendor(<web folder> <out folder>): installs the npm files of
# <web folder> (joviad_npm_ci) and places the served files in <out folder>
# (jsQR.js, Outfit-wght.woff2, Bungee-Regular.ttf, ark-pixel-16px-latin.ttf);
# the fonts that npm has only as WOFF2 are turned into TrueType by Debian's
# woff2 tool. The site shell's runtime stays in <out folder>/npm/node_modules
# for make_web_assets.mjs.
include(JoviadNpm)
function(joviad_local_web_vendor web out)
  joviad_npm_ci(${web} ${out} _installed jsQR.js Outfit-wght.woff2 Bungee-Regular.ttf ark-pixel-16px-latin.ttf)
  if(NOT _installed)
    return()
  endif()
  find_program(WOFF2_DECOMPRESS woff2_decompress REQUIRED)
  set(_mods ${out}/npm/node_modules)
  file(COPY_FILE ${_mods}/jsqr/dist/jsQR.js ${out}/jsQR.js)
  file(COPY_FILE ${_mods}/@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2 ${out}/Outfit-wght.woff2)
  foreach(_pair "@fontsource/bungee/files/bungee-latin-400-normal;Bungee-Regular"
                "@fontsource/silkscreen/files/silkscreen-latin-400-normal;ark-pixel-16px-latin")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    file(COPY_FILE ${_mods}/${_from}.woff2 ${out}/${_to}.woff2)
    execute_process(COMMAND ${WOFF2_DECOMPRESS} ${out}/${_to}.woff2 RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${out}/${_to}.ttf)
      message(FATAL_ERROR "woff2_decompress failed for ${_from}.woff2")
    endif()
    file(REMOVE ${out}/${_to}.woff2)
  endforeach()
endfunction()
