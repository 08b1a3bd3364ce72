# Runs lupdate over the sources into a copy of every translations/*.ts and fails when a text has
# no translation (a new tr() text, or one whose English changed), when a translated text is gone
# from the sources, or when lupdate cannot tell which class a tr() belongs to (its translation
# would be filed under a name the program never asks for).
#   cmake -DLUPDATE=... -DSOURCE_DIR=... -DWORK_DIR=... -P CheckTranslations.cmake
file(GLOB ts_files ${SOURCE_DIR}/translations/*.ts)
if(NOT ts_files)
  message(FATAL_ERROR "no .ts file in ${SOURCE_DIR}/translations")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failed FALSE)
foreach(ts IN LISTS ts_files)
  get_filename_component(name ${ts} NAME)
  set(copy ${WORK_DIR}/${name})
  file(COPY_FILE ${ts} ${copy})
  # The options of update_translations (src/app/CMakeLists.txt).
  execute_process(COMMAND ${LUPDATE} -locations none -extensions cpp,h -I ${SOURCE_DIR}/src
                          ${SOURCE_DIR}/src -ts ${copy}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "lupdate failed on ${name}: ${out}${err}")
    set(failed TRUE)
    continue()
  endif()
  string(REGEX MATCHALL "[^\n]*:[0-9]+: [^\n]*" warnings "${out}\n${err}")
  foreach(warning IN LISTS warnings)
    message(SEND_ERROR "lupdate: ${warning}")
    set(failed TRUE)
  endforeach()
  file(READ ${copy} text)
  string(REGEX MATCHALL "<source>[^<]*</source>[^<]*(<comment>[^<]*</comment>[^<]*)?<translation type=\"(unfinished|vanished|obsolete)\""
         stale "${text}")
  foreach(entry IN LISTS stale)
    string(REGEX REPLACE "[ \n]+" " " entry "${entry}")
    message(SEND_ERROR "${name}: ${entry}")
    set(failed TRUE)
  endforeach()
  # An empty translation, or an empty plural form, shows nothing at all.
  string(REGEX MATCHALL "<source>[^<]*</source>[^<]*(<comment>[^<]*</comment>[^<]*)?<translation></translation>|<numerusform></numerusform>"
         empty "${text}")
  foreach(entry IN LISTS empty)
    message(SEND_ERROR "${name}: empty translation: ${entry}")
    set(failed TRUE)
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "The translations are not up to date: run "
                      "`cmake --build build --target update_translations` and translate what it marks.")
endif()
