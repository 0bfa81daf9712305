/*
 * Checks the exact bytes the console display writes to standard output: the progress bar and the
 * spinner are drawn only when output is a pseudo-terminal, a hidden widget clears its line, and
 * redirected output gets only plain message lines. Each check opens a fresh StdoutCapture, makes
 * one display call and compares what Finish returns. The spinner's frame position is shared by all
 * instances, so its test first steps to a known frame before checking the sequence.
 */
#include "CLI_Display.h"

#include <gtest/gtest.h>

#include <string>

#include "ConsoleCapture.h"

namespace {

// A fully filled bar of 69 '='. Cases take a prefix of it: at 0.5 with no label, 34 '=', then '>',
// then 34 spaces, which is 69 cells.
const std::string kFullBar(69, '=');

// With the label "abcd" the width falls to 61, so half of it gives 30 '=', one '>' and 30 spaces.
// At 1.0 all 69 cells are '=' and the arrow goes after them.
TEST(CLI_Display, ProgressBarOnATerminal) {
    const struct {
        double fraction;
        const char* label;
        std::string expected;
    } cases[] = {
        {0.5, nullptr, "\r[" + kFullBar.substr(0, 34) + ">" + std::string(34, ' ') + "] ( 50% ) "},
        // A padding width of -1 prints as one left-justified space.
        {1.0, nullptr, "\r[" + kFullBar + "> ] (100% ) "},
        {0.0, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        // With a label the bar is 69 - len(label) - 4 = 61 wide.
        {0.5, "abcd", "\r (abcd) [" + kFullBar.substr(0, 30) + ">" + std::string(30, ' ') + "] ( 50% ) "},
        // Fractions outside 0..1 are clamped.
        {7.0, nullptr, "\r[" + kFullBar + "> ] (100% ) "},
    };
    // One display serves every case, so each expected string also shows that no earlier call
    // changes a later bar.
    CLI_Display display;
    for (const auto& c : cases) {
        // A new capture per case makes Finish return only this call's bytes; true puts a
        // pseudo-terminal behind standard output.
        StdoutCapture capture(true);
        display.update_progress(c.fraction, c.label);
        // Streaming the fraction names the failing case.
        EXPECT_EQ(capture.Finish(), c.expected) << c.fraction;
    }

    // A 70-character label is wider than the 69-cell bar, so the computed width 69 - 70 - 4 is
    // negative and only the arrow is left between the brackets.
    std::string longLabel(70, 'L');
    StdoutCapture capture(true);
    display.update_progress(0.5, longLabel.c_str());
    EXPECT_EQ(capture.Finish(), "\r (" + longLabel + ") [>] ( 50% ) ");
}

TEST(CLI_Display, SpinnerCyclesThroughItsFrames) {
    CLI_Display display;
    // The frame index is shared by all instances: advance to the one unique frame first.
    for (int i = 0; i < 8; ++i) {
        // Each attempt is captured and discarded, so the search itself uses up frames.
        StdoutCapture capture(true);
        display.update_spinner(true, nullptr);
        // "....." appears once in the cycle, so the frames after it are known; eight tries are
        // enough to reach it from any position.
        if (capture.Finish() == "\r .....      \r") break;
    }
    // After "....." the cycle goes down to "." and back up, reaches "....." again after eight
    // frames, then repeats "....".
    const char* frames[] = {"....", "...", "..", ".", "..", "...", "....", ".....", "...."};
    for (const char* frame : frames) {
        StdoutCapture capture(true);
        display.update_spinner(true, nullptr);
        EXPECT_EQ(capture.Finish(), std::string("\r ") + frame + "      \r");
    }
    StdoutCapture labelled(true);
    // The labelled call takes the next frame, "...", and prints it after the label in parentheses.
    display.update_spinner(true, "Downloading");
    EXPECT_EQ(labelled.Finish(), "\r (Downloading) ...      \r");
}

TEST(CLI_Display, LineClearOnlyWhenHidingOnATerminal) {
    CLI_Display display;
    // The clearing sequence is a carriage return, 87 spaces, one more space and another carriage
    // return.
    const std::string clear = "\r" + std::string(87, ' ') + " \r";
    const struct {
        bool terminal;
        bool show;
        std::string expected;
    } cases[] = {{true, false, clear}, {true, true, ""}, {false, false, ""}};
    for (const auto& c : cases) {
        StdoutCapture capture(c.terminal);
        display.display_progress(c.show);
        EXPECT_EQ(capture.Finish(), c.expected);
    }
    StdoutCapture stop(true);
    // Stopping the spinner clears the line the same way, whatever the label.
    display.update_spinner(false, "x");
    EXPECT_EQ(stop.Finish(), clear);
}

TEST(CLI_Display, RedirectedOutputGetsLinesButNoWidgets) {
    CLI_Display display;
    // false makes standard output a plain file, where only the message line below may appear.
    StdoutCapture capture(false);
    display.update_progress(0.5, nullptr);
    display.update_spinner(true, "Verifying Update");
    display.update_spinner(false, nullptr);
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "hello %d", 42);
    // The message gets a newline added; none of the four widget calls leaves any bytes.
    EXPECT_EQ(capture.Finish(), "hello 42\n");
}

}  // namespace
