// The matcher against glibc fnmatch, on typical patterns and names and on
// star-heavy patterns whose cost must stay linear in the name length.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

#include "pattern/pattern.h"

namespace {

struct Pair {
    const char* pattern;
    const char* name;
};

const Pair kTypical[] = {
    {"*.bak", "report.bak"},
    {"*.bak", "quarterly-figures-2024.xls"},
    {"*.??~", "file.tx~"},
    {"[a-c]*", "budget2024.xls"},
    {"[a-c]*", "summary.doc"},
    {"a*", "autoexec.bat"},
    {"*a*b*c", "xaxxbxxxxcxxxxxxc"},
    {"report??.txt", "report07.txt"},
    // Names beyond ASCII, whose characters are read as code points.
    {"na?ve*", "na\u00efve caf\u00e9.txt"},
    {"*.txt", "\u76ee\u5f55\u6587\u4ef6\u540d\u79f0.txt"},
    {"[\u00e0-\u00ef]*", "\u00e9t\u00e9.doc"},
};

void BM_Typical_MatchName(benchmark::State& state) {
    const Pair& pair = kTypical[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(MatchName(pair.pattern, pair.name));
    state.SetLabel(std::string(pair.pattern) + " vs " + pair.name);
}

void BM_Typical_fnmatch(benchmark::State& state) {
    const Pair& pair = kTypical[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(pair.pattern, pair.name, 0));
    state.SetLabel(std::string(pair.pattern) + " vs " + pair.name);
}

// Eight stars and a final b that is never there: every star search fails.
const char kFailing[] = "*a*a*a*a*a*a*a*a*b";
// Ten stars that match as soon as ten a's are there.
const char kMatching[] = "*a*a*a*a*a*a*a*a*a*a";

template <const char* Pattern>
void BM_Stars_MatchName(benchmark::State& state) {
    std::string name(state.range(0), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(MatchName(Pattern, name.c_str()));
    state.SetComplexityN(state.range(0));
}

template <const char* Pattern>
void BM_Stars_fnmatch(benchmark::State& state) {
    std::string name(state.range(0), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(fnmatch(Pattern, name.c_str(), 0));
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_Typical_MatchName)->DenseRange(0, std::size(kTypical) - 1);
BENCHMARK(BM_Typical_fnmatch)->DenseRange(0, std::size(kTypical) - 1);
BENCHMARK_TEMPLATE(BM_Stars_MatchName, kFailing)->DenseRange(30, 60, 10)->Complexity();
BENCHMARK_TEMPLATE(BM_Stars_fnmatch, kFailing)->DenseRange(30, 60, 10)->Complexity();
BENCHMARK_TEMPLATE(BM_Stars_MatchName, kMatching)->DenseRange(10, 60, 10)->Complexity();
BENCHMARK_TEMPLATE(BM_Stars_fnmatch, kMatching)->DenseRange(10, 60, 10)->Complexity();

BENCHMARK_MAIN();
