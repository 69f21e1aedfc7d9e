# cmake -DNPM=npm -DSOURCE=<folder with package.json and package-lock.json> -DDEST=<folder> -P npm_ci.cmake
# Installs exactly what the lock file names (its integrity hashes checked by npm), from npm's
# cache first and from the registry only when the cache lacks something. Install scripts of
# the packages are not run. A failure stops the build: the page is never silently left out.
foreach(f package.json package-lock.json)
  configure_file("${SOURCE}/${f}" "${DEST}/${f}" COPYONLY)
endforeach()
set(flags --no-audit --no-fund --ignore-scripts --loglevel=error)
execute_process(COMMAND "${NPM}" ci --offline ${flags} WORKING_DIRECTORY "${DEST}"
                RESULT_VARIABLE offline OUTPUT_QUIET ERROR_QUIET)
if(NOT offline EQUAL 0)
  execute_process(COMMAND "${NPM}" ci ${flags} WORKING_DIRECTORY "${DEST}"
                  RESULT_VARIABLE online ERROR_VARIABLE why OUTPUT_QUIET)
  if(NOT online EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DEST}: the packages of ${SOURCE}/package-lock.json "
                        "are neither in npm's cache nor reachable on the npm registry.\n${why}")
  endif()
endif()
file(TOUCH "${DEST}/.installed")
