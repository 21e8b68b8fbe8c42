#pragma once

#include "audio/engine/EngineGraph.h"

#include <atomic>

namespace quorvelle::test
{
// The links of a graph built alone in a test: every callback does nothing, and the count state and
// the count-jump flag are the test's. A test sets the links it watches after this.
inline EngineGraph::Links quietGraphLinks (CountInState& countInState, std::atomic<bool>& countJumpArmed)
{
    EngineGraph::Links links;
    links.log = [] (const juce::String&) {};
    links.clickBlockRendered = [] (int) {};
    links.positionJump = [] (int64_t, double, int) {};
    links.countJumpEnd = [] {};
    links.blockRendered = [] {};
    links.countInState = &countInState;
    links.countJumpArmed = &countJumpArmed;
    return links;
}
} // namespace quorvelle::test
