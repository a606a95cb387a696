# Run by the build (cmake -P) on every build: brings dist/ up to date and embeds it.
#   -DREPO=<repository root> -DDIST=<dist folder> -DTOOL=<velk-embed-pages> -DOUTPUT=<generated .cpp>
#   -DBUILD_FRONT_END=ON|OFF
# The front end is rebuilt (vite build) when dist/index.html is missing or older than a
# front-end source. Several build trees share one checkout, so the rebuild and the embedding
# happen under one lock: nobody embeds a dist/ that vite is emptying.

set(index "${DIST}/index.html")

# Newest front-end source, in seconds since the epoch.
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${REPO}/src/*" "${REPO}/public/*")
list(APPEND sources "${REPO}/index.html" "${REPO}/package.json" "${REPO}/package-lock.json"
  "${REPO}/vite.config.ts" "${REPO}/tsconfig.json")
set(newest 0)
foreach(source IN LISTS sources)
  if(EXISTS "${source}")
    file(TIMESTAMP "${source}" stamp "%s")
    if(stamp GREATER newest)
      set(newest "${stamp}")
    endif()
  endif()
endforeach()

# One place for the lock whatever is installed yet, and out of the checkout's tracked files.
set(lock_dir "${REPO}/build")
file(MAKE_DIRECTORY "${lock_dir}")
file(LOCK "${lock_dir}/.velk-front-end.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "could not lock the front-end build: ${locked}")
endif()

set(stale FALSE)
if(NOT EXISTS "${index}")
  set(stale TRUE)
else()
  file(TIMESTAMP "${index}" built "%s")
  if(newest GREATER built)
    set(stale TRUE)
  endif()
endif()

if(stale)
  if(NOT BUILD_FRONT_END)
    if(NOT EXISTS "${index}")
      message(FATAL_ERROR "${index} is missing: build the front end first (npx vite build in ${REPO}), "
        "or configure with -DVELK_FRONT_END_BUILD=ON")
    endif()
    message(WARNING "the front end's build output in ${DIST} is older than its sources; embedding it as it is")
  else()
    # The repository's own vite, never one fetched on the fly.
    set(vite "${REPO}/node_modules/.bin/vite")
    if(NOT EXISTS "${vite}")
      set(result "${vite} not found; run npm ci in ${REPO}")
    else()
      message(STATUS "building the front end (vite build)")
      execute_process(COMMAND "${vite}" build --logLevel warn WORKING_DIRECTORY "${REPO}" RESULT_VARIABLE result)
    endif()
    if(NOT result EQUAL 0)
      if(NOT EXISTS "${index}")
        message(FATAL_ERROR "${index} is missing and the front-end build failed (${result}): "
          "run npx vite build in ${REPO}")
      endif()
      # A half-edited front end should not stop the native build: the last good output serves.
      message(WARNING "the front-end build failed (${result}); embedding the previous output of ${DIST}")
    endif()
  endif()
endif()

execute_process(COMMAND "${TOOL}" "${DIST}" "${OUTPUT}" RESULT_VARIABLE embedded)
file(LOCK "${lock_dir}/.velk-front-end.lock" RELEASE)
if(NOT embedded EQUAL 0)
  message(FATAL_ERROR "embedding ${DIST} failed")
endif()
