# Installs the library as scripts/install.sh does (optimised, without sanitizers, without tests
# or benchmarks) into a scratch prefix, then builds a plain host against that prefix through
# find_package and runs it. Last, a parent project takes the sources in with add_subdirectory
# and must get the library alone.
#   -DSOURCE_DIR=<the sources> -DWORK_DIR=<scratch directory> -DJOBS=<parallel compile jobs>
set(library_build ${WORK_DIR}/library)  # kept between runs: a rerun compiles what changed only
set(prefix ${WORK_DIR}/prefix)
set(hosts_build ${WORK_DIR}/hosts)
file(REMOVE_RECURSE ${prefix} ${hosts_build} ${WORK_DIR}/parent)

function(run_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "step failed (${result}): ${ARGN}")
    endif()
endfunction()

run_step(${CMAKE_COMMAND} -E env BUILD_DIR=${library_build} JOBS=${JOBS} INSTALL_DEPS=0
    bash ${SOURCE_DIR}/scripts/install.sh ${prefix})

run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/installed-package -B ${hosts_build}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix}
    -DKALTOR_SOURCE_DIR=${SOURCE_DIR})
run_step(${CMAKE_COMMAND} --build ${hosts_build} -j ${JOBS})

run_step(${hosts_build}/kaltor-example-host)

run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/installed-package/parent -B ${WORK_DIR}/parent
    -DKALTOR_SOURCE_DIR=${SOURCE_DIR})
