# Installs the library as scripts/install.sh does (optimised, without sanitizers, without tests,
# benchmarks or examples) into a scratch prefix, then builds plain hosts against that prefix
# through find_package and runs them: the smoke host and the YouTube upload example; the code of
# the README's "Using it" section is compiled with them. The smoke host is also installed, as
# the README says, and run from its own prefix, which is not on the loader's path. Last, a
# parent project takes the sources in with add_subdirectory and must get the library alone.
#   -DSOURCE_DIR=<the sources> -DWORK_DIR=<scratch directory> -DJOBS=<parallel compile jobs>
set(library_build ${WORK_DIR}/library)  # kept between runs: a rerun compiles what changed only
set(prefix ${WORK_DIR}/prefix)
set(hosts_build ${WORK_DIR}/hosts)
set(example ${hosts_build}/youtube-upload/kaltor-youtube-upload)
set(installed_host ${WORK_DIR}/installed-host)
file(REMOVE_RECURSE ${prefix} ${hosts_build} ${installed_host} ${WORK_DIR}/readme
    ${WORK_DIR}/parent)

function(run_step)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "step failed (${result}): ${ARGN}")
    endif()
endfunction()

# Runs a program and checks its exit status and that its output holds the expected text.
function(expect_run status text)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${out}${err}" "${text}" found)
    if(NOT result STREQUAL status OR found EQUAL -1)
        message(FATAL_ERROR "${ARGN}: exit status ${result} (expected ${status}), output "
                            "without '${text}':\n${out}\n${err}")
    endif()
endfunction()

# The README's code as it stands: the first C++ block of its "Using it" section.
function(extract_readme_snippet readme output)
    file(READ ${readme} text)
    string(FIND "${text}" "\n## Using it\n" section)
    if(section EQUAL -1)
        message(FATAL_ERROR "README.md has no \"## Using it\" section")
    endif()
    string(SUBSTRING "${text}" ${section} -1 text)
    set(fence_open "\n```cpp\n")
    string(FIND "${text}" "${fence_open}" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "README.md has no C++ block under \"## Using it\"")
    endif()
    string(LENGTH "${fence_open}" fence_length)
    math(EXPR start "${start} + ${fence_length}")
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" "\n```" end)
    string(SUBSTRING "${text}" 0 ${end} text)
    file(WRITE ${output} "${text}\n")
endfunction()

run_step(${CMAKE_COMMAND} -E env BUILD_DIR=${library_build} JOBS=${JOBS} INSTALL_DEPS=0
    bash ${SOURCE_DIR}/scripts/install.sh ${prefix})

extract_readme_snippet(${SOURCE_DIR}/README.md ${WORK_DIR}/readme/main.cpp)
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/installed-package -B ${hosts_build}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix}
    -DKALTOR_SOURCE_DIR=${SOURCE_DIR}
    -DREADME_SNIPPET=${WORK_DIR}/readme/main.cpp)
run_step(${CMAKE_COMMAND} --build ${hosts_build} -j ${JOBS})

run_step(${hosts_build}/kaltor-example-host)
expect_run(0 "--cancel-at" ${example} --help)
expect_run(2 "--api-origin refused" ${example} --client-id id --client-secret secret
    --api-origin http://example.com ${SOURCE_DIR}/README.md)

# Installed without a run path, the host starts only with the library's directory in
# LD_LIBRARY_PATH; configured with CMAKE_INSTALL_RPATH_USE_LINK_PATH, it starts without.
set(no_loader_path ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH)
run_step(${CMAKE_COMMAND} --install ${hosts_build} --prefix ${installed_host})
expect_run(127 "libKaltorSocialProtocol.so.0" ${no_loader_path}
    ${installed_host}/bin/kaltor-example-host)
run_step(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib
    ${installed_host}/bin/kaltor-example-host)
run_step(${CMAKE_COMMAND} -DCMAKE_INSTALL_RPATH_USE_LINK_PATH=ON ${hosts_build})
run_step(${CMAKE_COMMAND} --build ${hosts_build} -j ${JOBS})
run_step(${CMAKE_COMMAND} --install ${hosts_build} --prefix ${installed_host})
run_step(${no_loader_path} ${installed_host}/bin/kaltor-example-host)

run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/installed-package/parent -B ${WORK_DIR}/parent
    -DKALTOR_SOURCE_DIR=${SOURCE_DIR})
