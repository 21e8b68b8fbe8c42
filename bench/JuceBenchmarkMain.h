#pragma once

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <juce_events/juce_events.h>

namespace quorvelle::bench
{
// The main of a benchmark that needs JUCE's message manager: JUCE first, then Google Benchmark.
// The benchmarks play on the engine's "Virtual" device type, which it lists only when asked (the
// programs they start inherit the ask).
inline int runWithJuce (int argc, char** argv)
{
    ::setenv ("QUORVELLE_VIRTUAL_AUDIO", "1", 0);
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
} // namespace quorvelle::bench
