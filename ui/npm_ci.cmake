# Installs the page's npm packages from the committed lockfile, as scripts/install-deps does:
# `npm ci` runs only when ui/node_modules is missing or older than package-lock.json, so a
# checkout that has them installs nothing. STAMP is touched once the packages are in place.
#   cmake -DNPM=<npm> -DUI=<ui directory> -DSTAMP=<file> -P npm_ci.cmake
set(installed "${UI}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "Installing the page's npm packages from ${UI}/package-lock.json (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${installed}")
    message(FATAL_ERROR "npm ci in ${UI} failed (${result}): the page cannot be built, and the application "
                        "is never packaged without it. Make the npm registry (or its cache) reachable and "
                        "build again, or run scripts/install-deps.")
  endif()
endif()
file(TOUCH "${STAMP}")
