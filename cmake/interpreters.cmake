# What a test needs to run an extension of this build in an interpreter of
# the system.  An ASan-instrumented extension in an uninstrumented
# interpreter needs the sanitizer runtime loaded first, and the C++ runtime
# with it: ASan finds the exception functions it wraps only in libraries
# present when it starts.
#   ZYL_INTERPRETER_PRELOAD  those runtimes, space-separated for LD_PRELOAD
#                            (empty outside address-sanitizer builds)
#   ZYL_INTERPRETER_ENV      a test's environment: that preload, leak reports
#                            off (interpreters leak at exit by design), and
#                            ZYL_SANITIZED=1 for tests that measure memory
set(ZYL_INTERPRETER_PRELOAD "")
set(ZYL_INTERPRETER_ENV "")
if(ZYL_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ZYL_INTERPRETER_PRELOAD "${asan_runtime} ${cxx_runtime}")
  set(ZYL_INTERPRETER_ENV "LD_PRELOAD=${ZYL_INTERPRETER_PRELOAD}" "ASAN_OPTIONS=detect_leaks=0" "ZYL_SANITIZED=1")
endif()
