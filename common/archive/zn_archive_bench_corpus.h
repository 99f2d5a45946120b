#ifndef COMMON_ARCHIVE_ZN_ARCHIVE_BENCH_CORPUS_H_
#define COMMON_ARCHIVE_ZN_ARCHIVE_BENCH_CORPUS_H_

// The archive benchmarks' mixed folder, shared with the installer's
// benchmarks in the same program.
#include <string>

namespace archive_bench {

// Built on first use; removed when the program ends.
const std::wstring& CorpusTree();
unsigned long long CorpusBytes();

}  // namespace archive_bench

#endif  // COMMON_ARCHIVE_ZN_ARCHIVE_BENCH_CORPUS_H_
