# Helpers shared by every area: one static library per folder under src/,
# one Qt Test executable per tests/<area>/tst_*.cpp, one program per bench/*.cpp.

set(QUILLORA_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# Position-independent code for the desktop module whose calls within our
# own code stay direct and inlinable all the same.
set(QUILLORA_CODE_OPTIONS -fno-semantic-interposition)

# quillora_add_library(<area> [DEPS targets...])
# Builds quillora_<area> from every source and header in the calling folder.
function(quillora_add_library area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(quillora_${area} STATIC ${sources})
  target_include_directories(quillora_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(quillora_${area} PRIVATE ${QUILLORA_WARNINGS} ${QUILLORA_CODE_OPTIONS})
  target_link_libraries(quillora_${area} PUBLIC ${ARG_DEPS})
endfunction()

# quillora_add_tests(<area> LIBS targets...)
# One executable and one CTest entry per tst_*.cpp in the calling folder.
# Every test runs offscreen with HOME and XDG folders inside the build tree.
function(quillora_add_tests area)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${QUILLORA_WARNINGS})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} quillora_testsupport Qt6::Test)
    target_compile_definitions(${target} PRIVATE
      QUILLORA_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
      QUILLORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUILLORA_EXE="$<TARGET_FILE:quillora>")
    # Checking builds compile only the tests they run, not the application.
    if(NOT QUILLORA_SANITIZE)
      add_dependencies(${target} quillora)
    endif()
    set(home ${CMAKE_BINARY_DIR}/test-home/${target})
    file(MAKE_DIRECTORY ${home}/runtime)
    file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS ${area}
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;HOME=${home};XDG_DATA_HOME=${home}/data;XDG_CONFIG_HOME=${home}/config;XDG_CACHE_HOME=${home}/cache;XDG_RUNTIME_DIR=${home}/runtime;QT_LOGGING_RULES=qt.qpa.*=false")
  endforeach()
endfunction()

# quillora_add_bench(<name> LIBS targets...): a benchmark program, never a test.
function(quillora_add_bench name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(bench_${name} PRIVATE ${QUILLORA_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS})
  target_compile_definitions(bench_${name} PRIVATE QUILLORA_EXE="$<TARGET_FILE:quillora>")
  set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  add_dependencies(quillora_benchmarks bench_${name})
endfunction()
