# Writes page.gresource.xml listing every file of PAGE_DIR under /lumaxo/page/
# (run at build time: the page's file names carry content hashes).
#   cmake -DPAGE_DIR=... -DOUT_DIR=... -DTEST_REPORT=ON|OFF -P page_resource.cmake
if(NOT EXISTS ${PAGE_DIR}/index.html)
  message(FATAL_ERROR "${PAGE_DIR}/index.html is missing: build the page first")
endif()
file(MAKE_DIRECTORY ${OUT_DIR})
file(GLOB_RECURSE files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/lumaxo/page\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n")
if(TEST_REPORT)
  file(WRITE ${OUT_DIR}/test-report "on\n")
  string(APPEND xml "  <gresource prefix=\"/lumaxo/options\">\n    <file>test-report</file>\n  </gresource>\n")
endif()
string(APPEND xml "</gresources>\n")
# Rewrite only on change, so the compiled resource is not rebuilt needlessly.
file(CONFIGURE OUTPUT ${OUT_DIR}/page.gresource.xml CONTENT "${xml}" @ONLY)
