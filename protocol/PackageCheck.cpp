// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/PackageCheck.h"

namespace {

// Converts check results to words and back through one table indexed by the enum's value, so its
// order must follow CheckResult.
constexpr const char* kResultTexts[] = {"", "first", "ok", "repeat", "range", "total", "gap", "back"};

}  // namespace

const char* CheckResultText(CheckResult result)
{
    return kResultTexts[static_cast<int>(result)];
}

bool ParseCheckResult(std::string_view text, CheckResult& result)
{
    // Starting at 1 keeps an empty text from being read as None.
    for (int i = 1; i <= static_cast<int>(CheckResult::Back); ++i) {
        if (text == kResultTexts[i]) {
            result = static_cast<CheckResult>(i);
            return true;
        }
    }
    return false;
}
