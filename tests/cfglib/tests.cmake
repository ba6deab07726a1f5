# The configuration library tests read the fuzz corpora as round-trip seeds.
add_library(cfglib_test_corpus INTERFACE)
target_compile_definitions(cfglib_test_corpus INTERFACE
  CFG_CORPUS_DIRS="${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_cfg_parse:${PROJECT_SOURCE_DIR}/fuzz/corpus/fuzz_cfg_roundtrip")
# The comparison is checked against the run-time loader (xrserver), which
# lays out what each side of a comparison runs.
set(XRFS_TEST_EXTRA_DEPS_cfglib cfglib_test_corpus xrserver)
