# The pinned SQLite amalgamation that scripts/setup built into the cache.
set(BREVOL_SQLITE_DIR "${BREVOL_CACHE}/sqlite-3.46.1")
if(NOT EXISTS "${BREVOL_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite 3.46.1 is not in ${BREVOL_SQLITE_DIR}: run scripts/setup")
endif()
add_library(brevol_sqlite STATIC "${BREVOL_SQLITE_DIR}/sqlite3.c")
target_include_directories(brevol_sqlite SYSTEM PUBLIC "${BREVOL_SQLITE_DIR}")
target_compile_definitions(brevol_sqlite PUBLIC
  SQLITE_ENABLE_FTS5 SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_FOREIGN_KEYS=0)
# Third-party C that the sanitizers would only slow down: its calls into the
# C library (memcpy and friends) are still checked by their interceptors.
target_compile_options(brevol_sqlite PRIVATE -w -O2 -g0 -fno-sanitize=all)
target_link_libraries(brevol_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set(BREVOL_SQLITE_SHELL "${BREVOL_SQLITE_DIR}/sqlite3")
