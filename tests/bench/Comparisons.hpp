#pragma once
// How every benchmark program here reports: each case repeated, the
// repetitions of all cases interleaved at random, the minimum and the median
// of the CPU time per iteration shown, and for each comparison the ratio of
// a contender to its floor or peer measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Bench
{
    inline double Minimum(const std::vector<double> &Values) { return *std::min_element(Values.begin(), Values.end()); }

    // Every registration applies this, so that each reports its minimum.
    inline void Reported(benchmark::internal::Benchmark *Case) { Case->ComputeStatistics("min", Minimum); }

    struct Comparison
    {
        std::string Contender, Floor; // full case names, as the table shows them
    };

    // The console table, and the aggregates kept for the ratios.
    class Reporter : public benchmark::ConsoleReporter
    {
    public:
        Reporter() : ConsoleReporter(OO_Tabular) {}

        void ReportRuns(const std::vector<Run> &Runs) override
        {
            for (const Run &R : Runs)
                if (R.run_type == Run::RT_Aggregate && !R.error_occurred)
                    Nanoseconds[R.run_name.str()][R.aggregate_name] =
                        R.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(R.time_unit);
            ConsoleReporter::ReportRuns(Runs);
        }

        // Negative when the case did not run (filtered out, or failed).
        double Of(const std::string &Case, const std::string &Aggregate) const
        {
            auto It = Nanoseconds.find(Case);
            if (It == Nanoseconds.end() || !It->second.count(Aggregate))
                return -1;
            return It->second.at(Aggregate);
        }

    private:
        std::map<std::string, std::map<std::string, double>> Nanoseconds;
    };

    // How often each case runs, and for how long at least (seconds per
    // repetition): a program whose cases are slow to set up runs fewer.
    struct Settings
    {
        int Repetitions = 7;
        const char *MinimumSeconds = "0.05";
    };

    // Defaults first, so that flags given on the command line win.
    inline int Main(int argc, char **argv, const std::vector<Comparison> &Comparisons, Settings Run = {})
    {
        std::string Repetitions = "--benchmark_repetitions=" + std::to_string(Run.Repetitions);
        std::string MinimumTime = std::string("--benchmark_min_time=") + Run.MinimumSeconds;
        static char Interleaved[] = "--benchmark_enable_random_interleaving=true";
        static char AggregatesOnly[] = "--benchmark_display_aggregates_only=true";
        std::vector<char *> Args{argv[0], Repetitions.data(), MinimumTime.data(), Interleaved, AggregatesOnly};
        Args.insert(Args.end(), argv + 1, argv + argc);
        int Count = static_cast<int>(Args.size());
        benchmark::Initialize(&Count, Args.data());
        if (benchmark::ReportUnrecognizedArguments(Count, Args.data()))
            return 1;

        std::printf("Times are CPU time per iteration of the benchmark's thread. Each case runs repeatedly, its\n"
                    "repetitions interleaved at random with the other cases'; min and median are over them.\n");
        Reporter Table;
        benchmark::RunSpecifiedBenchmarks(&Table);
        benchmark::Shutdown();

        bool Heading = false;
        for (const Comparison &C : Comparisons)
        {
            const double Min = Table.Of(C.Contender, "min"), FloorMin = Table.Of(C.Floor, "min");
            const double Median = Table.Of(C.Contender, "median"), FloorMedian = Table.Of(C.Floor, "median");
            if (Min <= 0 || FloorMin <= 0 || Median <= 0 || FloorMedian <= 0)
                continue;
            if (!Heading)
                std::printf("\nRatios (CPU time, contender / floor):\n");
            Heading = true;
            std::printf("  %s / %s: min %.2fx (%.1f / %.1f ns), median %.2fx (%.1f / %.1f ns)\n", C.Contender.c_str(),
                        C.Floor.c_str(), Min / FloorMin, Min, FloorMin, Median / FloorMedian, Median, FloorMedian);
        }
        return 0;
    }
}
