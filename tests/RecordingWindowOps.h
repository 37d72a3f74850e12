// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/WindowOps.h"
#include "protocol/RowTexts.h"

// A WindowOps that records every call, in order, from whichever thread makes it, and lets a
// test wait with a deadline until the record meets a condition.
struct WindowOp {
    enum Kind { SetText, DeleteItem, InsertItem, SetCell, Scroll, GetCheck, Stopped };
    Kind kind;
    int nId = 0;      // SetText, GetCheck: the control
    int nRow = 0;     // DeleteItem, InsertItem, SetCell
    int nColumn = 0;  // SetCell
    bool bMeasureStep = false;
    std::wstring text;
    PackageSender sender;       // InsertItem: who sent the row's package
    std::int64_t nArrivalMs = 0;  // InsertItem: when its last byte came
};

class RecordingWindowOps : public WindowOps {
public:
    using Ops = std::vector<WindowOp>;

    void SetWindowText(int nId, std::wstring_view text) override
    {
        Record({WindowOp::SetText, nId, 0, 0, false, std::wstring(text), {}, 0});
    }
    // Recorded as the table operations it stands for, so the table can be replayed; the row
    // goes in at the end.
    void AppendPackageRow(const PackageRecord& record, const PackageRowPlace& place) override
    {
        wchar_t szInterval[kIntervalTextSize];
        SetWindowText(IDC_STATIC_INTERVAL,
                      std::wstring_view(szInterval, FormatIntervalText(szInterval, record.nIntervalMs)));
        if (place.bDropOldest) {
            Record({WindowOp::DeleteItem, 0, 0, 0, false, {}, {}, 0});
            --m_nRows;
        }
        const int nRow = m_nRows++;
        Record({WindowOp::InsertItem, 0, nRow, 0, false, {}, record.sender, record.nArrivalMs});
        wchar_t pTempBuf[kTextBufSize];
        for (int nColumn = 0; nColumn < kColumnCount; ++nColumn) {
            const std::size_t nLen = RenderRecordCell(pTempBuf, nColumn, record);
            Record({WindowOp::SetCell, 0, nRow, nColumn, false,
                    std::wstring(pTempBuf, nLen), {}, 0});
        }
        Record({WindowOp::Scroll, 0, 0, 0, place.bFirstRow, {}, {}, 0});
    }
    void SetClientCount(int nClients) override { m_nClients = nClients; }
    int GetCheck(int nId) override
    {
        // Read before recording, so a test that sees the call also knows the state it got.
        const int nCheck = nId == IDC_CHECK_RESPONSE ? m_nCheck.load() : 0;
        Record({WindowOp::GetCheck, nId, 0, 0, false, {}, {}, 0});
        return nCheck;
    }
    // The table is emptied at every stop: the next run's rows start at row 0 again.
    void PostServerStopped() override
    {
        m_nRows = 0;
        Record({WindowOp::Stopped, 0, 0, 0, false, {}, {}, 0});
    }

    void SetCheck(int nCheck) { m_nCheck = nCheck; }
    int ClientCount() const { return m_nClients; }

    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_ops.clear();
    }

    Ops Snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_ops;
    }

    // Waits until `pred(ops)` holds or `timeout` has passed; returns the last verdict.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_ops); });
    }

    // Queries over a record.
    static std::vector<std::wstring> Texts(const Ops& ops, int nId)
    {
        std::vector<std::wstring> texts;
        for (const WindowOp& op : ops) {
            if (op.kind == WindowOp::SetText && op.nId == nId)
                texts.push_back(op.text);
        }
        return texts;
    }
    static int Count(const Ops& ops, int nId, std::wstring_view prefix)
    {
        int n = 0;
        for (const std::wstring& text : Texts(ops, nId))
            n += text.starts_with(prefix) ? 1 : 0;
        return n;
    }
    static bool Stopped(const Ops& ops) { return !ops.empty() && ops.back().kind == WindowOp::Stopped; }
    // The table as the recorded calls leave it: rows of cell texts.
    static std::vector<std::vector<std::wstring>> Table(const Ops& ops, int nColumns = 8)
    {
        std::vector<std::vector<std::wstring>> rows;
        for (const WindowOp& op : ops) {
            if (op.kind == WindowOp::InsertItem && op.nRow >= 0 &&
                op.nRow <= static_cast<int>(rows.size()))
                rows.insert(rows.begin() + op.nRow, std::vector<std::wstring>(nColumns));
            else if (op.kind == WindowOp::DeleteItem && op.nRow >= 0 &&
                     op.nRow < static_cast<int>(rows.size()))
                rows.erase(rows.begin() + op.nRow);
            else if (op.kind == WindowOp::SetCell && op.nRow >= 0 &&
                     op.nRow < static_cast<int>(rows.size()) && op.nColumn >= 0 &&
                     op.nColumn < nColumns)
                rows[op.nRow][op.nColumn] = op.text;
        }
        return rows;
    }

private:
    void Record(WindowOp op)
    {
        {
            std::lock_guard lock(m_mutex);
            m_ops.push_back(std::move(op));
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Ops m_ops;
    std::atomic<int> m_nCheck{0};
    std::atomic<int> m_nClients{0};
    int m_nRows = 0;  // the worker's calls only
};
