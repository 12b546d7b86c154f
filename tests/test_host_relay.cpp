// The host's relay of a library call's standard error: progress counters
// become one progress line on a terminal and are left out elsewhere,
// whatever pieces the text arrives in; every other text passes unchanged.
#include "child.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The relay's output for text cut into pieces at the given positions.
std::string relay(const std::string &text, bool terminal, size_t a, size_t b)
{
    cli::RelayMode mode;
    mode.cmd = "look";
    mode.terminal = terminal;
    cli::ErrorRelay r(mode);
    std::string out = r.feed(text.substr(0, a));
    out += r.feed(text.substr(a, b - a));
    out += r.feed(text.substr(b));
    return out + r.finish();
}

} // namespace

TEST(HostRelay, CountersBecomeOneLineOnATerminalAndNothingElsewhere)
{
    struct Case {
        std::string text, terminal, elsewhere;
    };
    const Case cases[] = {
        // look and resamp: \r counters, the last ended by \n.
        {"processing line:    100 of    250\rprocessing line:    200 of    250\rprocessing line:    250 of    250\n",
         "\rvarnolt look:  40%\rvarnolt look:  80%\rvarnolt look: 100%\n", ""},
        // rg_filter and mosaicsubswath: blank lines after the last counter.
        {"processing line:   1000 of   2001\rprocessing line:   2001 of   2001\r\n\n",
         "\rvarnolt look:  49%\rvarnolt look: 100%\n", ""},
        // mbf's counter of range columns.
        {"processing:      3 of      3\r\n", "\rvarnolt look: 100%\n", ""},
        // A failure after a counter starts on a line of its own.
        {"processing line:    100 of    210\rError: cannot read data\n",
         "\rvarnolt look:  47%\nError: cannot read data\n", "Error: cannot read data\n"},
        // Messages pass as they are, also those that begin like a counter.
        {"processing failed\nError: file type not supported.\n\n",
         "processing failed\nError: file type not supported.\n\n",
         "processing failed\nError: file type not supported.\n\n"},
        {"burst synchronization is too small!\n\n", "burst synchronization is too small!\n\n",
         "burst synchronization is too small!\n\n"},
        // A message without a line end at the end of the stream.
        {"processing line:      2 of      4\rprocess", "\rvarnolt look:  50%\nprocess", "process"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        for (size_t a = 0; a <= c.text.size(); ++a)
            for (size_t b = a; b <= c.text.size(); b += 3) {
                ASSERT_EQ(relay(c.text, true, a, b), c.terminal) << a << " " << b;
                ASSERT_EQ(relay(c.text, false, a, b), c.elsewhere) << a << " " << b;
            }
    }
}
