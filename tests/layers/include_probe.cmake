# Compiles a file holding one #include with the given include path.
# -DCXX -DINCLUDES=<;-list> -DHEADER -DEXPECT=refused|compiles -DWORK=<folder>
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/probe.cpp" "#include \"${HEADER}\"\n")
set(flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only ${flags} "${WORK}/probe.cpp"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(EXPECT STREQUAL "compiles")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "#include \"${HEADER}\" should compile for the game:\n${err}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "#include \"${HEADER}\" compiled for the game; its layer forbids it")
elseif(NOT err MATCHES "No such file|file not found")
  message(FATAL_ERROR "#include \"${HEADER}\" failed, but not for want of the file:\n${err}")
endif()
