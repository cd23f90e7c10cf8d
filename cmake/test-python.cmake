# test-python.cmake - picks the Python 3 that runs the end-to-end tests and
# stops the configure step if it cannot import pexpect, which the terminal
# and fault tests drive the tool with. Without this the terminal tests would
# only report themselves skipped.
#
# Facts relied on: FindPython does not look for `python3` first - it tries
# versioned names such as python3.11 along PATH - so on its own it may pick
# another interpreter than the python3 a user runs, and pexpect may sit in
# only one of them (pip into a user's Python, python3-pexpect into Debian's
# /usr/bin/python3). So the first of these two that can import pexpect is
# used; tools/test-deps checks the same two. A Python3_EXECUTABLE given on
# the command line is used as it is.
if(NOT Python3_EXECUTABLE AND CMAKE_HOST_UNIX)
    set(kadromix_python_candidates)
    string(REPLACE ":" ";" kadromix_path_folders "$ENV{PATH}")
    foreach(folder IN LISTS kadromix_path_folders)
        if(folder AND EXISTS "${folder}/python3" AND NOT IS_DIRECTORY "${folder}/python3")
            list(APPEND kadromix_python_candidates "${folder}/python3")
            break()
        endif()
    endforeach()
    list(APPEND kadromix_python_candidates /usr/bin/python3)
    list(REMOVE_DUPLICATES kadromix_python_candidates)
    foreach(candidate IN LISTS kadromix_python_candidates)
        if(EXISTS "${candidate}")
            execute_process(COMMAND "${candidate}" -c "import pexpect"
                            RESULT_VARIABLE kadromix_pexpect_status OUTPUT_QUIET ERROR_QUIET)
            if(kadromix_pexpect_status EQUAL 0)
                set(Python3_EXECUTABLE "${candidate}")
                break()
            endif()
        endif()
    endforeach()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND "${Python3_EXECUTABLE}" -c "import pexpect"
                RESULT_VARIABLE kadromix_pexpect_status OUTPUT_QUIET ERROR_QUIET)
if(NOT kadromix_pexpect_status EQUAL 0)
    list(APPEND kadromix_python_candidates "${Python3_EXECUTABLE}")
    list(REMOVE_DUPLICATES kadromix_python_candidates)
    list(JOIN kadromix_python_candidates ", " kadromix_tried)
    message(FATAL_ERROR "The end-to-end tests need pexpect, and no Python 3 here can import it "
                        "(tried ${kadromix_tried}); tools/test-deps installs the Debian package "
                        "python3-pexpect")
endif()
message(STATUS "End-to-end tests run with ${Python3_EXECUTABLE}")
