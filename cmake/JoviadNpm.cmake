# joviad_npm_ci(<folder> <out folder> <result variable>): runs `npm ci` on the
# package.json and lockfile of <folder> into <out folder>/npm, at configure
# time and again whenever the lockfile changes; a stamp holding the lockfile's
# hash skips it otherwise. Sets <result variable> to TRUE when it installed
# (so the caller places its files again), FALSE when the stamp was fresh.
# Files the caller places from the install are listed in ARGN: a missing one
# also forces an install. Only what the daemon itself is built from uses
# this; tests and benchmarks install theirs at build time
# (joviad_npm_ci_target), so a daemon-only build never waits for them.
#
# npm takes packages from its cache first (--prefer-offline) and asks the
# registry only for what the cache lacks.
function(joviad_npm_ci folder out result)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder}/package.json ${folder}/package-lock.json)
  file(SHA256 ${folder}/package-lock.json _lock_hash)
  set(_stamp ${out}/.lock-sha256)
  set(_fresh FALSE)
  if(EXISTS ${_stamp})
    file(READ ${_stamp} _old)
    if(_old STREQUAL _lock_hash)
      set(_fresh TRUE)
    endif()
  endif()
  foreach(_f ${ARGN})
    if(NOT EXISTS ${out}/${_f})
      set(_fresh FALSE)
    endif()
  endforeach()
  if(_fresh)
    set(${result} FALSE PARENT_SCOPE)
    return()
  endif()

  find_program(NPM npm)
  if(NOT NPM)
    message(FATAL_ERROR "npm is not installed, and the files of ${folder} come from npm packages: "
                        "install Debian's npm (scripts/install-deps does).")
  endif()
  set(_npm ${out}/npm)
  file(MAKE_DIRECTORY ${_npm})
  file(COPY ${folder}/package.json ${folder}/package-lock.json DESTINATION ${_npm})
  message(STATUS "npm ci: installing the npm packages of ${folder} (from npm's cache, else the registry)")
  execute_process(COMMAND ${NPM} ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${_npm} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    execute_process(COMMAND ${NPM} config get registry OUTPUT_VARIABLE _registry OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    execute_process(COMMAND ${NPM} config get cache OUTPUT_VARIABLE _cache OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    message(FATAL_ERROR "npm ci failed (${_rc}) for ${folder}: npm could not install the packages of its lockfile. "
                        "npm needs its registry (${_registry}) or a cache (${_cache}) that already holds these "
                        "packages; see npm's messages above. Run the build again once the registry can be reached.")
  endif()
  file(WRITE ${_stamp} ${_lock_hash})
  message(STATUS "npm ci: done")
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# joviad_npm_ci_target(<target> <folder> <out folder> [OPTIONAL]): a target,
# built with everything else (not with a single other target), that runs
# `npm ci` on the package.json and lockfile of <folder> into <out folder>
# whenever the lockfile changes. OPTIONAL: a failed install warns and leaves
# <out folder> without node_modules, and the build goes on.
function(joviad_npm_ci_target target folder out)
  set(_optional OFF)
  if("OPTIONAL" IN_LIST ARGN)
    set(_optional ON)
  endif()
  find_program(NPM npm)
  set(_stamp ${out}/.lock-sha256)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${NPM} -DFOLDER=${folder} -DOUT=${out} -DOPTIONAL=${_optional}
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    DEPENDS ${folder}/package.json ${folder}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMENT "npm ci for ${folder}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${_stamp})
endfunction()
