# Run by qv_forbid_includes (cmake/layers.cmake) before a layer compiles:
# fails the build when a file of the layer includes something its layer may
# not use. -DLAYER=<name> -DFILES=<;-list> -DPATTERNS=<;-list of regexes>
# -DSTAMP=<file written on success>.
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    foreach(pattern IN LISTS PATTERNS)
      if(path MATCHES "${pattern}")
        string(APPEND bad "\n  ${file}: #include ${path}  (matches ${pattern})")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${LAYER} includes what its layer may not use "
                      "(see docs/architecture.md):${bad}")
endif()
file(WRITE "${STAMP}" "")
