# Writes the build information header: the project version and the source tree's git commit. Run at
# every build, so the commit is never that of an earlier configure; the header is only rewritten when
# its text changes, so nothing recompiles for nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DINPUT=BuildInfo.h.in -DOUTPUT=.../BuildInfo.h -P BuildInfo.cmake
find_package(Git QUIET)
set(COMMIT "unknown")
if(GIT_FOUND)
    execute_process(
        COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --abbrev=12
        WORKING_DIRECTORY "${SOURCE_DIR}"
        OUTPUT_VARIABLE described
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE result)
    if(result EQUAL 0 AND NOT described STREQUAL "")
        set(COMMIT "${described}")
    endif()
endif()
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
