# Installing a tree built with sanitizers stops, before any file is copied, with a message that
# names the install script. A fresh tree is configured for it (nothing has to be built: the
# refusal comes first), and the suite's own tree is tried too when it is sanitized.
#   -DSOURCE_DIR=<the sources> -DWORK_DIR=<scratch directory>
#   -DBUILD_DIR=<the suite's tree> -DSANITIZE=<whether that tree is sanitized>
file(REMOVE_RECURSE ${WORK_DIR})

function(expect_refusal tree)
    set(prefix ${WORK_DIR}/prefix)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${tree} --prefix ${prefix}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(FIND "${out}${err}" "scripts/install.sh PREFIX" named)
    file(GLOB_RECURSE installed ${prefix}/*)
    if(result EQUAL 0 OR named EQUAL -1 OR installed)
        message(FATAL_ERROR "installing the sanitized tree ${tree} was not refused as it should "
                            "be (exit status ${result}; installed: ${installed}):\n${out}\n${err}")
    endif()
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tree
        -DKALTOR_SANITIZE=ON -DKALTOR_BUILD_TESTS=OFF -DKALTOR_BUILD_BENCH=OFF
        -DKALTOR_BUILD_EXAMPLES=OFF
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring a sanitized tree failed (${result})")
endif()
expect_refusal(${WORK_DIR}/tree)
if(SANITIZE)
    expect_refusal(${BUILD_DIR})
endif()
