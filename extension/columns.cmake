# The stable-ABI extension module kavlo._columns: log records into Arrow-layout column buffers.
# It shares the binding layer (and the entry guard) with kavlo._core, compiled in its own copy.
Python_add_library(_columns MODULE USE_SABI 3.12 WITH_SOABI
  columns_module.cpp
  columns_builder.cpp
  columns_values.cpp
  binding.cpp
)
target_link_libraries(_columns PRIVATE kavlo_message kavlo_warnings)
# Only PyInit__columns leaves the library.
target_link_options(_columns PRIVATE
  "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/columns_exports.map" -Wl,--no-undefined-version)
set_target_properties(_columns PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/columns_exports.map)
install(TARGETS _columns LIBRARY DESTINATION kavlo)
