// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QDateTime;
class QWidget;

// "tolvane-20261221-112854.csv" for `strSuffix` "csv": a name that sorts by time; another
// `strStem` in place of "tolvane".
QString ProposedFileName(const QDateTime& time, const QString& strSuffix,
                         const QString& strStem = QStringLiteral("tolvane"));

// Asks for a file to write, proposing ProposedFileName for now. `strFilter` is the name
// filter of the suffix, e.g. "CSV files (*.csv)"; "All files (*)" follows it. While it is
// the chosen filter a name without a suffix gets `strSuffix`. Returns "" when cancelled.
QString AskSaveFileName(QWidget* pParent, const QString& strTitle, const QString& strFilter,
                        const QString& strSuffix);
