# The configuration record tests build as test_labeler (one binary per test
# folder); test_labelcore names the same build for those who ask for the
# library's tests by the library's name.
if(NOT TARGET test_labelcore)
  add_custom_target(test_labelcore)
  add_dependencies(test_labelcore test_labeler)
endif()
