# cmake -DBUILD_DIR=... -DWORK_ROOT=... -DSOURCE_DIR=... -DEXAMPLE=... -DTEST_SERVER=...
#       -DLIBRARY_ARCHITECTURE=... -DGENERATOR=... -DPKG_CONFIG=... -DC_COMPILER=... -DC_FLAGS=...
#       -DEXE_LINKER_FLAGS=... -P InstallAndConsume.cmake
#
# Installs the build into a fresh prefix, builds TinyHost.c against the installed copy with the
# flags of pkg-config and as a find_package project, and runs both; then builds the README's
# minimal host (EXAMPLE) with pkg-config's flags and runs it against the test server program
# over both links. The build's own compiler
# flags are passed on, so that a sanitizer build links its runtime into the hosts too. Every step
# has a time limit; the work directory is removed unless a step failed.

string(RANDOM LENGTH 10 suffix)
set(work ${WORK_ROOT}/install-${suffix})
set(prefix ${work}/prefix)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# Runs a command; stops the test with its output when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE output TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}); work directory kept: ${work}\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${EXE_LINKER_FLAGS}")
# The hosts read nothing of the caller's module settings.
set(clean_env ${CMAKE_COMMAND} -E env --unset=TORVIN_ENV_DATACHANNEL_LOG_PATH
  --unset=TORVIN_ENV_TASKID --unset=TORVIN_ENV_DATACHANNEL_WS_PORT)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# On a multiarch system the library goes into the multiarch folder, whatever the prefix.
set(libdir ${prefix}/lib)
if(LIBRARY_ARCHITECTURE)
  set(libdir ${prefix}/lib/${LIBRARY_ARCHITECTURE})
endif()
if(NOT EXISTS ${libdir}/libTorvinDataChannel64.so)
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  message(FATAL_ERROR "no libTorvinDataChannel64.so in ${libdir}; installed: ${installed}")
endif()

# pkg-config, looking only in the prefix.
file(GLOB_RECURSE pc_files ${prefix}/*/TorvinDataChannel.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one TorvinDataChannel.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} --unset=PKG_CONFIG_PATH
  ${PKG_CONFIG})
run("pkg-config --cflags" ${pkg_config} --cflags TorvinDataChannel)
separate_arguments(pc_cflags UNIX_COMMAND "${output}")
run("pkg-config --libs" ${pkg_config} --libs TorvinDataChannel)
separate_arguments(pc_libs UNIX_COMMAND "${output}")
run("pkg-config --variable=libdir" ${pkg_config} --variable=libdir TorvinDataChannel)
string(STRIP "${output}" pc_libdir)
run("compiling the host with pkg-config's flags"
  ${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Wpedantic -Werror ${pc_cflags}
  ${SOURCE_DIR}/TinyHost.c -o ${work}/tiny-host-pkg-config ${linker_flags} ${pc_libs}
  -Wl,-rpath,${pc_libdir})
run("the host built with pkg-config" ${clean_env} ${work}/tiny-host-pkg-config)

# find_package, with the prefix as the only place to look.
run("configuring the find_package host"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${work}/consumer -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
run("building the find_package host" ${CMAKE_COMMAND} --build ${work}/consumer)
run("the host built with find_package" ${clean_env} ${work}/consumer/tiny-host)

# The README's minimal host, against the test server program.
run("compiling the minimal host with pkg-config's flags"
  ${C_COMPILER} ${c_flags} -std=c11 -Wall -Wextra -Wpedantic -Werror -pthread ${pc_cflags}
  ${EXAMPLE} -o ${work}/minimal-host ${linker_flags} ${pc_libs} -Wl,-rpath,${pc_libdir})
run("the minimal host against the test server" ${clean_env}
  ${SOURCE_DIR}/RunMinimalHost.sh ${TEST_SERVER} ${work}/minimal-host)

file(REMOVE_RECURSE ${work})
