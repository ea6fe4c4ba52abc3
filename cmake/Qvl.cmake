# Helpers that keep one CMake target per source folder.

# qvl_batch_sources(<target>)
# With QVL_UNITY the target's files compile in batches of that many (every
# folder fits one batch at the default): parsing the standard headers and
# ours again for every file costs most of the build's time. Helpers of one
# file live in an anonymous namespace under a name of their own, or in a
# namespace of the file's own inside it.
function(qvl_batch_sources target)
  if(NOT QVL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QVL_UNITY})
  # A class of a batched file may hold a helper type of that file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qvl_add_library(<target> [DEPS <targets...>])
# A static library of every .cpp in the current folder, compiled in batches
# (qvl_batch_sources); headers are included from the project root
# ("engine/storage/base/mkUtils.h").
function(qvl_add_library target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    qvl_batch_sources(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# qvl_add_addon(<library> UNITS <target> DEPS <targets...>)
# An add-on for the host: the folder's units (without <library>.cpp) as the
# static <target>, and lib<library>.so from <library>.cpp linking them and
# every layer below statically, with hidden visibility, -Bsymbolic and the
# version script <library>.map, so that it exports its entry points alone and
# two add-ons in one host keep separate state.
function(qvl_add_addon library)
  cmake_parse_arguments(A "" "UNITS" "DEPS" ${ARGN})
  qvl_add_library(${A_UNITS} DEPS ${A_DEPS})
  get_target_property(unit_srcs ${A_UNITS} SOURCES)
  list(FILTER unit_srcs EXCLUDE REGEX "/${library}\\.cpp$")
  set_target_properties(${A_UNITS} PROPERTIES SOURCES "${unit_srcs}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  set(map ${CMAKE_CURRENT_SOURCE_DIR}/${library}.map)
  add_library(${library} SHARED ${library}.cpp)
  target_link_libraries(${library} PRIVATE ${A_UNITS})
  set_target_properties(${library} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(${library} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,--exclude-libs,ALL
    -Wl,--version-script=${map})
endfunction()

# qvl_add_test(<prefix> LABEL <label> [WEIGHT <n>] [DEPS <targets...>])
# One GoogleTest program per folder (<prefix>_test) from every .cpp in it,
# registered with CTest under the subsystem's label. One program per folder
# keeps link time low; CTest still runs each test case in its own process.
# WEIGHT (default 1) says how many times the usual shard count a sharded
# build gives the program: its shards then take about as long as others'.
function(qvl_add_test prefix)
  cmake_parse_arguments(A "" "LABEL;WEIGHT" "DEPS" ${ARGN})
  if(NOT A_WEIGHT)
    set(A_WEIGHT 1)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target ${prefix}_test)
  add_executable(${target} ${srcs})
  # The test files of a folder compile in batches too: they share their
  # headers and most of GoogleTest's template instances.
  qvl_batch_sources(${target})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QVL_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # Every test program shares one precompiled GoogleTest header: parsing it
  # again for each test file costs most of the suite's build time. Through a
  # precompiled header g++ 12 reports its known false bounds, overflow and
  # overread findings inside the standard library's string code; the
  # engine's own libraries keep the warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
      -Wno-subobject-linkage)
  endif()
  # Test code itself needs neither full optimisation nor full debug
  # information; the presets lighten it (QVL_TEST_FLAGS) because compiling
  # the test programs costs most of the suite's time. The libraries under
  # test keep the preset's own flags.
  if(QVL_TEST_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${QVL_TEST_FLAGS}")
    target_compile_options(${target} PRIVATE ${test_flags})
  endif()
  get_property(pch_target GLOBAL PROPERTY QVL_TEST_PCH_TARGET)
  if(pch_target)
    target_precompile_headers(${target} REUSE_FROM ${pch_target})
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    set_property(GLOBAL PROPERTY QVL_TEST_PCH_TARGET ${target})
  endif()
  set(test_env "QT_QPA_PLATFORM=offscreen")
  if(QVL_TEST_SHARDS GREATER 0)
    # Sanitizer start-up and the leak check at exit cost about half a second
    # per process: such builds run each program in a few shards instead of
    # one process per test case.
    # The heaviest programs get more shards (WEIGHT), and CTest starts the
    # heavier shards first (COST) so that none is left to run alone at the end.
    math(EXPR shards "${QVL_TEST_SHARDS} * ${A_WEIGHT}")
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}/${i} COMMAND ${target})
      set_tests_properties(${target}/${i} PROPERTIES LABELS ${A_LABEL} COST ${A_WEIGHT}
        ENVIRONMENT "${test_env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      if(QVL_TEST_ASAN_OPTIONS)
        # Put first, so that options of the caller's own environment win.
        set_property(TEST ${target}/${i} PROPERTY ENVIRONMENT_MODIFICATION
          "ASAN_OPTIONS=string_prepend:${QVL_TEST_ASAN_OPTIONS}:")
      endif()
    endforeach()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "${test_env}")
  endif()
endfunction()
