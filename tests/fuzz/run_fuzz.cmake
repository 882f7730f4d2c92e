# Runs one fuzzer for SECONDS on a fresh copy of its seed corpus, so that the inputs it finds never land in the
# source tree. Called by ctest: cmake -DFUZZER=... -DCORPUS=... -DWORK_DIR=... -DSECONDS=... -P run_fuzz.cmake
# The targets' own stderr is discarded (libpng prints every broken image there); libFuzzer's output and the
# sanitizers' reports, the failed checks' included, still show. A crash leaves its input as WORK_DIR/crash-<hash>
# (or timeout-, oom-, leak-); rerun the target on that file to see everything, and keep it in the corpus with its
# fix.

file(REMOVE_RECURSE ${WORK_DIR}) # with the inputs an earlier run failed on
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
file(GLOB seeds ${CORPUS}/*)
if(NOT seeds)
  message(FATAL_ERROR "No seed corpus in ${CORPUS}")
endif()
file(COPY ${seeds} DESTINATION ${WORK_DIR}/corpus)

execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
                        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus
                RESULT_VARIABLE result)
file(REMOVE_RECURSE ${WORK_DIR}/corpus)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); its input is in ${WORK_DIR}")
endif()
