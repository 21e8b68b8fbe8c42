// Pasted chord-chart text, in whatever layout it comes: the importer detects the layout and the
// notation, cleans and heals the text and builds the blocks; the result is written as the method
// service writes it. Each line is also transposed and rendered in every notation, as the chart
// editor does with a chord line.
//
// Input: one byte of options (display notation, healing, strict section names, whether a song key
// is given, and the transposition), then the text.

#include "FuzzSupport.h"

#include "charts/ChartImport.h"
#include "charts/ChartMethods.h"
#include "charts/Transposition.h"

namespace charts = quorvelle::charts;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const auto flags = data[0];
    const std::string_view text (reinterpret_cast<const char*> (data + 1), size - 1);

    static const charts::ChartNotation notations[] = { charts::ChartNotation::american, charts::ChartNotation::latin,
                                                       charts::ChartNotation::nashville, charts::ChartNotation::roman };
    charts::ChordChartOptions options;
    options.displayNotation = notations[flags & 3];
    options.enableHealing = (flags & 4) == 0;
    options.strictSectionVocabulary = (flags & 8) != 0;
    if ((flags & 16) != 0)
        options.songKey = (flags & 32) != 0 ? "Bbm" : "E";

    const auto result = charts::parseChordChartText (text, options);
    std::string out;
    charts::appendChordChartResultText (result, out);
    juce::ignoreUnused (charts::chordChartResultToJson (result).dump (-1, ' ', false, nlohmann::json::error_handler_t::replace));

    // A chord line through the editor's transposition, in each notation (only the first lines:
    // the importer above has read the whole text).
    const int semitones = (int) (flags >> 6) * 5 - 7;
    size_t start = 0;
    for (int line = 0; line < 8 && start < text.size(); ++line)
    {
        const auto end = std::min (text.find ('\n', start), text.size());
        const auto lineText = text.substr (start, end - start);
        for (auto notation : { charts::ChordLineNotation::american, charts::ChordLineNotation::latin, charts::ChordLineNotation::roman,
                               charts::ChordLineNotation::nashville })
            juce::ignoreUnused (charts::transformChordLineText (lineText, semitones, notation, (flags >> 4) % 12, (flags & 1) != 0));
        juce::ignoreUnused (charts::transposeChordSymbol (lineText.substr (0, 16), semitones, (flags & 2) != 0));
        start = end + 1;
    }
    return 0;
}
