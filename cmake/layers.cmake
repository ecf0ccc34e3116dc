# The layers' include rules, checked by the build. Include roots already keep
# a layer from seeing headers of targets it does not link; this check also
# refuses the ways around them: relative paths out of the folder ("../"),
# the internals of another layer, and third-party libraries that belong to
# another layer.
#
# qv_forbid_includes(<target> DIRS <folder>... PATTERNS <regex>...) scans every
# header and source under the folders before <target> (or, for an interface
# library, whatever links it) compiles.
function(qv_forbid_includes target)
  cmake_parse_arguments(F "" "" "DIRS;PATTERNS" ${ARGN})
  set(files)
  foreach(dir IN LISTS F_DIRS)
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
    list(APPEND files ${dir_files})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.ok)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${target} "-DFILES=${files}" "-DPATTERNS=${F_PATTERNS}"
            -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# Paths that leave a folder, and every layer's internals.
set(QV_NEVER_INCLUDE "\\.\\./" "(^|/)src/" "^(apps|engine|game|net|platform|protocol|server|tests)/")
