# Build-time `npm ci` (cmake -P, from joviad_npm_ci_target): installs the
# lockfile of FOLDER into OUT and writes OUT/.lock-sha256 (the lockfile's
# hash). With OPTIONAL=ON a failure only warns, and the stamp is still
# written so that the build does not try again until the lockfile changes.
file(SHA256 ${FOLDER}/package-lock.json _lock_hash)
set(_stamp ${OUT}/.lock-sha256)
file(MAKE_DIRECTORY ${OUT})
if(NOT NPM)
  set(_problem "npm is not installed")
else()
  file(COPY ${FOLDER}/package.json ${FOLDER}/package-lock.json DESTINATION ${OUT})
  execute_process(COMMAND ${NPM} ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${OUT} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(_problem "npm ci failed (${_rc}); npm needs its registry or a cache that holds these packages")
  endif()
endif()
if(_problem)
  if(OPTIONAL)
    message(WARNING "${FOLDER}: ${_problem}; going on without its packages "
                    "(remove ${_stamp} to try again)")
  else()
    message(FATAL_ERROR "${FOLDER}: ${_problem}")
  endif()
endif()
file(WRITE ${_stamp} ${_lock_hash})
