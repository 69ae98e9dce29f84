# Installs a built tree into a private prefix, then builds and runs the consumer program against it
# twice: through find_package(AsyncTask CONFIG) and by hand with the flags of pkg-config; the
# C++17 consumer and the C++20 one that writes coroutine frames, each both ways.
# Run as: cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... [-DSANITIZE=...] -P <this file>
foreach(required SOURCE_DIR BUILD_DIR WORK_DIR CXX)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "RunInstallConsumer: ${required} is not set")
  endif()
endforeach()

set(prefix "${WORK_DIR}/prefix")
set(consumer_source "${SOURCE_DIR}/tests/install/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# The program must exit 0 and say so.
function(run_consumer what program)
  execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
    message(FATAL_ERROR "${what}: ${program} exited with ${rc}:\n${out}\n${err}")
  endif()
  message(STATUS "${what}: ${out}")
endfunction()

set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags "-fsanitize=${SANITIZE}" "-fno-omit-frame-pointer")
endif()
string(JOIN " " sanitize_flags_text ${sanitize_flags})

run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# 1. Through the package config.
set(cmake_build "${WORK_DIR}/cmake-consumer")
run_step("configuring the consumer" "${CMAKE_COMMAND}" -S "${consumer_source}" -B "${cmake_build}"
  "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_CXX_FLAGS=${sanitize_flags_text}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags_text}")
run_step("building the consumer" "${CMAKE_COMMAND}" --build "${cmake_build}")
run_consumer("package config consumer" "${cmake_build}/consumer")
run_consumer("package config coroutine consumer" "${cmake_build}/coroutine_consumer")

# 2. By hand, with the flags of pkg-config.
find_program(PKG_CONFIG_EXECUTABLE pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  message(FATAL_ERROR "pkg-config is not installed: install it (apt-get install pkg-config) to check asynctask.pc")
endif()
file(GLOB_RECURSE pc_files "${prefix}/*/asynctask.pc")
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one installed asynctask.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
execute_process(COMMAND "${PKG_CONFIG_EXECUTABLE}" --cflags --libs asynctask
  RESULT_VARIABLE rc OUTPUT_VARIABLE pc_flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs asynctask failed (${rc}): ${err}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(pc_program "${WORK_DIR}/pkgconfig-consumer")
run_step("compiling the consumer with pkg-config flags" "${CXX}" -std=c++17 ${sanitize_flags}
  "${consumer_source}/main.cpp" -o "${pc_program}" ${pc_flags} "-Wl,-rpath,${lib_dir}")
run_consumer("pkg-config consumer" "${pc_program}")
set(pc_coroutine_program "${WORK_DIR}/pkgconfig-coroutine-consumer")
run_step("compiling the coroutine consumer with pkg-config flags" "${CXX}" -std=c++20 ${sanitize_flags}
  "${consumer_source}/coroutine.cpp" -o "${pc_coroutine_program}" ${pc_flags} "-Wl,-rpath,${lib_dir}")
run_consumer("pkg-config coroutine consumer" "${pc_coroutine_program}")
