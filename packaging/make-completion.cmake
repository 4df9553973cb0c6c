# Writes a program's bash completion from its template and the options its --help lists:
#   cmake -DPROGRAM=<executable> -DTEMPLATE=<file.in> -DOUTPUT=<file> -P make-completion.cmake
# The template completes the values of the options it names itself. It gets here
# @TARN_OPTIONS@, every option, and @TARN_OPTION_BRANCHES@, the branches of a "case $prev" for
# the others that take a value: a FILE completes file names, any other value nothing. A generic
# template also gets @TARN_PROGRAM@ and @TARN_FUNCTION@, the name of its function.
execute_process(COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${PROGRAM} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${result})")
endif()

# An option line is "  --name" or "  --name ARG" (two spaces before), then the text; the same
# option may be listed in more than one section.
file(READ ${TEMPLATE} template)
string(REPLACE ";" "," help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options)
set(file_options)
set(value_options)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^  (--[a-z][a-z0-9-]*)( ([A-Z]+))?( |$)")
    continue()
  endif()
  set(option ${CMAKE_MATCH_1})
  set(argument "${CMAKE_MATCH_3}")
  list(APPEND options ${option})
  # Options the template names are left to it.
  string(REGEX MATCH "(^|[^a-z0-9-])${option}([^a-z0-9-]|$)" named "${template}")
  if(named OR argument STREQUAL "")
  elseif(argument STREQUAL "FILE")
    list(APPEND file_options ${option})
  else()
    list(APPEND value_options ${option})
  endif()
endforeach()
list(REMOVE_DUPLICATES options)
list(REMOVE_DUPLICATES file_options)
list(REMOVE_DUPLICATES value_options)
if(NOT options)
  message(FATAL_ERROR "${PROGRAM} --help lists no options")
endif()

# The case branches of the other options, after the template's own.
set(TARN_OPTION_BRANCHES "")
if(file_options)
  list(JOIN file_options " | " pattern)
  string(APPEND TARN_OPTION_BRANCHES
         "        ${pattern})\n            _filedir\n            return\n            ;;\n")
endif()
if(value_options)
  list(JOIN value_options " | " pattern)
  string(APPEND TARN_OPTION_BRANCHES "        ${pattern})\n"
         "            # a value to type: nothing to offer\n            return\n            ;;\n")
endif()
string(REGEX REPLACE "\n$" "" TARN_OPTION_BRANCHES "${TARN_OPTION_BRANCHES}")
list(JOIN options " " TARN_OPTIONS)
get_filename_component(TARN_PROGRAM ${PROGRAM} NAME)
string(MAKE_C_IDENTIFIER "_${TARN_PROGRAM}" TARN_FUNCTION)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
