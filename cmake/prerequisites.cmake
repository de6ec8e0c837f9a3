# A tool that some tests need is missing: those tests go unregistered with a
# warning, so a developer's machine still builds and runs the rest. In CI
# (CI=true) the configuration stops instead: a run there must never pass by
# leaving tests out unseen.
function(lumaxo_missing_prerequisite what consequence)
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${what} is missing, and with CI=true every test must run")
  endif()
  message(WARNING "${what} is missing: ${consequence}")
endfunction()
