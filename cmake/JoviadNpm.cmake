# joviad_npm_ci(<folder> <out folder> <result variable>): runs `npm ci` on the
# package.json and lockfile of <folder> into <out folder>/npm, at configure
# time and again whenever the lockfile changes; a stamp holding the lockfile's
# hash skips it otherwise. Sets <result variable> to TRUE when it installed
# (so the caller places its files again), FALSE when the stamp was fresh.
# Files the caller places from the install are listed in ARGN: a missing one
# also forces an install.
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

  find_program(NPM npm REQUIRED)
  set(_npm ${out}/npm)
  file(MAKE_DIRECTORY ${_npm})
  file(COPY ${folder}/package.json ${folder}/package-lock.json DESTINATION ${_npm})
  execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${_npm} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${folder} failed (${_rc})")
  endif()
  file(WRITE ${_stamp} ${_lock_hash})
  set(${result} TRUE PARENT_SCOPE)
endfunction()
