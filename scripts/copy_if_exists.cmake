# Replaces DST with a copy of SRC when SRC exists; removes DST otherwise.
file(REMOVE_RECURSE "${DST}")
if(EXISTS "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()
