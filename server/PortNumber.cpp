// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/PortNumber.h"

#include <climits>

namespace {

// Parses a whole text as one signed decimal, for wide and narrow characters alike; spaces and tabs
// may surround it, and 0 stands for anything else.
template <typename Char>
int ReadNumber(std::basic_string_view<Char> text)
{
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < text.size() && (text[i] == Char(' ') || text[i] == Char('\t')))
            ++i;
    };
    skipSpaces();
    const bool bNegative = i < text.size() && text[i] == Char('-');
    if (bNegative)
        ++i;
    const std::size_t nFirstDigit = i;
    long long value = 0;
    for (; i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'); ++i) {
        value = value * 10 + (text[i] - Char('0'));
        // Checked per digit, so a long text cannot overflow value; one past INT_MAX passes here
        // because "-2147483648" needs it.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return 0;
    }
    // A lone "-" or blank text ends here.
    if (i == nFirstDigit)
        return 0;
    skipSpaces();
    if (i != text.size())
        return 0;
    if (bNegative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return 0;
    return static_cast<int>(value);
}

}  // namespace

int ReadPortNumber(std::wstring_view text)
{
    return ReadNumber(text);
}

int ReadPortNumber(std::string_view text)
{
    return ReadNumber(text);
}
