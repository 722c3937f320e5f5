# quenlark_layer_root(name dir)
# The include path of a module: its own folder of src/ (a link under build/layers/<name>/) and its
# generated headers (build/generated/<name>/<folder>/). A module reaches the rest of src/ only
# through the modules it links, so an include of a layer above it does not compile.
function(quenlark_layer_root name dir)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  get_filename_component(folder ${dir} NAME)
  file(MAKE_DIRECTORY ${root} ${PROJECT_BINARY_DIR}/generated/${name})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${folder} SYMBOLIC)
  endif()
  set(quenlark_layer_root ${root} ${PROJECT_BINARY_DIR}/generated/${name} PARENT_SCOPE)
endfunction()

# quenlark_module(name DIR folder... LINKS target...)
# A static library made of the .cpp files of the given folders, seeing src/<folder>/ of its first
# folder and what it links. A folder that holds no source yet gives an interface library, so
# later work only adds files.
function(quenlark_module name)
  cmake_parse_arguments(ARG "" "" "DIR;LINKS" ${ARGN})
  set(quenlark_layer_root)
  list(GET ARG_DIR 0 first_dir)
  if(first_dir MATCHES "^src/[a-z_]+$")
    quenlark_layer_root(${name} ${first_dir})
  endif()
  set(sources)
  foreach(dir IN LISTS ARG_DIR)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${quenlark_layer_root})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${quenlark_layer_root})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# quenlark_tests(name [SERIAL] LINKS target...)
# One GoogleTest program for a test folder, registered with CTest test by test. SERIAL tests run
# alone, for those that time whole programs starting on the real desktop.
function(quenlark_tests name)
  cmake_parse_arguments(ARG "SERIAL" "" "LINKS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_LINKS} fakes GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    QUENLARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUENLARK_BINARY_DIR="${PROJECT_BINARY_DIR}"
    QUENLARK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QUENLARK_JOB_REAPER="$<TARGET_FILE:quenlark-job-reaper>")
  add_dependencies(${name}_tests quenlark-job-reaper)
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${name};${ARG_LABELS}" RUN_SERIAL ${serial}
    DISCOVERY_TIMEOUT 60)
endfunction()
