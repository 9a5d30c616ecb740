# The stable-ABI extension module kavlo._columns: log records into Arrow-layout column buffers,
# from Python records or straight from the log engine (log_engine.hpp, header-only).
# It shares the binding layer (and the entry guard) with kavlo._core, compiled in its own copy.
Python_add_library(_columns MODULE USE_SABI 3.12 WITH_SOABI
  columns_module.cpp
  columns_batch.cpp
  columns_builder.cpp
  columns_python.cpp
  columns_reader.cpp
  columns_values.cpp
  binding.cpp
)
target_link_libraries(_columns PRIVATE kavlo_message kavlo_warnings)
# Only PyInit__columns leaves the library (cmake/KavloExports.cmake).
kavlo_limit_exports(_columns)
install(TARGETS _columns LIBRARY DESTINATION kavlo)
