# A loadable extension bundle, laid out as the operating system expects one:
#   <name>.appex/Contents/Info.plist
#   <name>.appex/Contents/Entitlements.plist
#   <name>.appex/Contents/MacOS/<name>      (a shared library exposing the principal class)
# Bundles go to tools/PlugIns/ in the build tree, beside the front end that loads them.
set(QELDRIVE_PLUGINS_DIR ${CMAKE_BINARY_DIR}/tools/PlugIns)

function(qeldrive_add_bundle name)
  cmake_parse_arguments(ARG "" "INFO_PLIST;ENTITLEMENTS" "SOURCES;LIBRARIES" ${ARGN})
  set(contents ${QELDRIVE_PLUGINS_DIR}/${name}.appex/Contents)
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  # Only the principal class is exposed; everything else stays inside the bundle.
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE LINKER:--exclude-libs,ALL)
  configure_file(${ARG_INFO_PLIST} ${contents}/Info.plist COPYONLY)
  configure_file(${ARG_ENTITLEMENTS} ${contents}/Entitlements.plist COPYONLY)
endfunction()
